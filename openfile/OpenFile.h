#pragma once
// The cached object of one file (OpenFile): its lock objects of token
// types 2 to 6, its BR and Fcntl byte-range tokens and byte-range locks
// (BRL), its cached metadata, its open instances and cached blocks, and its
// life in the file cache: cached by InitOpenFile when it is first locked,
// cleaned by CleanOpenFile as it leaves, its last close (releaseOpenFile)
// and the flush flag.
//
// An OpenFile's mutex (its cached object's) guards its tokens, its locks,
// its flags, its instance list and count, its buffer list and the flush
// flag. Its file system's "File System" mutex guards its links on the
// list of cached files and is taken first.

#include <cstdint>

#include "classes/basic/DiskUID.h"
#include "classes/basic/Errno.h"
#include "lockmgr/BRLock.h"
#include "lockmgr/CacheObj.h"
#include "lockmgr/LkObj.h"
#include "bufcache/BufferDirtyList.h"
#include "openfile/CompactOpenFile.h"
#include "openfile/FileList.h"
#include "openfile/GlobalFS.h"
#include "openfile/MNodeToken.h"
#include "openfile/OpenInstance.h"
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
class FSOperation;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
struct OpenFile : CacheObj {
  OpenFile();
  ~OpenFile();

  // The file service's registration (FileService.cpp); a failure stops the
  // daemon.
  static Errno classInit();

  // The byte-range token fetched for required (at most desired) in mode;
  // the file's mutex not held.
  Errno acquireBRT(ByteRange required, ByteRange desired, int mode, int flags);
  // Gives the token up over lockRange for a revoke wanting mode, answering
  // rr; the file's mutex not held.
  Errno relinquishBRT(ByteRange required, int mode, RevokeReq* rr, ByteRange lockRange);

  // The metanode status has a bit of mask; every file is ACTIVE_MN where
  // tokens do not pass between nodes.
  int mnodeStatusIs(int mask) const;
  // The same, read under the file's mutex (which it takes): a revoke may
  // be changing the metanode address meanwhile.
  int mnodeStatusIsLocked(int mask);
  // This node is the active metanode with the token in xw: no other node
  // holds the file. Takes the file's mutex.
  bool holdsFileAlone();
  // Holds a revoke of the metanode token off while the caller works as the
  // metanode: a local ww lock on it with no token asked for, which a revoke
  // that takes the role away waits for. Taken without waiting for another
  // holder, since the caller may hold the flush flag that such a holder (a
  // metanode service handler) waits for: false then. A revoke under way is
  // waited out; a semi-exclusive lock of this thread's keeps the role
  // already (*held stays nl). The caller checks the role afterwards. The
  // file's mutex not held.
  bool holdMnodeRole(LockModeEnum* held);
  // The hold of holdMnodeRole let go.
  void releaseMnodeRole(LockModeEnum held);
  // How work as the metanode went (runAsMetanode): run, not run because
  // the role is no longer this node's, or not run because another thread
  // of this node holds it.
  enum MnodeWork { MnodeWorkRan, MnodeWorkRoleGone, MnodeWorkRoleBusy };
  // work() run with the role held from the check that this node's status
  // has a bit of mask to work's end: another node's request for the role,
  // served meanwhile, would otherwise leave this node writing metadata it
  // no longer owns. Its error, else 0. The file's mutex not held.
  template <class Work>
  Errno runAsMetanode(int mask, MnodeWork* how, Work&& work);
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
  // Under the flush flag, the cached blocks wholly or partly in range
  // written when dirty and thrown away (flushBuffers with TossFlags); the
  // blocks outside it stay as they are. The walk's last error, or 0.
  Errno tossBuffers(const ByteRange& range);

