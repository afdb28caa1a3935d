#pragma once
// The context of one file-system operation: the file it locked, with the
// inode lock mode it holds and the operation's lock mode. Whatever it still
// holds is released when it ends.

#include "classes/basic/Errno.h"
#include "fs/FileIds.h"
#include "lockmgr/LockModes.h"

class StripeGroup;
struct OpenFile;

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
  void relAllLocks() { relFileLock(); }

  OpenFile* lockedFileP = nullptr;
  LockModeEnum inodeLockMode = lmNL;
  OperationLockMode opLockMode = 0;
};
