// The repair of one file's replicas: its data blocks through the buffer
// cache, one leaf's byte range at a time under an exclusive byte-range
// lock, its indirect blocks here (the leaves with their data, the upper
// levels after them), then the inode's problem flags cleared for what was
// repaired. A flag that anything raises again meanwhile stays: the repair
// removes the flags it works on from assignedInodeFlags first and clears
// only those still absent there at the end.
//
// Lock order: the file's flush flag, then a leaf's descriptor lock or a
// block lock; the file's mutex only around the flag words. Each leaf's
// descriptor is let go before its range is locked.

#include <cstring>

#include "bufmgr/Buffer.h"
#include "classes/basic/LogAssert.h"
#include "log/UpdateLogger.h"
#include "bufcache/BufferDesc.h"
#include "openfile/FSOperation.h"
#include "inode/filedata/FileRepair.h"
#include "inode/filedata/FileStepHolds.h"
#include "inode/FileSystem.h"
#include "inode/IndBlockDesc.h"
#include "openfile/OpenFile.h"
#include "stripe/BrokenAddrMsg.h"
#include "stripe/StripeGroup.h"

namespace {

// The repair's holds, the file marked as under repair.
struct RepairHolds : FileStepHolds {
  explicit RepairHolds(OpenFile* f) : FileStepHolds(f, &OpenFile::underRepair) {}
};

// Problem flags (mask form) that the options repair.
uint32_t repairedMask(int dataFlags, int metaFlags) {
  const int both = dataFlags | metaFlags;
  uint32_t m = 0;
  if (both & RPR_BALANCE)
    m |= InodeMaskExposed | InodeMaskIllReplicated | InodeMaskUnbalanced;
  else if (both & RPR_REPLICATE)
    m |= InodeMaskExposed | InodeMaskIllReplicated;
  else if (both & RPR_MIGRATE)
    m |= InodeMaskExposed;
  if (dataFlags & RPR_RECOVER) m |= InodeMaskDataUpdateMiss;
  if (metaFlags & RPR_RECOVER) m |= InodeMaskMetaUpdateMiss;
  return m;
}

// The flags forced back after a failure: the condition each option named,
// and the missed updates that were not rewritten.
uint32_t forcedBackMask(int dataFlags, int metaFlags) {
  const int both = dataFlags | metaFlags;
  uint32_t m = 0;
  if (both & RPR_BALANCE) m |= InodeMaskUnbalanced;
  if (both & RPR_REPLICATE) m |= InodeMaskIllReplicated;
  if (both & RPR_MIGRATE) m |= InodeMaskExposed;
  if (dataFlags & RPR_RECOVER) m |= InodeMaskDataUpdateMiss;
  if (metaFlags & RPR_RECOVER) m |= InodeMaskMetaUpdateMiss;
  return m;
}

bool sameAddress(const fsDiskAddr& a, const fsDiskAddr& b) {
  return a.nSubblocks == b.nSubblocks && a.compAddr(b);
}

int indSectors(const StripeGroup* sg) { return sg->sgDesc.indirectBlockSize / sg->sgDesc.sectorSize; }

}  // namespace