  // The online check's record of the disk space the file holds in memory:
  // each cached block's committed and assigned addresses that have space
  // (under the file's mutex), then its metadata's
  // (FileMetadata::recordIncoreMetadata), each given to report. Defined
  // with the check's walks (fs/FileSystemSync.cpp).
  Errno recordIncoreAllocations(FileMetadata::IncoreReport report, void* arg);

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
  // The file's last block trimmed to the subblocks its data needs, left
  // dirty for the flush that writes it to its new space (LastBlockShrink.cpp);
  // the inode first saved into the newest snapshot when one was taken
  // since. The caller holds the inode lock in wa or xw, a byte-range lock
  // over the last block and the flush flag; opP is its operation on this
  // file, the block held in one of its slots meanwhile. 0 also when the
  // block keeps its size (no data block, a full block, no new space); the
  // snapshot copy's, the block's lock, read or write error.
  Errno shrinkLastBuffer(FSOperation* opP);

  // ---- The file's life in the cache (OpenFileCache.cpp).
  // The file enters the cache when it is first locked after a look-up made
  // it: uid names the object's file, sg its file system. Its metadata and
  // per-file state reset; counted in the cache, where a full one steals
  // the place of a closed file (option 3: its count passes to this one),
  // and a file that finds none to steal, or a quota file, is counted over
  // the limit; put at the tail of its file system's list under the cache's
  // hold. 0; 116 when the file system is not open here; the steal's error
  // (the file stays uncached).
  Errno InitOpenFile(FileUID uid, StripeGroup* sg);
  // The file leaves the cache (Remove): its locks' and metadata's state
  // cleaned, its inode header invalid unless a stat-cache entry keeps it
  // (keep-header flag), off its file system's list with the iterators moved
  // on, uncounted unless keepCount (its count passes to the file cached in
  // its place), the cache's hold dropped. A file with extended attributes
  // joins its file system's batch, whose 64th starts the thread that gives
  // their byte-range tokens on the attribute file back.
  void CleanOpenFile(int keepCount);
  // The lock part of the cleaning alone; the file stays cached.
  void fastCleanOpenFile();
  // Every cached data block of the file dropped (the buffer cache's
  // discardData): a dirty one only with ignoreDirty, logged with log.
  void DiscardData(int ignoreDirty, int log);
  // The last step of a removal from the cache: the caller holds inodeLk in
  // lx, mnodeLk in mnodeMode (nl when not held) and the DMAPI lock in
  // dmMode; all three are released. The file's data discarded, its inode
  // written and its log records forced where it has a log (a failure
  // panics the file system); with TO_STAT_CACHE a valid inode whose token
  // still permits reading attributes, or that the kernel side references,
  // keeps its header for the entry.
  void Remove(LockModeEnum mnodeMode, int flags, LockModeEnum dmMode);
  // The last close of an open instance (openInstCount 1), the object mutex
  // held and released here: the file's record locks reset when no open is
  // left, a file to be destroyed destroyed (its data moved into a newer
  // snapshot first, at most once; in the background for a deletion request
  // while few run), else a closed file flushed; over the limit it leaves
  // the cache, keeping a stat-cache entry. The first error.
  Errno releaseOpenFile();
  // Ready to give the metanode role up and leave the cache: mnodeLk taken
  // in lx (without waiting under IS_STEAL), the file flushed (sending the
  // inode to the metanode where this node is not it), a dirty access time
  // made an inode change first. 41 under MINIMIZE_CACHE for an open or
  // dirty file; the lock's or flush's error, mnodeLk released then.
  Errno PrepareForMnodeRelinquish(int flags);
  // The kernel side's last access in seconds; stamped now when never.
  int32_t get_vfsAccess();
  uint32_t getInodeNum() const { return key.w[2]; }
  int64_t getFileSize() const;
  // The file has something to flush: a dirty inode, indirect or data
  // blocks, stale data, logged updates, pending indirect updates, an inode
  // update not yet flushed, a changed fragment or dirty times.
  bool fileDirty() const;

