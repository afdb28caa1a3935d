#pragma once
// The cached state of one block of one file (a user data block, a directory
// block, a block of any file read and written through the buffer cache): an
// object of the Data table (class 3), in the shared segment, locked through
// its block lock (token type 9, granted locally). It ties the block's number
// to the page-pool memory holding (a window of) its contents, the committed
// and the next disk address, the logging state of its replicated writes and
// its place on the global dirty, done and write-behind lists.
//
// Its key: word 0 the file's indBlockHashKey1 (snapshot id and file-system
// id), word 1 the inode number, words 2 and 3 the block number (high, low).
//
// The buffer window: block byte b lies at buffer byte b - blockOffset; the
// valid data covers block bytes [blockOffset + bufferOffset, blockOffset +
// bufferOffset + validBufferLength); bytes of the window past initDataLength
// are zero-filled before use.
//
// Lock order: a file's mutex, the "Prefetch list" mutex or the table's mutex
// before a descriptor's mutex; "FSDirtyListMutex" innermost (ranks in
// tasking/sync/LockRanks.h). No object mutex is held while a block lock is
// awaited or I/O runs.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "classes/basic/Errno.h"
#include "classes/basic/HiResTime.h"
#include "fs/fsDiskAddr.h"
#include "lockmgr/CacheObj.h"
#include "lockmgr/LkObj.h"
#include "log/UpdateLogger.h"
#include "tasking/ipc/DiskIOParms.h"

namespace bufmgr {
class Buffer;
}
class FSOperation;
class SharedHashTab;
class StripeGroup;
struct defragData;
struct OpenFile;
struct OpenInstance;
struct FileUID;

// Which of the done and write-behind lists a descriptor is on.
enum whichBufListEnum : uint32_t { bufListNone = 0, bufListDone = 1, bufListWritebehind = 2 };
const char* whichBufListName(uint32_t list);  // "none", "done", "wb"

// ioState.
enum : uint32_t { BufferNoIO = 0, BufferReadIO = 1, BufferWriteIO = 2 };

// The data-shipping prefetches recorded with a block (shared storage pool).
struct DSPrefetchBufState {
  static constexpr int MaxBlocks = 16;
  DSPrefetchBufState() : count(0) {}
  int32_t count;
  int64_t blocks[MaxBlocks];
};

// A byte position in a file: the offset, its block and the offset in it.
struct FilePosition {
  int64_t offset = 0;
  int64_t blockNum = 0;
  int32_t blockOffset = 0;
};

// makeBufferValid flags.
constexpr int MBV_MODIFY = 0x07;      // the block will be modified: a full buffer
constexpr int MBV_NO_SMALL = 0x01;    // with MBV_ALLOW_SMALL clear: no small buffer
constexpr int MBV_ALLOW_SMALL = 0x10;
constexpr int MBV_SMALL = 0x20;       // small buffer regardless of use (directories)
// modifyBuffer flags.
constexpr int MB_IS_FETCH = 0x01;     // prepare only: nothing copied, not dirtied
constexpr int MB_FULL_BUFFER = 0x02;
constexpr int MB_KEEP_DIRTY_WHOLE = 0x04;
constexpr int MB_NO_TIME = 0x10;
constexpr int MB_DIR_BLOCK = 0x20;
constexpr int MaxDirBlockSize = 32768;
// flushBuffer / writeBuffer flags.
constexpr int FB_FILE_FLUSH = 0x1;  // the caller holds the file's flush flag
constexpr int FB_CLEANING = 0x2;    // commit with commitAssigned flag 8
constexpr int FB_NO_COMMIT = 0x4;
constexpr int FB_NO_WRITE = 0x8;
// commitAssigned flags.
constexpr int CA_CLEANING = 0x8;

