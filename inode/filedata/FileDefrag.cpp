// The per-file step of a defragmentation pass: the file's blocks with a
// replica on a disk of the pass moved to the places the pass chooses, data
// blocks through the buffer cache one leaf's byte range at a time under an
// exclusive byte-range lock, indirect blocks here with the parent's pointer
// following. Also the export of a file's attributes as the inode-scan
// record, and the inode's time of day.
//
// Lock order: the byte-range lock, the file's flush flag, then a leaf's
// descriptor or a block lock. A leaf's descriptor is let go before its
// block's buffer is taken.

#include <algorithm>
#include <cstring>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/LogAssert.h"
#include "fs/FileIds.h"
#include "bufcache/BufferDesc.h"
#include "inode/DefragPrepare.h"
#include "openfile/FSOperation.h"
#include "inode/filedata/FileStepHolds.h"
#include "inode/FileSystem.h"
#include "inode/IndBlockDesc.h"
#include "inode/InodeAttrRecord.h"
#include "inode/filedata/SysFile.h"
#include "stripe/DefragData.h"
#include "stripe/StripeGroup.h"
#include "tasking/linux/kxCalls.h"

namespace {

// A file block of this many subblocks or more fills a disk block: only
// the file's last block can be a fragment.
constexpr int FullBlockSubblocks = 32;

// The data blocks [first, last] that lie on disks of the pass moved, leaf
// range by leaf range. A block whose move fails is left where it is.
Errno defragDataBlocks(FileMetadata& m, FSOperation* opP, FileStepHolds& holds, defragData* dd,
                       int64_t first, int64_t last, int64_t allocatedSize) {
  OpenFile* f = m.ofP;
  const int64_t B = m.getDataBytesPerFileBlock();
  const int64_t F = m.indFanout(INDLEV_LEAF);
  for (int64_t g = first / F; g <= last / F; g++) {
    const int64_t from = std::max(first, g * F);
    const int64_t to = std::min(last, g * F + F - 1);
    if (Errno rc = holds.lockRange(uint64_t(from * B), uint64_t((g + 1) * F * B - 1))) return rc;
    for (int64_t b = from; b <= to; b++) {
      fsDiskAddr da;
      // A snapshot's DITTO block is the newer version's: not this file's to move.
      unsigned resolve = 0;
      Errno rc = m.accessIndirectBlock(b, FileMetadata::AIB_VALID, &holds.desc);
      if (rc == E_OK) {
        if (holds.desc->lk.status == lkValid) rc = m.getDataBlockDiskAddr(holds.desc, b, &resolve, &da, nullptr);
        m.releaseIndirectBlock(holds.desc);
        holds.desc = nullptr;
      }
      if (rc == E_NO_BLOCK_ADDR) rc = E_OK;  // a hole, or no leaf
      if (rc != E_OK) return rc;
      if (!da.isALLOC() || dd->hasDiskBeingDefraged(&da) == 0) continue;
      holds.takeFlushFlag();
      if (opP->acquireBuffer(b, lmWW, f, ACQ_FILE_BLOCK) == E_OK) {
        (void)opP->activeBuf->defragBuffer(opP, &holds.scratch, dd, allocatedSize);
        opP->releaseBuffer(b, 0, lmNL);
      }
      holds.dropFlushFlag();
    }
    LOGASSERT(holds.desc == nullptr);
    if (Errno rc = flushFileBlocks(f)) return rc;
    holds.unlockRange();
  }
  return E_OK;
}

// The indirect blocks of levels 1 to the one below the inode's pointers
// moved, each level in index order; the caller holds the flush flag.
Errno defragIndirectBlocks(FileMetadata& m, FileStepHolds& holds, defragData* dd) {
  const int top = m.inode.indirectionLevel();
  for (int level = INDLEV_LEAF; level < top; level++) {
    for (int64_t next = 0;;) {
      if (Errno rc = m.accessNextIndBlock(level, next, 1, &holds.desc)) return rc;
      if (holds.desc == nullptr) break;
      const int64_t k = holds.desc->getIndex();
      next = k + 1;
      if (Errno rc = m.makeIndBufferValid(holds.desc)) return rc;
      const fsDiskAddr oldDA = holds.desc->assignedIndDA;
      if (oldDA.isALLOC()) {
        fsDiskAddr newDA, copyDA, allocDA, freeDA;
        long long lsn = -1;
        if (Errno rc = PrepareDefrag(oldDA, newDA, copyDA, allocDA, freeDA, &lsn, dd)) return rc;
        holds.unusedAlloc = allocDA;
        if (allocDA.nReplicas > 0 && copyDA.nReplicas > 0) {
          LOGASSERT(holds.desc->lk.status == lkValid && holds.desc->bufferP != nullptr);
          if (Errno rc = m.moveIndirectBlock(&holds.desc, level, k, newDA, copyDA, freeDA, &holds.unusedAlloc))
            return rc;
        }
      }
      if (holds.desc != nullptr) m.releaseIndirectBlock(holds.desc);
      holds.desc = nullptr;
    }
  }
  return E_OK;
}

}  // namespace

