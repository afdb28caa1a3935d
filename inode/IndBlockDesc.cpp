// The indirect-block descriptor cache: descriptors found and attached to
// their file, taken back when too many are attached (the stealer rotates the
// table's LRU list 0) or when the buffer manager steals their buffers,
// written when the log wraps, reserved by operations that need several, and
// detached by range. The pseudo-indirect descriptor of a file is never
// recycled and its buffer never stolen.

#include "inode/IndBlockDesc.h"

#include <cstddef>
#include <new>

#include "bufmgr/PageAllocator.h"
#include "classes/basic/LogAssert.h"
#include "lockmgr/SharedHashTab.h"
#include "log/LogFile.h"
#include "inode/LLOpenFile.h"
#include "inode/DescReservations.h"
#include "openfile/OpenFile.h"
#include "pagemgr/StoragePool.h"
#include "stripe/StripeGroup.h"
#include "tasking/threads/Thread.h"

#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace {

// The class data: reservations.
DescReservations reservations(MaxDescReservations, MutexNameIndBlockDescClass,
                              CondvarNameIndDescReservation, "waiting for ind block desc reservation");

HiResTime realNow() { return HiResTime::now(); }
// HiResTime takes seconds and nanoseconds: 50 ms becomes 0 s and 50,000,000 ns, 1000 ms becomes 1
// s and 0 ns.
void realSleep(unsigned ms, const char* reason) {
  Thread::delayFor(HiResTime(ms / 1000, (ms % 1000) * 1000000u), 0, reason);
}
[[noreturn]] void realFatal(const char* text) {
  logAssertFailed(0, __FILE__, __LINE__, 0, 0, 0, nullptr, text);
}

constexpr unsigned ShortSleepMs = 50;
constexpr unsigned LongSleepMs = 1000;
constexpr uint32_t StealGiveUpSeconds = 1320;

GlobalFS& gfs() { return *globalFS; }
// Pseudo-indirect descriptors can't be recycled, so each one raises the limit by one. With a
// maximum of 100 and 3 pseudo ones, 103 attached is still within the limit and 104 is over it.
bool overLimit() {
  return gfs().nIndBlockDescsCached.load() > gfs().maxIndBlockDescs + gfs().nPseudoIndBlockDescs.load();
}

// stealFlags of the buffer manager's callback: clean buffers only.
constexpr int StealCleanOnly = 0x01;

}  // namespace

// The time, the pauses and the fatal end of stealDescriptor go through these three pointers, so
// its waiting can be driven without the real clock.
IndStealClock indStealClock{realNow, realSleep, realFatal};

indBlockDesc::indBlockDesc()
    : CacheObj(ocIndBlock), lk(this, otIndBlock), indLockMode(lmNL), links{nullptr, nullptr},
      ofP(nullptr), llfileP(nullptr), indDirty(0), beingFlushed(0), beingDestroyed(0),
      bufferP(nullptr), assignedIndDA() {
  lk.status = lkInvalid;
}

indBlockDesc::~indBlockDesc() { delete bufferP; }

Errno indBlockDesc::classInit() {
  reservations.init();
  return E_OK;
}

// Answers only for an attached descriptor, as it asks the owner's pointer. A system file's
// descriptor is judged by llfileP, others by ofP; with neither set the answer is false.
bool indBlockDesc::isPseudo() const {
  if (llfileP != nullptr) return llfileP->pseudoIbdP == this;
  return ofP != nullptr && ofP->metadata.pseudoIbdP == this;
}

// Takes objMutex itself, so the caller must not hold it. With wait false a conflicting lock is
// returned as an error at once, and neither the hold nor indLockMode changes. Each success needs
// one unlockLX.
Errno indBlockDesc::lockLX(bool wait) {
  ThMutexHolder h(&objMutex);
  if (Errno rc = lk.modify_lock_vorle(this, lmNL, lmLX, wait ? 0 : LKF_NOWAIT)) return rc;
  holdCount++;  // the lock's hold
  indLockMode = lmLX;
  return E_OK;
}

void indBlockDesc::unlockLX() {
  LOGASSERT(indLockMode != lmNL);
  // Cleared while the lock is still ours: after the unlock another thread may have set its own
  // mode here.
  indLockMode = lmNL;
  lk.unlock_vorle(this, lmLX);
}

// ---- Finding and attaching.

