// Writing cached blocks between their logger's marks: the block's window
// to every replica of its assigned address, the missed replicas recorded
// in the inode, the block marked clean and its new address committed as
// the caller's flags say; the log wrap's write of a metadata block; the
// blocks of a file that outlives its file system's log written and let go
// of it; and the discarding of a block's contents.

#include <cstdint>
#include <cstring>

#include "bufmgr/Buffer.h"
#include "classes/basic/LogAssert.h"
#include "log/LogFile.h"
#include "bufcache/BufferDesc.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"

namespace {

// Rewrites of a flush on newly allocated space after a write that reached
// no replica; each one is a fresh allocation, so a file system whose disks
// all fail gives up.
constexpr int MaxRewrites = 8;

bool updatePending(const UpdateLogger& u) { return u.doneLsn < u.lastUpdateLsn; }

// The logger's last update is newer than its done record and still in the
// log.
bool liveUpdate(const UpdateLogger& u, LogFile* lf) {
  return lf != nullptr && updatePending(u) && u.lastUpdateLsn >= lf->getTail();
}

// The sectors of the window from buffer offset bufOff, the last one whole:
// its bytes past the window are zeros, never what the page-pool memory
// held before.
int windowSectors(bufmgr::Buffer* buf, int bufOff, int bytes, int S) {
  const int n = (bytes + S - 1) / S;
  LOGASSERT(bufOff + n * S <= buf->getDataLen());
  if (bytes % S != 0) memset(buf->getDataP() + bufOff + bytes, 0, size_t(n * S - bytes));
  return n;
}

}  // namespace

Errno BufferDesc::writeBuffer(int flags) {
  StripeGroup* sg = sgP;
  FileMetadata& m = ofP->metadata;
  LogFile* lf = sg->lfP;
  const int S = sectorBytes();
  const int sub = sg->sgDesc.subblockSize;
  const int A = assigned.nSubblocks * sub;
  const uint32_t ino = m.inodeNumber();
  bool bracket = false;
  if (lf != nullptr) {
    if (Errno rc = dataUpdate.beginWrite(lf, DataBlock, int(ino), addrDirty ? 0 : 1, 0, m.inodeDAm,
                                         &assigned, A / S))
      return rc;
    bracket = true;
  }
  Errno result = E_OK;
  if (isDirty()) {
    ioState = BufferWriteIO;
    prepareToWriteBuffer(assigned.nSubblocks);
    const int start = blockOffset + bufferOffset;
    RepDiskAddr to = assigned;
    int nSectors, bufOff;
    if (start == 0 && validBufferLength >= A) {
      nSectors = A / S;
      bufOff = 0;
      LOGASSERT(A <= dataBufP->getDataLen());
    } else {
      LOGASSERT(start % S == 0 && start < A);
      bufOff = bufferOffset;
      nSectors = windowSectors(dataBufP, bufOff, std::min(validBufferLength, A - start), S);
      to.incSectorAddress(start / S);
    }
    if (!(flags & FB_NO_WRITE)) {
      const int reqFlags = 1 | (m.allocAsMetadata ? 0 : 4);
      result = sg->writeRepDAData(to, nSectors, dataBufP->getDataP(), dataBufP->getDataLen(), reqFlags, bufOff,
                                  int32_t(ino), blockNum());
    }
    // A write that reached a replica put the data there: a preallocated
    // block reads as written from now on.
    if ((result == E_OK || result == E_DISK_DOWN) && isPrealloc(assigned)) {
      for (int i = 0; i < assigned.nReplicas; i++) {
        const DiskAddr96 a = assigned.addrs[i];
        if (!a.isSpecial()) assigned.replace(i, DiskAddr96::make(a.diskWord() & ~DAFlagP, a.getSector()));
      }
      if (isPrealloc(synched)) {
        if (!synchedStale) {
          synchedStale = 1;
          m.staleDataBufs.fetch_add(1);
        }
        if (!addrDirty) {
          if (Errno rc = m.intendModifyIndirect(blockNum(), 0)) result = rc;
        }
      }
    }
    if (result == E_DISK_DOWN || (result == E_TOO_MANY_UNAVAIL && assigned.nReplicas >= 2)) {
      const bool pending = liveUpdate(dataUpdate, lf);
      if (!pending && bracket) {
        (void)dataUpdate.endWrite(result, 1);
        bracket = false;
      }
      if (Errno miss = m.logMissingUpdate(InodeMaskDataUpdateMiss, pending ? 1 : 0)) {
        result = miss;
      } else if (result == E_DISK_DOWN) {
        result = E_OK;
      }
    }
  }
  ioState = BufferNoIO;
  if (bracket) {
    const Errno end = dataUpdate.endWrite(result, 1);
    if (result == E_OK) result = end;
  }
  return result;
}

