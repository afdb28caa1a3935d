// Disk space of cached blocks: new space assigned, committed, freed.
//
// A block's new space goes into assigned (addrDirty) and is written there
// before the commit records it in the file's metadata; the old space is
// freed only once no pointer names it. A surplus block that was never
// written, or whose data no pointer names, is freed at once (LSN 0); space
// a committed pointer named is freed behind the log's last LSN, so that it
// is reused only once the pointer change is durable.

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "bufmgr/Buffer.h"
#include "classes/basic/LogAssert.h"
#include "fs/fserrlog.h"
#include "bufcache/BufferDesc.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"
#include "tasking/threads/Thread.h"

namespace {

// The context a reallocation made for a shrink or a rewrite runs in.
constexpr intptr_t ReallocContext = 3;

// The inode's dmSummary bit of space that SAN clients allocated.
constexpr uint8_t DmSummaryHyperAllocated = 0x01;

// commitAssigned's flags that the pointer update takes as its options.
constexpr int CommitUpdateOptions = FileMetadata::UDA_AS_MNODE | FileMetadata::UDA_NOWAIT;

// The calling thread's context word set for a scope, then restored; a
// thread that is none of the daemon's has no word.
class ThreadContextScope {
 public:
  ThreadContextScope(bool on, intptr_t value) {
    Thread* t = on ? Thread::currentThP() : nullptr;
    if (t == nullptr) return;
    word_ = &t->perThreadGlobals[PTW_CALLER_CONTEXT];
    saved_ = *word_;
    *word_ = value;
  }
  ~ThreadContextScope() {
    if (word_ != nullptr) *word_ = saved_;
  }
  ThreadContextScope(const ThreadContextScope&) = delete;
  ThreadContextScope& operator=(const ThreadContextScope&) = delete;

 private:
  intptr_t* word_ = nullptr;
  intptr_t saved_ = 0;
};

// The same blocks: equal sizes and compAddr (flag nibbles left out).
bool sameBlocks(const fsDiskAddr& a, const fsDiskAddr& b) {
  return a.nSubblocks == b.nSubblocks && a.compAddr(b);
}

// A logged update of the block is not yet done.
bool updatePending(const UpdateLogger& u) { return u.doneLsn < u.lastUpdateLsn; }

bool holdsFlushFlag(OpenFile* f) {
  ThMutexHolder h(&f->objMutex);
  return f->inodeFlushFlag && f->inodeFlushHolder == uint64_t(pthread_self());
}

// Space that no pointer names freed at once. A failed free loses the space
// and nothing else: the allocation layer counts it.
void freeUnnamed(OpenFile* f, const fsDiskAddr& a) {
  if (a.isALLOC() && fileAllocCalls.deallocBlock != nullptr) (void)fileAllocCalls.deallocBlock(a, f, 0, 0);
}

// The subblocks the inode records for its last block: 0 stands for a full
// block when the block has space.
int inodeLastSubblocks(const FileMetadata& m, const fsDiskAddr& a) {
  if (!a.isALLOC()) return 0;
  return m.inode.lastBlockSubblocks != 0 ? m.inode.lastBlockSubblocks : m.subblocksPerFileBlock;
}

int64_t lastBlockOf(const FileMetadata& m) {
  AVPHolder h;
  return m.lastDataBlock;
}

// An inode whose last-block size disagrees with the block's address came
// from a disk: logged as a structure error; 214 for a caller that refuses.
Errno refuseLastBlock(BufferDesc* bd, const fsDiskAddr& a) {
  const FileMetadata& m = bd->ofP->metadata;
  LogFSError(FSErrInodeBlockCounts, bd->sgP->volumeName(), "4 882 v", m.inodeNumber(),
             int64_t(m.inode.nFullBlocks), bd->blockNum(), int(m.inode.lastBlockSubblocks), &a,
             uint32_t(sizeof a));
  return E_METADATA;
}

}  // namespace

Errno BufferDesc::getNewDataBlock(int nSubblocks) {
  FileMetadata& m = ofP->metadata;
  if (Errno rc = m.intendModifyIndirect(blockNum(), 0)) return rc;
  if (nSubblocks < 1) nSubblocks = m.subblocksPerFileBlock;
  if (updatePending(dataUpdate)) {
    if (Errno rc = flushBuffer(0)) return rc;
  }
  return reallocAssigned(nSubblocks, 0);
}

