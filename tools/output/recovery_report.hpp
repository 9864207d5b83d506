// `zrqsm recover`'s answer for one region: its plan and what carrying it out did, as text for
// people or as JSON.
#pragma once

#include "judge/recovery_plan.hpp"
#include "output/json_report.hpp"

#include <cstdio>

namespace zrqsm_tool {

struct RegionRecovery {
  Region region{};
  Plan plan;
  RunResult run;
  bool dryRun = false;
};

// Whether the recovery refused or stopped: the tool's exit status is then 1.
bool failed(const RegionRecovery& r);

void write_recovery_text(FILE* out, const RegionRecovery& r);
Json recovery_json(const RegionRecovery& r);

}  // namespace zrqsm_tool
