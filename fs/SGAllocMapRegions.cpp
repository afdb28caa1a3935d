// Reaching a region: finding and locking it, installing the manager's view
// of it, releasing it after use, and the use count that keeps it alive
// while its lock is dropped. The lists it sits on. Lock order at the top of
// fs/SGAllocMapRegions.h.

#include "fs/SGAllocMapRegions.h"

#include <cstdlib>

#include "classes/basic/LogAssert.h"
#include "lockmgr/SharedHashTab.h"

namespace {

// The map whose alloc mutex the calling thread holds, if any.
thread_local const SGAllocMapRegions* mainHolder = nullptr;

// Status bits that a grant clears in the cached status (F, D, C, P, B, S).
constexpr uint32_t GrantClearedBits =
    AllocFlagF | AllocFlagD | AllocFlagC | AllocFlagP | AllocFlagB | AllocFlagS;

}  // namespace

// ---- Lists.

void AllocRegionList::enqueueTail(AllocRegion* r) {
  AllocRegionLinks& l = r->*links;
  l.next = nullptr;
  l.prev = tail;
  if (tail != nullptr) (tail->*links).next = r; else head = r;
  tail = r;
  count++;
  changeCount++;
}

// A region put at the head comes before all others, so a free-list search that starts at it
// reaches every region on the list.
void AllocRegionList::enqueueHead(AllocRegion* r) {
  AllocRegionLinks& l = r->*links;
  l.prev = nullptr;
  l.next = head;
  if (head != nullptr) (head->*links).prev = r; else tail = r;
  head = r;
  count++;
  changeCount++;
}

// The region must be on this list. One on no list has two null links, so taking it out would set
// head and tail to null and lose the whole list; listRemoveM tests the membership bit first for
// that reason.
void AllocRegionList::dequeue(AllocRegion* r) {
  AllocRegionLinks& l = r->*links;
  if (l.prev != nullptr) (l.prev->*links).next = l.next; else head = l.next;
  if (l.next != nullptr) (l.next->*links).prev = l.prev; else tail = l.prev;
  // The links are cleared here, so a walk that may dequeue the region it visits has to fetch the
  // next one beforehand.
  l = AllocRegionLinks{};
  count--;
  changeCount++;
}

SGAllocMapRegions::SGAllocMapRegions(StripeGroup* g, uint32_t idWord0, uint32_t idWord1,
                                     uint32_t regions, SGAllocMapCalls* c)
    : calls(c), sg(g), fsIdWord0(idWord0), fsIdWord1(idWord1), nRegions(regions) {
  allocMutex.init(MutexNameSGAllocMapAlloc);
  deallocMutex.init(MutexNameSGAllocMapDealloc);
  statsMutex.init(MutexNameSGAllocMapStats);
  // All four conditions are tied to the alloc mutex: a wait on any of them lets that mutex go and
  // has it again on return.
  regionWaitCond.init(&allocMutex, CondvarNameAllocRegionWait);
  acquirePendingCond.init(&allocMutex, CondvarNameAllocAcquirePending);
  freeInfoCond.init(&allocMutex, CondvarNameAllocRegionFreeInfo);
  acquireRegionCond.init(&allocMutex, CondvarNameAllocAcquireRegion);
}

// The holder is one pointer per thread, so it can record the alloc mutex of one map at a time. It
// is right only while the mutex is taken and released through lockMain, tryLockMain and
// unlockMain.
bool SGAllocMapRegions::mainHeldByMe() const { return mainHolder == this; }

void SGAllocMapRegions::lockMain() {
  allocMutex.acquire();
  mainHolder = this;
}

bool SGAllocMapRegions::tryLockMain() {
  if (!allocMutex.tryAcquire()) return false;
  mainHolder = this;
  return true;
}

void SGAllocMapRegions::unlockMain() {
  LOGASSERT(mainHolder == this);
  mainHolder = nullptr;
  allocMutex.release();
}

// The bit in flags is the record of membership. The callers test it before adding, since a second
// enqueue would overwrite links that are in use.
void SGAllocMapRegions::listAddM(AllocRegionList& l, AllocRegion* r, uint32_t bit, bool atHead) {
  if (atHead) l.enqueueHead(r); else l.enqueueTail(r);
  r->flags |= bit;
}