Errno BufferDesc::reallocAssigned(int nSubblocks, unsigned flags) {
  const ThreadContextScope context((flags & 1) != 0, ReallocContext);
  FileMetadata& m = ofP->metadata;
  fsDiskAddr fresh;
  if (Errno rc = m.allocDataBlock(nSubblocks, &fresh)) return rc;
  fresh.nSubblocks = uint8_t(nSubblocks);
  LOGASSERT(!updatePending(dataUpdate));
  if (!addrDirty) {
    assigned = fresh;
    addrDirty = 1;
    return E_OK;
  }
  LOGASSERT(assigned.isALLOC() && !sameBlocks(assigned, synched));
  if (!synchedStale) {
    // The surplus block was never written.
    freeUnnamed(ofP, assigned);
    assigned = fresh;
    return E_OK;
  }
  // The current data lives only in the uncommitted block.
  bool took = false;
  bool held = holdsFlushFlag(ofP);
  if (!held && ofP->AcquireFlushFlag(0, 1) == E_OK) held = took = true;
  if (held) {
    const Errno rc = commitAssigned(0);
    if (took) ofP->ReleaseFlushFlag(0);
    if (rc != E_OK) {
      freeUnnamed(ofP, fresh);
      return rc;
    }
    assigned = fresh;
    addrDirty = 1;
    return E_OK;
  }
  // Another thread flushes the file: the data is copied to the new block,
  // and the old uncommitted one goes.
  StripeGroup* sg = sgP;
  const int S = sectorBytes();
  LOGASSERT(dataBufP != NULL && blockOffset == 0 && bufferOffset == 0 &&
            validBufferLength >= allocatedBytes(assigned));
  prepareToWriteBuffer(nSubblocks);
  const int bytes = std::min(nSubblocks * sg->sgDesc.subblockSize, validBufferLength);
  const int nSectors = (bytes + S - 1) / S;
  LOGASSERT(nSectors * S <= dataBufP->getDataLen());
  // The last sector whole: zeros past the data, not the memory's old bytes.
  memset(dataBufP->getDataP() + bytes, 0, size_t(nSectors * S - bytes));
  const int reqFlags = 1 | (m.allocAsMetadata ? 0 : 4);
  Errno rc = sg->writeRepDAData(fresh, nSectors, dataBufP->getDataP(), dataBufP->getDataLen(), reqFlags, 0,
                                int32_t(m.inodeNumber()), blockNum());
  if (rc == E_DISK_DOWN || rc == E_TOO_MANY_UNAVAIL) {
    if (Errno miss = m.logMissingUpdate(InodeMaskDataUpdateMiss, 1)) {
      freeUnnamed(ofP, fresh);
      return miss;
    }
    if (rc == E_DISK_DOWN) rc = E_OK;
  }
  if (rc != E_OK) {
    freeUnnamed(ofP, fresh);
    return rc;
  }
  freeUnnamed(ofP, assigned);
  assigned = fresh;
  return E_OK;
}

Errno BufferDesc::commitAssigned(int flags) {
  FileMetadata& m = ofP->metadata;
  const bool same = sameBlocks(synched, assigned);
  if ((flags & CA_CLEANING) && sgP->quotaClient() != nullptr && !same) return E_MUST_WAIT;
  const int64_t b = blockNum();
  // The committed address of the last block has the size the inode
  // records; a reread inode that says otherwise is not this block's.
  if (b == lastBlockOf(m) && synched.isALLOC() && synched.nSubblocks != inodeLastSubblocks(m, synched))
    return refuseLastBlock(this, synched);
  if (Errno rc = m.updateDataBlockDiskAddr(b, &synched, assigned, flags & CommitUpdateOptions, nullptr))
    return rc;
  if (!same) (void)m.deallocDiskAddr(synched, -1, (flags & CA_CLEANING) ? 2 : 0);
  synched = assigned;
  addrDirty = 0;
  if (synchedStale) {
    synchedStale = 0;
    m.staleDataBufs.fetch_sub(1);
  }
  // The pointer change is logged and the old space freed: the commit
  // stands, and an inode read again meanwhile that records another size is
  // reported as the structure error it is.
  if (b == lastBlockOf(m) && assigned.isALLOC() && assigned.nSubblocks != inodeLastSubblocks(m, assigned))
    (void)refuseLastBlock(this, assigned);
  return E_OK;
}

