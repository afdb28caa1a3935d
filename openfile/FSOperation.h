#pragma once
// The context of one file-system operation: the file system it uses (one
// use, given back at its end), the file it locked with the inode and DMAPI
// lock modes it holds, and up to six blocks it holds as buffers, each with
// an optional byte-range lock. Whatever it still holds is released when it
// ends, and it never takes the same block twice.
//
// An operation belongs to one thread. Its locks are the token layer's
// local locks; its file lock modes change under the file's object mutex
// except where a wait is needed. Byte-range locks come after the buffers
// are chosen and before their block locks; a whole-file byte-range lock is
// taken only with no buffer held.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/FileIds.h"
#include "lockmgr/ClientToken.h"
#include "lockmgr/LockModes.h"

class StripeGroup;
struct OpenFile;
struct OpenInstance;
struct BufferDesc;

// How the operation uses the file's lock (LockFile's opLockMode): 0 reads
// nothing of the data-management state, 1 reads, 2 changes.
using OperationLockMode = int;

// acquireBuffer flags (the low bits go to the lock request).
constexpr int ACQ_CREATE = 0x1;          // the descriptor may be made
constexpr int ACQ_THROUGH_FILE = 0x1000;  // OpenFile::acquireBuffer: found or made, its address read
constexpr int ACQ_BR_RO = 0x2000;        // the block's byte range locked in ro
constexpr int ACQ_BR_WO = 0x4000;        // ... in wo
constexpr int ACQ_FLUSH_FLAG = 0x8000;   // the file's flush flag taken for the operation
// What the former single-slot callers asked: the block found or made
// through its file.
constexpr int ACQ_FILE_BLOCK = ACQ_THROUGH_FILE | ACQ_CREATE;

// getFileLock flags: the inode read after the lock.
constexpr int GFL_READ_INODE = 0x1000;
// Lock flags of the file locks: LKF_NOWAIT (2); bit 1 (1) takes a file
// that is not cached; a top byte carries token-acquire flags.
constexpr int FL_UNCACHED_OK = 0x1;

// The calling thread's data-management access class (0 to 8): internal
// threads take 3 for their locks and give the old one back.
int dmAccessClass();
void setDmAccessClass(int accessClass);
constexpr int DmClassInternal = 3;
class InternalAccess {
 public:
  InternalAccess() : saved_(dmAccessClass()) {
    if (saved_ == 0) setDmAccessClass(DmClassInternal);
  }
  ~InternalAccess() { setDmAccessClass(saved_); }
  InternalAccess(const InternalAccess&) = delete;
  InternalAccess& operator=(const InternalAccess&) = delete;

 private:
  int saved_;
};
// The DMAPI lock mode an access class takes for an operation lock mode
// (0 to 2): 0 with *mode, or 22 for a class that locks no files (7).
// A thread without a class (0) is the daemon's own: class 3's row.
Errno reqDmLockMode(int accessClass, OperationLockMode opMode, LockModeEnum* mode);

// The file's DMAPI lock for the operation where its file system uses DMAPI
// (the object's mutex held): *held the mode taken (nl when none is
// needed). 22 for a class that locks no files; the lock's error.
Errno takeDmLockM(OpenFile* f, OperationLockMode opMode, int flags, LockModeEnum* held);
// The token flags of a file lock: the flags' top byte plus 0x8000, plus
// 0x10000000 when the byte-range tree is partial and 0x20000000 when no
// DMAPI lock is needed (noDm); none without a top byte.
int inodeTokenFlags(const OpenFile* f, int flags, bool noDm);

// One buffer slot. A slot is set only when the operation first uses it
// (fsbReset): most operations hold one block, and the context is made on
// every call's path.
struct fsBuff {
  int64_t block;  // -1: empty
  BufferDesc* bdP;
  LockModeEnum bufLock;
  int32_t holdCount;
  int brMode;  // BRLockMode
  ByteRange range;
  void* brCookie;
  void fsbReset() { *this = fsBuff{-1, nullptr, lmNL, 0, 0, ByteRange{0, 0}, nullptr}; }
};

// What the buffer slots ask of the buffer cache above, which it installs
// at start-up: a released block moved to the done list (the "Prefetch
// list" mutex held).
struct FSOpBufferCalls {
  void (*moveToDoneM)(BufferDesc* d);
};
extern FSOpBufferCalls fsOpBufferCalls;

class FSOperation {
 public:
  static constexpr int MaxBuffers = 6;

  // The slots stay unset until used (nSlotsUsed).
  FSOperation() {}
  // Everything released, the file system's use given back.
  ~FSOperation();
  FSOperation(const FSOperation&) = delete;
  FSOperation& operator=(const FSOperation&) = delete;

  // The file system used by the operation: 116 when it is not mounted here
  // (its mount marks and its file-system object), 666 when it panicked.
  Errno CheckSGUse(StripeGroup* sg);

