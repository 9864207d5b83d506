#include "cli/status_command.hpp"

#include "act/judged_region.hpp"
#include "judge/profile_summary.hpp"
#include "output/json_report.hpp"
#include "output/profile_report.hpp"
#include "output/text_report.hpp"
#include "sample/profile_sample.hpp"

#include <cstdio>
#include <vector>

namespace zrqsm_tool {

int run_status(const Arguments& arguments) {
  bool attention = false;
  Json regions = Json::array();
  for (std::size_t i = 0; i < arguments.regions.size(); ++i) {
    const auto [region, verdict] = judge(arguments.regions[i]);
    attention = attention || needs_attention(verdict.state);
    if (arguments.json) {
      regions.push_back(region_json(region, verdict));
    } else {
      std::printf(i == 0 ? "" : "\n");
      write_text_report(stdout, region, verdict);
      const ProfileState profile = read_profile(arguments.regions[i]);
      std::fputs(top_holders_text(top_holders(caller_profiles(profile.rows), 3)).c_str(), stdout);
    }
  }
  const std::vector<StrayRegion> stray = stray_regions();
  if (arguments.json) {
    print_answer(answer_json(regions, {{"strayRegions", stray_regions_json(stray)}}));
  } else {
    write_stray_regions(stdout, stray);
  }
  return attention ? kExitAttention : kExitFine;
}

}  // namespace zrqsm_tool
