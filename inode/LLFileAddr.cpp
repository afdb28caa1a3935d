// A system file's inode and single block pointers: the inode written back
// with its pointers, the file made durable after it grew or shrank, the
// pointer of one block looked up and changed, and the changed indirect
// blocks written.

#include <cstring>
#include <vector>

#include "bufmgr/Buffer.h"
#include "classes/basic/LogAssert.h"
#include "disk/Buffer.h"
#include "fs/fileAlloc.h"
#include "fs/inodcksm.h"
#include "log/LogFile.h"
#include "inode/IndBlockDesc.h"
#include "inode/LLOpenFile.h"
#include "stripe/StripeGroup.h"
#include "tasking/linux/kxCalls.h"

namespace {

// The pointer array starts right after the fixed header, so slot numbers in this file count from
// there and never include the header.
char* ptrArea(indBlockDesc* d) { return d->bufferP->getDataP() + IndirectBlockHeaderLen; }
int indSectors(const StripeGroupDesc* d) { return d->indirectBlockSize / d->sectorSize; }

}  // namespace

// Builds in out an inode that could be written as it stands; out must have room for inodeSize
// bytes. The live pointers sit in the pseudo indirect block, so they are laid over the copy of
// inodeP before the checksum is taken. Setting the checksum earlier would leave it covering stale
// pointers.
void LLOpenFile::getInode(void* out) const {
  const int size = sgDescP->inodeSize;
  memcpy(out, inodeP, size_t(size));
  const char* ptrs = pseudoPtrs();
  LOGASSERT(ptrs != NULL);
  memcpy(Inode::getVar(out, addrWidth()), ptrs, size_t(slotsPerInode()) * size_t(addrWidth()));
  static_cast<InodeHeaderRec*>(out)->checksum.set(Inode::checksumOf(out, size));
}

// Copies the pointers from the pseudo indirect block into the inode, stamps it, and writes it
// either as a record of the inode file or, for the inode file itself, straight to llInode0DA.
// Changed indirect blocks are not written here; sync puts them in the right order around this
// call.
Errno LLOpenFile::writeInode(uint32_t flags) {
  const int lev = level();
  LOGASSERT(lev > 0 && lev <= INDIRECTION_INDIRECT_MAX);
  const int width = addrWidth();
  char* ptrs = pseudoPtrs();
  LOGASSERT(ptrs != NULL);
  if (lev == INDIRECTION_DIRECT) {
    DiskAddrContainer dacIb;
    dacIb.init(ptrs, width, slotsPerInode());
    // With direct pointers, every slot past the last whole block must hold the invalid address.
    // For example, 3 blocks at 2 data replicas use slots 0 to 5, and the check starts at slot 6.
    const int64_t used = fileSize() / dataBytesPerFileBlock * dataReplicas;
    for (int64_t i = used; i < slotsPerInode(); i++)
      LOGASSERT(dacIb[int(i)] == realInvDiskAddr96);
  }
  memcpy(Inode::getVar(inodeP, width), ptrs, size_t(slotsPerInode()) * size_t(width));
  HiResTime now;
  kxGetTimeOfDay(&now);
  stampSysFileInode(inodeP, sgDescP->inodeSize, now.seconds, now.nanoseconds);
  Errno rc;
  if (inodeNum != INODENUM_INODE_FILE) {
    rc = inode0FileP->writeRecord(inodeNum, inodeBufP, sgDescP->inodeSize, &cachedRec,
                                  &inodeUpdateLogger, LLInodeBlock, flags);
  } else {
    // The inode file's own inode does not go through writeRecord, so the log begin and end that
    // writeRecord would do are done here.
    LogFile* lf = sgP->lfP;
    if (lf != nullptr) {
      if ((rc = inodeUpdateLogger.beginWrite(lf, LLInodeBlock, INODENUM_INODE_FILE, 1, flags,
                                             nullptr, &llInode0DA, sgDescP->sectorsPerInode)))
        return rc;
    }
    rc = sgP->writeRepDA(llInode0DA, sgDescP->sectorsPerInode, inodeBufP, 0);
    // A down disk does not fail the write, and endWrite below is then told of success.
    if (rc == E_DISK_DOWN) rc = E_OK;
    if (lf != nullptr) {
      // Once beginWrite has succeeded, endWrite runs even after a failed write. Its own error is
      // returned only when the write had none.
      const Errno end = inodeUpdateLogger.endWrite(rc, 1);
      if (rc == E_OK) rc = end;
    }
  }
  // Moves only after a successful write, because sync compares against it to tell a shrink from a
  // growth.
  if (rc == E_OK) storedFileSize = fileSize();
  return rc;
}

