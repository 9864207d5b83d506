#include "inspection.hpp"

#include <chrono>
#include <thread>

namespace zrqsm_tool {
namespace {

// A lock call passes between two of its steps in microseconds; a state that three looks this far
// apart all show, with the same holder, is no step in passing.
constexpr int kLooks = 3;
constexpr std::chrono::milliseconds kBetweenLooks{25};

}  // namespace

Inspection inspect(const Region& region) {
  Inspection inspection{read_region(region), {}};
  inspection.verdict = assess(inspection.region);
  for (int look = 1; look < kLooks && needs_attention(inspection.verdict.state); ++look) {
    std::this_thread::sleep_for(kBetweenLooks);
    RegionState again = read_region(region, &inspection.region);
    inspection.verdict = confirmed(inspection.verdict, assess(again));
    inspection.region = std::move(again);
  }
  return inspection;
}

}  // namespace zrqsm_tool
