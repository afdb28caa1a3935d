// Modifying cached blocks: the block prepared for a copy (only the sectors
// the copy covers partly are read; a hole or a too small fragment gets a
// full disk block), the data copied, the block marked dirty, the file's
// modification time and size updated and the position advanced.

#include <algorithm>
#include <cstring>

#include "bufmgr/Buffer.h"
#include "classes/basic/LogAssert.h"
#include "fs/fserrlog.h"
#include "bufcache/BufferDesc.h"
#include "openfile/FSOperation.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr int SmallMaxSubblocks = 17;
constexpr int64_t SmallRecentUses = 32;

int roundDown(int v, int unit) { return v / unit * unit; }
int roundUp(int v, int unit) { return (v + unit - 1) / unit * unit; }

bool fullOrNone(int subblocks, int perBlock) { return subblocks == 0 || subblocks == perBlock; }

}  // namespace

void BufferDesc::copyToBuffer(FilePosition* posP, const char* source, int len) {
  const int at = posP->blockOffset;
  LOGASSERT(dataBufP != nullptr && at >= blockOffset + bufferOffset && at + len <= windowEnd());
  char* to = dataBufP->getDataP() + (at - blockOffset);
  if (source != nullptr)
    memcpy(to, source, size_t(len));
  else
    memset(to, 0, size_t(len));
  posP->offset += len;
  posP->blockOffset += len;
  initDataLength = std::max(initDataLength, posP->blockOffset);
}

Errno BufferDesc::modifyBuffer(FSOperation* opP, const char* source, int sourceLen, FilePosition* posP,
                               int flags) {
  LOGASSERT(ofP != nullptr && posP != nullptr && opP != nullptr);
  FileMetadata& m = ofP->metadata;
  const bool isFetch = (flags & MB_IS_FETCH) != 0;
  const int off = posP->blockOffset;
  const int end = off + sourceLen;

  // 1. What the caller guarantees; a last block that disagrees with the
  // inode is the inode's fault and an error.
  if (isFetch) LOGASSERT(opP->activeMode == lmLX || opP->activeMode == lmXW);
  LOGASSERT(sourceLen > 0 && off >= 0 && end <= m.getDataBytesPerFileBlock());
  int64_t last;
  {
    AVPHolder h;
    last = m.lastDataBlock;
  }
  if (blockNum() > last && (!fullOrNone(m.inode.lastBlockSubblocks, m.subblocksPerFileBlock) ||
                            !fullOrNone(m.fragmentSubblocks, m.subblocksPerFileBlock))) {
    LogFSError(FSErrInodeBlockCounts, sgP->volumeName(), "4 882 v", m.inodeNumber(), int64_t(m.inode.nFullBlocks),
               blockNum(), int(m.inode.lastBlockSubblocks), &synched, uint32_t(sizeof synched));
    return E_METADATA;
  }

  const int A = allocatedBytes(currentAddr());
  if (A > fileBlockBytes()) return E_METADATA;  // an address larger than the block: a damaged inode

  // 2. New space when the assigned block is missing or too small.
  const CopyRange c{off, end, A, assigned.isNULL() || allocatedBytes(assigned) < end};

  // 3. Fast path: the window holds the range and, where the block moves to
  // new space, all of its data on disk.
  const bool coversData = blockOffset + bufferOffset == 0 && windowEnd() >= A;
  const bool fast = dataValid && !synchedStale && off >= blockOffset + bufferOffset && end <= windowEnd() &&
                    !(c.newSpace && !coversData);

  // The window as it was, for an undo when no space can be had.
  struct {
    int32_t blockOffset, bufferOffset, validBufferLength, initDataLength;
    uint8_t dataValid, status;
  } was{blockOffset, bufferOffset, validBufferLength, initDataLength, dataValid, lk.status};
  bool fresh = false;  // step 5 set up a window of no valid data
  if (!fast)
    if (Errno rc = prepareWindow(opP, c, flags, &fresh)) return rc;

  // 7. New space: a full block for a hole or a fragment too small.
  if (c.newSpace) {
    const int oldSubblocks = assigned.isALLOC() ? assigned.nSubblocks : 0;
    if (Errno rc = getNewDataBlock(0)) {
      if (fresh) {
        // Nothing valid came of this call.
        blockOffset = was.blockOffset;
        bufferOffset = was.bufferOffset;
        validBufferLength = was.validBufferLength;
        initDataLength = was.initDataLength;
        dataValid = 0;
        ThMutexHolder h(&objMutex);
        lk.status = was.status;
      }
      return rc;
    }
    ofP->newBlock = 1;
    const int newSubblocks = assigned.nSubblocks;
    if (newSubblocks != oldSubblocks && blockNum() >= last) {
      m.fragmentSubblocks = int16_t(newSubblocks);
      if (oldSubblocks != 0) m.fragmentChanged |= 1;
    }
  }

  // 8. The bytes before the copy initialised.
  LOGASSERT(initDataLength >= 0 && initDataLength <= windowEnd());
  if (initDataLength < off) {
    zeroWindow(initDataLength, off);
    initDataLength = off;
  }

  // 9. The copy.
  if (!isFetch) {
    markDirty();
    if (!(flags & MB_NO_TIME)) m.setTimes(2, nullptr);
    copyToBuffer(posP, source, sourceLen);
    LOGASSERT(ofP->inodeLk.status == lkValid);
    m.setFileSizeIfBigger(posP->offset, posP->blockNum, 1);
    if (posP->blockOffset >= m.getDataBytesPerFileBlock()) {
      posP->blockNum += 1;
      posP->blockOffset = 0;
    }
  }
  return E_OK;
}

