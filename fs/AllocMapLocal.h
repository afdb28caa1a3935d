#pragma once
// The allocation side of a block allocation map (SGAllocMapLocal): the
// cursors, local allocation, the entry points, the freeing path, the sync
// periods and the dealloc queue flush, joined to the map, its region half
// and its allocation-manager client. Each piece asks the rest of the map
// through its calls interface; this object answers them all. Installed as
// the map's local factory with the allocation service.
//
// The dealloc queues' flush runs under the map's dealloc mutex, released
// around every region lock and around the region's own flush; the
// region's "being flushed" flag and use count keep other flushes and its
// deletion away meanwhile, and waiters sleep on the dealloc condition.
// "Dealloc helper" threads are counted in the map's helper threads, which
// its teardown waits for.

#include <atomic>
#include <cstdint>

#include "classes/basic/Bitmap.h"
#include "fs/AllocEntry.h"
#include "fs/AllocLocal.h"
#include "fs/AllocPeriods.h"
#include "fs/DeallocPath.h"
#include "fs/SGAllocMap.h"
#include "fs/allocmgr/DeallocFlush.h"

class AllocMgrClient;

// The flush statistics of one caller kind (the dealloc mutex).
struct DeallocKindCounts {
  int32_t calls = 0, running = 0, max = 0;
};

