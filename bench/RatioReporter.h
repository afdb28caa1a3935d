#pragma once
// Keeps each benchmark's time per iteration so a program can print its
// figures as ratios against the baseline measured beside them. A shared
// machine makes any one run noisy: every benchmark runs several times, each
// run of ours is divided by the run of the baseline with the same
// repetition index, and the median and the lowest of those ratios are
// printed. Every figure a program judges against its target goes through
// printRatios, so that each is read the same way.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (!r.error_occurred && r.aggregate_name.empty())
        perIteration[r.run_name.str()][r.repetition_index] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  // Every run's time per iteration, by benchmark and repetition index.
  std::map<std::string, std::map<int64_t, double>> perIteration;
};

inline double medianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Each run of ours over the run of base with the same repetition index;
// empty when either is missing.
inline std::vector<double> runRatios(const RatioReporter& r, const std::string& ours,
                                     const std::string& base) {
  std::vector<double> out;
  auto a = r.perIteration.find(ours);
  auto b = r.perIteration.find(base);
  if (a == r.perIteration.end() || b == r.perIteration.end()) return out;
  for (const auto& [rep, t] : a->second) {
    auto m = b->second.find(rep);
    if (m != b->second.end() && m->second > 0) out.push_back(t / m->second);
  }
  return out;
}

// A count of the work a benchmark did, shown per iteration (the threads'
// counts summed first): a reader sees that both sides of a ratio did the
// same work.
inline benchmark::Counter countPerIteration(double count) {
  return benchmark::Counter(count, benchmark::Counter::kAvgIterations);
}

// "ratio <what> median <m> best <b> of <n> runs (target ...)", the best being
// the better end for the target: the highest ratio for a target of "at
// least", else the lowest; nothing when there is none.
inline void printRatios(const char* what, const std::vector<double>& ratios, const char* target) {
  if (ratios.empty()) return;
  const bool higherIsBetter = strncmp(target, "at least", 8) == 0;
  const double best = higherIsBetter ? *std::max_element(ratios.begin(), ratios.end())
                                     : *std::min_element(ratios.begin(), ratios.end());
  printf("ratio %-44s median %6.2f  best %6.2f  of %zu runs  (target %s)\n", what, medianOf(ratios), best,
         ratios.size(), target);
}

inline void printRatio(const RatioReporter& r, const char* what, const std::string& ours,
                       const std::string& base, const char* target) {
  printRatios(what, runRatios(r, ours, base), target);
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

// The same with the repetitions in random order, so that a slow spell of
// the shared machine does not fall on one side of a ratio alone.
inline void runInterleaved(int argc, char** argv, int repetitions, RatioReporter* reporter) {
  argv = withRepetitions(&argc, argv, repetitions);
  static std::string mix = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> all(argv, argv + argc);
  all.push_back(mix.data());
  argc = int(all.size());
  all.push_back(nullptr);
  benchmark::Initialize(&argc, all.data());
  benchmark::RunSpecifiedBenchmarks(reporter);
  benchmark::Shutdown();
}

// One figure a program judges: what it is, our benchmark and the baseline
// (run names), the target.
struct RatioRow {
  const char* what;
  const char* ours;
  const char* base;
  const char* target;
};

// The main of a program whose world is set up first (started: whether
// that worked): its benchmarks run interleaved 7 times, then its ratios
// printed. The world is left as it stands: the program ends at once.
inline int runRatioMain(int argc, char** argv, const char* program, bool started,
                        std::initializer_list<RatioRow> rows) {
  if (!started) {
    fprintf(stderr, "%s: set-up failed\n", program);
    return 1;
  }
  RatioReporter reporter;
  runInterleaved(argc, argv, 7, &reporter);
  printf("\ntime ratios\n");
  for (const RatioRow& r : rows) printRatio(reporter, r.what, r.ours, r.base, r.target);
  fflush(stdout);
  _exit(0);
}
