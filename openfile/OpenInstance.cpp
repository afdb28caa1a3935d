// Open instances: attach, detach, close, and the hold and hide protocol.

#include "openfile/OpenInstance.h"

#include "classes/basic/LogAssert.h"
#include "classes/basic/Trace.h"
#include "openfile/FSOperation.h"
#include "openfile/FileHashTab.h"
#include "openfile/GlobalFS.h"
#include "openfile/OpenFile.h"
#include "pagemgr/StoragePool.h"
#include "classes/basic/TraceIds.h"
#include "tasking/linux/kxCalls.h"

// Being noexcept, a null return makes the new expression yield null without running the
// constructor; attachInstance turns that into E_NOMEM.
void* OpenInstance::operator new(size_t size) noexcept {
  void* p = sharedAlloc(int(size), mdLong, muGeneral);
  if (p == nullptr) TRACE(TRC_FILE, 1, TRC_OI_POOL_EXHAUSTED, static_cast<uint32_t>(size));
  return p;
}

void OpenInstance::operator delete(void* p) {
  if (p != nullptr) sharedFree(p, muGeneral);
}

// Each condition is tied to the mutex its waiters hold: idleCond to the instance's own,
// prefetchCond to the global prefetch list's. Recycling goes through reinit alone, so this setup
// happens once per allocation.
OpenInstance::OpenInstance() {
  idleCond.init(&mutex, CondvarNameOpenInstance);
  GlobalFS* g = globalFS;
  if (g != nullptr) prefetchCond.init(&g->prefetchListMutex, CondvarNamePrefetchWorker);
  reinit();
}

void OpenInstance::reinit() {
  // A hold of 1 means no users; holdInst counts each user on top. The store also clears the hidden
  // bit a recycled instance may still carry.
  hold.store(1);
  active = 0;
  nWaitingFetchThreads = 0;
  nPrefetchedBuffers = nWritebehindBuffers = 0;
  nBuffersAssignedToPrefetchThreads = nBuffersAssignedToFetchThreads = 0;
  nBuffersClaimedByFetchThreads = targetMaxBuffers = 0;
  targetMaxVersionNumber = -1;
  nextInstP = prevInstP = nullptr;
  whichInstList = InstListNone;
  ineligibilityReason = InelNone;
  inelFileOffset = inelBlock = 0;
  lastAccessTime = HiResTime();
  userSetBuffering = -1;
  flags &= OIKeptFlags;
  flags2 = 0;
  openFlags = 0;
  owner = 0;
  prefetch.reset();
  pendingPrefetches.reset();
  pendingReleases.reset();
  dsState.init();
  accMode = oplkMode = 0;
  oplockCookie = 0;
  for (int32_t& c : shareCounts) c = 0;
  furtherCount = 0;
  shareMode = 0;
  nfsState = 0;
  delegationCookie = 0;
}

Errno (*oiAllocVinfo)(OpenInstance* oi) = [](OpenInstance* oi) {
  return Errno(kxAllocVinfo(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(oi))));
};

namespace {

// The file counted as open once more; true when it is its first instance.
void countInstance(OpenFile* ofP) {
  // The caller holds the global mutex. Only the step from 0 to 1 touches the global totals, so
  // three opens of one file count as one open file.
  GlobalFS* g = globalFS;
  // The cache's limits read these counts without the mutex.
  if (++ofP->openInstCount == 1) {
    __atomic_add_fetch(&g->nOpenFiles, 1, __ATOMIC_RELAXED);
    __atomic_add_fetch(&g->openFileMemUsed, perFileSize(ofP->sgP), __ATOMIC_RELAXED);
  }
}

void uncountInstance(OpenFile* ofP) {
  GlobalFS* g = globalFS;
  if (ofP->openInstCount-- == 1) {
    __atomic_sub_fetch(&g->nOpenFiles, 1, __ATOMIC_RELAXED);
    __atomic_sub_fetch(&g->openFileMemUsed, perFileSize(ofP->sgP), __ATOMIC_RELAXED);
  }
}

}  // namespace

Errno OpenInstance::attachInstance(OpenFile* ofP, OpenInstance** out) {
  GlobalFS* g = globalFS;
  OpenInstance* oi = nullptr;
  {
    ThMutexHolder h(&g->mutex);
    // Counted before there is an instance, so the failure path below must uncount. Allocation
    // itself runs outside the global mutex.
    countInstance(ofP);
    oi = g->freeInstanceList;
    if (oi != nullptr) g->freeInstanceList = oi->nextoiP;
  }
  if (oi != nullptr) {
    // A recycled instance still has its kernel side record, so oiAllocVinfo is skipped.
    oi->reinit();
  } else {
    oi = new OpenInstance;
    Errno rc = oi != nullptr ? oiAllocVinfo(oi) : Errno(E_NOMEM);
    if (rc != E_OK) {
      delete oi;
      ThMutexHolder h(&g->mutex);
      uncountInstance(ofP);
      return rc;
    }
    oi->reinit();
  }
  oi->ofP = ofP;
  // The link last served the free list and reinit leaves it alone, so it is set here. The caller's
  // objMutex guards the file's list.
  oi->nextoiP = ofP->firstoiP;
  ofP->firstoiP = oi;
  *out = oi;
  return E_OK;
}

