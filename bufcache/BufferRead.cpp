// Reading cached blocks: the part of a block that an operation needs made
// valid in the descriptor's buffer, reading only the sectors that are
// missing and zero-filling what lies past the data on disk, in holes and in
// preallocated blocks; a small buffer holding a window of the block for
// blocks touched rarely and in small pieces.

#include <algorithm>
#include <cstring>

#include "bufmgr/Buffer.h"
#include "classes/basic/LogAssert.h"
#include "fs/inodcksm.h"
#include "bufcache/BufferDesc.h"
#include "openfile/FSOperation.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"

namespace {

// A small buffer holds at most this many subblocks, and is taken only by a
// descriptor that did not take one in the last SmallRecentUses takes.
constexpr int SmallMaxSubblocks = 17;
constexpr int64_t SmallRecentUses = 32;

int roundDown(int v, int unit) { return v / unit * unit; }
int roundUp(int v, int unit) { return (v + unit - 1) / unit * unit; }

int bufferLength(const bufmgr::Buffer* b) { return b != nullptr ? b->getDataLen() : 0; }

}  // namespace

int BufferDesc::sectorBytes() const {
  const int s = sgP->sgDesc.sectorSize;
  return s > 0 ? s : 512;
}

int BufferDesc::fileBlockBytes() const {
  return ofP->metadata.subblocksPerFileBlock * sgP->sgDesc.subblockSize;
}

BufferType BufferDesc::blockBufferType() const {
  const FileMetadata& m = ofP->metadata;
  const bool metadataBlocks = m.inode.isDirectory() || m.allocAsMetadata != 0;
  return ofP->inodeLk.status == lkValid && metadataBlocks ? BufMetadata : BufData;
}

Errno BufferDesc::raiseToXW(FSOperation* opP) {
  if (opP == nullptr || opP->activeMode == lmXW || opP->activeMode == lmLX) return E_OK;
  // Data blocks need no token: the mode is granted locally.
  LockModeEnum got = opP->activeMode;
  const Errno rc = lk.change_lock_vorle(this, opP->activeMode, lmXW, &got, LKF_NO_TOKEN | LKF_NO_UPGRADE, 0);
  opP->activeMode = got;
  return rc;
}

void BufferDesc::zeroWindow(int from, int to) {
  if (dataBufP == nullptr) return;
  from = std::max(from, blockOffset);
  to = std::min(to, blockOffset + bufferLength(dataBufP));
  if (to > from) memset(dataBufP->getDataP() + (from - blockOffset), 0, size_t(to - from));
}

Errno BufferDesc::readBuffer(FSOperation* opP, int readOffset, int readLen, int bufOffset) {
  LOGASSERT(dataBufP != nullptr && ofP != nullptr);
  if (Errno rc = raiseToXW(opP)) return rc;
  ioState.store(BufferReadIO);
  fsDiskAddr addr = currentAddr();
  const int S = sectorBytes();
  const bool whole = readOffset == 0 && readLen == 0;

  if (isPrealloc(addr)) {
    // Never written: zeros, without I/O.
    const int n = whole ? allocatedBytes(addr) : readLen;
    LOGASSERT(bufOffset >= 0 && bufOffset + n <= bufferLength(dataBufP));
    memset(dataBufP->getDataP() + bufOffset, 0, size_t(n));
    dataValid = 1;
    ofP->dioFlushNeeded = 1;
    ioState.store(BufferNoIO);
    return E_OK;
  }

  int nSectors;
  if (whole) {
    nSectors = allocatedBytes(addr) / S;
    bufOffset = 0;
  } else {
    const int offsetInSectors = readOffset / S;
    nSectors = readLen / S;
    LOGASSERT(readLen == nSectors * S);
    LOGASSERT(readOffset == offsetInSectors * S);
    addr.incSectorAddress(offsetInSectors);
  }

  // A replicated directory's block is taken only from a replica whose
  // header checks; the header lies in reads from the block's start only.
  SGValidateFn validate = nullptr;
  void* arg = nullptr;
  const FileMetadata& m = ofP->metadata;
  if (m.inode.isDirectory() && readOffset == 0) {
    LOGASSERT(ofP->inodeLk.status == lkValid);
    if (m.inode.currentMetadataReplicas > 1) {
      validate = ValidateDirBlock;
      arg = ofP->dirValidationArg;
    }
  }
  const Errno rc = sgP->readRepDAData(addr, nSectors, dataBufP->getDataP(), bufferLength(dataBufP), 1,
                                      validate, arg, bufOffset, int32_t(m.inodeNumber()), blockNum());
  if (rc == E_OK) {
    dataValid = 1;
    ofP->dioFlushNeeded = 1;
  }
  ioState.store(BufferNoIO);
  return rc;
}

