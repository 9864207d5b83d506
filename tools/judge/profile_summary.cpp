/*
 * Adds rows of the same caller together, then turns each sum into totals and percentiles.
 * caller_profiles checks each row with timing_agrees, merges it, and calls summarize only after
 * the last row, because percentiles cannot be added and must come from the merged histogram. Its
 * sorted result feeds top_holders, which relies on that order, and lock_rates, which compares two
 * such results. Nothing is kept between calls, and counts that are added stop at the 64-bit
 * maximum instead of wrapping.
 */
#include "judge/profile_summary.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

namespace zrqsm_tool {
namespace {

namespace profile = zrqsm::profile;

// Compares against the room left above a, since a + b itself could already have wrapped.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

void add_timing(ProfileTiming& into, const ProfileTiming& timing) {
  into.count = saturating_add(into.count, timing.count);
  into.totalNs = saturating_add(into.totalNs, timing.totalNs);
  into.maxNs = std::max(into.maxNs, timing.maxNs);
  for (std::size_t b = 0; b < into.buckets.size(); ++b) {
    into.buckets[b] = saturating_add(into.buckets[b], timing.buckets[b]);
  }
}

// A saturated sum cannot wrap round to a small number that happens to equal the count.
std::uint64_t samples(const ProfileTiming& timing) {
  std::uint64_t sum = 0;
  for (const std::uint64_t n : timing.buckets) {
    sum = saturating_add(sum, n);
  }
  return sum;
}

bool same_caller(const ProfileRow& row, const CallerProfile& caller) {
  return row.other == caller.other && row.role == caller.role && row.name == caller.name;
}

}  // namespace

std::uint64_t percentile_ns(std::span<const std::uint64_t> buckets, double fraction,
                            std::uint64_t maxNs) {
  std::uint64_t total = 0;
  for (const std::uint64_t n : buckets) {
    total = saturating_add(total, n);
  }
  if (total == 0) {
    return 0;
  }
  // The rank of the sample asked for, from 1: ceil(fraction * total), at least the first.
  const double wanted = std::ceil(fraction * static_cast<double>(total));
  // Rank stays at total unless wanted is below it, so a double too large for 64 bits is never
  // cast. With 5 samples, 0.5 gives ceil(2.5) = 3, the third smallest.
  std::uint64_t rank = total;
  if (wanted < static_cast<double>(total)) {
    rank = wanted < 1 ? 1 : static_cast<std::uint64_t>(wanted);
  }
  std::uint64_t seen = 0;
  // Buckets past kBuckets count towards total but are not walked; a rank that falls there gets the
  // last ceiling.
  const int last = std::min<int>(static_cast<int>(buckets.size()), profile::kBuckets) - 1;
  for (int b = 0; b <= last; ++b) {
    seen = saturating_add(seen, buckets[static_cast<std::size_t>(b)]);
    if (seen >= rank) {
      const std::uint64_t top = profile::bucket_ceiling(b);
      return profile::bucket_of(maxNs) == b ? std::min(top, maxNs) : top;
    }
  }
  return profile::bucket_ceiling(last);
}

bool timing_agrees(const ProfileTiming& timing) {
  if (samples(timing) != timing.count || timing.maxNs > timing.totalNs) {
    return false;
  }
  // An empty timing must be zero throughout; returning here also keeps the division below from a
  // zero count.
  if (timing.count == 0) {
    return timing.totalNs == 0 && timing.maxNs == 0;
  }
  // The max is one of the samples: its bucket holds one, and no sample lies above its bucket.
  const int maxBucket = profile::bucket_of(timing.maxNs);
  if (timing.buckets[static_cast<std::size_t>(maxBucket)] == 0) {
    return false;
  }
  for (std::size_t b = static_cast<std::size_t>(maxBucket) + 1; b < timing.buckets.size(); ++b) {
    if (timing.buckets[b] != 0) {
      return false;
    }
  }
  // No sample is longer than the max, so neither is their mean.
  return timing.totalNs / timing.count <= timing.maxNs;
}

TimingSummary summarize(const ProfileTiming& timing) {
  return {timing.count, timing.totalNs, timing.maxNs,
          percentile_ns(timing.buckets, 0.5, timing.maxNs),
          percentile_ns(timing.buckets, 0.99, timing.maxNs)};
}

std::vector<CallerProfile> caller_profiles(const std::vector<ProfileRow>& rows) {
  struct Merged {
    CallerProfile caller;
    ProfileTiming wait;
    ProfileTiming hold;
  };
  std::vector<Merged> merged;
  for (const ProfileRow& row : rows) {
    auto at = std::find_if(merged.begin(), merged.end(),
                           [&](const Merged& m) { return same_caller(row, m.caller); });
    if (at == merged.end()) {
      Merged m;
      m.caller.name = row.name;
      m.caller.other = row.other;
      m.caller.role = row.role;
      merged.push_back(m);
      // push_back may move the elements, so the iterator is taken anew.
      at = merged.end() - 1;
    }
    CallerProfile& c = at->caller;
    c.locks = saturating_add(c.locks, row.locks);
    c.refused = saturating_add(c.refused, row.refused);
    c.timedOut = saturating_add(c.timedOut, row.timedOut);
    // Checked per row, before adding, because sums can hide a mismatch: counts 2 and 2 with 3 and
    // 1 bucket samples both add up to 4. One bad row marks the whole caller.
    c.torn = c.torn || !timing_agrees(row.wait) || !timing_agrees(row.hold) ||
             row.wait.count != row.locks;
    add_timing(at->wait, row.wait);
    add_timing(at->hold, row.hold);
  }
  std::vector<CallerProfile> callers;
  for (Merged& m : merged) {
    m.caller.wait = summarize(m.wait);
    m.caller.hold = summarize(m.hold);
    const CallerProfile& c = m.caller;
    // A torn caller stays even with all counts at zero, such as a row with a total but no samples.
    if (c.locks != 0 || c.refused != 0 || c.timedOut != 0 || c.wait.count != 0 ||
        c.hold.count != 0 || c.torn) {
      callers.push_back(m.caller);
    }
  }
  std::sort(callers.begin(), callers.end(), [](const CallerProfile& a, const CallerProfile& b) {
    // a and b are swapped for the two times, so these sort longest first; ties go by ascending
    // name, with the other row after named callers.
    return std::tuple(b.hold.totalNs, b.wait.totalNs, a.other, a.name, a.role) <
           std::tuple(a.hold.totalNs, a.wait.totalNs, b.other, b.name, b.role);
  });
  return callers;
}

std::vector<CallerProfile> top_holders(const std::vector<CallerProfile>& callers,
                                       std::size_t count) {
  std::vector<CallerProfile> top;
  for (const CallerProfile& caller : callers) {
    // Callers without a hold sample are skipped and use up none of the count places.
    if (top.size() < count && caller.hold.count != 0) {
      top.push_back(caller);
    }
  }
  return top;
}

std::vector<double> lock_rates(const std::vector<CallerProfile>& now,
                               const std::vector<CallerProfile>& before, double seconds) {
  std::vector<double> rates;
  for (const CallerProfile& caller : now) {
    const auto was = std::find_if(before.begin(), before.end(), [&](const CallerProfile& b) {
      return b.other == caller.other && b.role == caller.role && b.name == caller.name;
    });
    // Rates line up with now by index. The count comparison comes before the unsigned subtraction,
    // which would wrap after a reset. From 100 to 150 locks in 2 seconds gives 25; an unchanged
    // count gives 0, not -1.
    rates.push_back(was == before.end() || was->locks > caller.locks || seconds <= 0
                        ? -1
                        : static_cast<double>(caller.locks - was->locks) / seconds);
  }
  return rates;
}

}  // namespace zrqsm_tool