  LkObj inodeLk;
  MNodeToken mnodeLk;
  LkObj dmapiLk;
  LkObjSMB smbOpenLk;
  SMBOpLkLkObj smbOpLkLk;
  ClientRangeToken brToken;
  ClientRangeToken fcntlToken;
  BRL brl;
  OpenInstance* firstoiP;  // its open instances, newest first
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
  // Its file system's list of cached files, and its links on it, while cached.
  CachedFileList* fsP = nullptr;
  OpenFile* nextFileP = nullptr;
  OpenFile* prevFileP = nullptr;
  std::atomic<int32_t> dioCount{0};  // open instances that use direct I/O
  uint8_t dsMode = 0;               // DataShipMode: how data shipping serves the file
  uint8_t destroyOnLastClose = 0;   // the link count is 0: the last close deletes it
  uint8_t invalidateCachedPages = 0;  // mapped pages flushed before the metanode role goes
  uint8_t recordLocks = 0;          // the kernel side holds cluster record locks on it
  uint8_t mmapFlag = 0;             // cleared by the kernel side when a mapping ends
  // A steal picked the file and works on it: another steal (the cleaner's
  // beside a create's) passes it by.
  uint8_t beingStolen = 0;
  uint32_t simpleLockWord = 0;      // names the kernel side's record-lock list of the file
  // The sync's walk: its iterations at the file's last data flush, last
  // file flush, and when it entered the cache.
  int32_t syncLastData = 0, syncLastFile = 0, syncInit = 0;
  int64_t lastAllocLsn = 0;
  uint32_t pyxState = 0;  // the SAN state (PyxInActiveMap: its blocks are mapped to clients)
};

// Tests: run by runAsMetanode once it found the role this node's, before
// the work.
extern void (*mnodeRoleCheckedHook)(OpenFile* f);

template <class Work>
Errno OpenFile::runAsMetanode(int mask, MnodeWork* how, Work&& work) {
  LockModeEnum held = lmNL;
  if (!holdMnodeRole(&held)) {
    *how = MnodeWorkRoleBusy;
    return E_OK;
  }
  Errno rc = E_OK;
  if (mnodeStatusIsLocked(mask)) {
    *how = MnodeWorkRan;
    if (mnodeRoleCheckedHook != nullptr) mnodeRoleCheckedHook(this);
    rc = work();
  } else {
    *how = MnodeWorkRoleGone;
  }
  releaseMnodeRole(held);
  return rc;
}

#pragma GCC diagnostic pop

// How data shipping serves a file (dsMode).
enum DataShipMode : uint8_t { dsNotDS = 0, dsEnteringP1, dsEnteringP2, dsInDS, dsExiting };

// SAN states of pyxState.
constexpr uint32_t PyxInActiveMap = 2;

