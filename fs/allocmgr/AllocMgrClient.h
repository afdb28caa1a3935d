#pragma once
// A node's allocation-manager client for one mounted file system: where
// the manager is and how threads wait for a new one; every request this
// node sends the manager, through one sender that follows a changing
// manager and retries while it is not ready; the region requests with
// their tickets and the installation of the regions granted; the shipped
// allocations and frees this node sends a region's owner; and what the
// node does when the manager or another node speaks to it (the operations
// of AllocClientOps, fs/allocmgr/AllocService.h).
//
// The block allocation map holds one client beside its regions
// (SGAllocMapRegions) and implements AllocClientCalls for it.
//
// Lock order as the regions': "SGAllocMap alloc" before
// "SGAllocMapDeallocMutex", "SGAllocMap stats" alone and innermost. No map
// mutex and no region lock is held while a message is on the wire.

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>

#include "classes/basic/Errno.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "fs/AllocMsgs.h"
#include "fs/SGAllocMapRegions.h"
#include "fs/allocmgr/AllocService.h"
#include "tasking/sync/ThCond.h"

class NodeDirectory;

// One message of service 8 to one node. The reply slot is filled as the
// RPC layer fills it; the caller frees it with freeReply.
class AllocTransport {
 public:
  virtual ~AllocTransport() = default;
  virtual void send(uint8_t type, uint32_t dest, int n, const iovec* pieces, ZvcReply* reply) = 0;
  virtual void freeReply(ZvcReply* reply) { zvcFreeReplyData(1, reply); }
};

// Through the RPC layer of cluster cc.
class ZvcAllocTransport : public AllocTransport {
 public:
  explicit ZvcAllocTransport(NodeDirectory* cc) : cc_(cc) {}
  void send(uint8_t type, uint32_t dest, int n, const iovec* pieces, ZvcReply* reply) override;

 private:
  NodeDirectory* cc_;
};

// What the client asks of the rest of the map. None is called with a map
// mutex held unless it says so.
class AllocClientCalls {
 public:
  virtual ~AllocClientCalls() = default;
  virtual Errno panicError() = 0;  // 0 while the file system is not panicked
  virtual void panic(Errno rc) = 0;
  virtual uint32_t fsManagerNode() = 0;
  virtual bool nodeUp(uint32_t node) = 0;
  virtual int32_t diskCount() = 0;
  virtual int32_t subblocksPerBlock() = 0;
  // The allocation flag (AllocClientOps).
  virtual void acquireAllocFlag(int mode) = 0;
  virtual void releaseAllocFlag() = 0;
  // Up to max entries of the inode allocation map's free counts; -1 when
  // the file system has no inode allocation map.
  virtual int32_t gatherInodeInfo(InodeSegmentInfo* out, int32_t max) = 0;
  virtual void setFreeInfoForAllDisks(uint32_t nBroken, uint32_t completed, uint32_t nDisks,
                                      const freeInfoPerDisk* perDisk) = 0;
  // The alloc mutex held: the free-space figures of the manager's status.
  virtual void setStatCounters(int64_t freeData, int64_t freeMeta, uint32_t freeInodes) = 0;
  // The region's contribution out of the map's totals (the alloc mutex held).
  virtual void resetRegionStatCounters(AllocRegion* r, int64_t* data, int64_t* meta) = 0;
  // The alloc mutex held: start the helpers that give regions back.
  virtual void startReduceHelpers(bool owned, bool remote) = 0;
  virtual void resetCursorsAmInfo() = 0;
  virtual Errno flushDeallocQueue(uint32_t flags) = 0;
  virtual Errno flushOwnedList() = 0;
  // The locked region's free space computed from its segments.
  virtual Errno recoverFreeSpace(AllocRegion* r) = 0;
  // The owner's allocation for a shipped request (access kind remoteAlloc);
  // *lsn the log record's sequence number, 0 for none.
  virtual Errno allocLocalForRemote(const allocMsgAllocBlock& req, uint8_t outAddr[12],
                                    int64_t* lsn) = 0;
  virtual Errno forceLog(int64_t lsn) = 0;
  // The locked region's frees applied (the region owned here); each
  // element not applied gets disk index -1. 2 when the region was deleted
  // while the frees ran: it is unlocked then.
  // *applied, *appliedSubblocks: the elements and subblocks freed.
  virtual Errno deallocInRegion(AllocRegion* r, int32_t n, deallocFuncshipElement* elems,
                                int32_t* applied, int64_t* appliedSubblocks) = 0;
  // The alloc mutex held: cursors that hold access bits see the groups.
  virtual void checkCursorAccess(uint32_t fgMask) = 0;
  // Starts body(arg) on thread "Alloc Recovery Helper Thread"; 10 when it
  // cannot.
  virtual Errno startRecoveryHelper(void (*body)(void*), void* arg) = 0;
};

