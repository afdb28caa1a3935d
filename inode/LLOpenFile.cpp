// A system file: made new, opened from its stored inode, given its
// allocator, grown and shrunk by one block, emptied (a snapshot's inode
// file), and found by inode number.

#include "inode/LLOpenFile.h"

#include <cstring>
#include <new>

#include "bufmgr/Buffer.h"
#include "classes/basic/LogAssert.h"
#include "disk/Buffer.h"
#include "fs/fileAlloc.h"
#include "fs/fserrlog.h"
#include "fs/inodcksm.h"
#include "inode/FileSystem.h"
#include "inode/IndBlockDesc.h"
#include "openfile/OpenFile.h"
#include "pagemgr/StoragePool.h"
#include "stripe/StripeGroup.h"

// Keeps a system file's state in memory around two pieces: the inode image in inodeBufP, whose
// header holds size and replica counts, and a pseudo indirect block holding the working copy of
// the inode's pointers. After construction, create formats a fresh image, or open reads the stored
// one, checks it and fills the pointer cache; an opened file needs useAllocator before append.
// append and trunc run one at a time under appendTruncMutex and change both the block address and
// the header. destroy frees a snapshot file leaf by leaf and may leave one last block to the
// destructor.
void* LLOpenFile::operator new(size_t n) noexcept {
  // Because this operator is noexcept, a null result makes the new expression yield null without
  // running the constructor, so whoever creates a file must test the pointer.
  return sharedAlloc(int(n), mdPermanent, muGeneral);
}

void LLOpenFile::operator delete(void* p) {
  if (p != nullptr) sharedFree(p, muGeneral);
}

// Failure to get the inode buffer is reported through *err; the object stays destructible, and
// create and open test the buffer again and return E_NOMEM. The hash key set here is provisional,
// as the snapshot id is not known yet.
LLOpenFile::LLOpenFile(StripeGroup* sg, LLOpenFile* inode0File, Errno* err)
    : sgP(sg), sgDescP(&sg->sgDesc), inode0FileP(inode0File) {
  // An empty circular list: the head points to itself both ways, the state the destructor asserts
  // once the blocks are discarded.
  LLindBlockListP = {&LLindBlockListP, &LLindBlockListP};
  indBlockHashKey1 = uint32_t(sg->localId) & 0xFFFF;
  inodeBufP = Buffer::newBuffer(sgDescP->inodeSize, BufLLInode);
  inodeP = inodeBufP != nullptr ? inodeBufP->getDataP() : nullptr;
  *err = inodeBufP != nullptr ? E_OK : E_NOMEM;
}

LLOpenFile::~LLOpenFile() {
  // destroy skips the block holding the snapshot's own inode and sets this flag instead. It is
  // freed here, while allocP is still set.
  if (freeInode0BlockAtClose) {
    LOGASSERT(inodeNum == INODENUM_INODE_FILE);
    LOGASSERT(snapId != SNAPID_ROOT);
    fsDiskAddr da;
    static_cast<RepDiskAddr&>(da) = llInode0DA;
    da.nSubblocks = uint8_t(subblocksPerFileBlock);
    if (allocP != nullptr) allocP->dealloc(da, -1, 0);
  }
  // Has to precede the two assertions below: it empties the block list and drops the pseudo block.
  discardIndirects();
  LOGASSERT(LLindBlockListP.nextIndBlockP == &LLindBlockListP);
  LOGASSERT(pseudoIbdP == NULL);
  cachedRec.setToNULL();
  LOGASSERT(cachedRecAddrListP == NULL);
  delete inodeBufP;
  delete metadataAllocP;
  delete[] lockSetP;
  allocP = nullptr;
}

// ---- Geometry

