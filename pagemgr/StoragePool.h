#pragma once
// Storage pools: boundary-tag allocators over regions of memory that the
// daemon and the kernel side both map. Pools 1 and 2 live in the shared
// segment and grow by pieces of shared memory; pool 3 holds token memory and
// grows by slices of one private range. The kernel side runs this same code
// on the same pools, so the block and region formats below are shared.
//
// Lock order: StoragePool::poolMutex before BaseStoragePoolAllocator::mutex.

#include <cstddef>
#include <cstdint>

#include "classes/basic/Errno.h"
#include "tasking/sync/LockRanks.h"

// Expected lifetime of a block: 0 and 1 are short-lived, 2 and 3 long-lived.
enum MallocDuration : int {
  mdTransient = 0,
  mdShort = 1,
  mdLong = 2,
  mdPermanent = 3,
};

inline bool isLongLived(MallocDuration d) { return d >= mdLong; }

// What the bytes are used for; each pool counts its bytes in use per kind.
enum MallocUse : int {
  muGeneral = 0,
  muTmTokens,
  muTmByteRanges,
  muTmClientRanges,
  muFsBufferDesc,
  muFsIndBlockDesc,
  muFsOpenFile,
  muFsCompactOpenFile,
  muFsBuffer,
  muTmBitmap,
  muTmTokenSubpool,
  muTmBitmapSubpool,
  muDiskAddrBuff,
  muMemoryDesc,
  NumMallocUses  // 14
};

const char* mallocUseName(MallocUse u);

// ---- Block and region formats -------------------------------------------
//
// Every block starts and ends with a delimiter word: size | pool id (low two
// bits) | 4 when allocated. Sizes are multiples of 8 and include both words.
// The user's pointer is the block address + 4 and is 8-aligned, so a block
// starts 4 bytes past a multiple of 8 and the links of a free block fall on
// 8-byte boundaries. Links and marker addresses are native pointers; the
// structs are packed to 4 so that the header word comes first with no gap.

constexpr uint32_t BlockAllocatedBit = 4;
constexpr uint32_t BlockPoolIdMask = 3;
constexpr uint32_t BlockSizeMask = ~7u;

#pragma pack(push, 4)
struct BlockDelimiter {
  uint32_t word;
};

struct FreeBlockHeader {
  uint32_t header;        // size | pool id
  FreeBlockHeader* next;  // circular list through the pool's list head
  FreeBlockHeader* prev;
};

// A region begins and ends with a marker shaped like an allocated block, so
// that coalescing stops at region boundaries.
struct RegionMarker {
  uint32_t header;     // pool id | sizeof(RegionMarker) | allocated
  RegionMarker* link;  // start marker: this region's end marker;
                       // end marker: the next region's start marker (none for the last)
  uint32_t regionLen;  // free length + both markers
  uint32_t spare;      // keeps the marker's size a multiple of 8
  uint32_t trailer;    // same as header
};
#pragma pack(pop)

static_assert(sizeof(BlockDelimiter) == 4);
static_assert(sizeof(FreeBlockHeader) == 20);
static_assert(offsetof(FreeBlockHeader, next) == 4 && offsetof(FreeBlockHeader, prev) == 12);
static_assert(sizeof(RegionMarker) == 24 && sizeof(RegionMarker) % 8 == 0);
static_assert(offsetof(RegionMarker, link) == 4 && offsetof(RegionMarker, regionLen) == 12);
static_assert(offsetof(RegionMarker, trailer) == sizeof(RegionMarker) - sizeof(BlockDelimiter));

// Header and trailer of every block.
constexpr int BlockOverhead = 2 * sizeof(BlockDelimiter);
// The smallest free block: header, two links, trailer, rounded up to 8.
constexpr int MinBlockSize =
    (static_cast<int>(sizeof(FreeBlockHeader) + sizeof(BlockDelimiter)) + 7) & ~7;
// Both markers of a region.
constexpr int RegionOverhead = 2 * sizeof(RegionMarker);
// What a region needs beyond its free block: markers and the worst alignment.
constexpr int RegionRequestSlack = RegionOverhead + 8;

