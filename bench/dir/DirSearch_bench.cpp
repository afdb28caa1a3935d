// A name searched for in one full directory block, against the name's
// foldName (the hash the search is given, computed once per lookup by its
// caller): hits and misses, in a 4096-byte block of 16-byte units and
// 1-byte slots and in a 16384-byte block of 32-byte units and 2-byte slots,
// both of form-2 entries filled with 12-byte names until no name fits.
// Counts the names found.
//
// Target: a search at most 3 times the fold of the same name.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/RatioReporter.h"
#include "dir/Direct.h"

namespace {

struct FullBlock {
  DirLayout layout{};
  std::vector<char> bytes;
  Direct dir;
  std::vector<std::string> names, absent;
  std::vector<uint32_t> folds, absentFolds;

  FullBlock(int blockSize, int shift) : bytes(size_t(blockSize), '\0') {
    layout.init(512, blockSize, 1, shift, 12);
    DirFsFacts fs;
    fs.curFmtVersion = 802;
    if (dir.dinitContig(&layout, fs, FileUID{0, 50, 1}, 0, bytes.data(), blockSize, 0) != E_OK ||
        dir.init(0, blockSize) != E_OK)
      return;
    for (int i = 0;; i++) {
      char n[16];
      snprintf(n, sizeof n, "file%08d", i);
      const uint32_t h = foldName(n);
      uint16_t start = 0;
      int16_t len = 0, rest = 0;
      int64_t overflow = 0;
      if (dir.dreserve(n, h, &start, &len, &rest, &overflow) != E_OK ||
          dir.dinsert(n, h, FileUID{0, uint32_t(1000 + i), 1}, 0x8000, start, rest) != E_OK)
        break;
      names.push_back(n);
      folds.push_back(h);
      snprintf(n, sizeof n, "miss%08d", i);
      absent.push_back(n);
      absentFolds.push_back(foldName(n));
    }
  }
};

FullBlock* blocks[2] = {nullptr, nullptr};
FullBlock& blockOf(benchmark::State& s) { return *blocks[s.range(0) == 4096 ? 0 : 1]; }

// Searches for the block's names (hits) or for names it lacks (misses),
// round the list.
void searches(benchmark::State& state, bool hits) {
  FullBlock& b = blockOf(state);
  const std::vector<std::string>& names = hits ? b.names : b.absent;
  const std::vector<uint32_t>& folds = hits ? b.folds : b.absentFolds;
  const size_t n = names.size();
  int64_t found = 0;
  size_t i = 0;
  for (auto _ : state) {
    FileUID f;
    unsigned mode = 0;
    int64_t overflow = 0;
    found += b.dir.dsearch(names[i].c_str(), folds[i], &f, &mode, &overflow) == E_OK;
    benchmark::DoNotOptimize(f);
    benchmark::DoNotOptimize(overflow);
    if (++i == n) i = 0;
  }
  state.counters["found"] = countPerIteration(double(found));
  state.counters["names"] = double(n);
}

// foldName of the same names.
void folds(benchmark::State& state, bool hits) {
  FullBlock& b = blockOf(state);
  const std::vector<std::string>& names = hits ? b.names : b.absent;
  const size_t n = names.size();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(foldName(names[i].c_str()));
    if (++i == n) i = 0;
  }
}

void BM_SearchHit(benchmark::State& state) { searches(state, true); }
void BM_SearchMiss(benchmark::State& state) { searches(state, false); }
void BM_FoldHit(benchmark::State& state) { folds(state, true); }
void BM_FoldMiss(benchmark::State& state) { folds(state, false); }

void sizes(benchmark::internal::Benchmark* b) { b->Arg(4096)->Arg(16384)->UseRealTime(); }
BENCHMARK(BM_SearchHit)->Apply(sizes);
BENCHMARK(BM_SearchMiss)->Apply(sizes);
BENCHMARK(BM_FoldHit)->Apply(sizes);
BENCHMARK(BM_FoldMiss)->Apply(sizes);

}  // namespace

int main(int argc, char** argv) {
  FullBlock small(4096, 4), large(16384, 5);
  if (small.names.size() < 100 || large.names.size() < 400) {
    fprintf(stderr, "dirsearch_bench: the blocks did not fill\n");
    return 1;
  }
  blocks[0] = &small;
  blocks[1] = &large;
  RatioReporter reporter;
  runInterleaved(argc, argv, 7, &reporter);
  printf("\ntime ratios\n");
  for (const char* size : {"4096", "16384"}) {
    const std::string a = std::string("/") + size + "/real_time";
    printRatio(reporter, (std::string("hit in a full ") + size + "-byte block / foldName").c_str(),
               "BM_SearchHit" + a, "BM_FoldHit" + a, "at most 3");
    printRatio(reporter, (std::string("miss in a full ") + size + "-byte block / foldName").c_str(),
               "BM_SearchMiss" + a, "BM_FoldMiss" + a, "at most 3");
  }
  return 0;
}