int LLOpenFile::addrWidth() const { return sgDescP->diskAddrSize; }
int LLOpenFile::slotsPerInode() const { return sgDescP->inodeDiskAddrs; }
int LLOpenFile::slotsPerIndBlock() const { return sgDescP->indBlockDiskAddrs; }
int LLOpenFile::level() const { return hdr()->indirectionLevel(); }
int64_t LLOpenFile::fileSize() const { return int64_t(hdr()->fileSize.get()); }

// The level is read from the header at each call, while the pointer counts are those stored when
// the file was created or opened.
IndGeometry LLOpenFile::geometry() const {
  IndGeometry g{};
  g.level = level();
  g.dataPtrsPerInode = dataPtrsPerInode;
  g.indPtrsPerInode = indPtrsPerInode;
  g.dataBlocksPerIndirectBlock = dataBlocksPerIndirectBlock;
  g.indPtrsPerIndirectBlock = indPtrsPerIndirectBlock;
  return g;
}

namespace {

// The four pointer counts of a stored inode's replica counts; false when
// a count is outside 1 to MAX_REPLICAS (it would divide by zero, or put
// more replicas in a pointer than an address holds).
bool pointerCounts(LLOpenFile* f) {
  const InodeHeaderRec* h = f->hdr();
  const int dr = h->maxDataReplicas, mr = h->maxMetadataReplicas;
  if (dr < 1 || dr > MAX_REPLICAS || mr < 1 || mr > MAX_REPLICAS) return false;
  // Integer division leaves a remainder of slots unused: 13 slots with 2 replicas give 6 pointers.
  // It can also give 0, which open checks for separately.
  f->dataPtrsPerInode = f->slotsPerInode() / dr;
  f->indPtrsPerInode = f->slotsPerInode() / mr;
  f->dataBlocksPerIndirectBlock = f->slotsPerIndBlock() / dr;
  f->indPtrsPerIndirectBlock = f->slotsPerIndBlock() / mr;
  return true;
}

void setHashKey(LLOpenFile* f) {
  // Snapshot id in the high half, file system id in the low: snapId 3 and localId 7 give
  // 0x00030007. Only 16 bits of each are kept, so the key alone does not prove that two files are
  // the same.
  f->indBlockHashKey1 = uint32_t(f->snapId & 0xFFFF) << 16 | (uint32_t(f->sgP->localId) & 0xFFFF);
}

// Strictness of a system file's allocation: 0 ill-replicated, 1
// unbalanced, else 2.
int strictness(const LLOpenFile* f) {
  const int flags = f->hdr()->flags();
  const int32_t* s = f->sgDescP->fileStateFlags;
  // Either the inode's own flag or the file system's state is enough, and ill-replicated is tested
  // first, so it wins when both conditions hold.
  if ((flags & InodeFlagIllReplicated) || s[MetaFilesIllReplicated] == 2) return 0;
  if ((flags & InodeFlagUnbalanced) || s[MetaFilesUnbalanced] == 2) return 1;
  return 2;
}

}  // namespace

int llStrictness(const LLOpenFile* f) { return strictness(f); }

// ---- Creating and opening

