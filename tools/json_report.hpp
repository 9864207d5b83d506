// `zrqsm status --json`: the same facts as the text report, for programs.
#pragma once

#include "region_reader.hpp"
#include "verdict.hpp"

#include <nlohmann/json.hpp>

namespace zrqsm_tool {

// Keys keep the order they are written in, so the answer reads like the text report.
using Json = nlohmann::ordered_json;

Json region_json(const RegionState& region, const Verdict& verdict);

// The whole answer: the tool's version and key path, and one object per region.
Json status_json(const Json& regions);

}  // namespace zrqsm_tool
