// A data block's address at its leaf: read from the leaf the caller holds
// or through an access of the tree, stored by the update paths, the path
// made ahead of a change, the cheap test whether a leaf may be missing,
// and the freeing of a block's replicas.
//
// A DITTO pointer of a snapshot file is resolved in the next newer versions
// when the caller asks for it; either way the resolve word says that one
// was found.

#include "classes/basic/LogAssert.h"
#include "bufmgr/Buffer.h"
#include "fs/fsDiskAddr.h"
#include "inode/IndBlockDesc.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"

namespace {

char* ptrArea(indBlockDesc* d) { return d->bufferP->getDataP() + IndirectBlockHeaderLen; }
bool isValid(const indBlockDesc* d) { return d->lk.status == lkValid; }

// The size of block b's address: the file's last block may be partial.
int subblocksOf(const FileMetadata& m, int64_t b, const RepDiskAddr& a) {
  if (!a.isALLOC()) return 0;
  // Atomic: every lookup of every file passes here, and a shared mutex
  // would order them all.
  const int64_t last = m.lastDataBlock.load(std::memory_order_relaxed);
  if (b == last && m.inode.lastBlockSubblocks != 0) return m.inode.lastBlockSubblocks;
  return m.subblocksPerFileBlock;
}

}  // namespace

Errno FileMetadata::getDataBlockDiskAddr(indBlockDesc* leaf, int64_t b, unsigned* resolve,
                                         fsDiskAddr* out, int* snapIdP) {
  LOGASSERT(ofP->isInodeValid());
  *out = fsDiskAddr{};
  bool ditto = false;
  if (leaf != nullptr) {
    LOGASSERT(isValid(leaf));
    LOGASSERT(leaf->bufferP != NULL);
    const bool pseudo = leaf == pseudoIbdP;
    const int64_t p = b - leaf->getIndex() * int64_t(dataBlocksPerIndirectBlock);
    if (!(pseudo && b >= dataPtrsPerInode)) {
      LOGASSERT(p >= 0 && p < (pseudo ? dataPtrsPerInode : dataBlocksPerIndirectBlock));
      RepDiskAddr& a = *out;
      a.getFromArray(ptrArea(leaf), int(p), inode.maxDataReplicas, stripeGroup()->sgDesc.diskAddrSize);
      out->nSubblocks = uint8_t(subblocksOf(*this, b, a));
      ditto = a.isDITTO();
    }
  }
  // Only a snapshot file has newer versions: a live file's DITTO (damage)
  // comes back as it stands, for the caller to refuse.
  if (ditto && isSnapshotFile() && (resolve == nullptr || *resolve != 0)) {
    unsigned found = 1;
    const Errno rc = getSnapDataBlockDiskAddr(leaf, b, &found, out, snapIdP);
    if (resolve != nullptr) *resolve = 1;
    return rc;
  }
  if (resolve != nullptr) *resolve = ditto ? 1 : 0;
  if (snapIdP != nullptr) *snapIdP = snapId();
  return E_OK;
}

Errno FileMetadata::retrieveDataBlockDiskAddr(int64_t b, unsigned* resolve, fsDiskAddr* out,
                                              int* snapIdP, int options) {
  indBlockDesc* leaf = nullptr;
  const Errno rc = accessIndirectBlock(b, options | AIB_VALID, &leaf);
  if (rc == E_NO_BLOCK_ADDR) {
    if (out != nullptr) *out = fsDiskAddr{};
    if (resolve != nullptr) *resolve = 0;
    if (snapIdP != nullptr) *snapIdP = snapId();
    return E_OK;
  }
  if (rc != E_OK) return rc;
  fsDiskAddr a;
  const Errno grc = getDataBlockDiskAddr(leaf, b, resolve, &a, snapIdP);
  releaseIndirectBlock(leaf);
  // A version that is not the same file gives its broken address too.
  if ((grc == E_OK || grc == E_SNAP_NOT_SAME_FILE) && out != nullptr) *out = a;
  return grc;
}

void FileMetadata::setDataBlockDiskAddr(indBlockDesc* leaf, int64_t b, const fsDiskAddr& addr,
                                        unsigned asMetanode, fsDiskAddr* old, int* changed) {
  LOGASSERT(leaf != NULL);
  LOGASSERT(isValid(leaf) && leaf->bufferP != NULL);
  int64_t last;
  {
    AVPHolder h;
    last = lastDataBlock;
  }
  const bool activeMn = ofP->mnodeStatusIs(ACTIVE_MN) != 0;
  if (!(inode.indirectionLevel() < INDIRECTION_INDIRECT && last < dataPtrsPerInode) && activeMn)
    LOGASSERT(leaf->assignedIndDA.isOK());
  const bool pseudo = leaf->bufferP->getMemArea() != bufmgr::Buffer::areaPagePool;
  if (pseudo) LOGASSERT(b < dataPtrsPerInode);
  const int64_t p = b - leaf->getIndex() * int64_t(dataBlocksPerIndirectBlock);
  LOGASSERT(p >= 0 && p < (pseudo ? dataPtrsPerInode : dataBlocksPerIndirectBlock));
  const int width = stripeGroup()->sgDesc.diskAddrSize;
  fsDiskAddr was;
  static_cast<RepDiskAddr&>(was).getFromArray(ptrArea(leaf), int(p), inode.maxDataReplicas, width);
  was.nSubblocks = uint8_t(subblocksOf(*this, b, was));
  if (old != nullptr) *old = was;
  const int ch = addr.putIntoArray(ptrArea(leaf), int(p), inode.maxDataReplicas, width);
  if (changed != nullptr) *changed = ch;
  if (b != last) {
    if (addr.isALLOC()) LOGASSERT(addr.nSubblocks == subblocksPerFileBlock);
  } else {
    const int size = addr.isALLOC() ? addr.nSubblocks : 0;
    if (inode.lastBlockSubblocks != size) {
      inode.lastBlockSubblocks = uint8_t(size);
      setInodeDirtyAndVerify(0);
    }
  }
  if (ch && (activeMn || asMetanode)) {
    setInodeDirtyAndVerify(0);
    if ((leaf->indDirty.fetch_or(1) & 1) == 0) dirtyIndBufs.fetch_add(1);
  }
}

Errno FileMetadata::intendModifyIndirect(int64_t b, unsigned asMetanode) {
  indBlockDesc* leaf = nullptr;
  const Errno rc = accessIndirectBlock(b, AIB_CREATE | (asMetanode ? AIB_AS_MNODE : 0), &leaf);
  if (rc == E_OK) releaseIndirectBlock(leaf);
  return rc;
}

int FileMetadata::isIndBlockPossiblyNotAllocated(int64_t b) {
  if (dataBlocksPerIndirectBlock <= 0) return 1;
  indBlockDesc* leaf = nullptr;
  if (getIndirectDescriptor(INDLEV_LEAF, b / dataBlocksPerIndirectBlock, 0, &leaf, nullptr) != E_OK)
    return 1;
  const int maybe = isValid(leaf) && leaf->assignedIndDA.isALLOC() ? 0 : 1;
  releaseIndirectBlock(leaf);
  return maybe;
}

Errno FileMetadata::deallocDiskAddr(const fsDiskAddr& addr, int64_t lsn, int flags) {
  if (!addr.isALLOC()) return E_OK;
  if (fileAllocCalls.deallocBlock == nullptr) return E_ROFS;
  return fileAllocCalls.deallocBlock(addr, ofP, lsn, flags);
}
