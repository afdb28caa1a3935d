// System files by inode number: the open that caches the inode, record
// reads and writes of one block through the buffer cache, and the flush of
// the whole file.

#include "inode/filedata/SysFile.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "bufmgr/Buffer.h"
#include "fs/SysFileFormat.h"
#include "bufcache/BufferDesc.h"
#include "openfile/FSOperation.h"
#include "openfile/FileCache.h"
#include "inode/FileMetadata.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"

Errno sysFileOpen(StripeGroup* sg, uint32_t ino, int openFlags, SysFileInstance** out) {
  *out = nullptr;
  auto* oi = new (std::nothrow) SysFileInstance;
  if (oi == nullptr) return E_NOMEM;
  OpenFile* f = nullptr;
  if (Errno rc = openFileHold(sg, ino, &f)) {
    delete oi;
    return rc;
  }
  f->objMutex.release();
  Errno rc = E_OK;
  {
    // The inode read under the file's inode lock; the instance keeps the
    // file held, not locked.
    FSOperation op;
    OpenFile* locked = nullptr;
    const LockModeEnum mode = (openFlags & SysOpenWrite) ? lmXW : lmRO;
    rc = op.createLockedFile(sg, FileUID{SNAPID_ROOT, ino, 0}, 2, mode, &locked, nullptr, 0);
    if (rc == E_OK && !f->isInodeValid()) rc = f->metadata.getInode(0xFFFFFFFF, 0, nullptr);
  }
  if (rc == E_OK && f->metadata.getDataBytesPerFileBlock() <= 0) rc = E_METADATA;
  if (rc != E_OK) {
    ReleaseUncachedFile(f);
    delete oi;
    return rc;
  }
  oi->sg = sg;
  oi->f = f;
  oi->ino = ino;
  oi->recordSize = f->metadata.getDataBytesPerFileBlock();
  oi->openFlags = openFlags;
  *out = oi;
  return E_OK;
}

Errno sysFileClose(SysFileInstance* oi) {
  if (oi == nullptr) return E_OK;
  const Errno rc = (oi->openFlags & SysOpenWrite) ? sysFileFlush(oi->f) : Errno(E_OK);
  ReleaseUncachedFile(oi->f);
  delete oi;
  return rc;
}

Errno sysFileReadRecord(SysFileInstance* oi, int64_t rec, char* buf) {
  const int B = oi->recordSize;
  memset(buf, 0, size_t(B));
  if (rec < 0) return E_INVAL;
  OpenFile* f = oi->f;
  if (rec * B >= f->metadata.inode.fileSize) return E_OK;
  FSOperation op;
  if (Errno rc = op.acquireBuffer(rec, lmRO, f, ACQ_FILE_BLOCK)) return rc;
  BufferDesc* d = op.activeBuf;
  if (Errno rc = d->makeBufferValid(&op, 0, B, 0)) return rc;
  if (!d->dataValid || d->dataBufP == nullptr) return E_OK;
  // The valid window, clipped to the record; the rest stays zero.
  const int from = std::max(0, d->blockOffset + d->bufferOffset);
  const int to = std::min(B, d->windowEnd());
  if (to > from) memcpy(buf + from, d->dataBufP->getDataP() + (from - d->blockOffset), size_t(to - from));
  return E_OK;
}

Errno sysFileWriteRecord(SysFileInstance* oi, int64_t rec, const char* buf) {
  if (!(oi->openFlags & SysOpenWrite)) return E_BADF;
  if (rec < 0) return E_INVAL;
  const int B = oi->recordSize;
  FSOperation op;
  if (Errno rc = op.acquireBuffer(rec, lmXW, oi->f, ACQ_FILE_BLOCK)) return rc;
  FilePosition pos{rec * B, rec, 0};
  return op.activeBuf->modifyBuffer(&op, buf, B, &pos, 0);
}

