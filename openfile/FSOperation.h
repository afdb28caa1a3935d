#pragma once
// The context of one file-system operation: the file it locked, with the
// inode lock mode it holds and the operation's lock mode. Whatever it still
// holds is released when it ends.

#include "classes/basic/Errno.h"
#include "fs/FileIds.h"
#include "lockmgr/LockModes.h"

class StripeGroup;
struct OpenFile;
struct BufferDesc;

// How the operation uses the file's lock (LockFile's opLockMode).
using OperationLockMode = int;

class FSOperation {
 public:
  FSOperation() = default;
  ~FSOperation() { relAllLocks(); }
  FSOperation(const FSOperation&) = delete;
  FSOperation& operator=(const FSOperation&) = delete;

  // The cached file of uid found or made and its inode lock taken in mode
  // as this operation's file (generation -1 accepts any); *held, when
  // given, the mode held. 16 while the operation holds another file.
  Errno createLockedFile(StripeGroup* sg, FileUID uid, OperationLockMode opMode,
                         LockModeEnum mode, OpenFile** out, unsigned* held, int tag);
  // The operation's file unlocked; one that was never cached goes with its
  // last hold (ReleaseUncachedFile).
  void relFileLock();
  void relAllLocks() {
    releaseBuffer(bufBlock, 0, lmNL);
    relFileLock();
  }

  // The descriptor of block of f found or made and its block lock taken in
  // mode as the operation's buffer (one slot: a buffer still held is
  // released first). 0; 12 no descriptor could be had; the lock's or the
  // address read's error.
  Errno acquireBuffer(int64_t block, LockModeEnum mode, OpenFile* f, int flags);
  // The slot's block (when it is block) lowered to mode, or released with
  // nl; flags unused.
  void releaseBuffer(int64_t block, int flags, LockModeEnum mode);

  OpenFile* lockedFileP = nullptr;
  LockModeEnum inodeLockMode = lmNL;
  OperationLockMode opLockMode = 0;
  // The mode in which the operation holds its current block lock (raised
  // by the buffer cache when it needs a stronger one).
  LockModeEnum bufLock = lmNL;
  BufferDesc* bufP = nullptr;  // the operation's current block, locked in bufLock
  int64_t bufBlock = -1;
};
