// A trace table is used from its first record on: records are claimed in order, so the first free
// record (caller id 0) ends the used run, whatever follows it.
#pragma once

#include <zrq_shared_memory_interface.h>

#include <cstddef>
#include <span>

namespace zrqsm {

// The used records of a table of `count` records. The ids come from shared memory and are read
// once each, as they are at the time of the call.
inline std::span<const LIB_SHARED_MEM_IFACE_DEBUG_INFO> used_records(
    const LIB_SHARED_MEM_IFACE_DEBUG_INFO* table, int count) {
  std::size_t used = 0;
  while (static_cast<int>(used) < count && table[used].pCallerId != 0) {
    ++used;
  }
  return {table, used};
}

}  // namespace zrqsm
