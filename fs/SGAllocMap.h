#pragma once
// The block allocation map of one open file system on this node. Every
// block of the file system is allocated and freed here on this node: file
// allocators call its BaseAllocMap slots, the allocation manager hands it
// regions and asks them back, and the region half (fs/SGAllocMapRegions.h)
// works on the tables it holds. The map covers the allocation-map file
// (inode 1): one record (segment) per region and segment number.
//
// The map is made of:
//   regions         the region half: cached regions, lists, alloc slots
//   local part      cursors, local allocation, freeing, sync, statistics
//                   (SGAllocMapLocal, made by its registered factory)
//   client part     the allocation manager's client: its address, region
//                   requests, free-space requests (SGAllocMapClient)
//   dealloc queues  one per region, frees waiting to be applied or shipped
//   free space      totals of the alloc slots, the allocatable disks, the
//                   manager's per-disk free-space information
//
// The alloc flag lets any number of allocating and freeing threads work at
// once (shared) and gives reinitialisation, relinquishing, the clean test
// and teardown the whole map (exclusive). It is kept under the regions'
// alloc mutex. Lock order: that of fs/SGAllocMapRegions.h; the map adds no
// mutex of its own besides the class mutex, held only around class-wide
// counters.

#include <atomic>
#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/AllocMsgs.h"
#include "fs/AllocRegionFreeSpace.h"
#include "fs/AllocSegment.h"
#include "fs/DeallocQueue.h"
#include "fs/DeallocRules.h"
#include "fs/SysFileFormat.h"
#include "fs/SGAllocMapRegions.h"
#include "fs/fileAlloc.h"
#include "stripe/StripeGroupDesc.h"
#include "tasking/sync/ThCond.h"

class Bitmap;
class LLAllocMap;
class LogFile;
class SGAllocMap;
class StripeGroup;
struct LLOpenFile;
namespace bufmgr { class Buffer; }

enum AcquireFlagMode : int {
  AllocFlagShared = 0,
  AllocFlagExclusive = 1,
  // Shared, without yielding to a waiting exclusive request.
  AllocFlagSharedNoYield = 2,
};

// The allocation side of a map: its cursors, allocation, freeing through
// the dealloc queues, sync, statistics and region access times. One object
// per map, made by the registered factory after the map's tables.
class SGAllocMapLocal {
 public:
  virtual ~SGAllocMapLocal() = default;
  virtual Errno allocReplica(const fsDiskAddr& prev, int disk, int nSubblocks, unsigned isData,
                             DiskAddr96* out, long long* lsn) = 0;
  virtual Errno allocRestricted(int disk, int nSubblocks, unsigned isData, DiskAddr96* out,
                                long long* lsn) = 0;
  // Another node's request (a replica beside prev, else a block on disk),
  // never shipped on.
  virtual Errno allocForRemote(bool replica, const fsDiskAddr& prev, int disk, int nSubblocks,
                               unsigned isData, DiskAddr96* out, long long* lsn) = 0;
  virtual Errno dealloc(const fsDiskAddr& addr, long long lsn, int flags) = 0;
  // The alloc mutex held, the flag shared, the alloc list empty: one region
  // taken into the list through a cursor.
  virtual Errno primeAllocList() = 0;
  // The dealloc mutex held (and so on return), the region locked: its
  // queued frees up to deallocSeq applied or shipped. 2 when the region
  // went meanwhile (unlocked then).
  virtual Errno flushDeallocRegion(int flags, AllocRegion* r, int64_t deallocSeq) = 0;
  virtual Errno sync(int flags) = 0;
  // The alloc mutex held unless mainHeld is 0.
  virtual void setAccessTime(AllocRegion* r, uint32_t kind, int mainHeld) = 0;
  virtual void resetCursorAccess() = 0;
  virtual void updateStatCounters(AllocRegion* r, int64_t dataDelta, int64_t metaDelta) = 0;
  // The manager's free-space figures, the base of the local changes.
  virtual void setStatCounters(int64_t freeData, int64_t freeMeta, int32_t freeInodes) = 0;
  virtual void fillCStatus(allocCStatus* s) = 0;
  // The dump's own lines (statistics, cursors) at level.
  virtual void dump(int level) = 0;
  // The dealloc queues' dump at level (1: every queued region).
  virtual void dumpDealloc(int level) = 0;
  // No map mutex held: every queued free as far as flags say.
  virtual Errno flushDeallocQueue(int flags) = 0;
  // The alloc mutex held: cursor c as the region half reads it.
  virtual void cursorView(int c, AllocCursorView* v) { *v = AllocCursorView{0, -1, 0, c % 2 == 0}; }
};
// *err 0, or 12 when a cursor cannot be made (the object is then deleted
// by the map).
using SGAllocMapLocalFactory = SGAllocMapLocal* (*)(SGAllocMap* map, Errno* err);

