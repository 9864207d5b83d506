// The permission bits a region's set and segment are made with and opened asking for: a build
// setting, so that the programs sharing regions can be kept to one user or one group.
#pragma once

#ifndef ZRQSM_IPC_MODE
#error "ZRQSM_IPC_MODE, the mode the region objects are made with, is a build setting"
#endif

namespace zrqsm {

// Both objects are made with it and opened asking for read and write.
inline constexpr int kObjectMode = ZRQSM_IPC_MODE;
static_assert((kObjectMode & ~0777) == 0 && (kObjectMode & 0600) == 0600,
              "the objects' owner must be able to read and write them");

}  // namespace zrqsm
