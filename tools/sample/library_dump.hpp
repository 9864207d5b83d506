// The library's own dumps of a region, as a sample keeps them: the text as written, and where in
// it each caller name from the shared area stands.
#pragma once

#include "sample/region_sample.hpp"

#include <string>

namespace zrqsm_tool {

// The full dump of a copy of the area into `state.dump`, with the places of its caller names
// in `state.foreignText`.
void write_full_dump(RegionState& state, LIB_SHARED_MEM_IFACE_MANAGMENT area);

// The semaphore values alone, as the library dumps them where there is no segment.
std::string semaphore_values_dump(int semId);

}  // namespace zrqsm_tool
