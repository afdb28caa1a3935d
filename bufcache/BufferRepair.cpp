// Replica repair of a cached data block: the replicas that PrepareRepair
// decides on are filled from the cache when it holds the whole block, else
// copied on disk; the new address is committed and the dropped replicas
// freed. Replicas allocated here never outlive a repair that fails. The
// filling and the commit serve the defragmentation's moves too.

#include <algorithm>

#include "bufmgr/Buffer.h"
#include "bufmgr/PageAllocator.h"
#include "classes/basic/LogAssert.h"
#include "fs/DiskAddrFormat.h"
#include "bufcache/BufferDesc.h"
#include "openfile/OpenFile.h"
#include "inode/ReplicaRepair.h"
#include "stripe/StripeGroup.h"

namespace {

// The block from `from` into the scratch buffer and out to `to`.
Errno copyReplicas(StripeGroup* sg, const fsDiskAddr& from, const fsDiskAddr& to,
                   bufmgr::Buffer** scratch, Errno* readError, int inode, long long block) {
  *readError = E_OK;
  const int sub = sg->sgDesc.subblockSize;
  const int blockBytes = std::max(sub * sg->sgDesc.subblocksPerFullBlock,
                                  std::max(from.nSubblocks, to.nSubblocks) * sub);
  if (*scratch != nullptr && (*scratch)->getDataLen() < blockBytes) {
    delete *scratch;
    *scratch = nullptr;
  }
  if (*scratch == nullptr) {
    *scratch = bufmgr::newBuffer(blockBytes, BufData, bufmgr::BufferStealFunctionIndex(1), nullptr, 0, 1);
    if (*scratch == nullptr) return E_NOMEM;
  }
  char* data = (*scratch)->getDataP();
  const int len = (*scratch)->getDataLen();
  const int spsb = sg->sgDesc.sectorsPerSubblock;
  if (from.nSubblocks * sg->sgDesc.subblockSize > len) return E_INVAL;
  if (Errno rc = sg->readRepDAData(from, from.nSubblocks * spsb, data, len, 1, nullptr, nullptr, 0,
                                   inode, block)) {
    *readError = rc;
    return rc;
  }
  return sg->writeRepDAData(to, to.nSubblocks * spsb, data, len, 5, 0, inode, block);
}

bool allOnEmptiedDisks(StripeGroup* sg, const fsDiskAddr& a) {
  for (int r = 0; r < a.nReplicas; r++) {
    const int i = SGDescriptor::diskIndexOf(a.addrs[r]);
    if (i < 0 || i >= sg->sgDesc.nDiskDataItems || sg->sgDesc.diskDataPP[i] == nullptr) return false;
    if (sg->sgDesc.diskDataPP[i]->status != DiskBeingEmptied) return false;
  }
  return a.nReplicas > 0;
}

// A write that reached none of the replicas written counts as a missed
// update of the block (217) when the block keeps other replicas and every
// replica missed lies on a disk marked down: the inode's missed-update flag
// has them rewritten when their disks come back. A replica whose write
// failed on a disk still up would be read as the block: the repair fails.
Errno missedOnDownDisks(StripeGroup* sg, Errno rc, const fsDiskAddr& newDA, const fsDiskAddr& written) {
  if (rc != E_TOO_MANY_UNAVAIL || newDA.nReplicas <= written.nReplicas) return rc;
  for (int r = 0; r < written.nReplicas; r++)
    if (!sg->diskIsDown(SGDescriptor::diskIndexOf(written.addrs[r]))) return rc;
  return E_DISK_DOWN;
}

}  // namespace

