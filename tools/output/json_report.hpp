// `zrqsm status --json`: the same facts as the text report, for programs.
#pragma once

#include "judge/verdict.hpp"
#include "sample/region_sample.hpp"

#include <nlohmann/json.hpp>

namespace zrqsm_tool {

// Keys keep the order they are written in, so the answer reads like the text report.
using Json = nlohmann::ordered_json;

Json region_json(const RegionState& region, const Verdict& verdict);

// The whole answer of a command: the tool's version and key path, the command's own `members`,
// and one object per region.
Json answer_json(const Json& regions, const Json& members = Json::object());

// Prints an answer on stdout. Caller names come from shared memory and need not be valid UTF-8:
// a byte that is not is shown as U+FFFD.
void print_answer(const Json& answer);

}  // namespace zrqsm_tool
