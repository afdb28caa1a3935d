// A file's life in the file cache: cached when it is first locked, cleaned
// and taken off its file system's list as it leaves, its data dropped, the
// last step of a removal, and its last close.

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "classes/basic/LogAssert.h"
#include "lockmgr/SharedHashTab.h"
#include "openfile/FSOperation.h"
#include "openfile/FileCache.h"
#include "openfile/FileHashTab.h"
#include "openfile/OpenFile.h"
#include "pagemgr/StoragePool.h"
#include "openfile/RecLock.h"
#include "stripe/StripeGroup.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/linux/kxCalls.h"
#include "tasking/ipc/Mailbox.h"
#include "tasking/threads/Thread.h"
#include "tm/TokenClass.h"

namespace {

constexpr uint8_t KeepHeader = CO_COMPACTABLE;  // cacheObjFlags 2: keep the header for the entry
// An xw or lx holder of the metanode lock (a removal's).
constexpr uint64_t lsXwAny = lsXwLock | lsLxLock;

// Kernel requests whose deletions may run after the reply.
constexpr int32_t MBInodeDelete = 104;
constexpr int32_t MBRename = 32;
// The last close's lock of a file it deletes: xw, operation lock mode 2,
// token flags of a deletion; its inode read accepting a deleted inode and a
// link count of 0, not counted.
constexpr int DeleteLockFlags = 0x6000000;
constexpr int DeleteInodeFlags = 38;


bool isQuotaFile(StripeGroup* sg, const ObjKey& key) {
  const int inode = int(key.w[2]);
  const int snap = int(key.w[3]);
  if (snap != 0) return sg->isSnapQuotaFile(inode, snap) != 0;
  return inode == sg->sgDesc.userQFInode || inode == sg->sgDesc.groupQFInode;
}

// The 260-byte block a relinquish thread gets: the file system, then the
// batch's 64 inode numbers.
struct AttrBatch {
  StripeGroup* sg;
  int32_t inodes[RelinquishAttrBatch];
};

void relinquishAttrByteRange(void* arg) {
  auto* b = static_cast<AttrBatch*>(arg);
  std::sort(b->inodes, b->inodes + RelinquishAttrBatch);
  if (fileInodeCalls.relinquishAttrByteRange != nullptr)
    fileInodeCalls.relinquishAttrByteRange(b->sg, b->inodes, RelinquishAttrBatch);
  b->sg->EndUse();
  free(b);
}

// The list's mutex held: the batch of attribute files is full; a thread
// gives their tokens back. Without a thread the batch is dropped.
void startRelinquish(CachedFileList* list, StripeGroup* sg) {
  auto* b = static_cast<AttrBatch*>(malloc(sizeof(AttrBatch)));
  list->nAttrFiles = 0;
  if (b == nullptr) return;
  b->sg = sg;
  memcpy(b->inodes, list->attrFiles, sizeof b->inodes);
  sg->incrUseCount();
  if (newThread(ThNameRelinquishAttr, relinquishAttrByteRange, b, ThPoolNone) == nullptr) {
    sg->EndUse();
    free(b);
  }
}

}  // namespace

// A steal elsewhere may read it while the file leaves the cache here.
int32_t OpenFile::get_vfsAccess() {
  int32_t at = __atomic_load_n(&vfsAccess, __ATOMIC_RELAXED);
  if (at == 0) {
    at = vfsAccessNow();
    __atomic_store_n(&vfsAccess, at, __ATOMIC_RELAXED);
  }
  return at;
}

int64_t OpenFile::getFileSize() const {
  AVPHolder h;
  return metadata.inode.fileSize;
}

bool OpenFile::fileDirty() const {
  const FileMetadata& m = metadata;
  return m.inodeDirtyCount.load() != 0 || m.dirtyIndBufs.load() != 0 || m.dirtyDataBufs.load() != 0 ||
         m.staleDataBufs.load() != 0 || m.loggedUpdatesPresent != 0 || m.nDirtyIndirectUpdates != 0 ||
         m.dirtyIndirectUpdates != 0 || m.inodeUpdateVersion >= m.flushVersion ||
         m.fragmentChanged != 0 || m.atimeDirty != 0 || m.mtimeDirty != 0;
}

