// Medians and percentiles of timings, in microseconds.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace pool_bench {

using clock_type = std::chrono::steady_clock;

inline double us_between(clock_type::time_point from, clock_type::time_point to) {
  return std::chrono::duration<double, std::micro>(to - from).count();
}

// The value below which a share `p` (0..1) of `values` lies; 0 when empty.
inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5)];
}

inline double median(const std::vector<double> &values) { return percentile(values, 0.5); }

inline double largest(const std::vector<double> &values) {
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

}  // namespace pool_bench
