#pragma once
// The single global file-system object, in the shared pool; the segment's
// gblFSP points to it, and the kernel side reads its limits through it. It
// fixes at start-up how much of the shared pool each cache may use (block
// descriptors, cached files, stat-cache entries, disk-address buffers),
// holds the tables of the classes that carry tokens and the counters of
// the file cache, its cleaner and stealing. Its first part is the dirty
// list of cached blocks.
//
// Lock: "FS global" guards the open counts and stolenFlushVersion; the
// cache counters change only by compare-and-swap; the kernel side reads
// the limits without a lock. The mutex comes after a file's object mutex
// (tasking/sync/LockRanks.h).

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "bufcache/BufferDirtyList.h"
#include "classes/basic/DiskUID.h"
#include "classes/basic/Errno.h"
#include "classes/basic/HiResTime.h"
#include "pagemgr/StorageSubpool.h"
#include "tasking/sync/LockRanks.h"
#include "tasking/sync/ThMutex.h"

class SharedHashTab;
class FileHashTab;
struct BufferDesc;
struct OpenInstance;
struct actEntry;

// What the sizing of the caches starts from: the page pool (P), the
// configured counts (-1: derive), the shared pool's total size (T), its
// per-block overhead (H) and least block (m), the metadata temporary pool
// (Q), and the bytes of each object the caches allocate.
struct CacheSizingInput {
  int64_t pagePool;
  int32_t maxBufferDescs;
  int32_t maxFilesToCache;
  int32_t maxStatCache;
  int32_t maxDiskAddrBuffs;
  int32_t flushedDataTarget;
  int64_t poolTotal;
  int32_t poolOverhead;
  int32_t poolMinBlock;
  int64_t mdTemp;
  // An OpenFile and its five companion allocations; a block descriptor and
  // its companion; a stat-cache entry.
  int32_t openFileBytes[6];
  int32_t bufferDescBytes[2];
  int32_t compactBytes;
};

// The sizes the caches get. Counts are clamped to 32 bits after 64-bit
// arithmetic; memory is in bytes.
struct CacheSizes {
  int32_t bufferDescLimitDesired;  // B0
  int32_t bufferDescLimit;         // B
  int32_t fileCacheLimitDesired;   // F0
  int32_t fileCacheLimit;          // F
  int32_t statCacheLimitDesired;   // S0
  int32_t statCacheLimit;          // S
  int32_t diskAddrBuffLimitDesired;  // D0
  int32_t diskAddrBuffLimit;         // D
  int32_t perFile, openFileMemSize, perBufferDesc, perStat;
  int64_t allocSegmentMem, otherMem, remaining;  // R
  int64_t buffDescMem, statCacheMem, diskAddrBufMem;
  int32_t fileCacheMemLimit;
  double scale;  // f; 1 when everything fits
  // The shared pool cannot hold the block descriptors: the daemon stops.
  bool memShort;
};

// The sizing formulas (pure: the same input gives the same sizes).
CacheSizes sizeCaches(const CacheSizingInput& in);
// The input as this daemon has it: the configuration and the shared pool.
CacheSizingInput cacheSizingInput();

// The bytes of the sizing's objects that the formulas count at least.
constexpr int32_t OpenFileCostBytes[6] = {1576, 56, 288, 432, 56, 40};
constexpr int32_t BufferDescCostBytes[2] = {400, 56};
constexpr int32_t CompactCostBytes = 224;
constexpr int32_t DiskAddrBuffCostBytes = 144;
constexpr int32_t AllocSegmentCostBytes = 56;
constexpr int32_t AllocSegmentsCounted = 10000;
constexpr int64_t MinFileCacheRoom = 4194304;
constexpr int MaxReservedBufDescriptors = 256;

// The counters a dirty steal counts by kind (FileMetadata::fileDirtyDetailNames).
constexpr int DirtyStealDetails = 6;

// Upper-layer positions the global object registers: the lock objects of
// the classes defined above the open-file layer, with their revoke
// callbacks (null: none).
struct UpperTokenTypes {
  int32_t inodeAllocLkPos;  // the inode-allocation segment's lock object
  int32_t indBlockLkPos;    // the indirect block's lock object
};

