#pragma once
// One segment (record) of a file system's block allocation map as this node
// caches it (layout in fs/AllocMapLayout.h): its region and segment number,
// its contents read on demand into a buffer, validated on every read and
// before every write, written back through the segment's update logger, and
// the segment's free-space totals kept for when the buffer was given back.
//
// The bits change only under the segment's mutex (taken by access with a
// lock mode), and every change is logged before it counts: allocation and
// freeing append their record while the mutex is held, and the update logger
// keeps the segment from being written before that record is forced. Each
// logged change raises the segment's objectVersion by one; replay applies a
// record only to a segment exactly one version behind it.
//
// Lock order (tasking/sync/LockRanks.h): the segment's mutex is taken after
// its region's lock and with no map mutex held; the map's alloc mutex (an
// allocation's free-space change), the log's mutexes and the page pool's
// come inside it. The buffer cache's steal only tries it.
//
// A segment reaches its map through AllocSegmentMap, which the block
// allocation map implements; a scratch map of a test does so too.

#include <atomic>
#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/Suballocator.h"
#include "fs/AllocMapLayout.h"
#include "fs/AllocMsgs.h"
#include "fs/DeltaPerDisk.h"
#include "fs/FileIds.h"
#include "log/LogConfig.h"
#include "log/UpdateLogger.h"
#include "tasking/sync/LockRanks.h"

class AllocRegion;
class AllocSegment;
class Buffer;
class LLAllocMap;
class LogFile;
class LogRecovery;
struct LLOpenFile;
class StripeGroup;

using SGAllocMapSegmentMutex = RankedMutex<RankSGAllocMapSegment>;

// The log records of the map's segments.
enum : LogRecordType {
  LogAllocOld = 3,          // "alloc old", 6-byte disk addresses
  LogDeallocOld = 4,        // "dealloc old", replayed only
  LogDeallocMultiple = 38,  // "dealloc multiple"
  LogAllocNew = 44,         // "alloc new", 12-byte disk addresses
  LogDeallocNew = 45,       // "dealloc new", replayed only
  LogAllocOnlineFsck = 48,  // "alloc online fsck"
};
constexpr const char* AllocOldLogFormat = "r28242";
constexpr const char* AllocNewLogFormat = "r28442";
constexpr const char* AllocFsckLogFormat = "r284424";
constexpr const char* DeallocMultipleLogFormat = "r2482v";
// The most elements one dealloc-multiple record carries: replay reads them
// into room for this many 12-byte elements.
constexpr int MaxDeallocElems = 256;
constexpr int DeallocElemBytesWide = 12;
constexpr int DeallocElemBytesNarrow = 8;
constexpr int DeallocReplayRoom = MaxDeallocElems * DeallocElemBytesWide;

// The LSN argument of alloc asking for an allocation without a record.
constexpr int64_t AllocNoLogLsn = int64_t(0x8FFFFFFFFFFFFFFFull);

// deallocFuncshipElement (fs/AllocMsgs.h), one range to free: a disk
// index of -1 (all ones) marks an element that was not applied.
static_assert(sizeof(deallocFuncshipElement) == DeallocElemBytesWide);

// The check routine of an online check of the allocation map:
// (checking node, file system, disk number, region, first subblock, count).
using AllocCheckRtn = Errno (*)(uint32_t checkNode, StripeGroup* sg, int disk, int regNo,
                                int subblock, int nSubblocks);

// The segment data counters the map keeps (its statistics print them).
struct AllocSegmentCounters {
  std::atomic<int64_t> reads{0};
  std::atomic<int64_t> writes{0};
  std::atomic<int64_t> ioErrors{0};
  std::atomic<int64_t> validateFails{0};
};

// The cached contents of one segment: a buffer of the segment's bufSize
// bytes. Its destructor frees the buffer when one is attached.
class AllocSegmentData {
 public:
  // err: 12 when no buffer could be had.
  AllocSegmentData(class AllocSegmentMap* am, int bufSize, Errno* err);
  ~AllocSegmentData();
  AllocSegmentData(const AllocSegmentData&) = delete;
  AllocSegmentData& operator=(const AllocSegmentData&) = delete;
  char* data() const;

  class AllocSegmentMap* amP;
  int32_t nDisks;
  ::Buffer* bufP;
  AllocSegHeader* hdrP;
  int32_t modified = 0;
};