namespace {

// The indirect block held in holds.desc (level, index; valid, allocated)
// repaired with the metadata flags: its replicas written or moved, its
// parent's pointer and its address changed, and what it left freed.
// holds.desc is held again on return unless the step failed.
Errno repairIndirectBlock(FileMetadata& m, RepairHolds& holds, int level, int64_t index,
                          int metaFlags, Errno* worst) {
  StripeGroup* sg = m.stripeGroup();
  const fsDiskAddr oldDA = holds.desc->assignedIndDA;
  fsDiskAddr newDA, copyDA, allocDA, freeDA;
  const int flags = metaFlags | RPR_INDIRECT;
  const Errno prep = PrepareRepair(sg, flags, RepairKindMeta, oldDA, m.inode.currentMetadataReplicas, 0,
                                   newDA, copyDA, allocDA, freeDA, nullptr, &m.ofP->allocHint, m.ofP);
  if (IsFatalRepairError(flags, prep, worst)) return prep;
  holds.unusedAlloc = allocDA;
  return m.moveIndirectBlock(&holds.desc, level, index, newDA, copyDA, freeDA, &holds.unusedAlloc);
}

// The options that apply to the file: a condition is repaired where the
// file has it, or where the descriptor says every file may have it; a
// missed update where the file recorded one.
void repairOptions(FileMetadata& m, int flags, int* dataFlags, int* metaFlags) {
  uint8_t have;
  {
    ThMutexHolder h(&m.ofP->objMutex);
    have = m.inode.blockCodeFlags & InodeHeaderRec::InodeFlagsMask;
  }
  const int32_t* state = m.stripeGroup()->sgDesc.fileStateFlags;
  int common = flags & ~RPR_RECOVER;
  if (!(have & InodeFlagUnbalanced) && state[UserFilesUnbalanced] != 2) common &= ~RPR_BALANCE;
  if (!(have & InodeFlagIllReplicated) && state[UserFilesIllReplicated] != 2) common &= ~RPR_REPLICATE;
  if (!(have & InodeFlagExposed) && state[UserFilesExposed] != 2) common &= ~RPR_MIGRATE;
  *dataFlags = common | ((have & InodeFlagDataUpdateMiss) ? (flags & RPR_RECOVER) : 0);
  *metaFlags = common | ((have & InodeFlagMetaUpdateMiss) ? (flags & RPR_RECOVER) : 0);
}

// One repair's walk over the file: its options, its holds, the last data
// block and the worst result of a block that did not stop it. Each step
// returns the error that stops the repair, or 0.
struct RepairRun {
  FileMetadata& m;
  FSOperation* op;
  BrokenAddrMsg* bam;
  RepairHolds& holds;
  int dataFlags;
  int metaFlags;
  bool inTraversal;
  int64_t last = 0;
  Errno worst = E_OK;