struct GlobalFS : BufferDirtyList {
  // The sizes, the subpools, the tables of the file, indirect-block and
  // allocation-region classes, the token types, the kernel side's node
  // table, the derived configuration and the sync and time fields. A pool that cannot hold the caches stops the daemon
  // (memShortFail).
  explicit GlobalFS(const UpperTokenTypes& upper = {});
  // Null without memory: no object is built then.
  static void* operator new(size_t size) noexcept;
  static void operator delete(void* p);

  // The file cache's limits as they count: open files never count against
  // them, and ten more may always be cached.
  int getEffFileCacheLimit() const;
  int getEffFileCacheMemLimit() const;
  // Files held by the lock tables of namespace operations.
  std::atomic<int32_t> nLockTabFiles{0};
  // Three for each file-system object that exists here: its constructor
  // adds them and its destructor takes them back.
  std::atomic<int32_t> fileSystemShare{0};
  // maxDirtyBuffers from the page pool and the largest block size.
  void recalcMaxDirtyBuffers();
  // This node's share (percent, 10 to 100) of the file cache for the file
  // system of id, which its token server sets: the limits recomputed from
  // the lowest share over the file systems; words 1 and 2 of out: the
  // file system's steals for new files since the last call, and that
  // lowest share. 0, the look-up's error, or 2 when it has no token domain.
  Errno changeMaxFilesToCache(int pct, const DiskUID& id, actEntry* out);
  // The file table's cleaner targets from the current fileCacheLimit.
  void setCleanerTargets();

