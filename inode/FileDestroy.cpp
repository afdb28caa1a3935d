// Destroying a file whose last link and last user are gone: its leaves and
// their data blocks freed first, then the inode marked deleted under one
// log record (type 27), then the blocks the inode and the upper indirect
// blocks still name freed behind that record, and the cached metadata reset
// to an empty deleted inode.
//
// Every free is queued behind an LSN, so no block is reused before the log
// holds the record that stops it being used. A leaf is unlinked from its
// parent before it and its data go, so a destruction cut short leaves a
// live inode whose tree names nothing freed; a later call goes on.

#include <algorithm>

#include "bufmgr/Buffer.h"
#include "classes/basic/LogAssert.h"
#include "log/LogFile.h"
#include "log/UpdateLogger.h"
#include "inode/IndBlockDesc.h"
#include "inode/IndTreeReplay.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"

FileDestroyCalls fileDestroyCalls{};

namespace {


char* ptrArea(indBlockDesc* d) { return d->bufferP->getDataP() + IndirectBlockHeaderLen; }

void markCleanAndDelete(FileMetadata& m, indBlockDesc* d) {
  if (d->indDirty.fetch_and(~1u) & 1) m.dirtyIndBufs.fetch_sub(1);
  m.deleteIndirectBlock(d);
}

// A log of the descriptor at the file's first pointer keeps its blocks:
// the inode's pointers are dropped instead.
void keepListedLog(FileMetadata& m) {
  indBlockDesc* p = m.pseudoIbdP;
  if (p == nullptr || p->bufferP == nullptr || fileDestroyCalls.isListedLog == nullptr) return;
  StripeGroup* sg = m.stripeGroup();
  const int width = sg->sgDesc.diskAddrSize;
  const int entries = Inode::pointerEntries(sg->sgDesc.inodeSize, width);
  RepDiskAddr first;
  first.getFromArray(ptrArea(p), 0, std::max<int>(m.inode.maxDataReplicas, 1), width);
  if (!fileDestroyCalls.isListedLog(sg, first)) return;
  RepDiskAddr none;
  for (int i = 0; i < entries; i++) none.putIntoArray(ptrArea(p), i, 1, width);
}

Errno beginInodeBracket(FileMetadata& m) {
  for (;;) {
    const Errno rc = m.beginUpdate();
    if (rc != E_STALE) return rc;
    m.inodeDAm->waitForMigrate();
  }
}

}  // namespace

Errno QVSClearXAttrs(StripeGroup* sg, OpenFile* f) {
  const FileMetadata& m = f->metadata;
  if (m.isSnapshotFile() || (m.inode.dmSummary & InodeHeaderRec::DmSummaryHasXAttr) == 0) return E_OK;
  if (fileDestroyCalls.clearXAttrBlock == nullptr) return E_OK;
  const Errno rc = fileDestroyCalls.clearXAttrBlock(sg, f);
  return rc == E_NO_BLOCK_ADDR ? Errno(E_OK) : rc;
}

void FileMetadata::destroyDataBlocks(indBlockDesc* ibdP) {
  StripeGroup* sg = stripeGroup();
  LogFile* lf = sg->lfP;
  int64_t lsn = lf != nullptr ? lf->getLastLsn() : 0;
  // Helper threads may apply a free as soon as they see it.
  if (lf != nullptr && lsn != 0 && fileDestroyCalls.deallocHelpersRunning != nullptr &&
      fileDestroyCalls.deallocHelpersRunning(sg)) {
    ThMutexHolder h(&lf->mutex);
    lf->forceHaveLock(lsn);
  }
  const int width = sg->sgDesc.diskAddrSize;
  const int64_t first = ibdP->getIndex() * dataBlocksPerIndirectBlock;
  int64_t last;
  {
    AVPHolder h;
    last = lastDataBlock;
  }
  for (int i = 0; i < dataBlocksPerIndirectBlock && first + i <= last; i++) {
    fsDiskAddr a;
    static_cast<RepDiskAddr&>(a).getFromArray(ptrArea(ibdP), i, inode.maxDataReplicas, width);
    if (!a.isALLOC()) continue;
    a.nSubblocks = uint8_t(first + i == last && inode.lastBlockSubblocks != 0 ? inode.lastBlockSubblocks
                                                                            : subblocksPerFileBlock);
    deallocDiskAddr(a, lsn, 0);
  }
}

