#include "act/judged_region.hpp"

#include <chrono>
#include <thread>

namespace zrqsm_tool {
namespace {

// A lock call passes between two of its steps in microseconds; a state that three looks this far
// apart all show, with the same holder, is no step in passing.
constexpr int kLooks = 3;
constexpr std::chrono::milliseconds kBetweenLooks{25};

}  // namespace

JudgedRegion judge(const Region& region) {
  JudgedRegion judged{read_region(region), {}};
  judged.verdict = assess(judged.region);
  for (int look = 1; look < kLooks && needs_attention(judged.verdict.state); ++look) {
    std::this_thread::sleep_for(kBetweenLooks);
    RegionState again = read_region(region, &judged.region);
    judged.verdict = confirmed(judged.verdict, assess(again));
    judged.region = std::move(again);
  }
  return judged;
}

}  // namespace zrqsm_tool
