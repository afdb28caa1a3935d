// Local locks and cached-object lookups against their baselines, printed as
// ratios at the end: an uncontended lock and unlock of a lock object (with
// the object's mutex taken around the lock, and again by the unlock, as the
// daemon's lock test takes it; and once around both) against a pthread
// mutex's lock and unlock; and the lookup and hold of a cached object in its
// table against a lookup in an unordered_map under a mutex. Beside them, the
// floors that the locking of each sets: two uncontended pairs of an object's
// mutex (a lock, then its unlock), and the table's mutex with an object's
// taken under it (a lookup, then its caller's release). Each row is also
// printed against its floor, which shows what the work between the locks
// costs, and the lookup once more without its move on the LRU list, which
// shows what that move costs. Each benchmark counts the work it did (locks
// granted, objects found, mutex pairs taken), so that both sides of a ratio
// are seen to do the same.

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
CacheObj* objects[Objects];

void BM_PthreadMutexLockUnlock(benchmark::State& state) {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  int64_t locks = 0;
  for (auto _ : state) {
    if (pthread_mutex_lock(&m) == 0) locks++;
    benchmark::ClobberMemory();
    pthread_mutex_unlock(&m);
  }
  state.counters["locks"] = countPerIteration(double(locks));
}
BENCHMARK(BM_PthreadMutexLockUnlock);

// The object's mutex taken and given up twice, as a lock and its unlock
// take it: what the locking alone costs.
void BM_TwoObjectMutexPairs(benchmark::State& state) {
  int64_t pairs = 0;
  for (auto _ : state) {
    object->objMutex.acquire();
    benchmark::ClobberMemory();
    object->objMutex.release();
    object->objMutex.acquire();
    pairs += 2;
    benchmark::ClobberMemory();
    object->objMutex.release();
  }
  state.counters["pairs"] = countPerIteration(double(pairs));
}
BENCHMARK(BM_TwoObjectMutexPairs);

void BM_LocalLockUnlock(benchmark::State& state) {
  LockModeEnum got = lmNL;
  const int32_t holds = object->holdCount;
  int64_t locks = 0;
  for (auto _ : state) {
    object->objMutex.acquire();
    object->lk.lock_vorle_m(object, lmRO, &got, 0, 0);
    locks += got == lmRO;
    object->objMutex.release();
    benchmark::ClobberMemory();
    object->lk.unlock_vorle(object, lmRO);
  }
  state.counters["locks"] = countPerIteration(double(locks));
  // Every lock was given back with its hold.
  if (object->holdCount != holds || object->lk.lock_state != 0) state.SkipWithError("not unlocked");
}
BENCHMARK(BM_LocalLockUnlock);

// The same pair by a caller that holds the object's mutex throughout.
void BM_LocalLockUnlockUnderMutex(benchmark::State& state) {
  LockModeEnum got = lmNL;
  const int32_t holds = object->holdCount;
  int64_t locks = 0;
  for (auto _ : state) {
    object->objMutex.acquire();
    object->lk.lock_vorle_m(object, lmRO, &got, 0, 0);
    locks += got == lmRO;
    benchmark::ClobberMemory();
    object->lk.unlock_vorle_m(object, lmRO);
    object->objMutex.release();
  }
  state.counters["locks"] = countPerIteration(double(locks));
  // Every lock was given back with its hold.
  if (object->holdCount != holds || object->lk.lock_state != 0) state.SkipWithError("not unlocked");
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
  int64_t found = 0;
  for (auto _ : state) {
    const ObjKey k = LockWorld::key(i++ % Objects);
    m.lock();
    auto it = map.find(k);
    found += it != map.end();
    it->second->holdCount++;
    m.unlock();
    benchmark::DoNotOptimize(it);
  }
  state.counters["found"] = countPerIteration(double(found));
}
BENCHMARK(BM_UnorderedMapLookupUnderMutex);