Errno OpenFile::InitOpenFile(FileUID uid, StripeGroup* sg) {
  LOGASSERT(!cached);
  LOGASSERT(sg == sgP);
  LOGASSERT(uid.inodeNum == key.w[2] && uint32_t(uid.snapId < 0 ? 0 : uid.snapId) == key.w[3]);
  CachedFileList* list = fileInodeCalls.fileList != nullptr ? fileInodeCalls.fileList(sg) : nullptr;
  if (list == nullptr) return E_STALE;
  if (fileInodeCalls.initMetadata != nullptr) fileInodeCalls.initMetadata(this);
  setInodeValid(false);
  dioCount = 0;
  dsMode = dsNotDS;
  dioFlushNeeded = 0;
  destroyOnLastClose = 0;
  invalidateCachedPages = 0;
  mmapFlag = 0;
  recordLocks = 0;
  lastAllocLsn = 0;
  syncLastData = syncLastFile = 0;
  syncInit = globalFS->syncIteration;
  pyxState = 0;

  // Counted in the cache; a full one gives up the place of a closed file.
  const int size = perFileSize(sg);
  Errno rc = E_OK;
  if (!CheckLimitsAndIncrementCacheUse(size)) {
    if (isQuotaFile(sg, key)) {
      IncrementCacheUse(size);
    } else {
      rc = StealOpenFile(StealForNewFile, size);
      if (rc == E_CHALLENGE_LATE) {
        IncrementCacheUse(size);
        rc = E_OK;
      } else if (rc != E_OK) {
        return rc;
      } else {
        list->stealsForNewFiles.fetch_add(1);
      }
    }
  }
  list->fsMutex.acquire();
  objMutex.acquire();
  cacheObjHoldM();
  list->appendFileM(this);
  fsP = list;
  clearFlags(KeepHeader);
  cached = 1;
  objMutex.release();
  list->fsMutex.release();
  __atomic_store_n(&vfsAccess, 0, __ATOMIC_RELAXED);
  return rc;
}

void OpenFile::fastCleanOpenFile() {
  {
    ThMutexHolder h(&objMutex);
    if (inodeLk.status == lkValid) inodeLk.status = lkInvalid;
    LOGASSERT(mnodeLk.get_obj_status() == lkInvalid || (mnodeLk.lock_state & lsXwAny));
  }
  // The byte-range locks went with the operations that held them.
  mnodeLk.CleanMnodeToken();
}

void OpenFile::CleanOpenFile(int keepCount) {
  const bool keepHeader = (cacheObjFlags.load() & KeepHeader) != 0;
  // 1 to 4: the lock part, the metadata with its header only for an entry
  // that keeps it.
  if (fileInodeCalls.leaveCache != nullptr) fileInodeCalls.leaveCache(this, keepHeader);
  {
    ThMutexHolder h(&objMutex);
    setInodeValid(false);
    if (!keepHeader && fileInodeCalls.invalidateHeader != nullptr) fileInodeCalls.invalidateHeader(this);
  }
  fastCleanOpenFile();
  {
    // A steal of the file elsewhere reads it under the mutex.
    ThMutexHolder h(&objMutex);
    pyxState = 0;
  }
  // 7: off the file system's list, uncounted, the cache's hold dropped.
  if (cached) {
    CachedFileList* list = fsP;
    StripeGroup* sg = sgP;
    LOGASSERT(list != NULL);
    list->fsMutex.acquire();
    list->unlinkFileM(this);
    if (!keepCount) {
      globalFS->nCachedFiles.fetch_sub(1);
      globalFS->fileCacheMemUsed.fetch_sub(perFileSize(sg));
    }
    if (metadata.inode.dmSummary & InodeHeaderRec::DmSummaryHasXAttr) {
      list->attrFiles[list->nAttrFiles++] = int32_t(getInodeNum());
      if (list->nAttrFiles == RelinquishAttrBatch) startRelinquish(list, sg);
    }
    list->fsMutex.release();
    fsP = nullptr;
    objMutex.acquire();
    cached = 0;
    holdCount--;
    LOGASSERT(holdCount > 0);
    objMutex.release();
  }
  __atomic_store_n(&vfsAccess, 0, __ATOMIC_RELAXED);
}

