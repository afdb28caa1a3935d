// A file's replication factors changed on request, the placement strictness
// new blocks of the file get, the highest done LSN of its cleaned buffers,
// the inode's update bracket, the link count, and the disk addresses its
// cached metadata holds.

#include "classes/basic/LogAssert.h"
#include "bufmgr/Buffer.h"
#include "log/UpdateLogger.h"
#include "inode/IndBlockDesc.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"

namespace {

// Fills the caller's optional report and yields E_INVAL, so a failed check can explain itself and
// leave in one return statement.
Errno reason(FileMetadata::ReasonCodeInfo* r, int code, int v1, int v2) {
  if (r != nullptr) *r = {code, v1, v2};
  return E_INVAL;
}

}  // namespace

// Works under the flush flag in a fixed order: fill in defaults, check everything, mark a
// non-empty file for repair, then store the factors. Nothing in the inode changes until every
// check has passed.
Errno FileMetadata::changeReplicationFactors(int currentData, int maxData, int currentMeta, int maxMeta,
                                             ReasonCodeInfo* reasonP) {
  LOGASSERT(ofP->isInodeValid());
  if (Errno rc = ofP->AcquireFlushFlag(0, 0)) return rc;
  // Gives the flush flag back on every return below, the early refusals included.
  struct Release {
    OpenFile* f;
    ~Release() { f->ReleaseFlushFlag(0); }
  } release{ofP};
  const int curData = inode.currentDataReplicas, curMaxData = inode.maxDataReplicas;
  const int curMeta = inode.currentMetadataReplicas, curMaxMeta = inode.maxMetadataReplicas;
  // Zero keeps the present value: with data factors 1 of 2, the arguments currentData 2 and
  // maxData 0 end as 2 of 2.
  if (currentData == 0) currentData = curData;
  if (maxData == 0) maxData = curMaxData;
  if (currentMeta == 0) currentMeta = curMeta;
  if (maxMeta == 0) maxMeta = curMaxMeta;
  if (currentData == curData && maxData == curMaxData && currentMeta == curMeta && maxMeta == curMaxMeta)
    return E_OK;
  StripeGroup* sg = stripeGroup();
  const StripeGroupDesc& d = sg->sgDesc;
  const int allowed = d.maxAllowedReplicas;
  int64_t size;
  {
    AVPHolder a;
    size = inode.fileSize;
  }
  const bool maximaChange = maxData != curMaxData || maxMeta != curMaxMeta;
  if (maxData < 1 || maxData > allowed) return reason(reasonP, 4, 1, allowed);
  if (maxMeta < 1 || maxMeta > allowed) return reason(reasonP, 2, 1, allowed);
  // The maxima set how many address slots each block takes in the inode and indirect blocks, so
  // they may change only while the file is empty; otherwise existing pointers would be read at
  // wrong positions.
  if (maximaChange && size != 0) return reason(reasonP, 5, 0, 0);
  if (currentData < 1) return reason(reasonP, 3, 1, maxData);
  // The blame depends on what the caller changed. With two data replicas kept and maxData lowered
  // to 1, the maximum is at fault: code 4, range 2 to allowed. A newly requested currentData above
  // the maximum gives code 3.
  if (currentData > maxData)
    return currentData == curData ? reason(reasonP, 4, currentData, allowed) : reason(reasonP, 3, 1, maxData);
  if (currentMeta < 1) return reason(reasonP, 1, 1, maxMeta);
  if (currentMeta > maxMeta)
    return currentMeta == curMeta ? reason(reasonP, 2, currentMeta, allowed) : reason(reasonP, 1, 1, maxMeta);
  if (currentData > d.nDataFailureGroups || currentMeta > d.nMetadataFailureGroups)
    return reason(reasonP, 6, d.nMetadataFailureGroups, d.nDataFailureGroups);

  RankedMutex<RankCacheObj>& mu = static_cast<CacheObj*>(ofP)->objMutex;
  if (size != 0) {
    // The blocks keep their old replicas until the next restripe mends
    // them: the file is marked for it.
    {
      ThMutexHolder h(&mu);
      uint8_t bits = InodeFlagIllReplicated | InodeFlagUnbalanced;
      if (currentData < curData || currentMeta < curMeta) bits |= InodeFlagExposed;
      inode.blockCodeFlags |= bits;
      // strictAlloc reads this copy of the flags, not blockCodeFlags, so both are updated under
      // the one mutex.
      assignedInodeFlags |= flagsToMask(bits);
    }
    setInodeDirtyAndVerify(0);
  }
  {
    ThMutexHolder h(&mu);
    inode.currentDataReplicas = uint8_t(currentData);
    inode.currentMetadataReplicas = uint8_t(currentMeta);
    if (maximaChange) {
      LOGASSERT(inode.fileSize == 0);
      inode.maxDataReplicas = uint8_t(maxData);
      inode.maxMetadataReplicas = uint8_t(maxMeta);
      // These four counts must change together with the maxima: recordIncoreMetadata multiplies
      // the two to find a block's slots.
      const IndGeometry g =
          IndGeometry::of(inode.indirectionLevel(), Inode::pointerEntries(d.inodeSize, d.diskAddrSize),
                          (d.indirectBlockSize - IndirectBlockHeaderLen) / d.diskAddrSize, maxData, maxMeta);
      dataPtrsPerInode = g.dataPtrsPerInode;
      indPtrsPerInode = g.indPtrsPerInode;
      dataBlocksPerIndirectBlock = g.dataBlocksPerIndirectBlock;
      indPtrsPerIndirectBlock = g.indPtrsPerIndirectBlock;
    }
  }
  newCtime();
  if (size != 0) return writeInode(nullptr, 0);
  return E_OK;
}

