// A file operation's way to one cached block: the file looked up and its
// inode locked by LockFile, the block taken and let go by an FSOperation,
// the inode unlocked; against the same file look-up (lookupAndHold), inode
// lock and block lock taken directly. Every thread has a cached file of its
// own (its inode token held, as on a node that has it cached) with one
// cached block, so that the threads share only the tables. Counts the
// blocks locked.
//
// Target: the operation's way at least 0.8 of the direct rate, with one
// thread and with eight.

#include <benchmark/benchmark.h>

#include <cstdio>

#include "bench/RatioReporter.h"
#include "bufcache/BufferDesc.h"
#include "openfile/FSOperation.h"
#include "openfile/FileCache.h"
#include "openfile/FileWorld.h"
#include "openfile/GlobalFS.h"
#include "openfile/OpenFile.h"

namespace {

constexpr int MaxThreads = 8;
constexpr uint32_t FirstIno = 60;
constexpr int64_t Block = 0;

class World : public fileworld::BenchFileWorld {
 public:
  bool start() {
    if (!startWorld()) return false;
    for (int i = 0; i < MaxThreads; i++)
      if (!cacheFileWithBlock(FirstIno + uint32_t(i))) return false;
    return !HasFailure();
  }

 private:
  // The file cached under the cache's hold, its inode token held, and its
  // block made and cached.
  bool cacheFileWithBlock(uint32_t ino) {
    OpenFile* f = nullptr;
    if (openFileHold(sg, ino, &f) != E_OK) return false;
    f->inodeLk.ctMode = lmRO;
    f->objMutex.release();
    if (f->InitOpenFile(FileUID{0, ino, 0}, sg) != E_OK) return false;
    f->objMutex.acquire();
    f->cacheObjReleM();
    FSOperation op;
    if (op.acquireBuffer(Block, lmRO, f, ACQ_CREATE) != E_OK) return false;
    BufferDesc* d = op.activeBuf;
    {
      // As the buffer cache caches a block: with the cached hold.
      ThMutexHolder h(&d->objMutex);
      d->cacheObjHoldM();
      d->cached = 1;
    }
    op.relAllBuffers(0);
    return true;
  }
};

World* world = nullptr;

void BM_LockFileAndOperation(benchmark::State& state) {
  StripeGroup* sg = world->fs();
  const FileUID uid{0, FirstIno + uint32_t(state.thread_index()), 0};
  int64_t locked = 0;
  for (auto _ : state) {
    OpenFile* f = nullptr;
    LockModeEnum held = lmNL, dmHeld = lmNL;
    if (LockFile(&f, sg, uid, 1, lmRO, &held, &dmHeld, 0) != E_OK) {
      state.SkipWithError("LockFile failed");
      break;
    }
    {
      FSOperation op;
      if (op.acquireBuffer(Block, lmRO, f, 0) == E_OK) locked++;
      op.relAllBuffers(0);
    }
    if (dmHeld != lmNL) f->dmapiLk.unlock_vorle(f, dmHeld);
    f->inodeLk.unlock_vorle(f, held);
  }
  state.counters["blocks"] = countPerIteration(double(locked));
}

void BM_LookupAndLockDirectly(benchmark::State& state) {
  StripeGroup* sg = world->fs();
  const uint32_t ino = FirstIno + uint32_t(state.thread_index());
  const ObjKey fileKey{{sg->id.words[0], sg->id.words[1], ino, 0}};
  SharedHashTab* files = SharedHashTab::ofClass(ocFile);
  SharedHashTab* blocks = globalFS->BufferHTP;
  int64_t locked = 0;
  for (auto _ : state) {
    CacheObj* o = nullptr;
    if (files->lookupAndHold(&o, fileKey, sg, 0) != E_OK) {
      state.SkipWithError("file look-up failed");
      break;
    }
    auto* f = static_cast<OpenFile*>(o);
    LockModeEnum held = lmNL;
    const Errno rc = f->inodeLk.lock_vorle_m(f, lmRO, &held, 0, 0);
    f->cacheObjReleM();
    if (rc != E_OK) {
      state.SkipWithError("inode lock failed");
      break;
    }
    const ObjKey blockKey = BufferDesc::keyOf(f->metadata.indBlockHashKey1, ino, Block);
    CacheObj* b = nullptr;
    if (blocks->lookupAndHold(&b, blockKey, sg, 0) == E_OK) {
      auto* d = static_cast<BufferDesc*>(b);
      const bool ok = d->lk.modify_lock_vorle(d, lmNL, lmRO, 0) == E_OK;
      if (ok) d->holdCount++;
      d->cacheObjReleM();
      if (ok) {
        locked++;
        d->unlockBlock(lmRO);
      }
    }
    f->inodeLk.unlock_vorle(f, held);
  }
  state.counters["blocks"] = countPerIteration(double(locked));
}

BENCHMARK(BM_LockFileAndOperation)->Threads(1)->Threads(MaxThreads)->UseRealTime();
BENCHMARK(BM_LookupAndLockDirectly)->Threads(1)->Threads(MaxThreads)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  world = new World;
  if (!world->start()) {
    fprintf(stderr, "filelock_bench: set-up failed\n");
    return 1;
  }
  RatioReporter reporter;
  runInterleaved(argc, argv, 7, &reporter);
  printf("\nrate ratios (direct time / operation time)\n");
  for (const char* threads : {"1", "8"}) {
    const std::string suffix = std::string("/real_time/threads:") + threads;
    const std::string what = std::string("LockFile + FSOperation, ") + threads + " thread(s)";
    printRatio(reporter, what.c_str(), "BM_LookupAndLockDirectly" + suffix, "BM_LockFileAndOperation" + suffix,
               "at least 0.8");
  }
  fflush(stdout);
  _exit(0);
}