Errno LLOpenFile::create(int ino, int snap, BaseAllocMap* map, int blockSubblocks, int curReplicas,
                         int maxReplicas, int lev, int restrictedDisk) {
  int code = 0;
  if (Errno rc = GetFblockSize(blockSubblocks, &code)) return rc;
  const StripeGroupDesc& d = *sgDescP;
  // The code is a power of two: code 5 means 32 subblocks. With 8192-byte subblocks and 512-byte
  // sectors that makes 512 sectors and 262144 bytes to a block.
  subblocksPerFileBlock = 1 << code;
  sectorsPerFileBlock = subblocksPerFileBlock * d.subblockSize / d.sectorSize;
  dataBytesPerFileBlock = d.subblockSize * subblocksPerFileBlock;
  if (inodeBufP == nullptr) return E_NOMEM;
  LOGASSERT(ino >= 0);
  LOGASSERT(snap == SNAPID_ROOT || ino == INODENUM_INODE_FILE);
  LOGASSERT(curReplicas >= 1 && maxReplicas >= 1 && maxReplicas <= MAX_REPLICAS);
  LOGASSERT(map != NULL);
  inodeNum = ino;
  snapId = snap;
  if (ino == INODENUM_INODE_FILE && snap == SNAPID_ROOT) llInode0DA = d.inode0Addr;
  allocP = map;
  const StripeMethod sm = restrictedDisk == -1 ? StripeRoundRobin : StripeRestricted;
  const AllocSGView view(sgDescP, &sgP->descMutex, sgP, sgP->allocatorCounts());
  if (metadataAllocP != nullptr) {
    if (Errno rc = metadataAllocP->reset(view, 0, sm)) return rc;
  } else {
    Errno rc = E_OK;
    metadataAllocP = newFileAllocator(map, view, sm, 0, restrictedDisk, &rc);
    if (metadataAllocP == nullptr) return rc != E_OK ? rc : E_NOMEM;
  }
  LOGASSERT(ino == INODENUM_INODE_FILE || inode0FileP != NULL);
  formatSysFileInode(inodeP, d.inodeSize, d.diskAddrSize,
                     SysInodeParms{ino, lev, code, curReplicas, maxReplicas, restrictedDisk});
  // Reads the replica counts back out of the image, so the image must be formatted first.
  pointerCounts(this);
  setHashKey(this);
  if (Errno rc = makePseudoIndirect(lev, hdr()->generation.get(), true)) {
    LOGASSERT(rc == E_NOMEM);
    return rc;
  }
  {
    // The new descriptor comes back held. It is marked valid under its mutex before releaseDesc
    // lets others have it.
    ThMutexHolder h(&pseudoIbdP->objMutex);
    pseudoIbdP->lk.status = lkValid;
  }
  releaseDesc(pseudoIbdP);
  // Zero record sizes mark a file that was not opened; useAllocator asserts against them, as
  // create has already set the map and allocator.
  recordSize = recordSectors = recordsPerBlock = 0;
  storedFileSize = 0;
  dataReplicas = metaReplicas = uint16_t(maxReplicas);
  return E_OK;
}

