#pragma once
// Allocation cursors: the eight handles through which a node's allocating
// threads find space when the regions in the allocation slots cannot serve
// them. A cursor stands for one kind of allocation (one disk or any, data
// or metadata, full blocks or fragments, a set of failure groups); through
// it a thread searches the node's other owned regions, gets queued frees
// applied, or asks the allocation manager for a region, and it remembers
// what the manager said last: its id for the cursor, whether a request is
// under way, and the node to which allocations of the kind are shipped.
//
// Everything runs under the map's "SGAllocMap alloc" mutex (held on entry
// and on return) except region locking, region validation, the dealloc
// flush and the messages to the manager, which run with it released and
// look again at what they found.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/SGAllocMapRegions.h"
#include "tasking/sync/ThCond.h"

class AllocCursor {
 public:
  AllocCursor() = default;
  AllocCursor(const AllocCursor&) = delete;
  AllocCursor& operator=(const AllocCursor&) = delete;

  // The next stamp: never 0 once used.
  void newStamp() {
    stamp++;
    if (stamp == 0) stamp = 2;
  }

  int32_t cId = 0;
  int32_t inUse = 0;
  uint32_t stamp = 0;
  int32_t dataVersion = -1;
  uint64_t create = 0;
  uint64_t active = 0;
  int32_t disk = -2;
  uint32_t isData = 0;
  uint32_t isFrag = 0;
  uint32_t fgMask = 0;
  int32_t amCursorId = 0;
  uint32_t amPend = 0;
  uint32_t amAcc = 0;
  uint32_t amClose = 0;
  uint32_t allocShipNode = AllocNoNode;
  uint32_t period = 0;
  int32_t search = 0;
  int32_t wait = 0;
  ThCond searchCond;  // "AllocCursorSearchCondVar", on the alloc mutex
};

// A current value and the highest it reached.
struct AllocCursorGauge {
  int32_t cur = 0, max = 0;
  void up() {
    if (++cur > max) max = cur;
  }
  void down() { cur--; }
};

struct AllocCursorSearchCounts {
  int32_t calls = 0, success = 0, successRegs = 0, failure = 0, failureRegs = 0;
};

// The counters the statistics display prints for the cursors.
struct AllocCursorStats {
  int32_t openReqs = 0, openDisk = 0, openWait = 0, openPend = 0, openReset = 0, openClose = 0;
  int32_t opens = 0, reOpens = 0, maxActive = 0, maxInUse = 0;
  int32_t closeReqs = 0, closeUse = 0, closeReset = 0, closeResetActive = 0;
  AllocCursorSearchCounts search, desperate;
  int32_t immed = 0, shortList = 0, rebuilds = 0, despRegsFound = 0;
  int32_t searchStart = 0;
  AllocCursorGauge thds, limit, waits;
  int32_t limitCalls = 0, waitCalls = 0, eAgain = 0;
};

// What the cursors ask of the rest of the map. Called with the alloc mutex
// held unless the call says otherwise.
class AllocCursorCalls {
 public:
  virtual ~AllocCursorCalls() = default;
  // The next value of the map's clock.
  virtual uint64_t nextMsgTime() = 0;
  virtual int32_t subblocksPerBlock() = 0;
  // The failure groups of the available disks holding data (isData) or
  // metadata, brought up to date with the configuration first.
  virtual uint32_t maxAvailFGs(unsigned isData) = 0;
  // The alloc mutex released: the manager told that the cursor closes.
  virtual void sendCloseCursor(int32_t amCursorId, uint32_t amAcc) = 0;
  // The alloc mutex released: a region request of kind (1 data, 2 metadata,
  // 4 one disk) for count regions. *newId the manager's id for the cursor
  // (0 without one), *shipNode the node to ship to, *region a region
  // granted and locked, or null.
  virtual Errno sendRequestRegion(int32_t count, int32_t amCursorId, int32_t disk, int32_t kind,
                                  int32_t fragKind, uint32_t fgMask, uint32_t shipNode,
                                  int32_t* newId, uint32_t* shipOut, AllocRegion** region) = 0;
  // No map mutex held: the queued frees applied or shipped.
  virtual Errno flushDeallocQueue(int flags) = 0;
  // The dealloc mutex held: the regions with queued frees, linked through
  // deallocLinks; whether one of r's queued frees lies on disk (or any disk
  // for -1) in the failure groups of mask.
  virtual AllocRegion* deallocListHead() = 0;
  virtual bool isDeallocQueued(AllocRegion* r, int32_t disk, uint32_t mask) = 0;
};