// What a segment needs of its map. The block allocation map derives from it
// and fills the fields at its construction; the virtual calls default to a
// map without regions, cursors or online check.
// The sectors of a disk beside the label that hold the file system's own
// areas; the paxos area counts only beside a descriptor area of the standard
// length.
struct AllocDiskAreas {
  int64_t firstDescSector = 0;
  int64_t nDescSectors = 0;
  int64_t firstPaxosSector = 0;
  int64_t nPaxosSectors = 0;
  int32_t sectorSize = 512;
};

class AllocSegmentMap {
 public:
  virtual ~AllocSegmentMap() = default;

  // A fresh data object for seg, or null without memory.
  virtual AllocSegmentData* provideRegionData(AllocSegment* seg);
  // The file system's disk-change counter: cached totals taken under an
  // older value are stale.
  virtual uint32_t diskChangeCounter();
  // The disk's size in subblocks; 0 for a disk without allocation space.
  virtual int64_t diskSubblocks(int diskIndex);
  // An allocation or a free changed disk diskIndex's free space in a
  // segment of r (r may be null); called with the segment mutex held and
  // the region unlocked.
  virtual void updateRegionFreeSpace(AllocRegion* r, int diskIndex, int32_t unfragDelta,
                                     int32_t fragDelta);
  // Freed space on disks [firstDisk, endDisk) for the cursors that stamped r.
  virtual void updateCursorStamps(AllocRegion* r, int firstDisk, int endDisk,
                                  const DeltaPerDisk* deltas);
  // Segment I/O failed: the region is excluded from allocation (B).
  virtual void markRegionBad(AllocRegion* r);
  // An online check of the map covers region regNo: its routine and node.
  virtual bool checkCovers(uint32_t regNo, AllocCheckRtn* rtn, uint32_t* node);
  // The node's address in the file system (the writer of a segment).
  virtual uint32_t localNodeAddr();
  // Disk index d's descriptor and paxos areas, which a format keeps in use;
  // false when the disk cannot be reached, whose space is then not formatted.
  virtual bool diskAreas(int diskIndex, AllocDiskAreas* out);

  StripeGroup* sgP = nullptr;
  const StripeGroupDesc* sgDescP = nullptr;
  // This node's recovery log of the file system; null: changes are 224.
  LogFile* lfP = nullptr;
  // The allocation-map file.
  LLOpenFile* allocFileP = nullptr;
  int32_t nRegions = 0;
  AllocSegmentCounters segCounters;
};

class AllocSegment {
 public:
  // access lock modes: 0 no lock; any other takes the segment mutex.
  enum : int { NoLock = 0, LockData = 8, LockBuffer = 9 };

  AllocSegment();
  ~AllocSegment();
  AllocSegment(const AllocSegment&) = delete;
  AllocSegment& operator=(const AllocSegment&) = delete;

  void init(AllocSegmentMap* am, AllocRegion* region, int regNo, int segNo);
  // Back to unbound, the data freed.
  void recycle();

  // ---- Access and I/O.
  // The data set up as asked: need its valid contents, provide a buffer.
  // With a lock mode the mutex is held on success (release() lets it go)
  // and released on failure. A budget whose value is 0 or less forbids a
  // read: 252.
  Errno access(int mode, int need, int provide, int* budget);
  void release();
  Errno read();
  Errno write();
  Errno flush(int64_t* lsnOut);
  Errno flushAndDiscardData();
  bool isClean(int64_t lsn) const;
  // The buffer cache wants buf back: 41 busy or refused at this moment, 2 not
  // this segment's, 16 recently used (the key's history index in *hist).
  Errno recycleDataBuffer(const ::Buffer* buf, int stealFlags, int skipHistory, uint16_t* hist);
  // Free subblocks of the segment's data disks, and of those in wholly
  // free blocks; 0 and 0 for a segment beyond the map or unreadable.
  void getTotalFreeSpace(int32_t* total, int32_t* unfrag);
  bool hasAllocInfoForDisk(int diskIndex) const;
  void dump(int level) const;
  void dbfs_dump(int level) const;

  // ---- Changes (AllocSegmentOps.cpp).
  // n (1 to subblocks per block) subblocks on disk index d; *first -1 when
  // the disk has no run of n here. *lsn: AllocNoLogLsn for no record, else
  // the record's LSN.
  Errno alloc(int d, int n, int* first, int64_t* lsn, int* budget);
  // Frees count (at most MaxDeallocElems) elements; those not applied get
  // disk index -1; the changes per disk go to deltas.
  Errno deallocMultiple(deallocFuncshipElement* elems, int count, DeltaPerDisk* deltas);
  Errno format(LLAllocMap* ll);
  // format's marks on the segment's data (held with LockBuffer): every disk's
  // reserved sectors and the format-time map's blocks in use, the rest free.
  Errno markFormatted(LLAllocMap* ll);
  // Header totals from the bits; writer and time; checksum.
  void refreshHeader();
  Errno markAllFree();
  Errno markSectorRange(int d, int64_t start, int64_t count, int free);
  Errno markReserved(int d);