// The allocation manager's client of a map.
class SGAllocMapClient {
 public:
  virtual ~SGAllocMapClient() = default;
  virtual void getAllocMgrAddr(uint32_t* addr, int32_t* changeCount) = 0;
  // The alloc mutex held.
  virtual void serializeAllocMgrRecovery() = 0;
  virtual void serializeAllocMgrRecoveryComplete() = 0;
  // Asks the manager for the per-disk free-space information; the reply
  // arrives through SGAllocMap::setFreeInfoForAllDisks. 11: try again. No
  // map mutex held.
  virtual Errno sendFreeInfoRequest(unsigned acceptOld) = 0;
  // The region made this node's and locked for the caller.
  virtual Errno acquireRegionOwnership(uint32_t regNo, AllocRegion** out) = 0;
  virtual Errno sendUpdateRequest(uint32_t mgr, int32_t mgrCount, char* buf, int len, int room,
                                  int leave) = 0;
  virtual Errno sendUpdateForDelete(AllocRegion* r, uint32_t mgr, int32_t mgrCount) = 0;
};
using SGAllocMapClientFactory = SGAllocMapClient* (*)(SGAllocMap* map, Errno* err);

// The map's statistics of dealloc queue flushes by kind (filled by the
// local part, printed by displayDeallocStats).
struct DeallocFlushKind {
  int32_t calls, running, max;
  int64_t flushed;
  int64_t lastSeq;
};
struct DeallocStats {
  DeallocFlushKind flush, conscript, helper, sync, alloc, deleteReg;
  int32_t deleteRegWaits;
  int32_t waitCalls, waitCons, waitAlloc, waitThds, waitMax;
  int64_t lastSeqNum;
  // By cause (rem, con, hpr, syn, al, del, oth) for "qry", "log", "reg" and
  // the first line's unnamed cause.
  int32_t cause[4][7];
  int32_t requestsSent, requestBlocks, requestSubblocks;
  int32_t replyNotOwner, replyNotReady, replyNodeFailed, lostBlocks, lostSubblocks, replyErrors;
};

