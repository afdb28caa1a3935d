// The file cache's table, its limits and the file cleaner.

#include "openfile/FileHashTab.h"

#include <algorithm>

#include "classes/basic/LogAssert.h"
#include "openfile/FileCache.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/ipc/Mailbox.h"
#include "tasking/threads/Thread.h"

namespace {

// The cleaner's inode lock: never waiting (26: no wait, no token).
constexpr int CleanLockFlags = 26;

}  // namespace

FileHashTab::FileHashTab(int files, int stat)
    : SharedHashTab(ocFile, 1, 2 * (files + stat), FileMaxFree, stat) {
  setTargets(files);
}

// With files below 16 both targets come out at most 0, and so does maxFileCleaners, which makes
// becomeFileCleaner return at its first test. With files 1600 and both configured targets 40,
// files / 16 is 100, so each target is 40.
void FileHashTab::setTargets(int files) {
  clean1Target = std::min(files / 16, int(cfgValues.flushedDataTarget));
  clean2Target = std::min(files / 16, int(cfgValues.flushedInodeTarget));
  maxFileCleaners = std::min({int(cfgValues.worker1Threads) / 2, int(cfgValues.maxFileCleaners),
                              int(clean1Target), int(clean2Target)});
}

int perFileSize(StripeGroup* sg) { return globalFS->openFileMemSize + sg->sgDesc.inodeSize; }

bool CheckLimitsAndIncrementCacheUse(int size) {
  GlobalFS* g = globalFS;
  const int fileLimit = g->getEffFileCacheLimit();
  const int memLimit = g->getEffFileCacheMemLimit();
  if (g->nCachedFiles.load() < fileLimit && g->fileCacheMemUsed.load() <= memLimit) {
    // The loads above only filter; the value fetch_add returns decides. At 99 files with a limit
    // of 100, two callers may both pass the filter, but one gets 99 and stays while the other gets
    // 100 and takes its count back.
    if (g->nCachedFiles.fetch_add(1) < fileLimit) {
      if (g->fileCacheMemUsed.fetch_add(size) < memLimit) return true;
      g->fileCacheMemUsed.fetch_sub(size);
    }
    g->nCachedFiles.fetch_sub(1);
  }
  return false;
}

void IncrementCacheUse(int size) {
  globalFS->nCachedFiles.fetch_add(1);
  globalFS->fileCacheMemUsed.fetch_add(size);
}

// Strictly above: 100 files with a limit of 100 give false, though CheckLimitsAndIncrementCacheUse
// already refuses another.
bool IsOverFileCacheLimit() {
  GlobalFS* g = globalFS;
  return g->nCachedFiles.load() > g->getEffFileCacheLimit() ||
         g->fileCacheMemUsed.load() > g->getEffFileCacheMemLimit();
}

void FileHashTab::becomeFileCleaner(KernelMailbox* mb) {
  GlobalFS* g = globalFS;
  if (__atomic_load_n(&nFileCleaners, __ATOMIC_RELAXED) >= maxFileCleaners) return;
  // Well below the limit, or the clean lists full enough: nothing to do.
  const int cached = g->nCachedFiles.load();
  // At or above the limit no shortcut applies. Below it, nDirtySteals must have moved since a
  // cleaner last recorded it. With a limit of 1000 and targets of 50 each, 900 cached files or
  // fewer also return. Each running cleaner lowers the list lengths asked for by one.
  if (cached < g->getEffFileCacheLimit()) {
    const int n = __atomic_load_n(&nFileCleaners, __ATOMIC_RELAXED);
    if (__atomic_load_n(&g->lastDirtySteals, __ATOMIC_RELAXED) == g->nDirtySteals.load() ||
        cached <= g->fileCacheLimit - clean1Target - clean2Target ||
        (__atomic_load_n(&lruCount[LruClean1], __ATOMIC_RELAXED) >= clean1Target - n &&
         __atomic_load_n(&lruCount[LruClean2], __ATOMIC_RELAXED) >= clean2Target - n))
      return;
  }
  // The kernel side has its answer before the long work.
  if (mb != nullptr && Mailbox::sendMsgReply(mb) != E_OK) return;
  if (Thread* t = Thread::currentThP()) t->changeThName(ThNameCleanFile);
  tabMutex.acquire();
  // The first test ran without the mutex, so several workers may have passed it; this one keeps
  // the count within maxFileCleaners.
  if (nFileCleaners >= maxFileCleaners) {
    tabMutex.release();
    return;
  }
  // Counted and read without the mutex by the cleaners' first test.
  __atomic_fetch_add(&nFileCleaners, 1, __ATOMIC_RELAXED);
  bool stole = false;
  for (;;) {
    __atomic_fetch_add(&g->totalFileCleaners, 1, __ATOMIC_RELAXED);
    const int floor = g->fileCacheLimit - clean1Target - clean2Target;
    while (g->nCachedFiles.load() > floor &&
           ((lruCount[LruClean1] < clean1Target && lruCount[LruReleased] > 0) ||
            (lruCount[LruClean2] < clean2Target && lruCount[LruClean1] > 0))) {
      int examined = 0, moved = 0, skipped = 0;
      cleanList(LruReleased, LruClean1, clean1Target, CleanDataFlushFlags, &examined, &moved, &skipped);
      cleanList(LruClean1, LruClean2, clean2Target, CleanInodeFlushFlags, &examined, &moved, &skipped);
      // A round that moved nothing, say because the files were busy, would leave the loop's
      // condition true and repeat without end.
      if (moved == 0) break;
    }
    __atomic_store_n(&g->lastDirtySteals, g->nDirtySteals.load(), __ATOMIC_RELAXED);
    // At most one steal per call: another cleaning pass follows it, then stole ends the loop even
    // at the limit.
    if (stole || g->nCachedFiles.load() < g->getEffFileCacheLimit()) break;
    tabMutex.release();
    (void)StealOpenFile(StealBelowMargin, 0);
    stole = true;
    tabMutex.acquire();
  }
  __atomic_fetch_sub(&nFileCleaners, 1, __ATOMIC_RELAXED);
  tabMutex.release();
}

