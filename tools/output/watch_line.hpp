// `zrqsm watch --json`: one JSON object per line, each `zrqsm recover --json`'s answer for one
// region with the time it was made.
#pragma once

#include "output/recovery_report.hpp"

#include <chrono>
#include <string>

namespace zrqsm_tool {

// UTC to the millisecond: "2026-12-25T11:40:02.075Z".
std::string utc_time(std::chrono::system_clock::time_point at);

// The "time", then the fields of recover's region object.
Json watch_json(const RegionRecovery& r, std::chrono::system_clock::time_point at);

// One line on stdout, flushed: a reader of a pipe sees each object as it is made.
void print_line(const Json& object);

}  // namespace zrqsm_tool