// The kernel side's request for one block of a file (the data of a Data
// fetch, token type 9): what to fetch and for whom. It passes only between
// the processes of a node, so its addresses are native pointers, which the
// daemon checks before it follows them.
enum : uint32_t {
  BufReqReadInst = 0,   // read for an open instance
  BufReqRead = 1,       // single read
  BufReqWriteInst = 2,  // write for an open instance
  BufReqWrite = 3,      // single write
  BufReqDirBlock = 4,   // a directory block read in place
  BufReqSymlink = 5,
  BufReqAclBlock = 6,
  BufReqXattrBlock = 7,
};
struct BufferReq {
  uint32_t kind;
  uint32_t pad;
  OpenInstance* instP;  // kinds 0 and 2, else null
  OpenFile* fileP;      // the other kinds, else null
  int64_t block;
  int64_t offset;       // the request's first byte in the file
  int32_t length;       // bytes
  uint32_t credBits;    // bit 0 the caller's uid is 0, bit 1 its gid is 0
};
static_assert(offsetof(BufferReq, instP) == 8 && offsetof(BufferReq, fileP) == 16);
static_assert(offsetof(BufferReq, block) == 24 && offsetof(BufferReq, offset) == 32);
static_assert(offsetof(BufferReq, length) == 40 && offsetof(BufferReq, credBits) == 44);
static_assert(sizeof(BufferReq) == 48);

// At most this many block descriptors are reserved at once.
constexpr int MaxBufDescReservations = 256;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
struct BufferDesc : CacheObj {
  BufferDesc();
  ~BufferDesc();

  static ObjKey keyOf(uint32_t hashKey1, uint32_t inode, int64_t block) {
    return {{hashKey1, inode, uint32_t(uint64_t(block) >> 32), uint32_t(uint64_t(block))}};
  }

  // ---- Descriptors and the table (BufferDesc.cpp).
  // Once at start-up: the class mutex, the reservation condition, the
  // global dirty-list mutex.
  static Errno classInit();
  // The Data table's fetch (BufferFetch.cpp): the block of a kernel
  // request (data: its BufferReq) made valid and locked in mode for the
  // handler to hand over: a file block read whole (zeros past its data), a
  // written one with its old contents and disk space for the request. 238
  // for a directory or extended-attribute block without data or address;
  // 22 (logged for file data) for a request that does not name this
  // descriptor's block of a cached file, an instance of it, or a byte range
  // inside the block; 30 for a write to a snapshot's file.
  static Errno fetchForKernel(SharedHashTab* t, CacheObj* o, uint16_t type, LockModeEnum mode, int flags,
                              void* data, int len);
  // synched = assigned = addr, addrValid; no address may be known yet.
  void setAddr(const fsDiskAddr& addr);
  // A buffer of at least len bytes of type (BufData 6 or BufMetadata 2),
  // valid data kept: 0, 12 without memory, or the rescue write's error.
  Errno getDatabuf(int len, BufferType type);
  // Written and discarded so that the descriptor can be reused.
  void recycleBufferDesc(int pass);
  // The steal engine takes bufP: 0; 2 not this descriptor's buffer; 16 busy.
  Errno recycleDataBuffer(bufmgr::Buffer* bufP, int flags, int noHistory, uint16_t* hist);
  // Descriptors freed until the cached count is within the limit: 0 or 12.
  static Errno StealBufferDesc();
  // Every cached block of one file recycled ("test stealbuf").
  static Errno StealBuffersForTest(StripeGroup* sg, const FileUID& uid, int pass);
  // The same for a file whose inode lock the caller holds (a second lock
  // of it could wait on the caller's own).
  static void StealFileBuffers(OpenFile* f, int pass);
  // All state of a clean cached descriptor discarded; nothing for one not
  // cached.
  void cleanBuffer(unsigned flags);
  static void GetDescriptorReservation(int n);
  static void ReleaseDescriptorReservation(int n);
  static int reservedNow();
  static int reservationWaiters();  // threads waiting for a reservation
  // The data-shipping record freed; the "Prefetch list" mutex held.
  void deleteAllDSBlocksM();

