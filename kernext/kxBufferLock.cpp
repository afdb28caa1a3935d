// The module's lock of a file block's descriptor: granted here when the
// block is valid and covers the request (and, for a write, has its disk
// space), fetched by the daemon otherwise.
// The descriptor's mutex is given up around every request to the daemon.

#include "kernext/kxBufferLock.h"

#include <cstring>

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

// A write's block has disk space of at least minSubblocks subblocks.
bool addressServes(const BufferDesc* d, int minSubblocks) {
  const fsDiskAddr& a = d->assigned;
  return a.nReplicas != 0 && !a.isBroken() && a.getNSubblocks() >= minSubblocks;
}

// Whether a granted descriptor serves the request req (its mutex held).
// B: the file's data bytes per block. *gapFrom: for a write starting past
// the initialised data of a buffer that starts at the block's first byte,
// where the bytes to zero begin (else -1); they end at the request's start.
Coverage coverageM(const BufferDesc* d, const BufferReq* req, int64_t B, int minSubblocks, int32_t* gapFrom) {
  *gapFrom = -1;
  if (mayBeHole(req->kind) && !d->dataValid) {
    const fsDiskAddr& a = d->currentAddr();
    if (a.nReplicas == 0 || a.isBroken()) return Coverage::Hole;
  }
  if (!d->dataValid || d->dataBufP == nullptr || B <= 0 || req->length < 0) return Coverage::Fetch;
  const int64_t start = req->block * B;
  const int64_t from = start + d->blockOffset + d->bufferOffset;
  const int64_t end = req->offset + req->length;
  if (req->offset < from || end > from + d->validBufferLength) return Coverage::Fetch;
  if (!isWrite(req->kind)) return end <= start + d->initDataLength ? Coverage::Good : Coverage::Fetch;
  if (!addressServes(d, minSubblocks)) return Coverage::Fetch;
  if (req->offset > start + d->initDataLength) {
    if (d->blockOffset + d->bufferOffset != 0) return Coverage::Fetch;
    *gapFrom = d->initDataLength;
  }
  return Coverage::Good;
}

// The memory of the locked descriptor's buffer, followed only inside the
// daemon's shared memory and the page pool.
Errno attach(const BufferDesc* d, KxBufferAttachment* att) {
  const bufmgr::Buffer* b = d->dataBufP;
  if (b == nullptr || !kxFollowsDaemonAddress(b, sizeof *b)) return E_FETCH_NO_DATA;
  char* addr = b->ioBuf.addr;
  const int32_t len = b->ioBuf.dataLen;
  if (addr == nullptr || len <= 0 ||
      !(cxiPagePoolHolds(addr, static_cast<uint64_t>(len)) || kxFollowsDaemonAddress(addr, static_cast<size_t>(len))))
    return E_FETCH_NO_DATA;
  att->addr = addr;
  att->len = len;
  return E_OK;
}

// The gap of a write past the initialised data zeroed (the block lock held
// in a write mode): block bytes [gapFrom, the request's start).
Errno zeroGap(BufferDesc* d, const BufferReq* req, int64_t B, int32_t gapFrom, const KxBufferAttachment& att) {
  const int64_t to = req->offset - req->block * B;
  if (to > att.len || gapFrom > to) return E_FETCH_NO_DATA;
  memset(att.addr + gapFrom, 0, size_t(to - gapFrom));
  d->initDataLength = int32_t(to);
  return E_OK;
}

}  // namespace

Errno localFileIdOf(OpenFile* of, LocalFileId* out) {
  if (Errno rc = of->objMutex.kAcquire()) return rc;
  out->sg = of->sgP;
  out->hashKey1 = of->metadata.indBlockHashKey1;
  out->inodeNum = of->getInodeNum();
  out->bytesPerBlock = of->metadata.getDataBytesPerFileBlock();
  of->objMutex.release();
  return E_OK;
}

Errno lockBuffer(KernelOperation* op, const LocalFileId& lfid, LockModeEnum mode, int flags,
                 BufferReq* req, int minSubblocks, BufferDesc** out, KxBufferAttachment* att, unsigned* fromCache) {
  *out = nullptr;
  *att = KxBufferAttachment{};
  *fromCache = 0;
  if (mode == lmNL || req->block < 0) return E_INVAL;
  SharedHashTab* t = SharedHashTab::ofClass(ocData);
  if (t == nullptr) return E_STALE;
  const int64_t B = lfid.bytesPerBlock > 0 ? lfid.bytesPerBlock
                    : req->fileP != nullptr ? req->fileP->metadata.getDataBytesPerFileBlock()
                                            : -1;
  if (B <= 0) return E_INVAL;
  int32_t gapFrom = -1;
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
    const Coverage c = (flags & LB_ACCEPT_GRANTED) ? Coverage::Good : coverageM(d, req, B, minSubblocks, &gapFrom);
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
        if (!d->dataValid || d->dataBufP == nullptr || (isWrite(req->kind) && !addressServes(d, minSubblocks)))
          rc = E_FETCH_NO_DATA;
        d->objMutex.release();
      }
    }
  }
  if (rc == E_OK) rc = attach(d, att);
  if (rc == E_OK && gapFrom >= 0) rc = zeroGap(d, req, B, gapFrom, *att);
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