Errno BufferDesc::makeBufferValid(FSOperation* opP, int offset, int len, int flags) {
  LOGASSERT(ofP != nullptr && offset >= 0);
  const fsDiskAddr& addr = currentAddr();
  const int S = sectorBytes();
  const int B = fileBlockBytes();
  const int A = allocatedBytes(addr);
  // Bytes before end of file (this system has no SAN-allocated files whose
  // size would have to be re-derived).
  // The bytes before end of file, read under the 64-bit access mutex: not
  // on the fast path unless the request's length depends on them.
  int E = len < 1 ? ofP->metadata.calcEOFOffset(blockNum(), 0, 0) : -1;
  // An address larger than the block comes from a damaged inode.
  if (A > B) return E_METADATA;

  // 1. The whole block up to its data on disk or end of file.
  if (len < 1) {
    len = std::max(A, E);
    if (flags & MBV_SMALL) len = std::min(len, MaxDirBlockSize);
  }
  LOGASSERT(offset + len <= B);

  // 2. Fast path: the window holds the bytes already.
  if (dataValid && offset >= blockOffset + bufferOffset && offset + len <= windowEnd()) {
    if (offset + len > initDataLength) {
      if (Errno rc = raiseToXW(opP)) return rc;
      zeroWindow(std::max(initDataLength, blockOffset + bufferOffset), windowEnd());
      initDataLength = windowEnd();
    }
    return E_OK;
  }
  if (E < 0) E = ofP->metadata.calcEOFOffset(blockNum(), 0, 0);

  // 3. What to read, and the least buffer.
  ReadPlan plan;
  if (Errno rc = planRead(offset, len, flags, E, &plan)) return rc;
  const int readStart = plan.readStart;
  int readLen = plan.readLen;
  const bool small = plan.small;

  // 4. The read within the data on disk, in sectors; the buffer's length.
  // Valid data that a small window replaces does not count.
  const bool replaceValid = small && dataValid;
  readLen = std::max(0, std::min(readLen, A - readStart));
  const int R = roundUp(readLen, S);
  int length = std::max({plan.minLen, R, roundUp(offset + len - readStart, S)});
  if (dataValid && !replaceValid) length = std::max(length, roundUp(windowEnd(), S));

  // 5. The buffer. The window changes below: the lock goes to xw first.
  if (Errno rc = raiseToXW(opP)) return rc;
  if (length > 0) {
    if (replaceValid) dataValid = 0;
    if (Errno rc = getDatabuf(length, blockBufferType())) return rc;
  }
  const int have = bufferLength(dataBufP);

  if (dataValid) {
    if (Errno rc = readIntoValidWindow(opP, A, R)) return rc;
  } else {
    if (Errno rc = readNewWindow(opP, addr.isALLOC(), readStart, R, have)) return rc;
  }

  // 8. Nothing on disk past the window: the whole buffer counts as valid,
  // its unread part zeros filled as requests reach it.
  if (windowEnd() >= A)
    validBufferLength = std::max(0, std::min(have - bufferOffset, B - (blockOffset + bufferOffset)));

  // 9. The request's bytes initialised.
  if (offset + len > initDataLength) {
    zeroWindow(std::max(initDataLength, blockOffset + bufferOffset), offset + len);
    initDataLength = offset + len;
  }

  // 10. Valid, and the block lock says so.
  dataValid = 1;
  ofP->dioFlushNeeded = 1;
  {
    ThMutexHolder h(&objMutex);
    lk.status = lkValid;
  }
  return E_OK;
}