struct AllocClientStats {
  int64_t requests, retries, fixedDestRetries, failedRequests;
  int64_t updates, updateFailures, iSegUpdates, iSegEntries;
  int64_t deleteUpdates, deleteWithPerDisk, deleteErrors13, deleteErrors;
  int64_t freeInfoRequests, freeInfoFailures, closeCursors, closeCursorFailures;
  int64_t ownershipRequests, ownershipFailures;
  int64_t queries, regionsQueried, queriedOwnedHere, queriedOwnedElsewhere, queriedFailed;
  int64_t regionRequests[6];  // data, metadata, disk, recovery, freeSpace, other
  int64_t regionsReceived, regionsConfirmed, regionsNotConfirmed, regionsFailed, acquireWaits;
  int64_t regionFailures11, regionFailures252, regionFailures28, regionFailures320, regionFailuresOther;
  int64_t deallocShipments, deallocElems, deallocSubblocks, deallocNotOwner, deallocAgain,
      deallocNotReady, deallocFailed, deallocKept;
  int64_t allocShipments, allocShipReplica, allocShipRestricted, allocShip233, allocShip320,
      allocShip252, allocShipOther;
  int64_t handled, handledNotReady, handledStale, handledPanic, handledErrors;
  int64_t phase1Runs, phase1Failures, phase2Runs, phase2Failures, freeSpaceCollections;
  int64_t reduceRuns, reduceFailures, revokes, revokeFailures, remoteAllocs, remoteAllocTooHard,
      remoteAllocErrors, remoteDeallocs, remoteDeallocNotOwner, remoteDeallocErrors, lostElems,
      lostSubblocks;
  int64_t remoteAllocSubblocks, remoteAllocReplica, remoteDeallocElems, remoteDeallocSubblocks;
};

class AllocMgrClient : public AllocClientOps {
 public:
  // What the client calls on its map.
  AllocClientCalls* calls() const { return calls_; }
  // The reply record of a service-8 request: of the expected type and at
  // least min bytes, converted; a reply without the replier's
  // characteristics is this node's own. 22, logged, otherwise.
  static Errno takeReply(ZvcReply* reply, uint32_t type, int min, char** rec);
  AllocMgrClient(SGAllocMapRegions* regions, AllocClientCalls* calls, AllocTransport* tx);
  ~AllocMgrClient() override = default;
  AllocMgrClient(const AllocMgrClient&) = delete;
  AllocMgrClient& operator=(const AllocMgrClient&) = delete;

  // ---- The manager's address.
  // The current manager and change count; with none known, the file
  // system's manager becomes it. mainHeld: the caller holds the alloc mutex.
  void getAllocMgrAddr(uint32_t* addr, int32_t* change, bool mainHeld);
  void getAllocMgrAddr(uint32_t* addr, int32_t* change) override {
    getAllocMgrAddr(addr, change, regs_->mainHeldByMe());
  }
  // The alloc mutex held.
  void setAllocMgrAddrM(uint32_t mgr, uint64_t startMsg, uint32_t startTime);
  void waitForAllocMgrChange(int32_t change);
  // The alloc mutex held: one recovery of the manager's state at a time.
  void serializeAllocMgrRecoveryM();
  void serializeAllocMgrRecoveryCompleteM();
  // The stamp of the next record or answer.
  uint64_t nextMsgTime();

