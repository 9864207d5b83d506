// One region's recovery as `zrqsm recover` makes it, and `zrqsm watch` with it: under the
// record's guard, a sample, the plan from it and, unless it is a dry run, the plan carried out.
#pragma once

#include "output/recovery_report.hpp"

#include <string>

namespace zrqsm_tool {

struct GuardedRecovery {
  std::string guardError;  // the guard could not be taken: nothing was looked at or changed
  RegionRecovery recovery;
};

GuardedRecovery recover_region(const Region& region, bool dryRun);

}  // namespace zrqsm_tool
