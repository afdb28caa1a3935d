// Creating a file in an inode the inode allocation map handed out as free:
// a new inode laid out in the cache over the deleted one, made live with
// its next generation, or the preparation undone. The directory change that
// names the file is logged by the caller between preparing and finishing;
// the dirty inode is written back later.
//
// Lock order: the inode lock (held exclusively by the caller), the pseudo-
// indirect descriptor's lock (dropped before the file's mutex is taken),
// the OpenFile mutex, AVP.

#include <cstring>

#include "bufmgr/Buffer.h"
#include "classes/basic/LogAssert.h"
#include "fs/DirBlockFormat.h"
#include "fs/FileIds.h"
#include "fs/SysFileFormat.h"
#include "lockmgr/LockModes.h"
#include "inode/FileCreate.h"
#include "inode/IndBlockDesc.h"
#include "inode/InodeRead.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"

int calcMaxHashLevel(const StripeGroupDesc* d, int subblocksPerBlock, int64_t maxBlocks) {
  return dirMaxHashLevel(d->subblockSize, d->dirAlignmentShift, subblocksPerBlock, maxBlocks);
}

FileCreateCalls fileCreateCalls{nullptr, calcMaxHashLevel};

namespace {

constexpr int CreateTimeFlags = 1 | 2 | 4 | 16;  // all three times, no bookkeeping

bool inodeLockedExclusively(const OpenFile* f) {
  return (f->inodeLk.lock_state & (lsXwLock | lsLxLock)) != 0;
}

bool isDeviceMode(unsigned mode) {
  const uint32_t t = mode & InodeModeTypeMask;
  return t == InodeModeCharDev || t == InodeModeBlockDev;
}

// The stored generation of the pseudo-indirect block's header.
void setPseudoGeneration(indBlockDesc* p, uint32_t stored) {
  if (p == nullptr || p->bufferP == nullptr) return;
  auto* h = reinterpret_cast<IndirectBlockRec*>(p->bufferP->getDataP());
  memcpy(&h->ibGeneration, &stored, sizeof stored);
}

// The finished inode's status (low three bits) and a version more, dirty
// with its times due; the file's mutex held.
void markLiveM(FileMetadata& m, int status) {
  m.inode.setStatus(status & InodeHeaderRec::InodeStatusMask);
  {
    AVPHolder avp;
    m.inode.objectVersion++;
  }
  m.set_mtimeUpdate();
  m.atimeDirty = 1;
  m.mtimeDirty = 1;
  m.setInodeDirtyAndVerify(1);
}

}  // namespace

Errno FileMetadata::createFilePrepare(int fblockSize, int curMetaReplicas, int maxMetaReplicas,
                                      int curDataReplicas, int maxDataReplicas, const HiResTime& t,
                                      unsigned uid, unsigned gid, int /*unused*/, unsigned mode,
                                      const uint32_t* devP, unsigned accessAcl, unsigned defaultAcl) {
  LOGASSERT((unsigned int)fblockSize < MAX_FILE_BLOCK_SIZES);
  LOGASSERT(maxDataReplicas >= 1 && maxDataReplicas <= MAX_REPLICAS);
  LOGASSERT(maxMetaReplicas >= 1 && maxMetaReplicas <= MAX_REPLICAS);
  OpenFile* f = ofP;
  StripeGroup* sg = stripeGroup();
  const StripeGroupDesc& d = sg->sgDesc;
  const uint32_t type = mode & InodeModeTypeMask;
  const bool device = isDeviceMode(mode);
  const bool directory = type == InodeModeDirectory;
  const int level = device ? InodeLevelNone : InodeLevelDirect;
  const int subblocks = 1 << fblockSize;
  const GenNum gen = GenNum{inode.generation}.next();

  // A directory's layout first: without memory the cache stays as it was.
  void* layout = nullptr;
  if (directory)
    if (Errno rc = dirLayoutFor(sg, subblocks, &layout)) return rc;
  if (level == InodeLevelDirect) {
    if (Errno rc = makePseudoIndirect(level, gen.stored, 1)) {
      dropDirLayout(sg, layout);
      return rc;
    }
    publishPseudoIndirect(pseudoIbdP);
  }
  const bool asMetadata = !directory && allocatesAsMetadata(*this, mode);

  ThMutexHolder hold(&f->objMutex);
  LOGASSERT(inodeLockedExclusively(f));
  LOGASSERT(f->inodeLk.get_obj_status() == lkValid);
  LOGASSERT(inode.status() == InodeDeleted);
  CachedInodeHeader& h = inode;
  h.dirHashLevel &= uint8_t(~DirHashLevelMask);
  h.levelStatus = uint8_t(level << InodeHeaderRec::InodeLevelShift | InodeDeleted);
  h.blockCodeFlags = uint8_t(fblockSize << InodeHeaderRec::InodeBlockCodeShift);
  clearInodeFlags();
  h.lastBlockSubblocks = 0;
  {
    AVPHolder avp;
    h.fileSize = device ? 4 : 0;
    h.nFullBlocks = 0;
    synchedFileSize = h.fileSize;
  }
  h.dmBits = 0;
  h.dmSummary &= InodeHeaderRec::DmSummaryHasXAttr;
  h.currentMetadataReplicas = uint8_t(curMetaReplicas);
  h.maxMetadataReplicas = uint8_t(maxMetaReplicas);
  h.currentDataReplicas = uint8_t(curDataReplicas);
  h.maxDataReplicas = uint8_t(maxDataReplicas);
  h.reserved36 = h.reserved38 = 0;
  setTimes(CreateTimeFlags, &t);
  h.mode = mode;
  h.uid = uid;
  h.gid = gid;
  h.dataRate = 0;
  h.nlink = directory ? 2 : 1;
  const int latest = metadataFsCalls.latestSnapId != nullptr ? metadataFsCalls.latestSnapId(sg) : 0;
  h.fileModifiedSnapId = h.dataCopiedSnapId = inodeCopiedSnapId = latest;
  inodeCopiedSnapIdValid = 0;
  h.accessAcl = accessAcl;
  h.defaultAcl = defaultAcl;
  memset(h.reserved104, 0, sizeof h.reserved104);
  if (device) {
    // The stored word is major << 16 | minor of a number given as 8 + 8 bits.
    const uint32_t dev = devP != nullptr ? *devP : 0;
    const uint32_t word = ((dev >> 8) & 0xFF) << 16 | (dev & 0xFF);
    memset(h.ptrs.slots, 0, sizeof h.ptrs.slots);
    memcpy(h.ptrs.slots[0], &word, sizeof word);
  }

  subblocksPerFileBlock = subblocks;
  dataBytesPerFileBlock = d.subblockSize << fblockSize;
  log2DataBytesPerFileBlock = int16_t(d.subblockShift != 0 ? d.subblockShift + fblockSize : 0);
  const InodeShape shape = InodeShape::of(d);
  const IndGeometry g =
      IndGeometry::of(level, shape.inodeEntries, shape.indEntries, maxDataReplicas, maxMetaReplicas);
  dataPtrsPerInode = g.dataPtrsPerInode;
  indPtrsPerInode = g.indPtrsPerInode;
  dataBlocksPerIndirectBlock = g.dataBlocksPerIndirectBlock;
  indPtrsPerIndirectBlock = g.indPtrsPerIndirectBlock;
  lastDataBlock = h.fileSize != 0 ? 0 : -1;
  fragmentSubblocks = 0;

  freeDirLayout();
  if (directory) {
    dirLayoutP = layout;
    const int64_t maxBlocks = int64_t(indPtrsPerInode) * dataBlocksPerIndirectBlock;
    const int hashLevel = fileCreateCalls.calcMaxHashLevel != nullptr
                              ? fileCreateCalls.calcMaxHashLevel(&d, subblocksPerFileBlock, maxBlocks)
                              : 0;
    h.dirHashLevel = uint8_t((h.dirHashLevel & ~DirHashLevelMask) | (hashLevel & DirHashLevelMask));
    allocAsMetadata = 1;
  } else {
    allocAsMetadata = asMetadata ? 1 : 0;
  }
  return E_OK;
}

