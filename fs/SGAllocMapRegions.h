#pragma once
// The region half of a file system's block allocation map: the regions
// this node caches (fs/AllocRegion.h), how a thread reaches one
// (lockRegion, initRegion, unlockAndDeleteRegion and the use count that
// keeps a region alive while its lock is dropped), the lists the regions sit
// on, the update messages that report changed regions to the allocation
// manager, and the deletion of a region from the node.
//
// Lock order (tasking/sync/LockRanks.h): a region lock, a segment's mutex
// (fs/AllocSegment.h), then "SGAllocMap alloc", then
// "SGAllocMapDeallocMutex", with "SGAllocMap stats" innermost but for the
// leaves of fs/SGAllocMap.cpp and fs/AllocPeriods.cpp. A thread that holds
// the alloc mutex lets it go before it waits for a region lock; no map mutex
// and no region lock is held while a message is on the wire: a region stays
// alive through its inUse count meanwhile. The region mutex is held only
// around calls on the region's lock object. Functions ending in M want the
// alloc mutex held.

#include <atomic>
#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/AllocMsgs.h"
#include "fs/AllocRegion.h"
#include "fs/AllocRegionFreeSpace.h"
#include "tasking/sync/LockRanks.h"
#include "tasking/sync/ThCond.h"

class AllocSegment;
struct DiskAddr96;
class SharedHashTab;
class StripeGroup;

// What the region half reads of one allocation cursor: the stamp under
// which it last found regions full, the disk it is bound to (-1 none), the
// failure groups it wants and whether it allocates data.
struct AllocCursorView {
  uint32_t stamp;
  int32_t disk;
  uint32_t fgMask;
  bool isData;
};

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
  // The flag of the flush of a region being deleted: it waits for another
  // thread's flush or query of the region.
  static constexpr int FlushForDelete = 0x8000;
  // Drops what is queued, adding the elements and subblocks dropped; the
  // region leaves the dealloc list.
  virtual void discardQueuedFrees(AllocRegion* r, int64_t* elems, int64_t* subblocks) = 0;
  // The owner of a region on the dealloc list changed from oldOwner: the
  // list's owner counts follow (both map mutexes held).
  virtual void deallocOwnerChanged(AllocRegion* r, uint32_t oldOwner) { (void)r, (void)oldOwner; }
  // The queued frees of the region printed as the dealloc dump's batches
  // and elements; the subblocks queued and the first batch's sequence
  // number (0 when none). The dealloc mutex held.
  virtual void deallocQueueFigures(AllocRegion* r, int32_t* subblocks, int64_t* firstSeq) = 0;
  virtual void displayDeallocQueue(AllocRegion* r) = 0;
  // Adds the free space of segment seg of the region into f (the region
  // unlocked, inUse raised, no map mutex held).
  virtual Errno getSegmentFreeSpace(AllocRegion* r, int32_t seg, AllocRegionFreeSpace* f) = 0;
  // Adds segment seg's free subblocks per disk into perDisk, nDisks entries
  // (the region unlocked, inUse raised, no map mutex held).
  virtual Errno collectSegmentPerDisk(AllocRegion* r, int32_t seg, freeInfoPerDisk* perDisk,
                                      int32_t nDisks) = 0;
  // A region's segment objects, made and kept by the map's segment code:
  // a new object for segment seg of r (12 without memory); an object's end
  // once its mutex was taken and let go, nothing written; under the
  // segment's mutex, its writes and clean tests. No map mutex held.
  virtual Errno newSegment(AllocRegion* r, int32_t seg, AllocSegment** out) = 0;
  virtual void destroySegment(AllocSegment* s) = 0;
  virtual Errno flushSegment(AllocSegment* s, bool discard) = 0;
  virtual bool segmentClean(AllocSegment* s, int64_t lsn) = 0;
  // No cached data, or none valid, or none changed.
  virtual bool segmentDataClean(AllocSegment* s) = 0;
  virtual int32_t segmentNumber(const AllocSegment* s) = 0;
  virtual void dumpSegment(AllocSegment* s, int level) = 0;
  // The segment of the region that holds disk's space.
  virtual int32_t segmentOfDisk(int32_t disk) = 0;
  // n subblocks on disk in s (the region unlocked): *subblock, negative
  // when the segment had no room.
  virtual Errno allocInSegment(AllocSegment* s, int32_t disk, int32_t n, int64_t* logArg,
                               int64_t* subblock) = 0;
  virtual uint64_t allocSubblk2DiskSector(uint32_t regNo, int64_t subblock, int32_t diskNum) = 0;
  // The alloc mutex held: allocation cursor c (0 .. AllocCursorCount - 1).
  virtual void cursorView(int c, AllocCursorView* v) = 0;
  // A fresh AMTime stamp, the map's stamp counter under its stats mutex.
  virtual uint64_t newAMTime() = 0;
  // Background threads: starts name running body(arg) with a use of the
  // stripe group held for it, false when it cannot (nothing held then);
  // helperThreadDone drops the use at the thread's end.
  virtual bool startHelperThread(uint32_t name, void (*body)(void*), void* arg) = 0;
  virtual void helperThreadDone() = 0;
  // The allocation flag in shared mode; noYield: not yielding to waiting
  // exclusive requests. It may be let go by another thread than took it.
  virtual void lockAllocFlagShared(bool noYield) = 0;
  virtual void unlockAllocFlagShared() = 0;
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
  // recoverFreeSpace: collections, not owned, failed.
  int64_t perDiskCollections, perDiskNotOwner, perDiskErrors;
  // alloc: allocations, subblocks, no room (252), other failures.
  int64_t allocs, allocSubblocks, allocNoRoom, allocFailures;
};