void SGAllocMapRegions::listRemoveM(AllocRegionList& l, AllocRegion* r, uint32_t bit) {
  if ((r->flags & bit) == 0) return;
  l.dequeue(r);
  r->flags &= ~bit;
}

// The owned and remote lists share the pair ownLinks, so a region may be on one of them at most. A
// region on either is left where it is; to change sides it must be removed first, as
// takeOverInfoMM does.
void SGAllocMapRegions::addRegionToOwnedListM(AllocRegion* r) {
  if ((r->flags & (RgOwned | RgRemote)) != 0) return;
  listAddM(ownedList, r, RgOwned, true);
  addRegionToFreeListM(r, true);
  // Without a status from the manager there is no limit yet to hold to.
  if (ownedMax > 0 && ownedList.count > ownedMax) startReduceOwnedHelperThreadM();
}

void SGAllocMapRegions::addRegionToRemoteListM(AllocRegion* r) {
  if ((r->flags & (RgOwned | RgRemote)) != 0) return;
  listAddM(remoteList, r, RgRemote, true);
  if (remoteMax > 0 && remoteList.count > remoteMax) startReduceRemoteHelperThreadM();
}

void SGAllocMapRegions::removeRegionFromOwnedListM(AllocRegion* r) { listRemoveM(ownedList, r, RgOwned); }
void SGAllocMapRegions::removeRegionFromRemoteListM(AllocRegion* r) {
  listRemoveM(remoteList, r, RgRemote);
}

// A region with valid figures and no free space stays off the list, while one with invalid figures
// goes on, since its space is unknown. The validity and masks a region has when it enters must be
// the ones it has when it leaves, or be changed together with the counts, because removal
// subtracts by them.
void SGAllocMapRegions::addRegionToFreeListM(AllocRegion* r, bool atHead) {
  if (r->flags & (RgFree | RgOnAlloc | RgAdded | RgBeingDeleted)) return;
  const bool valid = r->dataValid();
  if (r->info.freeData <= 0 && r->info.freeMeta <= 0 && valid) return;
  listAddM(freeList, r, RgFree, atHead);
  // With a stale list version the region is linked but not counted; rebuildFreeListM counts the
  // list afresh.
  if (freeListVersion != calls->dataVersion()) return;
  if (!valid) {
    invalidCount++;
    if (atHead || invalidRep == nullptr) invalidRep = r;
    return;
  }
  // A region counts once per group in count, and separately for data and metadata. With dataFgMask
  // 0x5 and metaFgMask 0x4, groups 0 and 2 each gain one in count and dataCount, and group 2 alone
  // gains one in metaCount.
  const uint32_t groups = r->info.dataFgMask | r->info.metaFgMask;
  for (int g = 0; g < 32; g++) {
    const uint32_t bit = 1u << g;
    if ((groups & bit) == 0) continue;
    FreeListGroup& fg = freeFG[g];
    if (fg.count++ == 0) availFG |= bit;
    // The representative is where a search for the group starts, so no region of the group may lie
    // before it. A region added at the head takes the place over; one added at the tail takes it
    // only when there was none.
    if (atHead || fg.rep == nullptr) fg.rep = r;
    if (r->info.dataFgMask & bit) {
      fg.dataCount++;
      freeDataFG |= bit;
    }
    if (r->info.metaFgMask & bit) {
      fg.metaCount++;
      freeMetaFG |= bit;
    }
  }
}

void SGAllocMapRegions::removeRegionFromFreeListM(AllocRegion* r) {
  if ((r->flags & RgFree) == 0) return;
  // Read before the removal clears the links. The successor may lack the group, but it is still a
  // valid place to start from, since the regions of the group that remain lie at or behind it.
  AllocRegion* successor = r->freeLinks.next;
  listRemoveM(freeList, r, RgFree);
  // No search starts at a region off the list, whatever its figures are
  // now: a group's start may have passed to it while it was not counted
  // there, and a deleted region would be taken up again.
  if (invalidRep == r) invalidRep = successor;
  for (FreeListGroup& fg : freeFG)
    if (fg.rep == r) fg.rep = successor;
  if (freeListVersion != calls->dataVersion()) return;
  if (!r->dataValid()) {
    if (--invalidCount == 0) invalidRep = nullptr;
    return;
  }
  const uint32_t groups = r->info.dataFgMask | r->info.metaFgMask;
  for (int g = 0; g < 32; g++) {
    const uint32_t bit = 1u << g;
    FreeListGroup& fg = freeFG[g];
    if (groups & bit) {
      if (--fg.count == 0) {
        availFG &= ~bit;
        fg.rep = nullptr;
      }
      if ((r->info.dataFgMask & bit) && --fg.dataCount == 0) freeDataFG &= ~bit;
      if ((r->info.metaFgMask & bit) && --fg.metaCount == 0) freeMetaFG &= ~bit;
    }
  }
}