  // ---- The lists (BufferLists.cpp).
  void becomesDirty();
  Errno becomesClean();
  // The "Prefetch list" mutex held.
  void moveToDoneM();
  void moveToWritebehindM(unsigned wake);
  void removeFromDoneOrWritebehindM();
  void breakInstanceOwnershipM(unsigned reschedule);
  // 1 when block was recorded already, else 0 (then recorded).
  int lookupAndAddDSBlockM(int64_t block);

  // ---- Reading (BufferRead.cpp). The caller holds the block lock in the
  // mode opP->activeMode records.
  Errno makeBufferValid(FSOperation* opP, int offset, int len, int flags);
  // makeBufferValid's steps. What to read of the block for len bytes at
  // offset (eof: the bytes before end of file): readLen bytes from
  // readStart into a buffer of at least minLen, in a small window when
  // small; 5 for a broken address.
  struct ReadPlan {
    int readStart = 0, readLen = 0, minLen = 0;
    bool small = false;
  };
  Errno planRead(int offset, int len, int flags, int eof, ReadPlan* plan);
  // A valid window moved to block offset 0 and read up to R bytes (A: the
  // bytes allocated on disk).
  Errno readIntoValidWindow(FSOperation* opP, int A, int R);
  // A new window from readStart, its R bytes read when the block is on
  // disk (have: the buffer's length).
  Errno readNewWindow(FSOperation* opP, bool onDisk, int readStart, int R, int have);
  Errno readBuffer(FSOperation* opP, int readOffset, int readLen, int bufOffset);
  void prepareToWriteBuffer(int nSubblocks);

  // ---- Modifying (BufferModify.cpp). Block lock xw or lx, inode lock held.
  Errno modifyBuffer(FSOperation* opP, const char* source, int sourceLen, FilePosition* posP,
                     int flags);
  void copyToBuffer(FilePosition* posP, const char* source, int len);
  // modifyBuffer's steps. A copy into bytes [off, end) of the block, which
  // has allocated bytes on disk; newSpace: the copy needs a new block.
  struct CopyRange {
    int off, end, allocated;
    bool newSpace;
  };
  // The window made ready for the copy: a small or a full buffer, made
  // valid (*fresh: it held no valid data before).
  Errno prepareWindow(FSOperation* opP, const CopyRange& c, int flags, bool* fresh);
  // A window of no valid data: from block offset 0, or from smallStart
  // (-1: none) for a small one, its partly covered sectors read.
  Errno readFreshWindow(FSOperation* opP, const CopyRange& c, int length, int smallStart);
  // A valid window extended by the sectors the copy covers only partly.
  Errno extendValidWindow(FSOperation* opP, const CopyRange& c);

  // ---- Disk space (BufferSpace.cpp).
  Errno getNewDataBlock(int nSubblocks);
  Errno reallocAssigned(int nSubblocks, unsigned flags);
  // The caller holds the file's flush flag.
  Errno commitAssigned(int flags);
  void deallocSurplus();
  Errno deallocDataBlock();
  Errno shrinkToFit();

  // ---- Writing (BufferWrite.cpp).
  Errno flushBuffer(int flags);
  Errno writeBuffer(int flags);
  Errno writeForLogWrap();
  static Errno writeForLogWrap(void* owner, ::Buffer* scratch);
  void discardBuffer();

  // ---- Replica repair (BufferRepair.cpp). The block lock, the inode token
  // in xw and a byte-range lock over the block held. flags: the repair
  // flags; scratch: a block buffer kept by the caller across blocks; lost
  // receives the old address of a block given up. The worst error, or 0.
  Errno repairBuffer(FSOperation* opP, int flags, int target, bufmgr::Buffer** scratch,
                     fsDiskAddr* lost, long long);
  // copyDA's replicas given the block's bytes: from the cache when it holds
  // the whole block, else copied from oldDA's replicas through scratch; a
  // dirty block is written to every replica of newDA. Nothing for a
  // preallocated newDA. Writes that missed only disks marked down count as
  // a missed data update. With RPR_GIVE_UP_UNREADABLE an unreadable block
  // (of one replica, or all on disks being emptied) is dropped: *givenUp,
  // *lost its old address (lost may be null).
  Errno fillNewReplicas(const fsDiskAddr& oldDA, const fsDiskAddr& newDA, const fsDiskAddr& copyDA,
                        bufmgr::Buffer** scratch, int flags, fsDiskAddr* lost, bool* givenUp);
  // newDA stored as the block's committed address (nothing when it is
  // already); an uncommitted assigned address is freed.
  Errno commitNewAddr(const fsDiskAddr& newDA);

