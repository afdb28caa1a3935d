// Changes of data-block addresses of a user file: one pointer, a batch of
// pointers in one leaf as the metanode receives them, and two pointers
// under one compound log group.
//
// On the metanode a change is logged ahead: log room is reserved before
// any descriptor or bracket is taken, so that no append waits for space
// while the brackets hold the blocks; the leaf's and the inode's brackets
// open, the pointer is stored, the pointer record (kind begin) and the
// size record (kind end) are appended and the brackets end with their
// LSNs. Any other node changes its cached leaf and queues the change for
// the metanode.

#include <cstring>

#include "bufmgr/Buffer.h"
#include "classes/basic/LogAssert.h"
#include "inode/IndBlockDesc.h"
#include "inode/IndTreeLogging.h"
#include "inode/IndTreeReplay.h"
#include "openfile/OpenFile.h"
#include "pagemgr/StoragePool.h"
#include "stripe/StripeGroup.h"

namespace {

using indtree::Brackets;
using indtree::indSectors;
using indtree::Reserved;

// Room that must be left in a batch record's entries for one more.
constexpr int BatchEntryRoom = 32;
constexpr int BatchPtrnumBytes = 4;

bool deleted(const FileMetadata& m) { return m.inode.status() == InodeDeleted; }

// A leaf that stands for the inode's pointers still has the inode-sized
// buffer; a pointer beyond them needs a full-size one, the old pointers
// kept.
Errno growPseudoLeaf(FileMetadata& m, indBlockDesc* d, int64_t b, bool noWait) {
  if (d->getIndex() != 0 || b < m.dataPtrsPerInode) return E_OK;
  if (d->bufferP != nullptr && d->bufferP->getMemArea() == bufmgr::Buffer::areaPagePool) return E_OK;
  if (noWait) return E_MUST_WAIT;
  return m.getIndirectBuffer(d, 0, 1);
}

// The full blocks of the live file system counted in nFullBlocks: each
// replica of a full allocated block is one. checkNotMn: a count that would
// go negative stays, on a node that is not the metanode alone.
void countFullBlocks(FileMetadata& m, const fsDiskAddr& was, const fsDiskAddr& now, bool checkNotMn) {
  if (m.isSnapshotFile()) return;
  const auto full = [&](const fsDiskAddr& a) { return a.isALLOC() && a.nSubblocks == m.subblocksPerFileBlock; };
  if (full(was)) {
    bool dirty = false;
    {
      AVPHolder h;
      if (m.inode.nFullBlocks < was.nReplicas) {
        if (checkNotMn) LOGASSERT(m.ofP->mnodeStatusIs(NOT_MN));
      } else {
        m.inode.nFullBlocks -= was.nReplicas;
        dirty = true;
      }
    }
    if (dirty) m.setInodeDirtyAndVerify(0);
  }
  if (full(now)) {
    {
      AVPHolder h;
      m.inode.nFullBlocks += now.nReplicas;
    }
    m.setInodeDirtyAndVerify(0);
  }
}

// The pointer record of block b at leaf d, of kind k: 32 in the inode
// (objectVersion raised first), 40 in an indirect block.
Errno appendPointerRecord(FileMetadata& m, indBlockDesc* d, int64_t b, const fsDiskAddr& addr,
                          CompoundLogRecordKind k, Reserved& r32, Reserved& r40, int64_t* lsn) {
  StripeGroup* sg = m.stripeGroup();
  LogFile* lf = sg->lfP;
  const int replicas = m.inode.maxDataReplicas;
  if (m.inode.indirectionLevel() == INDIRECTION_DIRECT) {
    LOGASSERT(b < m.dataPtrsPerInode);
    LOGASSERT(m.inodeDAm != NULL && m.inodeDAm->recDA.isALLOC());
    LOGASSERT(replicas >= 1 && replicas <= MAX_REPLICAS);
    uint64_t version;
    {
      AVPHolder h;
      version = ++m.inode.objectVersion;
    }
    m.setInodeDirtyAndVerify(0);
    const Errno rc = lf->append(LogFilePtrChange1, k, LogFile::AppendReserved, 0, lsn, FilePtrLogFormat,
                                &m.inodeDAm->recDA, int(m.inodeDAm->nSectors), int64_t(version), uint32_t(b),
                                replicas, static_cast<const RepDiskAddr*>(&addr));
    if (rc == E_OK) r32.used();
    return rc;
  }
  const int64_t ptrnum = b - d->getIndex() * int64_t(m.dataBlocksPerIndirectBlock);
  LOGASSERT(d->assignedIndDA.isALLOC());
  LOGASSERT(ptrnum >= 0 && ptrnum < m.indFanout(INDLEV_LEAF));
  const Errno rc =
      lf->append(LogSnapIndirectPtrChange1, k, LogFile::AppendReserved, 0, lsn, SnapIndPtrLogFormat,
                 &d->assignedIndDA, indSectors(sg->sgDesc), m.inodeNumber(), uint32_t(m.snapId()),
                 &m.inodeDAm->recDA, d->getIndLevel(), d->getIndex(), uint32_t(ptrnum), replicas,
                 static_cast<const RepDiskAddr*>(&addr));
  if (rc == E_OK) r40.used();
  return rc;
}

// The size record ending the group (with bumpIfDirty, objectVersion raised
// first when the inode is dirty); the synched snapshot id's LSN taken from
// it when due.
Errno appendSizeRecord(FileMetadata& m, int64_t size, bool bumpIfDirty, Reserved& r43, int64_t* lsn) {
  LogFile* lf = m.stripeGroup()->lfP;
  uint64_t version;
  int64_t full;
  {
    AVPHolder h;
    if (bumpIfDirty && m.inodeDirtyCount.load() != 0) m.inode.objectVersion++;
    version = m.inode.objectVersion;
    full = m.inode.nFullBlocks;
  }
  const Errno rc = lf->append(LogSnapFileSizeChange, endCompound, LogFile::AppendReserved, 0, lsn,
                              SnapFileSizeLogFormat, &m.inodeDAm->recDA, int(m.inodeDAm->nSectors),
                              int64_t(version), size, full, uint32_t(m.inode.lastBlockSubblocks),
                              uint32_t(m.inode.fileModifiedSnapId));
  if (rc != E_OK) return rc;
  r43.used();
  if (m.synchedFileModifiedSnapId < m.inode.fileModifiedSnapId && m.synchedFileModifiedSnapIdLsn == 0)
    m.synchedFileModifiedSnapIdLsn = uint64_t(*lsn);
  return E_OK;
}

// The size the record carries: freeing the last block ends the file at its
// block boundary.
int64_t loggedSize(FileMetadata& m, bool freesLast) {
  AVPHolder h;
  return freesLast ? m.lastDataBlock * int64_t(m.dataBytesPerFileBlock) : m.inode.fileSize;
}
bool freesLastBlock(FileMetadata& m, int64_t b, const fsDiskAddr& addr) {
  if (!addr.isNULL()) return false;
  AVPHolder h;
  return b == m.lastDataBlock;
}

}  // namespace