Errno BufferDesc::flushBuffer(int flags) {
  StripeGroup* sg = sgP;
  if (sg->isPanicked()) return E_PANIC;
  FileMetadata& m = ofP->metadata;
  const bool wasDirty = isDirty();
  if (wasDirty) {
    {
      AVPHolder h;
      LOGASSERT(blockNum() <= m.lastDataBlock);
    }
    Errno rc = writeBuffer(flags);
    if (flags & FB_FILE_FLUSH) {
      // No replica took it: the data goes to new space, when the buffer
      // holds all of it and no logged update names the old block.
      for (int tries = 0; rc == E_TOO_MANY_UNAVAIL && tries < MaxRewrites && !updatePending(dataUpdate) &&
                          blockOffset + bufferOffset == 0 &&
                          validBufferLength >= assigned.nSubblocks * sg->sgDesc.subblockSize &&
                          m.restrictedAllocationDisk < 0;
           tries++) {
        if (reallocAssigned(assigned.nSubblocks, 1) != E_OK) return E_TOO_MANY_UNAVAIL;
        rc = writeBuffer(flags);
      }
    }
    if (rc != E_OK) return rc;
    if (addrDirty && !synchedStale) {
      synchedStale = 1;
      m.staleDataBufs.fetch_add(1);
    }
    markClean();
    if (!(flags & FB_FILE_FLUSH)) {
      if ((addrDirty || synchedStale) && !(flags & FB_NO_COMMIT) && ofP->AcquireFlushFlag(0, 1) == E_OK) {
        // A commit that fails leaves the block clean and uncommitted for a
        // later flush of the file.
        (void)commitAssigned((flags & FB_CLEANING) ? CA_CLEANING : 0);
        ofP->ReleaseFlushFlag(0);
      }
      return E_OK;
    }
  }
  if (updatePending(dataUpdate)) {
    if (Errno rc = dataUpdate.doneUpdate(0)) return rc;
  }
  if (((addrDirty && wasDirty) || (synchedStale && (flags & FB_FILE_FLUSH))) && !(flags & FB_NO_COMMIT)) {
    const Errno rc = commitAssigned((flags & FB_CLEANING) ? CA_CLEANING : 0);
    if ((flags & FB_CLEANING) && (rc == E_MUST_WAIT || rc == E_WOULDBLOCK)) return E_OK;
    return rc;
  }
  return E_OK;
}

Errno BufferDesc::writeForLogWrap() {
  StripeGroup* sg = sgP;
  FileMetadata& m = ofP->metadata;
  LOGASSERT(lk.status == lkValid && dataValid && isDirty() && validBufferLength != 0);
  LOGASSERT(ioState.load() == BufferNoIO && !addrDirty && assigned.isALLOC());
  LOGASSERT(blockOffset == 0 && bufferOffset == 0 && dataBufP != NULL);
  const int S = sectorBytes();
  ioState = BufferWriteIO;
  prepareToWriteBuffer(assigned.nSubblocks);
  const int nSectors = windowSectors(dataBufP, 0, initDataLength, S);
  Errno rc = sg->writeRepDAData(assigned, nSectors, dataBufP->getDataP(), dataBufP->getDataLen(), 1, 0,
                                int32_t(m.inodeNumber()), blockNum());
  if (rc == E_DISK_DOWN || rc == E_TOO_MANY_UNAVAIL) {
    if (Errno miss = m.logMissingUpdate(InodeMaskDataUpdateMiss, 1)) {
      ioState = BufferNoIO;
      return miss;
    }
    if (rc == E_DISK_DOWN) rc = E_OK;
  }
  if (rc == E_OK) markClean();
  ioState = BufferNoIO;
  return rc;
}

Errno BufferDesc::writeForLogWrap(void* owner, ::Buffer*) {
  auto* d = static_cast<BufferDesc*>(owner);
  return d->writeForLogWrap();
}

void releaseFileBlocksFromLog(OpenFile* f) {
  const Errno walked = forEachLockedBlock(f, INT64_MIN, INT64_MAX, lmXW, false, [](BufferDesc* d) {
    StripeGroup* sg = d->sgP;
    const bool panicked = sg == nullptr || sg->isPanicked();
    Errno rc = E_OK;
    if (d->cached && !panicked && sg->lfP != nullptr) {
      UpdateLogger& u = d->dataUpdate;
      bool listed, pending;
      {
        ThMutexHolder h(&UpdateLogger::classMutex);
        listed = u.listed();
        pending = updatePending(u);
      }
      // A listed block is dirty: one written inside its update left the
      // list at the update's end.
      LOGASSERT(!listed || d->isDirty());
      if (listed)
        rc = d->flushBuffer(0);
      else if (pending)
        rc = u.doneUpdate(0);
      if (rc != E_OK) sg->SGPanic(__FILE__, __LINE__, rc, rc, 0);
    }
    d->dataUpdate.cleanup(panicked || rc != E_OK ? 1 : 0);
    return Errno(E_OK);
  });
  // Only a block's lock can end the walk, and a daemon thread's lock wait
  // does not fail (at the daemon's death it parks for good). A block left
  // out would keep pointing at the log that goes next, and its logger can
  // be cleaned up only under its lock: stop here rather than go on.
  LOGASSERT_DATA(walked == E_OK, "releaseFileBlocksFromLog: a block of inode %lld not locked: err %d",
                 static_cast<long long>(f->metadata.inodeNumber()), int(walked));
}

void BufferDesc::discardBuffer() {
  if (dataUpdate.listed() || updatePending(dataUpdate)) {
    // Logged changes are dropped only by a panicked file system.
    LOGASSERT(sgP == NULL || sgP->isPanicked());
    dataUpdate.cleanup(1);
  }
  if (isDirty() || addrDirty || synchedStale) {
    markClean();
    if (synchedStale) {
      synchedStale = 0;
      if (ofP != nullptr) ofP->metadata.staleDataBufs.fetch_sub(1);
    }
    if (addrDirty) deallocSurplus();
  }
  mapped = 0;
  mmapNeedFlush = 0;
  addrValid = 0;
  dataValid = 0;
  {
    ThMutexHolder h(&objMutex);
    lk.status = lkInvalid;
  }
  ThMutexHolder h(&globalFS->prefetchListMutex);
  delete dataBufP;
  dataBufP = nullptr;
}
