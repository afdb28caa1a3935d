// The module's lock of a file block's descriptor: granted here when the
// block is valid and covers the request, fetched by the daemon otherwise.
// The descriptor's mutex is given up around every request to the daemon.

#include "kernext/kxBufferLock.h"

#include "bufcache/BufferDesc.h"
#include "bufmgr/Buffer.h"
#include "kernext/KernelMailbox.h"
#include "kernext/kxShHash.h"
#include "lockmgr/LkObj.h"
#include "lockmgr/ObjTypes.h"
#include "lockmgr/SharedHashTab.h"
#include "openfile/OpenFile.h"
#include "platform/cxi/cxiKernel.h"

namespace kext {

namespace {

bool isWrite(uint32_t kind) { return kind == BufReqWriteInst || kind == BufReqWrite; }
bool mayBeHole(uint32_t kind) { return kind == BufReqDirBlock || kind == BufReqXattrBlock; }

enum class Coverage { Good, Fetch, Hole };

// Whether a granted descriptor serves the read req asks (its mutex held).
// B: the file's data bytes per block.
Coverage coverageM(const BufferDesc* d, const BufferReq* req, int64_t B) {
  if (mayBeHole(req->kind) && !d->dataValid) {
    const fsDiskAddr& a = d->currentAddr();
    if (a.nReplicas == 0 || a.isBroken()) return Coverage::Hole;
  }
  if (!d->dataValid || d->dataBufP == nullptr || B <= 0 || req->length < 0) return Coverage::Fetch;
  const int64_t start = req->block * B;
  const int64_t from = start + d->blockOffset + d->bufferOffset;
  const int64_t end = req->offset + req->length;
  if (req->offset < from || end > from + d->validBufferLength) return Coverage::Fetch;
  return end <= start + d->initDataLength ? Coverage::Good : Coverage::Fetch;
}

// The memory of the locked descriptor's buffer, followed only inside the
// daemon's shared memory and the page pool.
Errno attach(const BufferDesc* d, KxBufferAttachment* att) {
  const bufmgr::Buffer* b = d->dataBufP;
  if (b == nullptr || !kxFollowsDaemonAddress(b, sizeof *b)) return E_FETCH_NO_DATA;
  const char* addr = b->ioBuf.addr;
  const int32_t len = b->ioBuf.dataLen;
  if (addr == nullptr || len <= 0 ||
      !(cxiPagePoolHolds(addr, static_cast<uint64_t>(len)) || kxFollowsDaemonAddress(addr, static_cast<size_t>(len))))
    return E_FETCH_NO_DATA;
  att->addr = addr;
  att->len = len;
  return E_OK;
}

}  // namespace

Errno localFileIdOf(OpenFile* of, LocalFileId* out) {
  if (Errno rc = of->objMutex.kAcquire()) return rc;
  out->sg = of->sgP;
  out->hashKey1 = of->metadata.indBlockHashKey1;
  out->inodeNum = of->getInodeNum();
  of->objMutex.release();
  return E_OK;
}

Errno lockBuffer(KernelOperation* op, const LocalFileId& lfid, LockModeEnum mode, int flags,
                 BufferReq* req, int, BufferDesc** out, KxBufferAttachment* att, unsigned* fromCache) {
  *out = nullptr;
  *att = KxBufferAttachment{};
  *fromCache = 0;
  // This module reads blocks in place; file data goes through the daemon.
  if (isWrite(req->kind) || mode == lmNL) return E_NOSYS;
  SharedHashTab* t = SharedHashTab::ofClass(ocData);
  if (t == nullptr) return E_STALE;
  const int64_t B = req->fileP != nullptr ? req->fileP->metadata.getDataBytesPerFileBlock() : -1;
  if (B <= 0) return E_INVAL;
  CacheObj* o = nullptr;
  const ObjKey key = BufferDesc::keyOf(lfid.hashKey1, lfid.inodeNum, req->block);
  if (Errno rc = t->lookupAndHold(&o, key, lfid.sg, (flags & LO_NO_DAEMON) | LO_CREAT)) return rc;
  auto* d = static_cast<BufferDesc*>(o);
  // The lookup's hold is d's until the lock carries one.
  Errno rc = d->lk.lock_vfs_m(d, mode, flags & LKF_NOWAIT);
  if (rc == E_DAEMON_DEATH) return rc;
  bool locked = rc == E_OK;
  if (rc != E_OK && rc != E_NEED_DAEMON) {
    d->cacheObjReleM();
    return rc;
  }
  if (locked) {
    const Coverage c = (flags & LB_ACCEPT_GRANTED) ? Coverage::Good : coverageM(d, req, B);
    if (c == Coverage::Hole) {
      d->lk.unlock_vfs_m(d, mode);
      d->cacheObjReleM();
      *fromCache = 1;
      return E_NO_BLOCK_ADDR;
    }
    if (c == Coverage::Good) *fromCache = 1;
    else {
      d->lk.unlock_vfs_m(d, mode);
      locked = false;
    }
  }
  d->objMutex.release();
  if (!locked) {
    if (flags & LO_NO_DAEMON) {
      rc = E_NEED_DAEMON;
    } else {
      rc = kShHashFetch(op, d, otData, static_cast<int16_t>(mode), 0, req, static_cast<int>(sizeof *req), 0);
      if (rc == E_DAEMON_DEATH) return rc;
      locked = rc == E_OK;
      if (locked) {
        if ((rc = d->objMutex.kAcquire()) != E_OK) return rc;
        if (!d->dataValid || d->dataBufP == nullptr) rc = E_FETCH_NO_DATA;
        d->objMutex.release();
      }
    }
  }
  if (rc == E_OK) rc = attach(d, att);
  if (rc != E_OK) {
    *att = KxBufferAttachment{};
    if (locked) d->lk.unlock_vfs(d, mode);
    if (d->objMutex.kAcquire() == E_OK) d->cacheObjReleM();
    return rc;
  }
  // The lock carries the hold from here.
  if ((rc = d->objMutex.kAcquire()) != E_OK) return rc;
  d->cacheObjReleM();
  *out = d;
  return E_OK;
}

void unlockBuffer(BufferDesc* d, LockModeEnum mode) {
  if (d != nullptr) d->lk.unlock_vfs(d, mode);
}

}  // namespace kext