  // ---- Defragmentation (BufferDefrag.cpp). The block lock in ww or xw,
  // the inode token in xw, the flush flag and a byte-range lock over the
  // block held. The replicas of the block on disks of dd's pass moved to
  // the places PrepareDefrag gives: written, committed, the old ones freed.
  // allocatedSize: the file's allocated size where another node keeps it
  // (0: none). 0; the first error (allocated replicas freed again).
  Errno defragBuffer(FSOperation* opP, bufmgr::Buffer** scratch, defragData* dd, int64_t allocatedSize);

  // ---- Helpers shared by the parts.
  // The address reads use: assigned when synchedStale, else synched.
  const fsDiskAddr& currentAddr() const { return synchedStale ? assigned : synched; }
  // Its allocated size in bytes (0 for NULL, broken or DITTO).
  int allocatedBytes(const fsDiskAddr& a) const;
  // The first replica's disk word carries the preallocated flag.
  static bool isPrealloc(const RepDiskAddr& a);
  int windowEnd() const { return blockOffset + bufferOffset + validBufferLength; }
  bool isDirty() const { return dataDirty.load() != 0; }
  // dataDirty set; newly dirty: the file's count raised and becomesDirty.
  void markDirty();
  // The same with the file's count given (the kernel side's view of it).
  void markDirtyCounting(std::atomic<int32_t>* fileDirtyCount);
  // dataDirty exchanged to 0; when it was set: the count lowered and
  // becomesClean.
  void markClean();
  int64_t blockNum() const { return bufferdataBlockNum; }
  // The block lock taken in mode from nl (LKF_NOWAIT: 41 instead of
  // waiting), with the lock's hold on the descriptor; and released.
  Errno lockBlock(LockModeEnum mode, int lkFlags);
  void unlockBlock(LockModeEnum mode) { lk.unlock_vorle(this, mode); }
  // The dump's lines of one descriptor (BufferDump.cpp).
  void xcdb() const;
  // (BufferRead.cpp) The file system's sector size (512 where it records
  // -1); the file's block size; the buffer type of the file's blocks
  // (metadata for a directory or a file allocated as metadata, once its
  // inode lock is valid; else data).
  int sectorBytes() const;
  int fileBlockBytes() const;
  BufferType blockBufferType() const;
  // The block lock raised to xw for opP unless it holds xw or lx already;
  // opP->activeMode follows. A null opP: the caller holds it exclusively.
  Errno raiseToXW(FSOperation* opP);
  // Block bytes [from, to) of the window zeroed (clipped to the buffer).
  void zeroWindow(int from, int to);