// The order of the tests matters: changeReplicationFactors marks a file both ill-replicated and
// unbalanced, and the result is then 0, not 1.
int FileMetadata::strictAlloc() const {
  const uint32_t f = assignedInodeFlags;
  if (f & (InodeMaskExposed | InodeMaskIllReplicated)) return 0;
  if (f & InodeMaskUnbalanced) return 1;
  return 2;
}

// The value only rises; a smaller LSN arriving later is ignored.
void FileMetadata::updateMaxStolenDoneLsn(int64_t lsn) {
  AVPHolder h;
  if (lsn > lastLoggedUpdateLsn) lastLoggedUpdateLsn = lsn;
}

// A migrating inode block is refused before the logger is called, so E_STALE leaves no bracket
// open.
Errno FileMetadata::beginUpdate() {
  if (inodeDAm != nullptr && inodeDAm->isMigrating()) return E_STALE;
  return inodeLoggerP->beginUpdate(stripeGroup()->lfP, FileInodeBlock, inodeDAm, nullptr, 0);
}

void FileMetadata::setNlink(uint16_t n) {
  inode.nlink = n;
  newCtime();
}

// Reports each cached descriptor's own address, and also the pointers inside its buffer when that
// is dirty. A failed lock ends the walk, with earlier reports already delivered.
Errno FileMetadata::recordIncoreMetadata(StripeGroup* sg, IncoreReport report, void* arg) {
  if (!ofP->isInodeValid()) return E_OK;
  const int width = sg->sgDesc.diskAddrSize;
  // Rounds up: a 20000-byte block with 8192-byte subblocks counts as 3.
  const int indSubblocks = (sg->sgDesc.indirectBlockSize + sg->sgDesc.subblockSize - 1) / sg->sgDesc.subblockSize;
  acquireIndAccessFlag();
  CacheObj* of = ofP;
  Errno rc = E_OK;
  of->objMutex.acquire();
  indBlockIterator it;
  it.ibReset(&indBlockList, &indListChangeCount);
  while (indBlockDesc* d = it.ibNext()) {
    // Both mutexes are dropped before waiting for the descriptor's lock; the iterator's hold keeps
    // the descriptor meanwhile.
    d->objMutex.release();
    of->objMutex.release();
    rc = d->lockLX(true);
    d->objMutex.acquire();
    d->cacheObjReleM();  // the iterator's hold
    if (rc != E_OK) {
      // The release after the loop expects this mutex held, on this exit too.
      of->objMutex.acquire();
      break;
    }
    if (d->assignedIndDA.isALLOC()) report(sg, d->assignedIndDA, indSubblocks, arg);
    if (d->lk.status == lkValid && d->bufferP != nullptr && (d->indDirty.load() & 1)) {
      const int lev = d->getIndLevel();
      const int fileLevel = inode.indirectionLevel();
      const bool leaf = lev == INDLEV_LEAF;
      // A direct file's pointers are data pointers in the inode; at the file's top level they are
      // the inode's indirect pointers; below that they sit in indirect blocks.
      const int n = fileLevel == INDIRECTION_DIRECT ? dataPtrsPerInode
                    : lev == fileLevel             ? indPtrsPerInode
                    : leaf                         ? dataBlocksPerIndirectBlock
                                                   : indPtrsPerIndirectBlock;
      const int reps = leaf ? inode.maxDataReplicas : inode.maxMetadataReplicas;
      const int subblocks = leaf ? subblocksPerFileBlock : indSubblocks;
      DiskAddrContainer c;
      c.init(d->bufferP->getDataP() + IndirectBlockHeaderLen, width, n * reps);
      for (int i = 0; i < n; i++) {
        RepDiskAddr a;
        // Entry i owns reps adjacent slots: with two replicas, entry 3 uses slots 6 and 7. Special
        // addresses are left out.
        for (int k = 0; k < reps; k++)
          if (!c[i * reps + k].isSpecial()) a.append(c[i * reps + k]);
        if (!a.isALLOC()) continue;
        const int64_t block = d->getIndex() * int64_t(n) + i;
        // Only in a leaf is this a data block number: index 3 with 100 entries and i 5 gives 305.
        // A zero lastBlockSubblocks means the full block size is reported.
        const bool last = leaf && block == lastDataBlock && inode.lastBlockSubblocks != 0;
        report(sg, a, last ? inode.lastBlockSubblocks : subblocks, arg);
      }
    }
    d->unlockLX();
    of->objMutex.acquire();
  }
  of->objMutex.release();
  releaseIndAccessFlag();
  return rc;
}
