#pragma once
// The allocation-manager client that a block allocation map holds: the
// map's SGAllocMapClient calls go to the node's AllocMgrClient
// (fs/allocmgr/AllocMgrClient.h), and what that client asks of the map
// is answered here from the map. Installed once at start-up with the
// allocation service: the map's client factory, the service handler's
// finder of a file system's client, and service 8's registration, also a
// step of the map's class start-up.

#include "fs/SGAllocMap.h"
#include "fs/allocmgr/AllocMgrClient.h"

class AllocMapClient final : public SGAllocMapClient, public AllocClientCalls {
 public:
  explicit AllocMapClient(SGAllocMap* map);
  ~AllocMapClient() override = default;

  // At daemon start: the hooks installed, service 8 registered (and again
  // by each class start-up of the map); the registration's error.
  static Errno install();

  SGAllocMap* map() const { return map_; }

  // ---- SGAllocMapClient.
  void getAllocMgrAddr(uint32_t* addr, int32_t* changeCount) override;
  void serializeAllocMgrRecovery() override { mgr.serializeAllocMgrRecoveryM(); }
  void serializeAllocMgrRecoveryComplete() override { mgr.serializeAllocMgrRecoveryCompleteM(); }
  Errno sendFreeInfoRequest(unsigned acceptOld) override { return mgr.sendFreeInfoRequest(acceptOld); }
  Errno acquireRegionOwnership(uint32_t regNo, AllocRegion** out) override {
    return mgr.acquireRegionOwnership(regNo, out);
  }
  Errno sendUpdateRequest(uint32_t m, int32_t count, char* buf, int len, int room, int leave) override {
    return mgr.sendUpdateRequest(allocMsgTypeUpdateRegion, m, count, buf, len, room, leave);
  }
  Errno sendUpdateForDelete(AllocRegion* r, uint32_t m, int32_t count) override {
    return mgr.sendUpdateForDelete(r, m, count);
  }

  // ---- AllocClientCalls.
  Errno panicError() override;
  void panic(Errno rc) override;
  uint32_t fsManagerNode() override;
  bool nodeUp(uint32_t node) override;
  int32_t diskCount() override { return map_->nDisksV; }
  int32_t subblocksPerBlock() override { return map_->subblocksPerBlock; }
  void acquireAllocFlag(int mode) override { map_->acquireAllocFlag(AcquireFlagMode(mode), 0); }
  void releaseAllocFlag() override { map_->releaseAllocFlag(0); }
  int32_t gatherInodeInfo(InodeSegmentInfo* out, int32_t max) override;
  void setFreeInfoForAllDisks(uint32_t nBroken, uint32_t completed, uint32_t nDisks,
                              const freeInfoPerDisk* perDisk) override;
  void setStatCounters(int64_t freeData, int64_t freeMeta, uint32_t freeInodes) override;
  void resetRegionStatCounters(AllocRegion* r, int64_t* data, int64_t* meta) override;
  void startReduceHelpers(bool, bool) override {}
  void resetCursorsAmInfo() override { map_->resetCursorAccess(); }
  Errno flushDeallocQueue(uint32_t flags) override;
  // A free-space collection: every owned region's per-disk figures sent.
  Errno flushOwnedList() override { return map_->regions->flushOwnedList(true, 0); }
  // A region handed out for a collection: its per-disk figures, which its
  // release carries to the manager.
  Errno recoverFreeSpace(AllocRegion* r) override { return map_->regions->recoverFreeSpace(r); }
  Errno allocLocalForRemote(const allocMsgAllocBlock& req, uint8_t outAddr[12], int64_t* lsn) override;
  Errno forceLog(int64_t lsn) override;
  Errno deallocInRegion(AllocRegion* r, int32_t n, deallocFuncshipElement* elems, int32_t* applied,
                        int64_t* appliedSubblocks) override;
  void checkCursorAccess(uint32_t) override {}
  Errno startRecoveryHelper(void (*body)(void*), void* arg) override;

 private:
  SGAllocMap* map_;
  ZvcAllocTransport tx_;

 public:
  AllocMgrClient mgr;
};
