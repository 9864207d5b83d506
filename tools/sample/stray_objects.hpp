// Region-shaped IPC objects under keys that none of the current regions has: a set of five
// semaphores, with the segment under the same key if there is one. A region's set is never
// removed, so every region left behind keeps one. Programs whose library made its keys from
// another file left them (a library file that an upgrade replaced, an install with another key
// path), or still use them; programs of this install do not meet them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <vector>

namespace zrqsm_tool {

struct StraySegment {
  int id = -1;
  std::size_t size = 0;
  bool managementFits = false;  // large enough for a management area
};

struct StrayRegion {
  key_t key = -1;
  int setId = -1;
  std::optional<StraySegment> segment;
};

// Sets whose key is a region's now are left out; so are sets made without a key.
std::vector<StrayRegion> stray_regions();

}  // namespace zrqsm_tool