Errno LLOpenFile::open(int ino, int snap, int recSize, const RepDiskAddr* inode0DA) {
  LOGASSERT(sgDescP != NULL);
  if (inodeBufP == nullptr) return E_NOMEM;
  LOGASSERT(ino >= 0);
  // Where the inode lies depends on the file: the caller gives the address for a snapshot, so
  // inode0DA must not be null then; the descriptor gives it for the live inode file; other files
  // go through inode0FileP.
  if (snap != SNAPID_ROOT) {
    LOGASSERT(ino == INODENUM_INODE_FILE);
    llInode0DA = *inode0DA;
  } else if (ino == INODENUM_INODE_FILE) {
    llInode0DA = sgDescP->inode0Addr;
  } else {
    LOGASSERT(inode0FileP != NULL);
  }
  inodeNum = ino;
  snapId = snap;
  delete metadataAllocP;
  metadataAllocP = nullptr;
  allocP = nullptr;
  const StripeGroupDesc& d = *sgDescP;
  int32_t inodeSize = d.inodeSize;
  Errno rc;
  // The inode file cannot be read through its own pointers before its inode is known, so that
  // inode is read straight from disk. For other files the inode is record number ino of the inode
  // file.
  if (ino == INODENUM_INODE_FILE)
    rc = sgP->readRepDA(llInode0DA, d.sectorsPerInode, inodeBufP, 1, Inode::validateInodeCB,
                        &inodeSize);
  else
    rc = inode0FileP->readRecord(ino, inodeBufP, 0, inodeSize, Inode::validateInodeCB, &inodeSize,
                                 &cachedRec);
  if (rc != E_OK) return rc;
  storedFileSize = fileSize();

  // The stored inode decides the geometry: counts that cannot hold a
  // pointer are damage on disk, not a broken invariant.
  const int code = hdr()->blockSizeCode();
  subblocksPerFileBlock = 1 << code;
  sectorsPerFileBlock = subblocksPerFileBlock * d.sectorsPerSubblock;
  dataBytesPerFileBlock = d.subblockSize * subblocksPerFileBlock;
  if (!pointerCounts(this)) {
    LogFSError(FSErrReplicationCounts, sgP->volumeName(), "4 v", uint32_t(ino), inodeP,
               uint32_t(inodeSize));
    return E_METADATA;
  }
  // A count is 0 when the slots are fewer than the replicas, as with 1 slot and 2 replicas. Later
  // arithmetic relies on these being at least 1.
  if (dataPtrsPerInode < 1 || indPtrsPerInode < 1 || dataBlocksPerIndirectBlock < 1 ||
      level() < INDIRECTION_DIRECT || level() > INDIRECTION_INDIRECT_MAX) {
    LogFSError(FSErrNoRoomForPointers, sgP->volumeName(), "4 2222 v", uint32_t(ino),
               int(dataPtrsPerInode), int(indPtrsPerInode), int(dataBlocksPerIndirectBlock),
               int(indPtrsPerIndirectBlock), inodeP, uint32_t(inodeSize));
    return E_METADATA;
  }
  // -1 asks for one record filling the whole block.
  if (recSize == -1) recSize = effBlockSize(d.subblockSize, subblocksPerFileBlock);
  if (!storedShapeSound(recSize)) {
    LogFSError(FSErrInodeBlockCounts, sgP->volumeName(), "4 882 v", uint32_t(ino),
               int64_t(hdr()->nFullBlocks.get()), fileSize() / dataBytesPerFileBlock - 1,
               int(hdr()->lastBlockSubblocks), inodeP, uint32_t(inodeSize));
    return E_METADATA;
  }
  setHashKey(this);
  {
    ThMutexHolder h(&indCacheMutex);
    initIndCache();
  }
  // initIndCache returns nothing, so a missing pseudo block is how its failure shows; the panic
  // state then decides which error is reported.
  if (pseudoIbdP == nullptr) return sgP->isPanicked() ? Errno(E_PANIC) : Errno(E_NOMEM);
  recordSize = recSize;
  // Rounds up to whole sectors: a 700-byte record on 512-byte sectors takes (700 + 511) / 512 = 2.
  recordSectors = (recSize + d.sectorSize - 1) / d.sectorSize;
  recordsPerBlock = llRecordsPerBlock(d.sectorSize, d.subblockSize, subblocksPerFileBlock, recSize);
  dataReplicas = hdr()->maxDataReplicas;
  metaReplicas = hdr()->maxMetadataReplicas;
  return queryLlLock();
}

bool LLOpenFile::storedShapeSound(int recSize) const {
  const StripeGroupDesc& d = *sgDescP;
  // A block no larger than a full one, holding at least one record.
  if (subblocksPerFileBlock > d.subblocksPerFullBlock || recSize < 1 ||
      recSize > effBlockSize(d.subblockSize, subblocksPerFileBlock))
    return false;
  // The size in whole blocks, as append and trunc keep it.
  const int64_t size = fileSize();
  if (size < 0 || size % dataBytesPerFileBlock != 0) return false;
  // With indirection the inode's slots hold addresses of indirect blocks, so the file size says
  // nothing direct about which of them may be filled.
  if (level() != INDIRECTION_DIRECT) return true;
  // No address past the size's blocks: the inode is written back so. (A
  // recovery log's size reaches past its pointers.)
  const int64_t blocks = size / dataBytesPerFileBlock;
  DiskAddrContainer c;
  c.initInode(inodeP, d.inodeSize, addrWidth());
  // With two blocks and 2 data replicas, slots 0 to 3 may be filled and slot 4 onward must hold
  // the invalid address. A size beyond the slots leaves nothing to test.
  for (int64_t i = blocks * int64_t(hdr()->maxDataReplicas); i < slotsPerInode(); i++)
    if (!(c[int(i)] == realInvDiskAddr96)) return false;
  return true;
}

