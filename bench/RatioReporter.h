#pragma once
// Keeps each benchmark's time per iteration so a program can print its
// figures as ratios against the baseline measured beside them.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // One figure per benchmark: the run itself, or the median of repetitions.
    for (const Run& r : runs)
      if (!r.error_occurred && (r.aggregate_name.empty() || r.aggregate_name == "median"))
        perIteration[r.run_name.str()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> perIteration;
};

// "ratio <what> <ours / base> (target ...)", or nothing when either is missing.
inline void printRatio(const RatioReporter& r, const char* what, const std::string& ours,
                       const std::string& base, const char* target) {
  auto a = r.perIteration.find(ours);
  auto b = r.perIteration.find(base);
  if (a == r.perIteration.end() || b == r.perIteration.end() || b->second <= 0) return;
  printf("ratio %-44s %6.2f  (target %s)\n", what, a->second / b->second, target);
}
