// Changed regions reported to the allocation manager in update messages,
// and the deletion of a region from the node. Lock order at the top of
// fs/SGAllocMapRegions.h: no map mutex and no region lock is held while a
// message is sent; the regions of a message keep their inUse raised until
// its reply is in.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "classes/basic/LogAssert.h"
#include "fs/SGAllocMapRegions.h"
#include "logger/ErrorLog.h"

// Batches changed regions into update messages and takes a region off the node. A changed region
// waits on the changed list until flushChangedList copies its figures into a message, and
// finishUpdateRequest later drops the use count that was raised for it. Deletion starts in
// prepareToDeleteRegionM, which marks the region; deleteLoopM then repeats its flushes until
// nothing uses the region, and finishDeleteRegionM takes it off the lists. The map mutex guards
// lists, flags and counters, and is let go around region locks, flushes and sends, so state read
// before such a gap is checked again after it. RgBeingDeleted keeps a region from going back on
// the changed list.
void SGAllocMapRegions::addRegionToChangedListM(AllocRegion* r) {
  if ((r->flags & (RgOnChanged | RgBeingDeleted)) == 0) listAddM(changedList, r, RgOnChanged, false);
}

void SGAllocMapRegions::removeRegionFromChangedListM(AllocRegion* r) {
  listRemoveM(changedList, r, RgOnChanged);
}

void SGAllocMapRegions::addRegionToDeletedListM(AllocRegion* r) { listAddM(deletedList, r, RgDeleted, false); }

void SGAllocMapRegions::removeRegionFromDeletedListM(AllocRegion* r) {
  listRemoveM(deletedList, r, RgDeleted);
}

// The number returned is the count of acquires started so far. A deletion copies the same counter
// as its ticket, so a start must be counted before the acquire can bring in anything the deletion
// has to wait for.
uint64_t SGAllocMapRegions::noteAcquireStarted() {
  lockMain();
  const uint64_t t = ++acquireStarted;
  unlockMain();
  return t;
}

// The broadcast wakes deletions waiting in deleteLoopM, which compare acquireCompleted with their
// ticket again. Each noted start needs its completion, on failure too, or such a deletion keeps
// waiting.
void SGAllocMapRegions::noteAcquireCompleted() {
  lockMain();
  acquireCompleted++;
  acquirePendingCond.broadcast(E_OK);
  unlockMain();
}

// ---- Update messages.

