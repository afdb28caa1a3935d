// The operation context: the file system's use, the file's locks, the
// buffer slots and their byte-range locks, released together.

#include "openfile/FSOperation.h"

#include "bufcache/BufferDesc.h"
#include "classes/basic/LogAssert.h"
#include "lockmgr/AcqFlags.h"
#include "openfile/FileCache.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"

// Tracks what one operation has acquired and gives it back in order: buffers with their byte-range
// locks, the file's inode and DMAPI locks, then the use of the file system. CheckSGUse registers
// that use, getFileLock or createLockedFile names the operation's single file, and the destructor
// unwinds what is left. While a slot is active its lock mode lives in activeMode, so releasing and
// downgrading methods first copy it back to the slot's bufLock.
FSOpBufferCalls fsOpBufferCalls = {};

namespace {

// Each thread has its own class; it starts at 0, which reqDmLockMode replaces with
// DmClassInternal.
thread_local int threadDmAccessClass = 0;

constexpr int DmAccessClasses = 9;
constexpr int NoDmLock = -1;
// By access class and operation lock mode 0 to 2; -1: the class locks no
// files.
constexpr int reqDmLockTable[DmAccessClasses][3] = {
    {NoDmLock, NoDmLock, NoDmLock}, {lmNL, lmRO, lmRF}, {lmNL, lmNL, lmNL},
    {lmNL, lmRO, lmRF},             {lmNL, lmNL, lmNL}, {lmNL, lmNL, lmNL},
    {lmNL, lmRO, lmRF},             {NoDmLock, NoDmLock, NoDmLock}, {lmNL, lmWF, lmXW}};

// The inode read of a lock that changes the inode, and of one that reads it.
constexpr int InodeReadForChange = 34, InodeReadForRead = 2;
// The DMAPI lock's own lock flag.
constexpr int DmLockFlag = 16;

}  // namespace

int dmAccessClass() { return threadDmAccessClass; }
void setDmAccessClass(int accessClass) { threadDmAccessClass = accessClass; }

// Looks the mode up by class and operation mode: class 8 with mode 1 gives lmWF, with mode 2 lmXW.
// On E_INVAL *mode is lmNL.
Errno reqDmLockMode(int accessClass, OperationLockMode opMode, LockModeEnum* mode) {
  *mode = lmNL;
  if (accessClass == 0) accessClass = DmClassInternal;
  if (accessClass < 0 || accessClass >= DmAccessClasses || opMode < 0 || opMode > 2) return E_INVAL;
  const int m = reqDmLockTable[accessClass][opMode];
  if (m == NoDmLock) return E_INVAL;
  *mode = LockModeEnum(m);
  return E_OK;
}

// Only the high byte of flags passes into the token flags. When it is empty the result is 0, even
// for a partial tree or a missing DMAPI lock.
int inodeTokenFlags(const OpenFile* f, int flags, bool noDm) {
  if ((flags & 0xFF000000) == 0) return 0;
  int t = (flags & 0xFF000000) | CTM_A_MULTIACQUIRE;
  if (f->brToken.crtGetTreeState() == TREE_PARTIAL) t |= 0x10000000;
  if (noDm) t |= 0x20000000;
  return t;
}

// The file's mutex must be held. E_OK with *held still lmNL means that no DMAPI lock was needed,
// so callers must look at *held before they unlock.
Errno takeDmLockM(OpenFile* f, OperationLockMode opMode, int flags, LockModeEnum* held) {
  *held = lmNL;
  StripeGroup* sg = f->sgP;
  if (sg == nullptr || sg->dmapiEnabled == 0 || opMode == 0) return E_OK;
  LockModeEnum want = lmNL;
  if (Errno rc = reqDmLockMode(dmAccessClass(), opMode, &want)) return rc;
  if (want == lmNL) return E_OK;
  LockModeEnum got = lmNL;
  if (Errno rc = f->dmapiLk.lock_vorle_m(f, want, &got, (flags & LKF_NOWAIT) | DmLockFlag,
                                         inodeTokenFlags(f, flags, false)))
    return rc;
  f->dmapiLk.status = lkValid;
  *held = got;
  return E_OK;
}

FSOperation::~FSOperation() {
  relAllLocks();
  if (sgP != nullptr) sgP->EndUse();
}

