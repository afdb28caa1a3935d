#pragma once
// The region half of a file system's block allocation map: the regions
// this node caches (fs/AllocRegion.h), how a thread reaches one
// (lockRegion, initRegion, unlockAndDeleteRegion and the use count that
// keeps a region alive while its lock is dropped), the lists the regions sit
// on, the update messages that report changed regions to the allocation
// manager, and the deletion of a region from the node.
//
// Lock order (tasking/sync/LockRanks.h): a region lock, then
// "SGAllocMap alloc", then "SGAllocMapDeallocMutex", with
// "SGAllocMap stats" innermost. A thread that holds the alloc mutex lets it
// go before it waits for a region lock; no map mutex and no region lock is
// held while a message is on the wire: a region stays alive through its
// inUse count meanwhile. The region mutex is held only around calls on the
// region's lock object. Functions ending in M want the alloc mutex held.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/AllocMsgs.h"
#include "fs/AllocRegion.h"
#include "fs/AllocRegionFreeSpace.h"
#include "tasking/sync/LockRanks.h"
#include "tasking/sync/ThCond.h"

class SharedHashTab;
class StripeGroup;

using SGAllocMapMutex = RankedMutex<RankSGAllocMapAlloc>;
using SGAllocMapDeallocMutex = RankedMutex<RankSGAllocMapDealloc>;
using SGAllocMapStatsMutex = RankedMutex<RankSGAllocMapStats>;

// What the region half asks of the rest of the map. Each call is made with
// no region lock held by the caller unless it says so; none is made with a
// map mutex held unless it says so.
class SGAllocMapCalls {
 public:
  virtual ~SGAllocMapCalls() = default;
  virtual bool panicked() = 0;
  virtual uint32_t localNode() = 0;
  // The file system's allocation data version (the sum of its three
  // version counters), or -1 without a stripe group.
  virtual int32_t dataVersion() = 0;
  virtual int32_t segmentsPerRegion() = 0;
  virtual const AllocDiskTable& disks() = 0;
  virtual uint32_t syncPeriod() = 0;
  // The alloc mutex held unless mainHeld is 0: stamps an access of kind.
  virtual void setAccessTime(AllocRegion* r, uint32_t kind, int mainHeld) = 0;
  virtual void resetCursorAccess() = 0;
  // The alloc mutex held: waits while another thread holds the
  // allocation-manager serialisation, then holds it.
  virtual void serializeAllocMgrRecovery() = 0;
  virtual void serializeAllocMgrRecoveryComplete() = 0;
  virtual void getAllocMgrAddr(uint32_t* addr, int32_t* changeCount) = 0;
  virtual void updateStatCounters(AllocRegion* r, int64_t dataDelta, int64_t metaDelta) = 0;
  // The node's status for an update message: the regions active in the
  // previous sync period and the owned failure-group masks.
  virtual void fillCStatus(allocCStatus* s) = 0;
  // Queued frees of the region (the dealloc mutex held).
  virtual bool hasQueuedFrees(AllocRegion* r) = 0;
  virtual Errno flushDeallocRegion(int flags, AllocRegion* r, int64_t deallocSeq) = 0;
  // Drops what is queued, adding the elements and subblocks dropped.
  virtual void discardQueuedFrees(AllocRegion* r, int64_t* elems, int64_t* subblocks) = 0;
  // The region's allocation data written; *clean whether none is left
  // dirty (the region locked, inUse raised, no map mutex held).
  virtual Errno flushRegionData(AllocRegion* r, bool* clean) = 0;
  virtual Errno flushAndDiscardData(AllocRegion* r, bool* clean) = 0;
  virtual Errno recycleRegion(AllocRegion* r) = 0;
  // Adds the free space of segment seg of the region into f (the region
  // unlocked, inUse raised, no map mutex held).
  virtual Errno getSegmentFreeSpace(AllocRegion* r, int32_t seg, AllocRegionFreeSpace* f) = 0;
  // The alloc mutex held: the disks open for allocation recomputed after
  // the slots changed; a change of the slots' free space on one disk.
  virtual void resetAllocDisksBitmap() = 0;
  virtual void updateAllocFreeSpace(int32_t disk, bool nowFull, int32_t du, int32_t df) = 0;
  // Update request of type 5; the reply goes to finishUpdateRequest.
  virtual Errno sendUpdateRequest(uint32_t mgr, int32_t mgrCount, char* buf, int len, int room,
                                  int leave) = 0;
  virtual Errno sendUpdateForDelete(AllocRegion* r, uint32_t mgr, int32_t mgrCount) = 0;
};

