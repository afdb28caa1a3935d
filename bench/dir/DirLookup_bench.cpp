// A name looked up in a cached directory of 8 blocks (each at hash level 3,
// 4096 bytes, 25 names) on a file system of the in-process layer:
// accessHashBucket and lookupDirEntry under the directory's inode lock held
// in ro, as a create or an internal lookup finds a name (both blocks taken
// through the buffer cache, their headers checked), against dsearch of the
// same name in its block already bound in memory. Both are given the name's
// foldName. Counts the names found.
//
// Target: the lookup at most 4 times the block's search.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/RatioReporter.h"
#include "dir/DirWorld.h"

namespace {

class World : public DirWorld {
 public:
  void TestBody() override {}
  bool start() {
    SetUpTestSuite();
    SetUp();
    if (sg_ == nullptr || HasFailure()) return false;
    names_ = manyNames(200);
    std::vector<DirBlockSpec> blocks(8, DirBlockSpec{3});
    dir_ = makeDir(700, blocks, 3, names_);
    for (const std::string& n : names_) {
      folds_.push_back(foldName(n.c_str()));
      blockOf_.push_back(placed_[n]);
    }
    hold(op_, dir_, lmRO);
    // Every block cached, and a copy of each bound for the baseline.
    for (int64_t b = 0; b < 8; b++) {
      Direct d;
      BufferDesc* bd = nullptr;
      if (accessDir(op_, b, 0, &bd, &d, nullptr, 1) != E_OK) return false;
      copies_.emplace_back(d.data(), d.data() + d.length());
      op_.releaseBuffer(b, 0, lmNL);
    }
    bound_.resize(8);
    for (int64_t b = 0; b < 8; b++)
      if (bound_[size_t(b)].dinitContig(&layout_, sg_, FileUID{0, 700, 1}, b, copies_[size_t(b)].data(),
                                        int(copies_[size_t(b)].size()), 1) != E_OK)
        return false;
    return !HasFailure();
  }

  FSOperation op_;
  OpenFile* dir_ = nullptr;
  std::vector<std::string> names_;
  std::vector<uint32_t> folds_;
  std::vector<int64_t> blockOf_;
  std::vector<std::vector<char>> copies_;
  std::vector<Direct> bound_;
};

World* world = nullptr;

void BM_Lookup(benchmark::State& state) {
  World& w = *world;
  const size_t n = w.names_.size();
  int64_t found = 0;
  size_t i = 0;
  for (auto _ : state) {
    int64_t block = -1;
    LockModeEnum mode = lmNL;
    FileUID f;
    if (accessHashBucket(w.op_, w.folds_[i], &block, &mode) == E_OK &&
        lookupDirEntry(w.op_, w.names_[i].c_str(), w.folds_[i], block, &f, &mode, nullptr) == E_OK)
      found++;
    if (++i == n) i = 0;
  }
  state.counters["found"] = countPerIteration(double(found));
}

void BM_BlockSearch(benchmark::State& state) {
  World& w = *world;
  const size_t n = w.names_.size();
  int64_t found = 0;
  size_t i = 0;
  for (auto _ : state) {
    const int64_t b = w.blockOf_[i];
    FileUID f;
    unsigned mode = 0;
    int64_t overflow = 0;
    found += w.bound_[size_t(b)].dsearch(w.names_[i].c_str(), w.folds_[i], &f, &mode, &overflow) == E_OK;
    if (++i == n) i = 0;
  }
  state.counters["found"] = countPerIteration(double(found));
}

BENCHMARK(BM_Lookup)->UseRealTime();
BENCHMARK(BM_BlockSearch)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  world = new World;
  return runRatioMain(argc, argv, "dirlookup_bench", world->start(),
                      {{"lookup in a cached 8-block directory / dsearch", "BM_Lookup/real_time",
                        "BM_BlockSearch/real_time", "at most 4"}});
}