// Of a growth the blocks and indirect blocks the inode names reach disk
// before it; of a shrink the inode goes first, so that no cut leaves the
// old size naming blocks whose pointers an indirect block already dropped.
Errno LLOpenFile::sync() {
  // The list is taken over under the mutex and worked on without it, so blocks freed while this
  // sync runs collect for the next one.
  std::vector<fsDiskAddr> freed;
  {
    ThMutexHolder h(&indCacheMutex);
    freed.swap(freedAtSync);
  }
  const bool shrank = fileSize() < storedFileSize;
  Errno rc = shrank ? writeInode(0) : Errno(E_OK);
  if (rc == E_OK) rc = flushIndirects();
  LogFile* lf = sgP->lfP;
  // The log is forced up to the last allocation before a growing inode is written. With no log, or
  // no allocation yet, there is nothing to force.
  if (rc == E_OK && lf != nullptr && lastAllocLsn != 0) {
    ThMutexHolder h(&lf->mutex);
    rc = lf->forceHaveLock(int64_t(lastAllocLsn));
  }
  if (rc == E_OK && !shrank) rc = writeInode(0);
  if (rc != E_OK) {
    // Kept for the next sync.
    ThMutexHolder h(&indCacheMutex);
    // Put back in front of addresses that were added meanwhile, so the older ones stay first.
    freedAtSync.insert(freedAtSync.begin(), freed.begin(), freed.end());
    return rc;
  }
  // Blocks go back to the allocator only after the inode and indirect blocks are written. Freed
  // earlier, they could be reused while the disk still names them as part of this file.
  for (const fsDiskAddr& da : freed)
    if (allocP != nullptr) allocP->dealloc(da, -1, 0);
  return E_OK;
}

void LLOpenFile::getDataBlockDiskAddr(indBlockDesc* d, int64_t b, RepDiskAddr* out) const {
  *out = RepDiskAddr();
  // A missing descriptor or a block outside its range is no error here: out simply stays null,
  // which getBlockAddr turns into E_NO_BLOCK_ADDR.
  if (d == nullptr) return;
  LOGASSERT(d->lk.status == lkValid);
  LOGASSERT(d->bufferP != NULL);
  if (d == pseudoIbdP && level() == INDIRECTION_DIRECT && b >= dataPtrsPerInode) return;
  // The slot is relative to the first block this indirect block covers. With 100 blocks per
  // indirect block, block 250 under index 2 is slot 50.
  const int64_t slot = b - d->getIndex() * dataBlocksPerIndirectBlock;
  const int64_t cap = d == pseudoIbdP ? dataPtrsPerInode : dataBlocksPerIndirectBlock;
  if (slot < 0 || slot >= cap) return;
  out->getFromArray(ptrArea(d), int(slot), dataReplicas, addrWidth());
}

// Looks up one block's replicated address. With GbaNoWait the caller may hold the read or write
// lock; on E_WOULDBLOCK it is expected to drop that lock and come back with GbaMayWait.
Errno LLOpenFile::getBlockAddr(int64_t b, RepDiskAddr* out, GbaOption opt) {
  *out = RepDiskAddr();
  indBlockDesc* d = nullptr;
  if (Errno rc = accessIndirectBlock(b, opt == GbaNoWait ? (LLAccValid | LLAccNoWait) : LLAccValid,
                                     &d, nullptr))
    return rc;
  if (d->lk.status == lkValid) getDataBlockDiskAddr(d, b, out);
  releaseDesc(d);
  // After a panic even an address that was found is withdrawn, so the caller gets nothing to do
  // I/O with.
  if (sgP->isPanicked()) {
    *out = RepDiskAddr();
    return E_PANIC;
  }
  return out->isNULL() ? Errno(E_NO_BLOCK_ADDR) : Errno(E_OK);
}