Errno FileMetadata::destroyFile() {
  OpenFile* f = ofP;
  if (!f->isInodeValid()) return E_INVAL;
  if (inode.status() == InodeDeleted) return E_OK;
  StripeGroup* sg = stripeGroup();
  LogFile* lf = sg->lfP;

  if (inode.status() == InodeLogFile && !isSnapshotFile()) {
    LOGASSERT(sg->sgMgrData.isMgr() || sg->isPanicked());
    keepListedLog(*this);
  }
  if (lf != nullptr)
    if (Errno rc = lf->reserve(LogFileDestroy, 0, 1)) return rc;
  bool recordHeld = lf != nullptr;
  indBlockDesc::GetDescriptorReservation(2);
  if (fileDestroyCalls.destroyEvent != nullptr) fileDestroyCalls.destroyEvent(f);
  const Errno xattrRc = QVSClearXAttrs(sg, f);

  Errno rc = E_OK;
  const int L = inode.indirectionLevel();
  // A snapshot file's DITTO blocks belong to a newer version: they are
  // only forgotten.
  if (isSnapshotFile()) discardIndirects(0, INT64_MAX, 1);
  // Leaves in ascending order, each unlinked before it and its data go.
  for (int64_t index = 0; L > INDIRECTION_DIRECT && rc == E_OK;) {
    indBlockDesc* leaf = nullptr;
    if ((rc = accessNextIndBlock(INDLEV_LEAF, index, 1, &leaf)) != E_OK || leaf == nullptr) break;
    const int64_t li = leaf->getIndex();
    index = li + 1;
    LOGASSERT(leaf->assignedIndDA.isALLOC());
    leaf->beingDestroyed = 1;
    releaseIndirectBlock(leaf);
    const Errno prc = updateChildPointer(INDLEV_LEAF, li, RepDiskAddr());
    if ((rc = getIndirectDescriptor(INDLEV_LEAF, li, 0, &leaf, nullptr)) != E_OK) break;
    leaf->beingDestroyed = 0;
    if (prc != E_OK) {
      rc = prc;
      releaseIndirectBlock(leaf);
      break;
    }
    // A leaf that cannot be read keeps its data blocks allocated.
    if (makeIndBufferValid(leaf) == E_OK) destroyDataBlocks(leaf);
    if (lf != nullptr && (rc = leaf->logger.doneUpdate(1)) != E_OK) {
      releaseIndirectBlock(leaf);
      break;
    }
    deallocDiskAddr(leaf->assignedIndDA, -1, 1);
    leaf->assignedIndDA = fsDiskAddr{};
    markCleanAndDelete(*this, leaf);
  }

  // The logged step: the inode deleted.
  int64_t lsn = 0;
  if (rc == E_OK && lf != nullptr) rc = beginInodeBracket(*this);
  if (rc == E_OK) {
    const int oldStatus = inode.status();
    uint64_t version;
    {
      AVPHolder h;
      version = ++inode.objectVersion;
    }
    inode.setStatus(InodeDeleted);
    setInodeDirtyAndVerify(1);
    if (lf != nullptr) {
      rc = lf->append(LogFileDestroy, singleRecord, LogFile::AppendReserved, 0, &lsn,
                      FileDestroyLogFormat, &inodeDAm->recDA, int16_t(inodeDAm->nSectors),
                      int64_t(version), inode.generation);
      if (rc != E_OK) {
        inode.setStatus(oldStatus);
        {
          AVPHolder h;
          inode.objectVersion--;
        }
        inodeLoggerP->cancelUpdate();
      } else {
        recordHeld = false;
        inodeLoggerP->endUpdate(lsn, lsn, 1);
      }
    }
  }

  if (rc == E_OK && L == INDIRECTION_DIRECT) {
    LOGASSERT(pseudoIbdP != NULL && pseudoIbdP->lk.status == lkValid);
    indBlockDesc* p = pseudoIbdP;
    if ((rc = p->lockLX(true)) == E_OK) {
      destroyDataBlocks(p);
      p->unlockLX();
    }
  }

  // The upper blocks, freed behind the record that unlinks them.
  for (int lev = 2; rc == E_OK && lev <= L; lev++) {
    for (int64_t index = 0; rc == E_OK;) {
      indBlockDesc* d = nullptr;
      if ((rc = accessNextIndBlock(lev, index, 1, &d)) != E_OK || d == nullptr) break;
      index = d->getIndex() + 1;
      if (lf != nullptr && (rc = d->logger.doneUpdate(1)) != E_OK) {
        releaseIndirectBlock(d);
        break;
      }
      if (d->assignedIndDA.isALLOC()) {
        deallocDiskAddr(d->assignedIndDA, std::max(lsn, d->logger.doneLsn), 1);
        d->assignedIndDA = fsDiskAddr{};
      } else {
        LOGASSERT(d == pseudoIbdP);
      }
      markCleanAndDelete(*this, d);
    }
  }

  if (rc == E_OK) {
    {
      ThMutexHolder hold(&f->objMutex);
      {
        AVPHolder avp;
        inode.fileSize = 0;
        inode.nFullBlocks = 0;
        lastDataBlock = -1;
      }
      inode.levelStatus = uint8_t(InodeLevelNone << InodeHeaderRec::InodeLevelShift | InodeDeleted);
      fragmentSubblocks = 0;
      inode.lastBlockSubblocks = 0;
      clearInodeFlags();
      allocAsMetadata = 0;
    }
    fragmentChanged = 0;
    if (indBlockDesc* p = pseudoIbdP; p != nullptr && p->lockLX(true) == E_OK) {
      p->assignedIndDA = fsDiskAddr{};
      markCleanAndDelete(*this, p);
    }
    inodeStatusFieldChangeLSN = lsn;
  }

  indBlockDesc::ReleaseDescriptorReservation(2);
  if (recordHeld) lf->releaseReservation(LogFileDestroy, 0, 1);
  return rc != E_OK ? rc : xattrRc;
}
