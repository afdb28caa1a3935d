#pragma once
// The inode allocation map of one open file system on this node: the map's
// geometry, the table of its segment objects (InodeAllocSegment.h), the
// status of each segment that steers allocation, the allocation hints and
// the ring of recently freed inodes, and the map file (inode 2).
//
// A node changes a segment only under the segment's token in mode xw, so
// two nodes never change one segment at once; each change is logged (types
// 6, 7, 23, 28, "r284") before the segment changes in memory, with the
// segment's objectVersion after it, and replayed by version.
//
// Lock order: mapMutex, then a segment's lock object, then hintMutex
// (innermost, brief). expandMutex is independent. Their ranks are in
// tasking/sync/LockRanks.h: mapMutex before the allocation code and the
// inode file, which an allocation reaches.

#include <atomic>
#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/FatBitmap.h"
#include "fs/IAllocFormat.h"
#include "log/LogFormat.h"
#include "inode/LLOpenFile.h"
#include "stripe/StripeGroupDesc.h"
#include "tasking/sync/ThCond.h"
#include "tasking/sync/LockRanks.h"
#include "tasking/sync/ThMutex.h"

class BaseAllocMap;
class Buffer;
class InodeAllocSegment;
class LogFile;
class LogRecovery;
class SGAllocMap;
class StripeGroup;

// The segment status values (one per segment, in a FatBitmap).
enum IAllocSegStatus : int32_t {
  SegNoInodes = 0,           // "N"
  SegProbablyNoInodes = 1,   // "n"
  SegProbablyHasInodes = 2,  // "i"
  SegHasInodes = 3,          // "I"
};

// The log record types of the map.
enum : LogRecordType {
  LogIAlloc = 6,               // InodeFree -> BeingCreated
  LogIDealloc = 7,             // -> InodeFree
  LogIMarkToBeDeleted = 23,    // -> ToBeDeleted
  LogIFinishAlloc = 28,        // -> InodeUsed
};
constexpr const char* IAllocLogFormat = "r284";

// What an expansion needs of the growth it computes: the descriptor's
// counts and the unit the inode file grows by.
struct InodeGrowth {
  int64_t nInodes = 0;
  int64_t maxInodes = 0;
  int32_t nRegions = 0;
  int32_t bitsPerSegment = 0;
  // Disks that hold metadata and are in use, times the inodes of an
  // inode-file block.
  int32_t unit = 1;
  int32_t fmtVersion = 0;
  unsigned force = 0;
  int32_t target = -1;  // an inode that must come to exist, or -1
};

class SGInodeMap;
// The steps of an expansion that reach beyond the map (each may be null):
// the manager operation it runs under, the allocation manager's count of
// free inodes (true when there is one), and the publication of a changed
// descriptor: written, sent to every mount node, every node's map rebuilt.
struct IAllocExpandCalls {
  Errno (*opStart)(SGInodeMap* im);
  void (*opEnd)(SGInodeMap* im);
  bool (*serverFree)(SGInodeMap* im, int64_t* nFree);
  Errno (*publish)(SGInodeMap* im);
};
// The file system's own: the manager operation of kind 3 and the
// descriptor written and broadcast, then this map rebuilt.
extern const IAllocExpandCalls iallocFsExpandCalls;

// Where an inode lies in the map.
struct IAllocPlace {
  int32_t region;
  int32_t segment;
  int32_t bit;
};

class SGInodeMap {
 public:
  // Once at daemon start: the four record types, class 5's table and its
  // lock type 11 with its revoke, the buffer steal callback 6.
  static Errno classInit();

  // Null on any failure (the FileSystem object's map pointer cleared). lf
  // null: the map can be read but every change fails with 224.
  static SGInodeMap* newSGInodeMap(StripeGroup* sg, LogFile* lf, LLOpenFile* inodeFile,
                                   SGAllocMap* allocMap);
  // mapInode: the map file's inode (another one for a scratch map); desc:
  // the descriptor whose counts the map follows and an expansion changes
  // (null: the file system's).
  SGInodeMap(StripeGroup* sg, LogFile* lf, LLOpenFile* inodeFile, SGAllocMap* allocMap,
             Errno* err, int mapInode = INODENUM_IALLOC_FILE, StripeGroupDesc* desc = nullptr);
  ~SGInodeMap();
  SGInodeMap(const SGInodeMap&) = delete;
  SGInodeMap& operator=(const SGInodeMap&) = delete;

