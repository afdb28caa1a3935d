// Truncation (Truncate.h): a shrink steps the cached size and last block
// down one block at a time, the inode dirty at each step, so that a failure
// part way leaves a consistent smaller file; every leaf's worth of blocks
// the file is flushed, so that freed space and the inode reach the disk in
// steps.

#include "openfile/handlers/Truncate.h"

#include <algorithm>

#include "bufcache/BufferDesc.h"
#include "classes/basic/LogAssert.h"
#include "dir/FileOpen.h"
#include "fs/InodeFormat.h"
#include "fs/fserrlog.h"
#include "inode/FileMetadata.h"
#include "inode/IndBlockDesc.h"
#include "inode/filedata/SysFile.h"
#include "openfile/FSOperation.h"
#include "openfile/OpenFile.h"
#include "openfile/OpenInstance.h"
#include "stripe/StripeGroup.h"
#include "tasking/linux/kxCalls.h"

namespace {

// kxUpdateOSNode's flags: the node's size, blocks and times.
constexpr int KxRefreshAfterTrunc = 0x28;
// The truncation's file lock: the inode read after it; token-acquire kind
// 4 in the top byte.
constexpr int TruncLockFlags = 0x04000000 | GFL_READ_INODE;
// The header bytes of the inode image a block-count report carries.
constexpr int ReportedInodeBytes = 128;

bool writeAccess(int flags) { return (flags & (OF_WRITE | OF_APPEND)) != 0; }

int64_t cachedSize(const FileMetadata& m) {
  AVPHolder a;
  return m.inode.fileSize;
}

int64_t cachedLastBlock(const FileMetadata& m) {
  AVPHolder a;
  return m.lastDataBlock;
}

// The file ends at block end (its bytes before end's first byte).
void endBefore(FileMetadata& m, int64_t end) {
  {
    AVPHolder a;
    m.inode.fileSize = end * m.getDataBytesPerFileBlock();
    m.lastDataBlock = end - 1;
  }
  m.setInodeDirtyAndVerify(0);
}

Errno flushWhole(OpenFile* f) { return flushWholeFile(f, FF_DATA | FF_INODE | FF_FLAG_HELD); }

// What a truncation holds: its byte-range lock and the flush flag, given
// back on every return.
struct TruncHolds {
  OpenFile* f;
  ByteRange range{0, 0};
  void* cookie = nullptr;
  bool ranged = false;
  bool flag = false;
  ~TruncHolds() {
    dropFlag();
    dropRange();
  }
  Errno lockRange(int64_t from) {
    range = ByteRange{uint64_t(from), ByteRangeInf};
    if (Errno rc = f->brl.brLock(range, brXW, &cookie, 0, 0, nullptr)) return rc;
    ranged = true;
    return E_OK;
  }
  void dropRange() {
    if (ranged) f->brl.brUnlock(range, brXW, cookie);
    ranged = false;
  }
  Errno takeFlag() {
    if (Errno rc = f->AcquireFlushFlag(0, 0)) return rc;
    flag = true;
    return E_OK;
  }
  void dropFlag() {
    if (flag) f->ReleaseFlushFlag(0);
    flag = false;
  }
};

// The freed blocks' addresses change in the file's indirect blocks, which
// only its metanode writes, and nothing ships a client's changes to the
// metanode: the shrinking node takes the role first.
Errno becomeMetanode(OpenFile* f) {
  for (int refusals = 0; !f->mnodeStatusIs(ACTIVE_MN); refusals++) {
    if (refusals == MaxMetanodeRefusals) return E_NOT_METANODE;
    if (Errno rc = f->mnodeLk.tryToBecomeMnode(lmWW, 0)) return rc;
  }
  return E_OK;
}

// Only a file's last block may have a fragment's space: a growth that
// leaves the last block behind gives it a full block first, zeros past the
// old end, and commits its address (the data flushed) before the size moves.
Errno expandLastFragment(FSOperation* op, TruncHolds& holds, int64_t size) {
  OpenFile* f = holds.f;
  FileMetadata& m = f->metadata;
  const int64_t B = m.getDataBytesPerFileBlock();
  if (cachedLastBlock(m) < 0 || (size - 1) / B == cachedLastBlock(m)) return E_OK;
  // The new address goes into the pointers only the metanode writes; its
  // take-over may bring a last block another node wrote.
  if (Errno rc = becomeMetanode(f)) return rc;
  const int64_t last = cachedLastBlock(m);
  if (last < 0 || (size - 1) / B <= last) return E_OK;
  if (Errno rc = op->acquireBuffer(last, lmLX, f, ACQ_FILE_BLOCK)) return rc;
  BufferDesc* bd = op->activeBuf;
  LOGASSERT(bd != nullptr && bd->blockNum() == last);
  Errno rc = E_OK;
  const bool fragment = bd->assigned.isALLOC() && bd->assigned.nSubblocks < m.subblocksPerFileBlock;
  if (fragment) {
    const int64_t offset = cachedSize(m) - last * B;
    FilePosition pos;
    pos.offset = cachedSize(m);
    pos.blockNum = last;
    pos.blockOffset = int32_t(offset);
    rc = bd->modifyBuffer(op, nullptr, int(B - offset), &pos, MB_NO_TIME);
  }
  op->releaseBuffer(last, 0, lmNL);
  if (rc != E_OK || !fragment) return rc;
  if (Errno frc = holds.takeFlag()) return frc;
  rc = flushWholeFile(f, FF_DATA_ONLY | FF_FLAG_HELD);
  holds.dropFlag();
  return rc;
}

// A growth past the end leaves a hole: no block is freed or given space
// (but a last fragment left behind gets a full block), the size is the new
// one, mtime and ctime now; with OF_SYNC the file is flushed.
Errno growLeavingHole(FSOperation* op, TruncHolds& holds, int flags, int64_t size) {
  FileMetadata& m = holds.f->metadata;
  if (Errno rc = expandLastFragment(op, holds, size)) return rc;
  m.setTimes(FileMetadata::SetMtime | FileMetadata::SetCtime, nullptr);
  (void)m.setFileSizeIfBigger(size, (size - 1) / m.getDataBytesPerFileBlock(), 1);
  if (!(flags & OF_SYNC)) return E_OK;
  if (Errno rc = holds.takeFlag()) return rc;
  return flushWhole(holds.f);
}

// Block b's address from its leaf counts as data: replicas, not broken,
// not DITTO.
Errno blockPresent(FileMetadata& m, indBlockDesc* leaf, int64_t b, bool* present) {
  Errno rc = m.makeIndBufferValid(leaf);
  fsDiskAddr a;
  unsigned resolve = 0;
  if (rc == E_OK) rc = m.getDataBlockDiskAddr(leaf, b, &resolve, &a, nullptr);
  m.releaseIndirectBlock(leaf);
  *present = rc == E_OK && a.isALLOC();
  return rc;
}

// Cached block b freed and dropped from the cache; a hole without a buffer
// frees nothing. The buffer is released.
Errno freeBlock(FSOperation* op, OpenFile* f, int64_t b, bool present) {
  Errno rc = op->acquireBuffer(b, lmLX, f, ACQ_THROUGH_FILE | (present ? ACQ_CREATE : 0));
  if (rc == E_NOENT) return E_OK;
  if (rc != E_OK) return rc;
  BufferDesc* bd = op->activeBuf;
  LOGASSERT(bd != nullptr && bd->blockNum() == b);
  rc = bd->deallocDataBlock();
  if (rc == E_BUSY) rc = E_OK;
  if (rc == E_OK && !bd->mapped && !bd->mmapNeedFlush) bd->cleanBuffer(0);
  op->releaseBuffer(b, 0, lmNL);
  return rc;
}

// The blocks from the last data block down to first freed, leaf by leaf;
// *flushedLast: the last step was a flush that succeeded.
Errno freeTail(FSOperation* op, OpenFile* f, int64_t first, bool* flushedLast) {
  FileMetadata& m = f->metadata;
  const int64_t D = m.indFanout(INDLEV_LEAF);
  if (D <= 0) return E_OK;
  int64_t b = cachedLastBlock(m);
  while (b >= first) {
    indBlockDesc* leaf = nullptr;
    if (Errno rc = m.accessNextIndBlock(INDLEV_LEAF, b / D, -1, &leaf)) return rc;
    if (leaf == nullptr) break;
    const int64_t idx = leaf->getIndex();
    if (idx < b / D) {
      // A sparse tail: the leaves above this one do not exist.
      m.releaseIndirectBlock(leaf);
      b = (idx + 1) * D - 1;
      if (b < first) break;
      continue;
    }
    // One leaf: its blocks from b down to its first (or to first).
    const int64_t low = std::max(first, idx * D);
    m.releaseIndirectBlock(leaf);
    for (; b >= low; b--) {
      if (Errno rc = m.accessNextIndBlock(INDLEV_LEAF, idx, -1, &leaf)) return rc;
      // A leaf found below this one holds none of its blocks.
      if (leaf != nullptr && leaf->getIndex() != idx) {
        m.releaseIndirectBlock(leaf);
        leaf = nullptr;
      }
      bool present = false;
      if (leaf != nullptr)
        if (Errno rc = blockPresent(m, leaf, b, &present)) return rc;
      if (Errno rc = freeBlock(op, f, b, present)) return rc;
      endBefore(m, b);
      *flushedLast = false;
    }
    if (low == idx * D) {
      // The leaf's first block went: its space and the inode to disk.
      if (low == 0) m.logAndFixDataBlocks();
      const Errno rc = flushWhole(f);
      *flushedLast = rc == E_OK;
    }
  }
  return E_OK;
}

// The new last block's bytes from offset to the end of its assigned
// subblocks zeroed, the size set to size.
Errno zeroLastBlockTail(FSOperation* op, OpenFile* f, int64_t block, int offset, int64_t size) {
  FileMetadata& m = f->metadata;
  if (Errno rc = op->acquireBuffer(block, lmLX, f, ACQ_FILE_BLOCK)) return rc;
  BufferDesc* bd = op->activeBuf;
  LOGASSERT(bd != nullptr && bd->blockNum() == block);
  Errno rc = E_OK;
  if (bd->isDirty() || bd->synchedStale || (bd->synched.isOK())) {
    LOGASSERT(bd->assigned.isOK());
    const int len = bd->assigned.nSubblocks * f->sgP->sgDesc.subblockSize - offset;
    if (len > 0) {
      FilePosition pos;
      pos.offset = size;
      pos.blockNum = block;
      pos.blockOffset = offset;
      rc = bd->modifyBuffer(op, nullptr, len, &pos, MB_NO_TIME);
      if (rc == E_OK) {
        LOGASSERT(bd->initDataLength >= offset);
        bd->initDataLength = offset;
        bd->markDirty();
      }
    }
  }
  // The zeroing raised the size to the end of the space: set back.
  {
    AVPHolder a;
    m.inode.fileSize = size;
    m.lastDataBlock = block;
  }
  m.setInodeDirtyAndVerify(0);
  op->releaseBuffer(block, 0, lmNL);
  return rc;
}

// Whether the data past the new end must go into the latest snapshot first.
bool snapshotCopyDue(const OpenFile* f) {
  const int latest = f->sgP->latestSnapId;
  return latest > 0 && latest > f->metadata.inode.dataCopiedSnapId;
}

}  // namespace