// The caller sets the new bits in the region's masks, and this brings the counts into line, so
// that a later removal, which goes by the masks, subtracts what was added. A group outside 0 to 31
// or a stale list version leaves the counts alone.
void SGAllocMapRegions::updateRegionOnFreeListM(AllocRegion* r, int32_t g, bool isNew, bool gainedData,
                                                bool gainedMeta) {
  if (g < 0 || g >= 32 || freeListVersion != calls->dataVersion()) return;
  const uint32_t bit = 1u << g;
  FreeListGroup& fg = freeFG[g];
  if (fg.count == 0) {
    availFG |= bit;
    fg.rep = r;
  }
  if (isNew) {
    fg.count++;
    // The region may lie before the present representative, so the start goes back to the head. In
    // a list A, B, C with C as representative, B gaining the group makes A the start, and a search
    // then meets B before C.
    if (fg.rep != r) fg.rep = freeList.head;
  }
  if (gainedData) {
    if (fg.dataCount++ == 0) freeDataFG |= bit;
  }
  if (gainedMeta) {
    if (fg.metaCount++ == 0) freeMetaFG |= bit;
  }
}

void SGAllocMapRegions::rebuildFreeListM() {
  rebuildCount++;
  const int32_t current = calls->dataVersion();
  // Stale while the list empties, so that nothing is counted twice.
  freeListVersion = current - 1;
  while (freeList.head != nullptr) listRemoveM(freeList, freeList.head, RgFree);
  invalidCount = 0;
  invalidRep = nullptr;
  for (FreeListGroup& fg : freeFG) fg = FreeListGroup{};
  availFG = freeDataFG = freeMetaFG = 0;
  freeListVersion = current;
  // Each region is added at the head, which reverses the order: owned A, B, C gives free C, B, A.
  // Regions in a slot or being deleted are turned away by addRegionToFreeListM.
  for (AllocRegion* r = ownedList.head; r != nullptr; r = r->ownLinks.next) addRegionToFreeListM(r, true);
}

// ---- The use count.

void SGAllocMapRegions::unlockRegion(AllocRegion* r) {
  const LockModeEnum mode = r->heldMode;
  LOGASSERT(mode != lmNL);
  // The mode is cleared while the lock is still held, since the next holder writes the same field
  // as soon as it gets the lock.
  r->heldMode = lmNL;
  r->lk.unlock_vorle(r, mode);
}

void SGAllocMapRegions::holdAndUnlock(AllocRegion* r) {
  // The count goes up before the lock is dropped. In the other order a deleter could lock the
  // region in between, find it unused and delete it.
  r->inUse.fetch_add(1);
  unlockRegion(r);
}

// The count is lowered under the alloc mutex, so waitForInUseM cannot test it, miss the broadcast
// and then sleep. The broadcast comes at every lowering, not just at zero, and the waiters test
// again.
void SGAllocMapRegions::signalInUse(AllocRegion* r, int mainHeld) {
  if (!mainHeld) lockMain();
  const int32_t was = r->inUse.fetch_sub(1);
  LOGASSERT(was > 0);
  regionWaitCond.broadcast(E_OK);
  if (!mainHeld) unlockMain();
}

// The lock is taken before the use is given up, so the region is protected by one or the other
// throughout. The alloc mutex must not be held, because the lock may have to be waited for and
// signalInUse takes the mutex itself.
Errno SGAllocMapRegions::relockAndRelease(AllocRegion* r) {
  LOGASSERT(!mainHeldByMe());
  r->objMutex.acquire();
  const Errno rc = r->lk.modify_lock_vorle(r, lmNL, lmXW, 0);
  if (rc != E_OK) {
    r->objMutex.release();
    return rc;
  }
  r->holdCount++;  // the lock's hold
  r->objMutex.release();
  r->heldMode = lmXW;
  // Read while both the lock and the use are held. A region found deleted is unlocked again, and
  // the caller must not touch it after E_NOENT.
  const bool deleted = r->cached == 0;
  signalInUse(r, 0);
  if (deleted) {
    unlockRegion(r);
    return E_NOENT;
  }
  return E_OK;
}