Errno indBlockDesc::findLocked(const ObjKey& key, StripeGroup* sg, int flags, indBlockDesc** out) {
  *out = nullptr;
  SharedHashTab* t = globalFS != nullptr ? globalFS->IndBlockHTP : nullptr;
  if (t == nullptr) return E_NOMEM;
  CacheObj* o = nullptr;
  // LO_CREAT makes a missing entry, so success doesn't mean that the block is attached to a file;
  // callers look at cached for that.
  if (Errno rc = t->lookupAndHold(&o, key, sg, LO_CREAT)) return rc;
  auto* d = static_cast<indBlockDesc*>(o);
  // Locked, then the lookup's hold dropped.
  Errno rc = d->lk.modify_lock_vorle(d, lmNL, lmLX, (flags & IBD_NOWAIT) ? LKF_NOWAIT : 0);
  if (rc == E_OK) {
    d->holdCount++;
    d->indLockMode = lmLX;
  }
  // The lock's hold was counted above before this one goes, so a locked descriptor is never
  // without a hold. After a failed lock only this hold is dropped.
  d->cacheObjReleM();
  if (rc == E_OK) *out = d;
  return rc;
}

Errno indBlockDesc::countAttach() {
  // Counted before it is compared, so that threads attaching together see each other. With a limit
  // of 100 and 2 pseudo descriptors, the 102nd attach passes and the 103rd must first steal one.
  if (gfs().nIndBlockDescsCached.fetch_add(1) + 1 <=
      gfs().maxIndBlockDescs + gfs().nPseudoIndBlockDescs.load())
    return E_OK;
  // stealDescriptor is entered with tabMutex held and releases it on each of its returns, so there
  // is no release here.
  gfs().IndBlockHTP->tabMutex.acquire();
  const Errno rc = stealDescriptor();
  // The attach won't happen, so its count is taken back; after a successful steal the count stays
  // for the caller's descriptor.
  if (rc != E_OK) gfs().nIndBlockDescsCached.fetch_sub(1);
  return rc;
}

uint32_t FileMetadata::inodeNumber() const {
  return ofP != nullptr ? static_cast<const CacheObj*>(ofP)->key.w[2] : 0;
}

Errno FileMetadata::getIndirectDescriptor(int level, int64_t index, int flags, indBlockDesc** out,
                                          int* created) {
  *out = nullptr;
  if (created != nullptr) *created = 0;
  indBlockDesc* d = nullptr;
  const ObjKey key = indBlockDesc::keyOf(indBlockHashKey1, inodeNumber(), level, index);
  // Leaves are tried first through the file's remembered one, which saves the table lookup.
  // E_NOENT from there only means that the shortcut did not fit; other errors, such as a lock
  // conflict under IBD_NOWAIT, go to the caller.
  if (level == INDLEV_LEAF) {
    const Errno rc = lockLastLeaf(key, flags, &d);
    if (rc == E_OK) {
      *out = d;
      return E_OK;
    }
    if (rc != E_NOENT) return rc;
  }
  if (Errno rc = indBlockDesc::findLocked(key, stripeGroup(), flags, &d)) return rc;
  if (d->cached) {
    LOGASSERT(d->llfileP == NULL);
    if (level == INDLEV_LEAF) {
      // lastLeafP is read and cleared under the file's mutex, so it is set under it too.
      ThMutexHolder h(&static_cast<CacheObj*>(ofP)->objMutex);
      if (d->ofP == ofP) lastLeafP = d;
    }
    *out = d;
    return E_OK;
  }
  // The lookup may just have made this entry. Without IBD_CREATE it stays unattached in the table
  // and the caller gets E_NOENT, with no lock left behind.
  if ((flags & IBD_CREATE) == 0) {
    d->unlockLX();
    return E_NOENT;
  }
  // Done before the descriptor is linked: on failure there is nothing to unlink. The stealer
  // passes over this descriptor because cached is still 0.
  if (Errno rc = indBlockDesc::countAttach()) {
    d->unlockLX();
    return rc;
  }
  if (created != nullptr) *created = 1;
  d->ofP = ofP;
  {
    ThMutexHolder h(&static_cast<CacheObj*>(ofP)->objMutex);
    // The list is circular with the anchor as its end, so inserting before the anchor appends:
    // anchor, A becomes anchor, A, d. No case for an empty list is needed.
    IndBlockLink* anchor = &indBlockList;
    d->links.prevIndBlockP = anchor->prevIndBlockP;
    d->links.nextIndBlockP = anchor;
    anchor->prevIndBlockP->nextIndBlockP = &d->links;
    anchor->prevIndBlockP = &d->links;
    // Tells a walk in progress that its saved next link may be stale, which makes ibNext start
    // again from the anchor.
    indListChangeCount++;
    // The hold and cached change together under the descriptor's mutex, taken inside the file's;
    // whoever sees cached set can rely on the owner's hold.
    d->objMutex.acquire();
    d->cacheObjHoldM();  // the owner's hold
    d->cached = 1;
    d->objMutex.release();
    if (level == INDLEV_LEAF) lastLeafP = d;
  }
  *out = d;
  return E_OK;
}

