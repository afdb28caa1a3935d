// The allocation side of a block allocation map and its dealloc queue
// flush. Lock order at the top of fs/SGAllocMapRegions.h.

#include "fs/AllocMapLocal.h"

#include <cstring>
#include <ctime>
#include <limits>
#include <new>

#include "classes/basic/DumpOutput.h"
#include "fs/AllocMapClient.h"
#include "fs/AllocMapLayout.h"
#include "fs/fserrlog.h"
#include "log/LogFile.h"
#include "stripe/StripeGroup.h"
#include "tasking/threads/Thread.h"

namespace {

constexpr ThreadName ThNameDeallocHelper = 60;      // "Dealloc helper"
constexpr CondvarName CondvarNameDeallocFlush = 81;  // "flush dealloc queue"
// The order is that of the indices kindOf returns, 0 to 5, with the flush as a whole at 6;
// dumpDealloc pairs each name with kinds[k], so a new kind must be added in all three places.
constexpr const char* KindNames[7] = {"conscript", "helper", "sync", "alloc", "deleteReg", "other",
                                      "flush"};

// The map pointer is read before the flush, and helperThreadDone comes last: teardown waits for
// the helper threads, so neither the map nor this object may be touched after it. The flush's
// result has nobody to go to and is dropped.
void deallocHelperBody(void* arg) {
  auto* l = static_cast<AllocMapLocal*>(arg);
  SGAllocMap* m = l->map;
  (void)l->flushDeallocQueue(DeallocHelperFlags);
  m->regionCalls.helperThreadDone();
}

// Null when the map has no client or one of another type. The callers below test mgr and then
// answer as a map without a manager, with E_NOSPC for space and E_AGAIN for owners.
AllocMgrClient* managerClientOf(SGAllocMap* m) {
  auto* c = dynamic_cast<AllocMapClient*>(m->client);
  return c != nullptr ? &c->mgr : nullptr;
}

}  // namespace

// The pieces are built in the order the members are declared, so cursors exists before local, and
// local before entry, which keep pointers to them. kindVersion starts one below the present
// version, so that the first refreshKindDisksM finds a difference and builds the bitmaps.
AllocMapLocal::AllocMapLocal(SGAllocMap* m)
    : map(m),
      mgr(managerClientOf(m)),
      cursors(m->regions, this),
      local(m->regions, &cursors, this),
      entry(&local, this),
      path(m->regions, &m->deallocList, this, &m->deallocState),
      periods(m->regions, &cursors, this, m->sgP),
      flusher(m->regions, mgr, this),
      kindVersion(m->sgVersion() - 1) {
  // Bound to the dealloc mutex of the region half, so a wait on this condition gives up that mutex
  // while it sleeps.
  deallocCond.init(&m->regions->deallocMutex, CondvarNameDeallocFlush);
  // The module's statistics show the map's free space while it lives.
  periods.freeSpaceHook = [](StripeGroup* sg, int64_t data, int64_t local) {
    if (sg != nullptr) sg->publishFreeSpace(true, data, local);
  };
}

// Only the two kind bitmaps belong to this object; the replica working bitmaps it resizes in
// kindDisks are the map's and are left alone here.
AllocMapLocal::~AllocMapLocal() {
  if (map->sgP != nullptr) map->sgP->publishFreeSpace(false, 0, 0);
  delete dataDisks;
  delete metaDisks;
}

// On success *err is not written, so the caller must have set it beforehand. On failure the result
// is null and *err is E_NOMEM.
SGAllocMapLocal* AllocMapLocal::make(SGAllocMap* map, Errno* err) {
  auto* l = new (std::nothrow) AllocMapLocal(map);
  if (l == nullptr) *err = E_NOMEM;
  return l;
}

// ---- Entry points.

Errno AllocMapLocal::allocReplica(const fsDiskAddr& prev, int disk, int nSubblocks,
                                  unsigned isData, DiskAddr96* out, long long* lsn) {
  return entry.allocReplica(prev, disk, nSubblocks, isData, out, lsn);
}

Errno AllocMapLocal::allocRestricted(int disk, int nSubblocks, unsigned isData, DiskAddr96* out,
                                     long long* lsn) {
  return entry.allocRestricted(disk, nSubblocks, isData, out, lsn);
}

Errno AllocMapLocal::allocForRemote(bool replica, const fsDiskAddr& prev, int disk, int nSubblocks,
                                    unsigned isData, DiskAddr96* out, long long* lsn) {
  return entry.allocForRemote(replica, prev, disk, nSubblocks, isData, out, lsn);
}

Errno AllocMapLocal::dealloc(const fsDiskAddr& addr, long long lsn, int flags) {
  return path.dealloc(addr, lsn, flags);
}