// The region must be unlocked here: a user that ends through relockAndRelease needs the lock
// before it lowers the count, so a waiter that kept the lock would wait forever.
void SGAllocMapRegions::waitForInUseM(AllocRegion* r) {
  while (r->inUse.load() > 0) regionWaitCond.wait(0, "Wait for region inUse to complete");
}

// ---- lockRegion, initRegion, unlockAndDeleteRegion.

Errno SGAllocMapRegions::lockRegion(uint32_t regNo, int flags, uint32_t kind, AllocRegion** out) {
  *out = nullptr;
  // A number from a peer or a reply is bounded before a table entry is made.
  if (regNo >= nRegions) return E_INVAL;
  // A region lock is never waited for with a map mutex held.
  LOGASSERT(!mainHeldByMe());
  SharedHashTab* t = SharedHashTab::ofClass(ocAllocRegion);
  if (t == nullptr) return E_NOMEM;
  // The two id words keep equal region numbers of different file systems apart in the shared
  // table.
  const ObjKey key{{fsIdWord0, fsIdWord1, 0, regNo}};
  for (;;) {
    CacheObj* o = nullptr;
    if (Errno rc = t->lookupAndHold(&o, key, sg, LO_CREAT)) return rc;
    auto* r = static_cast<AllocRegion*>(o);
    const Errno rc = r->lk.modify_lock_vorle(r, lmNL, lmXW, 0);
    if (rc == E_OK) r->holdCount++;  // the lock's hold
    // The lookup's hold can go, since the one counted for the lock keeps the object while it is
    // locked.
    r->cacheObjReleM();
    if (rc != E_OK) return rc;
    r->heldMode = lmXW;
    if (r->cached == 0) {
      if ((flags & LockUninitOk) == 0) {
        unlockRegion(r);
        return E_NOENT;
      }
      *out = r;
      return E_OK;
    }
    // A relinquished region makes every caller wait. One merely being deleted holds up only
    // callers of kind accDeletion; others get it locked and must reckon with the deletion.
    if ((r->flags & RgRelinqed) || ((r->flags & RgBeingDeleted) && kind == accDeletion)) {
      if (calls->panicked()) {
        unlockRegion(r);
        return E_PANIC;
      }
      // The alloc mutex is taken before the region is unlocked, so that a broadcast made under it
      // cannot come before the wait has begun. After the wait the lookup starts over, since
      // nothing holds the old object for this thread.
      lockMain();
      unlockRegion(r);
      // Woken by the deletion's end, or by any other region's: look again.
      regionWaitCond.wait(0, "lockRegion: wait for region delete to complete");
      unlockMain();
      continue;
    }
    calls->setAccessTime(r, kind, 0);
    *out = r;
    return E_OK;
  }
}

// The region must be locked. It leaves its lists under the old view, the view is replaced, and it
// joins the list that fits the new owner, or neither when there is none.
void SGAllocMapRegions::takeOverInfoMM(AllocRegion* r, const uint64_t* amTime,
                                       const AllocRegionInfo* info) {
  const uint32_t me = calls->localNode();
  const uint32_t old = r->info.owner;
  removeRegionFromOwnedListM(r);
  removeRegionFromRemoteListM(r);
  // Its figures and masks are about to be replaced: it leaves the free
  // list's counts as it entered them.
  removeRegionFromFreeListM(r);
  const bool onDealloc = (r->flags2 & Rg2OnDealloc) != 0;
  if (old != AllocNoNode) {
    // The history moves back by one: with owner 5 and prevOwner 3, a new owner 7 leaves prevOwner
    // 5 and prevOwner2 3. An unknown owner is not recorded, so it does not push out a known one.
    if (r->prevOwner != AllocNoNode) r->prevOwner2 = r->prevOwner;
    r->prevOwner = old;
  }
  r->info = *info;
  r->amTime = amTime != nullptr ? *amTime : 0;
  r->info.status = amStatus(amStatusBits(r->info.status) & ~GrantClearedBits);
  if (r->info.owner == me) {
    addRegionToOwnedListM(r);
    calls->resetCursorAccess();
  } else if (r->info.owner != AllocNoNode) {
    addRegionToRemoteListM(r);
  }
  if (onDealloc && r->info.owner != old) calls->deallocOwnerChanged(r, old);
}