  // f's locks taken for the operation: its DMAPI lock where needed, and
  // inodeLk changed to mode (a lock already held lowered, which may not
  // ask LO_NONBLOCK). With GFL_READ_INODE the inode read (and a stronger
  // grant lowered). On failure nothing of this call stays held.
  Errno getFileLock(OpenFile* f, LockModeEnum mode, OperationLockMode opMode, int flags);
  // inodeLk changed to mode without waiting; when it would wait the old
  // mode goes and mode is taken afresh (*relocked 1).
  Errno changeFileLock(LockModeEnum mode, unsigned* relocked, int flags);
  // The file of uid found or made, locked (LockFile with FL_UNCACHED_OK)
  // and cached (InitOpenFile) as this operation's file; *out and *created
  // (1 when this call cached it), when given. On failure nothing is held.
  Errno createLockedFile(StripeGroup* sg, FileUID uid, OperationLockMode opMode, LockModeEnum mode,
                         OpenFile** out, unsigned* created, int flags);
  // A daemon-internal open of uid: the file locked and cached as in
  // createLockedFile, its inode read by purpose (OpenInstance.h), and an
  // instance attached (NewOpenInstance with lsn). On success the operation
  // keeps the file lock; on failure nothing is held.
  Errno createOpenInstance(OpenInstance** out, StripeGroup* sg, FileUID uid, OperationLockMode opMode,
                           LockModeEnum mode, int64_t lsn, int purpose, unsigned* created, int flags);
  // The file's locks released; a file never cached goes with its last hold
  // (ReleaseUncachedFile).
  void relFileLock();
  // The file forgotten with its inode lock, which passes to another owner;
  // the DMAPI mode released.
  OpenFile* detachLockedFile();

  // Block block of f held in mode in a slot (bufcache/BufferAcquire.cpp):
  // the slot that holds it already is reused with its lock; a seventh
  // distinct block is 7. A byte-range flag on a second block is 240 unless
  // lockRange holds the file. 2 when the block is not cached (without
  // ACQ_CREATE, or not through its file); the lock's or read's error
  // (nothing of this call stays held).
  Errno acquireBuffer(int64_t block, LockModeEnum mode, OpenFile* f, int flags);
  // A byte-range lock of the whole file in mode (BRLockMode), for namespace
  // operations; every buffer is released first. The file must be valid and
  // not empty.
  Errno lockRange(int brMode);
  // The active slot released, keeping mode (nl unlocks; a kept mode passes
  // to the caller) and with keepHold a hold of the slot.
  Errno releaseBuffer(LockModeEnum keep, int keepHold);
  // The slot of block released the same way (nothing when none holds it);
  // moveToDone puts a locked cached block on the done list.
  void releaseBuffer(int64_t block, int moveToDone, LockModeEnum keep, int keepHold = 0);
  void downgradeBufLock(int64_t block, LockModeEnum mode);
  void relBuff(int slot, int moveToDone, LockModeEnum keep, int keepHold);
  void clearActive();
  void relAllBuffers(int keepHold);
  void relAllLocks();

  // f's size set to size (openfile/handlers/Truncate.cpp); f is the
  // operation's file, locked in xw. flags: the open flags (OF_WRITE or
  // OF_APPEND needed: 9; OF_SYNC flushes a growth). 22 a negative size or
  // a file that is neither regular nor a directory, 21 a directory; 310
  // after the data past the new end was copied into the latest snapshot and
  // every lock given up (the caller repeats with retry 1); the error of a
  // lock, a block or the flush, the blocks freed before it staying freed.
  Errno truncFile(OpenFile* f, int flags, int64_t size, int retry);

  // The active slot's block, -1 when none.
  int64_t activeBlock() const { return activeSlot >= 0 ? fsb[activeSlot].block : -1; }

  StripeGroup* sgP = nullptr;
  OpenFile* fsOfP = nullptr;
  // Slots from nSlotsUsed on were never used by this operation and are not
  // set; the ones below it are empty or hold a block.
  fsBuff fsb[MaxBuffers];
  int32_t nSlotsUsed = 0;
  int32_t nBuffers = 0;
  int32_t activeSlot = -1;
  int32_t nRangesLocked = 0;
  int brLock = 0;  // BRLockMode of the whole-file lock; brNL when none
  ByteRange wholeRange{0, ByteRangeInf};
  void* wholeCookie = nullptr;
  LockModeEnum dmLockMode = lmNL;
  LockModeEnum fileLockMode = lmNL;
  OperationLockMode opLockMode = 0;
  // The active slot's descriptor and lock mode (raised by the buffer cache
  // when it needs a stronger one).
  BufferDesc* activeBuf = nullptr;
  LockModeEnum activeMode = lmNL;

 private:
  // The slot for block: its own, or the first empty one (a slot not used
  // before is set for it); -1 when all six hold other blocks.
  int chooseSlot(int64_t block);
  // Releases what one acquire took, on its failure.
  void undoAcquire(int slot, bool tookFlushFlag, bool tookRange);
  friend struct FSOperationAcquire;
};