// What the open-file layer asks of a file's metadata and blocks, which the
// layers above it install when the global object is made
// (installFileInodeCalls, FileMetadata.h; the rest QVSInit). Null entries:
// nothing to do, 0.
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
  // merged with this node's changes; 0, the merge's error, or 235 when a
  // revoke gave the role to another node first.
  Errno (*takeOver)(OpenFile* f, int flags);
  // The file enters the cache: its metadata reset, a kept header kept.
  void (*initMetadata)(OpenFile* f);
  // The inode read and checked (FileMetadata::getInode's flags).
  Errno (*getInode)(OpenFile* f, int flags);
  // The whole file flushed: its dirty blocks and its inode (flags: the
  // flush's, FF_FLAG_HELD when the caller holds the flush flag).
  Errno (*flushFile)(OpenFile* f, int flags);
  // The cached blocks of range walked by the buffer flush flags (FAB_*,
  // bufcache/BufferDesc.h); *nWritten (may be null) counts the dirty ones
  // written. The last error met, or 0.
  Errno (*flushBuffers)(OpenFile* f, int flags, const ByteRange& range, int* nWritten);
  // Every cached data block dropped (OpenFile::DiscardData).
  void (*discardData)(OpenFile* f, int ignoreDirty, int log);
  // The file outlives its file system's log: every cached block with a
  // logged update still off the disk written, and the blocks' loggers let
  // go of the log.
  void (*releaseBlocksFromLog)(OpenFile* f);
  // The inode into the previous snapshot before it changes.
  Errno (*copyInodeToPrevSnapshot)(OpenFile* f);
  // A deleted file's space freed and its inode marked deleted, then its
  // inode freed in the map (the owner's quota credited).
  Errno (*destroyFile)(OpenFile* f);
  Errno (*deallocInode)(OpenFile* f);
  // The file's data moved into the latest snapshot (blocks first..last).
  Errno (*copyDataOnWrite)(OpenFile* f, int64_t first, int64_t last);
  // This node's byte-range tokens on the attribute file of n files (their
  // inode numbers ascending) given back.
  void (*relinquishAttrByteRange)(StripeGroup* sg, const int32_t* inodes, int n);
  // The list of cached files of sg's file-system object; null when it has
  // none.
  CachedFileList* (*fileList)(StripeGroup* sg);
};
// flushFile flags.
constexpr int FF_DATA = 0x1;
constexpr int FF_INODE = 0x2;
constexpr int FF_FLAG_HELD = 0x8;
// Data blocks only: the inode is not written.
constexpr int FF_DATA_ONLY = 0x10;
// Conditional flushes of a token downgrade: the file is flushed (data and
// inode) only when its size grew beyond the synched size (FF_IF_GROWN), its
// modification time is dirty (FF_IF_MTIME), or either holds (FF_IF_EITHER);
// FF_ALWAYS flushes without such a condition.
constexpr int FF_IF_GROWN = 0x20;
constexpr int FF_IF_MTIME = 0x40;
constexpr int FF_IF_EITHER = 0x80;
constexpr int FF_ALWAYS = 0x100;
// The buffer flush flags of a toss: clean blocks visited too, every block
// locked in lx and thrown away once written, the flush flag held, data
// only.
constexpr int TossFlags = 0x1b;
extern FileInodeCalls fileInodeCalls;


// "DiskAddrBuff" objects: the pointer chunks of cached headers.
constexpr int DiskAddrBuffObjBytes = PtrChunkSlots * WIDEDASIZE;
static_assert(DiskAddrBuffObjBytes == DiskAddrBuffCostBytes);

// A token-memory reclaim of the file's cached ranges (ClientReclaim.cpp):
// the Fcntl ranges no local record lock uses, and the byte ranges when no
// local lock holds or fetches any; the file's mutex held. Whether any went
// back. installClientReclaim hands the walk over a domain's files to the
// token manager (QVSInitOpenFiles).
bool ReclaimClientRangeToken(OpenFile* f);
void installClientReclaim();

// The cached file a kernel request names by address, held for the request
// while this lives: a regular object of the file table in the shared pool
// that someone holds (SharedHashTab::holdNamedObject), or null for any
// other address. The hold keeps a steal from clearing or reusing the file
// while the request reads and uses it.
class KernelNamedFile {
 public:
  explicit KernelNamedFile(const void* p) { take(p); }
  ~KernelNamedFile() { drop(); }
  KernelNamedFile(const KernelNamedFile&) = delete;
  KernelNamedFile& operator=(const KernelNamedFile&) = delete;
  OpenFile* get() const { return f; }
  // The file at p in place of the one held.
  void take(const void* p);
  void drop();

 private:
  OpenFile* f = nullptr;
};
// The open instance a kernel request hands back to be closed: an instance
// in the shared pool on the list of the cached file it names, held by its
// opener (owner 1). It is taken from the opener (owner 0), so that a second
// request naming it finds none. Null for any other address.
OpenInstance* kernelNamedInstance(const void* p);
// The same instance left with its opener: for a request made through it.
OpenInstance* kernelHeldInstance(const void* p);

// The file of inode in sg, made when absent, held, with its mutex held.
Errno openFileHold(StripeGroup* sg, uint32_t inode, OpenFile** out);
// The same by key with lookupAndHold's flags.
Errno openFileHoldKey(StripeGroup* sg, const ObjKey& key, int flags, OpenFile** out);