// The map as the region half sees it.
class SGAllocMapRegionCalls final : public SGAllocMapCalls {
 public:
  explicit SGAllocMapRegionCalls(SGAllocMap* map) : m(map) {}
  bool panicked() override;
  uint32_t localNode() override;
  int32_t dataVersion() override;
  int32_t segmentsPerRegion() override;
  const AllocDiskTable& disks() override;
  uint32_t syncPeriod() override;
  void setAccessTime(AllocRegion* r, uint32_t kind, int mainHeld) override;
  void resetCursorAccess() override;
  void serializeAllocMgrRecovery() override;
  void serializeAllocMgrRecoveryComplete() override;
  void getAllocMgrAddr(uint32_t* addr, int32_t* changeCount) override;
  void updateStatCounters(AllocRegion* r, int64_t dataDelta, int64_t metaDelta) override;
  void fillCStatus(allocCStatus* s) override;
  bool hasQueuedFrees(AllocRegion* r) override;
  Errno flushDeallocRegion(int flags, AllocRegion* r, int64_t deallocSeq) override;
  void discardQueuedFrees(AllocRegion* r, int64_t* elems, int64_t* subblocks) override;
  void deallocOwnerChanged(AllocRegion* r, uint32_t oldOwner) override;
  void deallocQueueFigures(AllocRegion* r, int32_t* subblocks, int64_t* firstSeq) override;
  void displayDeallocQueue(AllocRegion* r) override;
  Errno getSegmentFreeSpace(AllocRegion* r, int32_t seg, AllocRegionFreeSpace* f) override;
  Errno collectSegmentPerDisk(AllocRegion* r, int32_t seg, freeInfoPerDisk* perDisk,
                              int32_t nDisks) override;
  Errno newSegment(AllocRegion* r, int32_t seg, AllocSegment** out) override;
  void destroySegment(AllocSegment* s) override;
  Errno flushSegment(AllocSegment* s, bool discard) override;
  bool segmentClean(AllocSegment* s, int64_t lsn) override;
  bool segmentDataClean(AllocSegment* s) override;
  int32_t segmentNumber(const AllocSegment* s) override;
  void dumpSegment(AllocSegment* s, int level) override;
  int32_t segmentOfDisk(int32_t disk) override;
  Errno allocInSegment(AllocSegment* s, int32_t disk, int32_t n, int64_t* logArg,
                       int64_t* subblock) override;
  uint64_t allocSubblk2DiskSector(uint32_t regNo, int64_t subblock, int32_t diskNum) override;
  void cursorView(int c, AllocCursorView* v) override;
  uint64_t newAMTime() override;
  bool startHelperThread(uint32_t name, void (*body)(void*), void* arg) override;
  void helperThreadDone() override;
  void lockAllocFlagShared(bool noYield) override;
  void unlockAllocFlagShared() override;
  void resetAllocDisksBitmap() override;
  void updateAllocFreeSpace(int32_t disk, bool nowFull, int32_t du, int32_t df) override;
  Errno sendUpdateRequest(uint32_t mgr, int32_t mgrCount, char* buf, int len, int room,
                          int leave) override;
  Errno sendUpdateForDelete(AllocRegion* r, uint32_t mgr, int32_t mgrCount) override;

 private:
  SGAllocMap* m;
};

class SGAllocMap final : public BaseAllocMap, public AllocDiskTable, public AllocSegmentMap {
 public:
  // Once at daemon start, before any map: the class mutex, the region
  // class, the dump sections, then every registered class step (the log
  // record formats, the allocation service).
  static Errno classInit();
  using ClassStep = Errno (*)();
  static void addClassInitStep(ClassStep s);
  static void setLocalFactory(SGAllocMapLocalFactory f);
  static void setClientFactory(SGAllocMapClientFactory f);

  // The map of sg, its file (mapInode of parent) opened and init(0, 1)
  // run; the result in *err (the caller then deletes the map). lf may be
  // null.
  SGAllocMap(StripeGroup* sg, LogFile* lf, LLOpenFile* parent, Errno* err,
             int mapInode = INODENUM_ALLOC_FILE);
  ~SGAllocMap();
  SGAllocMap(const SGAllocMap&) = delete;
  SGAllocMap& operator=(const SGAllocMap&) = delete;

  // The open of a file system for allocation: the map made and registered
  // in the file system's FileSystem object, the inode file given it as its
  // allocator. Null with *err on failure (nothing left registered).
  static SGAllocMap* openForAllocation(StripeGroup* sg, LogFile* lf, LLOpenFile* inodeFile,
                                       Errno* err);
  // The close: sync(flags), flush, relinquishAll; the first error.
  Errno closePrepare(int syncFlags);
  // Unregisters and deletes the map of sg (nothing when it has none).
  static void closeForAllocation(StripeGroup* sg);
  // The map of sg, or null.
  static SGAllocMap* of(StripeGroup* sg);
  // The map of sg held for a service handler until endServiceUse, or null:
  // the teardown unpublishes the map, then waits for such holds.
  static SGAllocMap* useForService(StripeGroup* sg);
  void endServiceUse();

  // Entered with the flag exclusive, leaves it shared. 214 when the
  // descriptor's disks name more valid segments than a region has.
  Errno init(unsigned reinit, unsigned atMount);
  Errno initRecoveryMessage();
  void recycleAllocSegments();