void FileHashTab::cleanList(int from, int to, int target, int flushFlags, int* examined, int* moved,
                            int* skipped) {
  GlobalFS* g = globalFS;
  // Skipped files stay on the list, so its length at entry bounds the walk; otherwise busy files
  // would be circled forever.
  const int start = lruCount[from];
  for (int taken = 0; lruCount[to] < target && taken < start; taken++) {
    // The head, moved to the tail of its list already.
    BaseCacheObj* b = lruRotateM(from);
    if (b == nullptr) break;
    (*examined)++;
    auto* f = static_cast<OpenFile*>(static_cast<CacheObj*>(b));
    // A busy file goes back to the tail of its list.
    f->objMutex.acquire();
    if (f->openInstCount > 0 || !f->cached || f->holdCount <= 0) {
      f->objMutex.release();
      continue;
    }
    // The inode lock in ro, only when it can be had at once.
    LockModeEnum held = lmNL;
    Errno rc = f->inodeLk.lock_vorle_m(f, lmRO, &held, CleanLockFlags, 0);
    if (rc != E_OK) {
      f->objMutex.release();
      continue;
    }
    f->cacheObjHoldM();
    rc = f->AcquireFlushFlag(1, 1);
    // Tested again so that a file opened or dropped from the cache during the two calls above is
    // not moved. The flag, lock and hold are then undone in reverse order.
    if (rc != E_OK || !f->cached || f->openInstCount > 0) {
      if (rc == E_OK) f->ReleaseFlushFlag(1);
      f->inodeLk.unlock_vorle_m(f, held);
      f->cacheObjReleM();
      (*skipped)++;
      continue;
    }
    f->objMutex.release();
    // Moved before its flush, so other cleaners already count it towards the target while the
    // table's mutex is free.
    lruMoveToListM(b, to);
    tabMutex.release();
    (*moved)++;
    const FileMetadata& m = f->metadata;
    // Read before the flush, which can change it; it only picks the counter.
    const bool dirty = to == LruClean1
                           ? m.dirtyDataBufs.load() != 0 || m.staleDataBufs.load() != 0
                           : f->fileDirty();
    if (to == LruClean1)
      (dirty ? g->dirtyToClean1 : g->cleanToClean1).fetch_add(1);
    else
      (dirty ? g->dirtyToClean2 : g->cleanToClean2).fetch_add(1);
    if (fileInodeCalls.flushFile != nullptr) (void)fileInodeCalls.flushFile(f, flushFlags | FF_FLAG_HELD);
    f->ReleaseFlushFlag(0);
    f->inodeLk.unlock_vorle(f, held);
    // The hold goes last, as the flag and the inode lock belong to the object it keeps.
    f->objMutex.acquire();
    f->cacheObjReleM();
    tabMutex.acquire();
  }
}
