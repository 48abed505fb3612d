#pragma once
// What the benchmark drivers measure with: the processor time of the calling thread (the
// machine may be shared, and waiting for a core is not the code's cost) and a median.
#include <time.h>

#include <algorithm>
#include <vector>

namespace bench {

inline double threadMillis() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

} // namespace bench
