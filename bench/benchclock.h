// Clocks, medians and the load average for benchmarks that print their own side-by-side tables
// on a shared, noisy machine.
#pragma once

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace benchclock {

inline double seconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}
inline double wallSeconds() { return seconds(CLOCK_MONOTONIC); }
/// CPU time of every thread of the process, the libraries' own helper threads included.
inline double cpuSeconds() { return seconds(CLOCK_PROCESS_CPUTIME_ID); }

/// Wall and process CPU time of one measured span.
struct Span {
  double wall = 0.0, cpu = 0.0;
};

template <typename F>
Span measure(F&& work) {
  const double w0 = wallSeconds(), c0 = cpuSeconds();
  work();
  return Span{wallSeconds() - w0, cpuSeconds() - c0};
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

inline double loadAverage() {
  double load[1] = {-1.0};
  return getloadavg(load, 1) == 1 ? load[0] : -1.0;
}

inline std::string loadText() {
  double load[3] = {-1.0, -1.0, -1.0};
  char text[64];
  if (getloadavg(load, 3) == 3)
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
  else
    std::snprintf(text, sizeof text, "unknown");
  return text;
}

/// Repetitions from the first command-line argument, or the default.
inline int repetitions(int argc, char** argv, int fallback) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 0;
  return n > 0 ? n : fallback;
}

/// Runs a and b once per round, a first on even rounds and b first on odd ones, so that neither
/// side always runs second; afterRound(r) follows each round.
template <typename A, typename B, typename After>
void alternate(int rounds, A&& a, B&& b, After&& afterRound) {
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 0) {
      a();
      b();
    } else {
      b();
      a();
    }
    afterRound(r);
  }
}

}  // namespace benchclock
