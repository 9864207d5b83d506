/*
 * Judges each region, reads its lock profile separately and prints both, as text region by region
 * or as one JSON answer at the end. The exit status comes from the verdicts alone: neither a
 * profile's read error nor a stray region is counted in it.
 */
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
namespace {

// Enough to name who keeps the lock, few enough to leave the report readable.
constexpr std::size_t kTopHolders = 3;

}  // namespace

int run_status(const Arguments& arguments) {
  bool attention = false;
  Json regions = Json::array();
  for (std::size_t i = 0; i < arguments.regions.size(); ++i) {
    const auto [region, verdict] = judge(arguments.regions[i]);
    attention = attention || needs_attention(verdict.state);
    const ProfileState profile = read_profile(arguments.regions[i]);
    const std::vector<CallerProfile> top = top_holders(caller_profiles(profile.rows), kTopHolders);
    if (arguments.json) {
      Json entry = region_json(region, verdict);
      entry["topHolders"] = top_holders_json(profile, top);
      regions.push_back(entry);
    } else {
      // A blank line goes between two reports, none before the first.
      std::printf(i == 0 ? "" : "\n");
      write_text_report(stdout, region, verdict);
      std::fputs(top_holders_text(top).c_str(), stdout);
    }
  }
  // Asked once, after the loop and without the arguments, so the call does not depend on which
  // regions were named.
  const std::vector<StrayRegion> stray = stray_regions();
  if (arguments.json) {
    print_answer(answer_json(regions, {{"strayRegions", stray_regions_json(stray)}}));
  } else {
    write_stray_regions(stdout, stray);
  }
  return attention ? kExitAttention : kExitFine;
}

}  // namespace zrqsm_tool
