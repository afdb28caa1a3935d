// Reading a file's inode into its cached metadata: where the header comes
// from (an image the caller holds, the header a compacted file kept, the
// inode file, the metanode), the checks of what came, the geometry derived
// from it and the pseudo-indirect block that holds its pointers while the
// file is cached; the merge with the disk's inode when this node becomes
// the metanode; the buffers of indirect-block descriptors and the file's
// indirect-access flag.
//
// An inode the daemon could not write back as it stands is refused when
// read: counts outside 1 to MAX_REPLICAS, sizes that contradict each other,
// a pointerless inode that is no device, and entries past a DIRECT file's
// last block that hold an address.

#include <cstring>
#include <memory>

#include "bufmgr/Buffer.h"
#include "bufmgr/PageAllocator.h"
#include "classes/basic/LogAssert.h"
#include "disk/Buffer.h"
#include "fs/DirBlockFormat.h"
#include "fs/fserrlog.h"
#include "fs/inodcksm.h"
#include "lockmgr/SharedHashTab.h"
#include "inode/FileSystem.h"
#include "inode/IndBlockDesc.h"
#include "inode/InodeRead.h"
#include "inode/LLOpenFile.h"
#include "openfile/OpenFile.h"
#include "pagemgr/StoragePool.h"
#include "stripe/StripeGroup.h"

InodeReadStats inodeReadStats;

namespace {

constexpr uint8_t PyxHyperAllocated = 0x01;  // dmSummary bit 0
constexpr int DirLayoutBytes = int(sizeof(DirLayout));

int statusOf(const OpenFile* f) {
  return tokensBetweenNodes() ? f->mnodeLk.getMetanodeStatus() : ACTIVE_MN;
}

bool replicasOK(int cur, int max) { return cur >= 1 && cur <= MAX_REPLICAS && max >= cur && max <= MAX_REPLICAS; }

// The inode file of the file's snapshot, or null with *rc 228 (2 for a
// snapshot file).
LLOpenFile* inodeFileOf(FileMetadata* m, Errno* rc) {
  StripeGroup* sg = m->stripeGroup();
  *rc = E_OK;
  LLOpenFile* f = nullptr;
  if (sg != nullptr) {
    Errno err = E_OK;
    f = getSnapshotFileP(sg, m->snapId(), m->isSnapshotFile() ? 1 : 0, &err);
  }
  if (f == nullptr) *rc = m->isSnapshotFile() ? Errno(E_NOENT) : Errno(E_SNAP_INODE_FILE);
  return f;
}

// System files kept as files are allocated as metadata.
bool systemFileKeptAsFile(StripeGroup* sg, int ino, int snap) {
  if (snap != 0) return sg->isSnapXAttrFile(ino, snap) || sg->isSnapQuotaFile(ino, snap);
  const StripeGroupDesc& d = sg->sgDesc;
  const auto now = [](const int32_t& f) { return StripeGroupDesc::specialFileInodeNow(f); };
  return ino == INODENUM_ACLDATA_FILE || ino == now(d.userQFInode) || ino == now(d.groupQFInode) ||
         ino == now(d.xAttrFileInode) || ino == now(d.sumFileInode);
}

}  // namespace

namespace {

DirLayout layoutOf(const StripeGroupDesc& d, int subblocksPerFileBlock) {
  DirLayout l{};
  l.init(d.metadataAtomicSectorSize, d.subblockSize, subblocksPerFileBlock, d.dirAlignmentShift, d.diskAddrSize);
  return l;
}

}  // namespace

Errno mountDirLayout(StripeGroup* sg) {
  ThMutexHolder h(&sg->openSGMutex());
  if (sg->dirLayoutP != nullptr) return E_OK;
  const DirLayout l = layoutOf(sg->sgDesc, sg->sgDesc.subblocksPerDirBlock);
  if (!l.serves()) return E_METADATA;
  void* p = sharedAlloc(DirLayoutBytes, mdLong, muGeneral);
  if (p == nullptr) return E_NOMEM;
  // Inode reads take it without the mutex.
  __atomic_store_n(&sg->dirLayoutP, new (p) DirLayout(l), __ATOMIC_RELEASE);
  return E_OK;
}