void OpenInstance::detachInstance(OpenFile* f) {
  if (shareMode != 0) f->smbOpenLk.SMBCloseM(this);
  // Walking the address of each link lets the head be unlinked like any other element.
  for (OpenInstance** link = &f->firstoiP; *link != nullptr; link = &(*link)->nextoiP) {
    if (*link == this) {
      *link = nextoiP;
      break;
    }
  }
  nextoiP = nullptr;
  GlobalFS* g = globalFS;
  bool recycled;
  {
    ThMutexHolder h(&g->mutex);
    uncountInstance(f);
    // The kernel side's record stays tied to the instance: it is kept.
    recycled = vinfoP != nullptr;
    // Once on the free list and the mutex dropped, another attach may own the instance, so the
    // code after it tests only the local flag.
    if (recycled) {
      ofP = nullptr;
      nextoiP = g->freeInstanceList;
      g->freeInstanceList = this;
    }
  }
  if (!recycled) delete this;
}

Errno OpenInstance::deleteOpenInstance() {
  // Taken first, as detachInstance clears ofP or frees the instance.
  OpenFile* f = ofP;
  f->objMutex.acquire();
  // Counted once more, so that the count reaches 0 only in releaseOpenFile.
  f->openInstCount++;
  detachInstance(f);
  // With two opens the count goes 2, 3, 2 and ends at 1 here. With one it goes 1, 2, 1, and
  // releaseOpenFile, entered with objMutex held, takes off the last and updates the global totals.
  if (f->openInstCount != 1) {
    f->openInstCount--;
    f->objMutex.release();
    return E_OK;
  }
  return f->releaseOpenFile();
}

Errno OpenInstance::holdInst() {
  uint32_t w = hold.load();
  do {
    // A failed exchange reloads w, so the hidden bit is tested again before each try and no hold
    // is gained after hiding.
    if (w & OIHiddenBit) return E_INVAL;
  } while (!hold.compare_exchange_weak(w, w + 1));
  return E_OK;
}

void OpenInstance::releaseInst() {
  if (hold.fetch_sub(1) - 1 != OIHiddenIdle) return;
  // The mutex keeps the broadcast from falling between the waiter's test of hold and its wait,
  // where it would be lost.
  ThMutexHolder h(&mutex);
  idleCond.broadcast(E_OK);
}

// For callers that already hold the instance's mutex.
void OpenInstance::releaseInstM() {
  if (hold.fetch_sub(1) - 1 == OIHiddenIdle) idleCond.broadcast(E_OK);
}

Errno OpenInstance::hideAndWaitUntilIdle() {
  uint32_t w = hold.load();
  if (w == OIHiddenIdle) return E_OK;
  if (w == 1 && hold.compare_exchange_strong(w, OIHiddenIdle)) return E_OK;
  ThMutexHolder h(&mutex);
  // New holds fail from here on while existing ones drain. A caller still keeping a hold of its
  // own would wait forever; a failed wait returns with the instance still hidden.
  hold.fetch_or(OIHiddenBit);
  while (hold.load() != OIHiddenIdle)
    if (Errno rc = idleCond.wait(0, "wait for users of instance")) return rc;
  return E_OK;
}

Errno NewOpenInstance(OpenInstance** out, OpenFile* ofP, int64_t lsn) {
  ThMutexHolder h(&ofP->objMutex);
  const Errno rc = OpenInstance::attachInstance(ofP, out);
  // The file's value only moves forward: an lsn of 5 after 9 leaves 9.
  if (rc == E_OK && lsn > ofP->lastAllocLsn) ofP->lastAllocLsn = lsn;
  return rc;
}

Errno FSOperation::createOpenInstance(OpenInstance** out, StripeGroup* sg, FileUID uid,
                                      OperationLockMode opMode, LockModeEnum mode, int64_t lsn, int purpose,
                                      unsigned* created, int flags) {
  *out = nullptr;
  fsOfP = nullptr;
  if (created != nullptr) *created = 0;
  OpenFile* f = nullptr;
  if (Errno rc = createLockedFile(sg, uid, opMode, mode, &f, created, flags)) return rc;
  // A system file just made accepts a deleted inode and copies its old
  // image into the snapshot; other internal opens accept a link count of 0.
  const int gi = purpose == OIPurposeNewSysFile ? FileMetadata::GI_DELETED | FileMetadata::GI_COPY_SNAP
                 : purpose == 2                ? FileMetadata::GI_NLINK0 | FileMetadata::GI_DELETED
                                               : FileMetadata::GI_NLINK0;
  // Read before getInode, which may itself make the inode valid; only a file found valid counts as
  // reuse.
  const bool wasValid = f->isInodeValid();
  Errno rc = fileInodeCalls.getInode != nullptr ? fileInodeCalls.getInode(f, gi) : Errno(E_OK);
  if (rc == E_OK && purpose == OIPurposeNewSysFile && wasValid) globalFS->nCachedFileReuse++;
  if (rc == E_OK) rc = NewOpenInstance(out, f, lsn);
  // On success the file lock stays with the operation; a failed inode read or attach gives it back
  // here.
  if (rc != E_OK) {
    relFileLock();
    fsOfP = nullptr;
  }
  return rc;
}