Errno FileMetadata::lockLastLeaf(const ObjKey& key, int flags, indBlockDesc** out) {
  *out = nullptr;
  CacheObj* of = ofP;
  of->objMutex.acquire();
  indBlockDesc* d = lastLeafP;
  if (d == nullptr || !(d->key == key)) {
    of->objMutex.release();
    return E_NOENT;
  }
  // Attached, so alive: held before the file's mutex goes (the order of
  // the attach, file then descriptor).
  d->objMutex.acquire();
  d->cacheObjHoldM();
  of->objMutex.release();
  const Errno rc = d->lk.modify_lock_vorle(d, lmNL, lmLX, (flags & IBD_NOWAIT) ? LKF_NOWAIT : 0);
  // The hold kept the object alive during the wait for the lock, but not its attachment, so the
  // owner and key are compared again under the lock.
  bool same = false;
  if (rc == E_OK) {
    d->holdCount++;
    d->indLockMode = lmLX;
    // Detached, or taken for another block, while it was being locked.
    same = d->cached && d->ofP == ofP && d->llfileP == nullptr && d->key == key;
  }
  d->cacheObjReleM();
  if (rc != E_OK) return rc;
  if (!same) {
    d->unlockLX();
    return E_NOENT;
  }
  *out = d;
  return E_OK;
}

void FileMetadata::releaseIndirectBlock(indBlockDesc* d) { d->unlockLX(); }

void FileMetadata::deleteIndirectBlock(indBlockDesc* d) {
  // The caller holds the descriptor's lock and has already cleared the block's disk address; only
  // then may the descriptor be detached.
  LOGASSERT(d->assignedIndDA.isNULL());
  d->cleanIndBlockDesc(1);
  if (d == pseudoIbdP) {
    pseudoIbdP = nullptr;
    // The detach above has already lowered the count of attached descriptors. Lowering the pseudo
    // allowance after it keeps overLimit from seeing a smaller limit with the old count.
    gfs().nPseudoIndBlockDescs.fetch_sub(1);
  }
  d->unlockLX();
}

Errno FileMetadata::invalidateIndirectBlock(int64_t leafIndex) {
  indBlockDesc* d = nullptr;
  // Without IBD_CREATE, so a leaf with no attached descriptor gives E_NOENT and nothing is made
  // for it.
  if (Errno rc = getIndirectDescriptor(INDLEV_LEAF, leafIndex, 0, &d, nullptr)) return rc;
  {
    ThMutexHolder h(&d->objMutex);
    // Only the lock status changes: the descriptor stays attached and keeps its buffer and its
    // address.
    d->lk.status = lkInvalid;
  }
  d->unlockLX();
  return E_OK;
}

// ---- Detaching.

