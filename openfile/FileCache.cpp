// Looking a file up and locking it, taking files out of the cache, and
// stealing files when the cache is over its limits.

#include "openfile/FileCache.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "classes/basic/Console.h"
#include "classes/basic/EnumNames.h"
#include "classes/basic/LogAssert.h"
#include "lockmgr/AcqFlags.h"
#include "lockmgr/SharedHashTab.h"
#include "log/UpdateLogger.h"
#include "openfile/FSOperation.h"
#include "openfile/FileHashTab.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"
#include "tasking/threads/Thread.h"
#include "tm/TokenTransfer.h"

namespace {

constexpr unsigned VfsRefTestSteal = 0x80000;
// The test steal's lock flags: the inode lock taken without a token wait
// on a file the command names.
constexpr int TestStealLockFlags = 8;

// Any one of the three is enough: the record-lock object, ranges in the fcntl token, or the held
// flag. StealOpenFileForTest and RemoveOpenFile answer E_BUSY on it as they do for an open file.
bool holdsRecordLockState(OpenFile* f) {
  return f->recordLocks || f->fcntlToken.crtHasRanges() || (f->cacheObjFlags & CO_FCNTL_HELD) != 0;
}

// The scan order within a pass; each new pass starts again at LruClean2.
constexpr int StealLists[] = {LruClean2, LruClean1, LruReleased};


}  // namespace

// Flags 20 give "IS_STEAL|TO_STAT_CACHE"; bits outside the table are passed over. size must be at
// least 1, because buf[0] is written first.
const char* removeFlagNames(int flags, char* buf, int size) {
  static constexpr struct {
    int bit;
    const char* name;
  } names[] = {{FINAL_CHANCE, "FINAL_CHANCE"},
               {IS_STEAL, "IS_STEAL"},
               {XFER_CACHE_COUNT, "XFER_CACHE_COUNT"},
               {TO_STAT_CACHE, "TO_STAT_CACHE"},
               {MINIMIZE_CACHE, "MINIMIZE_CACHE"}};
  buf[0] = '\0';
  int at = 0;
  // at counts the characters snprintf wanted, not those it wrote, so a cut name can carry it past
  // size. The test at < size then stops further names and keeps size - at from going below zero.
  // With size 10 and flags 20, the second name leaves "IS_STEAL|" and at is 22.
  for (const auto& n : names)
    if ((flags & n.bit) && at < size)
      at += snprintf(buf + at, size_t(size - at), "%s%s", at > 0 ? "|" : "", n.name);
  if (at == 0) snprintf(buf, size_t(size), "NONE");
  return buf;
}

void ReleaseUncachedFile(OpenFile* f) {
  // A file whose inode logger never met a log and whose inode is clean has
  // nothing to write: it goes as any hold does.
  bool logged;
  {
    // lfP is read under the class mutex, which is given back before the object mutex is taken, so
    // the two are not nested here.
    ThMutexHolder h(&UpdateLogger::classMutex);
    logged = f->metadata.inodeLoggerP->lfP != nullptr;
  }
  f->objMutex.acquire();
  // The short way out for a file that is cached, held elsewhere or has nothing to write.
  // cacheObjReleM gives up the object mutex together with the hold, so no release follows it.
  if (f->cached || f->holdCount > 1 || (!logged && f->metadata.inodeDirtyCount.load() == 0)) {
    f->cacheObjReleM();
    return;
  }
  // As a cached file leaves the cache: both locks in lx, so that a lookup
  // made meanwhile waits until the file is written and cleaned.
  LockModeEnum held = lmNL, mheld = lmNL;
  Errno rc = f->inodeLk.lock_vorle_m(f, lmLX, &held, 0, 0);
  if (rc == E_OK) rc = f->mnodeLk.lock_vorle_m(f, lmLX, &mheld, 0, 0);
  f->objMutex.release();
  if (rc != E_OK) {
    // When the inode lock itself failed, held is still nl and there is nothing to undo; otherwise
    // the metanode lock failed and only the inode lock goes back.
    if (held != lmNL) f->inodeLk.unlock_vorle(f, held);
  } else {
    f->cacheObjHoldM();
    f->Remove(mheld, 0, lmNL);
  }
  f->objMutex.acquire();
  f->cacheObjReleM();
}