Errno SGAllocMapRegions::flushChangedList(int all, int perDiskOnly, int force) {
  // The mutex is held from here except around region locks and the send. With an empty list there
  // is nothing to do unless force asks for a message without regions.
  lockMain();
  if (changedList.count == 0 && !force) {
    unlockMain();
    return E_OK;
  }
  char* buf = static_cast<char*>(std::calloc(1, AllocUpdateBufBytes));
  if (buf == nullptr) {
    unlockMain();
    return E_NOMEM;
  }
  // The period stamps each region reported. A region stamped 7 that changes again in period 7 is
  // not due (7 < 7 is false) and stays on the list until period 8, unless all is set.
  const uint32_t period = calls->syncPeriod();
  uint32_t mgr = AllocNoNode;
  int32_t mgrCount = 0;
  calls->getAllocMgrAddr(&mgr, &mgrCount);
  bool forceLeft = force != 0;
  while (changedList.count > 0 || forceLeft) {
    auto* msg = reinterpret_cast<allocMsgUpdateRegion*>(buf);
    int n = 0, d = 0, len = int(sizeof(allocMsgUpdateRegion));
    int64_t sumData = 0, sumMeta = 0;
    int32_t countNow = 0;
    uint32_t addrNow = 0;
    // The manager is looked up again for each message. If its count differs from the one read at
    // the start, no region is collected, and those still listed stay there for a later flush.
    calls->getAllocMgrAddr(&addrNow, &countNow);
    while (n < AllocMaxRegionsPerMsg && countNow == mgrCount) {
      // From the head each time: the list changes while the mutex is down.
      AllocRegion* r = changedList.head;
      while (r != nullptr) {
        // The entries of one message share one per-disk count d, because the reader finds entry i
        // by multiplying i by a single entry length. The first region taken sets d; regions with
        // another count wait for a later message.
        const bool sameD = n == 0 || r->nFreeInfo == d;
        const bool due = perDiskOnly ? r->nFreeInfo > 0 : (all || r->updateSent < period);
        if (sameD && due) break;
        r = r->chgLinks.next;
      }
      if (r == nullptr) break;
      removeRegionFromChangedListM(r);
      const uint32_t oldSent = r->updateSent;
      r->updateSent = period;
      // Raised before the mutex is dropped: a deletion waits for inUse to reach zero, so the
      // region can't be finished off between here and the reply.
      r->inUse.fetch_add(1);
      unlockMain();
      // The region lock is taken without the map mutex. On failure the helper has already dropped
      // the use count, so the search just restarts.
      if (relockAndReleaseKeepUse(r) != E_OK) {
        lockMain();
        continue;
      }
      // The figures change under the mutex while frees run unlocked.
      lockMain();
      // All of this may have changed while the mutex was down. A region under deletion, without
      // per-disk figures in a per-disk flush, or with data no longer valid is left out and does
      // not return to the list.
      if ((r->flags & RgBeingDeleted) || (perDiskOnly && r->nFreeInfo == 0) || !r->dataValid()) {
        signalInUse(r, 1);
        unlockRegion(r);
        continue;
      }
      // The per-disk count moved while the region was being locked, say from 0 to 4, so it no
      // longer fits this message. It goes back on the list with its old stamp, which keeps it as
      // due as before, and the message is closed with what it has.
      if (n > 0 && r->nFreeInfo != d) {
        addRegionToChangedListM(r);
        r->updateSent = oldSent;
        signalInUse(r, 1);
        unlockRegion(r);
        break;
      }
      if (n == 0) d = r->nFreeInfo;
      auto* e = reinterpret_cast<allocMsgUpdateRegionData*>(buf + len);
      e->region = r->info;
      e->d = d;
      e->zero = 0;
      if (d > 0) std::memcpy(buf + len + sizeof(allocMsgUpdateRegionData), r->freeInfo, size_t(d) * 16);
      len += allocUpdateEntryLen(d);
      n++;
      // The deltas are summed for the message and zeroed in the region under the same mutex hold,
      // so a change made after this point counts towards the next report and none is counted
      // twice.
      sumData += r->localDataDelta;
      sumMeta += r->localMetaDelta;
      r->localDataDelta = r->localMetaDelta = 0;
      // The per-disk figures are now in the message. Freeing them and zeroing the count together
      // keeps freeInfo and nFreeInfo in step.
      std::free(r->freeInfo);
      r->freeInfo = nullptr;
      r->nFreeInfo = 0;
      if (d > 0) stats.entriesPerDisk++; else stats.entriesSent++;
      unlockRegion(r);  // inUse stays raised until the reply is in
      // Entries have equal length here, so one test tells whether another would fit.
      if (len + allocUpdateEntryLen(d) > AllocUpdateBufBytes) break;
    }
    // Nothing was due or the manager changed. Leaving here also stops the outer loop from spinning
    // on a list whose regions are not yet due.
    if (n == 0 && !forceLeft) break;
    // A forced flush owes one message at most; clearing this lets the loop end once the list is
    // empty.
    forceLeft = false;
    msg->hdr.type = allocMsgTypeUpdateRegion;
    msg->hdr.length = uint32_t(len);
    msg->hdr.amTime = 0;
    msg->status = allocCStatus{};
    msg->status.nFreeRegions = uint32_t(freeList.count);
    calls->fillCStatus(&msg->status);
    msg->n = n;
    msg->nDisks = uint32_t(d);
    stats.updateMsgs++;
    unlockMain();
    // The unused tail of the buffer is offered as room only in an ordinary flush; a flush of all
    // or of per-disk figures passes 0.
    const int room = (all || perDiskOnly) ? 0 : AllocUpdateBufBytes - len;
    const Errno rc = calls->sendUpdateRequest(mgr, mgrCount, buf, len, room, 0);
    calls->updateStatCounters(nullptr, -sumData, -sumMeta);
    lockMain();
    // A failed send is counted and the loop goes on with the next message. The caller gets E_OK
    // either way.
    if (rc != E_OK) {
      if (rc == E_ACCES) stats.sendFailures13++; else stats.sendFailures++;
    }
    // The buffer is reused, so it is brought back to the zeroed state calloc gave it before the
    // next message is built.
    std::memset(buf, 0, AllocUpdateBufBytes);
  }
  unlockMain();
  std::free(buf);
  return E_OK;
}

// The first half of relockAndRelease: the region locked, its inUse kept.
Errno SGAllocMapRegions::relockAndReleaseKeepUse(AllocRegion* r) {
  // Returns E_OK with the region locked and inUse still raised. On any error the use count has
  // been dropped and no lock is held, so the caller must not touch the region again.
  r->objMutex.acquire();
  const Errno rc = r->lk.modify_lock_vorle(r, lmNL, lmXW, 0);
  if (rc == E_OK) r->holdCount++;
  r->objMutex.release();
  if (rc != E_OK) {
    signalInUse(r, 0);
    return rc;
  }
  r->heldMode = lmXW;
  // The object outlived its deletion: finishDeleteRegionM cleared cached while this thread waited
  // for the lock. The lock just gained is given back and the region reported as gone.
  if (r->cached == 0) {
    signalInUse(r, 0);
    unlockRegion(r);
    return E_NOENT;
  }
  return E_OK;
}