Errno indBlockDesc::cleanIndBlockDesc(unsigned doneFlags) {
  // The caller holds the LX lock. Its hold keeps the object alive when the owner's hold is dropped
  // below, so the caller can still unlock it afterwards.
  StripeGroup* sg = sgP;
  const bool panicked = sg != nullptr && sg->isPanicked();
  // A dirty block would lose its changes here, so it must have been written first; only a panicked
  // file system lets them go.
  if (!panicked) LOGASSERT((indDirty.load() & 1) == 0);
  if (ofP != nullptr && sg != nullptr && sg->lfP != nullptr && !panicked) {
    // The order matters: doneUpdate settles doneLsn, the file's metadata takes it over, and only
    // then does logger.cleanup below clear the logger.
    logger.doneUpdate(doneFlags);
    ofP->metadata.updateMaxStolenDoneLsn(logger.doneLsn);
  }
  {
    ThMutexHolder h(&objMutex);
    lk.status = lkInvalid;
  }
  indDirty.store(0);
  leafUses.store(0, std::memory_order_relaxed);
  beingFlushed = 0;
  beingDestroyed = 0;
  assignedIndDA = fsDiskAddr();
  logger.cleanup(panicked ? 1 : 0);
  // The descriptor owns its buffer. stealIndirect sets bufferP to null when the buffer manager
  // takes the buffer, so that it isn't deleted here as well.
  delete bufferP;
  bufferP = nullptr;
  // A descriptor that was never attached has no list entry, count or owner's hold to give back;
  // resetting its fields is all it needs.
  if (!cached) return E_OK;
  if (LLOpenFile* llf = llfileP) {
    // A system file's descriptor: on the file's own list.
    LOGASSERT(links.nextIndBlockP != NULL);
    {
      ThMutexHolder h(&llf->indListMutex);
      links.prevIndBlockP->nextIndBlockP = links.nextIndBlockP;
      links.nextIndBlockP->prevIndBlockP = links.prevIndBlockP;
      links = {nullptr, nullptr};
      llf->LLindListChangeCount++;
      llfileP = nullptr;
    }
    objMutex.acquire();
    cached = 0;
    gfs().nIndBlockDescsCached.fetch_sub(1);
    cacheObjReleM();  // the list's hold
    return E_OK;
  }
  OpenFile* of = ofP;
  LOGASSERT(of != NULL && links.nextIndBlockP != NULL);
  {
    ThMutexHolder h(&static_cast<CacheObj*>(of)->objMutex);
    links.prevIndBlockP->nextIndBlockP = links.nextIndBlockP;
    links.nextIndBlockP->prevIndBlockP = links.prevIndBlockP;
    links = {nullptr, nullptr};
    of->metadata.indListChangeCount++;
    // Cleared in the same hold of the file's mutex as the unlinking: lockLastLeaf treats whatever
    // it finds here as attached and therefore alive.
    if (of->metadata.lastLeafP == this) of->metadata.lastLeafP = nullptr;
    ofP = nullptr;
    llfileP = nullptr;
  }
  objMutex.acquire();
  cached = 0;
  gfs().nIndBlockDescsCached.fetch_sub(1);
  cacheObjReleM();  // the owner's hold
  return E_OK;
}

void FileMetadata::discardIndirects(int64_t first, int64_t last, unsigned dittoOnly) {
  CacheObj* of = ofP;
  // Both ends of the range belong to it: first 4 and last 7 take blocks 4 and 7 and leave 3 and 8.
  // With dittoOnly, blocks in the range whose address is not a ditto stay attached.
  of->objMutex.acquire();
  indBlockIterator it;
  it.ibReset(&indBlockList, &indListChangeCount);
  while (indBlockDesc* d = it.ibNext()) {
    const int64_t index = d->getIndex();
    if (index < first || index > last || (dittoOnly && !d->assignedIndDA.isDITTO())) {
      d->cacheObjReleM();  // the iterator's hold; takes and releases d's mutex
      continue;
    }
    // lockLX takes the descriptor's mutex and the detach takes the file's, so both are let go
    // first. The iterator's hold keeps d alive meanwhile.
    d->objMutex.release();
    of->objMutex.release();
    if (d->lockLX(true) == E_OK) {
      // Another thread may have detached it before the lock was granted; then there is nothing to
      // clean, and the change count must not be lowered either.
      if (d->cached) {
        d->cleanIndBlockDesc(0);
        if (d == pseudoIbdP) {
          gfs().nPseudoIndBlockDescs.fetch_sub(1);
          pseudoIbdP = nullptr;
        }
        // The detach's change is undone: the walk goes on instead of
        // starting again.
        of->objMutex.acquire();
        indListChangeCount--;
        of->objMutex.release();
      }
      d->unlockLX();
    }
    d->objMutex.acquire();
    d->cacheObjReleM();
    // ibNext reads the list and its change count, so the file's mutex is held again before the
    // loop asks for the next descriptor.
    of->objMutex.acquire();
  }
  of->objMutex.release();
}

// ---- The iterator.

void indBlockIterator::ibReset(IndBlockLink* anchor, int32_t* changeCount) {
  // The caller holds the mutex that guards the list, here and at every ibNext; it may let go of it
  // in between, which is what the change count is for.
  anchor_ = anchor;
  count_ = changeCount;
  seen_ = *changeCount;
  next_ = anchor->nextIndBlockP;
}

indBlockDesc* indBlockIterator::ibNext() {
  // After a change next_ may lie in a detached descriptor, whose links are null, so the walk
  // begins again at the anchor. A caller can therefore meet the same descriptor twice and must
  // cope with that.
  if (*count_ != seen_) {
    seen_ = *count_;
    next_ = anchor_->nextIndBlockP;
  }
  if (next_ == anchor_ || next_ == nullptr) return nullptr;
  indBlockDesc* d = descOfLink(next_);
  // Advanced before d is handed out, so the caller may detach d without losing the walk's place.
  next_ = next_->nextIndBlockP;
  d->objMutex.acquire();
  d->cacheObjHoldM();
  return d;  // with its mutex: the caller drops the hold through cacheObjReleM
}