Errno BufferDesc::prepareWindow(FSOperation* opP, const CopyRange& c, int flags, bool* fresh) {
  // 4. The buffer: a small window for small writes into clean blocks.
  const fsDiskAddr& addr = currentAddr();
  if (addr.isBroken()) return E_IO;
  const int S = sectorBytes();
  const int B = fileBlockBytes();
  const int subblock = sgP->sgDesc.subblockSize;
  const int sourceLen = c.end - c.off;
  const int64_t now = BuffAccessCount.load();
  bool useSmall = (!isDirty() || !(flags & MB_KEEP_DIRTY_WHOLE)) && sourceLen <= SmallMaxSubblocks * subblock &&
                  (!addrDirty || synchedStale) && !c.newSpace && !isPrealloc(addr) &&
                  (!isDirty() || now - int64_t(smallBufferUse) > SmallRecentUses);
  if ((flags & MB_DIR_BLOCK) && subblock > MaxDirBlockSize) {
    LOGASSERT(sourceLen <= MaxDirBlockSize);
    useSmall = true;
  }
  int length = B;
  int smallStart = 0;
  if (useSmall && dataValid && isDirty() && flushBuffer(0) != E_OK) {
    // The dirty data could not be written: it stays, in a full buffer.
    useSmall = false;
    smallBufferUse = int32_t(now);
  } else if (useSmall) {
    smallBufferUse = int32_t(BuffAccessCount.fetch_add(1) + 1);
    dataValid = 0;
    smallStart = roundDown(c.off, S);
    length = roundUp(c.end - smallStart, S);
  } else {
    smallBufferUse = int32_t(now);
  }
  if (Errno rc = raiseToXW(opP)) return rc;
  if (Errno rc = getDatabuf((flags & MB_FULL_BUFFER) ? B : length, blockBufferType())) return rc;

  if (!dataValid) {
    *fresh = true;
    if (Errno rc = readFreshWindow(opP, c, length, useSmall ? smallStart : -1)) return rc;
  } else {
    if (Errno rc = extendValidWindow(opP, c)) return rc;
  }
  LOGASSERT(validBufferLength % S == 0);
  dataValid = 1;
  ofP->dioFlushNeeded = 1;
  ThMutexHolder h(&objMutex);
  lk.status = lkValid;
  return E_OK;
}