class AllocMapLocal final : public SGAllocMapLocal,
                            public AllocCursorCalls,
                            public AllocLocalCalls,
                            public AllocEntryCalls,
                            public DeallocCalls,
                            public AllocSyncCalls,
                            public DeallocFlushCalls {
 public:
  // Wait codes of the dealloc queue's waits.
  static constexpr int WaitFlush = 8203, WaitRegionFlush = 8204;

  explicit AllocMapLocal(SGAllocMap* map);
  ~AllocMapLocal() override;
  AllocMapLocal(const AllocMapLocal&) = delete;
  AllocMapLocal& operator=(const AllocMapLocal&) = delete;

  // The map's local factory.
  static SGAllocMapLocal* make(SGAllocMap* map, Errno* err);

  // ---- SGAllocMapLocal.
  Errno allocReplica(const fsDiskAddr& prev, int disk, int nSubblocks, unsigned isData,
                     DiskAddr96* out, long long* lsn) override;
  Errno allocRestricted(int disk, int nSubblocks, unsigned isData, DiskAddr96* out,
                        long long* lsn) override;
  Errno allocForRemote(bool replica, const fsDiskAddr& prev, int disk, int nSubblocks, unsigned isData,
                       DiskAddr96* out, long long* lsn) override;
  Errno dealloc(const fsDiskAddr& addr, long long lsn, int flags) override;
  Errno primeAllocList() override;
  Errno flushDeallocRegion(int flags, AllocRegion* r, int64_t target) override;
  Errno sync(int flags) override;
  void setAccessTime(AllocRegion* r, uint32_t kind, int mainHeld) override;
  void resetCursorAccess() override;
  void updateStatCounters(AllocRegion* r, int64_t dataDelta, int64_t metaDelta) override;
  void setStatCounters(int64_t freeData, int64_t freeMeta, int32_t freeInodes) override;
  void fillCStatus(allocCStatus* s) override;
  void dump(int level) override;
  void cursorView(int c, AllocCursorView* v) override;
  // Also the cursors', the freeing path's and the sync's call.
  Errno flushDeallocQueue(int flags) override;

  // ---- AllocCursorCalls.
  uint64_t nextMsgTime() override { return periods.nextMsgTime(); }
  int32_t subblocksPerBlock() override { return map->subblocksPerBlock; }
  uint32_t maxAvailFGs(unsigned isData) override;
  void sendCloseCursor(int32_t amCursorId, uint32_t amAcc) override;
  Errno sendRequestRegion(int32_t count, int32_t amCursorId, int32_t disk, int32_t kind,
                          int32_t fragKind, uint32_t fgMask, uint32_t shipNode, int32_t* newId,
                          uint32_t* shipOut, AllocRegion** region) override;
  AllocRegion* deallocListHead() override { return map->deallocList.head; }
  bool isDeallocQueued(AllocRegion* r, int32_t disk, uint32_t mask) override;

  // ---- AllocLocalCalls.
  Errno makeAllocDataValid() override { return map->makeAllocDataValid(); }
  AllocMaxAvail maxAvail() override;
  int32_t nAllocDisks(unsigned isData) override { return isData ? map->nData : map->nMeta; }
  Bitmap* replicaDisks(unsigned isData) override;
  const Bitmap* kindDisks(unsigned isData) override;
  Errno regionAlloc(AllocRegion* r, int32_t disk, int32_t nSubblocks, DiskAddr96* da,
                    long long* lsn, bool* lockHeld) override;

  // ---- AllocEntryCalls.
  void acquireAllocFlagShared() override { map->acquireAllocFlag(AllocFlagShared, 0); }
  void releaseAllocFlag() override { map->releaseAllocFlag(0); }
  Errno allocShip(AllocCursor* c, const fsDiskAddr& existing, bool replica, int32_t disk,
                  int32_t nSubblocks, unsigned isData, DiskAddr96* da, long long* lsn) override;

  // ---- DeallocCalls.
  void acquireAllocFlag(int mode) override { map->acquireAllocFlag(AcquireFlagMode(mode), 0); }
  void sectorToRegion(int disk, int64_t sector, uint32_t* regNo, uint32_t* subblock) override;
  void logFreeOnUnusedDisk(const DiskAddr96& a) override;
  bool hasLog() override { return map->lfP != nullptr; }
  int64_t lastLsn() override;
  Errno regionDealloc(AllocRegion* r, const deallocFuncshipElement* e, int n) override;
  DeallocQueue* queueOf(AllocRegion* r) override { return map->deallocQueue(r->regNo()); }
  void startHelper() override;
  bool cursorsHoldAccess() override { return cursors.nAccessedCursors > 0; }
  void checkCursorAccess(uint32_t mask) override { cursors.checkCursorAccess(mask); }

  // ---- AllocSyncCalls.
  long now() override;
  void acquireAllocFlagM() override { map->acquireAllocFlag(AllocFlagShared, 1); }
  void releaseAllocFlagM() override { map->releaseAllocFlag(1); }
  Errno revalidateOwnedList() override { return map->regions->revalidateOwnedList(); }
  Errno flushChangedList(int force) override { return map->regions->flushChangedList(0, 0, force); }
  void reduceDeltaList() override { map->deltaPerDiskList.reduce(); }
  void sectorToRegion(int disk, int64_t sector, uint32_t* regNo, int32_t* subblock) override;

  // ---- DeallocFlushCalls.
  int64_t forcedLsn() override;
  Errno forceLog(int64_t lsn) override;
  Errno applyFrees(AllocRegion* r, int32_t n, deallocFuncshipElement* elems) override;
  Errno queryOwner(AllocRegion* r) override;
  void resetOwner(AllocRegion* r, uint32_t owner, bool failed) override;

  void dumpDealloc(int level) override;
  // The sync periods' clock moved on by seconds (the console's test).
  void advanceClock(long seconds) { clockOffset += seconds; }

  SGAllocMap* map;
  AllocMgrClient* mgr;  // null for a map no manager knows
  std::atomic<long> clockOffset{0};
  AllocCursorTable cursors;
  AllocLocal local;
  AllocEntry entry;
  DeallocPath path;
  AllocPeriods periods;
  DeallocFlush flusher;
  // On the dealloc mutex: a flush's progress.
  ThCond deallocCond;
  DeallocKindCounts kinds[7];
  int32_t waits = 0, waitCons = 0, waitAlloc = 0, waitRegion = 0;
  int64_t flushedSubblocks = 0, flushedRegions = 0, shipped = 0, dropped = 0, queries = 0;

 private:
  // The flush's kind index: conscript, helper, sync, alloc, deleteReg,
  // other (6 the flush as a whole).
  static int kindOf(int flags);
  // The dealloc mutex held: flushSeq recomputed from the dealloc list.
  void recomputeFlushSeqD();
  // The dealloc mutex held: the region is taken by the flush.
  int takeRegionD(AllocRegion* r, int flags, DeallocMode mode, int64_t target, bool flushedOne);
  // The data and metadata disks of the present configuration (alloc mutex).
  void refreshKindDisksM();

  Bitmap* dataDisks = nullptr;
  Bitmap* metaDisks = nullptr;
  int32_t kindVersion;
};