namespace {

// The dirty blocks written; the caller holds the flush flag.
Errno flushDirtyBlocks(OpenFile* f) {
  std::vector<int64_t> blocks;
  {
    ThMutexHolder h(&f->objMutex);
    for (BufferDesc* d = f->bufDescHeadP; d != nullptr; d = d->nextInFileP)
      if (d->isDirty() || d->addrDirty) blocks.push_back(d->blockNum());
  }
  Errno result = E_OK;
  for (int64_t b : blocks) {
    FSOperation op;
    Errno rc = op.acquireBuffer(b, lmXW, f, ACQ_FILE_BLOCK);
    if (rc == E_OK) rc = op.activeBuf->flushBuffer(FB_FILE_FLUSH);
    if (result == E_OK) result = rc;
  }
  return result;
}

// The flush flags that leave the data, the indirect blocks, and the inode
// step.
constexpr int NoDataFlush = 0x80000 | 0x8000;
constexpr int NoIndirectFlush = NoDataFlush | 0x400 | FF_IF_GROWN | FF_IF_MTIME | FF_IF_EITHER;
constexpr int NoInodeStep = 0x400 | 0x10;

// The condition of a conditional flush holds (or none is given).
bool flushConditionHolds(OpenFile* f, int flags) {
  const bool grown = f->getFileSize() > f->metadata.synchedFileSize;
  const bool mtime = f->metadata.mtimeDirty != 0;
  if (flags & FF_IF_EITHER) return grown || mtime;
  if ((flags & FF_IF_GROWN) && !grown) return false;
  if ((flags & FF_IF_MTIME) && !mtime) return false;
  return true;
}

// Rounds of the inode step: a metanode that cannot take the change makes
// this node take the role over, or learn the metanode that has it, and
// try again.
constexpr int InodeStepRounds = 3;

// The inode step: the changes written by the metanode, or put to it from
// any other node. A put no metanode takes (235: none known, it failed, it
// is no longer the metanode or could not merge) makes this node become
// the metanode, or learn who is, and try again. Changes that no metanode
// takes, and an attempt to become the metanode that fails, leave the
// inode dirty here for a later flush: another node's failure is no error
// of this one.
Errno flushInodeStep(OpenFile* f) {
  for (int round = 1;; round++) {
    if (!f->isInodeValid() || f->metadata.inodeDirtyCount.load() == 0) return E_OK;
    // The role held across the write; another thread of this node that
    // holds it leaves the inode dirty for itself or a later flush.
    if (f->mnodeStatusIs(ACTIVE_MN)) {
      OpenFile::MnodeWork how;
      const Errno rc = f->runAsMetanode(ACTIVE_MN, &how, [f] { return f->metadata.writeInode(nullptr, 0); });
      if (how != OpenFile::MnodeWorkRoleGone) return rc;
    }
    if (f->mnodeStatusIs(NOT_MN)) {
      const Errno put = f->metadata.mnPutInode();
      if (put != E_NOT_METANODE) return put;
    }
    if (round == InodeStepRounds) return E_OK;
    const Errno become = f->mnodeLk.tryToBecomeMnode(lmWW, 0);
    if (become == E_PANIC) return become;
    if (become != E_OK) return E_OK;
  }
}

// On a node that is not the metanode: the addresses of the blocks it
// wrote sent to the metanode, after their data and before the inode that
// names the size they fill. A metanode that no node can reach leaves them
// queued for a later flush.
Errno shipAddrsStep(OpenFile* f) {
  if (!f->mnodeStatusIs(NOT_MN)) return E_OK;
  const Errno rc = f->metadata.mnUpdateSomeDataBlockDiskAddrs(0, INT64_MAX, 0);
  return rc == E_NOT_METANODE ? Errno(E_OK) : rc;
}

}  // namespace

Errno flushFileBlocks(OpenFile* f) {
  if (Errno rc = f->AcquireFlushFlag(0, 0)) return rc;
  const Errno result = flushDirtyBlocks(f);
  f->ReleaseFlushFlag(0);
  return result;
}

Errno flushWholeFile(OpenFile* f, int flags) {
  if (!(flags & FF_FLAG_HELD))
    if (Errno rc = f->AcquireFlushFlag(0, 0)) return rc;
  Errno rc = E_OK;
  if (f->inodeLk.get_obj_status() == lkValid && flushConditionHolds(f, flags)) {
    if (!(flags & NoDataFlush)) {
      rc = flushDirtyBlocks(f);
      if (rc == E_OK) rc = shipAddrsStep(f);
    }
    // Before the inode: a file leaving the cache takes no dirty indirect
    // block with it, and the pseudo-indirect block's changes ride on the
    // inode's write.
    if (rc == E_OK && !(flags & NoIndirectFlush)) rc = f->metadata.flushIndirects(flags);
    if (rc == E_OK && !(flags & NoInodeStep)) rc = flushInodeStep(f);
    // Every block written and its address committed: the last block's
    // changed size is in the inode's pointers.
    if (rc == E_OK && !(flags & NoDataFlush)) f->metadata.fragmentChanged = 0;
  }
  if (!(flags & FF_FLAG_HELD)) f->ReleaseFlushFlag(0);
  return rc;
}

Errno sysFileFlush(OpenFile* f) {
  Errno result = flushFileBlocks(f);
  if (result == E_OK && f->metadata.inodeDirtyCount.load() != 0) result = f->metadata.writeInode(nullptr, 0);
  return result;
}
