// A data block's address through an access of the tree with its leaf
// cached (retrieveDataBlockDiskAddr), against entry i of a plain array of
// RepDiskAddr holding the same addresses: files of level 2 and 3 on the tree
// tests' file systems, 12- and 6-byte addresses, 1 and 2 data replicas, by
// one thread and by 8, each with a file of its own (readers of different
// files; one file's accesses take its indirect-access flag in turn). With 8
// threads the time per lookup is the inverse of the lookups' rate. Each
// counts the lookups that found the pointer's allocated address.

#include <cstdio>
#include <string>
#include <vector>

#include "bench/inode/TreeBenchWorld.h"

namespace {

constexpr int Widths[] = {WIDEDASIZE, NARROWDASIZE};
constexpr int Threads = 8;

World* world = nullptr;
// By level (2, 3), width and replicas: one file per thread.
std::vector<Tree> trees[4][2][3];
Tree& treeOf(const benchmark::State& state) {
  return trees[state.range(0)][state.range(1) == WIDEDASIZE ? 0 : 1][state.range(2)]
              [size_t(state.thread_index())];
}

void BM_RetrieveCached(benchmark::State& state) {
  Tree& t = treeOf(state);
  FileMetadata& m = t.f->metadata;
  int64_t found = 0;
  int i = 0;
  Errno rc = E_OK;
  for (auto _ : state) {
    fsDiskAddr a;
    unsigned resolve = 0;
    if ((rc = m.retrieveDataBlockDiskAddr(t.first + i, &resolve, &a, nullptr, 0)) != E_OK) break;
    benchmark::DoNotOptimize(a);
    found += a.isALLOC();
    if (++i == t.n) i = 0;
  }
  if (rc != E_OK) state.SkipWithError("retrieve failed");
  else if (!t.holdsItsAddresses()) state.SkipWithError("wrong address");
  state.counters["lookups"] = countPerIteration(double(found));
}

void BM_Array(benchmark::State& state) { arrayEntries(state, treeOf(state)); }

void shapes(benchmark::internal::Benchmark* b) {
  for (int level : {2, 3})
    for (int w : Widths)
      for (int r : {1, 2}) b->Args({level, w, r});
  b->UseRealTime()->Threads(1)->Threads(Threads);
}
BENCHMARK(BM_RetrieveCached)->Apply(shapes);
BENCHMARK(BM_Array)->Apply(shapes);

}  // namespace

int main(int argc, char** argv) {
  world = new World;
  bool ok = world->start();
  for (int level = 2; ok && level <= 3; level++)
    for (int w = 0; ok && w < 2; w++)
      for (int r = 1; ok && r <= 2; r++)
        for (int k = 0; ok && k < Threads; k++) {
          trees[level][w][r].push_back(world->makeTree(Widths[w], level, r));
          ok = trees[level][w][r].back().f != nullptr;
        }
  if (!ok || !world->settle()) {
    fprintf(stderr, "datablockretrieve_bench: set-up failed\n");
    return 1;
  }
  RatioReporter reporter;
  runInterleaved(argc, argv, 5, &reporter);
  printf("\n");
  for (int level : {2, 3})
    for (int w : Widths)
      for (int r : {1, 2})
        for (int n : {1, Threads}) {
          const std::string args = "/" + std::to_string(level) + "/" + std::to_string(w) + "/" + std::to_string(r) +
                                   "/real_time/threads:" + std::to_string(n);
          const std::string what = "level " + std::to_string(level) + ", " + std::to_string(w) + "-byte, " +
                                   std::to_string(r) + " rep, " + std::to_string(n) + " thr / array";
          printRatio(reporter, what.c_str(), "BM_RetrieveCached" + args, "BM_Array" + args,
                     n == 1 ? "at most 5" : "at most 20");
        }
  // The lookups' rate on 8 threads over the rate on one: each thread's
  // file is its own, so nothing but the machine should hold them back.
  for (int level : {2, 3})
    for (int w : Widths)
      for (int r : {1, 2}) {
        const std::string shape = "/" + std::to_string(level) + "/" + std::to_string(w) + "/" + std::to_string(r) +
                                  "/real_time/threads:";
        const std::string what = "level " + std::to_string(level) + ", " + std::to_string(w) + "-byte, " +
                                 std::to_string(r) + " rep, " + std::to_string(Threads) + " thr rate / 1 thr";
        printRatio(reporter, what.c_str(), "BM_RetrieveCached" + shape + "1",
                   "BM_RetrieveCached" + shape + std::to_string(Threads), "at least 6");
      }
  fflush(stdout);
  // The world's threads are parked in the daemon's pools: the process ends
  // without tearing them down.
  _exit(0);
}