  // ---- Requests to the manager.
  // One message to the manager (dest -1: the current one) or to a fixed
  // destination under the caller's change count. 0 with the reply in
  // *reply and *countUsed the change count it was sent under.
  Errno sendAllocManagerRequest(uint8_t type, uint32_t dest, int32_t change, const void* p1,
                                int l1, const void* p2, int l2, ZvcReply* reply,
                                int32_t* countUsed);
  // Update records of type 5, 6 or 7 in buf (len bytes, room free behind
  // them); an inode-segment record joins them when the room passes 40.
  Errno sendUpdateRequest(uint8_t type, uint32_t dest, int32_t change, char* buf, int len,
                          int room, int leave);
  Errno sendUpdateForDelete(AllocRegion* r, uint32_t dest, int32_t change);
  Errno sendFreeInfoRequest(uint32_t cachedOk);
  // A query of no region: the manager answers it once its recovery has
  // run, so the status a later reply carries counts every region.
  Errno awaitManagerRecovery();
  Errno sendCloseCursor(uint32_t cursor, uint32_t keepAccess);
  // Ownership of region regNo for this node; installs the grant.
  Errno sendOwnershipRequest(uint32_t regNo, uint32_t wait);
  // The manager asked about one region, which it gives to this node when
  // nobody owns it: the region locked in *out when it is now owned here;
  // 16 when another node owns it. It waits first for this node's second
  // recovery phase, which gives back the regions it took to recover: an
  // answer that one of them is this node's would be stale once it is
  // given back.
  Errno queryRegion(uint32_t regNo, AllocRegion** out);
  // The dealloc mutex held (and so on return): who owns the regions of the
  // dealloc list from head (linked through deallocLinks) whose owner is not
  // known and that no other query asks about, at most 128 of them.
  Errno sendQueryRequest(AllocRegion* head, int* queriesSent);
  // The dealloc mutex held, r locked (and so on return unless it fails):
  // until r's owner is known, a query sent or another's awaited.
  Errno queryOwner(AllocRegion* r, AllocRegion* deallocHead, int* queriesSent);
  // The dealloc mutex held, r locked: ownership of r for this node, one
  // request or query per region at a time; without wait 0 at once while
  // another is out. On success r is locked again.
  Errno requestOwnership(AllocRegion* r, uint32_t wait);
  // Region regNo made this node's, its data valid, and locked for the
  // caller in *out. 11 when the manager keeps handing it elsewhere.
  Errno acquireRegionOwnership(uint32_t regNo, AllocRegion** out);
  // An online check's look at segment segNo of region regNo as it is now:
  // the region made this node's, its segment's object (made if need be)
  // handed to copy with the region unlocked and kept in use, then the
  // region given up again unless something here uses it. The last word is
  // the caller's own. 22 for a segment beyond the region.
  Errno getAllocSegmentData(uint32_t regNo, int32_t segNo,
                            const std::function<Errno(AllocSegment*)>& copy, int tag);
  // Up to maxRegions regions of a kind (1 data, 2 metadata, 4 disk, 8
  // recovery, 16 freeSpace); *first, when asked for, the first granted
  // region handed back locked.
  Errno sendRequestRegion(uint32_t dest, int32_t change, uint32_t maxRegions, uint32_t cursor,
                          int32_t disk, uint16_t kind, uint16_t size, uint32_t fgMask,
                          uint32_t shipNode, int32_t* nReceived, uint32_t* cursorOut,
                          uint32_t* shipTarget, AllocRegion** first);
  // The regions granted, installed: each entry locked or initialised, its
  // inUse raised when takeInUse, unlocked; a failed entry's number -1.
  Errno replyRequestRegion(uint16_t kind, int32_t change, bool takeInUse, uint64_t amTime, int n,
                           AllocRegionInfo* entries);
  // Finishing of installed entries: one in this thread, more on 8 workers.
  Errno finishRequestRegion(uint16_t kind, int n, const AllocRegionInfo* entries);
  Errno finishRequestRegionBody(uint32_t regNo, uint16_t kind);