// Region lists: head, tail, count and change count, linked through one
// pair of links of the region.
struct AllocRegionList {
  explicit AllocRegionList(AllocRegionLinks AllocRegion::*l) : links(l) {}
  void enqueueTail(AllocRegion* r);
  void enqueueHead(AllocRegion* r);
  void dequeue(AllocRegion* r);
  AllocRegionLinks AllocRegion::*links;
  AllocRegion* head = nullptr;
  AllocRegion* tail = nullptr;
  int32_t count = 0;
  uint32_t changeCount = 0;
};

struct SGAllocMapRegionStats {
  int64_t updateMsgs, entriesSent, entriesPerDisk, sendFailures, sendFailures13;
  int64_t droppedFreeElems, droppedFreeSubblocks, deletionWaits, releases;
  int64_t replyEntryErrors;
};

class SGAllocMapRegions {
 public:
  // A map of nRegions regions of the file system whose id words key its
  // regions; calls serves what the rest of the map does.
  SGAllocMapRegions(StripeGroup* sg, uint32_t idWord0, uint32_t idWord1, uint32_t nRegions,
                    SGAllocMapCalls* calls);
  ~SGAllocMapRegions() = default;
  SGAllocMapRegions(const SGAllocMapRegions&) = delete;
  SGAllocMapRegions& operator=(const SGAllocMapRegions&) = delete;

  // Flags of lockRegion.
  static constexpr int LockUninitOk = 0x2;

  // Finds, holds and locks region regNo for an access kind. 0 with *out;
  // 2 for a region not (or no longer) initialised (without LockUninitOk);
  // 22 for a number beyond the map; 666 when the file system panicked while
  // the caller would wait; a lookup or lock error.
  Errno lockRegion(uint32_t regNo, int flags, uint32_t kind, AllocRegion** out);
  // Locks the region, creating it, and installs the manager's view of it
  // (info may be null). 231 for a grant to this node under a manager count
  // that is no longer the map's.
  Errno initRegion(uint32_t regNo, int32_t mgrCount, uint32_t kind, const uint64_t* amTime,
                   const AllocRegionInfo* info, AllocRegion** out);
  // Releases a locked region after use: deleted from the node when err is
  // nonzero or when nothing local uses it, else put on the changed list.
  Errno unlockAndDeleteRegion(AllocRegion* r, Errno err, int mainHeld);
  // The region's lock, held mode kept.
  void unlockRegion(AllocRegion* r);

  // The use count: raise it and drop the lock; relock and lower it (2 when
  // the region was deleted meanwhile, unlocked again).
  void holdAndUnlock(AllocRegion* r);
  Errno relockAndRelease(AllocRegion* r);
  // Lower a use count raised by holdAndUnlock, waking deleters; the alloc
  // mutex held or not as mainHeld says.
  void signalInUse(AllocRegion* r, int mainHeld);
  // The alloc mutex held, the region unlocked: until inUse is 0.
  void waitForInUseM(AllocRegion* r);

  // Changed and deleted lists, the alloc mutex held.
  void addRegionToChangedListM(AllocRegion* r);
  void removeRegionFromChangedListM(AllocRegion* r);
  void addRegionToDeletedListM(AllocRegion* r);
  void removeRegionFromDeletedListM(AllocRegion* r);
  // Owned, remote and free lists, the alloc mutex held.
  void addRegionToOwnedListM(AllocRegion* r);
  void addRegionToRemoteListM(AllocRegion* r);
  void removeRegionFromOwnedListM(AllocRegion* r);
  void removeRegionFromRemoteListM(AllocRegion* r);
  // The free-region list keeps, while its version is the current data
  // version, per failure group the regions whose masks hold the group and
  // a representative of them; and the regions with invalid figures.
  void addRegionToFreeListM(AllocRegion* r, bool atHead);
  void removeRegionFromFreeListM(AllocRegion* r);
  // A region on the list gained group g in its data or metadata mask;
  // isNew when neither of its masks had it.
  void updateRegionOnFreeListM(AllocRegion* r, int32_t g, bool isNew, bool gainedData, bool gainedMeta);
  // The list again from the owned list, its figures recounted.
  void rebuildFreeListM();