Errno LockFile(OpenFile** out, StripeGroup* sg, FileUID uid, int opLockMode, LockModeEnum mode,
               LockModeEnum* held, LockModeEnum* dmHeld, int flags) {
  *out = nullptr;
  *held = lmNL;
  if (dmHeld != nullptr) *dmHeld = lmNL;
  // A negative snapId becomes 0, so snapId -1 and snapId 0 of one inode look up the same object.
  const ObjKey key{{sg->id.words[0], sg->id.words[1], uid.inodeNum,
                    static_cast<uint32_t>(uid.snapId < 0 ? 0 : uid.snapId)}};
  OpenFile* f = nullptr;
  // On success the file comes back held and with its object mutex taken, which the _m lock calls
  // below rely on; the cacheObjReleM at the end gives up both.
  if (Errno rc = openFileHoldKey(sg, key, LO_CREAT, &f)) return rc;
  LockModeEnum dm = lmNL;
  Errno rc = takeDmLockM(f, opLockMode, flags, &dm);
  LockModeEnum got = lmNL;
  if (rc == E_OK)
    rc = f->inodeLk.lock_vorle_m(f, mode, &got, flags & LKF_NOWAIT,
                                 inodeTokenFlags(f, flags, dm == lmNL && sg->dmapiEnabled == 0));
  // Tested only once the inode lock is held, since the file may enter or leave the cache while
  // this thread waits for the lock.
  if (rc == E_OK && !f->cached && !(flags & LF_CREATE)) {
    f->inodeLk.unlock_vorle_m(f, got);
    got = lmNL;
    rc = E_NOENT;
  }
  // Reached with the inode lock not held, so the DMAPI lock is the last thing to undo. The outputs
  // are set only on success: a caller that gets an error sees a null file and both modes nl.
  if (rc != E_OK && dm != lmNL) {
    f->dmapiLk.unlock_vorle_m(f, dm);
    dm = lmNL;
  }
  if (rc == E_OK) {
    *held = got;
    if (dmHeld != nullptr) *dmHeld = dm;
    *out = f;
  }
  f->cacheObjReleM();
  return rc;
}

Errno StealOpenFileForTest(StripeGroup* sg, FileUID uid, bool statCache) {
  InternalAccess internal;
  OpenFile* f = nullptr;
  LockModeEnum held = lmNL, dmHeld = lmNL;
  if (Errno rc = LockFile(&f, sg, uid, 2, lmLX, &held, &dmHeld, TestStealLockFlags | LF_CREATE)) return rc;
  auto unlock = [&] {
    if (dmHeld != lmNL) f->dmapiLk.unlock_vorle(f, dmHeld);
    f->inodeLk.unlock_vorle(f, held);
  };
  f->objMutex.acquire();
  // The command's hold for the time of its work: the locks' end with them.
  f->cacheObjHoldM();
  // Record locks tie the file to this node as an open does: their ranges
  // would go with it.
  const bool busy = f->openInstCount > 0 || holdsRecordLockState(f);
  f->objMutex.release();
  Errno rc = busy ? Errno(E_BUSY) : f->PrepareForMnodeRelinquish(IS_STEAL);
  if (rc != E_OK) {
    unlock();
  } else {
    const SharedHashTab* t = f->table();
    if (statCache && t != nullptr && t->maxCompact > 0) {
      f->Remove(lmLX, TO_STAT_CACHE, dmHeld);
    } else {
      {
        ThMutexHolder h(&f->objMutex);
        rc = f->invalidateVFSReference(VfsRefTestSteal);
      }
      if (rc == E_BUSY) {
        // A successful PrepareForMnodeRelinquish leaves mnodeLk held in lx. Remove is passed that
        // mode; when the file stays, it must be unlocked here before the other two locks.
        f->mnodeLk.unlock_vorle(f, lmLX);
        unlock();
      } else {
        f->Remove(lmLX, 0, dmHeld);
      }
    }
  }
  f->objMutex.acquire();
  f->cacheObjReleM();
  return rc;
}

