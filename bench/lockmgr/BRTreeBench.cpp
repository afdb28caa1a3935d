// Byte-range trees against a std::map of intervals doing the same work,
// printed as a ratio at the end: a thousand disjoint ranges inserted in a
// random order (each insert first looking for an overlapping range), a
// thousand lookups of offsets in them, and the ranges removed again. Both
// keep the two shared counts of ranges that every tree keeps (its domain's
// and the node's), with locked instructions, and count the ranges they held
// and the lookups that found one.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "bench/RatioReporter.h"
#include "lockmgr/BRWorld.h"

namespace {

constexpr int Ranges = 1000;
constexpr uint64_t Stride = 4096;

// Range i is [i * Stride, i * Stride + Stride / 2): none touches another.
std::vector<int> order() {
  std::vector<int> v(Ranges);
  for (int i = 0; i < Ranges; i++) v[i] = i;
  std::shuffle(v.begin(), v.end(), std::mt19937(7));
  return v;
}
std::vector<uint64_t> probes() {
  std::vector<uint64_t> p(Ranges);
  std::mt19937_64 rng(11);
  for (uint64_t& x : p) x = rng() % (Ranges * Stride);
  return p;
}

void BM_MapOfIntervals(benchmark::State& state) {
  struct Interval {
    uint64_t end;
    int mode, holder;
  };
  const std::vector<int> ins = order();
  const std::vector<uint64_t> look = probes();
  uint32_t domainCount = 0;
  std::atomic<uint32_t> nodeCount{0};
  int64_t held = 0, hits = 0;
  for (auto _ : state) {
    std::map<uint64_t, Interval> m;
    for (int i : ins) {
      const uint64_t s = i * Stride, e = s + Stride / 2 - 1;
      auto next = m.lower_bound(s);
      if (next != m.end() && next->first <= e) continue;  // overlaps the next
      if (next != m.begin() && std::prev(next)->second.end >= s) continue;
      m.emplace_hint(next, s, Interval{e, 1, 7});
      __atomic_fetch_add(&domainCount, 1, __ATOMIC_RELAXED);
      nodeCount.fetch_add(1, std::memory_order_relaxed);
    }
    held += int64_t(m.size());
    int found = 0;
    for (uint64_t x : look) {
      auto it = m.upper_bound(x);
      if (it != m.begin() && std::prev(it)->second.end >= x) found++;
    }
    benchmark::DoNotOptimize(found);
    hits += found;
    while (!m.empty()) {
      m.erase(m.begin());
      __atomic_fetch_sub(&domainCount, 1, __ATOMIC_RELAXED);
      nodeCount.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  state.counters["ranges"] = countPerIteration(double(held));
  state.counters["found"] = countPerIteration(double(hits));
}
BENCHMARK(BM_MapOfIntervals);

void BM_BRTree(benchmark::State& state) {
  BRWorld world;
  const std::vector<int> ins = order();
  const std::vector<uint64_t> look = probes();
  uint32_t counter = 0;
  int64_t held = 0, hits = 0;
  for (auto _ : state) {
    BRTree t(1);
    for (int i : ins) t.btInsertRange(i * Stride, i * Stride + Stride / 2 - 1, brRO, 7, &counter);
    held += t.btNumRanges;
    int found = 0;
    for (uint64_t x : look) {
      BRTreeNode probe(x, x, brNL, -1, 1);
      BRTreeNode* n;
      BRTreeNode* parent;
      found += t.btLookup(&probe, &n, &parent);
    }
    benchmark::DoNotOptimize(found);
    hits += found;
    t.btDeleteAll(&counter);
  }
  state.counters["ranges"] = countPerIteration(double(held));
  state.counters["found"] = countPerIteration(double(hits));
}
BENCHMARK(BM_BRTree);

}  // namespace

int main(int argc, char** argv) {
  // The C library skips the bus lock of its mutexes while a process has one
  // thread; the daemon never has one, and neither must the baseline.
  std::thread([] {}).join();
  argv = withRepetitions(&argc, argv, 5);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printf("\n");
  printRatio(reporter, "byte-range tree / map of intervals", "BM_BRTree", "BM_MapOfIntervals",
             "at most 1.5");
  benchmark::Shutdown();
  return 0;
}
