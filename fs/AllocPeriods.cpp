// Sync periods, region access times, the free-space statistics, the online
// check's hooks and the map's sync. Lock order at the top of
// fs/AllocPeriods.h and fs/SGAllocMapRegions.h.

#include "fs/AllocPeriods.h"

#include "tasking/sync/LockRanks.h"

namespace {

// One for every map; guards their free-space statistics.
RankedMutex<RankAllocStatsClass> statsClassMutex;

}  // namespace

// The mutex is shared by the statistics of every map, so this has to run once before any map reads
// or changes its figures.
void AllocPeriods::classInit() { statsClassMutex.init(MutexNameSGAllocMapClass); }

AllocPeriods::AllocPeriods(SGAllocMapRegions* r, AllocCursorTable* c, AllocSyncCalls* k, StripeGroup* g)
    : regions(r), cursors(c), calls(k), sg(g), syncStartTime(k->now()) {
  history[0].periodStart = int32_t(syncStartTime);
}

// The clock starts at 0 and is raised before it is read, so the first stamp is 1 and two calls
// can't get the same one. A region whose active stamp is 0 has had no access since its reset.
uint64_t AllocPeriods::nextMsgTime() {
  regions->statsMutex.acquire();
  const uint64_t t = ++msgTime;
  regions->statsMutex.release();
  return t;
}

// Although kind is a mask, only one branch counts: a local bit wins over a remote one, and a
// remote one over external. Kinds such as accMgmt count nothing, yet they still renew the stamp
// and the region's place in its list.
void AllocPeriods::setAccessTime(AllocRegion* r, uint32_t kind, int mainHeld) {
  if (!mainHeld) regions->lockMain();
  r->active = nextMsgTime();
  AllocRegionHistory& h = history[historyIndex];
  if (kind & (accLocalAlloc | accLocalDealloc)) {
    // The stored period number makes a region count once per kind of use: a local free after a
    // local allocation in the same period changes no counter. ownedAct does rise by 2 for a region
    // used both locally and remotely.
    if (r->localPeriod != syncPeriod) {
      ownedAct++;
      r->localPeriod = syncPeriod;
      h.nLocal++;
      if (kind & accLocalAlloc)
        h.nLocalAlloc++;
      else if (r->flags.load() & RgOwned)
        h.nLocalFreeOwned++;
      else
        h.nLocalFreeNotOwned++;
      // A region used remotely first was counted as remote-only, 0 to 1, and its first local use
      // takes that back, 1 to 0. In the other order the remote branch sees the local period
      // already current and leaves nRemoteOnly alone.
      if (r->remotePeriod == syncPeriod) h.nRemoteOnly--;
    }
  } else if (kind & (accRemoteAlloc | accRemoteDealloc)) {
    if (r->remotePeriod != syncPeriod) {
      ownedAct++;
      r->remotePeriod = syncPeriod;
      h.nRemoteUsed++;
      if (kind & accRemoteAlloc)
        h.nRemoteAlloc++;
      else
        h.nRemoteFree++;
      if (r->localPeriod != syncPeriod) h.nRemoteOnly++;
    }
  } else if ((kind & accExternal) && r->externPeriod != syncPeriod) {
    ownedAct++;
    r->externPeriod = syncPeriod;
    h.nExternal++;
  }
  r->accessTypes |= kind;
  // Both lists run from the most to the least recently used.
  const uint32_t f = r->flags.load();
  if ((f & RgOwned) && regions->ownedList.head != r) {
    regions->ownedList.dequeue(r);
    regions->ownedList.enqueueHead(r);
  } else if ((f & RgRemote) && regions->remoteList.head != r) {
    regions->remoteList.dequeue(r);
    regions->remoteList.enqueueHead(r);
  }
  if (!mainHeld) regions->unlockMain();
}