Errno AllocMapLocal::primeAllocList() {
  // Only a region this node owns already: the list fills from the manager
  // as allocations ask for it.
  SGAllocMapRegions* g = map->regions;
  // The main mutex is held on entry and again on return; it is let go only while the region's data
  // is made valid.
  AllocCursor* c = nullptr;
  Errno rc = cursors.openCursor(0, -1, map->subblocksPerBlock, 1, maxAvailFGs(1), &c);
  if (rc != E_OK) return rc;
  AllocRegion* r = nullptr;
  rc = cursors.findLocalRegionForCursor(c, &r, 0);
  if (rc == E_OK && r != nullptr) {
    g->unlockMain();
    // One call may succeed and still leave the data not valid, so it is repeated until the data is
    // valid or an error comes back.
    do {
      rc = g->makeDataValid(r, nullptr);
    } while (rc == E_OK && !r->dataValid());
    g->lockMain();
    if (rc == E_OK) {
      rc = g->updateAllocListM(true, c->cId, r);
      // E_AGAIN is no failure for the caller: priming is only a head start, and later allocations
      // fill the list themselves.
      if (rc == E_AGAIN) rc = E_OK;
    } else if (rc != E_NOENT) {
      // After E_NOENT the region is gone and there is no lock to give back; after any other error
      // the lock is still ours.
      g->unlockRegion(r);
    }
  }
  cursors.closeCursor(c, 1, 0, 1);
  return rc;
}

// ---- The dealloc queue flush.

int AllocMapLocal::kindOf(int flags) {
  // The first matching flag wins, so a call with both the sync and the alloc flag is counted once,
  // as sync (2).
  if (flags & DeallocFlushConscript) return 0;
  if (flags & DeallocFlushHelper) return 1;
  if (flags & DeallocFlushSync) return 2;
  if (flags & DeallocFlushAlloc) return 3;
  if (flags & DeallocFlushDeleteReg) return 4;
  return 5;
}

// The slowest listed region sets the pace: with highSeq 50 and regions flushed to 30 and 41, low
// is 30. A flushSeq of 25 rises to 30, while one of 35 stays, since it never goes back. With an
// empty list it reaches highSeq.
void AllocMapLocal::recomputeFlushSeqD() {
  DeallocQueueState& s = map->deallocState;
  int64_t low = s.highSeq;
  for (AllocRegion* r = map->deallocList.head; r != nullptr; r = r->deallocLinks.next)
    if (r->flushedSeqNum < low) low = r->flushedSeqNum;
  if (low > s.flushSeq) s.flushSeq = low;
}

// Gathers what deallocTakeRegion needs to judge one region; the scan in flushDeallocQueue picks
// the region only when the answer is 1.
int AllocMapLocal::takeRegionD(AllocRegion* r, int flags, DeallocMode mode, int64_t target,
                               bool flushedOne) {
  const DeallocQueue* q = queueOf(r);
  DeallocCandidate c{};
  c.flushedOrQueried = (r->flags2.load() & (Rg2BeingFlushed | Rg2BeingQueried)) != 0;
  c.ownedHere = r->info.owner == map->localNode();
  c.firstQueuedSeq = r->flushedSeqNum;
  // A flush under way pops and deletes the chunks without the dealloc
  // mutex: its queue is not looked at (nor taken).
  c.firstChunkMaxLsn = !c.flushedOrQueried && q != nullptr && q->head != nullptr ? q->head->maxLsn : 0;
  return deallocTakeRegion(c, map->deallocState, flags, mode, target, flushedOne, hasLog(),
                           forcedLsn());
}

void AllocMapLocal::startHelper() {
  // The dealloc mutex held: the counts grow before the thread can end.
  DeallocQueueState& s = map->deallocState;
  // A new thread first needs the dealloc mutex in flushDeallocQueue, so it cannot lower these
  // counts before they are raised. If no thread starts, nothing is counted.
  if (!map->regionCalls.startHelperThread(ThNameDeallocHelper, deallocHelperBody, this)) return;
  s.helpersRunning++;
  s.flushesRunning++;
  if (s.helpersRunning > map->helpersMax) map->helpersMax = s.helpersRunning;
}

