#pragma once
// What byte-range locks stand on in the open-file layer: the
// global file-system object with the file class's table, the cached object
// of one file (OpenFile) with its lock objects of token types 2 to 6, its
// BR and Fcntl byte-range tokens and its byte-range locks (BRL), and the
// open instances whose access directions steer a byte-range revoke.
//
// An OpenFile's mutex (its cached object's) guards its tokens, its locks
// and its instance list.

#include <cstdint>

#include "classes/basic/DiskUID.h"
#include "classes/basic/Errno.h"
#include "lockmgr/BRLock.h"
#include "lockmgr/CacheObj.h"
#include "lockmgr/LkObj.h"
#include "bufcache/BufferDirtyList.h"
#include "openfile/CompactOpenFile.h"
#include "openfile/MNodeToken.h"
#include "openfile/SMBLocks.h"
#include "inode/FileMetadata.h"
#include "pagemgr/StorageSubpool.h"
#include "tasking/sync/ThCond.h"
#include "tasking/sync/LockRanks.h"
#include "tasking/sync/ThMutex.h"
#include "tm/TmMsgs.h"

class StripeGroup;
struct RevokeReq;
struct BufferDesc;

// Access directions of an instance.
enum : uint8_t { AccessNone = 0, AccessForward = 1, AccessBackward = 2 };
constexpr uint8_t PrefetchUserDefined = 4;

struct OpenInstance {
  int32_t shareCounts[6];
  int32_t furtherCount;
  uint8_t shareMode;
  uint8_t forNFS;
  uint8_t readOnly;
  uint8_t hasPattern;  // an access pattern is known
  uint8_t direction;
  uint8_t strategy;
  int64_t lastOffset;      // Q
  int64_t prefetchOffset;  // P
  OpenInstance* next;
  // Buffers the instance owns for prefetch and for write-behind, under the
  // "Prefetch list" mutex.
  int32_t nPrefetchedBuffers = 0;
  int32_t nWritebehindBuffers = 0;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
struct OpenFile : CacheObj {
  OpenFile();
  ~OpenFile();

  // The byte-range token fetched for required (at most desired) in mode;
  // the file's mutex not held.
  Errno acquireBRT(ByteRange required, ByteRange desired, int mode, int flags);
  // Gives the token up over lockRange for a revoke wanting mode, answering
  // rr; the file's mutex not held.
  Errno relinquishBRT(ByteRange required, int mode, RevokeReq* rr, ByteRange lockRange);

  // The metanode status has a bit of mask; every file is ACTIVE_MN where
  // tokens do not pass between nodes.
  int mnodeStatusIs(int mask) const;
  // Drops the kernel side's reference: 0, or 16 while it still uses it.
  Errno invalidateVFSReference(unsigned flags);
  // The cached inode is valid: read and checked since the file was cached.
  bool isInodeValid() const { return inodeValid != 0; }
  void setInodeValid(bool on) { inodeValid = on ? 1 : 0; }

  // The flush flag: one thread at a time flushes the file's inode and
  // buffers. Acquire waits while another holds it (41 with noWait); the
  // file's mutex taken unless mutexHeld. Only the holder releases it.
  Errno AcquireFlushFlag(unsigned mutexHeld, unsigned noWait);
  void ReleaseFlushFlag(unsigned mutexHeld);
  // For paths a holder enters again (an inode read, a take-over): the flag
  // taken unless this thread holds it; *took tells whether it was.
  Errno AcquireFlushFlagUnlessOwned(unsigned mutexHeld, bool* took);
  // Until no flush is in progress.
  void WaitFlushFlag(unsigned mutexHeld);

  // The cached descriptor of block (found, or made and linked to the file
  // with its address read) with its block lock taken in *mode, which comes
  // back as the mode held (BufferAcquire.cpp). 0; 12 when no descriptor can
  // be had; the lock's or the address read's error (nothing held then).
  // With ACQ_CACHED_ONLY a block without a descriptor gives 2.
  Errno acquireBuffer(int64_t block, BufferDesc** out, LockModeEnum* mode, int flags);
  static constexpr int ACQ_CACHED_ONLY = 0x10000;
  // The cached blocks up to lastBlock whose data went to new space not yet
  // named by the file's pointers get their pointers set (BufferSpace.cpp);
  // the caller holds the flush flag. 0 or the first commit's error.
  Errno CheckBufferAddrs(int64_t lastBlock);