Errno BufferDesc::readFreshWindow(FSOperation* opP, const CopyRange& c, int length, int smallStart) {
  // 5. A window of length from block offset 0, or from the first sector of
  // the copy for a small one.
  const int S = sectorBytes();
  const int A = c.allocated;
  bufferOffset = 0;
  validBufferLength = length;
  blockOffset = smallStart >= 0 ? smallStart : 0;
  if (A == 0) {
    initDataLength = 0;
    smallBufferUse = int32_t(BuffAccessCount.load());
  } else if (smallStart >= 0) {
    Errno rc = E_OK;
    const int endSector = roundDown(c.end, S);
    if (c.off > blockOffset) rc = readBuffer(opP, blockOffset, S, 0);
    if (rc == E_OK && c.end < A && c.end < windowEnd() && !(c.off > blockOffset && endSector == blockOffset))
      rc = readBuffer(opP, endSector, S, endSector - blockOffset);
    if (rc != E_OK) {
      blockOffset = 0;
      validBufferLength = 0;
      dataValid = 0;
      return rc;
    }
    initDataLength = std::min(windowEnd(), A);
  } else if (c.off == 0 && c.end >= A) {
    initDataLength = 0;  // the copy covers all data on disk
  } else {
    if (Errno rc = readBuffer(opP, 0, 0, 0)) {
      validBufferLength = 0;
      dataValid = 0;
      return rc;
    }
    initDataLength = A;
  }
  return E_OK;
}

Errno BufferDesc::extendValidWindow(FSOperation* opP, const CopyRange& c) {
  // 6. Valid data, from block offset 0 now: the window extended by the
  // sectors the copy covers only partly (all data on disk when the block
  // moves to new space).
  const int S = sectorBytes();
  const int A = c.allocated;
  const int off = c.off, end = c.end;
  const int have = dataBufP->getDataLen();
  LOGASSERT(blockOffset == 0);
  if (initDataLength < windowEnd()) {
    zeroWindow(std::max(initDataLength, bufferOffset), windowEnd());
    initDataLength = windowEnd();
  }
  // Block bytes [from, to) read into place; past the data on disk they are
  // zeros.
  auto readIn = [&](int from, int to) -> Errno {
    const int upTo = std::min(to, A);
    if (upTo > from) {
      if (Errno rc = readBuffer(opP, from, upTo - from, from)) return rc;
    }
    zeroWindow(std::max(from, upTo), to);
    return E_OK;
  };
  if (A == 0) {
    zeroWindow(0, bufferOffset);
    bufferOffset = 0;
    validBufferLength = have;
    return E_OK;
  }
  // The front.
  if (end < bufferOffset) {
    const int from = roundDown(end, S);
    if (Errno rc = readIn(from, bufferOffset)) return rc;
    validBufferLength += bufferOffset - from;
    bufferOffset = from;
  } else if (windowEnd() < off && windowEnd() < A) {
    const int to = off >= A ? A : roundUp(off, S);
    if (Errno rc = readIn(windowEnd(), to)) return rc;
    validBufferLength = to - bufferOffset;
    initDataLength = std::max(initDataLength, to);
  }
  if (off < bufferOffset || c.newSpace) {
    if (off % S != 0 || c.newSpace) {
      const int to = std::min(roundUp(off, S), bufferOffset);
      if (to > 0) {
        if (Errno rc = readIn(0, to)) return rc;
      }
      validBufferLength += bufferOffset;
      bufferOffset = 0;
    } else {
      validBufferLength += bufferOffset - off;
      bufferOffset = off;
    }
  }
  // The back.
  if (windowEnd() < end || c.newSpace) {
    if (end % S != 0 || c.newSpace) {
      const int wEnd = windowEnd();
      if (end < A && wEnd < A) {
        const int from = wEnd > end ? wEnd : roundDown(end, S);
        if (Errno rc = readIn(from, A)) return rc;
        initDataLength = std::max(initDataLength, A);
      }
      validBufferLength = have - bufferOffset;
    } else {
      validBufferLength = end - bufferOffset;
    }
  }
  return E_OK;
}