// The usable free space of disk in a record: on a data disk the whole free
// blocks alone, on any other the fragments too; 0 beyond its disks.
int64_t allocUsableFree(const AllocDiskTable& disks, const AllocRegionFreeSpace& f, int32_t disk);

class AllocCursorTable {
 public:
  static constexpr int NCursors = AllocCursorCount;
  // Flags of the flush an allocating cursor asks for.
  static constexpr int FlushForCursor = 0x20112;

  AllocCursorTable(SGAllocMapRegions* regions, AllocCursorCalls* calls);
  AllocCursorTable(const AllocCursorTable&) = delete;
  AllocCursorTable& operator=(const AllocCursorTable&) = delete;

  uint32_t generateCursorFGMask(int32_t disk, unsigned isData, uint32_t mask);
  // 0 with the cursor open, or 666 with none.
  Errno openCursor(int32_t amCursorId, int32_t disk, int32_t nSubblocks, unsigned isData,
                   uint32_t fgMask, AllocCursor** out);
  void closeCursor(AllocCursor* c, unsigned release, unsigned closeAtManager, unsigned haveLock);

  // One search of a cursor at a time while a thread waits for the
  // others: 0 (the caller must end it), 11 to retry, 666.
  Errno startCursorSearch(AllocCursor* c);
  void endCursorSearch(AllocCursor* c);
  // Until the other searches of the cursor ended: 0, 11 when the slots
  // changed meanwhile, 666.
  Errno waitForCursorSearch(AllocCursor* c);

  // A region handed back is locked by this node in mode xw.
  Errno findRegionForCursor(AllocCursor* c, AllocRegion** out);
  Errno findLocalRegionForCursor(AllocCursor* c, AllocRegion** out, unsigned desperate);
  // A region whose usable space on the cursor's disk exceeds nSubblocks,
  // its data valid; 252 when none is left.
  Errno findRegionForRestricted(AllocCursor* c, int32_t nSubblocks, AllocRegion** out);
  Errno checkDeallocQueueForCursor(AllocCursor* c);
  Errno requestRegionForCursor(AllocCursor* c, unsigned mayWait, AllocRegion** out);

  void resetCursorsAmInfo();
  void checkCursorAccess(uint32_t mask);
  // slot -1: every cursor.
  void resetCursorAccess(int slot, unsigned close);

  // Sync: a cursor that shipped to a node for more than a period no
  // longer does.
  void expireShipNodes(uint32_t syncPeriod);

  // The cursors' statistics lines of the map's statistics display.
  void displayStats() const;

  SGAllocMapRegions* regions;
  AllocCursorCalls* calls;
  AllocCursor cursors[NCursors];
  int32_t nActiveCursors = 0;
  int32_t nAccessedCursors = 0;
  ThCond cursorCond;  // "SGAllocMapCursorCondVar", on the alloc mutex
  AllocCursorStats stats;

 private:
  // A candidate of this node and available to the cursor.
  bool candidate(const AllocRegion* r) const;
  bool availableTo(const AllocRegion* r, const AllocCursor* c) const;
  void setAccessed(AllocCursor* c);
  void clearAccessed(AllocCursor* c);
  // A panicked file system ends the wait with 666, else cond's wait.
  Errno waitUnlessPanicked(ThCond& cond, const char* reason);
};