void FileMetadata::logAndFixDataBlocks() {
  int64_t full, last;
  uint8_t sub;
  {
    AVPHolder a;
    if (inode.fileSize != 0) return;
    full = inode.nFullBlocks;
    sub = inode.lastBlockSubblocks;
    last = lastDataBlock;
  }
  if (full == 0 && sub == 0) return;
  const StripeGroup* sg = stripeGroup();
  LogFSError(FSErrInodeBlockCounts, sg != nullptr ? sg->volumeName() : "", "4 882 v", inodeNumber(),
             static_cast<long long>(full), static_cast<long long>(last), uint32_t(sub), &inode,
             uint32_t(ReportedInodeBytes));
  {
    AVPHolder a;
    inode.lastBlockSubblocks = 0;
    inode.nFullBlocks = 0;
  }
  setInodeDirtyAndVerify(0);
}
static_assert(sizeof(CachedInodeHeader) >= ReportedInodeBytes);

Errno FSOperation::truncFile(OpenFile* f, int flags, int64_t size, int retry) {
  if (!writeAccess(flags)) return E_BADF;
  // The size is checked before anything is locked: a negative one would
  // name a range before the file.
  if (size < 0) return E_INVAL;
  FileMetadata& m = f->metadata;
  // Only a regular file's blocks are data: a directory's or a link's
  // would go with their entries or text.
  const uint32_t type = m.inode.mode & InodeModeTypeMask;
  if (type != InodeModeRegular) return type == InodeModeDirectory ? E_ISDIR : E_INVAL;
  TruncHolds holds{f};
  const int64_t old = cachedSize(m);
  if (Errno rc = holds.lockRange(std::min(old, size))) return rc;
  if (size == old) {
    m.setTimes(FileMetadata::SetMtime | FileMetadata::SetCtime, nullptr);
    return E_OK;
  }
  if (size > old) return growLeavingHole(this, holds, flags, size);

  const int64_t B = m.getDataBytesPerFileBlock();
  const int64_t block = size / B;
  const int offset = int(size % B);
  const int64_t first = offset == 0 ? block : block + 1;

  if (!retry && snapshotCopyDue(f)) {
    holds.dropRange();
    relAllLocks();
    const int64_t last = cachedLastBlock(m);
    Errno rc = E_OK;
    if (fileInodeCalls.copyDataOnWrite == nullptr) return E_NOSYS;
    if (offset != 0) rc = fileInodeCalls.copyDataOnWrite(f, block, block);
    if (rc == E_OK && first <= last) rc = fileInodeCalls.copyDataOnWrite(f, first, last);
    return rc != E_OK ? rc : Errno(E_FILE_MUST_BE_COPIED);
  }

  if (Errno rc = becomeMetanode(f)) return rc;
  if (Errno rc = holds.takeFlag()) return rc;
  m.setTimes(FileMetadata::SetMtime | FileMetadata::SetCtime, nullptr);
  if (Errno rc = f->CheckBufferAddrs(INT64_MAX)) return rc;

  bool flushedLast = false;
  if (Errno rc = freeTail(this, f, first, &flushedLast)) return rc;
  // Holes at the end had no blocks to free.
  if (first * B < cachedSize(m)) {
    endBefore(m, first);
    flushedLast = false;
  }
  if (offset != 0) {
    if (Errno rc = zeroLastBlockTail(this, f, block, offset, size)) return rc;
    flushedLast = false;
  }
  if (m.resetInodeFlagsAfterTrunc()) flushedLast = false;
  if (flushedLast) return E_OK;
  if (cachedSize(m) == 0) m.logAndFixDataBlocks();
  return flushWhole(f);
}

