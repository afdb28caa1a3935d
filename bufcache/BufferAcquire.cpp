// Finding or making the cached descriptor of a file block and locking it:
// the file's own look-up, and the operation's one buffer slot over it.

#include "classes/basic/LogAssert.h"
#include "lockmgr/SharedHashTab.h"
#include "bufcache/BufferDesc.h"
#include "openfile/FSOperation.h"
#include "openfile/OpenFile.h"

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
  d->cacheObjReleM();
  if (rc != E_OK) return rc;

  if (!d->cached) {
    if (g->nBufDescsCached.fetch_add(1) + 1 > g->maxBufferDescs) {
      if ((rc = BufferDesc::StealBufferDesc()) != E_OK) {
        g->nBufDescsCached.fetch_sub(1);
        d->unlockBlock(*mode);
        return rc;
      }
    }
    d->ofP = this;
    d->bufferdataBlockNum = block;
    d->dataCopiedSnapId = dataCopiedSnapId;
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

Errno FSOperation::acquireBuffer(int64_t block, LockModeEnum mode, OpenFile* f, int flags) {
  if (bufP != nullptr) releaseBuffer(bufBlock, 0, lmNL);
  BufferDesc* d = nullptr;
  LockModeEnum held = mode;
  if (Errno rc = f->acquireBuffer(block, &d, &held, flags)) return rc;
  bufP = d;
  bufBlock = block;
  bufLock = held;
  return E_OK;
}