void SGAllocMapRegions::resetOwnerMM(AllocRegion* r) {
  removeRegionFromRemoteListM(r);
  const uint32_t old = r->info.owner;
  if (old != AllocNoNode) {
    if (r->prevOwner != AllocNoNode) r->prevOwner2 = r->prevOwner;
    r->prevOwner = old;
  }
  r->info.owner = AllocNoNode;
  // The owner is already AllocNoNode at this call, so the old one is passed along for the dealloc
  // list's counts.
  if ((r->flags2 & Rg2OnDealloc) != 0 && old != AllocNoNode) calls->deallocOwnerChanged(r, old);
}

bool SGAllocMapRegions::tryLockRegionMM(AllocRegion* r) {
  r->objMutex.acquire();
  // With LKF_NOWAIT a held lock gives an error instead of a wait. Waiting here could deadlock,
  // since the lock's holder may need the map mutexes this thread has.
  const Errno rc = r->lk.modify_lock_vorle(r, lmNL, lmXW, LKF_NOWAIT);
  if (rc == E_OK) r->holdCount++;  // the lock's hold
  r->objMutex.release();
  if (rc != E_OK) return false;
  r->heldMode = lmXW;
  return true;
}

int32_t SGAllocMapRegions::deallocNodeFailureMM(uint32_t node) {
  int32_t reset = 0;
  AllocRegion* next = nullptr;
  for (AllocRegion* r = remoteList.head; r != nullptr; r = next) {
    // Fetched first, because resetOwnerMM takes the region off the list and clears its links.
    next = r->ownLinks.next;
    if (r->info.owner != node || (r->flags2 & Rg2BeingFlushed) != 0) continue;
    // Never waited for with both mutexes held: a region another thread
    // holds finds its owner gone at its own next shipment.
    if (!tryLockRegionMM(r)) continue;
    if (r->cached != 0 && (r->flags & RgBeingDeleted) == 0) {
      resetOwnerMM(r);
      reset++;
    }
    unlockRegion(r);
  }
  return reset;
}

Errno SGAllocMapRegions::initRegion(uint32_t regNo, int32_t mgrCount, uint32_t kind,
                                    const uint64_t* amTime, const AllocRegionInfo* info,
                                    AllocRegion** out) {
  *out = nullptr;
  AllocRegion* r = nullptr;
  if (Errno rc = lockRegion(regNo, LockUninitOk, kind, &r)) return rc;
  const uint32_t me = calls->localNode();
  // A grant is the manager making this node the owner of a region it did not own before. Just this
  // case is checked against the manager count; news of another owner, or of a region already
  // owned, is not.
  const bool grant = info != nullptr && info->owner == me && (r->cached == 0 || r->info.owner != me);
  if (grant) {
    lockMain();
    calls->serializeAllocMgrRecovery();
    // Tested once the serialisation is held, since the count may change during the wait for it. A
    // grant sent under count 7 is refused when the map has reached 8, before anything in the
    // region is changed.
    if (mgrCount != mgrChangeCount) {
      calls->serializeAllocMgrRecoveryComplete();
      unlockMain();
      unlockRegion(r);
      return E_NOT_LEADER;
    }
  }
  if (r->cached == 0) {
    r->reset();
    r->allocMapP = this;
    r->info.region = regNo;
    const int32_t segs = calls->segmentsPerRegion();
    if (segs > 0) {
      r->segList = static_cast<AllocSegment**>(std::calloc(size_t(segs), sizeof(AllocSegment*)));
      // The region still has cached 0 here, so it stays uninitialised and a later initRegion
      // starts from the beginning.
      if (r->segList == nullptr) {
        if (grant) {
          calls->serializeAllocMgrRecoveryComplete();
          unlockMain();
        }
        unlockRegion(r);
        return E_NOMEM;
      }
      r->nSegs = segs;
    }
    calls->setAccessTime(r, kind, grant ? 1 : 0);
    r->objMutex.acquire();
    r->cacheObjHoldM();  // the cache hold, dropped when the region is deleted
    r->cached = 1;
    r->objMutex.release();
  }
  if (info != nullptr) {
    if (!grant) lockMain();
    // A view that names the owner already recorded changes nothing, so figures kept up to date
    // locally are not overwritten by the manager's.
    if (info->owner != r->info.owner) {
      deallocMutex.acquire();
      takeOverInfoMM(r, amTime, info);
      deallocMutex.release();
    }
    if (grant) calls->serializeAllocMgrRecoveryComplete();
    unlockMain();
  } else if (grant) {
    calls->serializeAllocMgrRecoveryComplete();
    unlockMain();
  }
  *out = r;
  return E_OK;
}

