#pragma once
// A block allocation map's sync periods and what it keeps per period: the
// map's clock of access stamps, each region's last access and the periods
// of its local, remote and external use, the history ring of 64 periods,
// the file system's free-space statistics with this node's changes since
// the manager's figures, the hooks of an online allocation-map check, and
// the map's sync, which closes a period (at least 60 seconds long) and
// gives the queued frees, the owned regions and the changed regions their
// turn.
//
// Lock: the alloc mutex guards the periods, the history and the check
// state; the stats mutex the clock; the class mutex "SGAllocMap class
// mutex" the free-space statistics of every map, a leaf taken alone or
// inside the other two (ranks in tasking/sync/LockRanks.h).

#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/AllocCursor.h"

class StripeGroup;

struct AllocRegionHistory {
  int32_t periodStart, nOwnedListed, nFreeListed, nUsed, nLocal, nLocalAlloc, nLocalFreeOwned, nExternal,
      nRemoteUsed, nRemoteOnly, nRemoteAlloc, nRemoteFree, nRemoteListed, nLocalFreeNotOwned, nAssigned,
      nDropped, nRevoked, nQueryLocal, nQueryRemote;
};

// The online check's callback: (checker, file system, disk, region,
// subblock, subblocks).
using AllocCheckRtn = Errno (*)(uint32_t checkNode, StripeGroup* sg, int disk, int regNo, int subblock,
                                int nSubblocks);

// What the sync asks of the rest of the map.
class AllocSyncCalls {
 public:
  virtual ~AllocSyncCalls() = default;
  // Seconds of the clock the periods run on.
  virtual long now() = 0;
  // The alloc flag shared, and released; the alloc mutex held.
  virtual void acquireAllocFlagM() = 0;
  virtual void releaseAllocFlagM() = 0;
  // No map mutex held.
  virtual Errno flushDeallocQueue(int flags) = 0;
  virtual Errno revalidateOwnedList() = 0;
  virtual Errno flushChangedList(int force) = 0;
  // The dealloc mutex held: the free list of delta records trimmed.
  virtual void reduceDeltaList() = 0;
  // The alloc mutex held: a sector as region and subblock.
  virtual void sectorToRegion(int disk, int64_t sector, uint32_t* regNo, int32_t* subblock) = 0;
};

class AllocPeriods {
 public:
  static constexpr int HistorySize = 64;
  static constexpr long PeriodSeconds = 60;
  // Sync flags.
  static constexpr int SyncPeriodic = 0x1000;
  static constexpr int SyncChangedFlush = 0x200;
  static constexpr int32_t ReduceLimit = 4096;

  AllocPeriods(SGAllocMapRegions* regions, AllocCursorTable* cursors, AllocSyncCalls* calls, StripeGroup* sg);

  uint64_t nextMsgTime();
  // Every counted access of a region; the alloc mutex held unless
  // mainHeld is 0.
  void setAccessTime(AllocRegion* r, uint32_t kind, int mainHeld);
  Errno sync(int flags);

  // Free-space statistics (the class mutex).
  static void classInit();
  void getStatCounters(int64_t* data, int64_t* meta, int32_t* inodes);
  void setStatCounters(int64_t data, int64_t meta, int32_t inodes);
  void updateStatCounters(AllocRegion* r, int64_t dData, int64_t dMeta);
  void resetRegionStatCounters(AllocRegion* r, int64_t* data, int64_t* meta);
  // Told the free data space (the manager's base, this node's change since)
  // at every change of either, under the class mutex, so that the last
  // call carries the latest pair.
  using FreeSpaceHook = void (*)(StripeGroup* sg, int64_t freeData, int64_t freeDataLocal);
  FreeSpaceHook freeSpaceHook = nullptr;

  // The online check.
  void allocMapCheckBegin(uint32_t checker, uint32_t low, uint32_t high, AllocCheckRtn rtn);
  void allocMapCheckEnd();
  Errno callNotifyRtn(int disk, int64_t sector, int nSubblocks);

  SGAllocMapRegions* regions;
  AllocCursorTable* cursors;
  AllocSyncCalls* calls;
  StripeGroup* sg;
  uint64_t msgTime = 0;
  // From 1: a region never used has its periods 0.
  uint32_t syncPeriod = 1;
  long syncStartTime;
  int32_t ownedAct = 0, ownedAct2 = 0;
  AllocRegionHistory history[HistorySize] = {};
  int32_t historyIndex = 0;
  int64_t freeData = 0, freeDataLocal = 0, freeMeta = 0, freeMetaLocal = 0;
  int32_t freeInodes = 0;
  AllocCheckRtn checkRtnP = nullptr;
  uint32_t checkNode = AllocNoNode;
  uint32_t checkLowRegNo = 0xFFFFFFFFu, checkHighRegNo = 0xFFFFFFFFu;
  // Syncs that ran, and those that found nothing to do.
  int32_t syncs = 0, syncsSkipped = 0;
};