Errno FileMetadata::pushIndirectUpdate(int64_t blockNum, const fsDiskAddr& newDiskAddr, int) {
  ThMutexHolder h(&indirectUpdateChainMutex);
  if (indirectUpdateChainP == nullptr) indirectUpdateMergeWasInProgress = 0;
  // A full queue goes to the metanode first: no message carries more. (A
  // node that became the metanode meanwhile keeps its queue.)
  if (dirtyIndirectUpdates >= MaxIndirectUpdatesPerMessage) {
    indirectUpdateChainMutex.release();
    const Errno rc = mnUpdateSomeDataBlockDiskAddrs(0, INT64_MAX, 0);
    indirectUpdateChainMutex.acquire();
    if (rc != E_OK) return rc;
  }
  IndirectUpdateBatch* tail = indirectUpdateChainTailP;
  if (tail == nullptr || tail->nEntries >= IndirectUpdatesPerBatch) {
    auto* b = static_cast<IndirectUpdateBatch*>(
        sharedAlloc(sizeof(IndirectUpdateBatch), mdShort, muFsIndBlockDesc));
    if (b == nullptr) return E_NOMEM;
    b->next = nullptr;
    b->nEntries = 0;
    if (tail == nullptr) indirectUpdateChainP = b;
    else tail->next = b;
    indirectUpdateChainTailP = tail = b;
  }
  IndirectUpdate& e = tail->entries[tail->nEntries++];
  e.state = 0;
  e.version = 0;
  e.blockNum = blockNum;
  e.newDiskAddr = newDiskAddr;
  dirtyIndirectUpdates++;
  return E_OK;
}

