#include "openfile/FSOperation.h"

#include "bufcache/BufferDesc.h"
#include "openfile/FileCache.h"
#include "openfile/OpenFile.h"

Errno FSOperation::createLockedFile(StripeGroup* sg, FileUID uid, OperationLockMode opMode,
                                    LockModeEnum mode, OpenFile** out, unsigned* held, int) {
  if (lockedFileP != nullptr) return E_BUSY;
  OpenFile* f = nullptr;
  LockModeEnum got = lmNL;
  if (Errno rc = LockFile(&f, sg, uid, opMode, mode, &got, nullptr, LF_CREATE)) return rc;
  lockedFileP = f;
  inodeLockMode = got;
  opLockMode = opMode;
  if (out != nullptr) *out = f;
  if (held != nullptr) *held = unsigned(got);
  return E_OK;
}

void FSOperation::relFileLock() {
  OpenFile* f = lockedFileP;
  if (f == nullptr) return;
  lockedFileP = nullptr;
  // A file the lock took uncached leaves with its last hold as a cached
  // file leaves the cache: a hold across the unlock lets it go there.
  f->objMutex.acquire();
  f->cacheObjHoldM();
  f->objMutex.release();
  f->inodeLk.unlock_vorle(f, inodeLockMode);
  ReleaseUncachedFile(f);
  inodeLockMode = lmNL;
  opLockMode = 0;
}

void FSOperation::releaseBuffer(int64_t block, int, LockModeEnum mode) {
  BufferDesc* d = bufP;
  if (d == nullptr || block != bufBlock) return;
  if (mode == lmNL) {
    bufP = nullptr;
    bufBlock = -1;
    const LockModeEnum was = bufLock;
    bufLock = lmNL;
    d->unlockBlock(was);
    return;
  }
  if (mode == bufLock || !lmStrictlyStrongerOrEqual[bufLock][mode]) return;
  LockModeEnum got = mode;
  d->lk.downgrade_lock_vorle(d, bufLock, mode, &got);
  bufLock = got;
}