// Each round takes the first region of the list that takeRegionD accepts and flushes it; when none
// is left it widens the mode, stops, or sleeps until another flush has made progress. E_OK does
// not mean that the target was reached: several exits below stop early without an error.
Errno AllocMapLocal::flushDeallocQueue(int flags) {
  SGAllocMapRegions* g = map->regions;
  DeallocQueueState& s = map->deallocState;
  DeallocRegionList& list = map->deallocList;
  const bool helper = (flags & DeallocFlushHelper) != 0;
  const bool settles = (flags & (DeallocFlushHelper | DeallocFlushSync)) != 0;
  map->acquireAllocFlag(AllocFlagSharedNoYield, 0);
  g->deallocMutex.acquire();
  // A helper was already counted by startHelper, on the thread that started it; counting it here
  // too would leave flushesRunning too high for good.
  if (!helper) s.flushesRunning++;
  DeallocKindCounts& kind = kinds[kindOf(flags)];
  kind.calls++;
  if (++kind.running > kind.max) kind.max = kind.running;
  kinds[6].calls++;
  int64_t target = deallocFlushTarget(s, flags);
  DeallocMode mode = deallocStartMode(s, flags);
  int flushed = 0;
  Errno rc = E_OK;
  // flushSeq is moved by recomputeFlushSeqD, after this flush's regions and those of other threads
  // alike, so the loop may end through their work.
  while (target > s.flushSeq) {
    if (map->panicked()) {
      rc = E_PANIC;
      break;
    }
    AllocRegion* pick = nullptr;
    if (list.head != nullptr) {
      // Only helper and sync flushes consider starting another helper. The list's counts are
      // copied into the state first because deallocStartHelper decides from the state alone.
      if (settles) {
        s.nRegions = list.nRegions;
        s.nRemote = list.nRemote;
        s.nUnknown = list.nUnknown;
        if (deallocStartHelper(s)) startHelper();
      }
      for (AllocRegion* r = list.head; r != nullptr && pick == nullptr; r = r->deallocLinks.next)
        if (takeRegionD(r, flags, mode, target, flushed > 0) == 1) pick = r;
    }
    if (pick != nullptr) {
      const DeallocQueue* q = queueOf(pick);
      // The first region flushed whole.
      if (flushed == 0 && q->head != nullptr && q->head->seqNum > target) target = q->head->seqNum;
      // Both marks are set before the mutex is dropped. The flag keeps other flushes off the
      // region and the use count keeps it from being deleted until relockAndRelease has its lock;
      // the region lock is not waited for under the dealloc mutex.
      pick->flags2.fetch_or(Rg2BeingFlushed);
      pick->inUse.fetch_add(1);
      g->deallocMutex.release();
      const Errno lrc = g->relockAndRelease(pick);
      g->deallocMutex.acquire();
      if (lrc == E_NOENT) continue;  // deleted meanwhile, its queue with it
      if (lrc != E_OK) {
        // flushDeallocRegion, which otherwise clears the flag and wakes the waiters, is not
        // reached on this path, so both are done here.
        pick->flags2.fetch_and(~Rg2BeingFlushed);
        deallocCond.broadcast(E_OK);
        rc = lrc;
        break;
      }
      // Called with the region lock and the dealloc mutex held, and returns with the mutex held.
      // After E_NOENT the region no longer exists and must be neither unlocked nor read.
      rc = flushDeallocRegion(flags, pick, target);
      if (rc == E_NOENT) {
        // Deleted while its frees went: they went with it.
        rc = E_OK;
        continue;
      }
      g->deallocMutex.release();
      g->unlockRegion(pick);
      g->deallocMutex.acquire();
      if (rc != E_OK) break;
      // From here on the target is no longer raised, and takeRegionD is told that a region has
      // already been flushed.
      flushed++;
      flushedRegions++;
      continue;
    }
    if (helper && mgr != nullptr) {
      // Nothing could be taken, perhaps because owners are unknown. The first region without an
      // owner and without a query under way is reason enough for one request, which is given the
      // whole list.
      for (AllocRegion* r = list.head; r != nullptr; r = r->deallocLinks.next) {
        if (r->info.owner != AllocNoNode || (r->flags2.load() & Rg2BeingQueried)) continue;
        int sent = 0;
        (void)mgr->sendQueryRequest(list.head, &sent);
        queries += sent;
        break;
      }
    }
    // Widening goes straight back to a new scan without sleeping. A local-only flush widens here
    // if it found nothing at all; a remote-only one does so once 8192 or more subblocks are
    // queued.
    if (flushed == 0 && mode == DeallocMode::LocalOnly) {
      mode = DeallocMode::All;
    } else if (mode == DeallocMode::RemoteOnly && s.qSub > 8191) {
      mode = DeallocMode::All;
    } else {
      // Nothing left queued ends an unbounded flush too: no later free
      // reaches a target that no sequence number reaches.
      if (target <= s.flushSeq || list.head == nullptr) break;
      // Reached in this mode only after at least one region was flushed, the other case having
      // been taken above.
      if (mode == DeallocMode::LocalOnly) {
        // Helper and sync flushes never sleep here, and a half flush is content once 8192
        // subblocks or fewer remain queued.
        mode = DeallocMode::All;
      } else if (settles || ((flags & DeallocFlushHalf) && s.qSub <= 8192)) {
        break;
      } else if (s.flushesRunning <= 1) {
        // No other flush whose end could wake this one: what is left
        // waits for a forced log or a forcing caller.
        break;
      } else if (map->panicked()) {
        rc = E_PANIC;
        break;
      } else {
        // Only a flush that must make progress gets here, with another one running. After waking,
        // the loop tests the target again and scans from the head, as the list may have changed
        // entirely; the mode reached so far is kept.
        waits++;
        if (flags & DeallocFlushConscript) waitCons++;
        if (flags & DeallocFlushAlloc) waitAlloc++;
        deallocCond.wait(WaitFlush, "waiting for dealloc queue flush");
      }
    }
  }
  // The counts are lowered under the dealloc mutex, which guards them; the alloc flag, taken
  // first, is released last.
  s.flushesRunning--;
  if (helper) s.helpersRunning--;
  kind.running--;
  g->deallocMutex.release();
  map->releaseAllocFlag(0);
  return rc;
}