  // ---- Shipping to a region's owner.
  // elems: n groups of frees (counts[i] elements each) sent as pieces
  // behind the head. 0 applied, 1 refused or not ready, 233 the owner
  // failed (it may have applied them), 11 any other answer of a live
  // owner (nothing applied: kept).
  Errno sendDeallocRequest(uint32_t regNo, uint32_t owner, int nGroups,
                           const deallocFuncshipElement* const* groups, const int32_t* counts);
  Errno sendAllocRequest(uint32_t owner, const allocMsgAllocBlock& body, uint8_t outAddr[12]);

  // ---- The manager's status and what it leaves this node.
  void updateAllocMStatus(const allocMStatus& s, uint32_t startHelpers) override;

  // ---- AllocClientOps.
  void acquireAllocFlag(int mode) override { calls_->acquireAllocFlag(mode); }
  void releaseAllocFlag() override { calls_->releaseAllocFlag(); }
  void getCStatus(allocCStatus* out) override;
  Errno phase1Recovery(uint32_t mgr, uint64_t startMsg, uint32_t startTime,
                       uint64_t* recoveryTime) override;
  Errno startPhase2Recovery(uint32_t mgr, uint64_t time, uint32_t freeSpace) override;
  Errno phase2Recovery(uint32_t mgr, uint64_t time, uint32_t freeSpace);
  Errno reduceRegions(uint64_t time, const allocMStatus& s, allocCStatus* out,
                      uint64_t* outTime) override;
  Errno revokeOwnership(uint64_t time, uint32_t regNo, uint64_t* outTime) override;
  Errno allocRemote(uint64_t time, const allocMsgAllocBlock& req, uint8_t outAddr[12],
                    uint64_t* outTime) override;
  Errno deallocRemote(uint64_t time, uint32_t regNo, int32_t n, deallocFuncshipElement* elems,
                      uint64_t* outTime) override;
  Errno flushDeallocQueue(uint32_t flags) override { return calls_->flushDeallocQueue(flags); }
  void countMessage(Errno rc) override;
  void displayStats(const char* fsName) override;
  int32_t diskCount() override { return calls_->diskCount(); }
  int32_t subblocksPerBlock() override { return calls_->subblocksPerBlock(); }

  // The manager's status as this node last took it (M: the alloc mutex held).
  allocMStatus amStatus() const;
  allocMStatus amStatusM() const { return am_; }
  int32_t changeCount() const { return regs_->mgrChangeCount; }

  // The share of the manager's regions one node keeps ("maxAllocPctToCache").
  static int32_t pctToCache();

  AllocClientStats stats{};
  // Seconds waited when the manager is getting ready; tests shorten it.
  int32_t notReadyPauseSeconds = 1;

 private:
  struct Phase2Arg;
  static void phase2Body(void* arg);
  void countStat(int64_t* c, int64_t by = 1);
  // A 24-byte record of type to the current manager, its body two words:
  // the reply's error, its record of at least minReply bytes in *rec.
  Errno sendTwoWordRequest(uint32_t type, uint32_t w0, uint32_t w1, int minReply, ZvcReply* reply,
                        int32_t* used, char** rec);
  SGAllocMapRegions* regs_;
  AllocClientCalls* calls_;
  AllocTransport* tx_;
  uint32_t allocMgr_ = AllocNoNode;
  uint64_t startMsg_ = 0, takeoverStartMsg_ = 0;
  uint32_t startTime_ = 0, takeoverStartTime_ = 0;
  bool recoveryRunning_ = false, freeInfoRunning_ = false;
  std::atomic<int> phase2Running_{0};
  ThCond clientCond_;  // "SGAllocMapClientCondVar", on the alloc mutex
  ThCond deallocCond_; // "Dealloc queue condvar", on the dealloc mutex
  uint64_t msgTime_ = 0;
  time_t since_;  // when the statistics started
  allocMStatus am_{};
};