// Either way the region comes back unlocked, and the caller may not use it further. Any nonzero
// err leads to deletion even when the region is in local use.
Errno SGAllocMapRegions::unlockAndDeleteRegion(AllocRegion* r, Errno err, int mainHeld) {
  if (!mainHeld) lockMain();
  Errno rc = E_OK;
  const bool unused = (r->accessTypes & (accLocalAlloc | accLocalDealloc)) == 0 &&
                      r->inUse.load() == 0 && (r->flags & (RgOnAlloc | RgBeingDeleted)) == 0;
  if (err != E_OK || unused) {
    rc = prepareToDeleteRegionM(r, err, 0);
    // Another thread is already deleting the region, which serves the caller as well.
    if (rc == E_AGAIN) rc = E_OK;
  } else {
    addRegionToChangedListM(r);
    unlockRegion(r);
  }
  if (!mainHeld) unlockMain();
  return rc;
}

// ---- Free space after an allocation or a free.

void SGAllocMapRegions::updateFreeSpace(AllocRegion* r, int32_t disk, int32_t du, int32_t df) {
  const AllocDiskTable& dt = calls->disks();
  if (disk < 0 || disk >= dt.nDisks()) return;
  const AllocDiskInfo d = dt.disk(disk);
  if (!allocDiskEligible(d)) return;
  const bool isData = allocDiskDataUsable(d), isMeta = allocDiskMetaUsable(d);
  lockMain();
  calls->updateStatCounters(r, isData ? du : 0, isMeta ? du : 0);
  const int32_t current = calls->dataVersion();
  // Figures of an older data version are left alone, as makeDataValid will compute them anew. An
  // allocation comes with negative du or df and a free with positive ones.
  if (r->dataVersion == current) {
    if (isData) r->info.freeData += du;
    // Fragments count for metadata only. A free of du 32 and df 6 on a disk with both uses adds 32
    // to freeData and 38 to freeMeta.
    if (isMeta) r->info.freeMeta += int64_t(du + df);
    if (r->info.freeData < 0 || r->info.freeMeta < 0) {
      // The cached figures are wrong: recomputed by the next makeDataValid.
      // Off the list first, so that it leaves the counts it entered them.
      const bool wasFree = (r->flags & RgFree) != 0;
      removeRegionFromFreeListM(r);
      r->dataVersion = current - 1;
      if (wasFree) addRegionToFreeListM(r, true);
    }
  }
  // For a region in a slot the change goes to the slot's record further down, and its status and
  // masks stay as they are.
  if (r->dataVersion == current && (r->flags & RgOnAlloc) == 0) {
    uint32_t v = amStatusBits(r->info.status);
    const uint32_t bit = allocFGBit(d.failureGroup);
    const bool hadGroup = ((r->info.dataFgMask | r->info.metaFgMask) & bit) != 0;
    bool gainedData = false, gainedMeta = false;
    if (isData && du >= 1) {
      if ((v & 7) == 0) v |= 1;
      gainedData = (r->info.dataFgMask & bit) == 0;
      r->info.dataFgMask |= bit;
    }
    if (isMeta && du + df >= 1) {
      // The level is only lifted from zero to its lowest step; higher steps are set when the
      // figures are computed from the segments. On a metadata disk, du 0 and df 3 turn a status of
      // 0 into 0x90: level 1 in bits 4 to 6 and the fragment bit 7.
      if (((v >> 4) & 7) == 0) v |= 1u << 4;
      if (df > 0) v |= 1u << 7;
      gainedMeta = (r->info.metaFgMask & bit) == 0;
      r->info.metaFgMask |= bit;
    }
    r->info.status = amStatus(v);
    if (bit != 0 && (gainedData || gainedMeta) && (r->flags & RgFree))
      updateRegionOnFreeListM(r, d.failureGroup % 32, !hadGroup, gainedData, gainedMeta);
  }
  // A region that was full, and so off the list, comes back on its first free. One with stale
  // figures also goes on, as its space is unknown.
  if ((r->info.freeData > 0 || r->info.freeMeta > 0 || r->dataVersion != current) &&
      (r->flags & (RgFree | RgOnAlloc | RgAdded | RgBeingDeleted)) == 0)
    addRegionToFreeListM(r, true);
  if (r->flags & RgOnAlloc) {
    if (r->dataVersion == current) {
      updateSlotRecordM(r, disk, isData, isMeta, du, df);
    } else {
      // The slot totals include this region, so they become stale along with its figures.
      slotTotalsVersion = current - 1;
    }
  }
  addRegionToChangedListM(r);
  unlockMain();
}

