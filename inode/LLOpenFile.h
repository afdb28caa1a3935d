#pragma once
// A system file of a file system (the inode file of the live file system
// and of each snapshot, the two allocation map files, the ACL data file, the
// recovery logs and the other reserved files): its inode, geometry, its own
// cache of indirect-block descriptors, its block allocator, the record
// addresses other objects cache into it, and the record locks the file
// system's manager hands out. Objects live in the shared segment, so the
// module's side reads them too; the counters, ticks and the record-address
// list change only under rangeLockMutex, which the module takes as well
// (LLRecAddrFill.cpp is built for both sides).
//
// Only the file system's manager changes a system file's pointer tree; new
// indirect blocks and new levels are written at once, pointer changes in a
// real indirect block are bracketed by its update logger.
//
// Lock order: appendTruncMutex, indCacheMutex, one descriptor's lock,
// indListMutex (held briefly, never while waiting for a descriptor);
// rangeLockMutex is never taken while indCacheMutex is held. The first two
// and the last rank in tasking/sync/LockRanks.h; rangeLockMutex has no rank:
// it is taken inside cached objects' mutexes and around the file system's
// descriptor mutex, which ranks before them.

#include <atomic>
#include <cstdint>
#include <vector>

#include "classes/basic/Errno.h"
#include "classes/basic/HiResTime.h"
#include "fs/FileIds.h"
#include "fs/IndirectBlockFormat.h"
#include "fs/InodeFormat.h"
#include "fs/SysFileFormat.h"
#include "fs/fsDiskAddr.h"
#include "log/UpdateLogger.h"
#include "stripe/StripeGroup.h"
#include "inode/FileMetadata.h"
#include "inode/LLMsgs.h"
#include "tasking/sync/ThCond.h"
#include "tasking/sync/LockRanks.h"
#include "tasking/sync/ThMutex.h"

class Buffer;
class BaseAllocMap;
class FileAllocator;
class StripeGroup;
class StripeGroupDesc;
struct NodeIncarnation;
struct RpcContext;
struct ZvcReply;
struct indBlockDesc;

using LLRecNum_t = uint32_t;

// getBlockAddr: may wait, or must not (41 instead).
enum GbaOption : int { GbaMayWait = 0, GbaNoWait = 1 };

// accessIndirectBlock modes.
enum : int { LLAccValid = 0x01, LLAccCreate = 0x02, LLAccNoWait = 0x10 };

// readBlock flags.
enum : int { LLReadLock = 1, LLReadValidateInodes = 2, LLReadFromNewer = 4, LLReadSnapForm = 8 };

// The check a whole-block read runs record by record.
struct LLValidateInfo {
  uint32_t nRecords;
  uint32_t recordLen;
  SGValidateFn validate;
  void* arg;
};

struct LLOpenFile {
  static void* operator new(size_t n) noexcept;
  static void operator delete(void* p);

  // *err: 0, or 12 without an inode buffer (the object must then go).
  LLOpenFile(StripeGroup* sg, LLOpenFile* inode0File, Errno* err);
  ~LLOpenFile();
  LLOpenFile(const LLOpenFile&) = delete;
  LLOpenFile& operator=(const LLOpenFile&) = delete;

  // ---- The file (LLOpenFile.cpp)
  Errno create(int inodeNum, int snapId, BaseAllocMap* map, int blockSubblocks, int curReplicas,
               int maxReplicas, int level, int restrictedDisk);
  // recordSize -1: one record per block. inode0DA: the block holding inode
  // 0 of a snapshot (snapId not 0). A stored inode the file's writes could
  // not keep (a block larger than a full one or smaller than a record, a
  // size not in whole blocks, an address past the size) is 214, logged.
  Errno open(int inodeNum, int snapId, int recordSize, const RepDiskAddr* inode0DA);
  Errno useAllocator(BaseAllocMap* map);
  Errno append(Buffer* buf, RepDiskAddr* outDA);
  Errno trunc();
  Errno destroy();
  void initIndCache();
  // Whether the stored inode is one append, trunc and writeInode keep, for
  // records of recSize bytes.
  bool storedShapeSound(int recSize) const;
  // The system file of a mounted file system, or null.
  static LLOpenFile* InodeToOpenFile(StripeGroup* sg, int inodeNum, int snapId, int openSnap);