Errno FileMetadata::updateDataBlockDiskAddr(int64_t blockNum, const fsDiskAddr* oldDiskAddrP,
                                            const fsDiskAddr& newDiskAddr, int options,
                                            indBlockDesc* ibdP) {
  OpenFile* f = ofP;
  LogFile* lf = stripeGroup()->lfP;
  const bool accessed = ibdP == nullptr;
  bool logging = false;
  Reserved r32, r40, r43;
  indBlockDesc* d = ibdP;
  if (accessed) {
    logging = ((options & UDA_AS_MNODE) || f->mnodeStatusIs(ACTIVE_MN)) && !deleted(*this);
    for (;;) {
      if (logging) {
        if (Errno rc = r32.take(lf, LogFilePtrChange1, 1)) return rc;
        if (Errno rc = r40.take(lf, LogSnapIndirectPtrChange1, 1)) return rc;
        if (Errno rc = r43.take(lf, LogSnapFileSizeChange, 1)) return rc;
      }
      if (Errno rc = accessIndirectBlock(blockNum, options | AIB_VALID | AIB_CREATE, &d)) return rc;
      // Became the metanode while the access waited: logged after all.
      if (!logging && f->mnodeStatusIs(ACTIVE_MN) && !deleted(*this)) {
        releaseIndirectBlock(d);
        d = nullptr;
        logging = true;
        continue;
      }
      break;
    }
  }
  const bool writeLog = logging && lf != nullptr;
  Brackets br;
  Errno rc = growPseudoLeaf(*this, d, blockNum, (options & UDA_NOWAIT) != 0);
  if (rc == E_OK && accessed && !(options & UDA_AS_MNODE) && f->mnodeStatusIs(NOT_MN | BECOMING_MN))
    rc = pushIndirectUpdate(blockNum, newDiskAddr, options);
  if (rc == E_OK && writeLog) rc = br.begin(*this, inode.indirectionLevel() == INDIRECTION_DIRECT ? nullptr : d);
  int changed = 0;
  if (rc == E_OK) {
    fsDiskAddr oldDiskAddrFound;
    {
      ThMutexHolder h(&f->objMutex);
      setDataBlockDiskAddr(d, blockNum, newDiskAddr, unsigned(options & UDA_AS_MNODE), &oldDiskAddrFound,
                           &changed);
    }
    LOGASSERT(oldDiskAddrP == NULL || (oldDiskAddrFound.nSubblocks == oldDiskAddrP->nSubblocks &&
                                       oldDiskAddrFound.compAddr(*oldDiskAddrP)));
    if (changed) countFullBlocks(*this, oldDiskAddrFound, newDiskAddr, true);
  }
  if (rc == E_OK && changed && writeLog) {
    int64_t lsn1 = 0, lsn2 = 0;
    rc = appendPointerRecord(*this, d, blockNum, newDiskAddr, beginCompound, r32, r40, &lsn1);
    if (rc == E_OK)
      rc = appendSizeRecord(*this, loggedSize(*this, freesLastBlock(*this, blockNum, newDiskAddr)), true, r43,
                            &lsn2);
    if (rc == E_OK) {
      LOGASSERT(d->indDirty.load() & 1);
      br.end(lsn1, lsn2);
    }
  }
  br.cancel();
  if (accessed && d != nullptr) releaseIndirectBlock(d);
  return rc;
}