Errno BufferDesc::planRead(int offset, int len, int flags, int eof, ReadPlan* plan) {
  const fsDiskAddr& addr = currentAddr();
  const int S = sectorBytes();
  const int B = fileBlockBytes();
  const int A = allocatedBytes(addr);
  const bool prealloc = isPrealloc(addr);
  const int64_t now = BuffAccessCount.load();
  ReadPlan& p = *plan;
  if (addr.isNULL()) {
    p.minLen = roundUp(eof, S);
    smallBufferUse = int32_t(now);
  } else if (addr.isBroken()) {
    return E_IO;
  } else if (offset >= A || addrDirty) {
    p.readLen = A;
    smallBufferUse = int32_t(now);
  } else if (!prealloc && len >= 1 && (flags & (MBV_NO_SMALL | MBV_ALLOW_SMALL)) != MBV_NO_SMALL &&
             (now - int64_t(smallBufferUse) > SmallRecentUses || (flags & MBV_SMALL)) &&
             len <= SmallMaxSubblocks * sgP->sgDesc.subblockSize) {
    p.small = true;
    // Dirty data is written before its buffer gives way to a window; when
    // that fails the whole block is read instead.
    if (dataValid && isDirty() && flushBuffer(0) != E_OK) {
      p.small = false;
      p.readLen = A;
    } else {
      p.readStart = roundDown(offset, S);
      p.readLen = offset + len - p.readStart;
      smallBufferUse = int32_t(BuffAccessCount.fetch_add(1) + 1);
    }
  } else if ((flags & MBV_MODIFY) && len >= 1 && !prealloc) {
    p.minLen = B;
    if (dataValid) {
      p.readLen = A;
    } else {
      p.readStart = roundDown(offset, S);
      p.readLen = offset + len - p.readStart;
    }
    smallBufferUse = int32_t(now);
  } else {
    p.readLen = A;
  }
  return E_OK;
}

Errno BufferDesc::readIntoValidWindow(FSOperation* opP, int A, int R) {
  // 6. The window starts at block offset 0 now: the front read, then the
  // rest up to R. Front bytes past the data on disk are zeros.
  const int S = sectorBytes();
  LOGASSERT(blockOffset == 0);
  // Bytes of the old window that were never initialised are zeroed now:
  // the reads below make everything before them count as initialised.
  if (initDataLength < windowEnd()) {
    zeroWindow(std::max(initDataLength, bufferOffset), windowEnd());
    initDataLength = windowEnd();
  }
  if (bufferOffset > 0) {
    const int front = std::min(bufferOffset, roundUp(A, S));
    if (front > 0) {
      if (Errno rc = readBuffer(opP, 0, front, 0)) return rc;
    }
    zeroWindow(front, bufferOffset);
    validBufferLength += bufferOffset;
    bufferOffset = 0;
  }
  if (validBufferLength < R) {
    if (Errno rc = readBuffer(opP, validBufferLength, R - validBufferLength, validBufferLength)) return rc;
    validBufferLength = R;
    initDataLength = std::max(initDataLength, R);
  }
  return E_OK;
}

Errno BufferDesc::readNewWindow(FSOperation* opP, bool onDisk, int readStart, int R, int have) {
  // 7. A new window from readStart.
  bufferOffset = 0;
  blockOffset = readStart;
  validBufferLength = 0;
  initDataLength = 0;
  if (onDisk && R > 0) {
    if (readStart + R > have) {
      if (Errno rc = readBuffer(opP, readStart, R, 0)) {
        dataValid = 0;
        return rc;
      }
    } else {
      blockOffset = 0;
      bufferOffset = readStart;
      if (Errno rc = readBuffer(opP, readStart, R, readStart)) {
        dataValid = 0;
        return rc;
      }
    }
    validBufferLength = R;
  }
  initDataLength = windowEnd();
  return E_OK;
}

void BufferDesc::prepareToWriteBuffer(int nSubblocks) {
  const int end = std::min(windowEnd(), nSubblocks * sgP->sgDesc.subblockSize);
  if (end <= initDataLength) return;
  zeroWindow(std::max(initDataLength, blockOffset + bufferOffset), end);
  initDataLength = end;
}
