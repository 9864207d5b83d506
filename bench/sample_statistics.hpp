// The figures a benchmark table gives for the repetitions of one measurement: quantiles between
// neighbouring repetitions, the median, and the noise as the interquartile range over the median,
// so that one repetition hit by other work on the machine does not decide it. NAN for no samples.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace zrqsm_bench {

// Linear between the repetitions around `fraction` (0.5: the median).
inline double quantile(std::vector<double> samples, double fraction) {
  if (samples.empty()) {
    return NAN;
  }
  std::sort(samples.begin(), samples.end());
  const double at = fraction * static_cast<double>(samples.size() - 1);
  const auto below = static_cast<std::size_t>(at);
  const std::size_t above = std::min(below + 1, samples.size() - 1);
  return samples[below] + (samples[above] - samples[below]) * (at - static_cast<double>(below));
}

inline double median(const std::vector<double>& samples) { return quantile(samples, 0.5); }

inline double spread(const std::vector<double>& samples) {
  return (quantile(samples, 0.75) - quantile(samples, 0.25)) / median(samples);
}

}  // namespace zrqsm_bench