void FileMetadata::createFileFinish(int status) {
  ThMutexHolder hold(&ofP->objMutex);
  LOGASSERT(inodeLockedExclusively(ofP));
  // The value the pseudo-indirect header already carries.
  inode.generation = GenNum{inode.generation}.next().stored;
  markLiveM(*this, status);
}

void FileMetadata::createInodeFinish(int status, const orvo_iattr& attrs) {
  ThMutexHolder hold(&ofP->objMutex);
  LOGASSERT(inodeLockedExclusively(ofP));
  inode.generation = GenNum::fromHost(attrs.generation).stored;
  setPseudoGeneration(pseudoIbdP, inode.generation);
  inode.uid = attrs.uid;
  inode.gid = attrs.gid;
  inode.nlink = uint16_t(attrs.nlink);
  markLiveM(*this, status);
}

void FileMetadata::createFileCancel() {
  LOGASSERT(inode.status() == InodeDeleted);
  if (fileCreateCalls.discardData != nullptr) fileCreateCalls.discardData(ofP);
  LOGASSERT(inode.indirectionLevel() <= INDIRECTION_DIRECT);
  // At level 1 the leaf of block 0 is the pseudo-indirect block; a device
  // has none. A cancelled creation has at most its first block.
  indBlockDesc* leaf = nullptr;
  if (inode.indirectionLevel() == InodeLevelDirect &&
      getIndirectDescriptor(InodeLevelDirect, 0, 0, &leaf, nullptr) == E_OK) {
    if (leaf->bufferP != nullptr && leaf->lk.status == lkValid) {
      StripeGroup* sg = stripeGroup();
      const int width = sg->sgDesc.diskAddrSize;
      char* data = leaf->bufferP->getDataP();
      setPseudoGeneration(leaf, inode.generation);
      fsDiskAddr first;
      first.getFromArray(data + IndirectBlockHeaderLen, 0, inode.maxDataReplicas, width);
      if (first.isALLOC()) {
        LOGASSERT(lastDataBlock == 0);
        first.nSubblocks = uint8_t(inode.lastBlockSubblocks != 0 ? inode.lastBlockSubblocks
                                                                 : subblocksPerFileBlock);
        // Freed behind the log's last record, quota credited.
        if (fileAllocCalls.deallocBlock != nullptr) fileAllocCalls.deallocBlock(first, ofP, -1, 0);
        DiskAddrContainer c;
        c.init(data + IndirectBlockHeaderLen, width, inode.maxDataReplicas);
        for (int k = 0; k < inode.maxDataReplicas; k++) c.setDA(k, realInvDiskAddr96);
      }
    }
    if (leaf->indDirty.fetch_and(~1u) & 1) dirtyIndBufs.fetch_sub(1);
    releaseIndirectBlock(leaf);
  }
  {
    AVPHolder avp;
    inode.fileSize = 0;
    inode.nFullBlocks = 0;
  }
  inode.lastBlockSubblocks = 0;
  LOGASSERT(dirtyIndBufs.load() == 0);
}