  // After an allocation or a free on one disk of the region (du whole-block
  // and df fragment subblocks): the region's figures, levels and masks, its
  // place on the free and changed lists. The region's inUse raised, its
  // lock dropped; takes the alloc mutex.
  void updateFreeSpace(AllocRegion* r, int32_t disk, int32_t du, int32_t df);

  // The region locked (and so on return): its cached figures computed
  // again from its segments when its data version is not the current one,
  // or always when f is given (filled). 0; 1 when the region is no longer
  // owned by this node; 2 when it was deleted meanwhile (unlocked then); 666 when the file
  // system panicked while it waited; a segment's error.
  Errno makeDataValid(AllocRegion* r, AllocRegionFreeSpace* f);

  // Allocation slots, the alloc mutex held throughout. The only thread
  // that changes the slots until Complete: 0, 11 when it had to wait, 666,
  // or the error of relocking r (which it unlocks while it waits).
  Errno serializeAllocListChangesM(AllocRegion* r);
  void serializeAllocListChangesCompleteM();
  // The locked region r into a slot, room made by evicting a useless slot
  // or the one whose loss costs the fewest failure groups of the kind the
  // cursor wants. Returns with r unlocked.
  Errno updateAllocListM(bool wantData, int cursor, AllocRegion* r);
  // r locked; 11 when it cannot enter (slots full, not owned, changing).
  Errno addRegionToAllocListM(AllocRegion* r, bool serialised);
  void removeRegionFromAllocListM(AllocRegion* r, bool serialised);
  // The slot whose region goes to make room for r.
  int chooseSlotVictimM(const AllocRegion* r, bool wantData) const;

  // The alloc mutex held (the allocation flag shared): gives back the least
  // recently used owned regions while the list is beyond what the manager's
  // limits leave; a region used while the pass waited for it is kept. The
  // number released.
  int32_t reduceOwnedListM(int kind);
  // The same for the regions cached for frees in other nodes' regions.
  int32_t reduceRemoteListM(int kind);

  // Sends the changed regions to the manager in update messages of at most
  // 128 entries; 0, or 12 without memory for the buffer. No mutex held.
  Errno flushChangedList(int all, int perDiskOnly, int force);
  // The reply to an update message is in: errs is null when it failed.
  void finishUpdateRequest(int leave, const allocMsgUpdateRegion* msg, const int32_t* errs);

  // The alloc mutex and the region lock held: empties, writes and hands
  // back the region; on return it is unlocked and, on success, deleted.
  // 11 when another thread deletes it and wait is 0.
  Errno prepareToDeleteRegionM(AllocRegion* r, Errno reason, int wait);
  void finishDeleteRegionM(AllocRegion* r);

  // A region request to the manager started and completed.
  uint64_t noteAcquireStarted();
  void noteAcquireCompleted();

  // The calling thread holds the alloc mutex (taken through these).
  bool mainHeldByMe() const;
  void lockMain();
  void unlockMain();