// ---- Writing.

namespace {

// The block's length as the I/O and the logger take it, in sectors: a 16384-byte block with
// 512-byte sectors gives 32.
int indSectors(const StripeGroup* sg) { return sg->sgDesc.indirectBlockSize / sg->sgDesc.sectorSize; }

Errno writeThroughFS(indBlockDesc* d, int flags) {
  StripeGroup* sg = d->sgP;
  if (sg == nullptr || d->bufferP == nullptr) return E_INVAL;
  return sg->directioFSDA(d->assignedIndDA, indSectors(sg), 0, flags, d->bufferP->getDataP(),
                          nullptr, int32_t(d->key.w[1]), d->getIndex());
}

}  // namespace

// Both writeIndirect and the log-wrap write reach the disk through this pointer, so replacing it
// redirects both.
Errno (*indBlockWrite)(indBlockDesc* d, int flags) = writeThroughFS;

// Brackets the disk write with the logger's beginWrite and endWrite. The dirty bit is left alone:
// the caller clears it after success.
Errno FileMetadata::writeIndirect(indBlockDesc* d, int flags) {
  StripeGroup* sg = stripeGroup();
  if (sg != nullptr && sg->isPanicked()) return E_PANIC;
  LogFile* lf = sg != nullptr ? sg->lfP : nullptr;
  if (lf != nullptr) {
    // The block's logger names the inode that owns it, as its updates do.
    if (Errno rc = d->logger.beginWrite(lf, IndirectBlock, int(inodeNumber()), 0, 0, inodeDAm,
                                        &d->assignedIndDA, indSectors(sg)))
      return rc;
  }
  const Errno rc = indBlockWrite(d, flags);
  if (lf != nullptr) {
    // Called after a failed write too, so that each beginWrite is matched. The write's own error
    // is the one returned; endWrite's result counts only when the write succeeded.
    const Errno end = d->logger.endWrite(rc, 1);
    if (rc == E_OK) return end;
  }
  return rc;
}

Errno indBlockDesc::writeIndForLogWrapCB(void* desc, ::Buffer*) {
  return static_cast<indBlockDesc*>(desc)->writeIndForLogWrap();
}

Errno indBlockDesc::writeIndForLogWrap() {
  // Writes through indBlockWrite directly, without writeIndirect's beginWrite and endWrite. The
  // block must be valid, dirty and have an allocated address.
  LOGASSERT(lk.status == lkValid && (indDirty.load() & 1) && assignedIndDA.isALLOC());
  Errno rc = indBlockWrite(this, 0);
  if (llfileP != nullptr) {
    // A system file's block: every replica is written or the error stands.
    if (rc == E_DISK_DOWN) rc = E_OK;
    if (rc == E_OK) indDirty.fetch_and(~1u);
    return rc;
  }
  if (rc == E_DISK_DOWN || rc == E_TOO_MANY_UNAVAIL) {
    // The replicas that missed the write are logged before anything is called written. With that
    // logged, E_DISK_DOWN counts as success, while E_TOO_MANY_UNAVAIL is still returned and the
    // block stays dirty.
    if (Errno m = ofP->metadata.logMissingUpdate(16, 1)) return m;
    if (rc == E_DISK_DOWN) rc = E_OK;
  }
  if (rc == E_OK) {
    // Bit 0 is the dirty flag and the other bits are kept: 5 becomes 4. The loop ends with bit 0
    // set in was only if this thread cleared it, so dirtyIndBufs drops once for each dirty block,
    // however many threads try.
    uint32_t was = indDirty.load();
    while ((was & 1) && !indDirty.compare_exchange_weak(was, was & ~1u)) {
    }
    if (was & 1) ofP->metadata.dirtyIndBufs.fetch_sub(1);
  }
  return rc;
}