Errno FileMetadata::updateDataBlockDiskAddrBatch(IndirectUpdate* const* updates, int* nextIndex,
                                                 int lastIndex) {
  OpenFile* f = ofP;
  StripeGroup* sg = stripeGroup();
  LogFile* lf = sg->lfP;
  const int width = sg->sgDesc.diskAddrSize;
  int i = *nextIndex;
  if (i > lastIndex) return E_OK;
  Reserved r49, r43;
  if (Errno rc = r49.take(lf, LogSnapIndirectBatchPtrChange, 1, IndBatchEntryBytesMax)) return rc;
  if (Errno rc = r43.take(lf, LogSnapFileSizeChange, 1)) return rc;
  indBlockDesc* d = nullptr;
  if (Errno rc = accessIndirectBlock(updates[i]->blockNum, AIB_VALID | AIB_CREATE, &d)) return rc;
  Brackets br;
  Errno rc = growPseudoLeaf(*this, d, updates[i]->blockNum, false);
  if (rc == E_OK && lf != nullptr) rc = br.begin(*this, d);
  if (rc != E_OK) {
    releaseIndirectBlock(d);
    return rc;
  }
  const int64_t first = d->getIndex() * int64_t(dataBlocksPerIndirectBlock);
  const int64_t last = first + dataBlocksPerIndirectBlock - 1;
  char entries[IndBatchEntryBytesMax];
  int len = 0, count = 0;
  for (; i <= lastIndex; i++) {
    const int64_t b = updates[i]->blockNum;
    if (b < first || b > last || IndBatchEntryBytesMax - len < BatchEntryRoom) break;
    const fsDiskAddr addr = updates[i]->newDiskAddr;
    fsDiskAddr found;
    int changed = 0;
    {
      ThMutexHolder h(&f->objMutex);
      setDataBlockDiskAddr(d, b, addr, 0, &found, &changed);
    }
    if (!changed) continue;
    countFullBlocks(*this, found, addr, false);
    LOGASSERT(d->assignedIndDA.isALLOC());
    const uint32_t ptrnum = uint32_t(b - first);
    memcpy(entries + len, &ptrnum, BatchPtrnumBytes);
    const int n = static_cast<const RepDiskAddr&>(addr).exportDA(entries + len + BatchPtrnumBytes,
                                                                 IndBatchEntryBytesMax - len - BatchPtrnumBytes, width);
    LOGASSERT(n > 0);
    len += BatchPtrnumBytes + n;
    count++;
  }
  if (count > 0 && lf != nullptr) {
    LOGASSERT(inodeDirtyCount.load() != 0);
    {
      AVPHolder h;
      inode.objectVersion++;
    }
    int64_t lsn1 = 0, lsn2 = 0;
    rc = lf->append(LogSnapIndirectBatchPtrChange, beginCompound, LogFile::AppendReserved, len, &lsn1,
                    SnapIndBatchLogFormat, &d->assignedIndDA, indSectors(sg->sgDesc), inodeNumber(),
                    uint32_t(snapId()), &inodeDAm->recDA, d->getIndLevel(), d->getIndex(),
                    int(inode.maxDataReplicas), count, len, entries);
    if (rc == E_OK) {
      r49.used();
      rc = appendSizeRecord(*this, loggedSize(*this, false), false, r43, &lsn2);
    }
    if (rc == E_OK) {
      LOGASSERT(d->indDirty.load() & 1);
      br.end(lsn1, lsn2);
    }
  }
  br.cancel();
  releaseIndirectBlock(d);
  *nextIndex = i;
  return rc;
}