Errno dirLayoutFor(StripeGroup* sg, int subblocksPerFileBlock, void** out) {
  const StripeGroupDesc& d = sg->sgDesc;
  DirLayout* shared = __atomic_load_n(&sg->dirLayoutP, __ATOMIC_ACQUIRE);
  if (shared != nullptr && subblocksPerFileBlock == d.subblocksPerDirBlock) {
    *out = shared;
    return E_OK;
  }
  // A directory of another block size: a layout of its own, which must
  // serve its blocks as the mount's does.
  const DirLayout l = layoutOf(d, subblocksPerFileBlock);
  if (!l.serves()) return E_METADATA;
  void* p = sharedAlloc(DirLayoutBytes, mdLong, muGeneral);
  if (p == nullptr) return E_NOMEM;
  *out = new (p) DirLayout(l);
  return E_OK;
}

void dropDirLayout(StripeGroup* sg, void* layout) {
  if (layout != nullptr && (sg == nullptr || layout != sg->dirLayoutP)) sharedFree(layout, muGeneral);
}

void publishPseudoIndirect(indBlockDesc* p) {
  {
    ThMutexHolder h(&p->objMutex);
    p->lk.status = lkValid;
  }
  p->indDirty.store(0);
  p->unlockLX();
}

namespace {

bool allocatesAsMetadata(bool keptAsFile, const FileMetadata& m, unsigned mode) {
  return keptAsFile || m.restrictedAllocationDisk >= 0 || (mode & InodeModeTypeMask) == InodeModeSymlink;
}

}  // namespace

bool allocatesAsMetadata(const FileMetadata& m, unsigned mode) {
  return allocatesAsMetadata(systemFileKeptAsFile(m.stripeGroup(), int(m.inodeNumber()), m.snapId()), m,
                             mode);
}


// ---- The checks of a stored or cached header.

Errno checkInodeCounts(const CachedInodeHeader& h, const InodeShape& s, const void* image,
                       int imageLen, uint32_t ino, const char* volume, InodeCounts* out) {
  if (!replicasOK(h.currentMetadataReplicas, h.maxMetadataReplicas) ||
      !replicasOK(h.currentDataReplicas, h.maxDataReplicas)) {
    LogFSError(FSErrReplicationCounts, volume, "4 v", ino, image, uint32_t(imageLen));
    return E_METADATA;
  }
  out->dataPtrsPerInode = s.inodeEntries / h.maxDataReplicas;
  out->indPtrsPerInode = s.inodeEntries / h.maxMetadataReplicas;
  out->dataBlocksPerIndirectBlock = s.indEntries / h.maxDataReplicas;
  out->indPtrsPerIndirectBlock = s.indEntries / h.maxMetadataReplicas;
  if (out->dataPtrsPerInode < 1 || out->indPtrsPerInode < 1 || out->dataBlocksPerIndirectBlock < 1 ||
      out->indPtrsPerIndirectBlock < 1) {
    LogFSError(FSErrNoRoomForPointers, volume, "4 2222 v", ino, int(out->dataPtrsPerInode),
               int(out->indPtrsPerInode), int(out->dataBlocksPerIndirectBlock),
               int(out->indPtrsPerIndirectBlock), image, uint32_t(imageLen));
    return E_METADATA;
  }
  return E_OK;
}

Errno checkInodeSizes(const CachedInodeHeader& h, int64_t dataBytesPerFileBlock, const void* image,
                      int imageLen, uint32_t ino, const char* volume, int64_t* lastBlock) {
  const bool hyper = (h.dmSummary & PyxHyperAllocated) != 0;
  auto refuse = [&](int64_t full, int64_t last) {
    LogFSError(FSErrInodeBlockCounts, volume, "4 882 v", ino, full, last,
               int(h.lastBlockSubblocks), image, uint32_t(imageLen));
    return Errno(E_METADATA);
  };
  if (h.fileSize > 0) {
    *lastBlock = (h.fileSize - 1) / dataBytesPerFileBlock;
    if (h.nFullBlocks < 0) return refuse(h.nFullBlocks / h.currentDataReplicas, *lastBlock);
  } else {
    *lastBlock = -1;
    // A negative size is one the writer would take for an empty file.
    if (h.fileSize < 0) return refuse(h.nFullBlocks, *lastBlock);
    const bool fullOK = h.nFullBlocks == 0 || (hyper && h.nFullBlocks >= 0);
    if (!fullOK || h.lastBlockSubblocks != 0) return refuse(h.nFullBlocks, *lastBlock);
  }
  return E_OK;
}

