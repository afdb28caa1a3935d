// The subblock allocator against a first-fit scan of the same chunk masks,
// printed as ratios at the end: a batch of runs of 4 and of 8 subblocks,
// and of full blocks, allocated and freed again in an area of 65535 chunks
// 95 % in use, for both index kinds. The scan starts at chunk 0 for every
// run and takes the first chunk with a run long enough, as an allocator
// without an index would.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <vector>

#include "bench/RatioReporter.h"
#include "classes/basic/BitUtil.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/Suballocator.h"

namespace {

constexpr int Chunks = BaseSuballocator::MaxChunks;
constexpr int Batch = 512;

// Chunks wholly free 2 % of the time, half free 6 %, otherwise in use: 5 %
// of the subblocks free.
struct Area {
  explicit Area(uint32_t type) {
    s.subInit(Chunks * 32, type, 0);
    bytes.resize(size_t(BaseSuballocator::RunListHeadBytes + 8 * Chunks));
    s.reinit(false, bytes.data());
    std::mt19937 rng(42);
    for (int c = 0; c < Chunks; c++) {
      const uint32_t pick = rng() % 100;
      s.setStatus(c, pick < 2 ? 0xFFFFFFFFu : pick < 8 ? uint32_t(rng()) : 0, bytes.data());
    }
  }
  BaseSuballocator s;
  std::vector<SuballocData> bytes;
};

Area& areaOf(uint32_t type) {
  static Area tree(BaseSuballocator::SummaryTree), lists(BaseSuballocator::RunLists);
  return type == BaseSuballocator::SummaryTree ? tree : lists;
}

void BM_Suballoc(benchmark::State& state) {
  const uint32_t type = uint32_t(state.range(0));
  const int n = int(state.range(1));
  Area& a = areaOf(type);
  std::vector<int> got(Batch);
  long runs = 0;
  for (auto _ : state) {
    int du, df;
    for (int i = 0; i < Batch; i++) got[size_t(i)] = a.s.subAlloc(n, a.bytes.data(), &du, &df);
    for (int i = Batch - 1; i >= 0; i--)
      if (got[size_t(i)] >= 0) {
        a.s.subDealloc(got[size_t(i)], n, a.bytes.data(), &du, &df);
        runs++;
      }
  }
  state.counters["runs"] = countPerIteration(double(runs));
}

// The first chunk from 0 with a run of n, its bits cleared, and back.
void BM_FirstFit(benchmark::State& state) {
  const uint32_t type = uint32_t(state.range(0));
  const int n = int(state.range(1));
  Area& a = areaOf(type);
  // The chunk masks where the index kind keeps them.
  const int first = type == BaseSuballocator::SummaryTree ? 8 + 4 * a.s.rowOff[a.s.nRows]
                                                          : BaseSuballocator::RunListHeadBytes;
  const int stride = type == BaseSuballocator::SummaryTree ? 4 : 8;
  uint8_t* masks = a.bytes.data() + first;
  std::vector<int> got(Batch);
  long runs = 0;
  for (auto _ : state) {
    for (int i = 0; i < Batch; i++) {
      got[size_t(i)] = -1;
      for (int c = 0; c < Chunks; c++) {
        uint8_t* p = masks + stride * c;
        const uint32_t m = getBE32(p);
        const uint32_t scan = ConsecutiveBitScan(m, n);
        if (scan == 0) continue;
        const int k = CNTLZ32(scan);
        const uint32_t run = (0xFFFFFFFFu << (32 - n)) >> k;
        putBE32(p, m & ~run);
        got[size_t(i)] = c * 32 + k;
        break;
      }
    }
    for (int i = Batch - 1; i >= 0; i--) {
      const int s = got[size_t(i)];
      if (s < 0) continue;
      uint8_t* p = masks + stride * (s / 32);
      putBE32(p, getBE32(p) | ((0xFFFFFFFFu << (32 - n)) >> (s % 32)));
      runs++;
    }
  }
  state.counters["runs"] = countPerIteration(double(runs));
}

void kinds(benchmark::internal::Benchmark* b) {
  for (int type : {int(BaseSuballocator::SummaryTree), int(BaseSuballocator::RunLists)})
    for (int n : {4, 8, 32}) b->Args({type, n});
}
BENCHMARK(BM_Suballoc)->Apply(kinds);
BENCHMARK(BM_FirstFit)->Apply(kinds);

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  runRepeated(argc, argv, 5, &reporter);
  printf("\n");
  const struct {
    const char* what;
    const char* args;
    const char* target;
  } rows[] = {
      {"summary tree, runs of 4 / first fit", "0/4", "at most 0.02"},
      {"summary tree, runs of 8 / first fit", "0/8", "at most 0.02"},
      {"summary tree, full blocks / first fit", "0/32", "none: printed beside"},
      {"run lists, runs of 4 / first fit", "1/4", "at most 0.02"},
      {"run lists, runs of 8 / first fit", "1/8", "at most 0.02"},
      {"run lists, full blocks / first fit", "1/32", "none: printed beside"},
  };
  for (const auto& r : rows)
    printRatio(reporter, r.what, std::string("BM_Suballoc/") + r.args,
               std::string("BM_FirstFit/") + r.args, r.target);
  return 0;
}
