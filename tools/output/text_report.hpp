// `zrqsm status` as text for people.
#pragma once

#include "judge/verdict.hpp"
#include "sample/region_sample.hpp"

#include <cstdio>

namespace zrqsm_tool {

void write_text_report(FILE* out, const RegionState& region, const Verdict& verdict);

}  // namespace zrqsm_tool