Errno checkInodeShape(const CachedInodeHeader& h, const InodeShape& s, const void* image,
                      int imageLen, uint32_t ino, const char* volume, int64_t lastBlock) {
  const int level = h.indirectionLevel();
  if (h.status() == InodeDeleted) return E_OK;
  auto refuse = [&]() {
    LogFSError(FSErrInodeBlockCounts, volume, "4 882 v", ino, h.nFullBlocks, lastBlock,
               int(h.lastBlockSubblocks), image, uint32_t(imageLen));
    return Errno(E_METADATA);
  };
  if (level == InodeLevelNone) return h.isDevice() ? Errno(E_OK) : refuse();
  if (level != InodeLevelDirect || image == nullptr) return E_OK;
  DiskAddrContainer c;
  c.init(const_cast<char*>(Inode::getVar(image, s.diskAddrSize)), s.diskAddrSize, s.inodeEntries);
  // Entries past the last block's replicas hold no address, unless marked.
  const int64_t used = (lastBlock + 1) * h.maxDataReplicas;
  for (int i = 0; i < s.inodeEntries; i++) {
    if (i <= used) continue;
    const DiskAddr96 da = c[i];
    if (da.isSpecial() || (da.diskWord() & DAFlagS) != 0) continue;
    return refuse();
  }
  return E_OK;
}

DiskAddr96 cachedPtrEntry(const CachedInodeHeader& h, int i, int n) {
  DiskAddr96 da = realInvDiskAddr96;
  if (h.hdrComplete == civCompleteX) {
    const int k = (i + n) / PtrChunkSlots;
    if (k < MaxPtrChunks && h.ptrs.chunks[k] != nullptr)
      memcpy(da.b, h.ptrs.chunks[k] + ((i + n) % PtrChunkSlots) * WIDEDASIZE, WIDEDASIZE);
  } else if (h.hdrComplete == civComplete && i >= 0 && i <= PtrCacheSlots - 1 - n) {
    memcpy(da.b, h.ptrs.slots[i], WIDEDASIZE);
  }
  return da;
}

// ---- getInode.


namespace {

// What one pass of getInode's loop got.
struct Source {
  bool readHere = false;   // an image was given or read: the checks of a read apply
  bool fromOther = false;  // the metanode's header
  const char* image = nullptr;  // a whole inode image
  // A system file kept as a file: asked before the file's mutex, as a
  // snapshot's answer takes the descriptor mutex, which ranks before it.
  bool keptAsFile = false;
  // The daemon's flush version when the header was taken here.
  uint64_t flushVersion = 1;
};

}  // namespace