Errno FileMetadata::defragFile(FSOperation* opP, defragData* dd) {
  OpenFile* f = ofP;
  LOGASSERT(dd->curIno == int32_t(inodeNumber()) && dd->curInoFragm != NO_FRAGM);
  if (Errno rc = beginFileStep()) return rc;
  FileStepHolds holds(f, &OpenFile::underDefrag);
  LOGASSERT(opP != nullptr && opP->fsOfP == f && opP->fileLockMode == lmXW);
  LockModeEnum got = lmRF;
  f->inodeLk.downgrade_lock_vorle(f, lmXW, lmRF, &got);
  opP->fileLockMode = got;

  int64_t last;
  holds.takeFlushFlag();
  {
    AVPHolder a;
    last = lastDataBlock;
  }
  Errno rc = f->CheckBufferAddrs(last);
  holds.dropFlushFlag();
  if (rc != E_OK) return rc;
  // The allocated size that another node keeps for a hyper-allocated file
  // is not known on this system: none.
  const int64_t allocatedSize = 0;

  if (dd->curInoFragm != DEFRAG_IND_ONLY && last >= 0) {
    const int64_t first = subblocksPerFileBlock >= FullBlockSubblocks ? last : 0;
    if ((rc = defragDataBlocks(*this, opP, holds, dd, first, last, allocatedSize)) != E_OK) return rc;
  }
  if (inode.indirectionLevel() >= INDIRECTION_INDIRECT) {
    holds.takeFlushFlag();
    rc = defragIndirectBlocks(*this, holds, dd);
    holds.releaseSteps();
    if (rc != E_OK) return rc;
  }
  return flushFileBlocks(f);
}

void FileMetadata::cachedInode2iattr(char* iattr, int length) {
  if (iattr == nullptr || length < OrvoIattrBytes) return;
  orvo_iattr r{};
  StripeGroup* sg = stripeGroup();
  const int ino = int(inodeNumber());
  const int snap = snapId();
  r.version = OrvoIattrVersion;
  r.recordLength = OrvoIattrBytes;
  uint8_t problems;
  {
    r.mode = inode.mode;
    r.uid = inode.uid;
    r.gid = inode.gid;
    r.generation = GenNum{inode.generation}.host();
    r.nlink = inode.nlink;
    r.hasAccessAcl = inode.accessAcl != 0 ? 1 : 0;
    r.fileModifiedSnapId = inode.fileModifiedSnapId;
    if (inode.isDevice()) {
      uint32_t dev;
      memcpy(&dev, inode.ptrs.slots[0], sizeof dev);
      r.rdev = ((dev >> 16) << 8) | (dev & 0xFFFF);
    }
    if (inode.currentMetadataReplicas > 1) r.flags |= IattrMetaReplicated;
    if (inode.currentDataReplicas > 1) r.flags |= IattrDataReplicated;
    problems = inode.blockCodeFlags;
  }
  r.inode = uint32_t(ino);
  {
    AVPHolder a;
    r.atime[0] = inode.atime.seconds;
    r.atime[1] = inode.atime.nanoseconds;
    r.mtime[0] = inode.mtime.seconds;
    r.mtime[1] = inode.mtime.nanoseconds;
    r.ctime[0] = inode.ctime.seconds;
    r.ctime[1] = inode.ctime.nanoseconds;
  }
  struct {
    uint8_t inodeFlag;
    uint16_t bit;
  } const problemBits[] = {
      {InodeFlagExposed, IattrExposed},
      {InodeFlagIllReplicated, IattrIllReplicated},
      {InodeFlagUnbalanced, IattrUnbalanced},
      {InodeFlagDataUpdateMiss, IattrDataUpdateMiss},
      {InodeFlagMetaUpdateMiss, IattrMetaUpdateMiss},
  };
  for (const auto& p : problemBits)
    if (problems & p.inodeFlag) r.flags |= p.bit;
  if (sg != nullptr) {
    const bool liveUser = snap == 0 && ino == sg->sgDesc.userQFInode;
    const bool liveGroup = snap == 0 && ino == sg->sgDesc.groupQFInode;
    if (liveUser || sg->isSnapQuotaFile(ino, snap, 0)) r.flags |= IattrUserQuotaFile;
    if (liveGroup || sg->isSnapQuotaFile(ino, snap, 1)) r.flags |= IattrGroupQuotaFile;
  }
  memcpy(iattr, &r, sizeof r);
}

void InodeTimeValue::now() {
  HiResTime t;
  (void)kxGetTimeOfDay(&t);
  putBE32(&words[0], t.seconds);
  putBE32(&words[1], t.nanoseconds);
}
