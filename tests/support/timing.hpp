#pragma once
// What the benchmarks measure with: seconds on the steady clock, and the median and worst of rounds.
#include <algorithm>
#include <chrono>
#include <vector>

namespace molvane::testing {

using Steady = std::chrono::steady_clock;

inline double seconds_since(Steady::time_point t) { return std::chrono::duration<double>(Steady::now() - t).count(); }

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

inline double worst(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); }

}  // namespace molvane::testing