// Steps 2 to 11 with the file's mutex held (released around the pseudo
// block); *held says whether it still is.
Errno FileMetadata::finishInode(const void* srcP, bool* held) {
  const Source& src = *static_cast<const Source*>(srcP);
  OpenFile* f = ofP;
  StripeGroup* sg = stripeGroup();
  const StripeGroupDesc& d = sg->sgDesc;
  const InodeShape shape = InodeShape::of(d);
  const uint32_t ino = inodeNumber();
  const int imageLen = src.image != nullptr ? d.inodeSize : int(sizeof(CachedInodeHeader));
  const void* image = src.image != nullptr ? static_cast<const void*>(src.image) : &inode;
  allocAsMetadata = 0;
  const bool deleted = inode.status() == InodeDeleted;
  if (deleted) {
    atimeDirty = mtimeDirty = 0;
    lastDataBlock = -1;
    // The blocks of the file that was there (its pseudo block at least)
    // describe nothing now: the inode on disk says so, not this node.
    if (indBlockList.nextIndBlockP != &indBlockList && indBlockList.nextIndBlockP != nullptr) {
      f->objMutex.release();
      *held = false;
      discardIndirects(0, INT64_MAX, 0);
      f->objMutex.acquire();
      *held = true;
    }
  } else {
    const int code = inode.blockCodeFlags >> InodeHeaderRec::InodeBlockCodeShift;
    subblocksPerFileBlock = 1 << code;
    dataBytesPerFileBlock = d.subblockSize << code;
    log2DataBytesPerFileBlock = int16_t(d.subblockShift != 0 ? code + d.subblockShift : 0);
    InodeCounts counts;
    if (Errno rc = checkInodeCounts(inode, shape, image, imageLen, ino, sg->volumeName(), &counts))
      return rc;
    int64_t last = -1;
    if (src.readHere) {
      if (Errno rc =
              checkInodeSizes(inode, dataBytesPerFileBlock, image, imageLen, ino, sg->volumeName(), &last))
        return rc;
      if (Errno rc = checkInodeShape(inode, shape, src.image, imageLen, ino, sg->volumeName(), last))
        return rc;
    } else {
      last = inode.fileSize > 0 ? (inode.fileSize - 1) / dataBytesPerFileBlock : -1;
    }
    dataPtrsPerInode = counts.dataPtrsPerInode;
    indPtrsPerInode = counts.indPtrsPerInode;
    dataBlocksPerIndirectBlock = counts.dataBlocksPerIndirectBlock;
    indPtrsPerIndirectBlock = counts.indPtrsPerIndirectBlock;
    lastDataBlock = last;
    fragmentSubblocks = inode.lastBlockSubblocks;
    committedInodeFlags = 0;
    freeDirLayout();
    if (inode.isDirectory()) {
      allocAsMetadata = 1;
      if (Errno rc = dirLayoutFor(sg, subblocksPerFileBlock, &dirLayoutP)) return rc;
    } else if (allocatesAsMetadata(src.keptAsFile, *this, inode.mode)) {
      allocAsMetadata = 1;
    }
    fetchStats.reset();
    inodeCopiedSnapId = inode.fileModifiedSnapId;
    inodeCopiedSnapIdValid = 0;
    const int level = inode.indirectionLevel();
    // A header from the metanode carries no pointers. One read here does,
    // also after a refusing metanode made this node take the role over:
    // the metanode's inode is written from its pseudo-indirect block.
    if (!src.fromOther && level >= InodeLevelDirect) {
      f->objMutex.release();
      *held = false;
      if (Errno rc = fillPseudoIndirect(src.image)) return rc;
      f->objMutex.acquire();
      *held = true;
    }
  }
  returnPtrChunks();
  inodeDirtyCount.store(0);
  {
    AVPHolder avp;
    synchedFileSize = inode.fileSize;
  }
  synchedFileModifiedSnapId = inode.fileModifiedSnapId;
  synchedFileModifiedSnapIdLsn = 0;
  atimeDirty = mtimeDirty = 0;
  set_mtimeUpdate();
  f->setInodeValid(true);
  inode.hdrComplete = civNoPtrs;
  return E_OK;
}

void FileMetadata::freeDirLayout() {
  dropDirLayout(stripeGroup(), dirLayoutP);
  dirLayoutP = nullptr;
}

// The pseudo-indirect block built and filled from a whole image, or from
// the pointers the cached header kept.
Errno FileMetadata::fillPseudoIndirect(const char* image) {
  StripeGroup* sg = stripeGroup();
  const StripeGroupDesc& d = sg->sgDesc;
  const int width = d.diskAddrSize;
  const int entries = Inode::pointerEntries(d.inodeSize, width);
  if (Errno rc = makePseudoIndirect(inode.indirectionLevel(), inode.generation, 0)) return rc;
  indBlockDesc* p = pseudoIbdP;
  DiskAddrContainer to;
  to.init(p->bufferP->getDataP() + IndirectBlockHeaderLen, width, entries);
  if (image != nullptr) {
    to.copyInArray(Inode::getVar(image, width), entries, width);
  } else {
    const uint32_t state = inode.hdrComplete;
    LOGASSERT(state == civComplete || state == civCompleteX);
    inodeReadStats.fromCachedPtrs[state == civCompleteX ? 1 : 0]++;
    const LLCachedRecAddr* rec = inodeDAm;
    const int n = rec != nullptr && rec->recDA.nReplicas > 0 ? rec->recDA.nReplicas : 1;
    for (int i = 0; i < entries; i++) to.setDA(i, cachedPtrEntry(inode, i, n));
    returnPtrChunks();
    inode.hdrComplete = civNoPtrs;
  }
  publishPseudoIndirect(p);
  return E_OK;
}

