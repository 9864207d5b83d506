// `zrqsm status` as text for people.
#pragma once

#include "judge/verdict.hpp"
#include "sample/region_sample.hpp"
#include "sample/stray_objects.hpp"

#include <cstdio>
#include <vector>

namespace zrqsm_tool {

void write_text_report(FILE* out, const RegionState& region, const Verdict& verdict);

// The warning about region-shaped objects under other keys; nothing if there are none.
void write_stray_regions(FILE* out, const std::vector<StrayRegion>& stray);

}  // namespace zrqsm_tool