  // ---- Inode and block addresses (LLFileAddr.cpp)
  void getInode(void* out) const;
  Errno writeInode(uint32_t flags);
  // The file's tree and inode durable; then the blocks trunc took off it
  // are freed.
  Errno sync();
  Errno getBlockAddr(int64_t b, RepDiskAddr* out, GbaOption opt);
  Errno getBlockAddrs(int64_t b, int64_t* index, int n, LLAddrUpdate* out);
  Errno putBlockAddr(int64_t b, const RepDiskAddr& rda, LLMsgIndBlockUpdate* msg);
  Errno clearBlockAddr(int64_t b, const RepDiskAddr* rda);
  void getDataBlockDiskAddr(indBlockDesc* d, int64_t b, RepDiskAddr* out) const;
  Errno flushIndirect(indBlockDesc* d);
  Errno writeIndirect(indBlockDesc* d, uint32_t flags);
  Errno flushIndirects();

  // ---- Records (LLFileRecord.cpp)
  Errno readRecord(int32_t r, Buffer* buf, int bufOffset, int readLen, SGValidateFn validate,
                   void* arg, LLCachedRecAddr* rec);
  Errno readInodeRecord(int32_t ino, Buffer* buf, int bufOffset, int validate, LLCachedRecAddr* rec);
  Errno writeRecord(int32_t r, Buffer* buf, int writeLen, LLCachedRecAddr* rec, UpdateLogger* logger,
                    DiskBlockType what, uint32_t flags);
  Errno readAndValidateBlock(RepDiskAddr rda, Buffer* buf, const LLValidateInfo& info);
  Errno setCachedRecAddr(int32_t r, int len, uint32_t cookie, LLCachedRecAddr* rec);
  // rec filled with record r's address da (len bytes), which a reader
  // looked up under the update cookie version, as the kernel side does; an
  // entry of another file detached first. 201 when block addresses moved
  // since version: rec stays empty and the record is looked up again. Built
  // for both sides (LLRecAddrFill.cpp), with the entries' attach and detach.
  Errno kSetCachedRecAddr(int32_t r, int len, const RepDiskAddr& da, uint32_t version, LLCachedRecAddr* rec);
  void updateCachedRecAddrs(int64_t ind, int n, const LLAddrUpdate* updates);
  void readLockAcquire();
  void readLockRelease();
  void writeLockAcquire(LLRecNum_t from, LLRecNum_t to);
  void writeLockRelease();
  void updateLockAcquire();
  void updateLockRelease();
  static int isInLockSet(LLRecNum_t r, int size, const LLRecNum_t* set);
  static int intersectsLockSet(LLRecNum_t from, LLRecNum_t to, int size, const LLRecNum_t* set);

  // ---- Blocks and dump (LLFileBlock.cpp)
  Errno readBlock(int64_t b, Buffer* buf, int flags, SGValidateFn validate, void* arg);
  Errno writeBlock(int64_t b, Buffer* buf);
  void dump(int ino) const;

  // ---- The tree (LLFileTree.cpp)
  Errno makePseudoIndirect(int level, uint32_t storedGeneration, bool fresh);
  Errno getIndirectDescriptor(int level, int64_t index, int flags, indBlockDesc** out, int* created);
  Errno accessIndirectBlock(int64_t b, int mode, indBlockDesc** out, LLMsgIndBlockUpdate* msg);
  Errno accessParentIndBlock(int v, int64_t c, int options, indBlockDesc** out,
                             LLMsgIndBlockUpdate* msg);
  Errno createIndirectBlock(int lev, int64_t x, fsDiskAddr* out);
  // A block of the file from its allocator at the inode's placement
  // strictness, a less balanced one marking the file unbalanced; 0 when
  // *out has a usable replica, else the allocator's error.
  Errno allocFileBlock(int nReplicas, int nSubblocks, fsDiskAddr* out, long long* lsn);
  Errno allocIndirect(fsDiskAddr* out);
  Errno increaseIndirectionLevel(LLMsgIndBlockUpdate* msg);
  Errno makeIndBufferValid(indBlockDesc* d);
  Errno getIndirectBuffer(indBlockDesc* d, bool format, bool real);
  Errno accessNextIndBlock(int v, int64_t s, int dir, indBlockDesc** out);
  Errno updateChildPointer(int v, int64_t c, const RepDiskAddr& rda);
  void deleteIndirectBlock(indBlockDesc* d);
  void discardIndirects();
  Errno fixIndirects();
  void releaseDesc(indBlockDesc* d);