Errno BufferDesc::fillNewReplicas(const fsDiskAddr& oldDA, const fsDiskAddr& newDA,
                                  const fsDiskAddr& copyDA, bufmgr::Buffer** scratch, int flags,
                                  fsDiskAddr* lost, bool* givenUp) {
  *givenUp = false;
  StripeGroup* sg = sgP;
  FileMetadata& m = ofP->metadata;
  auto missed = [&]() { return m.logMissingUpdate(InodeMaskDataUpdateMiss, 0); };
  const bool copyUsable = copyDA.isALLOC();
  if (!(isDirty() || copyUsable) || isPrealloc(newDA)) return E_OK;
  const bool haveData = dataValid && dataBufP != nullptr && blockOffset + bufferOffset == 0 &&
                        windowEnd() >= newDA.nSubblocks * sg->sgDesc.subblockSize;
  Errno rc = E_OK;
  if (copyUsable && !haveData) {
    Errno readError = E_OK;
    rc = copyReplicas(sg, oldDA, copyDA, scratch, &readError, int(m.inodeNumber()), blockNum());
    if ((readError == E_IO || int(readError) == 133) && (flags & RPR_GIVE_UP_UNREADABLE) &&
        (oldDA.nReplicas == 1 || allOnEmptiedDisks(sg, oldDA))) {
      markClean();
      if (lost != nullptr) *lost = oldDA;
      *givenUp = true;
      rc = E_OK;
    }
    rc = missedOnDownDisks(sg, rc, newDA, copyDA);
    if (rc == E_DISK_DOWN) rc = missed();
    if (rc != E_OK) return rc;
  }
  // A dirty block's changes go to every replica, over what the copy
  // put on the new ones.
  if ((copyUsable && haveData) || isDirty()) {
    const bool wasDirty = isDirty();
    assigned = wasDirty ? newDA : copyDA;
    if (!wasDirty) markDirty();
    rc = missedOnDownDisks(sg, writeBuffer(0), newDA, assigned);
    assigned = oldDA;
    if (!wasDirty) markClean();
    if (rc == E_DISK_DOWN) rc = missed();
    if (rc != E_OK) return rc;
  }
  markClean();
  return E_OK;
}

Errno BufferDesc::commitNewAddr(const fsDiskAddr& newDA) {
  if (synched == newDA && synched.nSubblocks == newDA.nSubblocks) return E_OK;
  FileMetadata& m = ofP->metadata;
  fsDiskAddr committed = synched;
  if (Errno rc = m.updateDataBlockDiskAddr(blockNum(), &committed, newDA, 0, nullptr)) return rc;
  if (addrDirty) (void)m.deallocDiskAddr(synched, -1, 0);
  assigned = newDA;
  synched = newDA;
  addrDirty = 0;
  if (synchedStale) {
    synchedStale = 0;
    m.staleDataBufs.fetch_sub(1);
  }
  return E_OK;
}

Errno BufferDesc::repairBuffer(FSOperation*, int flags, int target, bufmgr::Buffer** scratch,
                               fsDiskAddr* lost, long long) {
  deallocSurplus();
  if (!assigned.isALLOC()) return E_OK;  // a hole, broken or DITTO

  StripeGroup* sg = sgP;
  FileMetadata& m = ofP->metadata;
  const fsDiskAddr oldDA = assigned;
  LOGASSERT(ofP->inodeLk.status == lkValid);
  const int kind = blockBufferType() == BufMetadata ? RepairKindMeta : RepairKindData;
  fsDiskAddr newDA, copyDA, allocDA, freeDA;
  Errno worst = E_OK;
  const int wanted =
      kind == RepairKindMeta ? m.inode.currentMetadataReplicas : m.inode.currentDataReplicas;
  const Errno prep = PrepareRepair(sg, flags, kind, oldDA, wanted, target,
                                   newDA, copyDA, allocDA, freeDA, nullptr, &ofP->allocHint, ofP);
  if (IsFatalRepairError(flags, prep, &worst)) return worst;

  Errno rc = E_OK;
  bool givenUp = false;
  if (copyDA.nReplicas == 0 && newDA == oldDA && newDA.nSubblocks == oldDA.nSubblocks &&
      !addrDirty)
    goto end;
  if (!(newDA == oldDA) && dataUpdate.doneLsn < dataUpdate.lastUpdateLsn) {
    if ((rc = flushBuffer(FB_FILE_FLUSH)) != E_OK) goto end;
  }
  if ((rc = fillNewReplicas(oldDA, newDA, copyDA, scratch, flags, lost, &givenUp)) != E_OK) goto end;
  if (givenUp) {
    if (allocDA.isALLOC()) (void)fileAllocCalls.deallocBlock(allocDA, ofP, -1, 0);
    allocDA = fsDiskAddr{};
    newDA = fsDiskAddr{};
    newDA.broken = 1;
    worst = E_OK;
  }
  if ((rc = commitNewAddr(newDA)) != E_OK) goto end;
  if (freeDA.nReplicas > 0) (void)fileAllocCalls.deallocBlock(freeDA, ofP, -1, 0);
  allocDA = fsDiskAddr{};

end:
  if (allocDA.isALLOC()) (void)fileAllocCalls.deallocBlock(allocDA, ofP, -1, 0);
  return rc != E_OK ? rc : worst;
}