static_assert(DeallocFlushDeleteReg == SGAllocMapCalls::FlushForDelete);

Errno AllocMapLocal::flushDeallocRegion(int flags, AllocRegion* r, int64_t target) {
  SGAllocMapRegions* g = map->regions;
  DeallocQueueState& s = map->deallocState;
  DeallocQueue* q = queueOf(r);
  // Region deletion comes here directly, not through the queue scan, so another thread may be
  // flushing or querying the region at this point.
  if (flags & DeallocFlushDeleteReg) {
    kinds[4].calls++;
    while ((r->flags2.load() & (Rg2BeingFlushed | Rg2BeingQueried)) != 0 && !map->panicked()) {
      // The region lock must go before the wait: a flush sets the flag first and then waits for
      // that lock in relockAndRelease, so keeping it would leave both threads waiting for each
      // other. The hold keeps the region in existence meanwhile.
      g->holdAndUnlock(r);
      waitRegion++;
      deallocCond.wait(WaitRegionFlush, "waiting for dealloc query/flush to complete");
      g->deallocMutex.release();
      const Errno lrc = g->relockAndRelease(r);
      g->deallocMutex.acquire();
      // The region lock was not regained, so the caller must not unlock the region after this
      // error.
      if (lrc != E_OK) return lrc;
    }
    // Looked at only after the wait, since the other flush may have done the work: a region
    // flushed to 40 needs nothing more for target 40.
    if (q == nullptr || q->empty() || r->flushedSeqNum >= target) return E_OK;
    r->flags2.fetch_or(Rg2BeingFlushed);
  } else if (q == nullptr) {
    // The flag was set by flushDeallocQueue when it picked the region; with no queue there is
    // nothing to flush and it is taken back.
    r->flags2.fetch_and(~Rg2BeingFlushed);
    return E_OK;
  } else {
    r->flags2.fetch_or(Rg2BeingFlushed);
  }
  // The flusher calls back into queryOwner and resetOwner, which take this mutex themselves, and
  // into log forces that may take long. The flag set above protects the queue while the mutex is
  // free.
  g->deallocMutex.release();
  DeallocFlushCounts c;
  Errno rc;
  const uint32_t owner = r->info.owner;
  // The entries stay queued for a later try, and the counts in c stay zero.
  if (mgr == nullptr && owner != map->localNode() && !q->empty())
    rc = E_AGAIN;  // no manager to name or reach the owner
  else
    rc = flusher.flushDealloc(r, q, target, &c);
  g->deallocMutex.acquire();
  // Booked whatever the result, as a flush that fails midway may already have freed or shipped
  // part of the queue.
  s.qSub -= int32_t(c.flushed);
  flushedSubblocks += c.flushed;
  shipped += c.sent;
  queries += c.queries;
  dropped += c.droppedSubblocks;
  if (rc != E_NOENT) {
    // All before the first chunk still queued is done: a head numbered 57 gives 56. The 0 of an
    // empty queue does not hold flushSeq down, because the region leaves the list just below,
    // before the recomputation.
    r->flushedSeqNum = q->head != nullptr ? q->head->seqNum - 1 : 0;
    r->flags2.fetch_and(~Rg2BeingFlushed);
    if (q->empty() && (r->flags2.load() & Rg2OnDealloc) != 0) {
      map->deallocList.dequeue(r);
      r->flags2.fetch_and(~Rg2OnDealloc);
    }
  }
  // Must precede the broadcast, so that woken flushes test their targets against the new flushSeq.
  recomputeFlushSeqD();
  deallocCond.broadcast(E_OK);
  return rc;
}

// ---- What the flush asks.

int64_t AllocMapLocal::forcedLsn() {
  // Without a log no free has to wait for one, so every LSN counts as forced.
  return map->lfP != nullptr ? map->lfP->getForceLsn() : std::numeric_limits<int64_t>::max();
}