Errno FileMetadata::getInode(uint32_t expectedGen, int flags, Inode* given) {
  OpenFile* f = ofP;
  StripeGroup* sg = stripeGroup();
  LOGASSERT(sg != NULL);
  const StripeGroupDesc& d = sg->sgDesc;
  const int width = d.diskAddrSize;
  const uint32_t ino = inodeNumber();
  std::unique_ptr<Buffer> readBuf;
  Source src;
  Errno rc = E_OK;
  bool held = false;
  int refusals = 0;
  // One thread at a time fills the file's cache, and none while the file
  // is flushed or taken over.
  bool tookFlush = false;
  while (!f->isInodeValid()) {
    if (!tookFlush) {
      if ((rc = f->AcquireFlushFlagUnlessOwned(0, &tookFlush)) != E_OK) break;
      if (f->isInodeValid()) break;
    }
    if (!(flags & GI_NO_STATS)) inodeReadStats.reads++;
    int st = statusOf(f);
    // The role is settled: known metanode or this node's, not being taken.
    const bool settled = f->mnodeLk.status == lkValid && f->mnodeLk.effToken != lmNL;
    if (!(settled && (st != BECOMING_MN || (flags & GI_NO_MNODE)))) {
      const LockModeEnum mode = f->inodeLk.effToken == lmXW ? lmXW : lmWW;
      if ((rc = f->mnodeLk.tryToBecomeMnode(mode, flags & (GI_NO_MNODE | GI_MNODE_FLAG))) != E_OK)
        break;
      if (f->isInodeValid()) break;
      st = statusOf(f);
    }
    src.readHere = src.fromOther = false;
    src.image = nullptr;
    if (st != NOT_MN) {
      LLOpenFile* ifile = inodeFileOf(this, &rc);
      if (ifile == nullptr) break;
      const BaseCacheObj* o = f;
      const bool kept = f->cached || (o->cacheObjFlags.load() & CO_COMPACTABLE) != 0;
      if (given != nullptr) {
        src.image = reinterpret_cast<const char*>(given);
        if ((rc = setInodeRecAddr(ifile, 0)) != E_OK) break;
      } else if (kept && inode.hdrComplete != civInvalid &&
                 (st != ACTIVE_MN || inode.hdrComplete == civComplete ||
                  inode.hdrComplete == civCompleteX)) {
        // The hint was the cookie when the header was kept.
        if ((rc = setInodeRecAddr(ifile, inode.inodeRecHint)) != E_OK) break;
        inodeReadStats.cacheHits++;
      } else {
        readBuf.reset(Buffer::newBuffer(d.inodeSize, BufInode));
        if (readBuf == nullptr) {
          rc = E_NOMEM;
          break;
        }
        if ((rc = ifile->readInodeRecord(int32_t(ino), readBuf.get(), 0, 1, inodeRecFor(ifile))) != E_OK) break;
        src.image = readBuf->getDataP();
        inodeReadStats.diskReads++;
      }
      if (src.image != nullptr) {
        inode.importFromInode(src.image, width);
        src.readHere = true;
      }
      assignedInodeFlags = inode.blockCodeFlags & InodeHeaderRec::InodeFlagsMask;
      src.flushVersion = globalFS != nullptr ? globalFS->flushVersionNow() : 1;
    } else {
      uint8_t image[MnodeInodeImageBytes + 8] = {};
      rc = mnGetInode(reinterpret_cast<Inode*>(image));
      if (rc == E_NOT_METANODE) {
        // Each refusal either makes this node the metanode or names a new
        // one; a metanode that never answers ends the read.
        if (++refusals > MaxMetanodeRefusals) break;
        if ((rc = f->mnodeLk.tryToBecomeMnode(lmWW, 0)) != E_OK) break;
        continue;
      }
      if (rc != E_OK) break;
      inode.importFromInode(image, width);
      src.fromOther = true;
      inodeReadStats.fromMetanode++;
    }
    src.keptAsFile = systemFileKeptAsFile(sg, int(ino), snapId());
    f->objMutex.acquire();
    held = true;
    if (src.fromOther && statusOf(f) != NOT_MN) {
      f->objMutex.release();
      held = false;
      continue;
    }
    // Taken here, the file's flushes go on from the versions of those that
    // left the cache; the metanode's answer set its own.
    if (!src.fromOther) flushVersion = src.flushVersion;
    rc = finishInode(&src, &held);
    break;
  }
  if (rc == E_OK) {
    if (held) {
      f->objMutex.release();
      held = false;
    }
    const int st = statusOf(f);
    if (st == BECOMING_MN && !(flags & GI_NO_MNODE)) rc = f->mnodeLk.tryToBecomeMnode(lmWW, 0);
  }
  if (rc == E_OK) {
    const bool deleted = inode.status() == InodeDeleted;
    if (!deleted && inode.nlink == 0 && !(flags & GI_NLINK0))
      rc = E_NOENT;
    else if (deleted && !(flags & GI_DELETED))
      rc = E_NOENT;
    else if (expectedGen != 0xFFFFFFFF && !deleted && !generationMatches(inode.generation, expectedGen))
      rc = E_NOENT;
    // A change of the live file is coming: its inode first goes into the
    // previous snapshot, unless it is there since the latest one was taken.
    else if ((flags & GI_COPY_SNAP) && inodeCopyDue())
      rc = copyInodeToPrevSnapshot();
  }
  if (tookFlush) f->ReleaseFlushFlag(held ? 1 : 0);
  if (held) f->objMutex.release();
  LOGASSERT(f->isInodeValid() || rc != E_OK);
  return rc;
}