// Every object looked up in turn with flags and released at once.
void lookupEach(benchmark::State& state, int flags) {
  uint32_t i = 0;
  int64_t found = 0;
  for (auto _ : state) {
    CacheObj* o = nullptr;
    found += table->lookupAndHold(&o, LockWorld::key(i++ % Objects), nullptr, flags) == E_OK;
    o->objMutex.release();
    benchmark::DoNotOptimize(o);
  }
  state.counters["found"] = countPerIteration(double(found));
}

void BM_LookupAndHold(benchmark::State& state) {
  // One hold each to start with: the holds that a run takes pile up.
  for (uint32_t k = 0; k < Objects; k++) {
    CacheObj* o = nullptr;
    table->lookupAndHold(&o, LockWorld::key(k), nullptr, 0);
    o->holdCount = 1;
    o->objMutex.release();
  }
  lookupEach(state, 0);
}
BENCHMARK(BM_LookupAndHold);

// The same lookups with LO_ACCEPT_COMPACTED, which leaves a regular object
// where it is on the LRU lists (the table holds no compacted entries): the
// move to the most recently used end is what the two lookup rows differ by.
void BM_LookupAndHoldInPlace(benchmark::State& state) { lookupEach(state, LO_ACCEPT_COMPACTED); }
BENCHMARK(BM_LookupAndHoldInPlace);

// The locking of a lookup and hold with its caller's release, over the same
// objects in the same order: the table's mutex, the object's under it, the
// table's given up, then the object's.
void BM_TableAndObjectMutexPairs(benchmark::State& state) {
  uint32_t i = 0;
  int64_t pairs = 0;
  for (auto _ : state) {
    CacheObj* o = objects[i++ % Objects];
    table->tabMutex.acquire();
    o->objMutex.acquire();
    benchmark::ClobberMemory();
    table->tabMutex.release();
    pairs += 2;
    benchmark::ClobberMemory();
    o->objMutex.release();
  }
  state.counters["pairs"] = countPerIteration(double(pairs));
}
BENCHMARK(BM_TableAndObjectMutexPairs);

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
    objects[i] = o;
    if (i == 0) object = static_cast<TestObj*>(o);
  }
  argv = withRepetitions(&argc, argv, 5);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printf("\n");
  // Each row: what it says, ours, its baseline, the target.
  const char* const rows[][4] = {
      {"local lock and unlock / pthread mutex", "BM_LocalLockUnlock", "BM_PthreadMutexLockUnlock",
       "at most 2.0"},
      {"the same under one hold of the mutex / pthread", "BM_LocalLockUnlockUnderMutex",
       "BM_PthreadMutexLockUnlock", "at most 2.0"},
      {"lookup and hold / unordered_map under a mutex", "BM_LookupAndHold",
       "BM_UnorderedMapLookupUnderMutex", "at most 1.5"},
      {"two object-mutex pairs / pthread mutex", "BM_TwoObjectMutexPairs",
       "BM_PthreadMutexLockUnlock", "none: the floor of the lock rows"},
      {"table and object mutex pairs / unordered_map", "BM_TableAndObjectMutexPairs",
       "BM_UnorderedMapLookupUnderMutex", "none: the floor of the lookup row"},
      {"local lock and unlock / its two mutex pairs", "BM_LocalLockUnlock", "BM_TwoObjectMutexPairs",
       "none: the lock's work between its locks"},
      {"lookup and hold / its two mutex pairs", "BM_LookupAndHold", "BM_TableAndObjectMutexPairs",
       "none: the search and list move between them"},
      {"the same left in place / its two mutex pairs", "BM_LookupAndHoldInPlace",
       "BM_TableAndObjectMutexPairs", "none: the search alone between them"},
  };
  for (const auto& row : rows) printRatio(reporter, row[0], row[1], row[2], row[3]);
  benchmark::Shutdown();
  return 0;
}
