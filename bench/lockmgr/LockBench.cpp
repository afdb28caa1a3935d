// Local locks and cached-object lookups against their baselines, printed as
// ratios at the end: an uncontended lock and unlock of a lock object (with
// the object's mutex taken around the lock, and again by the unlock, as the
// daemon's lock test takes it; and once around both) against a pthread
// mutex's lock and unlock; and the lookup and hold of a cached object in its
// table against a lookup in an unordered_map under a mutex.

#include <benchmark/benchmark.h>
#include <pthread.h>

#include <cstdio>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "bench/RatioReporter.h"
#include "lockmgr/LockWorld.h"

namespace {

LockWorld* world = nullptr;
SharedHashTab* table = nullptr;
TestObj* object = nullptr;
constexpr int Objects = 1000;

void BM_PthreadMutexLockUnlock(benchmark::State& state) {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  for (auto _ : state) {
    pthread_mutex_lock(&m);
    benchmark::ClobberMemory();
    pthread_mutex_unlock(&m);
  }
}
BENCHMARK(BM_PthreadMutexLockUnlock);

void BM_LocalLockUnlock(benchmark::State& state) {
  LockModeEnum got;
  for (auto _ : state) {
    object->objMutex.acquire();
    object->lk.lock_vorle_m(object, lmRO, &got, 0, 0);
    object->objMutex.release();
    benchmark::ClobberMemory();
    object->lk.unlock_vorle(object, lmRO);
  }
}
BENCHMARK(BM_LocalLockUnlock);

// The same pair by a caller that holds the object's mutex throughout.
void BM_LocalLockUnlockUnderMutex(benchmark::State& state) {
  LockModeEnum got;
  for (auto _ : state) {
    object->objMutex.acquire();
    object->lk.lock_vorle_m(object, lmRO, &got, 0, 0);
    benchmark::ClobberMemory();
    object->lk.unlock_vorle_m(object, lmRO);
    object->objMutex.release();
  }
}
BENCHMARK(BM_LocalLockUnlockUnderMutex);

struct KeyHash {
  size_t operator()(const ObjKey& k) const {
    return (static_cast<size_t>(k.w[0]) << 32 ^ k.w[1]) * 31 + (static_cast<size_t>(k.w[2]) << 32 ^ k.w[3]);
  }
};
struct Held {
  int32_t holdCount = 0;
};

void BM_UnorderedMapLookupUnderMutex(benchmark::State& state) {
  std::mutex m;
  std::unordered_map<ObjKey, Held*, KeyHash> map;
  std::vector<Held> held(Objects);
  for (uint32_t i = 0; i < Objects; i++) map[LockWorld::key(i)] = &held[i];
  uint32_t i = 0;
  for (auto _ : state) {
    const ObjKey k = LockWorld::key(i++ % Objects);
    m.lock();
    auto it = map.find(k);
    it->second->holdCount++;
    m.unlock();
    benchmark::DoNotOptimize(it);
  }
}
BENCHMARK(BM_UnorderedMapLookupUnderMutex);

void BM_LookupAndHold(benchmark::State& state) {
  // One hold each to start with: the holds that a run takes pile up.
  for (uint32_t k = 0; k < Objects; k++) {
    CacheObj* o = nullptr;
    table->lookupAndHold(&o, LockWorld::key(k), nullptr, 0);
    o->holdCount = 1;
    o->objMutex.release();
  }
  uint32_t i = 0;
  for (auto _ : state) {
    CacheObj* o = nullptr;
    table->lookupAndHold(&o, LockWorld::key(i++ % Objects), nullptr, 0);
    o->objMutex.release();
    benchmark::DoNotOptimize(o);
  }
}
BENCHMARK(BM_LookupAndHold);

}  // namespace

int main(int argc, char** argv) {
  // The C library skips the bus lock of its mutexes while a process has one
  // thread; the daemon never has one, and neither must the baseline.
  std::thread([] {}).join();
  world = new LockWorld;
  table = world->table(ocTest, 0, 4 * Objects, 8, 0);
  for (uint32_t i = 0; i < Objects; i++) {
    CacheObj* o = nullptr;
    table->lookupAndHold(&o, LockWorld::key(i), nullptr, LO_CREAT);
    o->cached = 1;
    static_cast<TestObj*>(o)->lk.status = lkValid;
    o->objMutex.release();
    if (i == 0) object = static_cast<TestObj*>(o);
  }
  argv = withRepetitions(&argc, argv, 5);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printf("\n");
  printRatio(reporter, "local lock and unlock / pthread mutex", "BM_LocalLockUnlock",
             "BM_PthreadMutexLockUnlock", "at most 2.0");
  printRatio(reporter, "the same under one hold of the mutex / pthread", "BM_LocalLockUnlockUnderMutex",
             "BM_PthreadMutexLockUnlock", "at most 2.0");
  printRatio(reporter, "lookup and hold / unordered_map under a mutex", "BM_LookupAndHold",
             "BM_UnorderedMapLookupUnderMutex", "at most 1.5");
  benchmark::Shutdown();
  return 0;
}