  // ---- The file-id search (IndTreeSearch.cpp)
  // Every pointer of the tree tested against the manager data's sought
  // ranges; each block's match printed to the command's connection client.
  // 0, 17 when the last block tested matched, or a read's error. The other
  // arguments are not used.
  Errno traverseIndBlock(int what, unsigned int* complete, unsigned int* unused, int client);

  // ---- Service 5 (LLMetadataUpdate.cpp)
  // Registers the service's table; the registration's result.
  static Errno Init();
  static Errno mhMetadataUpdate(RpcContext* ctx, char* msg);
  // Apply a received update, converted and checked against its lengths;
  // 0, or 22 when an entry names a pointer the block does not have.
  Errno indBlockUpdate(const NodeIncarnation& sender, const LLMsgIndBlockUpdate* msg);
  Errno inodeStatUpdate(const NodeIncarnation& sender, const LLMsgInodeStatUpdate* msg);
  Errno failureUpdate(const NodeIncarnation& sender, const LLMsgFailureUpdate* msg,
                      const char* inodeImage, const LLAddrUpdate* updates, uint32_t updateFlags);
  // On the manager, after putBlockAddr stored addr at record block
  // blockNum: the change sent to every mount node (msg: what putBlockAddr
  // recorded of a higher level, sent first; indLevel -1 none). 12, the
  // sync's error, or 666 when a node other than a failed one refused.
  Errno sendIndBlockUpdate(int64_t blockNum, const RepDiskAddr& addr, LLMsgIndBlockUpdate* msg);
  // The record-address cache re-pointed for a peer's update: a range lock
  // that does not cover it is logged, not asserted.
  void updateCachedRecAddrsFromPeer(int64_t ind, int n, const LLAddrUpdate* updates);
  // The cached inode read again from its home (the inode file's record, or
  // inode 0's own address for the inode file).
  Errno rereadInode();
  void repointCachedRecAddrs(int64_t ind, int n, const LLAddrUpdate* updates, bool fromPeer);

  // ---- Record lock sets and ranges (LLLockSet.cpp)
  // setSize < 0: the record range [setP[0], setP[1]); else a set of
  // setSize record numbers. On the manager only: the lock set here and on
  // every mounting node (migrate: a range whose blocks move; a lost node
  // makes it wait for a recovery and try again) / released. 12, 231 off
  // the manager, 666, or prepareMigrate's error.
  Errno LockSet(int setSize, unsigned int* setP, unsigned int migrate);
  Errno UnlockSet(int setSize, unsigned int* setP, unsigned int outOfBandUpdates);
  // Under rangeLockMutex. LocalLock: 22 and *why (the rule it would
  // break) when another node holds the lock or a repeat differs, nothing
  // changed; else waits for the writers to leave.
  Errno LocalLock(NodeAddr node, int setSize, const unsigned int* setP, unsigned int migrate,
                  const char** why = nullptr);
  void LocalUnlock(NodeAddr node, int setSize, const unsigned int* setP,
                   unsigned int outOfBandUpdates);
  // 0 when prepareMigrate may run for the range, else 22 and *why.
  Errno checkMigrate(NodeAddr node, unsigned int recFrom, unsigned int recTo,
                     const char** why) const;
  // Under rangeLockMutex, dropped inside: the blocks of the range marked
  // migrating and the log forced. 0, the force's error, or 130 when
  // another node took the range meanwhile.
  Errno prepareMigrate(NodeAddr node, unsigned int recFrom, unsigned int recTo);
  void waitForMigrate(int64_t blockNum);
  // At manager takeover: a held set released with its cached addresses
  // stale. 231 when the requester is not the current manager.
  Errno ClearSetLock(const NodeIncarnation& requester);
  // The console's hold: a log recovery on this node that locks its inode
  // records keeps the set until the release, which wakes it on this file.
  static void holdRecoverySets();
  void releaseRecoverySets();
  static Errno mhLockRangeOrSet(RpcContext* ctx, char* msg);
  static Errno mhQueryLlLock(RpcContext* ctx, char* msg);
  // After a broadcast of failures (the layer's count): 0, or the file
  // system panicked with the first answer that is neither success nor a
  // failed node, and 666.
  Errno panicOnRefusal(int failures, int n, const ZvcReply* replies);
  // At open, off the manager while locks may be held: the manager's lock
  // state copied. 0 (also when the manager just failed), 12, 22 for a
  // malformed reply, or the send's error.
  Errno queryLlLock();