Errno AllocMapLocal::forceLog(int64_t lsn) { return map->forceLog(lsn); }

Errno AllocMapLocal::applyFrees(AllocRegion* r, int32_t n, deallocFuncshipElement* elems) {
  return map->deallocInRegion(r, n, elems);
}

Errno AllocMapLocal::queryOwner(AllocRegion* r) {
  if (mgr == nullptr) return E_AGAIN;
  // Needed because the manager client is handed the head of the dealloc list; callers must not
  // hold this mutex.
  ThMutexHolder h(&map->regions->deallocMutex);
  int sent = 0;
  return mgr->queryOwner(r, map->deallocList.head, &sent);
}

void AllocMapLocal::resetOwner(AllocRegion* r, uint32_t owner, bool) {
  // Requeued so that the list's owner counts follow.
  ThMutexHolder h(&map->regions->deallocMutex);
  // The owner may have changed since the caller looked; a newer one is not wiped out.
  if (r->info.owner != owner) return;
  const bool listed = (r->flags2.load() & Rg2OnDealloc) != 0;
  // Taken off under the old owner and put back under the new one; changing the owner in place
  // would leave the list's remote and unknown counts wrong.
  if (listed) map->deallocList.dequeue(r);
  r->info.owner = AllocNoNode;
  if (listed) map->deallocList.enqueue(r);
}

// ---- Sync, access times, statistics.

Errno AllocMapLocal::sync(int flags) { return periods.sync(flags); }

// Wall-clock seconds plus the offset that advanceClock adds up, so a test can make a sync period
// run out without waiting.
long AllocMapLocal::now() { return long(time(nullptr)) + clockOffset.load(); }

void AllocMapLocal::setAccessTime(AllocRegion* r, uint32_t kind, int mainHeld) {
  periods.setAccessTime(r, kind, mainHeld);
}

void AllocMapLocal::resetCursorAccess() { cursors.resetCursorAccess(-1, 0); }

void AllocMapLocal::updateStatCounters(AllocRegion* r, int64_t dataDelta, int64_t metaDelta) {
  periods.updateStatCounters(r, dataDelta, metaDelta);
}

void AllocMapLocal::setStatCounters(int64_t freeData, int64_t freeMeta, int32_t freeInodes) {
  periods.setStatCounters(freeData, freeMeta, freeInodes);
}

void AllocMapLocal::fillCStatus(allocCStatus* s) {
  SGAllocMapRegions* g = map->regions;
  s->nFreeRegions = uint32_t(g->freeList.count);
  s->nActiveRegions = uint32_t(g->ownedList.count);
  s->dataFgMask = local.slotFGs(1);
  s->metaFgMask = local.slotFGs(0);
}

void AllocMapLocal::cursorView(int c, AllocCursorView* v) {
  // A number outside the table gives an empty view with disk -1 instead of an error; its kind
  // follows the parity, even numbers being data.
  if (c < 0 || c >= AllocCursorTable::NCursors) {
    *v = AllocCursorView{0, -1, 0, c % 2 == 0};
    return;
  }
  const AllocCursor& x = cursors.cursors[c];
  *v = AllocCursorView{x.stamp, x.disk, x.fgMask, x.isData != 0};
}

// ---- The cursors' and local allocation's calls.

uint32_t AllocMapLocal::maxAvailFGs(unsigned isData) {
  // The map's figures may be out of date, so they are refreshed before being read; maxAvail does
  // the same.
  map->refreshMaxAvailM();
  return isData ? map->maxAvailDataFGs : map->maxAvailMetaFGs;
}

AllocMaxAvail AllocMapLocal::maxAvail() {
  map->refreshMaxAvailM();
  return {map->maxAvailDataFGs, map->maxAvailMetaFGs, map->maxAvailDataDisks,
          map->maxAvailMetaDisks};
}

void AllocMapLocal::sendCloseCursor(int32_t amCursorId, uint32_t amAcc) {
  // The close is a notice only: a failed send is ignored, and without a manager there is nobody to
  // tell.
  if (mgr != nullptr) (void)mgr->sendCloseCursor(uint32_t(amCursorId), amAcc);
}

Errno AllocMapLocal::sendRequestRegion(int32_t count, int32_t amCursorId, int32_t disk,
                                       int32_t kind, int32_t fragKind, uint32_t fgMask,
                                       uint32_t shipNode, int32_t* newId, uint32_t* shipOut,
                                       AllocRegion** region) {
  *newId = 0;
  *shipOut = AllocNoNode;
  *region = nullptr;
  // A map no manager knows gets regions only as granted to it.
  if (mgr == nullptr) return E_NOSPC;
  int32_t received = 0;
  uint32_t cursorOut = 0;
  // A count of 0 or less still asks for one region. The cursor id and ship node are handed back
  // even with an error, and allocShip relies on the node that comes with E_ALLOC_SHIP.
  const Errno rc = mgr->sendRequestRegion(AllocNoNode, 0, uint32_t(count < 1 ? 1 : count),
                                          uint32_t(amCursorId), disk, uint16_t(kind),
                                          uint16_t(fragKind), fgMask, shipNode, &received,
                                          &cursorOut, shipOut, region);
  *newId = int32_t(cursorOut);
  return rc;
}