// Size of the block that serves a request of n bytes.
constexpr int blockSizeFor(int n) {
  int need = ((n + 7) & ~7) + BlockOverhead;
  return need < MinBlockSize ? MinBlockSize : need;
}

// ---- Allocators -----------------------------------------------------------

enum StoragePoolAllocatorKind : uint32_t {
  spaDiscontig = 0,  // pieces of shared memory from the kernel side
  spaContig = 1,     // consecutive slices of one reserved range
};

// Supplies regions to pools. Lives in shared memory: no virtual functions,
// dispatch by kind.
class BaseStoragePoolAllocator {
 public:
  // A new region of at least size bytes: 0, or 12 when none.
  Errno assignFromPool(int size, char** addrP, int* lenP);

  RankedMutex<RankPoolAllocator> mutex;  // name 30
  uint32_t kind;
  int32_t absoluteMaxBytes;
  int32_t totalBytesAssigned;
};

class ContigStoragePoolAllocator : public BaseStoragePoolAllocator {
 public:
  static constexpr int PageSize = 4096;
  static constexpr int SliceSize = 0x20000;  // regions are whole 128 KiB slices

  void initContigPool(char* base, int len, unsigned flags = 0);
  Errno assignContig(int size, char** addrP, int* lenP);

  char* nextVirtAddrP;
  char* virtAddrLimitP;
};

class DiscontigStoragePoolAllocator : public BaseStoragePoolAllocator {
 public:
  static constexpr int RoundSize = 1024;
  static constexpr int PieceSize = 1 << 20;  // preferred size of a new piece

  // maxBytes: the most shared memory that the pools over this allocator may take.
  void initDiscontigPool(int maxBytes);
  Errno assignDiscontig(int size, char** addrP, int* lenP);

  uint32_t spare[2];
};

// Where this process gets new pieces of shared memory for the discontiguous
// allocator: kBytes KiB, mapped at one address in every process; 0 or an
// Errno. The kernel link installs its call; without one no piece is ever
// handed out (never heap memory: the kernel side could not follow it).
using SharedPieceSource = Errno (*)(int kBytes, char** addrP);
void setSharedPieceSource(SharedPieceSource src);

// The token manager's storage-reduction check (level, shared pool), called
// before an allocation from a pool above its hard limit. The token manager
// installs it when the daemon runs in a cluster; none means no reduction.
using StorageReclaimHook = void (*)(int level, unsigned sharedPool);
void setStorageReclaimHook(StorageReclaimHook hook);

// The kernel side's request to the daemon (mailbox type 108) to allocate and
// free a block of that size, which makes the daemon add a region to the
// pool; 0 when it could. The kernel side installs it; its threads then never
// add regions themselves.
using DaemonMallocRequest = Errno (*)(int size, MallocDuration duration);
void setDaemonMallocRequest(DaemonMallocRequest fn);

// ---- The pool -------------------------------------------------------------

struct StoragePoolStats {
  int32_t nReductions;
  int32_t nAllocs;
  int32_t nExamined;
  int32_t nExactMatches;
  int32_t nSplitLow;
  int32_t nSplitHigh;
  int32_t nBigSplitLow;
  int32_t nBigSplitHigh;
  int32_t nFailedSearches;
  int32_t nKernelAddRegion;
  int32_t nFrees;
  int32_t nMergePrior;
  int32_t nMergeNext;
};

// Lives in the shared segment's header (pools 1 to 3); set up by initPool on
// zeroed or fresh memory, never constructed with a heap behind it.
class StoragePool {
 public:
  static constexpr int Overhead = BlockOverhead;
  static constexpr int MinBlock = MinBlockSize;
  static constexpr int MinSplitRemainder = MinBlockSize;
  // Long-lived requests go to the big free block while the free list holds no more.
  static constexpr int SmallFreeListBytes = 0xFFFF;

  void initPool(int poolId, BaseStoragePoolAllocator* allocatorP, int initialSize);
  void initTrigger() {}