namespace {

// Written as recycling and stealing write a dirty block; false when the
// write failed (and did not panic the file system).
Errno writeDirty(indBlockDesc* d) {
  // The caller holds the descriptor's lock and the block is attached to one of the two kinds of
  // file. On an error the dirty bit stays set, so the block can be written later.
  LOGASSERT(d->assignedIndDA.isALLOC());
  if (d->llfileP != nullptr) {
    const Errno rc = d->llfileP->writeIndirect(d, 0);
    if (rc == E_OK) d->indDirty.fetch_and(~1u);
    return rc;
  }
  const Errno rc = d->ofP->metadata.writeIndirect(d, 0);
  if (rc != E_OK) return rc;
  uint32_t was = d->indDirty.load();
  while ((was & 1) && !d->indDirty.compare_exchange_weak(was, was & ~1u)) {
  }
  if (was & 1) d->ofP->metadata.dirtyIndBufs.fetch_sub(1);
  return E_OK;
}

}  // namespace

// ---- Flushing.

Errno FileMetadata::flushIndirects(int flags) {
  OpenFile* of = ofP;
  if (of == nullptr || inode.status() == InodeDeleted || !of->mnodeStatusIs(ACTIVE_MN)) return E_OK;
  // The role held from its check to the last block's write: a block
  // written after another node took the role over would overwrite what the
  // new metanode writes. The role gone, nothing is written, as on any node
  // that is not the metanode; held by another thread of this node, the
  // blocks stay dirty for a later flush.
  OpenFile::MnodeWork how;
  return of->runAsMetanode(ACTIVE_MN, &how, [this, of, flags] { return flushIndirectsHeld(of, flags); });
}

Errno FileMetadata::flushIndirectsHeld(OpenFile* of, int flags) {
  // FF_INODE without FF_DATA_ONLY writes the dirty blocks in place; any other combination only
  // forces the log as far as their last updates.
  const bool write = (flags & FF_INODE) && !(flags & FF_DATA_ONLY);
  int64_t maxLsn = 0;
  Errno rc = E_OK;
  of->objMutex.acquire();
  indBlockIterator it;
  it.ibReset(&indBlockList, &indListChangeCount);
  while (indBlockDesc* d = it.ibNext()) {
    if (d == pseudoIbdP) {
      // Its pointers are the inode's: they go with the inode's write.
      if (d->indDirty.fetch_and(~1u) & 1) {
        dirtyIndBufs.fetch_sub(1);
        // The inode must be dirty for its write to happen, and that write carries the pointers
        // whose dirty bit was just cleared.
        if (inodeDirtyCount.load() == 0) setInodeDirtyAndVerify(0);
      }
      d->cacheObjReleM();
      continue;
    }
    if (!write) {
      // The changes stay in the log, which is forced past them.
      if (d->indDirty.load() & 1) {
        ThMutexHolder h(&UpdateLogger::classMutex);
        // Keeps the highest number, since one force covers all lower ones: blocks last updated at
        // 40, 70 and 55 need a single force to 70.
        if (d->logger.lastUpdateLsn > maxLsn) maxLsn = d->logger.lastUpdateLsn;
      }
      d->cacheObjReleM();
      continue;
    }
    d->objMutex.release();
    of->objMutex.release();
    rc = d->lockLX(true);
    if (rc == E_OK) {
      // Looked at again under the lock: while no mutex was held the block may have been detached,
      // attached elsewhere or written by another thread.
      if (d->cached && d->ofP == of && (d->indDirty.load() & 1)) rc = writeDirty(d);
      d->unlockLX();
    }
    d->objMutex.acquire();
    d->cacheObjReleM();
    // Leaves with neither mutex held and the iterator's hold dropped; the blocks not yet reached
    // stay dirty.
    if (rc != E_OK) return rc;
    of->objMutex.acquire();
  }
  of->objMutex.release();
  const StripeGroup* sg = stripeGroup();
  LogFile* lf = sg != nullptr ? sg->lfP : nullptr;
  // maxLsn is still 0 when blocks were written in place or none was dirty, and then the log needs
  // no force.
  if (maxLsn == 0 || lf == nullptr) return E_OK;
  ThMutexHolder h(&lf->mutex);
  return lf->forceHaveLock(maxLsn);
}

// ---- Taking back.