  void acquireAllocFlag(AcquireFlagMode mode, unsigned mutexHeld);
  void downgradeAllocFlag(unsigned mutexHeld);
  void releaseAllocFlag(unsigned mutexHeld);

  Errno reInitialize();
  Errno resetAllocBitmap();
  Errno flush();
  Errno relinquishAll();
  int isClean();
  Errno sync(int flags);

  // ---- Free-space summary of the alloc slots and the allocatable disks.
  void updateAllocFreeSpace(int32_t disk, bool count, int32_t du, int32_t df);
  // The slots' figures recomputed when stale; the alloc mutex held.
  Errno makeAllocDataValid();

  // ---- Format, rewrite, growth.
  Errno format(LLAllocMap* llMap, int out);
  // After disks were added or deleted, with the flag shared: every region
  // taken from the manager and each of its segments rewritten in the
  // present layout, on 8 workers.
  Errno rewriteAllocMaps(int out);
  // The locked region's segments rewritten; the first failure.
  Errno rewriteRegion(AllocRegion* r);
  Errno addSegmentToAllocMapFile(int nSegments);
  // Appends, without contents, the blocks the map file's records need.
  static Errno allocFile(StripeGroupDesc* desc, LLOpenFile* file, bufmgr::Buffer* buf);

  // ---- Space of the disks.
  int64_t getDiskSubblocks(int disk) const override;
  int64_t get_total_subblks() const;
  int64_t getDiskFreeSpace(int disk) override;
  Errno getFreeInfoForSomeDisks(int firstDisk, int* nDisks, freeInfoPerDisk* out, long* time,
                                int* err, unsigned wait, unsigned acceptOld);
  Errno getFreeInfoForOneDisk(int disk, freeInfoPerDisk* out);
  // The manager's answer: n entries of info (room for at most maxN). 22
  // for a count past the reply or beyond the file system's disks.
  Errno setFreeInfoForAllDisks(unsigned time, int n, const freeInfoPerDisk* info, int err,
                               int maxN);

  // ---- BaseAllocMap.
  Errno allocReplica(const fsDiskAddr& prev, int disk, int nSubblocks, unsigned isData,
                     DiskAddr96* out, long long* lsn) override;
  Errno allocRestricted(int disk, int nSubblocks, unsigned isData, DiskAddr96* out,
                        long long* lsn) override;
  Errno dealloc(const fsDiskAddr& addr, long long lsn, int flags) override;
  // Another node's request, served here or refused, never shipped on.
  Errno allocForRemote(bool replica, const fsDiskAddr& prev, int disk, int nSubblocks, unsigned isData,
                       DiskAddr96* out, long long* lsn);
  int isFileSystemAlmostFull(unsigned, unsigned) const override { return 0; }
  int isDiskAlmostFull(int) const override { return 0; }
  Errno getAllocWeights(StripeMethod, unsigned, float*, int*) override { return E_PANIC; }
  Bitmap* getAllocDisksBitmapP() const override { return allocDisksBitmapP; }
  Errno resetAllocDisksBitmap() override;
  Errno setAllocDisksBitmap(int disk, unsigned on, int) override;

  // The region locked by this node, its owner (and so on return unless
  // 2): n frees, shipped from another node or taken from the region's
  // queue, applied in the region's segments, at most MaxDeallocElems at a
  // time per segment; the array is reordered and each element not applied
  // gets disk index -1. The segments report the freed space to the
  // region's figures. 0, or the first segment's error; 22 for a count
  // below 0; a failure to make the figures valid; 2 when the region
  // was deleted while unlocked (unlocked then). 12 stops at the group
  // that met the shortage: every element settled before it (applied or
  // dropped) gets disk index -1, it and the rest are left as they were.
  // With applied (appliedSubblocks) given: the elements (subblocks) freed.
  Errno deallocInRegion(AllocRegion* r, int32_t n, deallocFuncshipElement* elems,
                        int32_t* applied = nullptr, int64_t* appliedSubblocks = nullptr);