Errno FileMetadata::doubleUpdateDiskAddr(OpenFile* of1P, int64_t blockNum1, fsDiskAddr oldAddr1,
                                         fsDiskAddr newAddr1, OpenFile* of2P, int64_t blockNum2,
                                         fsDiskAddr oldAddr2, fsDiskAddr newAddr2, int64_t* lsnP) {
  LOGASSERT(of1P->isInodeValid());
  LOGASSERT(of2P->isInodeValid());
  FileMetadata& m1 = of1P->metadata;
  FileMetadata& m2 = of2P->metadata;
  const bool sameFile = of1P == of2P;
  const bool live1 = !m1.isSnapshotFile();
  LogFile* lf = m1.stripeGroup()->lfP;
  Reserved r32, r40, r43;
  if (Errno rc = r32.take(lf, LogFilePtrChange1, 2)) return rc;
  if (Errno rc = r40.take(lf, LogSnapIndirectPtrChange1, 2)) return rc;
  if (live1) {
    if (Errno rc = r43.take(lf, LogSnapFileSizeChange, 1)) return rc;
  }
  indBlockDesc::GetDescriptorReservation(2);
  const int64_t per = m2.dataBlocksPerIndirectBlock > 0 ? m2.dataBlocksPerIndirectBlock : 1;
  const bool differentIndirects = !sameFile || blockNum1 / per != blockNum2 / per;
  indBlockDesc* d1 = nullptr;
  indBlockDesc* d2 = nullptr;
  Brackets br;
  Errno rc = m1.intendModifyIndirect(blockNum1, 0);
  if (rc == E_OK && differentIndirects) rc = m2.intendModifyIndirect(blockNum2, 0);
  if (rc == E_OK) rc = m1.accessIndirectBlock(blockNum1, AIB_VALID, &d1);
  if (rc == E_OK) rc = growPseudoLeaf(m1, d1, blockNum1, false);
  if (rc == E_OK && differentIndirects) {
    rc = m2.accessIndirectBlock(blockNum2, AIB_VALID, &d2);
    if (rc == E_OK) rc = growPseudoLeaf(m2, d2, blockNum2, false);
  }
  indBlockDesc* leaf2 = differentIndirects ? d2 : d1;
  const auto leafOf = [](FileMetadata& m, indBlockDesc* d) {
    return m.inode.indirectionLevel() == INDIRECTION_DIRECT ? nullptr : d;
  };
  while (rc == E_OK && lf != nullptr) {
    rc = br.tryBegin(m1, leafOf(m1, d1), sameFile && differentIndirects ? leafOf(m1, d2) : nullptr);
    if (rc == E_OK && !sameFile) rc = br.tryBegin(m2, leafOf(m2, d2), nullptr);
    if (rc != E_STALE) break;
    br.cancel();
    rc = E_OK;
  }
  int64_t lsn1 = 0, lsn2 = 0;
  int changed1 = 0, changed2 = 0;
  if (rc == E_OK) {
    fsDiskAddr found1, found2;
    m1.setDataBlockDiskAddr(d1, blockNum1, newAddr1, 0, &found1, &changed1);
    m2.setDataBlockDiskAddr(leaf2, blockNum2, newAddr2, 0, &found2, &changed2);
    if (changed1) countFullBlocks(m1, found1, newAddr1, false);
    if (changed2) countFullBlocks(m2, found2, newAddr2, false);
  }
  if (rc == E_OK && lf != nullptr) {
    LOGASSERT(m1.inode.indirectionLevel() != INDIRECTION_DIRECT || !sameFile || !differentIndirects);
    rc = appendPointerRecord(m1, d1, blockNum1, newAddr1, beginCompound, r32, r40, &lsn1);
    if (rc == E_OK)
      rc = appendPointerRecord(m2, leaf2, blockNum2, newAddr2, live1 ? continueCompound : endCompound, r32, r40,
                               &lsn2);
    // Only a version that a record carries is raised: replay applies an
    // inode record exactly one version ahead of the inode.
    if (rc == E_OK && live1) {
      const bool freesLast = freesLastBlock(m1, blockNum1, newAddr1) || freesLastBlock(m1, blockNum2, newAddr2);
      rc = appendSizeRecord(m1, loggedSize(m1, freesLast), true, r43, &lsn2);
    }
    if (rc == E_OK) br.end(lsn1, lsn2);
  }
  if (rc == E_OK) {
    *lsnP = lsn2;
    // Inside one file an old block may stay in the file at the other
    // position (a move): only one that neither pointer now holds goes.
    if (sameFile) {
      const auto kept = [&](const fsDiskAddr& a) { return a.compAddr(newAddr1) || a.compAddr(newAddr2); };
      if (changed1 && !kept(oldAddr1)) m1.deallocDiskAddr(oldAddr1, lsn2, 0);
      if (changed2 && !kept(oldAddr2) && !(changed1 && oldAddr2.compAddr(oldAddr1)))
        m1.deallocDiskAddr(oldAddr2, lsn2, 0);
    }
  }
  br.cancel();
  if (d2 != nullptr) m2.releaseIndirectBlock(d2);
  if (d1 != nullptr) m1.releaseIndirectBlock(d1);
  indBlockDesc::ReleaseDescriptorReservation(2);
  return rc;
}