  RankedMutex<RankFSGlobal> mutex{MutexNameFSGlobal};
  OpenInstance* freeInstanceList = nullptr;
  std::atomic<int32_t> nCachedFiles{0};
  int32_t fileCacheLimit = 0;
  int32_t fileCacheLimitDesired = 0;
  int32_t fileCacheLimitMax = 0;
  int32_t fileCacheLimitMin = 0;
  int32_t nOpenFiles = 0;
  int32_t nOpenFiles2 = 0;
  int32_t openFileMemSize = 0;
  int32_t fileCacheMemLimit = 0;
  std::atomic<int32_t> fileCacheMemUsed{0};
  int32_t openFileMemUsed = 0;
  // One open file more (delta 1) or fewer (-1), of bytes of memory, under
  // mutex; atomic, since the cache's limits read the counts without it.
  void countOpenFile(int delta, int32_t bytes) {
    __atomic_add_fetch(&nOpenFiles, delta, __ATOMIC_RELAXED);
    __atomic_add_fetch(&openFileMemUsed, delta * bytes, __ATOMIC_RELAXED);
  }
  std::atomic<int32_t> nSteals{0};
  std::atomic<int32_t> nDirtySteals{0};
  std::atomic<int32_t> dirtyStealDetails[DirtyStealDetails] = {};
  std::atomic<int32_t> nCachedFileReuse{0};
  int32_t lastDirtySteals = 0;
  int32_t totalFileCleaners = 0;
  // The cleaner's moves: clean and dirty files to the first clean list,
  // clean and dirty files to the second.
  std::atomic<int32_t> cleanToClean1{0}, dirtyToClean1{0}, cleanToClean2{0}, dirtyToClean2{0};
  std::atomic<int32_t> nBackgroundDeletions{0};
  int32_t statCacheLimit = 0;
  int32_t statCacheLimitDesired = 0;
  int32_t fileStealMargin = 0;
  // Block descriptors cached, their limit and its value before scaling.
  std::atomic<int32_t> nBufferDescs{0};
  int32_t bufferDescLimit = MinBufferDescLimit;
  int32_t bufferDescLimitDesired = MinBufferDescLimit;
  int32_t diskAddrBuffLimit = 0;
  int32_t diskAddrBuffLimitDesired = 0;
  // Indirect-block descriptors attached to a file; the limit (maxFilesToCache,
  // at least 512); the attached pseudo-indirect ones, which the limit leaves
  // out. Changed atomically.
  std::atomic<int32_t> nIndBlockDescsCached{0};
  int32_t maxIndBlockDescs = 0;
  std::atomic<int32_t> nPseudoIndBlockDescs{0};
  // Memory reserved per cache, bytes.
  int64_t buffDescMem = 0;
  int64_t allocSegmentMem = 0;
  int64_t statCacheMem = 0;
  int64_t diskAddrBufMem = 0;
  int64_t otherMem = 0;
  // Headers saved for compaction and expanded by the state reached, by
  // hdrComplete: "inval no ptrs compl complX".
  std::atomic<int32_t> dabCompact[4] = {};
  std::atomic<int32_t> dabExpand[4] = {};
  int32_t nCleanerThreads = 0;
  int32_t nAvailableDisksInUse = 0;
  int32_t dirtyBufPctLimit = 70;
  int32_t maxDirtyBuffers = 0;
  HiResTime lastSyncRequestTime;
  double smoothedSyncInterval = 5.0;
  HiResTime startTime;
  int32_t syncRequested = 0;
  int32_t syncInProgress = 0;
  // Set by the daemon's orderly close: syncInProgress stays set for good.
  int32_t syncShutDown = 0;
  int32_t nBuffersToCleanBeforeNextSync = 0;
  HiResTime lastEndSyncTime;
  int64_t syncIntervalNs = 0;
  // When the smoothed interval predicts the next sync; 1 while the sync
  // watchdog runs (both under mutex).
  HiResTime nextSyncTime;
  int32_t syncWatchdogRunning = 0;
  // The block cleaner's calls: becomeCleaner, too many threads,
  // moreCleaningNeeded, over threshold, over fraction, spare, none dirty,
  // sync running, behind, not behind.
  std::atomic<int32_t> cleanerStats[10] = {};
  uint32_t granule = 65536;  // bytes, of files without whole-file tokens
  bool wholeFileTokens = false;
  // The pseudo-indirect blocks of 512-byte inodes of 12-byte addresses.
  StorageSubpool pseudoIndBlockSubpool;
  // Twelve 12-byte address slots each: the pointer chunks of cached headers.
  StorageSubpool diskAddrBuffSubpool;
  // The done and write-behind lists under "Prefetch list".
  RankedMutex<RankPrefetchList> prefetchListMutex{MutexNamePrefetchList};
  BufferDesc* doneListHeadP = nullptr;
  BufferDesc* doneListTailP = nullptr;
  BufferDesc* wbListHeadP = nullptr;
  BufferDesc* wbListTailP = nullptr;
  // The tables of the classes that carry tokens.
  SharedHashTab* AllocRegionHTP = nullptr;
  SharedHashTab* InodeAllocHTP = nullptr;
  FileHashTab* OpenFileHTP = nullptr;
  SharedHashTab* BufferHTP = nullptr;
  SharedHashTab* IndBlockHTP = nullptr;
  // The sync's walk over the cached files: the files copy syncIteration
  // when they enter the cache.
  int32_t syncIteration = 0;
  int32_t syncPass = 0;
  int32_t syncFilesChecked = 0;
  int32_t syncFilesFlushed = 0;
  // The highest flush version of a file that left the cache while this node
  // was its metanode: a file read here afresh starts from it, so that a
  // node that sent an update before the file left never takes an older
  // flush for one that covers it (under mutex).
  uint64_t stolenFlushVersion = 1;
  uint64_t flushVersionNow();
  void raiseFlushVersion(uint64_t v);
  // Stat-cache entries and files whose last kernel access is older are not
  // kept as entries; tokens idle this long may go (seconds).
  int32_t statCacheMaxAge = 14400;
  int32_t idleTokenAge = 7200;
  // The size the kernel side was asked to make its node table for.
  int32_t nodeHashTabSize = 0;

  static constexpr int32_t MinBufferDescLimit = 512;
  static constexpr int32_t MinFilesToCache = 10;
};
extern GlobalFS* globalFS;

// "Pseudo indirect blocks" objects.
constexpr int PseudoIndBlockObjBytes = 428;
constexpr int MinIndBlockDescs = 512;
constexpr int MinBufferDescs = GlobalFS::MinBufferDescLimit;
// The least limit on cached files a share leaves.
constexpr int MinFilesToCache = GlobalFS::MinFilesToCache;

// Stops the daemon when the shared pool cannot hold the caches: the
// message on standard error, an error-log entry (0xE699CB8A, reason 12),
// then the stop without restart (bufmgr::bufShutdownNoRestartHook, which
// the start-up installs; without it the stop of a failed assertion).
[[noreturn]] void memShortFail();