  // The map's log forced to lsn (nothing without a log).
  Errno forceLog(int64_t lsn);

  // ---- Dumps.
  void dump(int level);
  void displayDeallocStats() const;

  // ---- What the region half asks of the map (through regionCalls).
  bool panicked();
  uint32_t localNode();
  int32_t dataVersion() { return sgVersion(); }
  int32_t segmentsPerRegion();
  const AllocDiskTable& disks() { return *this; }
  uint32_t syncPeriod() { return syncPeriodV; }
  void setAccessTime(AllocRegion* r, uint32_t kind, int mainHeld);
  void resetCursorAccess();
  void serializeAllocMgrRecovery();
  void serializeAllocMgrRecoveryComplete();
  void getAllocMgrAddr(uint32_t* addr, int32_t* changeCount);
  void updateStatCounters(AllocRegion* r, int64_t dataDelta, int64_t metaDelta);
  void fillCStatus(allocCStatus* s);
  bool hasQueuedFrees(AllocRegion* r);
  Errno flushDeallocRegion(int flags, AllocRegion* r, int64_t deallocSeq);
  void discardQueuedFrees(AllocRegion* r, int64_t* elems, int64_t* subblocks);
  Errno sendUpdateRequest(uint32_t mgr, int32_t mgrCount, char* buf, int len, int room,
                          int leave);
  Errno sendUpdateForDelete(AllocRegion* r, uint32_t mgr, int32_t mgrCount);

  // ---- AllocSegmentMap: what a segment asks of its map.
  uint32_t diskChangeCounter() override;
  int64_t diskSubblocks(int diskIndex) override { return getDiskSubblocks(diskIndex); }
  void updateRegionFreeSpace(AllocRegion* r, int diskIndex, int32_t unfragDelta,
                             int32_t fragDelta) override;
  // Freed space lets the cursors that stamped r as of no use try it again.
  void updateCursorStamps(AllocRegion* r, int firstDisk, int endDisk,
                          const DeltaPerDisk* deltas) override;

  // ---- AllocDiskTable: the file system's disks as the map sees them.
  int32_t nDisks() const override { return nDisksV; }
  AllocDiskInfo disk(int32_t i) const override;

  // The sum of the file system's three disk-configuration counters.
  int32_t sgVersion() const;
  // The dealloc queue of region regNo (null beyond the map).
  DeallocQueue* deallocQueue(uint32_t regNo) const;

  // A disk's usable free space in the slots' summary: whole free blocks
  // for a disk that may hold data, all free subblocks for one that may
  // hold only metadata.
  int64_t usableFreeSpaceM(int disk) const;

  // sgP, sgDescP, lfP, nRegions and the segment counters are the segment
  // side's view (AllocSegmentMap).
  LLOpenFile* allocMapFile = nullptr;
  SGAllocMapRegionCalls regionCalls{this};
  SGAllocMapRegions* regions = nullptr;
  SGAllocMapLocal* local = nullptr;
  SGAllocMapClient* client = nullptr;

  // Geometry from the descriptor.
  int32_t sectorsPerSubblock = 0;
  int32_t subblocksPerBlock = 0;
  int32_t nDisksV = 0;
  int32_t nSegments = 0;
  int64_t* diskSubblocksP = nullptr;  // nDisksV entries

  // Alloc flag, under the regions' alloc mutex.
  ThCond allocInUseCond;
  int32_t sharedInUse = 0, sharedWait = 0, exclusiveInUse = 0, exclusiveWait = 0;

