/*
 * Works through the regions one after another, taking a guard, sampling, planning and carrying out
 * the plan for each, then reports them and folds the outcomes into one exit status.
 */
#include "cli/recover_command.hpp"

#include "act/recover_run.hpp"
#include "output/recovery_report.hpp"

#include <cstdio>
#include <string>

namespace zrqsm_tool {

int run_recover(const Arguments& arguments) {
  bool attention = false;
  Json regions = Json::array();
  for (const Region& region : arguments.regions) {
    // Sampled and carried out under the guard, so no other recovery acts in between.
    const RecoveryGuard guard(region);
    // A guard that cannot be had costs only this region: it gets no JSON entry, and the loop goes
    // on.
    if (!guard.held()) {
      std::fprintf(stderr, "zrqsm: %s\n", guard.error().c_str());
      attention = true;
      continue;
    }
    const RegionState sample = read_region(region);
    RegionRecovery r{region, plan_recovery(sample), {}, arguments.dryRun};
    // On a dry run, or with any other outcome, r.run stays empty.
    if (r.plan.outcome == Outcome::recover && !r.dryRun) {
      r.run = run_plan(sample, r.plan);
    }
    attention = attention || failed(r);
    if (arguments.json) {
      regions.push_back(recovery_json(r));
    } else {
      write_recovery_text(stdout, r);
    }
  }
  if (arguments.json) {
    print_answer(answer_json(regions, {{"dryRun", arguments.dryRun}}));
  }
  return attention ? kExitAttention : kExitFine;
}

}  // namespace zrqsm_tool
