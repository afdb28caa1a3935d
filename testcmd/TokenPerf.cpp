// "test tokenperf nThreads sgname nTokens tokenType (same|new) [cache]":
// workers ("Test thread") acquire that many tokens between them, each
// acquisition a lock taken and let go again: whole-object tokens (i, m) on
// test objects of the file system, byte-range tokens (b) over the whole
// range of files of it, locked xw; "same" uses one object throughout, so
// that after the first acquisition the token is found cached, "new" a new
// object each time. With "cache" every file locked stays in the file cache
// with its byte-range token after the run, until "test steal" takes it out:
// the next run on another node revokes the ranges from this one.

#include <cstdio>
#include <cstring>
#include <mutex>

#include "classes/basic/DumpOutput.h"
#include "classes/basic/HiResTime.h"
#include "inode/FileSystem.h"
#include "stripe/StripeGroup.h"
#include "tasking/sync/ThCond.h"
#include "tasking/sync/ThMutex.h"
#include "tasking/threads/Thread.h"
#include "tasking/threads/WorkerThreads.h"
#include "tm/TestObjects.h"
#include "openfile/OpenFile.h"
#include "testcmd/TokenTest.h"

namespace {

constexpr int ConsoleErr = 2;
// Keys of "new" objects start here, clear of the keys "test token" uses.
constexpr uint32_t NewKeyBase = 0x40000000u;
constexpr uint32_t SameKey = 0x3FFFFFFFu;

struct TokenPerfControl {
  ThMutex mutex{MutexNameTest};
  ThCond cond{&mutex, CondvarNameTest};
  bool newObjects = false;
  bool byteRange = false;
  bool keepCached = false;
  int nWorkers = 0;
  int toStart = 0;     // acquisitions not yet begun
  int toComplete = 0;  // acquisitions not yet done
  uint32_t nextKey = NewKeyBase;
  StripeGroup* sg = nullptr;
  Errno firstError = E_OK;  // printed by the measuring thread, whose output it is
  TimedWorkers workers() {
    return {&mutex, &cond, &toComplete, &nWorkers, "wait for token perf test",
            "wait for token perf test threads"};
  }
};

// One acquisition: the object's token in xw through a lock, let go again.
// With obj given, the worker's own hold keeps it (and its token) cached.
Errno acquireOnce(TokenPerfControl* pc, TestObj* obj, uint32_t key) {
  TestObj* o = obj;
  if (o == nullptr) {
    if (Errno rc = testObjHold(pc->sg, key, 0, &o)) return rc;
  } else {
    o->objMutex.acquire();
    o->cacheObjHoldM();
  }
  LockModeEnum got = lmNL;
  const Errno rc = o->lk.lock_vorle_m(o, lmXW, &got, 0, 0);
  if (rc == E_OK) o->lk.unlock_vorle_m(o, lmXW);
  o->cacheObjReleM();
  return rc;
}

// The file becomes a cached one, as a file read through its inode does;
// its mutex held, and held again on return. One caller at a time.
void keepInCacheM(OpenFile* f) {
  static std::mutex serial;
  if (f->cached) return;
  std::lock_guard<std::mutex> g(serial);
  f->objMutex.release();
  if (!__atomic_load_n(&f->cached, __ATOMIC_ACQUIRE))
    (void)f->InitOpenFile(FileUID{int32_t(f->key.w[3]), f->getInodeNum(), 0}, f->sgP);
  f->objMutex.acquire();
}

// One byte-range acquisition: the whole range of the file locked xw, which
// fetches its token unless cached, and unlocked again.
Errno acquireRangeOnce(TokenPerfControl* pc, OpenFile* file, uint32_t key) {
  OpenFile* f = file;
  if (f == nullptr) {
    if (Errno rc = openFileHold(pc->sg, key, &f)) return rc;
  } else {
    f->objMutex.acquire();
    f->cacheObjHoldM();
  }
  void* lock = nullptr;
  const Errno rc = f->brl.brLockM(zero2infinity, brXW, &lock, 0, 0, nullptr);
  if (rc == E_DAEMON_DEATH) return rc;
  if (rc == E_OK) f->brl.brUnlockM(zero2infinity, brXW, lock);
  if (rc == E_OK && pc->keepCached) keepInCacheM(f);
  f->cacheObjReleM();
  return rc;
}

void TokenPerfWorker(void* arg) {
  auto* pc = static_cast<TokenPerfControl*>(arg);
  TestObj* same = nullptr;
  OpenFile* sameFile = nullptr;
  Errno rc = E_OK;
  if (!pc->newObjects && pc->byteRange && (rc = openFileHold(pc->sg, SameKey, &sameFile)) == E_OK)
    sameFile->objMutex.release();
  if (!pc->newObjects && !pc->byteRange && (rc = testObjHold(pc->sg, SameKey, 0, &same)) == E_OK)
    same->objMutex.release();
  pc->mutex.acquire();
  if (rc != E_OK && pc->firstError == E_OK) pc->firstError = rc;
  while (rc == E_OK && pc->toStart > 0) {
    pc->toStart--;
    const uint32_t key = pc->nextKey++;
    pc->mutex.release();
    rc = pc->byteRange ? acquireRangeOnce(pc, sameFile, key) : acquireOnce(pc, same, key);
    pc->mutex.acquire();
    if (rc != E_OK) {
      if (pc->firstError == E_OK) pc->firstError = rc;
      break;
    }
    if (--pc->toComplete == 0) pc->cond.broadcast(0);
  }
  pc->mutex.release();
  if (same != nullptr) {
    same->objMutex.acquire();
    same->cacheObjReleM();
  }
  if (sameFile != nullptr) {
    sameFile->objMutex.acquire();
    sameFile->cacheObjReleM();
  }
  timedWorkerLeaves(pc->workers());
}

}  // namespace

int MeasureTokenPerf(const char* fsName, int nThreads, int nTokens, const char* tokenType,
                     const char* sameOrNew, bool keepCached) {
  StripeGroup* sg = nullptr;
  if (StripeGroupCfg::useAndVerifyStripeGroup(&sg, fsName, ConsoleErr, 0) != E_OK) {
    dprintf("stripe group \"%s\" not found.\n", fsName);
    return -1;
  }
  // The file system's token domain comes with its opening here.
  if (Errno rc = sg->openSG(ConsoleErr, OpenSGReadDesc)) {
    dprintf("  token.Acquire: err %d\n", rc);
    sg->EndUse();
    return 0;
  }
  TokenPerfControl pc;
  pc.newObjects = sameOrNew[0] == 'n';
  pc.byteRange = tokenType[0] == 'b';
  pc.keepCached = pc.byteRange && keepCached;
  // Files are cached on a file system whose own files are open here.
  if (pc.keepCached) {
    if (Errno rc = openFileSystemFiles(sg, ConsoleErr)) {
      dprintf("  token.Acquire: err %d\n", rc);
      sg->EndUse();
      return 0;
    }
  }
  pc.toStart = pc.toComplete = nTokens > 0 ? nTokens : 0;
  pc.sg = sg;
  HiResTime elapsed;
  const int started =
      runTimedWorkers(ThNameTestThread, TokenPerfWorker, &pc, nThreads, pc.workers(), &elapsed);
  if (pc.firstError != E_OK) dprintf("  token.Acquire: err %d\n", pc.firstError);
  char tbuf[32];
  elapsed.asString(tbuf, sizeof tbuf);
  dprintf("Time to acquire %d tokens using %d threads is %s\n", nTokens, started, tbuf);
  sg->EndUse();
  return 0;
}