// ---- mergeInode.

Errno FileMetadata::mergeInode() {
  OpenFile* f = ofP;
  StripeGroup* sg = stripeGroup();
  const StripeGroupDesc& d = sg->sgDesc;
  const InodeShape shape = InodeShape::of(d);
  const int width = d.diskAddrSize;
  const uint32_t ino = inodeNumber();
  const char* volume = sg->volumeName();
  Errno rc = E_OK;
  LLOpenFile* ifile = inodeFileOf(this, &rc);
  if (ifile == nullptr) return rc;
  std::unique_ptr<Buffer> buf(Buffer::newBuffer(d.inodeSize, BufInode));
  if (buf == nullptr) return E_NOMEM;
  if ((rc = ifile->readInodeRecord(int32_t(ino), buf.get(), 0, 1, inodeRecFor(ifile))) != E_OK) return rc;
  char* image = buf->getDataP();
  CachedInodeHeader disk{};
  disk.copyToInodeHeader(image, width);
  // A disk inode of another status is not the cached file either.
  if (disk.status() == InodeDeleted || disk.status() != inode.status() ||
      !generationMatches(disk.generation, inode.generation))
    return E_NOENT;
  InodeCounts counts;
  if ((rc = checkInodeCounts(disk, shape, image, d.inodeSize, ino, volume, &counts)) != E_OK) return rc;
  if (counts.dataPtrsPerInode != dataPtrsPerInode || counts.indPtrsPerInode != indPtrsPerInode ||
      counts.dataBlocksPerIndirectBlock != dataBlocksPerIndirectBlock ||
      counts.indPtrsPerIndirectBlock != indPtrsPerIndirectBlock) {
    LogFSError(FSErrNoRoomForPointers, volume, "4 2222 v", ino, int(counts.dataPtrsPerInode),
               int(counts.indPtrsPerInode), int(counts.dataBlocksPerIndirectBlock),
               int(counts.indPtrsPerIndirectBlock), image, uint32_t(d.inodeSize));
    return E_METADATA;
  }
  LOGASSERT(dataBytesPerFileBlock > 0);
  int64_t diskLast = -1;
  if ((rc = checkInodeSizes(disk, dataBytesPerFileBlock, image, d.inodeSize, ino, volume, &diskLast)) != E_OK)
    return rc;
  if ((rc = checkInodeShape(disk, shape, image, d.inodeSize, ino, volume, diskLast)) != E_OK) return rc;
  if (fragmentChanged == 0) fragmentSubblocks = disk.lastBlockSubblocks;
  if (disk.indirectionLevel() >= InodeLevelDirect) {
    // The pointers are the disk's: the cached ones may be stale.
    const uint8_t saved = inode.levelStatus;
    const uint32_t gen = inode.generation;
    inode.levelStatus = disk.levelStatus;
    rc = makePseudoIndirect(disk.indirectionLevel(), gen, 0);
    inode.levelStatus = saved;
    if (rc != E_OK) return rc;
    indBlockDesc* p = pseudoIbdP;
    DiskAddrContainer to;
    to.init(p->bufferP->getDataP() + IndirectBlockHeaderLen, width, shape.inodeEntries);
    to.copyInArray(Inode::getVar(image, width), shape.inodeEntries, width);
    publishPseudoIndirect(p);
  }
  f->objMutex.acquire();
  if (disk.fileModifiedSnapId > inodeCopiedSnapId) inodeCopiedSnapId = disk.fileModifiedSnapId;
  inodeCopiedSnapIdValid = 0;
  // The cached flags are kept: ORed into the disk's.
  image[InodeFlagsOffset] = char(uint8_t(image[InodeFlagsOffset]) |
                                 (inode.blockCodeFlags & InodeHeaderRec::InodeFlagsMask));
  assignedInodeFlags = uint8_t(image[InodeFlagsOffset]) & InodeHeaderRec::InodeFlagsMask;
  const CachedInodeHeader local = inode;
  // The blocks the disk inode's tree addresses, when this node's size
  // reaches past the disk's.
  int64_t capacity = INT64_MAX;
  {
    AVPHolder avp;
    if (local.fileSize > 0 && local.fileSize > disk.fileSize)
      capacity = IndGeometry{disk.indirectionLevel(), dataPtrsPerInode, indPtrsPerInode,
                             dataBlocksPerIndirectBlock, indPtrsPerIndirectBlock}
                     .capacity();
  }
  {
    AVPHolder avp;
    inode.copyToInodeHeader(image, width);
    inode.hdrComplete = civNoPtrs;
    inode.inodeRecHint = local.inodeRecHint;
    synchedFileSize = inode.fileSize;
    if (local.fileSize > 0 && local.fileSize > inode.fileSize) {
      inode.fileSize = local.fileSize;
      lastDataBlock = (local.fileSize - 1) / dataBytesPerFileBlock;
    } else {
      lastDataBlock = diskLast;
    }
  }
  atimeDirty = 0;
  mtimeDirty = 0;
  inodeDirtyCount.store(0);
  synchedFileModifiedSnapId = inode.fileModifiedSnapId;
  synchedFileModifiedSnapIdLsn = 0;
  if (local.fileSize > 0 && local.fileSize > synchedFileSize) setInodeDirtyAndVerify(0);
  LOGASSERT(local.status() == inode.status());
  LOGASSERT(local.status() != InodeDeleted);
  if (!sg->skipsAtimeUpdates()) setTimes(1 | 8, &local.atime);
  setTimes(2 | 8, &local.mtime);
  setTimes(4 | 8, &local.ctime);
  if (local.fileModifiedSnapId > inode.fileModifiedSnapId) updateFileModifiedSnapId();
  LOGASSERT(f->isInodeValid());
  const int64_t last = lastDataBlock;
  f->objMutex.release();
  // A local size the disk's tree cannot address: the tree grows to reach
  // its last block, so that no block of it is beyond every pointer.
  if (last >= capacity) return intendModifyIndirect(last, 1);
  return E_OK;
}

