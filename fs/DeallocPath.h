#pragma once
// Freeing a block: every replica of its address in the region that covers
// it. A free is applied at once only when this node owns the region and
// the caller gives no log sequence number; otherwise it waits in the
// region's dealloc queue, numbered by the queue's sequence (which counts
// queued subblocks), until a flush applies it here or ships it to the
// owner, as a rule once the log is forced past it. A long queue starts
// "Dealloc helper" threads and, beyond 16383 subblocks, makes the freeing
// thread flush itself (fs/DeallocRules.h).
//
// Lock: the dealloc mutex guards the queues, the sequence, the counts and
// the dealloc list; the region is locked around its queue's push.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/DeallocQueue.h"
#include "fs/DeallocRules.h"
#include "fs/SGAllocMapRegions.h"
#include "fs/fsDiskAddr.h"

// What freeing asks of the rest of the map; no map mutex held unless said.
class DeallocCalls {
 public:
  virtual ~DeallocCalls() = default;
  // mode 2: shared even while exclusive requests wait.
  virtual void acquireAllocFlag(int mode) = 0;
  virtual void releaseAllocFlag() = 0;
  // The region and the subblock in it of a sector of disk.
  virtual void sectorToRegion(int disk, int64_t sector, uint32_t* regNo, uint32_t* subblock) = 0;
  // File-system error 109: a free on a disk that holds nothing to free.
  virtual void logFreeOnUnusedDisk(const DiskAddr96& a) = 0;
  virtual bool hasLog() = 0;
  virtual int64_t lastLsn() = 0;
  // The region locked: the frees applied in its segments.
  virtual Errno regionDealloc(AllocRegion* r, const deallocFuncshipElement* e, int n) = 0;
  // The dealloc mutex held: the region's queue.
  virtual DeallocQueue* queueOf(AllocRegion* r) = 0;
  virtual void startHelper() = 0;
  virtual Errno flushDeallocQueue(int flags) = 0;
  // The alloc mutex held: cursors that hold access bits, and their reset
  // for a free in the failure groups of mask.
  virtual bool cursorsHoldAccess() = 0;
  virtual void checkCursorAccess(uint32_t mask) = 0;
};

// Disk statuses that a free passes over: with error 109 logged (nothing on
// them to free) or silently (the disk is being emptied or deleted).
constexpr int32_t AllocDiskBeingFormatted = 4, AllocDiskBeingAdded = 5, AllocDiskBeingDeleted = 7,
                  AllocDiskBeingDeletedP = 8, AllocDiskRefsBeingRemoved = 9;
// dealloc's flag: queue, never free at once, no cursor or flush decision.
constexpr int DeallocQueueOnly = 0x2;

struct DeallocPathStats {
  int32_t calls, replicas, immed, queued, errors, lost;
  int64_t subblocks, immedSubblocks, queuedSubblocks, lostSubblocks;
  int32_t thds, thdsMax, helpersStarted, conscripted;
};

class DeallocPath {
 public:
  // state: the map's queue counts (null: the path's own).
  DeallocPath(SGAllocMapRegions* regions, DeallocRegionList* list, DeallocCalls* calls,
              DeallocQueueState* state = nullptr);

  Errno dealloc(const fsDiskAddr& addr, long long lsn, int flags);

  SGAllocMapRegions* regions;
  DeallocRegionList* list;
  DeallocCalls* calls;
  // Under the dealloc mutex.
  DeallocQueueState own;
  DeallocQueueState& q;
  DeallocPathStats stats{};
};
