// `zrqsm top`: one screen of a region's lock, redrawn each second: who holds it, who waits for
// which semaphore, and per caller the lock rate and the profile's hold and wait.
#pragma once

#include "judge/profile_summary.hpp"
#include "sample/region_sample.hpp"

#include <string>
#include <vector>

namespace zrqsm_tool {

struct TopFrame {
  const RegionState* region = nullptr;  // the look at the region's objects
  const ProfileState* profile = nullptr;
  std::vector<CallerProfile> callers;
  std::vector<double> rates;  // locks per second, as lock_rates gives them
};

// The screen's lines, without terminal controls.
std::string top_screen(const TopFrame& frame);

}  // namespace zrqsm_tool