bool AllocMapLocal::isDeallocQueued(AllocRegion* r, int32_t disk, uint32_t mask) {
  const DeallocQueue* q = queueOf(r);
  // Walks the queue chunk by chunk up to the first match; a region without a queue has nothing
  // pending.
  for (const DeallocQueueEntry* e = q != nullptr ? q->head : nullptr; e != nullptr; e = e->next)
    if (e->isDeallocQueued(*map, disk, mask)) return true;
  return false;
}

void AllocMapLocal::refreshKindDisksM() {
  const int32_t v = map->sgVersion();
  // At least one bit, so a map without disks still gets bitmaps, with nothing set. The size is
  // compared besides the version, because the number of disks must match too.
  const int n = map->nDisksV > 0 ? map->nDisksV : 1;
  if (v == kindVersion && dataDisks != nullptr && metaDisks != nullptr && dataDisks->size == n)
    return;
  dataDisks = reuseBitmap(dataDisks, n, ZeroBit);
  metaDisks = reuseBitmap(metaDisks, n, ZeroBit);
  // kindVersion is not yet updated, so the next call tries again.
  if (dataDisks == nullptr || metaDisks == nullptr) return;
  for (int32_t i = 0; i < map->nDisksV; i++) {
    const AllocDiskInfo d = map->disk(i);
    // A disk that is not eligible stays zero in both bitmaps; one usable for both kinds is set in
    // both.
    if (!allocDiskEligible(d)) continue;
    if (allocDiskDataUsable(d)) dataDisks->setToOne(i);
    if (allocDiskMetaUsable(d)) metaDisks->setToOne(i);
  }
  kindVersion = v;
}

Bitmap* AllocMapLocal::replicaDisks(unsigned isData) {
  return isData ? map->dataReplicaDisksP : map->metaReplicaDisksP;
}

// May replace the map's working bitmap while matching its size, so a pointer from replicaDisks
// must be fetched after this call, not before. A working bitmap that does not exist is not created
// here.
const Bitmap* AllocMapLocal::kindDisks(unsigned isData) {
  refreshKindDisksM();
  Bitmap* b = isData ? dataDisks : metaDisks;
  Bitmap* into = replicaDisks(isData);
  // COPY wants equal sizes: the working bitmap follows the kind's.
  if (b != nullptr && into != nullptr && into->size != b->size) {
    if (isData)
      map->dataReplicaDisksP = reuseBitmap(map->dataReplicaDisksP, b->size, ZeroBit);
    else
      map->metaReplicaDisksP = reuseBitmap(map->metaReplicaDisksP, b->size, ZeroBit);
  }
  return b;
}

Errno AllocMapLocal::regionAlloc(AllocRegion* r, int32_t disk, int32_t nSubblocks,
                                 DiskAddr96* da, long long* lsn, bool* lockHeld) {
  // Logged whenever the map has a log: an allocation the log does not
  // hold is lost at a crash while the block is in use.
  int64_t logArg = map->lfP != nullptr ? 0 : AllocNoLogLsn;
  // In and out: the region is locked on the call, and the value left behind tells the caller
  // through lockHeld whether it still is. logArg works the same way, carrying the wish to log in
  // and the LSN out.
  int locked = 1;
  const Errno rc = map->regions->alloc(r, disk, nSubblocks, da, &logArg, &locked);
  *lockHeld = locked != 0;
  *lsn = logArg == AllocNoLogLsn ? 0 : logArg;
  if (rc == E_OK) periods.callNotifyRtn(disk, int64_t(da->getSector()), nSubblocks);
  return rc;
}

// ---- Shipping an allocation to the node that serves the kind.