  LkObj inodeLk;
  MNodeToken mnodeLk;
  LkObj dmapiLk;
  LkObjSMB smbOpenLk;
  SMBOpLkLkObj smbOpLkLk;
  ClientRangeToken brToken;
  ClientRangeToken fcntlToken;
  BRL brl;
  OpenInstance* instances;
  int32_t openInstCount;
  FileMetadata metadata;  // its inode header is what the kernel side answers from
  int32_t vfsAccess;     // seconds of the kernel side's last access
  uint8_t vfsReference;  // the kernel side references the file
  uint8_t carried;       // kept across a compaction
  uint8_t mappedRW = 0;  // mapped for writing: its leaves are not stolen
  uint8_t inodeFlushFlag = 0;
  uint64_t inodeFlushHolder = 0;  // the holder thread
  ThCond flushFlagCond{&objMutex, CondvarNameInodeFlushFlag};
  uint8_t inodeValid = 0;
  LLCachedRecAddr inodeRec;  // the inode's record address (metadata.inodeDAm)
  long long allocHint = 0;   // where the file's allocator placed its last block
  ThCond indAccessCond;      // "wait for access to indirect block"
  // The cached block descriptors of the file (BufferDesc.h), head first,
  // under the file's mutex; the count moves on every change of the list.
  BufferDesc* bufDescHeadP = nullptr;
  int32_t bufDescChangeCount = 0;
  uint8_t hasValidBuffers = 0;
  uint8_t dioFlushNeeded = 0;  // a block of the file became valid in the cache
  uint8_t newBlock = 0;        // a block of the file was given new space
  int32_t dataCopiedSnapId = 0;
  void* dirValidationArg = nullptr;  // ValidateDirBlock's argument for the file's blocks
  uint8_t underRepair = 0;           // a replica repair of the file runs (FileRepair.cpp)
  uint8_t underDefrag = 0;           // the file is being defragmented (FileDefrag.cpp)
};
#pragma GCC diagnostic pop

// What the open-file layer asks of a file's metadata, which the inode
// layer above it installs when the global object is made
// (installFileInodeCalls, FileMetadata.h).
struct FileInodeCalls {
  // Before the file leaves the cache: its logged updates on disk (its
  // changed inode written where this node is its metanode, the log forced
  // through its last update); a failure panics the file system.
  void (*forceLoggedUpdates)(OpenFile* f);
  // As it leaves: with keepHeader its header and the pointers that fit kept
  // for the stat cache; its indirect blocks, allocator and inode record
  // address go, and the logger of a file that was never cached.
  void (*leaveCache)(OpenFile* f, bool keepHeader);
  // Under the file's mutex, once it left without its header: the header
  // invalid.
  void (*invalidateHeader)(OpenFile* f);
  // Its object is destroyed: its cached pointers, header and inode record
  // address forgotten.
  void (*forgetInode)(OpenFile* f);
  // The metanode take-over (tryToBecomeMnode's flags): the disk's inode
  // merged with this node's changes; 0 or the merge's error.
  Errno (*takeOver)(OpenFile* f, int flags);
};
extern FileInodeCalls fileInodeCalls;

class SharedHashTab;
struct BufferDesc;

// The single global file-system object, in the shared pool; the segment's
// gblFSP points to it. Its first part is the dirty list of cached blocks.
struct GlobalFS : BufferDirtyList {
  GlobalFS();
  // Null without memory: no object is built then.
  static void* operator new(size_t size) noexcept;
  static void operator delete(void* p);

