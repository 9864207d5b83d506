#include "cli/recover_command.hpp"

#include "act/recover_run.hpp"
#include "output/recovery_report.hpp"

#include <cstdio>
#include <string>

namespace zrqsm_tool {

int run_recover(const Arguments& arguments) {
  const RecoveryLock lock;
  if (!lock.held()) {
    std::fprintf(stderr, "zrqsm: %s\n", lock.error().c_str());
    return kExitAttention;
  }
  bool attention = false;
  Json regions = Json::array();
  for (const Region& region : arguments.regions) {
    const RegionState sample = read_region(region);
    RegionRecovery r{region, plan_recovery(sample), {}, arguments.dryRun};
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