Errno AllocMapLocal::allocShip(AllocCursor* c, const fsDiskAddr& existing, bool replica,
                               int32_t disk, int32_t nSubblocks, unsigned isData, DiskAddr96* da,
                               long long* lsn) {
  // Alternates between two steps: ship to the node the cursor names, or, when there is none or it
  // failed, ask the manager for a region or another node. The main mutex is not held on any
  // return.
  if (mgr == nullptr) return E_NOSPC;
  SGAllocMapRegions* g = map->regions;
  g->lockMain();
  for (;;) {
    // The cursor is read under the main mutex, and the message body is filled in before the mutex
    // is dropped, so no mutex is held while waiting for the other node.
    const uint32_t node = c->allocShipNode;
    if (node != AllocNoNode) {
      allocMsgAllocBlock body{};
      body.cursor = uint32_t(c->amCursorId);
      body.allocType = isData ? 1 : 2;
      body.fgMask = c->fgMask;
      body.diskIndex = disk;
      body.amount = nSubblocks;
      body.replica = replica ? 1 : 0;
      static_assert(sizeof(RepDiskAddr) <= sizeof body.refAddr);
      memcpy(body.refAddr, static_cast<const RepDiskAddr*>(&existing), sizeof(RepDiskAddr));
      g->unlockMain();
      uint8_t addr[12] = {};
      const Errno rc = mgr->sendAllocRequest(node, body, addr);
      if (rc == E_OK) {
        // The other node made the allocation, so there is no LSN of this node's log to report,
        // hence 0.
        memcpy(static_cast<void*>(da), addr, sizeof addr);
        *lsn = 0;
        return E_OK;
      }
      // These three errors say that this node cannot serve the request now, which another may; any
      // other error is final.
      if (rc != E_NODE_FAILED && rc != E_ALLOC_TOO_HARD && rc != E_ALLOC_SHIP) return rc;
      g->lockMain();
      c->allocShipNode = AllocNoNode;
    }
    AllocRegion* r = nullptr;
    Errno rc = cursors.requestRegionForCursor(c, 1, &r);
    // The region comes back locked and is not used here. The main mutex is dropped before the
    // region is unlocked and then taken again, because the cursor is read below.
    if (r != nullptr) {
      g->unlockMain();
      g->unlockRegion(r);
      g->lockMain();
    }
    // A region was granted, so the caller should try again locally rather than ship.
    if (rc == E_OK) rc = E_AGAIN;
    if (rc == E_ALLOC_SHIP && c->allocShipNode != AllocNoNode) continue;
    g->unlockMain();
    return rc;
  }
}

// ---- Freeing.

void AllocMapLocal::sectorToRegion(int disk, int64_t sector, uint32_t* regNo, uint32_t* subblock) {
  int64_t s = 0;
  // The layout conversions want disk numbers, so index 0 is passed as 1.
  diskSector2AllocSubblk(sector, disk + 1, *map->sgDescP, regNo, &s);
  *subblock = uint32_t(s);
}

void AllocMapLocal::sectorToRegion(int disk, int64_t sector, uint32_t* regNo, int32_t* subblock) {
  int64_t s = 0;
  diskSector2AllocSubblk(sector, disk + 1, *map->sgDescP, regNo, &s);
  *subblock = int32_t(s);
}

void AllocMapLocal::logFreeOnUnusedDisk(const DiskAddr96& a) {
  LogFSError(FSErrBadDiskAddr, map->sgP->volumeName(), "d 2", &a, 6);
}

// Without a log the answer is -1, while forcedLsn answers the highest value.
int64_t AllocMapLocal::lastLsn() { return map->lfP != nullptr ? map->lfP->getLastLsn() : -1; }

Errno AllocMapLocal::regionDealloc(AllocRegion* r, const deallocFuncshipElement* e, int n) {
  // deallocInRegion takes elements it may modify, and the caller's are const; the copy on the
  // stack is why n is limited to MaxElems.
  deallocFuncshipElement copy[DeallocQueueEntry::MaxElems];
  if (n < 0 || n > DeallocQueueEntry::MaxElems) return E_INVAL;
  memcpy(copy, e, sizeof(*e) * size_t(n));
  const Errno rc = map->deallocInRegion(r, n, copy);
  const uint32_t regNo = r->regNo();
  for (int i = 0; rc == E_OK && i < n; i++) {
    const int32_t d = int32_t(copy[i].diskIndex);
    // An element with a negative disk index names no disk, so nobody is notified of it.
    if (d < 0) continue;
    const uint64_t sector = map->regionCalls.allocSubblk2DiskSector(regNo, copy[i].firstSubblock, d + 1);
    (void)periods.callNotifyRtn(d, int64_t(sector), int(copy[i].nSubblocks));
  }
  return rc;
}

// ---- Dumps.