// On success the caller owns mnodeLk in lx; on failure this call keeps no lock. The inode lock is
// expected to be held already, as both callers do. IS_STEAL makes the first lock and the later
// relock fail instead of waiting.
Errno OpenFile::PrepareForMnodeRelinquish(int flags) {
  const int wait = (flags & IS_STEAL) ? LKF_NOWAIT : 0;
  LockModeEnum held = lmNL;
  objMutex.acquire();
  Errno rc = mnodeLk.lock_vorle_m(this, lmLX, &held, wait, 0);
  // StealOpenFile makes the same test before it calls RemoveOpenFile, but without these locks;
  // here it is repeated because the file may have been opened or dirtied since.
  if (rc == E_OK && (flags & MINIMIZE_CACHE) && (openInstCount > 0 || fileDirty())) rc = E_WOULDBLOCK;
  if (rc == E_OK && invalidateCachedPages) invalidateCachedPages = 0;
  const bool validInode = cached && isInodeValid();
  objMutex.release();
  StripeGroup* sg = sgP;
  // A dirty access time becomes an inode change, copied into the previous
  // snapshot first when a newer one exists.
  if (rc == E_OK && validInode && metadata.atimeDirty) {
    // With latest snapshot 5, an inode last copied for 3 is copied now, while one copied for 5 is
    // not. The copy must come before the inode is marked dirty, and its failure leaves the inode
    // unmarked.
    if (sg->latestSnapId > 0 && sg->latestSnapId > metadata.inodeCopiedSnapId &&
        fileInodeCalls.copyInodeToPrevSnapshot != nullptr)
      rc = fileInodeCalls.copyInodeToPrevSnapshot(this);
    if (rc == E_OK) metadata.setInodeDirtyAndVerify(1);
  }
  if (rc == E_OK && validInode) {
    const int status = mnodeLk.getMetanodeStatus();
    if (status & (NOT_MN | BECOMING_MN)) {
      // The inode goes to the metanode: not under the metanode lock.
      mnodeLk.unlock_vorle(this, held);
      held = lmNL;
      if (fileInodeCalls.flushFile != nullptr) rc = fileInodeCalls.flushFile(this, FF_DATA | FF_INODE);
      LockModeEnum again = lmNL;
      objMutex.acquire();
      const Errno relock = mnodeLk.lock_vorle_m(this, lmLX, &again, wait, 0);
      objMutex.release();
      if (relock == E_OK) held = again;
      // The relock is tried even after a failed flush, but the flush's error is the one returned.
      // A lock regained in that case is released at the end.
      if (rc == E_OK) rc = relock;
    } else if ((status & ACTIVE_MN) && fileInodeCalls.flushFile != nullptr) {
      rc = fileInodeCalls.flushFile(this, FF_DATA | FF_INODE);
    }
  }
  // The status is read again, because the metanode role may have changed while the lock was given
  // up for the flush.
  if (rc == E_OK && cached && (mnodeLk.getMetanodeStatus() & ACTIVE_MN))
    globalFS->raiseFlushVersion(uint64_t(metadata.flushVersion));
  if (rc != E_OK && held != lmNL) mnodeLk.unlock_vorle(this, held);
  return rc;
}

