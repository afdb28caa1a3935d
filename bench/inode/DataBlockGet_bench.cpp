// A data block's address read from the leaf the caller holds
// (getDataBlockDiskAddr), against entry i of a plain array of RepDiskAddr
// holding the same addresses: a level-2 file's leaf on the tree tests' file
// systems, 12- and 6-byte addresses, 1 and 2 data replicas. Each counts the
// lookups that found the pointer's allocated address.

#include <cstdio>
#include <string>
#include <vector>

#include "bench/inode/TreeBenchWorld.h"

namespace {

constexpr int Widths[] = {WIDEDASIZE, NARROWDASIZE};

World* world = nullptr;
// By width and replicas.
Tree trees[2][3];
Tree& treeOf(const benchmark::State& state) {
  return trees[state.range(0) == WIDEDASIZE ? 0 : 1][state.range(1)];
}

void BM_GetHeldLeaf(benchmark::State& state) {
  Tree& t = treeOf(state);
  FileMetadata& m = t.f->metadata;
  indBlockDesc* leaf = nullptr;
  if (m.accessIndirectBlock(t.first, FileMetadata::AIB_VALID, &leaf) != E_OK) {
    state.SkipWithError("leaf");
    return;
  }
  int64_t found = 0;
  int i = 0;
  for (auto _ : state) {
    fsDiskAddr a;
    unsigned resolve = 0;
    m.getDataBlockDiskAddr(leaf, t.first + i, &resolve, &a, nullptr);
    benchmark::DoNotOptimize(a);
    found += a.isALLOC();
    if (++i == t.n) i = 0;
  }
  m.releaseIndirectBlock(leaf);
  if (!t.holdsItsAddresses()) state.SkipWithError("wrong address");
  state.counters["lookups"] = countPerIteration(double(found));
}

void BM_Array(benchmark::State& state) { arrayEntries(state, treeOf(state)); }

void shapes(benchmark::internal::Benchmark* b) {
  for (int w : Widths)
    for (int r : {1, 2}) b->Args({w, r});
}
BENCHMARK(BM_GetHeldLeaf)->Apply(shapes);
BENCHMARK(BM_Array)->Apply(shapes);

}  // namespace

int main(int argc, char** argv) {
  world = new World;
  bool ok = world->start();
  for (int w = 0; ok && w < 2; w++)
    for (int r = 1; ok && r <= 2; r++) {
      trees[w][r] = world->makeTree(Widths[w], 2, r);
      ok = trees[w][r].f != nullptr;
    }
  if (!ok || !world->settle()) {
    fprintf(stderr, "datablockget_bench: set-up failed\n");
    return 1;
  }
  RatioReporter reporter;
  runInterleaved(argc, argv, 5, &reporter);
  printf("\n");
  for (int w : Widths)
    for (int r : {1, 2}) {
      const std::string args = "/" + std::to_string(w) + "/" + std::to_string(r);
      const std::string what = "held leaf / array entry, " + std::to_string(w) + "-byte, " + std::to_string(r) +
                               (r == 1 ? " replica" : " replicas");
      printRatio(reporter, what.c_str(), "BM_GetHeldLeaf" + args, "BM_Array" + args, "at most 2");
    }
  fflush(stdout);
  // The world's threads are parked in the daemon's pools: the process ends
  // without tearing them down.
  _exit(0);
}
