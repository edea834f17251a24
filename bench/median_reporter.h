// What the benchmarks that compare against a baseline share: a reporter that keeps every
// repetition's real time per benchmark, and the ratio line of two medians.
#pragma once
#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace ostrel::bench {

class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration && !run.error_occurred)
        times[run.run_name.function_name].push_back(run.GetAdjustedRealTime());
    ConsoleReporter::ReportRuns(runs);
  }
  std::optional<double> median(const std::string& name) const {
    const auto it = times.find(name);
    if (it == times.end() || it->second.empty()) return std::nullopt;
    auto v = it->second;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  std::map<std::string, std::vector<double>> times;
};

// "{what}: A ms against B ms ratio R (goal <= G)" for the medians of `ours` over `base` (the form
// every benchmark's goal line has, which bench/run_all.sh reads).
inline void print_ratio(const MedianReporter& r, const char* what, const char* ours, const char* base,
                        double goal) {
  const auto a = r.median(ours), b = r.median(base);
  if (!a || !b || *b <= 0.0) {
    std::printf("%s: unavailable (goal <= %.2f)\n", what, goal);
    return;
  }
  // Google Benchmark's adjusted real times are in each benchmark's own unit (ms here).
  std::printf("%s: %.3f ms against %.3f ms ratio %.2f (goal <= %.2f)\n", what, *a, *b, *a / *b, goal);
}

}  // namespace ostrel::bench
