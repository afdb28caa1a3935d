// A namespace operation's lock table over two cached files of the open-file
// layer in the benchmark process (their tokens held, as on a node that has
// them cached): the table made, two file entries added and locked in inode
// order, then let go with the table, against one operation's lock of one of
// the files and its release. Counts the files locked.
//
// Target: the table's two locks at most 2.5 times the one lock.

#include <benchmark/benchmark.h>

#include <cstdio>

#include "bench/RatioReporter.h"
#include "dir/LockTab.h"
#include "openfile/OpenFile.h"
#include "openfile/FileWorld.h"

namespace {

constexpr uint32_t FirstIno = 40, SecondIno = 41;

class World : public fileworld::BenchFileWorld {
 public:
  bool start() {
    if (!startWorld()) return false;
    for (uint32_t ino : {FirstIno, SecondIno}) {
      OpenFile* f = nullptr;
      if (openFileHold(sg, ino, &f) != E_OK) return false;
      f->cached = 1;
      f->metadata.inode.mode = 0x81A4;
      f->metadata.inode.nlink = 1;
      f->setInodeValid(true);
      f->objMutex.release();  // the hold is the cache's
    }
    return !HasFailure();
  }
};

World* world = nullptr;

void BM_LockAllTwo(benchmark::State& state) {
  StripeGroup* sg = world->fs();
  int64_t locked = 0;
  for (auto _ : state) {
    LockTab t;
    t.add(new FileLTE(FileUID{0, SecondIno, 0xFFFFFFFFu}, nullptr, nullptr, 0), LockTab::Permanent);
    t.add(new FileLTE(FileUID{0, FirstIno, 0xFFFFFFFFu}, nullptr, nullptr, 0), LockTab::Permanent);
    if (t.lockAll(sg) == E_OK) locked += 2;
  }
  state.counters["locked"] = countPerIteration(double(locked));
}

void BM_CreateLockedFile(benchmark::State& state) {
  StripeGroup* sg = world->fs();
  int64_t locked = 0;
  for (auto _ : state) {
    FSOperation op;
    OpenFile* f = nullptr;
    if (op.createLockedFile(sg, FileUID{0, FirstIno, 0xFFFFFFFFu}, 2, lmXW, &f, nullptr, 0) == E_OK) locked++;
  }
  state.counters["locked"] = countPerIteration(double(locked));
}

BENCHMARK(BM_LockAllTwo)->UseRealTime();
BENCHMARK(BM_CreateLockedFile)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  world = new World;
  if (!world->start()) {
    fprintf(stderr, "locktab_bench: set-up failed\n");
    return 1;
  }
  RatioReporter reporter;
  runInterleaved(argc, argv, 7, &reporter);
  printf("\ntime ratios\n");
  printRatio(reporter, "lockAll of two cached files / createLockedFile", "BM_LockAllTwo/real_time",
             "BM_CreateLockedFile/real_time", "at most 2.5");
  fflush(stdout);
  _exit(0);
}