Errno QVSTrunc(FSOperation* op, OpenInstance* oi, int flags, int64_t size, int check, int64_t expected,
               int retry) {
  OpenFile* f = op->fsOfP;
  LOGASSERT(f != nullptr && op->fileLockMode == lmXW);
  if (!writeAccess(flags)) return E_BADF;
  FileMetadata& m = f->metadata;
  const int snap = m.snapId();
  StripeGroup* sg = f->sgP;
  const int32_t ino = int32_t(f->getInodeNum());
  const bool quota = snap == 0 ? ino == int32_t(sg->sgDesc.userQFInode) || ino == int32_t(sg->sgDesc.groupQFInode)
                               : sg->isSnapQuotaFile(ino, snap) != 0;
  if (quota) return E_INVAL;
  if (snap != 0) return E_SNAP_NOT_PERMITTED;
  if (check && cachedSize(m) != expected) return E_SIZE_CHANGED;
  if (oi != nullptr) {
    // The instance's read-ahead state ends with the data it read ahead.
    ThMutexHolder h(&oi->mutex);
    oi->active = 0;
  }
  const Errno rc = op->truncFile(f, flags, size, retry);
  if (rc == E_FILE_MUST_BE_COPIED) return rc;
  if (oi != nullptr) oi->flags |= OIHasWritten;
  (void)kxUpdateOSNode(f, KxRefreshAfterTrunc);
  return rc;
}

Errno truncThroughInstance(OpenInstance* oi, int flags, int64_t size, int check, int64_t expected) {
  OpenFile* f = oi->ofP;
  for (int retry = 0;; retry = 1) {
    FSOperation op;
    if (Errno rc = op.CheckSGUse(f->sgP)) return rc;
    if (Errno rc = op.getFileLock(f, lmXW, 2, TruncLockFlags)) return rc;
    // No data-shipping client instance runs here: a shipped file is
    // changed at its metanode.
    if (f->dsMode != dsNotDS) return E_DATA_SHIPPING;
    const Errno rc = QVSTrunc(&op, oi, flags, size, check, expected, retry);
    if (rc != E_FILE_MUST_BE_COPIED) return rc;
  }
}

Errno truncateOnOpen(FSOperation* op, OpenFile* f, int openFlags, unsigned, unsigned retried) {
  return op->truncFile(f, openFlags, 0, int(retried));
}