void OpenFile::DiscardData(int ignoreDirty, int log) {
  if (fileInodeCalls.discardData != nullptr) fileInodeCalls.discardData(this, ignoreDirty, log);
}

void OpenFile::Remove(LockModeEnum mnodeMode, int flags, LockModeEnum dmMode) {
  StripeGroup* sg = sgP;
  if (cached) {
    const bool ignoreDirty = sg->isPanicked() || (isInodeValid() && metadata.inode.status() == InodeDeleted);
    // A removal that is not forced flushed the file first.
    if (!ignoreDirty)
      LOGASSERT(!(metadata.dirtyDataBufs.load() != 0 && inodeLk.status == lkValid));
    AcquireFlushFlag(0, 0);
    DiscardData(ignoreDirty ? 1 : 0, 0);
    ReleaseFlushFlag(0);
    // The inode written and the file's log records forced; a failure
    // panics the file system.
    if (fileInodeCalls.forceLoggedUpdates != nullptr) fileInodeCalls.forceLoggedUpdates(this);
  }
  // A stat-cache entry keeps the header while the inode token still
  // permits reading attributes, or the kernel side references the file.
  bool keepHeader = false;
  if ((flags & TO_STAT_CACHE) && isInodeValid() && metadata.isInodeHeaderValid()) {
    const LockModeEnum attrMode = sg->keepsApproxMtime() ? lmRF : lmRS;
    keepHeader = vfsReference || !tokensBetweenNodes() || TokenPermits[inodeLk.effToken][attrMode];
  }
  if (keepHeader)
    setFlags(KeepHeader);
  else
    clearFlags(KeepHeader);
  CleanOpenFile(flags & XFER_CACHE_COUNT);
  // The last release turns a file that asked for it into an entry, with
  // its header or without.
  if (flags & TO_STAT_CACHE) setFlags(CO_COMPACTABLE);
  if (mnodeMode != lmNL) mnodeLk.unlock_vorle(this, mnodeMode);
  if (dmMode != lmNL && sg->dmapiEnabled) dmapiLk.unlock_vorle(this, dmMode);
  inodeLk.unlock_vorle(this, lmLX);
}

namespace {

// The worker serves a deletion request of the kernel side that may be
// answered before the data goes.
bool servesDeletionRequest() {
  if (!Mailbox::servingKernelRequest()) return false;
  Thread* t = Thread::currentThP();
  auto* mb = t != nullptr ? reinterpret_cast<Mailbox*>(t->perThreadGlobals[PTW_MAILBOX]) : nullptr;
  return mb != nullptr && (mb->msgType == MBInodeDelete || mb->msgType == MBRename);
}

// One of the configured background deletions taken, or false when all
// run: taken before the reply, so that deletions replying at the same time
// never pass the bound together.
bool takeBackgroundDeletion(GlobalFS* g) {
  int32_t now = g->nBackgroundDeletions.load();
  do {
    if (now >= cfgValues.maxBackgroundDeletionThreads) return false;
  } while (!g->nBackgroundDeletions.compare_exchange_weak(now, now + 1));
  return true;
}

}  // namespace

