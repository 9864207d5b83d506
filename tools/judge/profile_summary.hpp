// What a region's lock profile says, per caller: its numbers checked against each other, p50 and
// p99 from the histograms, and the callers in the order of their total hold time. Pure functions
// of a ProfileState, so every case is a table in the tests.
#pragma once

#include "sample/profile_sample.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zrqsm_tool {

struct TimingSummary {
  std::uint64_t count = 0;
  std::uint64_t totalNs = 0;
  std::uint64_t maxNs = 0;
  std::uint64_t p50Ns = 0;
  std::uint64_t p99Ns = 0;
};

struct CallerProfile {
  std::string name;    // empty for the other row
  bool other = false;  // every caller that found no row of its own
  Role role = Role::reader;
  std::uint64_t locks = 0;
  std::uint64_t refused = 0;
  std::uint64_t timedOut = 0;
  TimingSummary wait;
  TimingSummary hold;
  // Its numbers do not agree (a writer killed half-way through a sample, two writers at once,
  // or a planted value); they are shown as read.
  bool torn = false;
};

// The duration at `fraction` (0.5, 0.99) of the histogram's samples: the top of the bucket it
// falls in, but at most `maxNs` when the max lies in that bucket. 0 for an empty histogram.
std::uint64_t percentile_ns(std::span<const std::uint64_t> buckets, double fraction,
                            std::uint64_t maxNs);

// Whether a timing's count, total, max and buckets can belong together.
bool timing_agrees(const ProfileTiming& timing);

TimingSummary summarize(const ProfileTiming& timing);

// One entry per caller name and role (rows of one name, claimed by two processes at once, are
// added up), those with nothing counted left out, sorted by total hold time, then total wait
// time, then name.
std::vector<CallerProfile> caller_profiles(const std::vector<ProfileRow>& rows);

// The first `count` callers that held the lock at all, by total hold time.
std::vector<CallerProfile> top_holders(const std::vector<CallerProfile>& callers,
                                       std::size_t count);

// Locks per second of each of `now`'s callers since `before`, `seconds` earlier: -1 where the
// caller was not there before, or its count went down (a reset).
std::vector<double> lock_rates(const std::vector<CallerProfile>& now,
                               const std::vector<CallerProfile>& before, double seconds);

}  // namespace zrqsm_tool
