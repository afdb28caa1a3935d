// Finding or making the cached descriptor of a file block and locking it:
// the file's own look-up, the block locked as the Data table holds it, and
// an operation's buffer slots over them.

#include "classes/basic/LogAssert.h"
#include "lockmgr/SharedHashTab.h"
#include "bufcache/BufferDesc.h"
#include "openfile/FSOperation.h"
#include "openfile/OpenFile.h"

// Finds or creates the descriptor of a file block in the shared hash table, locks it and ties it
// to its file and to a slot of the operation. FSOperation::acquireBuffer takes the byte-range
// lock, then the flush flag, then the buffer lock, and undoAcquire gives back the first two when a
// later step fails. The buffer lock comes from OpenFile::acquireBuffer under ACQ_THROUGH_FILE,
// otherwise from lockCachedBlock. Both trade the look-up's hold for one that belongs to the lock.
Errno OpenFile::acquireBuffer(int64_t block, BufferDesc** out, LockModeEnum* mode, int flags) {
  *out = nullptr;
  GlobalFS* g = globalFS;
  SharedHashTab* t = g != nullptr ? g->BufferHTP : nullptr;
  if (t == nullptr) return E_NOMEM;
  const ObjKey key = BufferDesc::keyOf(metadata.indBlockHashKey1, metadata.inodeNumber(), block);
  CacheObj* o = nullptr;
  if (Errno rc = t->lookupAndHold(&o, key, sgP, (flags & ACQ_CACHED_ONLY) ? 0 : LO_CREAT)) return rc;
  auto* d = static_cast<BufferDesc*>(o);
  // Locked under the descriptor's mutex, then the look-up's hold dropped.
  Errno rc = d->lk.modify_lock_vorle(d, lmNL, *mode, flags & LKF_NOWAIT);
  if (rc == E_OK) d->holdCount++;  // the lock's hold
  // Dropped on success and failure alike; the lock's hold was added first, so on success the count
  // cannot reach zero here.
  d->cacheObjReleM();
  if (rc != E_OK) return rc;

  if (!d->cached) {
    // fetch_add returns the old count: with a limit of 100 the 100th descriptor passes and the
    // 101st has to steal one. If that fails, the count and the lock are given back.
    if (g->nBufferDescs.fetch_add(1) + 1 > g->bufferDescLimit) {
      if ((rc = BufferDesc::StealBufferDesc()) != E_OK) {
        g->nBufferDescs.fetch_sub(1);
        d->unlockBlock(*mode);
        return rc;
      }
    }
    d->ofP = this;
    d->bufferdataBlockNum = block;
    d->dataCopiedSnapId = dataCopiedSnapId;
    // The file's mutex guards its descriptor list and change count; the descriptor's own mutex is
    // taken inside it, in that order.
    ThMutexHolder h(&objMutex);
    d->prevInFileP = nullptr;
    d->nextInFileP = bufDescHeadP;
    if (bufDescHeadP != nullptr) bufDescHeadP->prevInFileP = d;
    bufDescHeadP = d;
    bufDescChangeCount++;
    d->objMutex.acquire();
    d->cacheObjHoldM();  // the cached hold, dropped by cleanBuffer
    d->cached = 1;
    d->objMutex.release();
  }
  // A failure here drops only the lock: the descriptor stays cached and in the file's list, and
  // the next call looks for the address again.
  if (!d->addrValid) {
    fsDiskAddr addr;
    if ((rc = metadata.retrieveDataBlockDiskAddr(block, nullptr, &addr, nullptr, 0)) != E_OK) {
      d->unlockBlock(*mode);
      return rc;
    }
    d->setAddr(addr);
  }
  *out = d;
  return E_OK;
}

namespace {

// The cached descriptor of f's block locked in mode as the table holds it
// (made without its address under ACQ_CREATE). 2 when it is not cached.
Errno lockCachedBlock(OpenFile* f, int64_t block, LockModeEnum mode, int flags, BufferDesc** out) {
  *out = nullptr;
  SharedHashTab* t = globalFS != nullptr ? globalFS->BufferHTP : nullptr;
  if (t == nullptr) return E_NOMEM;
  const ObjKey key = BufferDesc::keyOf(f->metadata.indBlockHashKey1, f->getInodeNum(), block);
  CacheObj* o = nullptr;
  if (Errno rc = t->lookupAndHold(&o, key, f->sgP, (flags & ACQ_CREATE) ? LO_CREAT : 0)) return rc;
  auto* d = static_cast<BufferDesc*>(o);
  Errno rc = d->lk.modify_lock_vorle(d, lmNL, mode, flags & LKF_NOWAIT);
  // cached is tested only once the lock is held; an entry found without it is unlocked again and
  // reported as E_NOENT.
  if (rc == E_OK && !d->cached && !(flags & ACQ_CREATE)) {
    d->lk.modify_lock_vorle(d, mode, lmNL, 0);
    rc = E_NOENT;
  }
  if (rc == E_OK) d->holdCount++;  // the lock's hold
  d->cacheObjReleM();
  if (rc == E_OK) *out = d;
  return rc;
}

}  // namespace

