// The plain-words verdict on a region: which semaphores are taken, by whom, and whether the lock
// looks stuck. A region is read without taking any lock semaphore, so a lock call caught between
// two steps can make a state look odd for a moment; only what stays across looks is stuck.
#pragma once

#include "judge/finding.hpp"
#include "judge/traced_callers.hpp"
#include "sample/region_sample.hpp"

#include <string>
#include <vector>

namespace zrqsm_tool {

enum class RegionVerdict { Absent, Ok, Busy, Stuck, Broken };

struct Verdict {
  RegionVerdict state = RegionVerdict::Ok;
  std::vector<Finding> findings;
};

Verdict assess(const RegionState& region);

const char* verdict_name(RegionVerdict verdict);
const char* severity_name(Severity severity);

// True if the verdict should make the tool's exit status 1.
bool needs_attention(RegionVerdict verdict);

// `later`, with each stuck or broken finding that `earlier` did not show as well (same
// severity, semaphore and pid) turned into busy, in passing: lock calls pass through such states.
Verdict confirmed(const Verdict& earlier, const Verdict& later);

}  // namespace zrqsm_tool