  // ---- Changes outside the update path (LLRepair.cpp)
  // 1 and the migrating block range [*first, *end) while one is set, else 0.
  int getLLMigrateRange(int64_t* first, int64_t* end) const;
  // On the manager: the inode read again, the tree cache rebuilt, a held
  // range released here, and message 2 sent to every mounting node (flags
  // LLUpdListsAddrs: with the addresses of blocks [first, end), 0 < end -
  // first < dataBlocksPerIndirectBlock; LLUpdKeepRangeLock: the others
  // keep their range lock). 12, the read's error (the file system
  // panicked), or 666.
  Errno updateOrInvalidateMetadata(uint32_t flags, int64_t first, int64_t end);

  // ---- The repair of the file's replicas (LLRepair.cpp), on the manager
  // What the caller knows of the file's records: their number and the
  // check of one record (null: none).
  struct LLRepairHelpers {
    uint32_t nRecords = 0;
    SGValidateFn validate = nullptr;
    void* arg = nullptr;
  };
  // Every block of the tree, level by level, repaired with the repair
  // flags (32 rebalance, 16 restore replication, 8 fix exposed blocks; a
  // flag is kept only when the inode or the descriptor's state of all
  // metadata files asks for it, none left: 0 at once). Per batch of one
  // node's pointers: new replicas logged, the records locked on every
  // mounting node, the contents copied, the node written, every node told
  // (message 0), the records released, the old replicas freed. Then the
  // inode's flags and replica counts set, written and sent (message 1).
  // *inodeFlagsOk cleared when the inode's write failed, *brokenAddr set
  // when a block's new address is broken (either may be null). fileIndex
  // of nFiles, *lastPct (may be null) and console: the caller's progress
  // lines (" %3d %% complete on %s"), at most every 2 seconds. 0, the
  // worst non-fatal repair result, or the error that stopped it: 12, 228
  // (the block of inode 0 lost, or a snapshot's entry not changed), 666.
  Errno repairFile(int flags, const LLRepairHelpers& helpers, unsigned* inodeFlagsOk,
                   unsigned* brokenAddr, int fileIndex, int nFiles, int* lastPct, int console);

  // ---- Snapshot copies of inode blocks (LLSnapshotCopy.cpp, and the
  // requests to the manager in LLSnapshotRequest.cpp). inodeNum names an
  // inode whose block is meant, not the file's own.
  // 0 when the block has an address of its own here or lies past the end
  // (*addr NULL), 238 when it has none, 22 for a negative inode.
  Errno checkInodeAddr(int inodeNum, RepDiskAddr* addr);
  // On a snapshot's inode file: 0 when it or a newer snapshot has the block
  // of its own, 238 when none has, 228 when an inode file cannot be had.
  Errno wasBlockCopied(long long blockNum);
  // On the manager: the block copied into the next older snapshot (of the
  // live file: the newest; of a snapshot: moved, moveInodeBlock). 231 on
  // another node.
  Errno copyInodeBlock(int inodeNum);
  // On the manager, on a snapshot being deleted: its block handed to the
  // next older snapshot's file target unless that has one of its own.
  Errno moveInodeBlock(int inodeNum, LLOpenFile* target);
  // The same asked of the manager, retried at the next one.
  Errno copyBlockToSnapshot(int inodeNum);
  Errno moveBlockToSnapshot(int inodeNum, LLOpenFile* target);
  Errno checkInodeAddrAtSGMgr(int inodeNum);
  // Types 5 and 6 on the manager.
  static Errno mhSnapshotUpdate(RpcContext* ctx, char* msg);

  // ---- Geometry
  static int32_t effBlockSize(int subblockSize, int subblocksPerBlock) {
    return llEffBlockSize(subblockSize, subblocksPerBlock);
  }
  IndGeometry geometry() const;
  int indFanout(int lev) const { return geometry().indFanout(lev); }
  int level() const;
  int64_t fileSize() const;
  int slotsPerInode() const;
  int slotsPerIndBlock() const;
  int addrWidth() const;
  const InodeHeaderRec* hdr() const { return reinterpret_cast<const InodeHeaderRec*>(inodeP); }
  InodeHeaderRec* hdr() { return reinterpret_cast<InodeHeaderRec*>(inodeP); }
  char* pseudoPtrs() const;  // the pseudo-indirect block's pointer area