  // Free space of the alloc slots and the allocatable disks (alloc mutex):
  // the slots' summary, kept by the region half with the version it was
  // summed for.
  AllocRegionFreeSpace& totalFreeSpace() { return regions->slotTotals; }
  const AllocRegionFreeSpace& totalFreeSpace() const { return regions->slotTotals; }
  int32_t& allocListVersion() { return regions->slotTotalsVersion; }
  int32_t allocListFull = 0;
  int32_t allocListUpdateFailures = 0;
  Bitmap* allocDisksBitmapP = nullptr;
  Bitmap* dataReplicaDisksP = nullptr;
  Bitmap* metaReplicaDisksP = nullptr;
  int32_t nData = 0, nMeta = 0;
  uint32_t maxAvailDataFGs = 0, maxAvailMetaFGs = 0;
  int32_t maxAvailDataDisks = 0, maxAvailMetaDisks = 0;
  int32_t maxAvailVersion;
  // Brings the max-avail fields up to date for the present sgVersion.
  void refreshMaxAvailM();

  // The manager's per-disk free-space information (alloc mutex).
  int32_t freeInfoNDisks = 0;
  freeInfoPerDisk* freeInfoPerDiskP = nullptr;
  long freeInfoTime = 0;
  uint32_t freeInfoPeriod = 0;
  int32_t freeInfoErr = 0;
  int32_t freeInfoVersion;
  int32_t freeInfoRequested = 0;
  ThCond acquireFreeInfoCond;
  int32_t freeInfoRequests = 0, freeInfoWaits = 0, freeInfoRetries = 0, freeInfoEAgain = 0,
          freeInfoErrors = 0;

  uint32_t syncPeriodV = 0;
  long syncStartTime = 0;
  int32_t allocListMax = 4, amMaxClients = 1, flushHelpersMax = 8;
  int32_t amMaxRegs = 0, amFreeRegs = 0, amAvailRegs = 0;

  // Dealloc queues (the dealloc mutex): one per region, the regions with
  // queued frees, the sequence numbers.
  DeallocQueue* deallocQueues = nullptr;  // nRegions entries
  DeallocRegionList deallocList;
  DeallocQueueState deallocState;
  int32_t helpersMax = 0;
  DeallocStats deallocStats{};
  DeltaPerDiskList deltaPerDiskList;

  // The ring of list-size history.
  static constexpr int HistorySize = 16;
  struct HistoryEntry {
    long start;
    int32_t nOwned, nRemote, nFree, nOnAlloc;
  };
  HistoryEntry history[HistorySize] = {};
  int32_t historyIndex = 0;

  // Statistics block since statsSince (the stats mutex).
  long statsSince = 0;

  // The stamps of the manager's view of regions (the stats mutex).
  uint64_t amTimeCounter = 0;

  // Priming threads started, and those still running (the teardown waits
  // for them).
  std::atomic<int32_t> primingStarted{0};
  int32_t primingRunning = 0;
  // The region half's helper threads running on this map, and the service
  // handlers that hold it (the counts under the priming mutex; the teardown
  // waits for them).
  int32_t helperThreadsRunning = 0;
  int32_t serviceUsers = 0;

 private:
  // diskSubblocks, nDisksV and nSegments from the descriptor; 214 for
  // more valid segments than a region has.
  Errno setupDiskTablesM(bool atMount);
  void clearFreeInfoM();
  // For every region that can be locked for management: fn(region); the
  // first error kept (stop: returned at once).
  template <class Fn> Errno forEachRegion(Fn fn, bool stop);
};

// A segment's free space added into f: per disk that counts (in use or
// replacing, with bits here) its whole-block and fragment free subblocks
// (the per-disk array grown to the file system's disks first); and its
// free subblocks per disk added into perDisk, disks up to highest.
Errno allocSegmentGetFreeSpace(AllocSegment* seg, AllocRegionFreeSpace* f);
Errno allocSegmentCollectPerdiskStats(AllocSegment* seg, freeInfoPerDisk* perDisk, int highest);
// One segment rewritten in the present layout (fs/AllocSegmentRewrite.cpp):
// 214 when a new segment's record is missing from the file although a disk
// needs it; an I/O or log error drops the segment's cached data.
Errno allocSegmentRewrite(AllocSegment* seg);

// Dump of every file system's block allocation map at level (the "alloc"
// and "alloc all" dump sections).
void QVSDumpAlloc(int level, int stats, int hist);
// Dump of every file system's dealloc queues (the "dealloc" and "dealloc
// all" dump sections).
void QVSDumpDealloc(int level);
