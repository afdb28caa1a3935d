// The buffered read and write of the module (kxReadWrite.h). Per block the
// descriptor is locked (ro to read, xw to write), the bytes copied between
// the page pool and the request, and the lock given back before the next
// block: one buffer is held at a time, and no mutex across a copy.

#include "kernext/kxReadWrite.h"

#include <algorithm>

#include "bufcache/BufferDesc.h"
#include "classes/basic/HiResTime.h"
#include "kernext/KernelOperation.h"
#include "kernext/kxBufferLock.h"
#include "kernext/kxFileLock.h"
#include "kernext/kxRequests.h"
#include "kernext/vlexMount.h"
#include "openfile/OpenFile.h"
#include "platform/cxi/cxiUio.h"

namespace kext {

namespace {

// What a call reads of its file once per pass.
struct FileShape {
  int64_t blockBytes = 0;   // data bytes per block
  int32_t subblockBytes = 0;
  bool lastIsFragment = false;
  int64_t size = 0;

  int64_t blockOf(int64_t offset) const { return offset / blockBytes; }
  // The file's last block (0 for an empty file).
  int64_t lastBlock() const { return size > 0 ? blockOf(size - 1) : 0; }
};

Errno shapeOf(OpenFile* of, FileShape* s) {
  if (Errno rc = of->objMutex.kAcquire()) return rc;
  const int B = of->metadata.getDataBytesPerFileBlock();
  const int spb = of->metadata.subblocksPerFileBlock;
  const int lastSubblocks = of->metadata.inode.lastBlockSubblocks;
  of->objMutex.release();
  // The file was prepared by the daemon before the inode lock was granted.
  if (B <= 0 || spb <= 0 || B % spb != 0) return E_METADATA;
  s->blockBytes = B;
  s->subblockBytes = B / spb;
  s->lastIsFragment = lastSubblocks != 0 && lastSubblocks < spb;
  AVPHolder h;
  s->size = of->metadata.inode.fileSize;
  return E_OK;
}

bool atLeast(unsigned held, LockModeEnum needed) {
  return held < unsigned(LockModeCount) && lmStrictlyStrongerOrEqual[held][needed] != 0;
}

// The inode lock raised to needed: 0, 11 when it was let go on the way
// (the caller starts over), or the error.
Errno raiseInodeLock(KernelOperation* op, OpenFile* of, FileUID fid, WhatLocked* wl, LockModeEnum needed) {
  if (atLeast(wl->inodeMode, needed)) return E_OK;
  LockModeEnum held = LockModeEnum(wl->inodeMode);
  const Errno rc = upgradeFileLock(op, of, fid, &held, needed, 0);
  wl->inodeMode = held;
  return rc;
}

// The file's shape read and the inode lock raised to what pick asks of it
// (pick may refuse), both again after an upgrade that let the lock go.
template <typename Pick>
Errno shapeUnderLock(KernelOperation* op, OpenFile* of, FileUID fid, WhatLocked* wl, FileShape* s, Pick pick) {
  for (;;) {
    if (Errno rc = shapeOf(of, s)) return rc;
    LockModeEnum needed = lmNL;
    if (Errno rc = pick(*s, &needed)) return rc;
    const Errno rc = raiseInodeLock(op, of, fid, wl, needed);
    if (rc != E_AGAIN) return rc;
  }
}

// One block's request: kind by whether the open's instance takes part
// (a large access, while the open has its instance), else the file's.
BufferReq requestFor(bool write, bool large, VLEXVInfo* vinfo, OpenFile* of, int64_t block, int64_t offset,
                     int32_t length, uint32_t credBits) {
  BufferReq r{};
  OpenInstance* oi = vinfo->instanceP;
  if (large && oi != nullptr && oi != VINFO_DETACHED_INSTANCE) {
    r.kind = write ? BufReqWriteInst : BufReqReadInst;
    r.instP = oi;
  } else {
    r.kind = write ? BufReqWrite : BufReqRead;
    r.fileP = of;
  }
  r.block = block;
  r.offset = offset;
  r.length = length;
  r.credBits = credBits;
  return r;
}

// Where the locked buffer holds block byte inBlock for len bytes: its
// address, or null when the buffer does not hold them.
char* bytesAt(const BufferDesc* d, const KxBufferAttachment& att, int64_t inBlock, int64_t len) {
  const int64_t at = inBlock - d->blockOffset;
  if (at < 0 || len < 0 || at + len > att.len) return nullptr;
  return att.addr + at;
}

// An access of this many blocks is the instance's rather than the file's.
constexpr int64_t LargeAccessBlocks = 3;

constexpr uint32_t ReadCredBits = 7;

// The flag byte of the open's instance, null when it has none.
uint8_t* instanceFlags(VLEXVInfo* vinfo) {
  const KxInstanceView* v = kxInstanceView();
  OpenInstance* oi = vinfo->instanceP;
  if (v == nullptr || v->flagsOf == nullptr || oi == nullptr || oi == VINFO_DETACHED_INSTANCE) return nullptr;
  return v->flagsOf(oi);
}

void markWritten(VLEXVInfo* vinfo) {
  if (uint8_t* f = instanceFlags(vinfo)) __atomic_fetch_or(f, OI_HAS_WRITTEN, __ATOMIC_ACQ_REL);
}

}  // namespace

Errno kQVSRead(KernelOperation* op, orvoVfsData_t*, orvoNode_t*, VLEXVInfo* vinfo, int flags, cxiUio_t* uio,
               int, FileUID fid, OpenFile* of, ext_cred_t*, WhatLocked* wl, unsigned* sawUnallocated,
               unsigned, unsigned*) {
  *sawUnallocated = 0;
  LocalFileId lfid;
  if (Errno rc = localFileIdOf(of, &lfid)) return rc;
  const HiResTime now = HiResTime::now();
  FileShape s;
  // The last block is read under rf.
  if (Errno rc = shapeUnderLock(op, of, fid, wl, &s, [uio](const FileShape& f, LockModeEnum* needed) -> Errno {
        const int64_t lastByte = uio->offset + std::max<int64_t>(uio->resid, 1) - 1;
        *needed = f.blockOf(lastByte) >= f.lastBlock() ? lmRF : lmRO;
        return E_OK;
      }))
    return rc;
  if (uio->offset >= s.size) return (flags & KX_RW_PAGER) ? E_PAST_EOF : E_OK;
  if (const uint8_t* f = instanceFlags(vinfo); f != nullptr && (__atomic_load_n(f, __ATOMIC_ACQUIRE) & OI_ATIME_ON_READ))
    of->metadata.setTimes(1, &now);
  const int64_t end = std::min<int64_t>(s.size, uio->offset + uio->resid);
  const bool large = s.blockOf(end - 1) - s.blockOf(uio->offset) + 1 >= LargeAccessBlocks;
  while (uio->resid > 0 && uio->offset < end) {
    const int64_t offset = uio->offset;
    const int64_t block = s.blockOf(offset);
    const int64_t inBlock = offset - block * s.blockBytes;
    const int32_t len = int32_t(std::min<int64_t>(s.blockBytes - inBlock, end - offset));
    BufferReq req = requestFor(false, large, vinfo, of, block, offset, len, ReadCredBits);
    BufferDesc* d = nullptr;
    KxBufferAttachment att;
    unsigned fromCache = 0;
    if (Errno rc = lockBuffer(op, lfid, lmRO, 0, &req, 0, &d, &att, &fromCache)) return rc;
    const fsDiskAddr& a = d->currentAddr();
    if (a.nReplicas == 0 || a.isBroken()) *sawUnallocated = 1;
    char* from = bytesAt(d, att, inBlock, len);
    Errno rc = from != nullptr ? cxiUXfer(from, len, CXI_UIO_READ, uio) : E_METADATA;
    d->accessTime = now;
    unlockBuffer(d, lmRO);
    if (rc != E_OK) return rc;
  }
  return E_OK;
}

Errno kQVSWrite(KernelOperation* op, orvoVfsData_t*, orvoNode_t*, VLEXVInfo* vinfo, int, cxiUio_t* uio,
                int openFlags, FileUID fid, OpenFile* of, ext_cred_t* cred, WhatLocked* wl, unsigned checkSize,
                long long expectedSize, unsigned* dioFellBack, ByteRange* written, unsigned*) {
  *dioFellBack = 0;
  *written = ByteRange{0, 0};
  const bool append = (openFlags & KX_OPEN_APPEND) != 0;
  LocalFileId lfid;
  if (Errno rc = localFileIdOf(of, &lfid)) return rc;
  const HiResTime now = HiResTime::now();
  FileShape s;
  // An append and a write into a fragment take wa, one reaching the last
  // block wf.
  if (Errno rc = shapeUnderLock(op, of, fid, wl, &s, [&](const FileShape& f, LockModeEnum* needed) -> Errno {
        if (checkSize && f.size != expectedSize) return E_SIZE_CHANGED;
        if (append) uio->offset = f.size;
        if (uio->offset >= KX_MAX_FILE_SIZE) return E_FBIG;
        const int64_t lastByte =
            uio->offset + std::min<int64_t>(std::max<int64_t>(uio->resid, 1), KX_MAX_FILE_SIZE - uio->offset) - 1;
        *needed = append ? lmWA : lmWO;
        if (!append && f.blockOf(lastByte) >= f.lastBlock()) *needed = f.lastIsFragment ? lmWA : lmWF;
        return E_OK;
      }))
    return rc;
  const int64_t first = uio->offset;
  const int64_t end = first + std::min<int64_t>(uio->resid, KX_MAX_FILE_SIZE - first);
  const bool large = end > first && s.blockOf(end - 1) - s.blockOf(first) + 1 >= LargeAccessBlocks;
  const uint32_t credBits = credRootBits(cred);
  Errno rc = E_OK;
  while (uio->resid > 0 && uio->offset < end) {
    const int64_t offset = uio->offset;
    const int64_t block = s.blockOf(offset);
    const int64_t inBlock = offset - block * s.blockBytes;
    const int32_t len = int32_t(std::min<int64_t>(s.blockBytes - inBlock, end - offset));
    const int minSubblocks = int((inBlock + len + s.subblockBytes - 1) / s.subblockBytes);
    BufferReq req = requestFor(true, large, vinfo, of, block, offset, len, credBits);
    BufferDesc* d = nullptr;
    KxBufferAttachment att;
    unsigned fromCache = 0;
    if ((rc = lockBuffer(op, lfid, lmXW, 0, &req, minSubblocks, &d, &att, &fromCache))) break;
    markWritten(vinfo);
    char* to = bytesAt(d, att, inBlock, len);
    rc = to != nullptr ? cxiUXfer(to, len, CXI_UIO_WRITE, uio) : E_METADATA;
    if (rc == E_OK) {
      d->accessTime = now;
      d->markDirtyCounting(&of->metadata.dirtyDataBufs);
      of->metadata.setTimes(6, &now);
      of->metadata.setFileSizeIfBigger(offset + len, block, 1);
      if (inBlock + len > d->initDataLength) d->initDataLength = int32_t(inBlock + len);
    }
    unlockBuffer(d, lmXW);
    if (rc != E_OK) break;
  }
  if (uio->offset > first) *written = ByteRange{uint64_t(first), uint64_t(uio->offset - 1)};
  return rc;
}

}  // namespace kext