  RankedMutex<RankFSGlobal> mutex{MutexNameFSGlobal};
  // The highest flush version of a file that left the cache while this node
  // was its metanode: a file read here afresh starts from it, so that a
  // node that sent an update before the file left never takes an older
  // flush for one that covers it (under mutex).
  uint64_t stolenFlushVersion = 1;
  uint64_t flushVersionNow();
  void raiseFlushVersion(uint64_t v);
  uint32_t granule = 65536;  // bytes, of files without whole-file tokens
  bool wholeFileTokens = false;
  int32_t fileCacheLimitMax;   // maxFilesToCache
  // The limit on cached files the token servers' shares leave (between
  // fileCacheLimitMin and fileCacheLimitMax), each file system's share in
  // percent, and the files stolen from the cache since the last report;
  // changeMaxFilesToCache sets them (FileCacheShare.cpp).
  int32_t fileCacheLimit;
  int32_t fileCacheLimitMin;
  struct CacheShare {
    DiskUID id;
    int32_t pct;
  };
  static constexpr int CacheShares = 32;
  CacheShare cacheShares[CacheShares] = {};
  int32_t nCacheShares = 0;
  std::atomic<int32_t> stealsSinceReport{0};
  // The limit on cached files in effect now.
  int32_t getEffFileCacheLimit() const { return __atomic_load_n(&fileCacheLimit, __ATOMIC_RELAXED); }
  // Files held by the lock tables of namespace operations.
  std::atomic<int32_t> nLockTabFiles{0};
  // This node's share of the file system's file cache (clamped to 10 to
  // 100); the limit recomputed from the lowest share. Words 1 and 2 of out:
  // the steals since the last report and the lowest share. 0, the file
  // system's look-up error, or 2 when it has no token domain.
  Errno changeMaxFilesToCache(int pct, const DiskUID& id, actEntry* out);
  int32_t diskAddrBuffLimit;
  // Indirect-block descriptors attached to a file; the limit (maxFilesToCache,
  // at least 512); the attached pseudo-indirect ones, which the limit leaves
  // out. Changed atomically.
  std::atomic<int32_t> nIndBlockDescsCached{0};
  int32_t maxIndBlockDescs;
  std::atomic<int32_t> nPseudoIndBlockDescs{0};
  // The pseudo-indirect blocks of 512-byte inodes of 12-byte addresses.
  StorageSubpool pseudoIndBlockSubpool;
  // Twelve 12-byte address slots each: the pointer chunks of cached headers.
  StorageSubpool diskAddrBuffSubpool;
  SharedHashTab* IndBlockHTP = nullptr;
  // The allocation regions' table (class 7, fs/AllocRegion.h).
  SharedHashTab* AllocRegionHTP = nullptr;
  // The block descriptors (the Data table, BufferDesc.h): the table, the
  // cached count and its limit.
  SharedHashTab* BufferHTP = nullptr;
  std::atomic<int32_t> nBufDescsCached{0};
  int32_t maxBufferDescs = 512;  // at least MinBufferDescs
  // The done and write-behind lists under "Prefetch list".
  RankedMutex<RankPrefetchList> prefetchListMutex{MutexNamePrefetchList};
  BufferDesc* doneListHeadP = nullptr;
  BufferDesc* doneListTailP = nullptr;
  BufferDesc* wbListHeadP = nullptr;
  BufferDesc* wbListTailP = nullptr;
  // Headers saved for compaction by the state reached, by hdrComplete:
  // "DiskAddrBuff compact: inval %d no ptrs %d compl %d complX %d".
  std::atomic<int32_t> dabCompact[4] = {};
};
extern GlobalFS* globalFS;

// "Pseudo indirect blocks" objects and "DiskAddrBuff" objects.
constexpr int PseudoIndBlockObjBytes = 428;
constexpr int DiskAddrBuffObjBytes = PtrChunkSlots * WIDEDASIZE;
constexpr int MinIndBlockDescs = 512;
constexpr int MinBufferDescs = 512;
// The least limit on cached files a share leaves.
constexpr int MinFilesToCache = 10;

// A token-memory reclaim of the file's cached ranges (ClientReclaim.cpp):
// the Fcntl ranges no local record lock uses, and the byte ranges when no
// local lock holds or fetches any; the file's mutex held. Whether any went
// back. installClientReclaim hands the walk over a domain's files to the
// token manager (QVSInitOpenFiles).
bool ReclaimClientRangeToken(OpenFile* f);
void installClientReclaim();

// The file of inode in sg, made when absent, held, with its mutex held.
Errno openFileHold(StripeGroup* sg, uint32_t inode, OpenFile** out);
// The same by key with lookupAndHold's flags.
Errno openFileHoldKey(StripeGroup* sg, const ObjKey& key, int flags, OpenFile** out);