// ---- Figures computed from the segments.

Errno SGAllocMapRegions::waitForRecoveryM(AllocRegion* r) {
  if (calls->panicked()) {
    unlockMain();
    return E_PANIC;
  }
  // The alloc mutex is held from the flag test to the wait, so the computing thread's broadcast
  // cannot be missed. The mutex is dropped before relocking because a region lock is never waited
  // for under it.
  holdAndUnlock(r);
  freeInfoCond.wait(0, "waiting for region's recovery");
  unlockMain();
  return relockAndRelease(r);
}

Errno SGAllocMapRegions::makeDataValid(AllocRegion* r, AllocRegionFreeSpace* f) {
  const uint32_t me = calls->localNode();
  lockMain();
  while (r->flags & RgRecStatus) {
    if (Errno rc = waitForRecoveryM(r)) return rc;
    lockMain();
  }
  if (r->dataVersion == calls->dataVersion() && f == nullptr) {
    unlockMain();
    return E_OK;
  }
  if (!r->ownedBy(me)) {
    unlockMain();
    return E_PERM;
  }
  // A region in a slot has its slot's record filled too; it is computed
  // aside and taken into the slot under the mutex at the end, since the
  // slots may shift while the segments are read.
  AllocRegionFreeSpace local;
  AllocRegionFreeSpace* rec = f != nullptr ? f : &local;
  removeRegionFromFreeListM(r);
  // The flag lets one computation run per region; later callers wait in the loop above. It is
  // needed because the region lock is dropped for every segment read.
  r->flags |= RgRecStatus;
  // The version is read once, before the segments. If it moves from 7 to 8 during the reading, the
  // result is stored as version 7 and the next call computes again. Meanwhile v - 1 marks the
  // figures as stale.
  const int32_t v = calls->dataVersion();
  if (f == nullptr && (r->flags & RgOnAlloc)) slotTotalsVersion = v - 1;
  r->dataVersion = v - 1;
  recTotal++;
  if (++recRunning > recMax) recMax = recRunning;
  unlockMain();

  Errno rc = rec->init(calls->disks().nDisks());
  bool deleted = false;
  for (int32_t seg = 0; rc == E_OK && seg < r->nSegs; seg++) {
    holdAndUnlock(r);
    rc = calls->getSegmentFreeSpace(r, seg, rec);
    // A failed relock overrides the segment's own result, because it decides whether the region
    // may still be touched.
    if (Errno lrc = relockAndRelease(r)) {
      deleted = lrc == E_NOENT;
      rc = lrc;
      break;
    }
  }
  lockMain();
  if (rc == E_OK) rec->setAvailFG(calls->disks());
  if (rc == E_OK && !r->ownedBy(me)) rc = E_PERM;
  if (rc == E_OK) {
    // updateFreeSpace may have put the region back on the list as one with invalid figures while
    // it was unlocked. It has to leave as such before the new figures make it valid.
    removeRegionFromFreeListM(r);
    if (r->dataVersion == v - 1) {
      allocRegionTakeFigures(r, *rec);
      r->dataVersion = v;
      if (f == nullptr) takeIntoSlotM(r, &local);
    }
    addRegionToFreeListM(r, true);
  }
  // A deleted region is no longer locked by this thread, so its flags are not touched. The
  // counters and the broadcast belong to the map and are due in every case.
  if (!deleted) r->flags &= ~RgRecStatus;
  recRunning--;
  if (rc != E_OK) recErrors++;
  freeInfoCond.broadcast(E_OK);
  unlockMain();
  return rc;
}

