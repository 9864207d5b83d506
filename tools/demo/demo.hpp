// `zrqsm demo`: a writer and a few readers share a region for a moment, then its full dump.
#pragma once

#include "vocabulary/region.hpp"

namespace zrqsm_tool {

// Exit status: 0 when every process of the demo did its part, else 1.
int run_demo(const Region& region);

}  // namespace zrqsm_tool
