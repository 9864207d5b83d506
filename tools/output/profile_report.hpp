// `zrqsm profile`: a region's lock profile as a table, or as JSON (tools/schema/
// zrqsm-profile.schema.json), and the top holders that `zrqsm status` shows.
#pragma once

#include "judge/profile_summary.hpp"
#include "output/json_report.hpp"
#include "sample/profile_sample.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace zrqsm_tool {

// Rows of words as aligned columns, each line indented by two: the first `leftColumns` columns
// left-aligned, the others right-aligned; no space at a line's end.
std::string table_text(const std::vector<std::vector<std::string>>& rows, std::size_t leftColumns);

// A duration for people: "0 ns", "999 ns", "1.50 us", "12.3 ms", "2.00 s", three digits at most.
std::string duration_text(std::uint64_t ns);

const char* role_name(Role role);

// The caller's name made safe for a terminal, or "(other callers)".
std::string caller_text(const CallerProfile& caller);

// The region's heading and its table, sorted as given, or why there is none.
std::string profile_text(const ProfileState& state, const std::vector<CallerProfile>& callers);

Json profile_json(const ProfileState& state, const std::vector<CallerProfile>& callers);

// `zrqsm status`'s lines on the top holders, or "" when no caller held the lock.
std::string top_holders_text(const std::vector<CallerProfile>& top);

// `zrqsm status --json`'s top holders: each as `zrqsm profile --json` shows a caller; null when
// the region has no profile to read, empty when no caller held the lock.
Json top_holders_json(const ProfileState& state, const std::vector<CallerProfile>& top);

}  // namespace zrqsm_tool
