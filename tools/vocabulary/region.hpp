// The regions the tool knows: the proj_id each one's keys are made from, its number on the
// command line, the names of its semaphores, and the key path the tool was built with.
#pragma once

#include "ipc/texts.hpp"

#include <zrq_shared_memory_interface.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zrqsm_tool {

struct Region {
  std::int32_t id;  // the proj_id the keys are made from
  int number;       // 1, 2 or 3, as on the command line
};

inline constexpr std::array<Region, 3> kRegions = {{{LIB_SHARED_MEM_IFACE_REGION_1, 1},
                                                    {LIB_SHARED_MEM_IFACE_REGION_2, 2},
                                                    {LIB_SHARED_MEM_IFACE_REGION_3, 3}}};

inline constexpr int kSemaphoreCount = LIB_SHARED_MEM_IFACE_SEMA_COUNT;
// The names the library's dumps print.
using zrqsm::text::kSemaphoreNames;

// The region a command-line word names: its number or its id.
std::optional<Region> region_named(std::string_view word);

// The key path the tool was built with: it must be the library's.
const char* key_path();

}  // namespace zrqsm_tool
