// `zrqsm status` as text for people.
#pragma once

#include "region_reader.hpp"
#include "verdict.hpp"

#include <cstdio>

namespace zrqsm_tool {

void write_text_report(FILE* out, const RegionState& region, const Verdict& verdict);

}  // namespace zrqsm_tool
