#pragma once
// The rest of a block allocation map as the region half sees it, for tests
// of what sits beside the region half: the manager, the segments and the
// dealloc queues answer success and change nothing. A test overrides what
// it looks at.

#include "fs/SGAllocMapRegions.h"

class QuietRegionCalls : public SGAllocMapCalls {
 public:
  int32_t segmentsPerRegion() override { return 1; }
  void resetCursorAccess() override {}
  void serializeAllocMgrRecovery() override {}
  void serializeAllocMgrRecoveryComplete() override {}
  void getAllocMgrAddr(uint32_t* a, int32_t* c) override {
    *a = 0;
    *c = 0;
  }
  void updateStatCounters(AllocRegion*, int64_t, int64_t) override {}
  void fillCStatus(allocCStatus*) override {}
  bool hasQueuedFrees(AllocRegion*) override { return false; }
  Errno flushDeallocRegion(int, AllocRegion*, int64_t) override { return E_OK; }
  void discardQueuedFrees(AllocRegion*, int64_t*, int64_t*) override {}
  void deallocQueueFigures(AllocRegion*, int32_t* subblocks, int64_t* firstSeq) override {
    *subblocks = 0;
    *firstSeq = 0;
  }
  void displayDeallocQueue(AllocRegion*) override {}
  Errno collectSegmentPerDisk(AllocRegion*, int32_t, freeInfoPerDisk*, int32_t) override { return E_OK; }
  // No segment objects: a region that needs one cannot have it.
  Errno newSegment(AllocRegion*, int32_t, AllocSegment** out) override {
    *out = nullptr;
    return E_NOMEM;
  }
  void destroySegment(AllocSegment*) override {}
  Errno flushSegment(AllocSegment*, bool) override { return E_OK; }
  bool segmentClean(AllocSegment*, int64_t) override { return true; }
  bool segmentDataClean(AllocSegment*) override { return true; }
  int32_t segmentNumber(const AllocSegment*) override { return 0; }
  void dumpSegment(AllocSegment*, int) override {}
  int32_t segmentOfDisk(int32_t) override { return 0; }
  Errno allocInSegment(AllocSegment*, int32_t, int32_t, int64_t*, int64_t*) override { return E_NOMEM; }
  uint64_t allocSubblk2DiskSector(uint32_t, int64_t, int32_t) override { return 0; }
  void cursorView(int, AllocCursorView*) override {}
  uint64_t newAMTime() override { return ++amTime; }
  bool startHelperThread(uint32_t, void (*)(void*), void*) override { return false; }
  void helperThreadDone() override {}
  void lockAllocFlagShared(bool) override {}
  void unlockAllocFlagShared() override {}
  void resetAllocDisksBitmap() override {}
  void updateAllocFreeSpace(int32_t, bool, int32_t, int32_t) override {}
  Errno sendUpdateRequest(uint32_t, int32_t, char*, int, int, int) override { return E_OK; }
  Errno sendUpdateForDelete(AllocRegion*, uint32_t, int32_t) override { return E_OK; }
  uint64_t amTime = 0;
};