void LLOpenFile::initIndCache() {
  // open calls this with indCacheMutex held. Changes must be flushed before the discard, which
  // would otherwise lose them.
  const Errno flushed = flushIndirects();
  LOGASSERT(flushed == E_OK);
  discardIndirects();
  LOGASSERT(level() >= INDIRECTION_DIRECT);
  if (pseudoIbdP != nullptr) {
    if (pseudoIbdP->lockLX(true) != E_OK) return;
    LOGASSERT(pseudoIbdP->lk.status == lkValid);
  } else if (Errno rc = makePseudoIndirect(level(), hdr()->generation.get(), false)) {
    sgP->SGPanic(rc, __FILE__, __LINE__);
    return;
  }
  // Copies the inode's pointers into the pseudo block, so that they can be handled like an
  // indirect block's. The status turns valid only after the copy.
  DiskAddrContainer to, from;
  to.init(pseudoPtrs(), addrWidth(), slotsPerInode());
  from.initInode(inodeP, sgDescP->inodeSize, addrWidth());
  to.copyInArray(from, slotsPerInode());
  {
    ThMutexHolder h(&pseudoIbdP->objMutex);
    pseudoIbdP->lk.status = lkValid;
  }
  releaseDesc(pseudoIbdP);
}

Errno LLOpenFile::useAllocator(BaseAllocMap* map) {
  LOGASSERT(recordSize != 0);
  LOGASSERT(map != NULL);
  // Repeating the call with the same map does nothing; a different map is a broken invariant.
  if (allocP != nullptr) {
    LOGASSERT(allocP == map);
    return E_OK;
  }
  allocP = map;
  LOGASSERT(metadataAllocP == NULL);
  Errno rc = E_OK;
  const AllocSGView view(sgDescP, &sgP->descMutex, sgP, sgP->allocatorCounts());
  metadataAllocP = newFileAllocator(map, view, StripeRoundRobin, 0, -1, &rc);
  if (metadataAllocP == nullptr) {
    // Undone so that a later call tries again instead of taking the early return above.
    allocP = nullptr;
    return rc != E_OK ? rc : E_NOMEM;
  }
  return E_OK;
}

// ---- Growing and shrinking

Errno LLOpenFile::append(Buffer* buf, RepDiskAddr* outDA) {
  // A null buf allocates and links the block without writing any data to it.
  LOGASSERT(buf == NULL || buf->getDataLen() >= sectorsPerFileBlock * sgDescP->sectorSize);
  ThMutexHolder h(&appendTruncMutex);
  // The first block past the end: a size of 3 blocks gives number 3. The mutex keeps two appends
  // from choosing the same one.
  const int64_t blockNum = fileSize() / dataBytesPerFileBlock;
  LOGASSERT(metadataAllocP != NULL);
  fsDiskAddr da;
  long long hint = 0;
  const Errno arc = allocFileBlock(hdr()->currentDataReplicas, subblocksPerFileBlock, &da, &hint);
  // Only moves forward, and is taken even when the allocation failed.
  if (hint > 0 && uint64_t(hint) > lastAllocLsn) lastAllocLsn = uint64_t(hint);
  if (arc != E_OK) {
    if (outDA != nullptr) *outDA = RepDiskAddr();
    return arc;
  }
  if (outDA != nullptr) *outDA = da;
  Errno rc = E_OK;
  if (buf != nullptr) {
    rc = sgP->writeRepDAExt(da, sectorsPerFileBlock, buf, 5, 0, inodeNum, blockNum);
    // A disk that is down does not fail the append; the address is recorded all the same.
    if (rc == E_DISK_DOWN) rc = E_OK;
  }
  LLMsgIndBlockUpdate change;
  // The data goes out before the address is linked, so the tree does not lead to an unwritten
  // block. change collects what sendIndBlockUpdate passes on.
  if (rc == E_OK) rc = putBlockAddr(blockNum, da, &change);
  if (rc != E_OK) {
    allocP->dealloc(da, -1, 0);
    if (outDA != nullptr) *outDA = RepDiskAddr();
    return rc;
  }
  // Block 0 of a snapshot's inode file becomes its inode address, which destroy later compares
  // against.
  if (snapId != SNAPID_ROOT && blockNum == 0) llInode0DA = da;
  InodeHeaderRec* ih = hdr();
  ih->fileSize.set(uint64_t(fileSize() + dataBytesPerFileBlock));
  // Counts replicas, not blocks: with 2 current data replicas each append adds 2.
  ih->nFullBlocks.set(ih->nFullBlocks.get() + ih->currentDataReplicas);
  ih->lastBlockSubblocks = uint8_t(subblocksPerFileBlock);
  if (outDA != nullptr) *outDA = da;
  return sendIndBlockUpdate(blockNum, da, &change);
}

