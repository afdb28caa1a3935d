// Looking a file up and locking it, and taking files out of the cache.

#include "openfile/FileCache.h"

#include <cstdint>

#include "lockmgr/AcqFlags.h"
#include "lockmgr/SharedHashTab.h"
#include "log/UpdateLogger.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"
#include "tm/TokenTransfer.h"

namespace {

// Token flags of a lock: the operation kind in the flags' top byte.
int tokenFlags(const OpenFile* f, int flags) {
  if ((flags & 0xFF000000) == 0) return 0;
  int t = (flags & 0xFF000000) | CTM_A_MULTIACQUIRE;
  if (f->brToken.crtGetTreeState() == TREE_PARTIAL) t |= 0x10000000;
  return t;
}

constexpr unsigned VfsRefTestSteal = 0x80000;

// The file leaves the cache: its metanode and inode locks go, and with
// TO_STAT_CACHE its last release keeps its tokens in a compacted entry,
// with the inode's header (and what pointers fit) while the inode token
// still permits reading attributes. Its indirect blocks, its allocator and
// the record address of its inode go either way.
void removeFile(OpenFile* f, int flags, LockModeEnum inodeMode, LockModeEnum mnodeMode) {
  const FileMetadata& m = f->metadata;
  fileInodeCalls.forceLoggedUpdates(f);
  const bool keepHeader = (flags & TO_STAT_CACHE) && f->isInodeValid() && m.isInodeHeaderValid() &&
                          (!tokensBetweenNodes() || TokenPermits[f->inodeLk.effToken][lmRO]);
  fileInodeCalls.leaveCache(f, keepHeader);
  f->objMutex.acquire();
  f->setInodeValid(false);
  if (!keepHeader) fileInodeCalls.invalidateHeader(f);
  // A cached file carries the cache's hold: the last release below drops it.
  const bool wasCached = f->cached != 0;
  f->cached = 0;
  if (flags & TO_STAT_CACHE)
    f->setFlags(CO_COMPACTABLE);
  else
    f->clearFlags(CO_COMPACTABLE);
  if (!wasCached) f->cacheObjHoldM();
  f->mnodeLk.unlock_vorle_m(f, mnodeMode);
  f->inodeLk.unlock_vorle_m(f, inodeMode);
  f->cacheObjReleM();
}

}  // namespace

void ReleaseUncachedFile(OpenFile* f) {
  // A file whose inode logger never met a log and whose inode is clean has
  // nothing to write: it goes as any hold does.
  bool logged;
  {
    ThMutexHolder h(&UpdateLogger::classMutex);
    logged = f->metadata.inodeLoggerP->lfP != nullptr;
  }
  f->objMutex.acquire();
  if (f->cached || f->holdCount > 1 || (!logged && f->metadata.inodeDirtyCount.load() == 0)) {
    f->cacheObjReleM();
    return;
  }
  // As RemoveOpenFile takes a cached file out: both locks in lx, so that a
  // lookup made meanwhile waits until the file is written and cleaned.
  LockModeEnum held = lmNL, mheld = lmNL;
  Errno rc = f->inodeLk.lock_vorle_m(f, lmLX, &held, 0, 0);
  if (rc == E_OK) rc = f->mnodeLk.lock_vorle_m(f, lmLX, &mheld, 0, 0);
  f->objMutex.release();
  if (rc != E_OK) {
    if (held != lmNL) f->inodeLk.unlock_vorle(f, held);
  } else {
    removeFile(f, 0, held, mheld);
  }
  f->objMutex.acquire();
  f->cacheObjReleM();
}

Errno LockFile(OpenFile** out, StripeGroup* sg, FileUID uid, int, LockModeEnum mode,
               LockModeEnum* held, LockModeEnum* dmHeld, int flags) {
  *out = nullptr;
  *held = lmNL;
  if (dmHeld != nullptr) *dmHeld = lmNL;
  const ObjKey key{{sg->id.words[0], sg->id.words[1], uid.inodeNum,
                    static_cast<uint32_t>(uid.snapId < 0 ? 0 : uid.snapId)}};
  OpenFile* f = nullptr;
  if (Errno rc = openFileHoldKey(sg, key, (flags & LF_CREATE) ? LO_CREAT : 0, &f)) return rc;
  LockModeEnum got = lmNL;
  Errno rc = f->inodeLk.lock_vorle_m(f, mode, &got, flags & LKF_NOWAIT, tokenFlags(f, flags));
  if (rc == E_OK && !f->cached && !(flags & LF_CREATE)) {
    f->inodeLk.unlock_vorle_m(f, got);
    rc = E_NOENT;
  }
  if (rc == E_OK) {
    *held = got;
    *out = f;
  }
  f->cacheObjReleM();
  return rc;
}