  // ---- Layout (pure; IAllocLayout.cpp). An imType other than scatter or
  // cluster is a fatal error.
  static int64_t calcBytesPerSegment(int64_t nInodes) { return iallocBytesPerSegment(nInodes); }
  static int64_t calcInodesPerSegment(int64_t bytes) { return iallocInodesPerSegment(bytes); }
  static void inode2IAllocSeg(int inode, const ImapLayout& layout, int* region, int* segment,
                              int* bit);
  static int iAllocSeg2Inode(int region, int segment, int bit, const ImapLayout& layout);
  // Leading bits of segment (region, segment) that belong to inodes below
  // limit.
  static int ino2imapboundary(int limit, int region, int segment, const ImapLayout& layout);
  // Appends, without contents, the blocks the map file's records need
  // (nRegions x nSegmentsPerIRegion records of the segment size).
  static Errno allocFile(StripeGroupDesc* desc, LLOpenFile* file, bufmgr::Buffer* buf);
  // 214 for descriptor values that the map cannot be built over (no
  // regions, no inodes per segment, negative surplus, a segment larger than
  // a block of the map file).
  static Errno checkDescValues(const StripeGroupDesc& desc);

  // ---- Allocation and freeing (each under mapMutex). An inode whose row
  // is not below nSegmentsPerIRegion: 22; no log: 224.
  // *inodeP -1 (and the last segment result) when no inode was found.
  Errno allocInode(int* inodeP, int64_t* lsnP);
  Errno deallocInode(int inode, unsigned allowFree, unsigned* wasFreeP);
  // A free entry panics the file system with 16.
  Errno markToBeDeleted(int inode);
  Errno finishAllocation(int inode, int64_t lsn);
  Errno markAllocated(int inode, int64_t lsn);
  Errno queryInode(int inode, FatBit* valueP);
  Errno findNextToBeDeleted(int* inodeP, FatBit* valueP);
  Errno getTotalNumberOfFreeInodes(int* nP, unsigned updateCounts);
  // 16 while the inode is allocated on this node and not finished.
  Errno IsInTransit(int inode);
  // 16 while the inode is being created here or on another node that has
  // the file system mounted (asked through iallocIntransitElsewhere); 22
  // outside the map.
  Errno CheckIntransitInode(int64_t inode);
  Errno allocLogInode(int* inodeP, int* recordP);
  void enqueueDeallocHistory(int inode);
  int dequeueDeallocHistory();

  // ---- The map as a whole.
  Errno flushIAlloc();
  Errno relinquishAll();
  bool isClean();
  // Every inode below firstFree used, the rest up to nInodes free.
  Errno formatIAlloc(int firstFree, int progress);
  Errno markInodeRangeFree(int first, int end);
  // Rebuilds the map after the descriptor changed; a failure panics the
  // file system.
  Errno reinitMap();

  // ---- Growth of the inode file and the map (IAllocExpand.cpp).
  // The blocks of the map file and of the inode file come from map.
  Errno useAllocator(BaseAllocMap* map);
  // 1 when the file system cannot grow (at its maximum, a format before 7,
  // a forced target not below maxInodes); 0 when another expansion ran
  // (waited for with wait) or nothing was needed.
  Errno Expand(unsigned wait, unsigned force, int targetInode);
  Errno expandInodeFile(int nNewInodes);
  Errno addInodeSegment();
  // The growth before the free count: 1 when there can be none, else *nP.
  static Errno growthOf(const InodeGrowth& g, int64_t* nP);
  // The growth of an unforced request given the free inodes: 0 when enough
  // are free.
  static int64_t growthForFree(const InodeGrowth& g, int64_t n, int64_t nFree);
  // The disks of disks that hold metadata and are in use, times the inodes
  // of an inode-file block (at least 1).
  static int32_t growthUnit(const StripeGroupDesc& disks, int inodesPerBlock);
  void display(int level);