void AllocMapLocal::dump(int level) {
  SGAllocMapRegions* g = map->regions;
  // Only tried, so that a dump can be had even while the mutex is stuck; the heading says when the
  // figures were read without it.
  const bool held = g->tryLockMain();
  dprintf("\nAllocation statistics%s:\n", held ? "" : " (alloc mutex not held)");
  const AllocEntryStats& e = entry.stats;
  dprintf("  allocReplica calls %d subblocks %lld tooHard %d noSpace %d errors %d\n",
          e.replica.calls, (long long)e.replica.subblocks, e.replica.tooHard, e.replica.noSpace,
          e.replica.errors);
  dprintf("  allocRestricted calls %d subblocks %lld tooHard %d noSpace %d errors %d\n",
          e.restricted.calls, (long long)e.restricted.subblocks, e.restricted.tooHard,
          e.restricted.noSpace, e.restricted.errors);
  dprintf("  threads %d max %d restricted %d max %d\n", e.thds, e.thdsMax, e.restrictedThds,
          e.restrictedThdsMax);
  const DeallocPathStats& d = path.stats;
  dprintf("  dealloc calls %d replicas %d subblocks %lld immed %d queued %d errors %d lost %d\n",
          d.calls, d.replicas, (long long)d.subblocks, d.immed, d.queued, d.errors, d.lost);
  dprintf("  dealloc threads %d max %d helpers started %d conscripted %d\n", d.thds, d.thdsMax,
          d.helpersStarted, d.conscripted);
  dprintf("  sync period %u syncs %d skipped %d\n", periods.syncPeriod, periods.syncs,
          periods.syncsSkipped);
  cursors.displayStats();
  if (level > 0)
    for (const AllocCursor& c : cursors.cursors) {
      // A slot that is neither in use nor ever created holds nothing worth showing.
      if (c.inUse == 0 && c.create == 0) continue;
      dprintf("  cId %d stamp %u inUse %d create %llu active %llu\n", c.cId, c.stamp, c.inUse,
              (unsigned long long)c.create, (unsigned long long)c.active);
      dprintf("      disk %d %s %s FGs 0x%X AM cursorId 0x%X amAcc %u amPend %u amClose %u\n",
              c.disk, c.isData ? "data" : "meta", c.isFrag ? "isFrag" : "isFull", c.fgMask,
              uint32_t(c.amCursorId), c.amAcc, c.amPend, c.amClose);
      dprintf("      allocShip node %d period %u search %d wait %d dataVersion %d\n",
              int32_t(c.allocShipNode), c.period, c.search, c.wait, c.dataVersion);
    }
  if (held) g->unlockMain();
}

void AllocMapLocal::dumpDealloc(int level) {
  SGAllocMapRegions* g = map->regions;
  const bool held = g->deallocMutex.tryAcquire() != 0;
  const DeallocQueueState& s = map->deallocState;
  const DeallocRegionList& l = map->deallocList;
  dprintf("\nDealloc queue for stripe group %s:\n", map->sgP->getFullName());
  if (!held) dprintf("  (dealloc mutex not held)\n");
  dprintf("  dealloc queue highSeq %lld flush %lld qSub %d qReg %d qRem %d qUnk %d\n",
          (long long)s.highSeq, (long long)s.flushSeq, s.qSub, l.nRegions, l.nRemote, l.nUnknown);
  dprintf("  helpers running %d max %d flushes running %d\n", s.helpersRunning, map->helpersMax,
          s.flushesRunning);
  // For the last kind only the calls are counted, so its running and max stay 0.
  for (int k = 0; k < 7; k++)
    dprintf("  dealloc %s calls %d running %d max %d\n", KindNames[k], kinds[k].calls,
            kinds[k].running, kinds[k].max);
  dprintf("  dealloc wait calls %d conscript %d alloc %d region %d\n", waits, waitCons, waitAlloc,
          waitRegion);
  dprintf("  flushed regions %lld subblocks %lld shipped %lld dropped %lld queries %lld\n",
          (long long)flushedRegions, (long long)flushedSubblocks, (long long)shipped,
          (long long)dropped, (long long)queries);
  const DeltaPerDiskList& dl = map->deltaPerDiskList;
  dprintf("  DeltaPerDisk nFree %d nAct %d max %d prev %d %d nDisk %d\n", dl.nFree, dl.nAct, dl.max,
          dl.prevMax1, dl.prevMax2, dl.nDisk);
  // The list is walked only with the mutex held, as its links could change underneath; the plain
  // counters above are printed either way.
  if (held) {
    l.display("deallocList", level);
    if (level > 0)
      for (AllocRegion* r = l.head; r != nullptr; r = r->deallocLinks.next) {
        const DeallocQueue* q = queueOf(r);
        const uint32_t f2 = r->flags2.load();
        dprintf("    regNo %u own %d qSubs %d flu %lld%s%s\n", r->regNo(), int32_t(r->info.owner),
                q != nullptr ? q->subblocks : 0, (long long)r->flushedSeqNum,
                (f2 & Rg2BeingFlushed) ? " beingFlushed" : "",
                (f2 & Rg2BeingQueried) ? " beingQueried" : "");
        if (q != nullptr) q->display();
      }
    g->deallocMutex.release();
  }
  map->displayDeallocStats();
}