// ---- Indirect-block buffers.

Errno FileMetadata::getIndirectBuffer(indBlockDesc* dsc, int mode, unsigned real) {
  LOGASSERT(dsc->indLockMode != lmNL);
  StripeGroup* sg = stripeGroup();
  const StripeGroupDesc& d = sg->sgDesc;
  const int width = d.diskAddrSize;
  const int inodeEntries = Inode::pointerEntries(d.inodeSize, width);
  bufmgr::Buffer* old = dsc->bufferP;
  bufmgr::Buffer* use = old;
  int size, entries;
  if (real) {
    size = d.indirectBlockSize;
    entries = (size - IndirectBlockHeaderLen) / width;
    if (old == nullptr || old->getMemArea() != bufmgr::Buffer::areaPagePool)
      use = bufmgr::newBuffer(size, BufIndBlock, bufmgr::StealIndBlock, dsc, 0, 1);
  } else {
    LOGASSERT(dsc == pseudoIbdP);
    entries = inodeEntries;
    size = pseudoIndirectBlockSize(width, entries);
    if (old == nullptr || old->getMemArea() == bufmgr::Buffer::areaPagePool)
      use = bufmgr::newUMALLOCBuffer(size, BufIndBlock);
  }
  if (use == nullptr) return E_NOMEM;
  const bool ditto = isSnapshotFile();
  if (mode == 1 || mode == 2) {
    formatIndirectBlock(use->getDataP(), size, width, inode.generation, dsc->getIndex(), inodeNumber(),
                        dsc->getIndLevel(), mode == 2 && ditto ? 1 : 0);
  } else if (use != old && old != nullptr && dsc->lk.status == lkValid) {
    memcpy(use->getDataP(), old->getDataP(), 68);
    DiskAddrContainer from, to;
    from.init(old->getDataP() + IndirectBlockHeaderLen, width, inodeEntries);
    to.init(use->getDataP() + IndirectBlockHeaderLen, width, entries);
    to.copyInArray(from, inodeEntries < entries ? inodeEntries : entries);
    for (int i = inodeEntries; i < entries; i++)
      to.setDA(i, ditto ? realDittoDiskAddr96 : realInvDiskAddr96);
  }
  if (use != old) {
    delete old;
    dsc->bufferP = use;
  }
  return E_OK;
}

