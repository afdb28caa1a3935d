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
  Errno flushRegionData(AllocRegion*, bool* clean) override {
    *clean = true;
    return E_OK;
  }
  Errno flushAndDiscardData(AllocRegion*, bool* clean) override {
    *clean = true;
    return E_OK;
  }
  Errno recycleRegion(AllocRegion*) override { return E_OK; }
  void resetAllocDisksBitmap() override {}
  void updateAllocFreeSpace(int32_t, bool, int32_t, int32_t) override {}
  Errno sendUpdateRequest(uint32_t, int32_t, char*, int, int, int) override { return E_OK; }
  Errno sendUpdateForDelete(AllocRegion*, uint32_t, int32_t) override { return E_OK; }
};
