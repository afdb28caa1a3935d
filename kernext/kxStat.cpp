// The attribute rules of the module's stat. Every value comes from one copy
// of the cached inode header, so that a record never mixes two states of it.

#include "kernext/kxStat.h"

#include <cstring>

#include "classes/basic/SegmentBase.h"
#include "fs/FileIds.h"
#include "kernext/kxCredRemap.h"
#include "kernext/vlexMount.h"
#include "openfile/OpenFile.h"
#include "tasking/segment/Shared.h"

namespace kext {

namespace {

// Builds the attribute record that stat reports from a cached inode header. kxStatFile first
// collects the file system's figures, then copies the header and the file's key words under the
// object mutex, and lets kxStatHeader do the arithmetic on the copy once the mutex is released.
// makeExternalInodeNum supplies the inode number of that record. snapLinkGetattr fills the same
// kind of record from file system figures alone, for a directory that has no header to read.
constexpr uint32_t ExternalHighBits = 0xFFFF0000u;
constexpr uint32_t RootDirInode = 3;
constexpr uint32_t SetgidDirBit = 0x02000000u;  // kept in the mode, never shown

// Node types by the mode's file-type bits (bits 12-15).
constexpr int32_t NodeTypeOfMode[16] = {0, 8, 4, 0, 2, 0, 3, 0, 1, 0, 5, 0, 6, 0, 0, 7};
constexpr int32_t NodeTypeDir = 2;

// Refusing a current count of 0 is also what lets kxStatHeader divide by the replica counts.
bool replicasInRange(uint8_t current, uint8_t max) {
  return current >= 1 && current <= 2 && current <= max;
}

}  // namespace

uint32_t makeExternalInodeNum(uint32_t inodeNum, int32_t snapId) {
  // Tested first, so that the active file system's root keeps its plain number 3; the root of
  // snapshot 5 becomes 0xFFFF0005.
  if (snapId == 0) return inodeNum;
  if (snapId == SNAPID_SNAPLINK) return ExternalHighBits;
  if (inodeNum == RootDirInode) return ExternalHighBits | (static_cast<uint32_t>(snapId) & 0xFFFF);
  return inodeNum;
}

Errno kxStatHeader(const CachedInodeHeader& h, uint32_t inodeNum, int32_t snapId,
                   const KxStatFs& fs, cxiVattr_t* va) {
  // These checks come before the record is cleared, so on E_METADATA the caller's record is
  // unchanged.
  if (fs.subblockSize <= 0 || !replicasInRange(h.currentDataReplicas, h.maxDataReplicas) ||
      !replicasInRange(h.currentMetadataReplicas, h.maxMetadataReplicas))
    return E_METADATA;
  *va = cxiVattr_t{};
  // Geometry from the block-size code: 2^c subblocks a block.
  const int64_t perBlock = int64_t{1} << (h.blockCodeFlags >> InodeHeaderRec::InodeBlockCodeShift);
  const int64_t fullBlocks = h.nFullBlocks > 0 ? h.nFullBlocks : 0;
  // A last block that uses all its subblocks adds nothing here, as it counts among the full
  // blocks. Only the fragment is multiplied by the replicas: with 32 subblocks a block, 4 full
  // blocks, a fragment of 5 and 2 replicas, the sum is 4 * 32 + 5 * 2 = 138, or 69 when replica
  // space is ignored.
  const int64_t fragment = h.lastBlockSubblocks == perBlock ? 0 : h.lastBlockSubblocks;
  int64_t subblocks = fullBlocks * perBlock + fragment * h.currentDataReplicas;
  if (fs.ignoreReplicaSpace && h.currentDataReplicas > 1) subblocks /= h.currentDataReplicas;
  const int64_t bytes = subblocks * fs.subblockSize;

  const uint32_t type = (h.mode >> 12) & 0xF;
  va->nodeType = NodeTypeOfMode[type];
  va->mode = h.mode & ~SetgidDirBit;
  va->uid = h.uid;
  va->gid = h.gid;
  va->inodeNum = makeExternalInodeNum(inodeNum, snapId);
  va->nlink = h.nlink;
  if (h.isDirectory()) {
    const int64_t r = h.currentMetadataReplicas;
    va->size = static_cast<uint64_t>((subblocks + r - 1) / r * fs.subblockSize);
  } else if (!h.isDevice()) {
    // A device skips both branches and keeps the size 0 from the clearing above.
    va->size = h.fileSize > 0 ? static_cast<uint64_t>(h.fileSize) : 0;
  }
  va->blockSize = static_cast<uint32_t>(perBlock * fs.subblockSize);
  // Rounded up, so that a started 512-byte unit counts: 513 bytes give 2.
  va->blocks = static_cast<uint32_t>((bytes + 511) / 512);
  va->atime = {static_cast<int32_t>(h.atime.seconds), static_cast<int32_t>(h.atime.nanoseconds)};
  va->mtime = {static_cast<int32_t>(h.mtime.seconds), static_cast<int32_t>(h.mtime.nanoseconds)};
  va->ctime = {static_cast<int32_t>(h.ctime.seconds), static_cast<int32_t>(h.ctime.nanoseconds)};
  if (h.isDevice()) {
    uint32_t dev;
    memcpy(&dev, h.ptrs.slots[0], sizeof dev);
    // The upper 16 bits are the major number, the low byte the minor: 0x00080011 gives 8 * 256 +
    // 17 = 2065.
    va->rdev = uint64_t{dev >> 16} * 256 + (dev & 0xFF);
  }
  // With id remapping on, the flag is set even for a file that has no access ACL.
  if (h.accessAcl != 0 || fs.uidRemap) va->attrFlags |= CXI_ATTR_HAS_ACL;
  va->generation = getBE32(&h.generation);
  return E_OK;
}

void snapLinkGetattr(const KxSnapLinkFs& fs, cxiVattr_t* va) {
  *va = cxiVattr_t{};
  va->nodeType = NodeTypeDir;
  va->mode = 040555;
  va->inodeNum = ExternalHighBits;
  // The 2 stands for the directory's own entries besides one link a snapshot: 3 snapshots give 5.
  va->nlink = static_cast<uint16_t>(fs.snapshots + 2);
  va->size = static_cast<uint64_t>(fs.subblockSize > 0 ? fs.subblockSize : 0);
  va->blockSize =
      static_cast<uint32_t>(fs.subblocksPerBlock) * static_cast<uint32_t>(fs.subblockSize);
  va->blocks = 1;
  const cxiTime_t t{static_cast<int32_t>(fs.created), 0};
  va->atime = va->mtime = va->ctime = t;
  va->generation = 1;
  va->attrFlags = CXI_ATTR_VOLATILE_DIR;
}

Errno kxStatFile(OpenFile* of, cxiVattr_t* va) {
  KxStatFs fs;
  // Without a view the subblock size stays 0, and kxStatHeader then answers E_METADATA.
  const KxSGView* view = kxSGView();
  if (view != nullptr && view->statfsOf != nullptr) {
    KxSGStatfs f;
    view->statfsOf(of->sgP, &f);
    fs.subblockSize = static_cast<int32_t>(f.subblockSize);
  }
  fs.uidRemap = kxIsUidRemapNeeded(of->sgP) != 0;
  if (const Shared* s = SharedSegmentBase.load())
    fs.ignoreReplicaSpace = __atomic_load_n(&s->ignoreReplicaSpaceOnStat, __ATOMIC_RELAXED) != 0;
  // Everything that does not depend on the header is read before this, so the mutex is held only
  // for the copying.
  if (Errno rc = of->objMutex.kAcquire()) return rc;
  const CachedInodeHeader h = of->metadata.inode;
  const uint32_t inodeNum = of->key.w[2];
  const int32_t snapId = static_cast<int32_t>(of->key.w[3]);
  of->objMutex.release();
  return kxStatHeader(h, inodeNum, snapId, fs, va);
}

}  // namespace kext