// A successful call leaves one use registered, which the destructor ends. sgP is set only then, so
// a failed check leaves nothing to end.
Errno FSOperation::CheckSGUse(StripeGroup* sg) {
  if (sg == nullptr || !sg->isOpen() ||
      !sg->isMountedHere() || sg->fsP == nullptr)
    return E_STALE;
  if (sg->isPanicked()) return E_PANIC;
  sg->BeginUse();
  // A panic may arrive between the first test and BeginUse; this second test catches it with the
  // use already registered.
  if (sg->isPanicked()) {
    sg->EndUse();
    return E_PANIC;
  }
  sgP = sg;
  return E_OK;
}

// Takes the DMAPI lock before the inode lock and may be called again for the same file. A lock
// already held is not taken twice: the DMAPI lock stays as it is, and the inode lock is moved to
// the new mode by a downgrade.
Errno FSOperation::getFileLock(OpenFile* f, LockModeEnum mode, OperationLockMode opMode, int flags) {
  if (fsOfP == nullptr) fsOfP = f;
  LOGASSERT(fsOfP == f);
  opLockMode = opMode;
  LockModeEnum dm = lmNL;
  f->objMutex.acquire();
  Errno rc = dmLockMode == lmNL ? takeDmLockM(f, opMode, flags, &dm) : Errno(E_OK);
  const bool noDm = dm == lmNL && dmLockMode == lmNL;
  const LockModeEnum before = fileLockMode;
  bool tookInode = false;
  if (rc == E_OK && fileLockMode != mode) {
    if (fileLockMode != lmNL) {
      // The downgrade is the form called without the file's mutex, so the mutex is let go around
      // it.
      f->objMutex.release();
      LOGASSERT(!(flags & LKF_NOWAIT));
      LockModeEnum got = mode;
      f->inodeLk.downgrade_lock_vorle(f, fileLockMode, mode, &got);
      fileLockMode = got;
      f->objMutex.acquire();
    } else {
      LockModeEnum got = lmNL;
      rc = f->inodeLk.lock_vorle_m(f, mode, &got, flags & LKF_NOWAIT, inodeTokenFlags(f, flags, noDm));
      if (rc == E_OK) {
        fileLockMode = got;
        tookInode = true;
      }
    }
  }
  f->objMutex.release();
  if (rc == E_OK && (flags & GFL_READ_INODE)) {
    rc = fileInodeCalls.getInode != nullptr
             ? fileInodeCalls.getInode(f, modeChangesInode(mode) ? InodeReadForChange : InodeReadForRead)
             : Errno(E_OK);
    // The lock may have been granted stronger than asked. It stays so during the inode read and is
    // lowered to the requested mode afterwards.
    if (rc == E_OK && fileLockMode != mode && lmStrictlyStrongerOrEqual[fileLockMode][mode]) {
      LockModeEnum got = mode;
      f->inodeLk.downgrade_lock_vorle(f, fileLockMode, mode, &got);
      fileLockMode = got;
    }
  }
  if (rc == E_OK) {
    if (dm != lmNL) dmLockMode = dm;
    return E_OK;
  }
  // Only locks taken by this call are undone; those from an earlier call stay, and with them
  // fsOfP.
  if (tookInode) {
    f->inodeLk.unlock_vorle(f, fileLockMode);
    fileLockMode = before;
  }
  if (dm != lmNL) f->dmapiLk.unlock_vorle(f, dm);
  if (fileLockMode == lmNL && dmLockMode == lmNL) fsOfP = nullptr;
  return rc;
}

Errno FSOperation::changeFileLock(LockModeEnum mode, unsigned* relocked, int flags) {
  if (relocked != nullptr) *relocked = 0;
  OpenFile* f = fsOfP;
  if (f == nullptr || fileLockMode == mode) return E_OK;
  LockModeEnum got = lmNL;
  // The first try never waits, because waiting for a stronger mode while holding the old one could
  // deadlock with another holder doing the same.
  Errno rc = f->inodeLk.change_lock_vorle(f, fileLockMode, mode, &got, flags | LKF_NOWAIT, 0);
  if (rc == E_WOULDBLOCK) {
    f->inodeLk.unlock_vorle(f, fileLockMode);
    fileLockMode = lmNL;
    // The file was unlocked for a moment, so the caller must recheck whatever it learned under the
    // old lock. This is set even if the new lock then fails, which leaves fileLockMode at lmNL.
    if (relocked != nullptr) *relocked = 1;
    f->objMutex.acquire();
    rc = f->inodeLk.lock_vorle_m(f, mode, &got, flags & ~LKF_NOWAIT, 0);
    f->objMutex.release();
  }
  if (rc != E_OK) return rc;
  fileLockMode = got;
  if (got != mode && lmStrictlyStrongerOrEqual[got][mode]) {
    f->inodeLk.downgrade_lock_vorle(f, got, mode, &got);
    fileLockMode = got;
  }
  return E_OK;
}

