// A byte-range lock and unlock of a file whose byte-range token covers the
// range (the token test finds it cached, no fetch), against a lock and
// unlock of a lock object whose token permits the mode, both with the
// object's mutex taken by the lock and again by the unlock; printed as a
// ratio at the end. Each counts the locks it was granted.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <thread>

#include "bench/RatioReporter.h"
#include "lockmgr/BRLock.h"
#include "lockmgr/BRTree.h"
#include "lockmgr/BRWorld.h"
#include "lockmgr/LockWorld.h"
#include "tests/lockmgr/BRLockFile.h"

namespace {

LockWorld* world = nullptr;
TestObj* object = nullptr;
BRLockFile* file = nullptr;

void BM_LockUnlockPermittedToken(benchmark::State& state) {
  LockModeEnum got = lmNL;
  int64_t locks = 0;
  for (auto _ : state) {
    object->objMutex.acquire();
    object->lk.lock_vorle_m(object, lmXW, &got, 0, 0);
    locks += got == lmXW;
    object->objMutex.release();
    benchmark::ClobberMemory();
    object->lk.unlock_vorle(object, lmXW);
  }
  state.counters["locks"] = countPerIteration(double(locks));
}
BENCHMARK(BM_LockUnlockPermittedToken);

void BM_BrLockUnlockCachedToken(benchmark::State& state) {
  const ByteRange r{4096, 8191};
  const uint32_t fetches = brLockStats().value(BRLockStats::nTokenFetches);
  int64_t locks = 0;
  for (auto _ : state) {
    void* l = nullptr;
    locks += file->brl.brLock(r, brXW, &l, 0, 0, nullptr) == E_OK;
    benchmark::ClobberMemory();
    file->brl.brUnlock(r, brXW, l);
  }
  state.counters["locks"] = countPerIteration(double(locks));
  if (brLockStats().value(BRLockStats::nTokenFetches) != fetches) state.SkipWithError("a fetch ran");
}
BENCHMARK(BM_BrLockUnlockCachedToken);

}  // namespace

int main(int argc, char** argv) {
  std::thread([] {}).join();
  world = new LockWorld;
  static BRWorld trees;
  SharedHashTab* table = world->table(ocTest, 0, 64, 8, 0);
  CacheObj* o = nullptr;
  table->lookupAndHold(&o, LockWorld::key(1), nullptr, LO_CREAT);
  o->cached = 1;
  object = static_cast<TestObj*>(o);
  object->lk.status = lkValid;
  o->objMutex.release();
  if (BRLock::brClassInit() != E_OK) return 1;
  file = new BRLockFile;
  file->brl.useTokens = 1;
  file->brl.localNode = 1;
  file->token.crtTreeP = BRTree::make(1);
  if (file->token.crtTreeP == nullptr ||
      file->token.crtTreeP->btInsertRange(0, ByteRangeInf, brXW, 1, nullptr) != E_OK)
    return 1;
  argv = withRepetitions(&argc, argv, 5);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printf("\n");
  printRatio(reporter, "byte-range lock and unlock, token cached / lock object, token permits",
             "BM_BrLockUnlockCachedToken", "BM_LockUnlockPermittedToken", "at most 1.5");
  benchmark::Shutdown();
  return 0;
}
