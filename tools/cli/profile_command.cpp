#include "cli/profile_command.hpp"

#include "act/profile_reset.hpp"
#include "judge/profile_summary.hpp"
#include "output/json_report.hpp"
#include "output/profile_report.hpp"
#include "sample/profile_sample.hpp"

#include <cstdio>

namespace zrqsm_tool {

// Each region's profile is shown as read, then reset if asked, so nothing counted between the
// two is lost but the samples written at that very moment.
int run_profile(const Arguments& arguments) {
  bool attention = false;
  Json regions = Json::array();
  for (std::size_t i = 0; i < arguments.regions.size(); ++i) {
    const ProfileState state = read_profile(arguments.regions[i]);
    const std::vector<CallerProfile> callers = caller_profiles(state.rows);
    attention = attention || !state.error.empty() || !state.distrust.empty();
    std::string resetError;
    if (arguments.reset) {
      resetError = reset_profile(arguments.regions[i]);
      attention = attention || !resetError.empty();
    }
    if (arguments.json) {
      Json region = profile_json(state, callers);
      if (arguments.reset) {
        region["reset"] = resetError.empty() ? Json("done") : Json(resetError);
      }
      regions.push_back(region);
      continue;
    }
    std::printf("%s%s", i == 0 ? "" : "\n", profile_text(state, callers).c_str());
    if (arguments.reset && state.found) {
      std::printf("  reset: %s\n", resetError.empty() ? "done" : resetError.c_str());
    }
  }
  if (arguments.json) {
    print_answer(answer_json(regions, {{"format", 1}}));
  }
  return attention ? kExitAttention : kExitFine;
}

}  // namespace zrqsm_tool