Errno indBlockDesc::stealDescriptor() {
  // Entered with tabMutex held, which guards the LRU lists; it is released before each return and
  // around recycling and sleeping.
  SharedHashTab* t = gfs().IndBlockHTP;
  const HiResTime start = indStealClock.now();
  for (int pass = 0;; pass++) {
    // Bounds one pass to about one turn of the list, as each step moves the entry it looked at to
    // the tail: A, B, C becomes B, C, A.
    const int n = gfs().nIndBlockDescsCached.load();
    for (int i = 0; i < n; i++) {
      BaseCacheObj* head = &t->lruHead[0];
      BaseCacheObj* o = head->lruNextP;
      if (o == nullptr || o == head) break;
      // To the tail of list 0: the search rotates.
      if (o->listNo() < LruListCount) {
        o->lruPrevP->lruNextP = o->lruNextP;
        o->lruNextP->lruPrevP = o->lruPrevP;
        t->lruCount[o->listNo()]--;
      }
      o->lruPrevP = head->lruPrevP;
      o->lruNextP = head;
      head->lruPrevP->lruNextP = o;
      head->lruPrevP = o;
      o->setList(0);
      t->lruCount[0]++;
      auto* d = static_cast<indBlockDesc*>(static_cast<CacheObj*>(o));
      if (d->cached) {
        d->objMutex.acquire();
        // Held while tabMutex still protects the entry, because recycling locks the descriptor and
        // may write its block, which must not happen under the table's mutex.
        d->cacheObjHoldM();
        d->objMutex.release();
        t->tabMutex.release();
        d->recycleIndBlockDesc(pass);
        d->objMutex.acquire();
        d->cacheObjReleM();
        t->tabMutex.acquire();
      }
      // Tested after each entry, recycled or not: a detach by another thread also brings the count
      // back within the limit.
      if (!overLimit()) {
        t->tabMutex.release();
        return E_OK;
      }
    }
    // Passes 1 to 4 follow each other without a pause, 5 to 99 end with 50 ms, and later ones with
    // a second each. From the sixth pass on, an empty list 0 ends the search with E_NOMEM.
    const int done = pass + 1;
    if (done > 5 && t->lruCount[0] == 0) {
      t->tabMutex.release();
      return E_NOMEM;
    }
    if (done >= 5 && done <= 99) {
      t->tabMutex.release();
      indStealClock.sleep(ShortSleepMs, "StealIndBlockDesc loop wrapping, short sleep");
      t->tabMutex.acquire();
    } else if (done >= 100) {
      const HiResTime now = indStealClock.now();
      // Only checked from pass 100 on; 1320 seconds are the 22 minutes of the message, and exactly
      // 1320 elapsed still goes on.
      if (now.seconds - start.seconds > StealGiveUpSeconds)
        indStealClock.fatal("More than 22 minutes searching for an indirect block descriptor to steal");
      t->tabMutex.release();
      indStealClock.sleep(LongSleepMs, "StealIndBlockDesc loop wrapping, long sleep");
      t->tabMutex.acquire();
    }
  }
}

void indBlockDesc::recycleIndBlockDesc(int) {
  // Never waits: a descriptor in use is left for a later turn of the stealer, which also avoids
  // waiting for one that the stealing thread itself has locked.
  if (lockLX(false) != E_OK) return;
  const bool pageBuffer =
      bufferP != nullptr && bufferP->getMemArea() == bufmgr::Buffer::areaPagePool;
  // All of this is tested under the lock, as the stealer picked the descriptor without it and its
  // state may have changed since.
  if (!cached || beingFlushed || beingDestroyed || !pageBuffer || isPseudo() ||
      (ofP == nullptr && llfileP == nullptr)) {
    unlockLX();
    return;
  }
  // A block that can't be written keeps its descriptor, buffer and dirty bit; the stealer moves on
  // to the next one.
  if ((indDirty.load() & 1) && writeDirty(this) != E_OK) {
    unlockLX();
    return;
  }
  if (LLOpenFile* llf = llfileP) {
    // Its parent still names the block: the descriptor is found again.
    indDirty.store(0);
    assignedIndDA = fsDiskAddr();
    llf->LLindStealCount++;
  }
  cleanIndBlockDesc(0);
  unlockLX();
}