  StripeGroup* sgP;
  StripeGroupDesc* sgDescP;
  int32_t inodeNum = -1;
  int32_t snapId = 0;
  Buffer* inodeBufP = nullptr;
  char* inodeP = nullptr;
  uint16_t dataReplicas = 0;
  uint16_t metaReplicas = 0;
  UpdateLogger inodeUpdateLogger{nullptr, nullptr, CondvarNameUpdateLoggerInstance};
  LLCachedRecAddr cachedRec;
  RepDiskAddr llInode0DA;
  int32_t dataBytesPerFileBlock = -1;
  int32_t subblocksPerFileBlock = -1;
  int32_t sectorsPerFileBlock = -1;
  int32_t dataPtrsPerInode = -1;
  int32_t indPtrsPerInode = -1;
  int32_t dataBlocksPerIndirectBlock = -1;
  int32_t indPtrsPerIndirectBlock = -1;
  uint32_t freeInode0BlockAtClose = 0;
  uint32_t indBlockHashKey1 = 0;
  IndBlockLink LLindBlockListP;
  int32_t LLindListChangeCount = 0;
  int32_t LLindStealCount = 0;
  indBlockDesc* pseudoIbdP = nullptr;
  RankedMutex<RankLLIndList> indListMutex{MutexNameLLIndList};
  RankedMutex<RankLLIndCache> indCacheMutex{MutexNameLLIndCache};
  RankedMutex<RankLLAppendTrunc> appendTruncMutex{MutexNameLLAppendTrunc};
  LLOpenFile* inode0FileP;
  FileAllocator* metadataAllocP = nullptr;
  BaseAllocMap* allocP = nullptr;
  uint64_t lastAllocLsn = 0;
  // The blocks trunc took off the file, freed by the sync that makes the
  // shrunken inode durable (indCacheMutex).
  std::vector<fsDiskAddr> freedAtSync;
  LLCachedRecAddr* cachedRecAddrListP = nullptr;
  int64_t migratingBlockBgn = 0;
  int64_t migratingBlockEnd = 0;
  int32_t recordSize = 0;
  int32_t recordSectors = 0;
  int32_t recordsPerBlock = 0;
  NodeAddr lockRangeNode = NODE_NONE;
  NodeAddr lockSetNode = NODE_NONE;
  int32_t lockFrom = 0;
  int32_t lockTo = 0;
  int32_t lockSetSize = 0;
  LLRecNum_t* lockSetP = nullptr;
  ThMutex rangeLockMutex{MutexNameLLRangeLock};
  ThCond rangeLockCond{&rangeLockMutex, CondvarNameLLRangeLock};
  int32_t N_read = 0;
  int32_t N_write = 0;
  uint32_t WantLock = 0;
  uint32_t WantUpdate = 0;
  // Changed under rangeLockMutex, read without it by the cookie's quick
  // path and by the module's readers.
  std::atomic<uint32_t> asyncUpdateTick{1};
  std::atomic<uint32_t> lastMigrateUpdateTick{0};
  std::atomic<uint32_t> lastOutOfBandUpdateTick{0};
  HiResTime migrateUpdateLingerTime;
  int64_t inodeBlockCopyPending = -1;
  // The size the stored inode holds (sync writes a shrink's inode first).
  int64_t storedFileSize = 0;
};

// The data blocks a repair copies under one record lock: about 1 MiB, at
// least 1 and at most 16.
int llRepairBatchBlocks(int32_t dataBytesPerFileBlock);
// The clock of the repair's progress lines.
using LLRepairClock = void (*)(HiResTime* now);
extern LLRepairClock llRepairClockP;

// The file system's name of a system file by inode number.
const char* llFileName(int ino);

// The snapshot form of n inodes of this file system's geometry.
void clearInodeIndirectPtrs(const StripeGroup* sg, void* inodes, int n);

// copyInodeBlock with a call made once the copy is written and before the
// older file's pointer is looked at again (a concurrent copy's window).
using LLCopyRaceHook = void (*)(LLOpenFile* older, int64_t block, void* arg);
Errno llCopyInodeBlock(LLOpenFile* f, int inodeNum, LLCopyRaceHook hook, void* arg);

// Once at start-up: the record-address detach routine and the "llfile"
// dump section.
void LLOpenFileClassInit();

namespace bufmgr {
class Buffer;
}
class CacheObj;
// The buffer manager's steal callback 8: a system file's indirect block.
int StealLLIndBlockBufferCallback(bufmgr::Buffer* buf, CacheObj* owner, int stealFlags, int pass,
                                  uint16_t* seq);
