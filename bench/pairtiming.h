// Side-by-side timing of two implementations of the same work on a shared, noisy machine: the
// sides alternate run by run, every run is timed in wall-clock and in process CPU time (all
// threads), and the medians are compared.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace pairtiming {

struct Sample {
  double wallMs = 0.0;
  double cpuMs = 0.0;
};

inline double processCpuMs() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return 1e3 * static_cast<double>(ts.tv_sec) + 1e-6 * static_cast<double>(ts.tv_nsec);
}

inline Sample timeOnce(const std::function<void()>& work) {
  const double cpu0 = processCpuMs();
  const auto wall0 = std::chrono::steady_clock::now();
  work();
  Sample s;
  s.wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall0).count();
  s.cpuMs = processCpuMs() - cpu0;
  return s;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

struct Result {
  Sample ours, theirs;  // medians
  int runs = 0;
};

/// One warm-up run of each side, then `runs` runs of each, alternating (ours first on even runs,
/// theirs first on odd ones).
inline Result compare(int runs, const std::function<void()>& ours, const std::function<void()>& theirs) {
  ours();
  theirs();
  std::vector<double> ow, oc, tw, tc;
  for (int r = 0; r < runs; ++r) {
    Sample a, b;
    if (r % 2 == 0) {
      a = timeOnce(ours);
      b = timeOnce(theirs);
    } else {
      b = timeOnce(theirs);
      a = timeOnce(ours);
    }
    ow.push_back(a.wallMs);
    oc.push_back(a.cpuMs);
    tw.push_back(b.wallMs);
    tc.push_back(b.cpuMs);
  }
  Result res;
  res.ours = {median(ow), median(oc)};
  res.theirs = {median(tw), median(tc)};
  res.runs = runs;
  return res;
}

inline std::string loadAverage() {
  double load[3] = {0, 0, 0};
  char text[64];
  if (getloadavg(load, 3) != 3) return "unknown";
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
  return text;
}

inline void printHeader(const char* ours, const char* theirs) {
  const char* blas = std::getenv("OPENBLAS_NUM_THREADS");
  std::printf("load average %s, OPENBLAS_NUM_THREADS=%s; medians of alternating runs, ms\n", loadAverage().c_str(),
              blas ? blas : "(unset)");
  std::printf("%-26s %5s | %9s %9s | %9s %9s | %6s %6s | %s\n", "problem", "runs", ours, "cpu", theirs, "cpu",
              "wall x", "cpu x", "notes");
}

inline void printRow(const std::string& label, const Result& r, const std::string& notes) {
  std::printf("%-26s %5d | %9.3f %9.3f | %9.3f %9.3f | %6.2f %6.2f | %s\n", label.c_str(), r.runs, r.ours.wallMs,
              r.ours.cpuMs, r.theirs.wallMs, r.theirs.cpuMs, r.ours.wallMs / r.theirs.wallMs,
              r.ours.cpuMs / r.theirs.cpuMs, notes.c_str());
  std::fflush(stdout);
}

inline void printFooter() { std::printf("load average at the end %s\n", loadAverage().c_str()); }

}  // namespace pairtiming