void SGAllocMapRegions::finishUpdateRequest(int leave, const allocMsgUpdateRegion* msg,
                                            const int32_t* errs) {
  // The count comes from the message, so it is held within 0 and AllocMaxRegionsPerMsg before it
  // drives the loops; -3 becomes 0.
  const int n = msg->n < 0 ? 0 : (msg->n > AllocMaxRegionsPerMsg ? AllocMaxRegionsPerMsg : msg->n);
  const int d = int(msg->nDisks);
  const char* base = reinterpret_cast<const char*>(msg);
  // A per-entry error in a reply that succeeded is the manager's fault, not
  // ours: it is logged and the whole reply taken as failed.
  if (errs != nullptr) {
    for (int i = 0; i < n; i++) {
      if (errs[i] == E_OK) continue;
      char text[96];
      snprintf(text, sizeof text, "update reply entry %d of %d: error %d; reply taken as failed", i, n,
               errs[i]);
      logGenIF(0, __FILE__, __LINE__, errs[i], i, text, "(regErrP == NULL) || (regErrP[i] == E_OK)",
               0);
      lockMain();
      stats.replyEntryErrors++;
      unlockMain();
      errs = nullptr;
      break;
    }
  }
  // With leave set, the regions keep their raised inUse, and deletions of them go on waiting.
  if (leave) return;
  for (int i = 0; i < n; i++) {
    const auto* e = reinterpret_cast<const allocMsgUpdateRegionData*>(
        base + sizeof(allocMsgUpdateRegion) + size_t(i) * size_t(allocUpdateEntryLen(d)));
    AllocRegion* r = nullptr;
    // Regions are found again by number, since the message carries no pointers. The use count
    // dropped is the one flushChangedList raised.
    if (lockRegion(e->region.region, 0, accMgmt, &r) != E_OK) continue;
    signalInUse(r, 0);
    unlockRegion(r);
  }
}

// ---- Deletion.

Errno SGAllocMapRegions::prepareToDeleteRegionM(AllocRegion* r, Errno reason, int wait) {
  (void)reason;
  // Entered with the map mutex and the region lock held; whatever the result, it returns with the
  // mutex held and the region unlocked. Another thread is already deleting this region, so a
  // caller that won't wait gets E_AGAIN.
  while (r->flags & RgBeingDeleted) {
    if (!wait) {
      unlockRegion(r);
      return E_AGAIN;
    }
    // The number is saved first, because r may not be used once it is unlocked. Locking by number
    // waits for the other deletion; E_NOENT then means that it succeeded, which is the result
    // wanted here.
    const uint32_t regNo = r->regNo();
    unlockMain();
    unlockRegion(r);
    const Errno rc = lockRegion(regNo, 0, accDeletion, &r);
    lockMain();
    if (rc != E_OK) return rc == E_NOENT ? E_OK : rc;
  }
  // Removal comes before the flag and the flag before the mutex is next dropped, so no other
  // thread can put the region back on the changed list in between.
  removeRegionFromChangedListM(r);
  r->flags |= RgBeingDeleted;
  addRegionToDeletedListM(r);
  // Acquires started up to now are the ones to wait for. With 7 started and 5 completed, the
  // ticket is 7 and the wait lasts until the completed count reaches 7.
  const uint64_t ticket = acquireStarted;
  if (r->flags & RgOwned) stats.releases++;
  return deleteLoopM(r, ticket);
}

// Ends a deletion that could not write its data: the region stays cached and can be deleted again
// later. Waiters are woken, and the region lock, though not the map mutex, is released.
void SGAllocMapRegions::failDeleteM(AllocRegion* r) {
  removeRegionFromDeletedListM(r);
  r->flags &= ~RgBeingDeleted;
  regionWaitCond.broadcast(E_OK);
  unlockRegion(r);
}