  int32_t smallBufferUse;
  LkObj lk;  // the block lock
  uint8_t addrValid;
  uint8_t dataValid;
  uint8_t addrDirty;
  uint8_t synchedStale;
  uint8_t mapped;
  uint8_t mmapNeedFlush;
  std::atomic<uint32_t> dataDirty;
  uint8_t prefetched;
  uint8_t writebehind;
  OpenInstance* ownerInstP;
  std::atomic<uint32_t> ioState;
  DSPrefetchBufState* dsPrefetchBufState;
  HiResTime accessTime;
  int64_t bufferdataBlockNum;
  int32_t blockOffset;
  int32_t bufferOffset;
  int32_t validBufferLength;
  int32_t initDataLength;
  fsDiskAddr synched;
  fsDiskAddr assigned;
  UpdateLogger dataUpdate;
  bufmgr::Buffer* dataBufP;
  OpenFile* ofP;
  BufferDesc* nextInFileP;  // the file's list of cached descriptors
  BufferDesc* prevInFileP;
  BufferDesc* nextBdOnDirtyP;
  BufferDesc* prevBdOnDirtyP;
  int32_t syncNum;
  int32_t isOnDirtyList;
  BufferDesc* nextBdOnListP;  // towards the tail
  BufferDesc* prevBdOnListP;
  uint32_t list;  // whichBufListEnum
  int32_t dataCopiedSnapId;
};
#pragma GCC diagnostic pop

// The global counter of small-buffer takes (starts at 33).
extern std::atomic<int64_t> BuffAccessCount;

// The buffer manager's steal callbacks 3 and 4.
int StealDataBufferCallback(bufmgr::Buffer* buf, CacheObj* owner, int stealFlags, int pass,
                            uint16_t* seq);

// The Data table's class operations and steal callbacks, and the calls
// the open-file layer reaches the cached blocks by (QVSInit, once the
// global object made the table).
Errno BufferHashTabInit();

// Every cached block of f dropped (OpenFile::DiscardData): a dirty one
// only with ignoreDirty, its logged updates settled (log: even where none
// is listed). The caller holds the file's flush flag.
void discardFileData(OpenFile* f, int ignoreDirty, int log);

struct ByteRange;
// The flags of flushFileBuffers (the data bits of a file flush's word).
constexpr int FAB_VISIT_CLEAN = 0x1;  // clean blocks visited too, surplus space given back
constexpr int FAB_TOSS = 0x2;         // blocks locked in lx and thrown away once written
constexpr int FAB_NO_WRITE = 0x2000;  // without FAB_TOSS: nothing written

// The cached blocks of f wholly or partly in range, each held and locked
// (ww, lx with FAB_TOSS) with the file's mutex free: a dirty one written
// and its new space committed, then with FAB_TOSS a clean one without
// pending logged updates discarded. A block that stays dirty keeps its
// data. Unless FAB_VISIT_CLEAN or FAB_TOSS, clean blocks are passed by.
// The caller holds the file's flush flag. Goes on after a failing block:
// the last error, or 0; *nWritten (may be null) counts the dirty blocks
// written.
Errno flushFileBuffers(OpenFile* f, int flags, const ByteRange& range, int* nWritten);

// Each cached descriptor of f with a block from first to last, held and
// its block locked in mode around visit; the file's mutex is free
// meanwhile, and a change of the list starts the walk again. 0, or the
// first error of a lock or of visit, which ends the walk; with goOn the
// walk goes on past a failing block, each block once (the restart passes
// the blocks visited), and returns the last error.
Errno forEachLockedBlock(OpenFile* f, int64_t first, int64_t last, LockModeEnum mode, bool goOn,
                         const std::function<Errno(BufferDesc* d)>& visit);

// The file stays cached past its file system's last use, whose log goes
// (fileInodeCalls.releaseBlocksFromLog): each block with a logged update
// still off the disk is written, its done record settled, and its logger
// let go of the log. A failure panics the file system.
void releaseFileBlocksFromLog(OpenFile* f);

// The clock and sleeps of StealBufferDesc's passes and of getDatabuf's
// wait for memory while data is at stake, and the heap memory of
// getDatabuf's copy (given back with free): the real ones unless a test
// installs its own.
struct BufStealClock {
  HiResTime (*now)();
  void (*sleep)(unsigned ms, const char* reason);
  [[noreturn]] void (*fatal)(const char* text);
  void* (*heapAlloc)(size_t bytes);
};
extern BufStealClock bufStealClock;

// "dump buffers": the cached files' descriptors, file system by file
// system (BufferDump.cpp).
void QVSDumpBuffers();
void registerBufferDump();