  // User pointer, or none with *errP 12 (or the mutex's error).
  void* shAlloc(int size, MallocDuration duration, MallocUse use, Errno* errP = nullptr);
  void shFree(void* p, MallocUse use);

  // Dump output.
  void showStats();
  void resetStats();
  // [p, p + len) lies inside one region of the pool: an address that another
  // process names may be followed there.
  bool contains(const void* p, size_t len);
  // The bytes of p's region from p to its end; 0 when no region holds p.
  size_t bytesFrom(const void* p);

  // The block behind a user pointer, for tests and dumps.
  static uint32_t blockHeaderOf(const void* p) {
    return reinterpret_cast<const BlockDelimiter*>(static_cast<const char*>(p) - 4)->word;
  }

  RankedMutex<RankReduceStorage> reduceStorageMutex;  // MutexNameReduceStorage
  int32_t poolId;
  int32_t bytesCommitted;
  BaseStoragePoolAllocator* allocator;
  RankedMutex<RankStoragePool> poolMutex;  // MutexNameStoragePool: everything below
  FreeBlockHeader freeList;
  FreeBlockHeader bigFreeBlock;  // at most one block: the unused tail of the newest region
  FreeBlockHeader* startScanP;
  int32_t largestFreeBlockHint;
  int32_t totalFreeBytes;
  RegionMarker* firstRegion;
  RegionMarker* lastRegionEnd;
  int32_t overhead;
  int32_t minBlock;
  int32_t minSplitRemainder;
  int32_t limit;
  int32_t hardLimit;
  int32_t bytesInUse;
  StoragePoolStats stats;
  int32_t bytesInUseBy[NumMallocUses];

 private:
  Errno addRegionM(int size);
  FreeBlockHeader* formatRegionM(char* addr, int len);
  void addToFreeM(FreeBlockHeader* b, FreeBlockHeader* list);
  void splitLowM(FreeBlockHeader* b, int n);
  FreeBlockHeader* splitHighM(FreeBlockHeader* b, int n);
  enum RegionPolicy { AddRegion, AskDaemon, NoRegion };
  FreeBlockHeader* findBlockM(int need, bool longLived, RegionPolicy policy, bool* askDaemon);
  FreeBlockHeader* searchFreeListM(int need);
  FreeBlockHeader* takeFreeBlockM(FreeBlockHeader* b, int need, bool longLived);
  FreeBlockHeader* carveBigM(int need, bool longLived);
  void moveBigToFreeM();
  void unlinkM(FreeBlockHeader* b);
  int bigFreeSize() const;
  FreeBlockHeader* bigBlock() const;
};

// ---- The pools of this process ----------------------------------------------

enum : int {
  KernelPoolId = 1,   // the pool the kernel side allocates from
  SharedPoolId = 2,   // the shared pool
  TokenPoolId = 3,    // token memory, private to the daemon
  MaxPoolId = 3,
};

// The segment layout registers its pools here; until then, and after
// unregistering, allocation through these entry points fails with 12.
void registerStoragePool(StoragePool* poolP);
void unregisterStoragePool(int poolId);
StoragePool* storagePool(int poolId);

// Allocation in the shared pool (pool 2): null and 12 when it has no room or
// does not exist yet.
void* sharedAlloc(int size, MallocDuration duration, MallocUse use, Errno* errP = nullptr);
// [p, p + len) lies inside the shared pool.
bool inSharedPool(const void* p, size_t len);
// [p, p + len) lies inside pool 1 or pool 2: the kernel side's blocks come
// from the first, the daemon's from the second.
bool inSegmentPools(const void* p, size_t len);
// The length of the NUL-terminated text at p when the text and its NUL lie
// in one of the segment's pools and the text is at most max bytes long;
// else -1. Nothing past the pool's region is read.
int64_t segmentPoolText(const char* p, size_t max);
void sharedFree(void* p, MallocUse use);
// A copy of text in the shared pool (long-lived, general use); null when
// it has no room.
char* sharedCopy(const char* text);