// Refuses with E_BUSY when the operation already has a file. *out is written only on success.
Errno FSOperation::createLockedFile(StripeGroup* sg, FileUID uid, OperationLockMode opMode,
                                    LockModeEnum mode, OpenFile** out, unsigned* created, int flags) {
  if (created != nullptr) *created = 0;
  if (fsOfP != nullptr) return E_BUSY;
  OpenFile* f = nullptr;
  LockModeEnum held = lmNL, dmHeld = lmNL;
  if (Errno rc = LockFile(&f, sg, uid, opMode, mode, &held, &dmHeld, flags | LF_CREATE)) return rc;
  // The locks are recorded before InitOpenFile runs, so that relFileLock can release them if it
  // fails.
  fsOfP = f;
  fileLockMode = held;
  dmLockMode = dmHeld;
  opLockMode = opMode;
  if (!f->cached) {
    if (Errno rc = f->InitOpenFile(uid, sg)) {
      relFileLock();
      return rc;
    }
    if (created != nullptr) *created = 1;
  }
  LOGASSERT(fsOfP->getInodeNum() == uid.inodeNum);
  if (out != nullptr) *out = f;
  return E_OK;
}

// Buffers must be released before this, since relBuff reaches a slot's byte-range lock through
// fsOfP.
void FSOperation::relFileLock() {
  OpenFile* f = fsOfP;
  if (f == nullptr) return;
  fsOfP = nullptr;
  // Buffers alone name the file: no lock of the operation holds it.
  if (fileLockMode == lmNL && dmLockMode == lmNL) {
    opLockMode = 0;
    return;
  }
  // A file the lock took uncached leaves with its last hold as a cached
  // file leaves the cache: a hold across the unlock lets it go there.
  f->objMutex.acquire();
  f->cacheObjHoldM();
  f->objMutex.release();
  if (fileLockMode != lmNL) f->inodeLk.unlock_vorle(f, fileLockMode);
  if (dmLockMode != lmNL) f->dmapiLk.unlock_vorle(f, dmLockMode);
  fileLockMode = lmNL;
  dmLockMode = lmNL;
  opLockMode = 0;
  ReleaseUncachedFile(f);
}

// The inode lock is forgotten but not released: it passes to the caller, who must unlock it. The
// DMAPI lock ends here.
OpenFile* FSOperation::detachLockedFile() {
  OpenFile* f = fsOfP;
  if (f != nullptr && dmLockMode != lmNL) f->dmapiLk.unlock_vorle(f, dmLockMode);
  dmLockMode = lmNL;
  fileLockMode = lmNL;
  fsOfP = nullptr;
  return f;
}

// With slots holding blocks 7, -1 and 9, block 9 gets slot 2 and block 4 reuses slot 1. The whole
// array is searched for the block before a free slot is taken, or one block could occupy two
// slots. Returns -1 when all MaxBuffers slots are in use.
int FSOperation::chooseSlot(int64_t block) {
  for (int i = 0; i < nSlotsUsed; i++)
    if (fsb[i].block == block) return i;
  for (int i = 0; i < nSlotsUsed; i++)
    if (fsb[i].block == -1) return i;
  if (nSlotsUsed == MaxBuffers) return -1;
  fsb[nSlotsUsed].fsbReset();
  return nSlotsUsed++;
}

// Gives up the slot's claim on the buffer lock, and frees the slot with its byte range once no
// hold remains. For the active slot the caller must have stored activeMode in bufLock. With keep
// other than lmNL the descriptor stays locked in that mode, and whoever asked for it must unlock
// it.
void FSOperation::relBuff(int slot, int moveToDone, LockModeEnum keep, int keepHold) {
  fsBuff& s = fsb[slot];
  if (s.block == -1) return;
  BufferDesc* d = s.bdP;
  if (d != nullptr && s.bufLock != lmNL) {
    if (moveToDone && d->cached && !d->prefetched && !d->writebehind && fsOpBufferCalls.moveToDoneM != nullptr &&
        globalFS != nullptr) {
      ThMutexHolder h(&globalFS->prefetchListMutex);
      fsOpBufferCalls.moveToDoneM(d);
    }
    // The lock lowered to the mode kept, or gone; the slot forgets it.
    if (keep == lmNL) {
      d->unlockBlock(s.bufLock);
    } else if (keep != s.bufLock) {
      LockModeEnum got = keep;
      d->lk.downgrade_lock_vorle(d, s.bufLock, keep, &got);
    }
    s.bufLock = lmNL;
  }
  // A hold keeps the slot and its byte-range lock after the buffer lock is gone.
  if (keepHold) s.holdCount++;
  if (s.holdCount == 0) {
    if (s.brMode != brNL && fsOfP != nullptr) {
      fsOfP->brl.brUnlock(s.range, s.brMode, s.brCookie);
      nRangesLocked--;
    }
    s.fsbReset();
    nBuffers--;
  }
  if (slot == activeSlot && s.block == -1) clearActive();
}