Errno RemoveOpenFile(OpenFile* f, int flags) {
  GlobalFS* g = globalFS;
  StripeGroup* sg = f->sgP;
  // A file not accessed for longer than statCacheMaxAge is not worth an entry. The flag can come
  // back below when the kernel side keeps its reference and the table allows entries.
  if ((flags & TO_STAT_CACHE) && vfsAccessNow() - f->get_vfsAccess() > g->statCacheMaxAge)
    flags &= ~TO_STAT_CACHE;
  const int wait = (flags & IS_STEAL) ? LKF_NOWAIT : 0;
  LockModeEnum dmHeld = lmNL, held = lmNL;
  Errno rc = E_OK;
  bool removed = false;
  bool sanActive = false;
  f->objMutex.acquire();
  // Each step from here runs only while rc is E_OK, so the first obstacle decides the answer, and
  // dmHeld and held record what must be undone. The DMAPI lock comes before the inode lock, as in
  // LockFile.
  if (sg->dmapiEnabled) rc = f->dmapiLk.lock_vorle_m(f, lmXW, &dmHeld, wait | 8, 0);
  if (rc == E_OK && f->pyxState == PyxInActiveMap) {
    sanActive = true;
    rc = E_BUSY;
  }
  if (rc == E_OK) rc = f->inodeLk.lock_vorle_m(f, lmLX, &held, wait, 0);
  if (rc == E_OK && !f->cached) rc = E_ALREADY;
  if (rc == E_OK && !(flags & FINAL_CHANCE) && (f->openInstCount > 0 || holdsRecordLockState(f)))
    rc = E_BUSY;
  if (rc == E_OK && f->vfsReference) rc = f->invalidateVFSReference(0);
  if (rc == E_OK && f->destroyOnLastClose) rc = E_BUSY;
  if (rc == E_OK && f->isInodeValid() && f->metadata.inode.nlink == 0 && f->vfsReference) rc = E_BUSY;
  if (rc == E_OK && (!(flags & TO_STAT_CACHE) || f->table()->maxCompact == 0)) {
    // A file the kernel side still references stays an entry, or stays.
    if (f->vfsReference) {
      if (f->table()->maxCompact == 0)
        rc = E_BUSY;
      else
        flags |= TO_STAT_CACHE;
    }
  }
  if (rc == E_OK && (flags & IS_STEAL) && (flags & XFER_CACHE_COUNT)) {
    g->nSteals.fetch_add(1);
    if (f->fileDirty()) {
      g->nDirtySteals.fetch_add(1);
      const FileMetadata& m = f->metadata;
      // One file can count under several kinds: a dirty inode with dirty data buffers adds 1 to
      // nDirtySteals and 1 to each of two details.
      const bool kinds[DirtyStealDetails] = {m.inodeDirtyCount.load() != 0, m.loggedUpdatesPresent != 0,
                                             m.dirtyIndBufs.load() != 0,   m.nDirtyIndirectUpdates != 0,
                                             m.dirtyDataBufs.load() != 0,  m.staleDataBufs.load() != 0};
      for (int i = 0; i < DirtyStealDetails; i++)
        if (kinds[i]) g->dirtyStealDetails[i].fetch_add(1);
    }
  }
  f->objMutex.release();
  if (rc == E_OK) {
    rc = f->PrepareForMnodeRelinquish(flags);
    if (rc == E_OK) {
      f->Remove(lmLX, flags, dmHeld);
      removed = true;
    }
  }
  // A removal that must happen happens.
  if (!removed && (flags & FINAL_CHANCE) && !sanActive && held != lmNL) {
    if (rc != E_OK && rc != E_PANIC && rc != E_ALREADY && !sg->isPanicked())
      sg->SGPanic(__FILE__, __LINE__, rc, int(f->getInodeNum()), 0);
    {
      LockModeEnum mheld = lmNL;
      f->objMutex.acquire();
      rc = f->mnodeLk.lock_vorle_m(f, lmLX, &mheld, 0, 0);
      if (rc == E_OK) (void)f->invalidateVFSReference(0);
      f->objMutex.release();
      if (rc == E_OK) {
        f->Remove(mheld, flags, dmHeld);
        removed = true;
      }
    }
  }
  if (!removed) {
    if (held != lmNL) f->inodeLk.unlock_vorle(f, held);
    if (dmHeld != lmNL) f->dmapiLk.unlock_vorle(f, dmHeld);
  }
  return rc;
}