// Fills n consecutive entries of out from a single indirect block and reports that block's index.
// The caller provides room for n entries.
Errno LLOpenFile::getBlockAddrs(int64_t b, int64_t* index, int n, LLAddrUpdate* out) {
  indBlockDesc* d = nullptr;
  if (Errno rc = accessIndirectBlock(b, LLAccValid, &d, nullptr)) return rc;
  Errno rc = E_INVAL;
  if (d->lk.status == lkValid) {
    *index = d->getIndex();
    const int64_t s = b - *index * dataBlocksPerIndirectBlock;
    const int64_t cap = d == pseudoIbdP ? dataPtrsPerInode : dataBlocksPerIndirectBlock;
    // The run may not cross into the next indirect block. With 100 blocks each, b = 198 and n = 3
    // gives slot 98 and an end of 101, so the answer is E_INVAL; n = 0 succeeds and leaves out
    // untouched.
    if (n >= 0 && s >= 0 && s + n <= cap) {
      for (int i = 0; i < n; i++) {
        out[i].slot = uint32_t(s + i);
        out[i].addr.getFromArray(ptrArea(d), int(s + i), dataReplicas, addrWidth());
      }
      rc = E_OK;
    }
  }
  releaseDesc(d);
  return rc;
}

// Changes the pointer in memory and marks the block dirty; the write itself waits for
// flushIndirects, or for writeInode when the pointer lives in the inode.
Errno LLOpenFile::putBlockAddr(int64_t b, const RepDiskAddr& rda, LLMsgIndBlockUpdate* msg) {
  ThMutexHolder h(&indCacheMutex);
  indBlockDesc* d = nullptr;
  if (Errno rc = accessIndirectBlock(b, LLAccValid | LLAccCreate, &d, msg)) return rc;
  LogFile* lf = sgP->lfP;
  // The pseudo block has no log record of its own, since its pointers travel with the inode.
  const bool logged = lf != nullptr && d != pseudoIbdP;
  if (logged) {
    // The log record names the indirect block by its disk address, so one must be assigned before
    // the update begins.
    LOGASSERT(d->assignedIndDA.isOK());
    const Errno rc = d->logger.beginUpdate(lf, LLIndirectBlock, nullptr, &d->assignedIndDA,
                                           indSectors(sgDescP));
    LOGASSERT(rc == E_OK);
  }
  const int64_t slot = b - d->getIndex() * dataBlocksPerIndirectBlock;
  rda.putIntoArray(ptrArea(d), int(slot), dataReplicas, addrWidth());
  d->indDirty.fetch_or(1);
  // Closes the update begun above, after the slot has changed and the dirty bit is set.
  if (logged) d->logger.endUpdate(0, int64_t(lastAllocLsn), 1);
  releaseDesc(d);
  return E_OK;
}

// Overwrites the slot with *rda, or with an empty address when rda is null. The cache mutex is
// released before fixIndirects runs, and the result of that trim is what the caller gets.
Errno LLOpenFile::clearBlockAddr(int64_t b, const RepDiskAddr* rda) {
  Errno rc;
  {
    ThMutexHolder h(&indCacheMutex);
    indBlockDesc* d = nullptr;
    rc = accessIndirectBlock(b, LLAccValid, &d, nullptr);
    if (rc == E_OK) {
      const int64_t slot = b - d->getIndex() * dataBlocksPerIndirectBlock;
      const RepDiskAddr none;
      (rda != nullptr ? *rda : none).putIntoArray(ptrArea(d), int(slot), dataReplicas, addrWidth());
      d->indDirty.fetch_or(1);
      releaseDesc(d);
    }
  }
  if (rc != E_OK) return rc;
  // A failed trim leaves blocks past the end that the next one frees.
  return fixIndirects();
}