Errno FSOperation::releaseBuffer(LockModeEnum keep, int keepHold) {
  if (activeSlot < 0) return E_OK;
  fsb[activeSlot].bufLock = activeMode;
  relBuff(activeSlot, 0, keep, keepHold);
  return E_OK;
}

// A block that has no slot is ignored.
void FSOperation::releaseBuffer(int64_t block, int moveToDone, LockModeEnum keep, int keepHold) {
  for (int i = 0; i < nSlotsUsed; i++) {
    if (fsb[i].block != block) continue;
    if (i == activeSlot) fsb[i].bufLock = activeMode;
    relBuff(i, moveToDone, keep, keepHold);
    return;
  }
}

void FSOperation::downgradeBufLock(int64_t block, LockModeEnum mode) {
  for (int i = 0; i < nSlotsUsed; i++) {
    fsBuff& s = fsb[i];
    if (s.block != block || s.bdP == nullptr) continue;
    if (i == activeSlot) s.bufLock = activeMode;
    if (s.bufLock != mode && s.bufLock != lmNL) {
      LockModeEnum got = mode;
      s.bdP->lk.downgrade_lock_vorle(s.bdP, s.bufLock, mode, &got);
      // The mode actually granted is recorded, so that a later unlock names the right one.
      s.bufLock = got;
    }
    if (i == activeSlot) activeMode = s.bufLock;
    return;
  }
}

void FSOperation::clearActive() {
  activeBuf = nullptr;
  activeMode = lmNL;
  // When relBuff has already reset the slot its block is -1, and this test keeps nBuffers from
  // being lowered twice.
  if (activeSlot >= 0 && fsb[activeSlot].block != -1 && fsb[activeSlot].holdCount == 0 &&
      fsb[activeSlot].bufLock == lmNL) {
    fsb[activeSlot].fsbReset();
    nBuffers--;
  }
  activeSlot = -1;
  // The first slot still in use becomes active, and its bufLock moves into activeMode.
  for (int i = 0; i < nSlotsUsed && nBuffers > 0; i++) {
    if (fsb[i].block == -1) continue;
    activeSlot = i;
    activeBuf = fsb[i].bdP;
    activeMode = fsb[i].bufLock;
    break;
  }
}

// Without keepHold all holds are cancelled and each slot is freed, then the whole-file range goes
// too. With keepHold only the buffer locks go; slots, their ranges and the whole-file range stay.
void FSOperation::relAllBuffers(int keepHold) {
  if (activeSlot >= 0) fsb[activeSlot].bufLock = activeMode;
  for (int i = 0; i < nSlotsUsed && nBuffers > 0; i++) {
    if (fsb[i].block == -1) continue;
    if (!keepHold) fsb[i].holdCount = 0;
    relBuff(i, 0, lmNL, keepHold);
  }
  if (keepHold) return;
  LOGASSERT(nRangesLocked == 0);
  if (brLock != brNL && fsOfP != nullptr) {
    fsOfP->brl.brUnlock(wholeRange, brLock, wholeCookie);
    brLock = brNL;
    wholeCookie = nullptr;
  }
}

// Locks the whole file's byte range in place of ranges per buffer. The file must be named, with a
// valid inode lock and a size above 0.
Errno FSOperation::lockRange(int brMode) {
  OpenFile* f = fsOfP;
  LOGASSERT(brLock == brNL);
  // The operation's own buffer ranges go first, or the whole-file request could wait for them
  // forever.
  relAllBuffers(0);
  LOGASSERT(nRangesLocked == 0);
  LOGASSERT(f != NULL && f->inodeLk.status == lkValid);
  LOGASSERT(f->getFileSize() > 0);
  void* cookie = nullptr;
  if (Errno rc = f->brl.brLock(zero2infinity, brMode, &cookie, 0, 0, nullptr)) return rc;
  brLock = brMode;
  wholeRange = zero2infinity;
  wholeCookie = cookie;
  return E_OK;
}

void FSOperation::relAllLocks() {
  relAllBuffers(0);
  relFileLock();
  fsOfP = nullptr;
}