Errno LLOpenFile::trunc() {
  ThMutexHolder h(&appendTruncMutex);
  const int64_t last = fileSize() / dataBytesPerFileBlock - 1;
  // An empty file gives -1 and is left alone, which is not an error.
  if (last < 0) return E_OK;
  InodeHeaderRec* ih = hdr();
  ih->fileSize.set(uint64_t(fileSize() - dataBytesPerFileBlock));
  ih->nFullBlocks.set(ih->nFullBlocks.get() - ih->currentDataReplicas);
  if (fileSize() == 0) ih->lastBlockSubblocks = 0;
  RepDiskAddr rda;
  if (Errno rc = getBlockAddr(last, &rda, GbaMayWait)) return rc;
  if (Errno rc = clearBlockAddr(last, nullptr)) return rc;
  fsDiskAddr da;
  static_cast<RepDiskAddr&>(da) = rda;
  da.nSubblocks = uint8_t(subblocksPerFileBlock);
  // The stored inode names the block until the next sync writes the
  // shrunken one: freed before, the block could be given out and written
  // while a crash would leave the file naming it.
  if (allocP != nullptr) {
    // Taken inside appendTruncMutex; code needing both must keep this order to avoid deadlock.
    ThMutexHolder c(&indCacheMutex);
    freedAtSync.push_back(da);
  }
  return E_OK;
}

