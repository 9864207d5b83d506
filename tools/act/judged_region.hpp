// A region and its verdict, looked at as often as it takes to tell a lock that stays stuck or
// broken from lock calls caught between two steps.
#pragma once

#include "judge/verdict.hpp"
#include "sample/region_sample.hpp"

namespace zrqsm_tool {

struct JudgedRegion {
  RegionState region;  // the last look
  Verdict verdict;     // stuck or broken only for what every look showed, with the same holder
};

JudgedRegion judge(const Region& region);

}  // namespace zrqsm_tool
