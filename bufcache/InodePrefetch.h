#pragma once
// Directory-driven inode prefetch: when the names of one directory block
// are looked up in quick succession, the inodes of the directory's entries
// are read ahead, block by block in the order of the directory's hash
// blocks, by a pool of "InodePrefetchWorker" threads. At most eight
// directories are prefetched at a time, one InodePrefetchInstance each;
// the statics and the instances live in the shared segment, where the
// kernel side reports each prefetched inode it used (inodeUsed).
//
// Lock order: a directory's object mutex is released before the
// "InodePrefetchMutex" is taken; nothing else is taken while that mutex is
// held: it is released around locking files, reading blocks and inodes,
// looking up the directory's object and giving a file system's use back.
// Methods ending in M expect it held.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/HiResTime.h"
#include "fs/FileIds.h"
#include "tasking/sync/ThCond.h"
#include "tasking/sync/LockRanks.h"
#include "tasking/sync/ThMutex.h"

class FSOperation;
class StripeGroup;
struct OpenFile;

constexpr int InodePrefetchInstances = 8;
constexpr int MaxInodePrefetchDepth = 64;
// Lookups within this of the one before count towards a start.
constexpr unsigned InodePrefetchWindowNs = 500000000;
// A paused instance is recycled after this.
constexpr uint32_t MaxPauseTimeSec = 300;
// The lookup in one block that starts a prefetch.
constexpr int PrefetchStartLookups = 5;
// Fetched inodes of the current block not yet used beyond which, with
// fewer than half used, an instance pauses.
constexpr int PrefetchUnusedLimit = 9;

// One lookup in a directory: the directory, the directory block in which
// the name was found, and (the kernel side's copy) the directory's
// prefetch index.
struct LookupDetails {
  FileUID dir;
  int32_t block = 0;
  int32_t inodePrefetchIndex = -1;
};

// What the prefetch reads of a directory, which the directory layer
// installs: a block of the directory (locked through op) with its bytes,
// valid until released, 238 when the directory has no such block; and the
// files of a block's used entries. Null entries: no directory is read (the
// prefetch ends at its first block, 38).
struct DirBlockView {
  const uint8_t* data = nullptr;
  int32_t len = 0;
  void* handle = nullptr;
};
struct DirectoryCalls {
  Errno (*accessDir)(FSOperation* op, OpenFile* dir, int32_t block, DirBlockView* out);
  void (*releaseDir)(FSOperation* op, DirBlockView* b);
  // At most max entries into out; *n the count.
  Errno (*getAllEntries)(OpenFile* dir, const DirBlockView& b, FileUID* out, int max, int* n);
  // A locked file's inode made valid (the directory's and each prefetched
  // entry's); null: FileMetadata::getInode for any generation.
  Errno (*getInode)(OpenFile* f);
};
extern DirectoryCalls directoryCalls;

// The time of day the prefetch decisions read (tests set their own).
extern HiResTime (*inodePrefetchClock)();

// ---- The walk over a directory's blocks. A directory of maximum hash
// level M has 2^M hash blocks, visited from the triggering block in the
// order of their bit-reversed numbers, then the blocks past the hash range
// up to the last one. Everything here comes from disk and is bounded: a
// missing block 0 ends the hash range, a block's hash level counts only up
// to M (so every step moves forward in the bit-reversed order and the walk
// never comes back), block numbers stay in the 32-bit block fields, and
// one search reads a bounded number of blocks.
struct DirWalkGeometry {
  int maxLevel;       // M, 0 to 31
  int64_t nBuckets;   // 2^M
  int64_t lastBlock;  // the directory's last block, at most INT32_MAX
  static DirWalkGeometry of(unsigned hashLevelField, int64_t lastBlock);
};
// The block after block (whose header's hash level field is level, or -1
// when the block is missing) in the walk; -1 when there is none.
int64_t dirWalkNext(const DirWalkGeometry& g, int64_t block, int level);
// The reading side of one step: the block's header hash level and entry
// count (0 entries counts as missing), or 238 missing.
constexpr int DirWalkMaxReads = 1024;
struct DirBlockProbe {
  Errno (*read)(void* arg, int32_t block, int* level, int* nEntries);
  void* arg;
};
// From *next on, the first block with entries: *found and its entry count,
// *next the block after it (-1 none). 34 when the walk ends first, also
// after DirWalkMaxReads blocks without entries; the read's error.
Errno dirWalkFind(const DirWalkGeometry& g, const DirBlockProbe& p, int64_t* next, int32_t* found,
                  int* nEntries);