Errno StealOpenFileForTest(StripeGroup* sg, FileUID uid, bool statCache) {
  OpenFile* f = nullptr;
  LockModeEnum held = lmNL;
  if (Errno rc = LockFile(&f, sg, uid, 2, lmLX, &held, nullptr, LF_CREATE)) return rc;
  f->objMutex.acquire();
  if (f->openInstCount > 0) {
    f->inodeLk.unlock_vorle_m(f, held);
    f->cacheObjHoldM();
    f->cacheObjReleM();
    return E_BUSY;
  }
  // Ready to give the metanode role up: the metanode lock without waiting.
  LockModeEnum mheld = lmNL;
  Errno rc = f->mnodeLk.lock_vorle_m(f, lmLX, &mheld, LKF_NOWAIT, 0);
  f->objMutex.release();
  if (rc != E_OK) {
    f->inodeLk.unlock_vorle(f, held);
    return rc;
  }
  const SharedHashTab* t = f->table();
  if (statCache && t != nullptr && t->maxCompact > 0) {
    removeFile(f, TO_STAT_CACHE, held, mheld);
    return E_OK;
  }
  f->objMutex.acquire();
  rc = f->invalidateVFSReference(VfsRefTestSteal);
  f->objMutex.release();
  if (rc == E_BUSY) {
    f->mnodeLk.unlock_vorle(f, mheld);
    f->inodeLk.unlock_vorle(f, held);
    return rc;
  }
  removeFile(f, 0, held, mheld);
  return E_OK;
}

namespace {

// The file has something to flush: its inode, buffers, logged or pending
// indirect updates, a changed fragment or dirty times.
bool fileDirty(const FileMetadata& m) {
  return m.inodeDirtyCount.load() != 0 || m.dirtyIndBufs.load() != 0 || m.dirtyDataBufs.load() != 0 ||
         m.staleDataBufs.load() != 0 || m.loggedUpdatesPresent != 0 || m.nDirtyIndirectUpdates != 0 ||
         m.dirtyIndirectUpdates != 0 || m.fragmentChanged != 0 || m.atimeDirty != 0 ||
         m.mtimeDirty != 0;
}

bool holdsRecordLockState(OpenFile* f) {
  return f->fcntlToken.crtHasRanges() || (f->cacheObjFlags & CO_FCNTL_HELD) != 0;
}

constexpr int StealLists[] = {2, 1, 0};

}  // namespace

Errno RemoveOpenFile(OpenFile* f, int flags) {
  const int wait = (flags & IS_STEAL) ? LKF_NOWAIT : 0;
  LockModeEnum held = lmNL, mheld = lmNL;
  f->objMutex.acquire();
  Errno rc = f->inodeLk.lock_vorle_m(f, lmLX, &held, wait, 0);
  if (rc != E_OK) {
    f->objMutex.release();
    return rc;
  }
  if (!f->cached)
    rc = E_ALREADY;
  else if (!(flags & FINAL_CHANCE) && (f->openInstCount > 0 || holdsRecordLockState(f)))
    rc = E_BUSY;
  else if ((flags & MINIMIZE_CACHE) && fileDirty(f->metadata))
    rc = E_WOULDBLOCK;
  if (rc == E_OK) rc = f->invalidateVFSReference(0);
  if (rc == E_OK) rc = f->mnodeLk.lock_vorle_m(f, lmLX, &mheld, wait, 0);
  f->objMutex.release();
  if (rc != E_OK) {
    f->inodeLk.unlock_vorle(f, held);
    return rc;
  }
  removeFile(f, flags & TO_STAT_CACHE, held, mheld);
  return E_OK;
}

Errno StealOpenFile(int option, int) {
  if (option != StealToLimit && option != StealMinimize && option != StealMinimizeAll) return E_INVAL;
  SharedHashTab* t = SharedHashTab::ofClass(ocFile);
  if (t == nullptr) return E_NOMEM;
  t->tabMutex.acquire();
  if (t->lruCount[0] == 0 && t->lruCount[1] == 0 && t->lruCount[2] == 0) {
    t->tabMutex.release();
    return E_NOMEM;
  }
  for (const int list : StealLists) {
    // As many as the list held when its scan began: a file goes to the
    // list's other end once looked at.
    for (int n = t->lruCount[list]; n > 0; n--) {
      if (option == StealToLimit && t->nRegular <= globalFS->getEffFileCacheLimit()) break;
      BaseCacheObj* b = t->lruRotateM(list);
      if (b == nullptr) break;
      if (b->isCompacted()) continue;
      auto* f = static_cast<OpenFile*>(static_cast<CacheObj*>(b));
      f->objMutex.acquire();
      if (f->openInstCount > 0 || !f->cached || f->holdCount <= 0) {
        f->objMutex.release();
        continue;
      }
      f->cacheObjHoldM();
      f->objMutex.release();
      t->tabMutex.release();
      // A file that is open or has something to flush stays (16, 41).
      RemoveOpenFile(f, IS_STEAL | MINIMIZE_CACHE);
      f->objMutex.acquire();
      f->cacheObjReleM();
      t->tabMutex.acquire();
    }
  }
  t->tabMutex.release();
  return E_OK;
}

void installFileCacheShrink() {
  tmShrinkFileCache = [] { return StealOpenFile(StealMinimize, 0); };
}