  // The segment object of (region, row), or null outside the table.
  InodeAllocSegment* segmentAt(int region, int row) const;
  // The segment and bit of inode; 22 outside the map's rows.
  Errno locate(int inode, InodeAllocSegment** segP, int* bitP) const;
  int getSegStatus(int region, int row);
  int getSegStatusM(int region, int row) const;
  void setSegStatusM(int region, int row, IAllocSegStatus s);

  StripeGroup* sgP;
  StripeGroupDesc* sgDescP;
  RankedMutex<RankSGInodeMap> mapMutex;
  RankedMutex<RankSGInodeMapHint> hintMutex;
  int32_t nRegions = 0;
  int32_t nSegmentsPerIRegion = 0;
  int32_t inodesPerSegment = 0;
  int32_t activeInodesPerSegment = 0;
  int32_t bytesPerSegment = 0;
  InodeAllocSegment*** segTable = nullptr;  // [row][region]
  FatBitmap* segStatus = nullptr;          // item row * nRegions + region
  LLOpenFile* llFileP = nullptr;           // inode 2
  LogFile* lfP = nullptr;
  int32_t curRegion = 0;
  int32_t curSegment = 0;
  int32_t expanding = 0;
  RankedMutex<RankExpandInodeFiles> expandMutex;
  ThCond expandCond;
  // The inode file an expansion grows (the file system's by default), the
  // map that hands out blocks, and the steps beyond the map.
  LLOpenFile* growFileP = nullptr;
  BaseAllocMap* blockMapP = nullptr;
  const IAllocExpandCalls* expandCalls = &iallocFsExpandCalls;
  int32_t* deallocHistory = nullptr;
  int32_t historySize = 0;  // maxInodeDeallocHistory at construction
  int32_t oldestIndex = 0;
  int32_t nextIndex = 0;
  int32_t size = 0;
  int32_t prefetchThreads = 0;
  int32_t deallocPrefetchCursor = 0;
  // Where allocated inodes came from.
  int32_t nFromProbablyNo = 0;
  int32_t nFromProbablyHas = 0;
  int32_t nFromHas = 0;
  int32_t nFromCurrent = 0;
  int32_t nFromHistory = 0;
  int32_t nHistoryNotFree = 0;
  // The manager's walk of the marked inodes ran over this map since it
  // opened (dir/DeferredDeletions.cpp).
  std::atomic<bool> markedInodesWalked{false};
  // Walks asked and not yet run; the one that makes it 1 starts the
  // walker, which runs while it stays above 0.
  std::atomic<int> markedInodeWalks{0};

 private:
  Errno buildTableM();
  void freeTableM();
  Errno tryAllocM(int region, int row, int wanted, unsigned exactOnly, int* inodeP,
                  int64_t* lsnP);
  Errno reinitMapM();
  Errno growM(unsigned force, int targetInode);
  // Appends k blocks of buf's contents to f, written by nThreads workers
  // from format 9 on.
  Errno appendBlocks(LLOpenFile* f, ::Buffer* buf, int64_t k, int nThreads);
  Errno publishDesc();
};

// Asks the other nodes that have the file system mounted whether one of
// them creates inode: 16 when one does (set where the allocation service
// registers; null: nobody is asked).
extern Errno (*iallocIntransitElsewhere)(StripeGroup* sg, int64_t inode);

// The replay of the four record types: the rule of one record on the
// segment's record as read from disk (rec, recLen bytes). *dirty: the block
// must be written back. 5: bit outside nInodes or past the record's
// entries; 214: a record header that does not fit; 225: a version gap; 16:
// a change the entry does not allow. A gap stops the daemon when it asserts
// on structure errors, unless tolerant (the file system's flag that
// tolerates them).
Errno applyIAllocRecord(LogRecordType type, int64_t version, int bit, int nInodes, char* rec,
                        int recLen, bool tolerant, bool* dirty);
// The sectors of a segment's record at sector offset in its block; 214 when
// the offset or the record's length reaches past the block.
Errno iallocRecordSectors(const StripeGroupDesc& d, int offset, int* nSectors);
Errno RecoverInodeAllocSegment(StripeGroup* sg, LogRecovery* recovery, LogFile* lf,
                               LogRecordType type, int64_t lsn, int pass, unsigned* eol);

// The console's dump: "ialloc" (level 0) and "ialloc all" (level 1) of
// every open file system's map.
void QVSDumpIAlloc(int level);