// Writes one dirty indirect block after checking that its header agrees with the descriptor and
// the inode, so a block cached under the wrong identity stops here and does not reach disk.
Errno LLOpenFile::flushIndirect(indBlockDesc* d) {
  if (d == nullptr || !(d->indDirty.load() & 1)) return E_OK;
  char* buf = d->bufferP->getDataP();
  auto* h = reinterpret_cast<IndirectBlockRec*>(buf);
  h->ibChecksum.set(66);
  // The header counts levels from one lower than the descriptor: a level 1 descriptor has ibLevel
  // 0.
  LOGASSERT(h->ibLevel == d->getIndLevel() - 1);
  LOGASSERT(int64_t(h->ibBlockNum.get()) == d->getIndex());
  LOGASSERT(h->ibInodeNum.get() == uint32_t(inodeNum));
  const uint32_t g1 = h->ibGeneration.get(), g2 = hdr()->generation.get();
  // If either generation has an empty upper half, only the lower 16 bits are compared. 0x00000005
  // matches 0x00030005, but 0x00020005 does not.
  LOGASSERT(((g1 >> 16) == 0 || (g2 >> 16) == 0) ? (g1 & 0xFFFF) == (g2 & 0xFFFF) : g1 == g2);
  LOGASSERT(d->assignedIndDA.isOK());
  const Errno rc = writeIndirect(d, 0);
  // A failed write leaves the bit set, so a later flush tries the block again.
  if (rc == E_OK) d->indDirty.fetch_and(~1u);
  return rc;
}

Errno LLOpenFile::writeIndirect(indBlockDesc* d, uint32_t flags) {
  const int n = indSectors(sgDescP);
  LogFile* lf = sgP->lfP;
  if (lf != nullptr) {
    if (Errno rc = d->logger.beginWrite(lf, LLIndirectBlock, 0, 1, flags, nullptr,
                                        &d->assignedIndDA, n))
      return rc;
  }
  // The replicated write takes a disk-layer buffer: the block goes through
  // one.
  Buffer* tmp = Buffer::newBuffer(sgDescP->indirectBlockSize, BufLLIndBlock);
  // Stands if no buffer could be had; the error still passes through endWrite, so the begun write
  // is closed.
  Errno rc = E_NOMEM;
  if (tmp != nullptr) {
    memcpy(tmp->getDataP(), d->bufferP->getDataP(), size_t(sgDescP->indirectBlockSize));
    rc = sgP->writeRepDAExt(d->assignedIndDA, n, tmp, 0, 0, inodeNum, d->getIndex());
    delete tmp;
  }
  if (rc == E_DISK_DOWN) rc = E_OK;
  if (lf != nullptr) {
    const Errno end = d->logger.endWrite(rc, 1);
    if (rc == E_OK) rc = end;
  }
  return rc;
}

// Walks the descriptor list without holding the list mutex over disk writes. Both mutexes are
// dropped for the work on one descriptor and taken again before the next step.
Errno LLOpenFile::flushIndirects() {
  indListMutex.acquire();
  indBlockIterator it;
  // The iterator is given the change count because the list can change whenever its mutex is
  // dropped.
  it.ibReset(&LLindBlockListP, &LLindListChangeCount);
  Errno result = E_OK;
  while (indBlockDesc* d = it.ibNext()) {
    d->objMutex.release();
    indListMutex.release();
    if (d == pseudoIbdP) {
      // Its pointers go into the inode, which writeInode writes.
      d->indDirty.fetch_and(~1u);
    } else if (d->lockLX(true) == E_OK) {
      // Tested only under the exclusive lock, as the descriptor may have left the cache while this
      // thread waited for it.
      if (d->cached && (d->indDirty.load() & 1)) {
        result = flushIndirect(d);
      } else if (d->cached && d->lk.status == lkValid && d->assignedIndDA.isNULL() &&
                 d->bufferP != nullptr) {
        DiskAddrContainer c;
        c.init(ptrArea(d), addrWidth(), slotsPerIndBlock());
        // A valid block without a disk address has nowhere to be written, so it must not hold a
        // single pointer.
        for (int k = 0; k < slotsPerIndBlock(); k++) LOGASSERT(c[k] == realInvDiskAddr96);
      }
      d->unlockLX();
    }
    d->objMutex.acquire();
    d->cacheObjReleM();
    indListMutex.acquire();
    // The first error ends the walk, but only after this descriptor is released and the list mutex
    // is held again for the common exit.
    if (result != E_OK) break;
  }
  indListMutex.release();
  return result;
}