// Each pass starts with the map mutex and the region lock held. Steps that drop either one can let
// in new users or new frees, so the loop starts over until a pass ends with none.
Errno SGAllocMapRegions::deleteLoopM(AllocRegion* r, uint64_t ticket) {
  const uint32_t me = calls->localNode();
  for (;;) {
    removeRegionFromFreeListM(r);
    removeRegionFromAllocListM(r, false);
    unlockMain();
    Errno flushErr = E_OK;
    // The flush takes and gives the dealloc mutex itself, which its
    // caller holds; a region that another thread flushes or queries is
    // waited for, not flushed twice at once.
    deallocMutex.acquire();
    while (flushErr == E_OK && !calls->panicked() &&
           (calls->hasQueuedFrees(r) || (r->flags2 & (Rg2BeingFlushed | Rg2BeingQueried))))
      flushErr = calls->flushDeallocRegion(SGAllocMapCalls::FlushForDelete, r, INT64_MAX);
    deallocMutex.release();
    r->inUse.fetch_add(1);
    Errno rc = flushRegion(r);
    bool clean = isDataClean(r) != 0;
    r->inUse.fetch_sub(1);
    lockMain();
    if (rc == E_OK) rc = flushErr;
    // An error stops the deletion only while unwritten data remains. If the data is clean, or the
    // node has panicked, it goes on.
    if (rc != E_OK && !clean && !calls->panicked()) {
      failDeleteM(r);
      return rc;
    }
    removeRegionFromRemoteListM(r);
    // Users need the region lock to finish, so it is released during the wait and taken again
    // without the map mutex. The count is tested anew afterwards, since another user may have come
    // in.
    while (r->inUse.load() > 0) {
      unlockRegion(r);
      waitForInUseM(r);
      unlockMain();
      r->objMutex.acquire();
      const Errno lrc = r->lk.modify_lock_vorle(r, lmNL, lmXW, 0);
      if (lrc == E_OK) r->holdCount++;
      r->objMutex.release();
      lockMain();
      if (lrc != E_OK) return lrc;
      r->heldMode = lmXW;
    }
    if (amStatusBits(r->info.status) & AllocFlagR) {
      while (acquireCompleted < ticket && !calls->panicked()) {
        stats.deletionWaits++;
        // Keeps the region from being finished off while it is unlocked for the wait;
        // relockAndRelease drops this count again.
        r->inUse.fetch_add(1);
        unlockRegion(r);
        acquirePendingCond.wait(0, "Delete region waiting for pending acquires");
        unlockMain();
        const Errno lrc = relockAndRelease(r);
        lockMain();
        if (lrc != E_OK) return lrc == E_NOENT ? E_OK : lrc;
      }
    }
    deallocMutex.acquire();
    const bool requeued = !calls->panicked() && calls->hasQueuedFrees(r);
    deallocMutex.release();
    // Frees were queued while the lock was down. They must be flushed before the region's data is
    // discarded, so the pass is repeated with the mutex still held.
    if (requeued) continue;
    unlockMain();
    r->inUse.fetch_add(1);
    rc = flushAndDiscardData(r);
    clean = isDataClean(r) != 0;
    r->inUse.fetch_sub(1);
    lockMain();
    if (rc != E_OK && !clean && !calls->panicked()) {
      failDeleteM(r);
      return rc;
    }
    // Another node owns the region, so there is no ownership to give up and no update to send to
    // the manager.
    if (r->info.owner != me) {
      r->flags |= RgRelinqed;
      finishDeleteRegionM(r);
      return E_OK;
    }
    // Manager recovery is held off from the last idle check until the region has left the owned
    // list. If the region turns out busy, recovery is let go before the next pass.
    calls->serializeAllocMgrRecovery();
    deallocMutex.acquire();
    const bool idle = calls->panicked() || !calls->hasQueuedFrees(r);
    deallocMutex.release();
    if (r->inUse.load() == 0 && idle) break;
    calls->serializeAllocMgrRecoveryComplete();
  }
  removeRegionFromOwnedListM(r);
  r->flags |= RgRelinqed;
  calls->serializeAllocMgrRecoveryComplete();
  uint32_t mgr = AllocNoNode;
  int32_t mgrCount = 0;
  calls->getAllocMgrAddr(&mgr, &mgrCount);
  unlockMain();
  (void)calls->sendUpdateForDelete(r, mgr, mgrCount);
  lockMain();
  finishDeleteRegionM(r);
  return E_OK;
}

void SGAllocMapRegions::finishDeleteRegionM(AllocRegion* r) {
  // A deleted region is on no list, whatever its owner became while the
  // deletion waited with the region unlocked.
  removeRegionFromOwnedListM(r);
  removeRegionFromRemoteListM(r);
  removeRegionFromFreeListM(r);
  removeRegionFromChangedListM(r);
  // Frees can still be queued here, because a panic ends the loop without draining them. They are
  // discarded and counted as dropped.
  deallocMutex.acquire();
  int64_t elems = 0, subblocks = 0;
  calls->discardQueuedFrees(r, &elems, &subblocks);
  stats.droppedFreeElems += elems;
  stats.droppedFreeSubblocks += subblocks;
  deallocMutex.release();
  (void)recycle(r);
  removeRegionFromDeletedListM(r);
  r->allocMapP = nullptr;
  r->flags &= ~RgBeingDeleted;
  // Clearing cached under objMutex is how a thread still waiting for the region lock learns that
  // the region is gone.
  r->objMutex.acquire();
  r->cached = 0;
  // The cache hold of initRegion: the lock's hold keeps the object until
  // the unlock below.
  r->holdCount--;
  r->objMutex.release();
  // This may drop the last hold, so r must not be used after it.
  unlockRegion(r);
  regionWaitCond.broadcast(E_OK);
}