// Works in three phases: close the history slot under the alloc mutex, push out the queued work
// without it, then settle the statistics and trim the lists under it again. The alloc flag stays
// held across all three, so both ways out must release it before the mutex.
Errno AllocPeriods::sync(int flags) {
  regions->lockMain();
  calls->acquireAllocFlagM();
  const long now = calls->now();
  // The test is true from 60 seconds on: with a start of 1000, a time of 1059 gives 59 > 59,
  // false, and 1060 starts a new period.
  const bool newPeriod = now - syncStartTime > PeriodSeconds - 1;
  if (newPeriod) {
    syncPeriod++;
    syncStartTime = now;
  }
  // Only a periodic sync can be skipped. Any other one goes on within a running period and closes
  // a history slot, while syncPeriod keeps its value.
  if ((flags & SyncPeriodic) && !newPeriod) {
    syncsSkipped++;
    calls->releaseAllocFlagM();
    regions->unlockMain();
    return E_OK;
  }
  syncs++;
  ownedAct2 = ownedAct;
  ownedAct = 0;
  // This refers to the slot being closed, so it must be filled before historyIndex moves. After
  // index 63 the ring returns to 0 and the oldest slot is cleared for reuse.
  AllocRegionHistory& h = history[historyIndex];
  h.nOwnedListed = regions->ownedList.count;
  h.nFreeListed = regions->freeList.count;
  h.nUsed = ownedAct2;
  h.nRemoteListed = regions->remoteList.count;
  historyIndex = (historyIndex + 1) % HistorySize;
  history[historyIndex] = AllocRegionHistory{};
  history[historyIndex].periodStart = int32_t(now);
  regions->unlockMain();

  // These three calls require that no map mutex is held. Each runs even if an earlier one failed,
  // and the first error is the one returned.
  Errno rc = calls->flushDeallocQueue(flags);
  const Errno r2 = calls->revalidateOwnedList();
  if (rc == E_OK) rc = r2;
  const Errno r3 = calls->flushChangedList(flags & SyncChangedFlush);
  if (rc == E_OK) rc = r3;
  if (flags & SyncPeriodic) {
    regions->deallocMutex.acquire();
    calls->reduceDeltaList();
    regions->deallocMutex.release();
  }

  regions->lockMain();
  // Everything reported to the manager: its figures hold this node's
  // changes.
  if (regions->changedList.count == 0 && regions->deletedList.count == 0) {
    int64_t d = 0, m = 0;
    {
      ThMutexHolder g(&statsClassMutex);
      d = freeDataLocal;
      m = freeMetaLocal;
    }
    // The amounts read are subtracted instead of storing 0, so a change another thread adds
    // between the two holds of the class mutex survives. The inner scope ends first because
    // updateStatCounters takes that mutex itself. The null region leaves each region's own deltas
    // as they are.
    if (d != 0 || m != 0) updateStatCounters(nullptr, -d, -m);
  }
  if (regions->slotMax < SGAllocMapRegions::AllocSlots) regions->slotMax = SGAllocMapRegions::AllocSlots;
  cursors->expireShipNodes(syncPeriod);
  if (flags & SyncPeriodic) {
    regions->reduceOwnedListM(ReduceLimit);
    regions->reduceRemoteListM(ReduceLimit);
  }
  calls->releaseAllocFlagM();
  regions->unlockMain();
  return rc;
}

void AllocPeriods::getStatCounters(int64_t* data, int64_t* meta, int32_t* inodes) {
  ThMutexHolder g(&statsClassMutex);
  *data = freeData;
  *meta = freeMeta;
  *inodes = freeInodes;
}

// Replaces the base figures only; this node's local changes stay. The hook runs with the class
// mutex held, so it must not call back into the methods that take it.
void AllocPeriods::setStatCounters(int64_t data, int64_t meta, int32_t inodes) {
  ThMutexHolder g(&statsClassMutex);
  freeData = data;
  freeMeta = meta;
  freeInodes = inodes;
  if (freeSpaceHook != nullptr) freeSpaceHook(sg, freeData, freeDataLocal);
}

// A change of metadata space alone doesn't call the hook, which is passed data figures only.
void AllocPeriods::updateStatCounters(AllocRegion* r, int64_t dData, int64_t dMeta) {
  ThMutexHolder g(&statsClassMutex);
  freeDataLocal += dData;
  freeMetaLocal += dMeta;
  if (r != nullptr) {
    r->localDataDelta += dData;
    r->localMetaDelta += dMeta;
  }
  if (freeSpaceHook != nullptr && dData != 0) freeSpaceHook(sg, freeData, freeDataLocal);
}

// Adds to the caller's totals, which must be initialised but can thus gather several regions. The
// file system's local sums are not reduced here.
void AllocPeriods::resetRegionStatCounters(AllocRegion* r, int64_t* data, int64_t* meta) {
  ThMutexHolder g(&statsClassMutex);
  *data += r->localDataDelta;
  *meta += r->localMetaDelta;
  r->localDataDelta = r->localMetaDelta = 0;
}

void AllocPeriods::allocMapCheckBegin(uint32_t checker, uint32_t low, uint32_t high, AllocCheckRtn rtn) {
  regions->lockMain();
  checkRtnP = rtn;
  checkNode = checker;
  checkLowRegNo = low;
  checkHighRegNo = high;
  regions->unlockMain();
}

void AllocPeriods::allocMapCheckEnd() {
  regions->lockMain();
  checkRtnP = nullptr;
  checkNode = AllocNoNode;
  checkLowRegNo = checkHighRegNo = 0xFFFFFFFFu;
  regions->unlockMain();
}

// Callback, node and window are read under one hold of the mutex, so they belong to the same
// check. Both bounds are inclusive: with a window of 10 to 20, region 20 is reported and 21
// returns E_OK.
Errno AllocPeriods::callNotifyRtn(int disk, int64_t sector, int nSubblocks) {
  regions->lockMain();
  uint32_t regNo = 0;
  int32_t subblock = 0;
  calls->sectorToRegion(disk, sector, &regNo, &subblock);
  const AllocCheckRtn rtn = checkRtnP;
  const uint32_t node = checkNode;
  const bool inWindow = rtn != nullptr && checkLowRegNo <= regNo && regNo <= checkHighRegNo;
  regions->unlockMain();
  // The callback may send messages: no map mutex across it.
  return inWindow ? rtn(node, sg, disk, int(regNo), subblock, nSubblocks) : E_OK;
}