  // The cached blocks' addresses checked up to the last data block.
  Errno checkBuffers() {
    holds.takeFlushFlag();
    {
      AVPHolder a;
      last = m.lastDataBlock;
    }
    const Errno rc = m.ofP->CheckBufferAddrs(last);
    holds.dropFlushFlag();
    return rc;
  }
  // The next node of a level from *next on into holds.desc (null: none),
  // the traversal asked first.
  Errno nextNode(int level, int64_t* next) {
    if (inTraversal)
      if (Errno stop = m.stripeGroup()->pitContinue()) return stop;
    if (Errno e = m.accessNextIndBlock(level, *next, 1, &holds.desc)) return e;
    if (holds.desc != nullptr) *next = holds.desc->getIndex() + 1;
    return E_OK;
  }
  // Every leaf: its data blocks through the buffer cache, then the leaf
  // itself, under a byte-range lock over the leaf's range.
  Errno repairLeaves() {
    const int64_t bytesPerBlock = m.dataBytesPerFileBlock;
    const int F = m.indFanout(INDLEV_LEAF);
    for (int64_t next = 0;;) {
      if (Errno rc = nextNode(INDLEV_LEAF, &next)) return rc;
      if (holds.desc == nullptr) return E_OK;
      const int64_t k = next - 1;
      m.releaseIndirectBlock(holds.desc);
      holds.desc = nullptr;
      const int64_t first = k * F;
      if (Errno rc = holds.lockRange(uint64_t(first * bytesPerBlock), uint64_t((first + F) * bytesPerBlock - 1)))
        return rc;
      if (dataFlags != 0)
        if (Errno rc = repairLeafData(first, F)) return rc;
      if (metaFlags != 0) {
        holds.takeFlushFlag();
        Errno rc = m.accessIndirectBlock(first, FileMetadata::AIB_VALID, &holds.desc);
        if (rc == E_NO_BLOCK_ADDR) rc = E_OK;  // gone meanwhile
        if (rc == E_OK && holds.desc != nullptr && holds.desc->assignedIndDA.isALLOC())
          rc = repairIndirectBlock(m, holds, INDLEV_LEAF, k, metaFlags, &worst);
        if (rc != E_OK) return rc;
        holds.releaseSteps();
      }
      LOGASSERT(holds.rangeLocked);
      holds.unlockRange();
    }
  }
  // The data blocks [first, first + F) of one leaf, up to the last.
  Errno repairLeafData(int64_t first, int F) {
    StripeGroup* sg = m.stripeGroup();
    const int ino = int(m.inodeNumber());
    for (int64_t b = first; b < first + F && b <= last; b++) {
      Errno rc = E_OK;
      if (inTraversal && (rc = sg->pitContinue()) != E_OK) return rc;
      fsDiskAddr da;
      // A snapshot's DITTO block is the newer version's: not this file's to repair.
      unsigned resolve = 0;
      if ((rc = m.accessIndirectBlock(b, FileMetadata::AIB_VALID, &holds.desc)) == E_OK) {
        if (holds.desc->lk.status == lkValid) rc = m.getDataBlockDiskAddr(holds.desc, b, &resolve, &da, nullptr);
        m.releaseIndirectBlock(holds.desc);
        holds.desc = nullptr;
      }
      if (rc == E_NO_BLOCK_ADDR) rc = E_OK;
      if (rc != E_OK) return rc;
      holds.takeFlushFlag();
      // A block without space is looked at only when it is cached: new
      // space of its own may wait there.
      rc = op->acquireBuffer(b, lmWW, m.ofP, da.isALLOC() ? ACQ_FILE_BLOCK : ACQ_THROUGH_FILE);
      if (rc == E_OK) {
        fsDiskAddr lost;
        rc = op->activeBuf->repairBuffer(op, dataFlags, int(first + F - b), &holds.scratch, &lost, 0);
        op->releaseBuffer(b, 0, lmNL);
        if (lost.isALLOC() && bam != nullptr) (void)bam->addDA(ino, m.snapId(), b, lost);
      } else if (rc == E_NOENT && !da.isALLOC()) {
        rc = E_OK;
      }
      holds.dropFlushFlag();
      if (IsFatalRepairError(dataFlags, rc, &worst)) return rc;
    }
    if (bam != nullptr) (void)bam->sendReport();
    return E_OK;
  }
  // The levels above the leaves, below the inode's own pointers.
  Errno repairUpperLevels() {
    if (metaFlags == 0 || m.inode.indirectionLevel() <= INDIRECTION_INDIRECT) return E_OK;
    holds.takeFlushFlag();
    for (int level = INDLEV_LEAF + 1; level < m.inode.indirectionLevel(); level++) {
      for (int64_t next = 0;;) {
        if (Errno rc = nextNode(level, &next)) return rc;
        if (holds.desc == nullptr) break;
        const int64_t k = next - 1;
        if (holds.desc->assignedIndDA.isALLOC()) {
          Errno rc = m.makeIndBufferValid(holds.desc);
          if (rc == E_OK) rc = repairIndirectBlock(m, holds, level, k, metaFlags, &worst);
          if (rc != E_OK) return rc;
        }
        if (holds.desc != nullptr) m.releaseIndirectBlock(holds.desc);
        holds.desc = nullptr;
      }
    }
    holds.releaseSteps();
    return E_OK;
  }
};

// The repaired problems cleared, unless something raised one again; the
// inode update's error.
Errno clearRepairedFlags(FileMetadata& m, uint32_t repaired) {
  if (Errno rc = m.beginUpdate()) return rc;
  bool cleared = false;
  {
    ThMutexHolder h(&m.ofP->objMutex);
    for (uint32_t mask : {uint32_t(InodeMaskUnbalanced), uint32_t(InodeMaskIllReplicated),
                          uint32_t(InodeMaskExposed), uint32_t(InodeMaskDataUpdateMiss),
                          uint32_t(InodeMaskMetaUpdateMiss)}) {
      const uint8_t bit = uint8_t(FileMetadata::maskToFlags(mask));
      if (!(repaired & mask) || !(m.inode.blockCodeFlags & bit) || (m.assignedInodeFlags & mask)) continue;
      m.inode.blockCodeFlags &= uint8_t(~bit);
      m.committedInodeFlags &= ~mask;
      cleared = true;
    }
  }
  if (cleared) {
    m.setInodeDirtyAndVerify(1);
    m.inodeLoggerP->endUpdate(0, m.inodeLoggerP->lastUpdateLsn, 1);
  } else {
    m.inodeLoggerP->cancelUpdate();
  }
  return E_OK;
}

}  // namespace