  // The read check of a record (SGValidateFn); arg an AllocValidation.
  static Errno validate(const char* data, void* arg);
  AllocSegHeader* hdr() const { return dataP != nullptr ? dataP->hdrP : nullptr; }
  char* segData() const { return dataP != nullptr ? dataP->data() : nullptr; }
  uint64_t objectVersion() const;
  // The replicated address of the segment's record and its sectors.
  const RepDiskAddr& recordAddr() const { return recDA.recDA; }

  AllocSegmentMap* amP = nullptr;
  int32_t regNo = -1;
  int32_t segNo = -1;
  int32_t recordNo = -1;
  SGAllocMapSegmentMutex segMutex;
  int32_t dataValid = 0;
  int32_t activeBytes = 0;
  int32_t bufSize = 0;
  AllocSegmentData* dataP = nullptr;
  int32_t cachedTotal = 0;
  int32_t cachedUnfrag = 0;
  uint32_t readStamp = 0;
  UpdateLogger allocUpdate;
  LLCachedRecAddr recDA;
  AllocRegion* regionP = nullptr;

 private:
  static Errno writeForLogger(void* seg, ::Buffer* scratch);
  AllocValidation validation() const;
  // The section of disk index d in the buffer, its suballocator.
  const BaseSuballocator& suballoc(int d) const;
  Errno wrapLog();
  Errno logAlloc(int d, int first, int n, uint64_t version, int64_t* lsn);
  void dropData();
};

// The buffer cache's steal of a segment buffer of region owner: the region
// locked (41 when it cannot be, or is not in its normal cached state), its
// segment holding buf found (2 none) and asked to give it back.
Errno StealAllocSegmentBufferCallback(::Buffer* buf, AllocRegion* owner, int stealFlags,
                                      int skipHistory, uint16_t* hist);

// Sectors per subblock of the map's addressing, at least 1.
inline int allocSectorsPerSubblock(const StripeGroupDesc& d) {
  const int n = d.sectorSize > 0 ? d.subblockSize / d.sectorSize : 0;
  return n > 0 ? n : 1;
}

// The node's IPv4 address in the file system, 0 when unknown: the writer
// stored in a segment.
uint32_t allocNodeIp(StripeGroup* sg);

// The online check of sg's map covering region regNo during replay (its
// routine and node); set by the map's class start-up, null: no check.
using AllocReplayCheckFn = bool (*)(StripeGroup* sg, uint32_t regNo, AllocCheckRtn* rtn,
                                    uint32_t* node);
extern AllocReplayCheckFn allocReplayCheckOf;

// The steps of replay on a segment's bytes (rec, avail bytes read):
// whether a record of version applies to a segment at onDisk (225 for a
// gap); one allocation or free record; the elements of a dealloc-multiple
// record read in their writer's byte order (214 for a count above
// MaxDeallocElems or a length that is not count elements); and their free.
// *dirty: the segment must be written.
Errno allocReplayVersion(uint64_t onDisk, uint64_t version, bool tolerant, bool* apply, bool* dirty);
Errno applyAllocRecord(const StripeGroupDesc& d, LogRecordType type, uint64_t version, int disk,
                       int first, int n, char* rec, int avail, uint32_t writer, bool tolerant,
                       bool* dirty);
Errno decodeDeallocElems(const char* room, int len, int count, bool wide, bool swap,
                         deallocFuncshipElement* out);
Errno applyDeallocMultiple(const StripeGroupDesc& d, uint64_t version,
                           const deallocFuncshipElement* elems, int count, char* rec, int avail,
                           uint32_t writer, bool tolerant, bool* dirty);

// The map's record types with their replay routines, for the log's
// registry: called once by the map's class start-up.
Errno registerAllocSegmentRecords();
Errno RecoverAllocSegment(StripeGroup* sg, LogRecovery* recovery, LogFile* lf, LogRecordType type,
                          int64_t lsn, int pass, unsigned* eol);
Errno RecoverDeallocMultiple(StripeGroup* sg, LogRecovery* recovery, LogFile* lf,
                             LogRecordType type, int64_t lsn, int pass, unsigned* eol);