// Entries of one directory block waiting to be fetched (node memory).
struct InodePrefetchArray {
  FileUID* entries = nullptr;
  int32_t count = 0;
  int32_t nextIndex = 0;
  InodePrefetchArray* next = nullptr;
};

class InodePrefetchInstance;

struct InodePrefetchStatics {
  RankedMutex<RankInodePrefetch> mutex{MutexNameInodePrefetch};
  ThCond cond;
  int32_t active = 0;
  int32_t paused = 0;
  int32_t wanted = 0;  // the depth
  int32_t threads = 0;
  int32_t nStarted = 0, nCompleted = 0, nCanceled = 0, nDirJump = 0, nTooMany = 0;
  int32_t nPause = 0, nResume = 0, totalFetched = 0, totalUsed = 0;
  // The instances, in the statics so that the segment's one anchor word
  // reaches them all.
  InodePrefetchInstance* instP[InodePrefetchInstances] = {};
};

class InodePrefetchInstance {
 public:
  // At daemon start: the statics and the eight instances, the depth from
  // "worker3Threads".
  static void ClassInit();
  static void setInodePrefetchDepth(int n);
  static int getInodePrefetchDepth();
  // The instance that now prefetches the directory, or -1. indexP (the
  // directory's inodePrefetchIndex) gets the number before a worker can
  // look at it.
  static int StartInodePrefetch(StripeGroup* sg, FileUID dir, int startBlock, int32_t* indexP = nullptr);
  // Every prefetch of a file system that is no longer mounted or has
  // panicked canceled; busy ones end when their worker returns.
  static void StopAllPrefetchesForSG(StripeGroup* sg);
  // Instances paused longer than MaxPauseTimeSec ended.
  static void RecyclePausedInstances();
  static bool isPrefetching(OpenFile* dir, int block);
  // Kernel side: one prefetched inode of the details' instance was used.
  static void inodeUsed(const LookupDetails& d);
  static void DumpAll();
  void dump();

  static InodePrefetchStatics* statics();
  static InodePrefetchInstance* instance(int i);

  // ---- The instance, in its fields' order.
  int32_t number = 0;
  StripeGroup* sgP = nullptr;
  FileUID dirUID;  // inodeNum INVALID_INODE_NUMBER: free
  int32_t prevBlock = 0;
  int32_t currentBlock = 0;
  int32_t nextBlock = 0;
  int32_t fetched = 0;
  int32_t used = 0;  // raised without the mutex by the kernel side
  int32_t eof = 0;
  int32_t pendingBlock = 0;
  int32_t pendingInodes = 0;
  int32_t paused = 0;
  HiResTime pauseTime;
  int32_t canceled = 0;
  // Freed, its directory's index not yet let go: not handed out again,
  // so that the end never clears the index of the slot's next prefetch.
  int32_t ending = 0;
  InodePrefetchArray* listHead = nullptr;
  InodePrefetchArray* listTail = nullptr;

  bool inUse() const { return dirUID.inodeNum != INVALID_INODE_NUMBER; }
  bool isNotBusy() const { return pendingBlock == 0 && pendingInodes == 0; }

 private:
  void activateM(StripeGroup* sg, FileUID dir, int startBlock);
  void deactivateM(StripeGroup** sgOut);
  void cancelInodePrefetchM();
  void endInodePrefetchM();
  void addM(InodePrefetchArray* a);
  Errno getNextDirBlockM();
  bool workNeededM() const;
  void doWorkM();
  void freeListM();
  void clearM();
  static void startOrStopThreadsM();
  static int neededThreadsM();
  static void WorkerThreadBody(void*);
};

// The file cache's report of a lookup whose details name a directory: the
// directory's cached object (not made) counts it (FileMetadata::
// ipsFetchDone) when the file system is mounted and not panicked and the
// depth is at least 1.
void ipsLookupDone(StripeGroup* sg, const LookupDetails& d);
