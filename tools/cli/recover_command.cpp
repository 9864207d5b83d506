#include "cli/recover_command.hpp"

#include "cli/guarded_recovery.hpp"

#include <cstdio>
#include <string>

namespace zrqsm_tool {

int run_recover(const Arguments& arguments) {
  bool attention = false;
  Json regions = Json::array();
  for (const Region& region : arguments.regions) {
    const GuardedRecovery g = recover_region(region, arguments.dryRun);
    if (!g.guardError.empty()) {
      std::fprintf(stderr, "zrqsm: %s\n", g.guardError.c_str());
      attention = true;
      continue;
    }
    const RegionRecovery& r = g.recovery;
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