Errno FileMetadata::makePseudoIndirect(int level, uint32_t storedGen, unsigned init) {
  // A pseudo block of another level (the inode's level changed on disk)
  // goes first: one stands for the inode.
  if (pseudoIbdP != nullptr && pseudoIbdP->getIndLevel() != level) {
    indBlockDesc* old = nullptr;
    if (getIndirectDescriptor(pseudoIbdP->getIndLevel(), 0, 0, &old, nullptr) == E_OK)
      deleteIndirectBlock(old);
  }
  indBlockDesc* dsc = nullptr;
  int created = 0;
  if (Errno rc = getIndirectDescriptor(level, 0, IBD_CREATE, &dsc, &created)) return rc;
  StripeGroup* sg = stripeGroup();
  const StripeGroupDesc& d = sg->sgDesc;
  const int width = d.diskAddrSize;
  const int entries = Inode::pointerEntries(d.inodeSize, width);
  const int size = pseudoIndirectBlockSize(width, entries);
  if (dsc->bufferP != nullptr && dsc->bufferP->getMemArea() == bufmgr::Buffer::areaPagePool) {
    delete dsc->bufferP;
    dsc->bufferP = nullptr;
  }
  if (dsc->bufferP == nullptr) dsc->bufferP = bufmgr::newUMALLOCBuffer(size, BufIndBlock);
  if (dsc->bufferP == nullptr) {
    deleteIndirectBlock(dsc);
    return E_NOMEM;
  }
  {
    ThMutexHolder h(&dsc->objMutex);
    dsc->lk.status = lkInvalid;
  }
  pseudoIbdP = dsc;
  if (created && globalFS != nullptr) globalFS->nPseudoIndBlockDescs.fetch_add(1);
  char* data = dsc->bufferP->getDataP();
  if (init) {
    formatIndirectBlock(data, size, width, storedGen, 0, inodeNumber(), level, isSnapshotFile() ? 1 : 0);
  } else {
    // The header alone; the caller fills the entries.
    formatIndirectBlock(data, IndirectBlockHeaderLen, width, storedGen, 0, inodeNumber(), level, 0);
  }
  return E_OK;
}

Errno FileMetadata::makeIndBufferValid(indBlockDesc* dsc) {
  if (dsc->lk.status == lkValid) return E_OK;
  StripeGroup* sg = stripeGroup();
  const StripeGroupDesc& d = sg->sgDesc;
  if (dsc->assignedIndDA.isNULL() || dsc->assignedIndDA.isDITTO()) {
    if (Errno rc = getIndirectBuffer(dsc, 2, 1)) return rc;
  } else {
    LOGASSERT(ofP->mnodeStatusIs(BECOMING_MN | ACTIVE_MN));
    if (Errno rc = getIndirectBuffer(dsc, 0, 1)) return rc;
    std::unique_ptr<Buffer> tmp(Buffer::newBuffer(d.indirectBlockSize, BufIndBlock));
    if (tmp == nullptr) return E_NOMEM;
    IndBlockCheck check{inodeNumber(), inode.generation, dsc->getIndex(), dsc->getIndLevel()};
    const Errno rc = sg->readRepDA(dsc->assignedIndDA, d.indirectBlockSize / d.sectorSize, tmp.get(),
                                   0, ValidateIndirectBlock, &check);
    if (rc != E_OK) return rc;
    memcpy(dsc->bufferP->getDataP(), tmp->getDataP(), size_t(d.indirectBlockSize));
  }
  {
    ThMutexHolder h(&dsc->objMutex);
    dsc->lk.status = lkValid;
  }
  uint32_t was = dsc->indDirty.load();
  while (!dsc->indDirty.compare_exchange_weak(was, was & ~1u)) {
  }
  if (was & 1) dirtyIndBufs.fetch_sub(1);
  return E_OK;
}

void FileMetadata::acquireIndAccessFlag() {
  OpenFile* f = ofP;
  ThMutexHolder h(&f->objMutex);
  while (indAccessFlag != 0) f->indAccessCond.wait(8247, "Waiting for access to indirect block");
  indAccessFlag = 1;
}

void FileMetadata::releaseIndAccessFlag() {
  OpenFile* f = ofP;
  ThMutexHolder h(&f->objMutex);
  indAccessFlag = 0;
  f->indAccessCond.broadcast(E_OK);
}