Errno LLOpenFile::destroy() {
  LOGASSERT(inodeNum == INODENUM_INODE_FILE && snapId != SNAPID_ROOT);
  ThMutexHolder h(&appendTruncMutex);
  const int width = addrWidth();
  // Without indirection the only leaf is the pseudo block, sized by the inode's pointers;
  // otherwise a leaf is an indirect block.
  const int perNode = level() == INDIRECTION_DIRECT ? dataPtrsPerInode : dataBlocksPerIndirectBlock;
  const int nSlots = perNode * dataReplicas;
  char* scratch = new (std::nothrow) char[size_t(nSlots) * WIDEDASIZE];
  if (scratch == nullptr) return E_NOMEM;
  Errno result = E_OK;
  for (int64_t next = 0;;) {
    indBlockDesc* d = nullptr;
    if (Errno rc = accessNextIndBlock(INDLEV_LEAF, next, 1, &d)) {
      result = rc;
      break;
    }
    if (d == nullptr) break;
    if (Errno rc = makeIndBufferValid(d)) {
      releaseDesc(d);
      result = rc;
      break;
    }
    const int64_t index = d->getIndex();
    char* ptrs = d->bufferP->getDataP() + IndirectBlockHeaderLen;
    // The addresses are saved because the leaf is deleted or overwritten before the blocks it
    // names are freed.
    memcpy(scratch, ptrs, size_t(nSlots) * size_t(width));
    if (d != pseudoIbdP) {
      // Clearing the address and the dirty mark keeps the flush from writing a block about to be
      // freed. The parent's pointer is cleared and flushed before dealloc, so the block is no
      // longer named when it can be given out again.
      fsDiskAddr blk = d->assignedIndDA;
      LOGASSERT(!blk.isNULL());
      d->assignedIndDA = fsDiskAddr();
      d->indDirty.store(0);
      deleteIndirectBlock(d);
      if (Errno rc = updateChildPointer(INDLEV_LEAF, index, RepDiskAddr())) result = rc;
      if (Errno rc = flushIndirects()) result = rc;
      if (allocP != nullptr) allocP->dealloc(blk, -1, 0);
    } else {
      // These pointers live in the inode, so there is no block to free: they are made invalid and
      // the inode is written before the data blocks go.
      DiskAddrContainer c;
      c.init(ptrs, width, nSlots);
      for (int i = 0; i < nSlots; i++) c.setDA(i, realInvDiskAddr96);
      releaseDesc(d);
      if (Errno rc = writeInode(0)) result = rc;
    }
    for (int p = 0; p < perNode; p++) {
      RepDiskAddr a;
      a.getFromArray(scratch, p, dataReplicas, width);
      if (a.nReplicas == 0 || a.isBroken() || a.isDITTO()) continue;
      // The block holding this file's own inode is still needed for inode writes, so its release
      // waits for the destructor.
      if (a == llInode0DA) {
        freeInode0BlockAtClose = 1;
        continue;
      }
      fsDiskAddr f;
      static_cast<RepDiskAddr&>(f) = a;
      f.nSubblocks = uint8_t(subblocksPerFileBlock);
      if (allocP != nullptr) allocP->dealloc(f, -1, 0);
    }
    // The search skips holes: if only leaves 0 and 4 exist, starting at 1 finds 4, and starting at
    // 5 finds none and ends the loop.
    next = index + 1;
  }
  hdr()->fileSize.set(0);
  hdr()->nFullBlocks.set(0);
  // The final trim's failure is reported like any other step's.
  if (Errno rc = fixIndirects(); rc != E_OK && result == E_OK) result = rc;
  delete[] scratch;
  return result;
}

// ---- Lookup by inode number

LLOpenFile* LLOpenFile::InodeToOpenFile(StripeGroup* sg, int ino, int snap, int openSnap) {
  // Null means that no open file answers to the number, so callers must be ready for it. openSnap
  // matters only for snapshots.
  if (sg == nullptr || sg->fsP == nullptr) return nullptr;
  if (snap != SNAPID_ROOT) {
    // A peer's number may name anything: only snapshots' inode files.
    if (ino != INODENUM_INODE_FILE) return nullptr;
    return getSnapshotFileP(sg, snap, openSnap, nullptr);
  }
  FileSystem* fs = sg->fsP;
  switch (ino) {
    case INODENUM_INODE_FILE:
      return fs->inodeFileP;
    case INODENUM_ALLOC_FILE:
    case INODENUM_IALLOC_FILE:
      // The allocation maps' files: none while the maps are not made.
      return nullptr;
    default:
      return nullptr;
  }
}

const char* llFileName(int ino) {
  // Returns string constants, never null, so the result can be printed directly and must not be
  // freed.
  switch (ino) {
    case INODENUM_INODE_FILE: return "Inode File";
    case INODENUM_ALLOC_FILE: return "Block Allocation Map";
    case INODENUM_IALLOC_FILE: return "Inode Allocation Map";
    case INODENUM_ROOT_DIR: return "Root Directory";
    case INODENUM_ACLDATA_FILE: return "ACL Data File";
    default: return "Unknown";
  }
}

void clearInodeIndirectPtrs(const StripeGroup* sg, void* inodes, int n) {
  // Supplies the inode and address sizes from this file system's descriptor.
  clearInodeIndirectPtrs(inodes, n, sg->sgDesc.inodeSize, sg->sgDesc.diskAddrSize);
}