void BufferDesc::deallocSurplus() {
  if (!addrDirty || isDirty() || synchedStale) return;
  LOGASSERT(assigned.isALLOC() && !sameBlocks(assigned, synched));
  freeUnnamed(ofP, assigned);
  assigned = synched;
  addrDirty = 0;
}

Errno BufferDesc::deallocDataBlock() {
  FileMetadata& m = ofP->metadata;
  const int64_t b = blockNum();
  if (b >= lastBlockOf(m)) {
    if (synched.isALLOC() && synched.nSubblocks > 0 && synched.nSubblocks < m.subblocksPerFileBlock)
      m.fragmentChanged |= 1;
    m.fragmentSubblocks = 0;
  }
  if (Errno rc = m.updateDataBlockDiskAddr(b, &synched, fsDiskAddr{}, 0, nullptr)) return rc;
  (void)m.deallocDiskAddr(synched, -1, 0);
  synched = fsDiskAddr{};
  dataValid = 0;
  markClean();
  if (synchedStale) {
    synchedStale = 0;
    m.staleDataBufs.fetch_sub(1);
  }
  if (addrDirty)
    deallocSurplus();
  else
    assigned = fsDiskAddr{};
  return E_OK;
}

Errno BufferDesc::shrinkToFit() {
  FileMetadata& m = ofP->metadata;
  StripeGroup* sg = sgP;
  if (sg->isSnapXAttrFile(int(m.inodeNumber()), m.snapId()) || (m.inode.dmSummary & DmSummaryHyperAllocated))
    return E_OK;
  LOGASSERT(holdsFlushFlag(ofP));
  LOGASSERT(blockNum() == lastBlockOf(m));
  // A hole has nothing to shrink.
  if (!assigned.isALLOC()) return E_OK;
  const int sub = sg->sgDesc.subblockSize;
  const int need = (m.calcEOFOffset(blockNum(), 0, 0) + sub - 1) / sub;
  // A file size past its last block's space comes from the inode.
  if (need > assigned.nSubblocks) return refuseLastBlock(this, assigned);
  if (need == assigned.nSubblocks) return E_OK;
  if (updatePending(dataUpdate)) {
    if (Errno rc = flushBuffer(0)) return rc;
  }
  // Without new space the block keeps its larger one.
  if (reallocAssigned(need, 1) != E_OK) return E_OK;
  markDirty();
  m.fragmentChanged |= 1;
  m.fragmentSubblocks = int16_t(assigned.nSubblocks);
  return E_OK;
}

Errno forEachLockedBlock(OpenFile* f, int64_t first, int64_t last, LockModeEnum mode, bool goOn,
                         const std::function<Errno(BufferDesc* d)>& visit) {
  std::unordered_set<int64_t> visited;
  Errno result = E_OK;
  f->objMutex.acquire();
  BufferDesc* d = f->bufDescHeadP;
  while (d != nullptr && (goOn || result == E_OK)) {
    const int64_t b = d->blockNum();
    if (b < first || b > last || (goOn && visited.count(b) != 0)) {
      d = d->nextInFileP;
      continue;
    }
    if (goOn) visited.insert(b);
    // Held across the file's mutex being free: the list may change meanwhile.
    d->objMutex.acquire();
    d->cacheObjHoldM();
    d->objMutex.release();
    const int32_t seen = f->bufDescChangeCount;
    f->objMutex.release();
    Errno rc = d->lockBlock(mode, 0);
    if (rc == E_OK) {
      rc = visit(d);
      d->unlockBlock(mode);
    }
    if (rc != E_OK) result = rc;
    d->objMutex.acquire();
    d->cacheObjReleM();
    f->objMutex.acquire();
    d = f->bufDescChangeCount != seen ? f->bufDescHeadP : d->nextInFileP;
  }
  f->objMutex.release();
  return result;
}

Errno OpenFile::CheckBufferAddrs(int64_t lastBlock) {
  return forEachLockedBlock(this, INT64_MIN, lastBlock, lmXW, false, [](BufferDesc* d) {
    return d->synchedStale && !d->isDirty() ? d->commitAssigned(0) : Errno(E_OK);
  });
}