Errno OpenFile::releaseOpenFile() {
  GlobalFS* g = globalFS;
  StripeGroup* sg = sgP;
  const bool overLimit = g->nCachedFiles.load() > g->getEffFileCacheLimit();
  if (overLimit) cacheObjHoldM();
  const int32_t oldCount = openInstCount;
  // Read once: another node's revoke may set it once the mutex is let go.
  const bool destroying = destroyOnLastClose != 0;
  if (!destroying) openInstCount--;
  // Cluster record locks go when no other open is left.
  if (recordLocks) {
    cacheObjHoldM();
    objMutex.release();
    // The flag changes under the mutex that a granted set raises it under.
    if (kxRLlockRevoke(simpleLockWord) == 0) {
      if (openInstCount == (destroying ? 1 : 0)) {
        RecLockReset(this);
        ThMutexHolder h(&objMutex);
        recordLocks = 0;
      }
      kxRLunLockRevoke(simpleLockWord);
      objMutex.acquire();
    } else {
      objMutex.acquire();
      recordLocks = 0;
    }
    cacheObjReleM();
  } else {
    objMutex.release();
  }

  Errno rc = E_OK;
  bool background = false;
  if (destroying) {
    bool copied = false;
    for (;;) {
      FSOperation op;
      {
        InternalAccess internal;
        rc = op.getFileLock(this, lmXW, 2, DeleteLockFlags);
      }
      auto uncount = [this] {
        ThMutexHolder h(&objMutex);
        openInstCount--;
      };
      if (rc != E_OK) {
        uncount();
        break;
      }
      rc = fileInodeCalls.getInode != nullptr ? fileInodeCalls.getInode(this, DeleteInodeFlags) : Errno(E_OK);
      if (rc != E_OK) {
        uncount();
        break;
      }
      bool mayDestroy;
      {
        ThMutexHolder h(&objMutex);
        mayDestroy = metadata.inode.nlink == 0 && firstoiP == nullptr && openInstCount == 1 && !vfsReference;
      }
      // Only the metanode token in xw says that no other node holds the
      // file: a node that still has it open keeps ro, and the try is then
      // granted ww at most (that node destroys the file at its own last
      // close). Where tokens do not pass between nodes this node is every
      // file's metanode and no other node holds it.
      if (mayDestroy && tokensBetweenNodes() && !holdsFileAlone())
        mayDestroy = mnodeLk.tryToBecomeMnode(lmXW, 0) == E_OK && holdsFileAlone();
      // The data moves into the newest snapshot first, once per close.
      const int latest = sg->latestSnapId;
      if (mayDestroy && latest > 0 && latest > metadata.inode.dataCopiedSnapId && !copied) {
        op.relFileLock();
        copied = true;
        rc = fileInodeCalls.copyDataOnWrite != nullptr ? fileInodeCalls.copyDataOnWrite(this, 0, INT64_MAX)
                                                       : Errno(E_OK);
        if (rc != E_OK) {
          uncount();
          break;
        }
        continue;
      }
      objMutex.acquire();
      openInstCount--;
      if (mayDestroy) {
        if (servesDeletionRequest() && takeBackgroundDeletion(g)) {
          Thread* t = Thread::currentThP();
          auto* mb = reinterpret_cast<KernelMailbox*>(t->perThreadGlobals[PTW_MAILBOX]);
          objMutex.release();
          const bool replied = Mailbox::sendMsgReply(mb) == E_OK;
          objMutex.acquire();
          if (replied) {
            background = true;
            t->changeThName(ThNameBackgroundFileDeletion);
          } else {
            g->nBackgroundDeletions.fetch_sub(1);
          }
        }
        AcquireFlushFlag(1, 0);
        objMutex.release();
        DiscardData(1, 1);
        rc = fileInodeCalls.destroyFile != nullptr ? fileInodeCalls.destroyFile(this) : Errno(E_OK);
        if (rc == E_OK && fileInodeCalls.deallocInode != nullptr) rc = fileInodeCalls.deallocInode(this);
        ReleaseFlushFlag(0);
        destroyOnLastClose = 0;
      } else if (firstoiP == nullptr && openInstCount == 0 && oldCount == 1 && !vfsReference) {
        objMutex.release();
        rc = fileInodeCalls.flushFile != nullptr ? fileInodeCalls.flushFile(this, FF_DATA | FF_INODE) : Errno(E_OK);
        destroyOnLastClose = 0;
      } else {
        objMutex.release();
      }
      op.relFileLock();
      break;
    }
  }

  // Over the limit, the closed file leaves the cache, as a stat-cache
  // entry where it may.
  if (overLimit) {
    if (!destroyOnLastClose && metadata.inode.nlink != 0) (void)RemoveOpenFile(this, TO_STAT_CACHE);
    objMutex.acquire();
    cacheObjReleM();
  }
  if (oldCount == 1) {
    ThMutexHolder h(&g->mutex);
    g->countOpenFile(-1, perFileSize(sg));
  }
  if (background) g->nBackgroundDeletions.fetch_sub(1);
  return rc;
}