  SGAllocMapCalls* calls;
  StripeGroup* sg;
  uint32_t fsIdWord0, fsIdWord1;
  uint32_t nRegions;
  SGAllocMapMutex allocMutex;
  SGAllocMapDeallocMutex deallocMutex;
  SGAllocMapStatsMutex statsMutex;
  ThCond regionWaitCond;     // "SGAllocMapRegionWaitCondVar"
  ThCond acquirePendingCond; // "SGAllocMapAcquirePendingCondVar"
  ThCond freeInfoCond;       // "SGAllocMapRegionFreeInfoCondVar"
  AllocRegionList ownedList{&AllocRegion::ownLinks};
  AllocRegionList remoteList{&AllocRegion::ownLinks};
  AllocRegionList changedList{&AllocRegion::chgLinks};
  AllocRegionList deletedList{&AllocRegion::chgLinks};
  AllocRegionList freeList{&AllocRegion::freeLinks};
  struct FreeListGroup {
    int32_t count, dataCount, metaCount;
    AllocRegion* rep;
  };
  // The manager's limits: regions to own, the free list's size, regions
  // with free space it wants back.
  int32_t ownedMax = 0, freeListMax = 0, pendingReleases = 0, remoteMax = 0;
  int32_t reduceCalls = 0, reduceReleased = 0;
  static constexpr int AllocSlots = 4;
  AllocRegion* slotRegion[AllocSlots] = {};
  AllocRegionFreeSpace slotRecords[AllocSlots];
  AllocRegionFreeSpace* slotRecP[AllocSlots] = {&slotRecords[0], &slotRecords[1], &slotRecords[2],
                                                &slotRecords[3]};
  int32_t nOnList = 0, slotMax = AllocSlots;
  int32_t changing = 0, full = 0;
  uint32_t slotChangeCount = 0;
  AllocRegionFreeSpace slotTotals;
  int32_t slotTotalsVersion = -1;
  int32_t slotUpdateFailures = 0;
  ThCond acquireRegionCond;  // "SGAllocMapAcquireRegionCondVar"
  int32_t freeListVersion = -1;
  FreeListGroup freeFG[32] = {};
  uint32_t availFG = 0, freeDataFG = 0, freeMetaFG = 0;
  int32_t invalidCount = 0;
  AllocRegion* invalidRep = nullptr;
  int32_t rebuildCount = 0;
  // Figure computations: running, their most at once, all, failed.
  int32_t recRunning = 0, recMax = 0, recTotal = 0, recErrors = 0;
  // The dealloc list's counts of regions owned elsewhere and of no known
  // owner.
  int32_t deallocRemote = 0, deallocUnknown = 0;
  int32_t mgrChangeCount = 0;
  uint64_t acquireStarted = 0, acquireCompleted = 0;
  SGAllocMapRegionStats stats{};

 private:
  void listAddM(AllocRegionList& l, AllocRegion* r, uint32_t bit, bool atHead);
  void listRemoveM(AllocRegionList& l, AllocRegion* r, uint32_t bit);
  // The steps of prepareToDeleteRegionM after the region is marked.
  Errno deleteLoopM(AllocRegion* r, uint64_t ticket);
  void failDeleteM(AllocRegion* r);
  // A region a reduce pass chose, locked and given back unless it was used
  // or changed meanwhile: 1 released, 0 kept, -1 its deletion failed.
  int releaseChosenM(AllocRegion* r, bool remote);
  // A slot's region out of its slot to the tail of the free list; false
  // when it could not be locked (err set).
  bool evictSlotM(AllocRegion* s, Errno* err);
  // A change on one disk of a region in a slot, into its slot's record.
  void updateSlotRecordM(AllocRegion* r, int32_t disk, bool isData, bool isMeta, int32_t du, int32_t df);
  // relockAndRelease without lowering inUse (lowered on failure).
  Errno relockAndReleaseKeepUse(AllocRegion* r);
  // The owner change of initRegion, both mutexes held.
  void takeOverInfoMM(AllocRegion* r, const uint64_t* amTime, const AllocRegionInfo* info);
};

// A computed record's figures into the region: free space, fill levels,
// fragment bits and failure-group masks.
void allocRegionTakeFigures(AllocRegion* r, const AllocRegionFreeSpace& rec);

// The length of an update message of n entries of d per-disk records.
constexpr int allocUpdateMsgLen(int n, int d) {
  return int(sizeof(allocMsgUpdateRegion)) + n * allocUpdateEntryLen(d);
}
constexpr int AllocUpdateBufBytes = 33792;
static_assert(allocUpdateMsgLen(AllocMaxRegionsPerMsg, 0) <= AllocUpdateBufBytes);