Errno indBlockDesc::stealIndirect(bufmgr::Buffer* buf, int cleanOnly, int ignoreHistory,
                                  uint16_t* histIndex) {
  // A cheap look before locking; the same flags are tested again under the lock, where the answer
  // counts.
  if (beingFlushed || beingDestroyed) return E_WOULDBLOCK;
  if (Errno rc = lockLX(false)) return rc;
  Errno rc = E_OK;
  // The buffer manager chose the buffer without this lock, so the descriptor may have lost or
  // replaced it by now.
  if (bufferP != buf) {
    rc = E_NOENT;
  } else if (beingFlushed || beingDestroyed || isPseudo() ||
             (ofP != nullptr && ofP->mappedRW && getIndLevel() == INDLEV_LEAF)) {
    rc = E_WOULDBLOCK;
  } else if (cleanOnly && (indDirty.load() & 1)) {
    rc = E_BUSY;
  } else {
    StripeGroup* sg = sgP;
    const uint32_t gen = ofP != nullptr      ? ofP->metadata.inode.generation
                         : llfileP != nullptr ? llfileP->hdr()->generation.get()
                                              : 0;
    // The last part packs two key words into 64 bits: w[2] = 5 and w[3] = 9 give 0x500000009. The
    // cast comes before the shift, which would otherwise lose the upper word.
    buf->key = bufmgr::ReaccessKey(sg != nullptr ? sg->localId : 0, gen,
                                   int(key.w[1]), uint64_t(key.w[2]) << 32 | key.w[3]);
    bufmgr::PageAllocator* pa = bufmgr::PagePoolP.load();
    // A buffer whose key is found in the history is spared with E_BUSY, unless the caller says to
    // ignore the history.
    if (!ignoreHistory && pa != nullptr && pa->historyP != nullptr &&
        pa->historyP->find(buf->key, 0, histIndex)) {
      rc = E_BUSY;
    } else {
      if ((indDirty.load() & 1) && (ofP != nullptr || llfileP != nullptr)) {
        const Errno w = writeDirty(this);
        // A failed write panics the file system; the buffer goes either way.
        if (w != E_OK && w != E_PANIC && sg != nullptr) sg->SGPanic(w, __FILE__, __LINE__);
        indDirty.store(0);
      }
      {
        ThMutexHolder h(&objMutex);
        lk.status = lkInvalid;
      }
      // The buffer now belongs to the caller. The descriptor stays attached with its address, but
      // its lock status is invalid, so its former content no longer counts as valid.
      bufferP = nullptr;
      if (llfileP != nullptr) llfileP->LLindStealCount++;
    }
  }
  unlockLX();
  return rc;
}

int StealIndBlockBufferCallback(bufmgr::Buffer* buf, CacheObj* owner, int stealFlags, int pass,
                                uint16_t* seq) {
  // Pass 0 respects the access history; later passes ignore it, so that a search which found too
  // little can take those buffers too.
  return static_cast<indBlockDesc*>(owner)->stealIndirect(buf, stealFlags & StealCleanOnly,
                                                           pass != 0, seq);
}

// ---- Reservations.

void indBlockDesc::GetDescriptorReservation(int n) { reservations.get(n); }
void indBlockDesc::ReleaseDescriptorReservation(int n) { reservations.release(n); }
int indBlockDesc::reservedNow() { return reservations.reservedNow(); }
int indBlockDesc::reservationWaiters() { return reservations.waiters(); }

// ---- The table.

namespace {

Errno fetch(SharedHashTab*, CacheObj*, uint16_t, LockModeEnum, int, void*, int) {
  logAssertFailed(0, __FILE__, __LINE__, 0, 0, 0, nullptr, "IndBlockHashTab::fetch called");
}

CacheObj* newEntry(SharedHashTab*) {
  void* p = sharedAlloc(sizeof(indBlockDesc), mdLong, muFsIndBlockDesc);
  // Built in place in shared memory, so deleteEntry must run the destructor itself and free with
  // the same muFsIndBlockDesc. Without memory the null goes back to the table.
  return p != nullptr ? new (p) indBlockDesc() : nullptr;
}

void deleteEntry(SharedHashTab*, CacheObj* o) {
  auto* d = static_cast<indBlockDesc*>(o);
  // An entry may go only after its address was reset, as cleanIndBlockDesc does; an address still
  // set would mean a block dropped without being detached.
  LOGASSERT(d->assignedIndDA.isNULL());
  d->~indBlockDesc();
  sharedFree(o, muFsIndBlockDesc);
}

// Filled by position: the entries must keep the order of SharedHashClassOps's members, with null
// for the operations this class doesn't supply.
constexpr SharedHashClassOps indBlockOps = {fetch,   nullptr, newEntry, deleteEntry, nullptr,
                                            nullptr, nullptr, nullptr,  nullptr,     nullptr,
                                            nullptr, nullptr, nullptr};

}  // namespace

void registerIndBlockClass() {
  // The table's code finds the lock inside an object by this offset, so it is computed from the
  // member and follows any change of the layout.
  registerObjType(ocIndBlock, otIndBlock, offsetof(indBlockDesc, lk), 0);
  SharedHashTab::setClassOps(ocIndBlock, &indBlockOps);
  bufmgr::setStealCallback(bufmgr::StealIndBlock, StealIndBlockBufferCallback);
  bufmgr::setStealCallback(bufmgr::StealLLIndBlock, StealLLIndBlockBufferCallback);
}