// Reduce kinds.
constexpr int AllocReduceBackground = 0x2000;
constexpr int AllocReduceSync = 0x1000;
constexpr int AllocFlushHelpersMax = 8;
// Flags of getAllocSegmentP.
constexpr uint32_t AllocSegCreate = 0x1;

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
  // Both map mutexes held, the region locked: its owner forgotten (it
  // becomes the previous owner) until the manager names one; off the
  // remote list, counted on the dealloc list as of no known owner.
  void resetOwnerMM(AllocRegion* r);
  // Both map mutexes held: the owner forgotten of every region on the
  // remote list owned by the failed node that can be locked without a wait
  // and is not being flushed or deleted; their queued frees wait for the
  // next owner. The number reset.
  int32_t deallocNodeFailureMM(uint32_t node);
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
  // The region locked (and so on return unless 2): its figures made valid,
  // then its free subblocks per disk collected from its segments into its
  // freeInfo for the manager. 0; 1 when no longer owned by this node; 2
  // when deleted meanwhile; 12; 666; a segment's error.
  Errno recoverFreeSpace(AllocRegion* r);
  // After frees on disks first .. end - 1 of the region (perDisk indexed by
  // disk): the cursors that found it full see it again where a disk of
  // theirs gained usable space. Takes the alloc mutex.
  void updateCursorStamps(AllocRegion* r, int32_t first, int32_t end, const AllocDiskDelta* perDisk);
  // n subblocks on disk in the locked region: *addr their address, else
  // the invalid address; *locked whether the region lock is still held
  // (dropped, inUse raised, around the segment's allocation). 252 when the
  // region has no room on the disk; 22 for a disk beyond the file system.
  Errno alloc(AllocRegion* r, int32_t disk, int32_t n, DiskAddr96* addr, int64_t* logArg, int* locked);

  // Owned-list passes, no mutex and no region lock held. flushOwnedList
  // collects the per-disk figures of every owned region not yet covered by
  // the stamp and sends them; with startThreads a fresh stamp is taken and
  // helper threads share the walk. The result of the send.
  Errno flushOwnedList(bool startThreads, uint64_t stamp);
  // The figures of owned regions made stale by a change of the data
  // version made valid again. 0.
  Errno revalidateOwnedList();
  // Background reduce of the owned or remote list, at most one per list;
  // the alloc mutex held.
  void startReduceOwnedHelperThreadM();
  void startReduceRemoteHelperThreadM();
  static void flushOwnedListHelperThreadBody(void* arg);
  static void allocReduceOwnedHelperThreadBody(void* arg);
  static void allocReduceRemoteHelperThreadBody(void* arg);

  // A region's segments. The object of segment seg: 0 with *out; 2 when
  // there is none and AllocSegCreate is not given; 12.
  Errno getAllocSegmentP(AllocRegion* r, int32_t seg, uint32_t flags, AllocSegment** out);
  // Every segment object written if dirty; the first failure.
  Errno flushRegion(AllocRegion* r);
  // Every segment object written and its cached data dropped; stops at the
  // first failure.
  Errno flushAndDiscardData(AllocRegion* r);
  // The figures invalid and every segment object dropped, nothing written;
  // the per-disk figures freed.
  Errno recycle(AllocRegion* r);
  // The alloc mutex not held: out of its slot, figures invalid, segment
  // objects written and dropped, the slot array as the layout has it now.
  Errno reInit(AllocRegion* r);
  // 1 when nothing is queued to free and every segment is clean up to lsn.
  int isClean(AllocRegion* r, int64_t lsn);
  // 1 when nothing is queued to free and no segment holds changed data.
  int isDataClean(AllocRegion* r);
  // Dumps: the region, its dealloc line, its free-space line, the segment
  // list; no map mutex held, or only the alloc mutex. printSegList writes
  // the list's one-line form into buf, ending in "..." where it is full.
  void display(AllocRegion* r, int level);
  void displayDealloc(AllocRegion* r, int level);
  void displayFreeSpace(AllocRegion* r);
  void displaySegList(AllocRegion* r, int level);
  char* printSegList(const AllocRegion* r, char* buf, int size, bool verbose);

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
  // Without waiting: whether the alloc mutex was taken.
  bool tryLockMain();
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
  // with free space it wants back. 0 until its first status: no list is
  // reduced meanwhile.
  int32_t ownedMax = 0, freeListMax = 0, pendingReleases = 0, remoteMax = 0;
  // Reduce passes per kind (others, background, sync): running, their
  // most at once, calls, regions released.
  struct ReduceStats {
    int32_t running, maxRunning, calls, released;
  };
  ReduceStats reduceStats[3] = {};
  int32_t ownedReduceThreads = 0, remoteReduceThreads = 0;
  int32_t flushHelpersRunning = 0;
  int32_t ownedVersion = -1;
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
  // Changed under the main mutex; the free path stamps a region with it
  // without that mutex.
  std::atomic<int32_t> mgrChangeCount{0};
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
  // The alloc mutex held, r locked: one wait for another thread's
  // computation of r's figures; returns without the mutex, r relocked
  // unless the result is nonzero.
  Errno waitForRecoveryM(AllocRegion* r);
  // A region met on a walk of the owned list locked (the mutex dropped
  // meanwhile); the result of relockAndRelease.
  Errno lockFromWalkM(AllocRegion* r);
  // The end of an owned-list walk's visit to locked r with result rc: true
  // when the walk starts again from the head.
  bool endWalkVisitM(AllocRegion* r, Errno rc, uint32_t seen);
  // A walk of the owned list from its head, the mutex held: each region
  // that wants is locked; when still holds of it, locked, work runs on it
  // without the mutex. The walk starts again after a region that was
  // deleted, failed, or whose visit saw the list change.
  template <class Wants, class Still, class Work>
  void walkOwnedM(Wants wants, Still still, Work work);
  void runReduceHelper(bool remote);
  ReduceStats& reduceBeginM(int kind);
  void reduceEndM(int kind, ReduceStats& st, int32_t released, int32_t* threads);
  Errno dropSegments(AllocRegion* r, bool write);
  template <class Test>
  int cleanTest(AllocRegion* r, Test clean);
  // relockAndRelease without lowering inUse (lowered on failure).
  Errno relockAndReleaseKeepUse(AllocRegion* r);
  // The alloc mutex held: a record computed for r, which sits in a slot,
  // becomes its slot's record (the old contents go to rec).
  void takeIntoSlotM(AllocRegion* r, AllocRegionFreeSpace* rec);
  // r's lock taken if no other holder has it; false else.
  bool tryLockRegionMM(AllocRegion* r);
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
