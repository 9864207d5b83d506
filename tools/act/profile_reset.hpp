// `zrqsm profile --reset`: the numbers of a region's lock profile back to 0.
#pragma once

#include "vocabulary/region.hpp"

#include <string>

namespace zrqsm_tool {

// Sets every row's counts, totals, maxima and buckets to 0 and counts the reset in the header.
// Names and roles stay, so the processes that use the rows go on counting in them. A sample
// written at the same moment may survive in part. "" when done (also when there is no profile),
// else why not.
std::string reset_profile(const Region& region);

}  // namespace zrqsm_tool