void SGAllocMapRegions::takeIntoSlotM(AllocRegion* r, AllocRegionFreeSpace* rec) {
  if ((r->flags & RgOnAlloc) == 0 || (r->flags & RgBeingRemoved) != 0) return;
  for (int i = 0; i < nOnList; i++) {
    if (slotRegion[i] != r) continue;
    // The swap hands the slot's old contents to the caller's record, so nothing is copied and the
    // old contents end with that record.
    slotRecP[i]->swap(*rec);
    // The totals summed the slot's old figures.
    slotTotalsVersion = calls->dataVersion() - 1;
    return;
  }
}

// Loops until the figures are valid and no other collection runs, with the mutex held on leaving
// the loop. Both are tested again after a wait, since the data version may have changed during it.
Errno SGAllocMapRegions::recoverFreeSpace(AllocRegion* r) {
  const uint32_t me = calls->localNode();
  for (;;) {
    while (!r->dataValid())
      if (Errno rc = makeDataValid(r, nullptr)) return rc;
    lockMain();
    if ((r->flags & RgPerDisk) == 0) break;
    if (Errno rc = waitForRecoveryM(r)) return rc;
  }
  if (!r->ownedBy(me)) {
    stats.perDiskNotOwner++;
    unlockMain();
    return E_PERM;
  }
  r->flags |= RgPerDisk;
  stats.perDiskCollections++;
  unlockMain();

  const int32_t n = calls->disks().nDisks();
  // At least one entry is asked for, so that a null result means lack of memory even with no
  // disks.
  auto* perDisk = static_cast<freeInfoPerDisk*>(std::calloc(size_t(n > 0 ? n : 1), sizeof(freeInfoPerDisk)));
  Errno rc = perDisk == nullptr ? E_NOMEM : E_OK;
  bool deleted = false;
  for (int32_t seg = 0; rc == E_OK && seg < r->nSegs; seg++) {
    holdAndUnlock(r);
    rc = calls->collectSegmentPerDisk(r, seg, perDisk, n);
    if (Errno lrc = relockAndRelease(r)) {
      deleted = lrc == E_NOENT;
      rc = lrc;
      break;
    }
  }
  lockMain();
  if (!deleted) {
    r->flags &= ~RgPerDisk;
    if (rc == E_OK && !r->ownedBy(me)) rc = E_PERM;
    if (rc == E_OK) {
      // The old array is replaced only after a complete collection, so a failed one leaves the
      // earlier figures in place.
      std::free(r->freeInfo);
      r->freeInfo = perDisk;
      r->nFreeInfo = n;
      // The region owns the array now; the free at the end then gets null and does nothing. In the
      // other cases it releases the unused array.
      perDisk = nullptr;
    }
  }
  if (rc == E_PERM) stats.perDiskNotOwner++;
  else if (rc != E_OK) stats.perDiskErrors++;
  freeInfoCond.broadcast(E_OK);
  unlockMain();
  std::free(perDisk);
  return rc;
}

void allocRegionTakeFigures(AllocRegion* r, const AllocRegionFreeSpace& rec) {
  // Data counts whole blocks only, metadata fragments too. With dataUnfrag 64, dataFrag 5,
  // metaUnfrag 32 and metaFrag 6 the region gets freeData 64 and freeMeta 38, and both fragment
  // bits, 3 and 7, are set.
  r->info.freeData = rec.dataUnfrag;
  r->info.freeMeta = rec.metaUnfrag + rec.metaFrag;
  AllocFlags st = r->info.status;
  allocFlagsSetDataBlocks(&st, int32_t(rec.dataUnfrag), int32_t(rec.data));
  allocFlagsSetMetaBlocks(&st, int32_t(rec.metaUnfrag + rec.metaFrag), int32_t(rec.meta));
  uint32_t bits = amStatusBits(st) & ~((1u << 3) | (1u << 7));
  if (rec.dataFrag >= 1) bits |= 1u << 3;
  if (rec.metaFrag >= 1) bits |= 1u << 7;
  r->info.status = amStatus(bits);
  r->info.dataFgMask = rec.dataFGAvail;
  r->info.metaFgMask = rec.metaFGAvail;
}
