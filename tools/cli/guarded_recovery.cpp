#include "cli/guarded_recovery.hpp"

#include "act/recover_run.hpp"

namespace zrqsm_tool {

GuardedRecovery recover_region(const Region& region, bool dryRun) {
  // Sampled and carried out under the guard, so no other recovery acts in between.
  const RecoveryGuard guard(region);
  if (!guard.held()) {
    return {guard.error(), {region, {}, {}, dryRun}};
  }
  const RegionState sample = read_region(region);
  GuardedRecovery g{{}, {region, plan_recovery(sample), {}, dryRun}};
  if (g.recovery.plan.outcome == Outcome::recover && !dryRun) {
    g.recovery.run = run_plan(sample, g.recovery.plan);
  }
  return g;
}

}  // namespace zrqsm_tool