Errno FSOperation::acquireBuffer(int64_t block, LockModeEnum mode, OpenFile* f, int flags) {
  if (fsOfP == nullptr) fsOfP = f;
  LOGASSERT(fsOfP == f);
  // Saves the active buffer's current mode in its slot before another slot becomes active.
  if (activeSlot >= 0) fsb[activeSlot].bufLock = activeMode;
  const int slot = chooseSlot(block);
  if (slot < 0) return E_2BIG;
  fsBuff& s = fsb[slot];
  // One byte-range lock per operation outside lockRange.
  const int brWanted = (flags & ACQ_BR_WO) ? brXW : (flags & ACQ_BR_RO) ? brRO : brNL;
  bool tookRange = false;
  if (brWanted != brNL) {
    // Refused before anything is taken, so there is nothing to undo.
    if (s.brMode == brNL && nRangesLocked > 0) return E_BR_LOCK_HELD;
    if (brLock == brNL && s.brMode == brNL) {
      const int64_t B = f->metadata.getDataBytesPerFileBlock();
      LOGASSERT(f->metadata.getDataBytesPerFileBlock() != -1);
      // Both ends are inclusive: with B = 262144, block 2 covers 524288 to 786431.
      const ByteRange r{uint64_t(block * B), uint64_t(block * B + B - 1)};
      void* cookie = nullptr;
      if (Errno rc = f->brl.brLock(r, brWanted, &cookie, 0, 0, nullptr)) return rc;
      s.brMode = brWanted;
      s.range = r;
      s.brCookie = cookie;
      tookRange = true;
    }
  }
  bool tookFlag = false;
  if (flags & ACQ_FLUSH_FLAG) {
    // Set only if this call took the flag, so that an undo leaves a flag the operation already
    // owned.
    bool took = false;
    if (Errno rc = f->AcquireFlushFlagUnlessOwned(0, &took)) {
      undoAcquire(slot, false, tookRange);
      return rc;
    }
    tookFlag = took;
  }
  // A block this slot already has locked is reused without a new lock or hold; its mode must be
  // the one asked for or lmLX.
  if (s.block == block && s.bufLock != lmNL) {
    LOGASSERT(s.bufLock == mode || s.bufLock == lmLX);
  } else {
    BufferDesc* d = nullptr;
    LockModeEnum held = mode;
    Errno rc = E_OK;
    if (flags & ACQ_THROUGH_FILE) {
      // The two levels have opposite defaults: the file's look-up creates unless told
      // ACQ_CACHED_ONLY, so that is added when ACQ_CREATE is absent.
      const int fileFlags = (flags & ~(ACQ_CREATE | ACQ_THROUGH_FILE | ACQ_BR_RO | ACQ_BR_WO | ACQ_FLUSH_FLAG)) |
                            ((flags & ACQ_CREATE) ? 0 : OpenFile::ACQ_CACHED_ONLY);
      rc = f->acquireBuffer(block, &d, &held, fileFlags);
    } else {
      rc = lockCachedBlock(f, block, mode, flags, &d);
    }
    if (rc != E_OK) {
      undoAcquire(slot, tookFlag, tookRange);
      return rc;
    }
    // Locking a block again in the slot it already has does not count it twice.
    if (s.block != block) {
      s.block = block;
      nBuffers++;
    }
    s.bdP = d;
    s.bufLock = held;
  }
  activeSlot = slot;
  activeBuf = s.bdP;
  activeMode = s.bufLock;
  // Counted only after every step has succeeded, so undoAcquire has no count to take back.
  if (tookRange) nRangesLocked++;
  return E_OK;
}

void FSOperation::undoAcquire(int slot, bool tookFlushFlag, bool tookRange) {
  fsBuff& s = fsb[slot];
  if (tookFlushFlag && fsOfP != nullptr) fsOfP->ReleaseFlushFlag(0);
  if (tookRange && fsOfP != nullptr) {
    fsOfP->brl.brUnlock(s.range, s.brMode, s.brCookie);
    s.brMode = brNL;
    s.brCookie = nullptr;
  }
  // Only a slot that never got a block is reset; one that already had a block keeps it.
  if (s.block == -1) s.fsbReset();
}