Errno StealOpenFile(int option, int size) {
  GlobalFS* g = globalFS;
  SharedHashTab* t = SharedHashTab::ofClass(ocFile);
  if (t == nullptr || g == nullptr) return E_NOMEM;
  t->tabMutex.acquire();
  if (t->lruCount[LruReleased] == 0 && t->lruCount[LruClean1] == 0 && t->lruCount[LruClean2] == 0) {
    t->tabMutex.release();
    return E_NOMEM;
  }
  for (int pass = 1;; pass++) {
    for (const int list : StealLists) {
      // As many as the list held when its scan began: a file goes to the
      // list's other end once looked at.
      for (int n = t->lruCount[list]; n > 0; n--) {
        BaseCacheObj* b = t->lruRotateM(list);
        if (b == nullptr) break;
        // A compacted entry is no OpenFile, so it must be skipped before the cast.
        if (b->isCompacted()) continue;
        auto* f = static_cast<OpenFile*>(static_cast<CacheObj*>(b));
        f->objMutex.acquire();
        if (f->openInstCount > 0 || !f->cached || f->destroyOnLastClose || f->holdCount <= 0 || f->beingStolen) {
          f->objMutex.release();
          continue;
        }
        // The hold and beingStolen are both set before the table mutex goes: the hold keeps the
        // object while it is removed, and the mark makes other stealing threads pass it by.
        f->cacheObjHoldM();
        f->beingStolen = 1;
        f->objMutex.release();
        t->tabMutex.release();
        bool done = false;
        switch (option) {
          case StealToLimit:
            RemoveOpenFile(f, IS_STEAL);
            done = g->nCachedFiles.load() <= g->getEffFileCacheLimit();
            break;
          case StealToLimitStat:
            RemoveOpenFile(f, IS_STEAL | TO_STAT_CACHE);
            done = g->nCachedFiles.load() <= g->getEffFileCacheLimit();
            break;
          case StealBelowMargin:
            RemoveOpenFile(f, IS_STEAL | TO_STAT_CACHE);
            done = g->nCachedFiles.load() <= g->getEffFileCacheLimit() - g->fileStealMargin;
            break;
          case StealForNewFile: {
            const int stolenSize = perFileSize(f->sgP);
            if (RemoveOpenFile(f, IS_STEAL | XFER_CACHE_COUNT | TO_STAT_CACHE) != E_OK) {
              done = CheckLimitsAndIncrementCacheUse(size);
              break;
            }
            done = true;
            if (size != stolenSize) {
              // The stolen file's count and memory were passed on, so only the difference is
              // charged. For size 900 and stolenSize 700 that is 200. If the total before the add
              // was already at the limit, taking off 900 leaves the total 700 lower than before,
              // which is the stolen file's share.
              const int old = g->fileCacheMemUsed.fetch_add(size - stolenSize);
              // The new file's memory does not fit after all: its count goes
              // back and the steal goes on.
              if (old >= g->getEffFileCacheMemLimit()) {
                g->nCachedFiles.fetch_sub(1);
                g->fileCacheMemUsed.fetch_sub(size);
                done = false;
              }
            }
            break;
          }
          case StealMinimize:
          case StealMinimizeAll:
            // A file that is open or has something to flush stays (16, 41).
            if (f->openInstCount == 0 && !f->fileDirty()) RemoveOpenFile(f, IS_STEAL | MINIMIZE_CACHE);
            // done stays false, so the walk covers all three lists whatever the cache count is.
            break;
          default:
            done = true;
        }
        f->objMutex.acquire();
        f->beingStolen = 0;
        f->cacheObjReleM();
        if (done) return E_OK;
        t->tabMutex.acquire();
      }
    }
    if (option == StealForNewFile) {
      t->tabMutex.release();
      return E_CHALLENGE_LATE;
    }
    if (option != StealToLimit) {
      t->tabMutex.release();
      return E_OK;
    }
    // The files left may close meanwhile; a bounded number of passes.
    const bool under = g->nCachedFiles.load() <= g->getEffFileCacheLimit();
    t->tabMutex.release();
    if (under) return E_OK;
    // Passes 1 to 99 each end in a 50 ms sleep and pass 100 returns instead, so the sleeps add up
    // to about 5 seconds. The table mutex is not held during them.
    if (pass >= StealToLimitPasses) {
      consprintf(stderr, "StealOpenFile: %d files cached stay above the limit %d after %d passes\n",
                 g->nCachedFiles.load(), g->getEffFileCacheLimit(), pass);
      return E_BUSY;
    }
    Thread::delayFor(HiResTime(0, unsigned(StealPassSleepMs) * 1000000u), WaitStealOpenFile,
                     "StealOpenFile loop wrapping");
    t->tabMutex.acquire();
  }
}

void installFileCacheShrink() {
  tmShrinkFileCache = [] { return StealOpenFile(StealMinimize, 0); };
}
