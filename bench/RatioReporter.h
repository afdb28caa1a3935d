#pragma once
// Keeps each benchmark's time per iteration so a program can print its
// figures as ratios against the baseline measured beside them. A shared
// machine makes any one run noisy: every benchmark runs several times, and
// a ratio is printed for the medians of the runs beside the one for the
// best of them.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (!r.error_occurred && r.aggregate_name.empty())
        perIteration[r.run_name.str()].push_back(r.GetAdjustedRealTime());
    ConsoleReporter::ReportRuns(runs);
  }
  // Every run's time per iteration, by benchmark.
  std::map<std::string, std::vector<double>> perIteration;
};

inline double medianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// "ratio <what> <median ours / median base>  best <best ours / best base>
// (target ...)", or nothing when either is missing.
inline void printRatio(const RatioReporter& r, const char* what, const std::string& ours,
                       const std::string& base, const char* target) {
  auto a = r.perIteration.find(ours);
  auto b = r.perIteration.find(base);
  if (a == r.perIteration.end() || b == r.perIteration.end() || a->second.empty() ||
      b->second.empty())
    return;
  const double medBase = medianOf(b->second);
  const double bestBase = *std::min_element(b->second.begin(), b->second.end());
  if (medBase <= 0 || bestBase <= 0) return;
  printf("ratio %-44s median %6.2f  best %6.2f  of %zu runs  (target %s)\n", what,
         medianOf(a->second) / medBase,
         *std::min_element(a->second.begin(), a->second.end()) / bestBase, a->second.size(),
         target);
}

// The program's arguments with "--benchmark_repetitions=n" added unless
// the caller chose a count; argc is updated. The strings live as long as
// the program.
inline char** withRepetitions(int* argc, char** argv, int n) {
  static std::vector<char*> args;
  static std::string rep;
  args.assign(argv, argv + *argc);
  bool given = false;
  for (int i = 1; i < *argc; i++)
    if (strncmp(argv[i], "--benchmark_repetitions", 23) == 0) given = true;
  if (!given) {
    rep = "--benchmark_repetitions=" + std::to_string(n);
    args.push_back(rep.data());
  }
  *argc = int(args.size());
  args.push_back(nullptr);
  return args.data();
}

// Runs the program's benchmarks, each repetitions times unless the caller
// chose a count, and reports them to reporter.
inline void runRepeated(int argc, char** argv, int repetitions, RatioReporter* reporter) {
  argv = withRepetitions(&argc, argv, repetitions);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(reporter);
  benchmark::Shutdown();
}