Errno FileMetadata::moveIndirectBlock(indBlockDesc** desc, int level, int64_t index,
                                      const fsDiskAddr& newDA, const fsDiskAddr& copyDA,
                                      const fsDiskAddr& freeDA, fsDiskAddr* unused) {
  StripeGroup* sg = stripeGroup();
  indBlockDesc* d = *desc;
  const fsDiskAddr oldDA = d->assignedIndDA;
  // Logged changes not on disk yet go first: the copies take the block as
  // it stands.
  if (d->logger.lastUpdateLsn > d->logger.doneLsn) {
    if (Errno rc = writeIndirect(d, 0)) return rc;
  }
  if (copyDA.nReplicas > 0) {
    LOGASSERT(d->lk.status == lkValid && d->bufferP != nullptr);
    Errno rc = sg->directioFSDA(copyDA, indSectors(sg), 0, 0, d->bufferP->getDataP(), nullptr,
                                int32_t(inodeNumber()), index);
    // The replicas kept still hold the block: not all of it is lost.
    if (rc == E_TOO_MANY_UNAVAIL && copyDA.nReplicas < newDA.nReplicas) rc = E_DISK_DOWN;
    if (rc == E_DISK_DOWN) rc = logMissingUpdate(InodeMaskMetaUpdateMiss, 0);
    if (rc != E_OK) return rc;
  }
  if (!sameAddress(newDA, oldDA)) {
    releaseIndirectBlock(d);
    *desc = nullptr;
    if (Errno rc = updateChildPointer(level, index, newDA)) return rc;
    // The parent names the new replicas now: they are the block's, also
    // when the descriptor cannot be had again.
    *unused = fsDiskAddr{};
    Errno rc;
    if (level == INDLEV_LEAF)
      rc = accessIndirectBlock(index * indFanout(INDLEV_LEAF), AIB_VALID, desc);
    else
      rc = accessParentIndBlock(level, index * indFanout(level), 0, desc);
    if (rc != E_OK) return rc;
    (*desc)->assignedIndDA = newDA;
    setInodeDirtyAndVerify(1);
  }
  if (freeDA.nReplicas > 0) (void)deallocDiskAddr(freeDA, -1, 1);
  *unused = fsDiskAddr{};
  return E_OK;
}

Errno FileMetadata::beginFileStep() {
  if (isSnapshotFile()) {
    Errno err = E_OK;
    if (getSnapshotFileP(stripeGroup(), snapId(), 1, &err) == nullptr)
      return err != E_OK ? err : E_SNAP_INODE_FILE;
  }
  LOGASSERT(getDataBytesPerFileBlock() != -1);
  LOGASSERT(ofP->isInodeValid());
  if (inodeDAm != nullptr && inodeDAm->outOfBandUpdate) return refreshInodeFlags(nullptr);
  return E_OK;
}

Errno FileMetadata::repairFile(int flags, FSOperation* opP, unsigned* inodeFlagsOK, BrokenAddrMsg* bamP) {
  OpenFile* f = ofP;
  if (Errno rc = beginFileStep()) return rc;
  RepairHolds holds(f);
  const bool inTraversal = (flags & RPR_IN_TRAVERSAL) != 0;
  int dataFlags, metaFlags;
  repairOptions(*this, flags & ~RPR_IN_TRAVERSAL, &dataFlags, &metaFlags);
  if (dataFlags == 0 && metaFlags == 0) return E_OK;

  LOGASSERT(opP != nullptr && opP->fsOfP == f && opP->fileLockMode == lmXW);
  const uint32_t repaired = repairedMask(dataFlags, metaFlags);
  {
    ThMutexHolder h(&f->objMutex);
    assignedInodeFlags &= ~repaired;
  }
  LockModeEnum got = lmRF;
  f->inodeLk.downgrade_lock_vorle(f, lmXW, lmRF, &got);
  opP->fileLockMode = got;

  RepairRun run{*this, opP, bamP, holds, dataFlags, metaFlags, inTraversal};
  Errno rc = run.checkBuffers();
  if (rc == E_OK) rc = run.repairLeaves();
  if (rc == E_OK) rc = run.repairUpperLevels();
  if (rc == E_OK) rc = clearRepairedFlags(*this, repaired);
  if (rc == E_OK) return run.worst;

  holds.releaseSteps();
  if (const uint32_t back = forcedBackMask(dataFlags, metaFlags); back != 0) {
    if (forceInodeFlags(back, 0, 1) != E_OK && inodeFlagsOK != nullptr) *inodeFlagsOK = 0;
  }
  return rc;
}
