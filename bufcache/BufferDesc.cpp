// Block descriptors: construction, the Data table, buffers, addresses,
// recycling, the descriptor limit and reservations.

#include "bufcache/BufferDesc.h"

#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "bufmgr/PageAllocator.h"
#include "classes/basic/LogAssert.h"
#include "fs/DiskAddrFormat.h"
#include "lockmgr/SharedHashTab.h"
#include "openfile/FSOperation.h"
#include "openfile/FileCache.h"
#include "inode/DescReservations.h"
#include "openfile/OpenFile.h"
#include "pagemgr/StoragePool.h"
#include "stripe/StripeGroup.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/sync/ThCond.h"
#include "tasking/threads/Thread.h"

#pragma GCC diagnostic ignored "-Winvalid-offsetof"

// Binds block numbers of files to buffer memory and disk addresses, and takes those bindings apart
// again when descriptors or memory run short. The Data table creates and deletes descriptors
// through the operations registered in BufferHashTabInit. Reclaiming starts from two sides,
// StealBufferDesc for too many descriptors and StealDataBufferCallback for too few buffers. Both
// take the block lock in lx without waiting, have dirty data written by flushBuffer and end in
// cleanBuffer, which expects a block with nothing left to save unless the file system has
// panicked. The file's list is guarded by the file's mutex, the done list and the release of
// buffers by prefetchListMutex.
std::atomic<int64_t> BuffAccessCount{33};

namespace {

// The class data: reservations.
DescReservations reservations(MaxBufDescReservations, MutexNameBufferDescClass,
                              CondvarNameBufDescReservation, "waiting for buf desc reservation");

HiResTime realNow() { return HiResTime::now(); }
void realSleep(unsigned ms, const char* reason) {
  // Splits milliseconds into seconds and nanoseconds: 1500 becomes 1 and 500000000, and
  // ShortSleepMs becomes 0 and 50000000.
  Thread::delayFor(HiResTime(ms / 1000, (ms % 1000) * 1000000u), 0, reason);
}
[[noreturn]] void realFatal(const char* text) {
  logAssertFailed(0, __FILE__, __LINE__, 0, 0, 0, nullptr, text);
}
void* realHeapAlloc(size_t n) { return malloc(n); }

constexpr unsigned ShortSleepMs = 50;
constexpr unsigned LongSleepMs = 1000;
constexpr uint32_t StealGiveUpSeconds = 1320;
// newBuffer's steal passes per request: a request fails instead of
// retrying for ever, so that a clean block can give up and a dirty one
// can save its data first.
constexpr int NewBufferPasses = 12;
// Lock flags of the inode lock that recycling takes before a commit:
// without waiting, without a token, without revalidation.
constexpr int RecycleInodeLockFlags = 0x1a;

GlobalFS& gfs() { return *globalFS; }
// Reaching the limit exactly is still allowed; stealing goes on only while the count is above it.
bool overLimit() { return gfs().nBufferDescs.load() > gfs().bufferDescLimit; }

void holdDesc(BufferDesc* d) {
  d->objMutex.acquire();
  d->cacheObjHoldM();
  d->objMutex.release();
}
void dropDesc(BufferDesc* d) {
  d->objMutex.acquire();
  // cacheObjReleM is entered with the mutex held and no release follows it, here or in
  // cleanBuffer. The hold given back may be the last one, so the caller must not touch the
  // descriptor afterwards.
  d->cacheObjReleM();
}

// A page-pool buffer given back, under the list mutex: others than the
// block-lock owner change dataBufP only under it.
void freeBufferM(bufmgr::Buffer* b) { delete b; }
void freeBuffer(bufmgr::Buffer* b) {
  if (b == nullptr) return;
  ThMutexHolder h(&gfs().prefetchListMutex);
  freeBufferM(b);
}

}  // namespace

BufStealClock bufStealClock{realNow, realSleep, realFatal, realHeapAlloc};

BufferDesc::BufferDesc()
    : CacheObj(ocData), smallBufferUse(0), lk(this, otData), addrValid(0), dataValid(0),
      addrDirty(0), synchedStale(0), mapped(0), mmapNeedFlush(0), dataDirty(0), prefetched(0),
      writebehind(0), ownerInstP(nullptr), ioState(BufferNoIO), dsPrefetchBufState(nullptr),
      accessTime(), bufferdataBlockNum(-1), blockOffset(0), bufferOffset(0), validBufferLength(0),
      initDataLength(0), synched(), assigned(),
      dataUpdate(writeForLogWrap, this, CondvarNameUpdateLoggerInstance), dataBufP(nullptr),
      ofP(nullptr), nextInFileP(nullptr), prevInFileP(nullptr), nextBdOnDirtyP(nullptr),
      prevBdOnDirtyP(nullptr), syncNum(0), isOnDirtyList(0), nextBdOnListP(nullptr),
      prevBdOnListP(nullptr), list(bufListNone), dataCopiedSnapId(0) {
  // A new descriptor describes no block yet. cleanBuffer returns the lock to this same status, and
  // StealFileBuffers passes over descriptors that have it.
  lk.status = lkInvalid;
}

BufferDesc::~BufferDesc() = default;

const char* whichBufListName(uint32_t list) {
  switch (list) {
    case bufListNone:
      return "none";
    case bufListDone:
      return "done";
    case bufListWritebehind:
      return "wb";
  }
  return "??";
}

bool BufferDesc::isPrealloc(const RepDiskAddr& a) {
  if (a.nReplicas == 0 || a.broken) return false;
  const uint32_t w = a.addrs[0].diskWord();
  // An address whose first disk word is DASpecialDiskWord is never taken as preallocated, whatever
  // its flag bit shows.
  return w != DASpecialDiskWord && (w & DAFlagP) != 0;
}

int BufferDesc::allocatedBytes(const fsDiskAddr& a) const {
  if (!a.isALLOC() || sgP == nullptr) return 0;
  // Eight subblocks of 8192 bytes, for example, give 65536.
  return a.getNSubblocks() * sgP->sgDesc.subblockSize;
}

void BufferDesc::markDirty() { markDirtyCounting(ofP != nullptr ? &ofP->metadata.dirtyDataBufs : nullptr); }

void BufferDesc::markClean() {
  // The exchange lets one caller alone see the change from dirty to clean, so the file's count
  // drops once per dirtying even if two threads get here together.
  if (dataDirty.exchange(0) == 0) return;
  if (ofP != nullptr) ofP->metadata.dirtyDataBufs.fetch_sub(1);
  becomesClean();
}

// ---- The class and the table.

Errno BufferDesc::classInit() {
  reservations.init();
  return E_OK;
}

namespace {

CacheObj* newEntry(SharedHashTab*) {
  void* p = sharedAlloc(sizeof(BufferDesc), mdLong, muFsBufferDesc);
  return p != nullptr ? new (p) BufferDesc() : nullptr;
}

void deleteEntry(SharedHashTab*, CacheObj* o) {
  auto* d = static_cast<BufferDesc*>(o);
  freeBuffer(d->dataBufP);
  d->dataBufP = nullptr;
  // The memory came from sharedAlloc, so the destructor is run by hand before sharedFree. Passing
  // the base pointer o works because CacheObj is the first and sole base of BufferDesc.
  d->~BufferDesc();
  sharedFree(o, muFsBufferDesc);
}

constexpr SharedHashClassOps bufferOps = {BufferDesc::fetchForKernel, nullptr, newEntry, deleteEntry, nullptr,
                                          nullptr, nullptr, nullptr,  nullptr,     nullptr,
                                          nullptr, nullptr, nullptr};

}  // namespace

Errno BufferHashTabInit() {
  SharedHashTab::setClassOps(ocData, &bufferOps);
  // The class operations stay registered even when this fails; the steal callbacks and the other
  // layers' calls are hooked up only once the table exists.
  if (globalFS == nullptr || globalFS->BufferHTP == nullptr) return E_NOMEM;
  bufmgr::setStealCallback(bufmgr::StealDataBuffer, StealDataBufferCallback);
  bufmgr::setStealCallback(bufmgr::StealMetadataBuffer, StealDataBufferCallback);
  fsOpBufferCalls.moveToDoneM = [](BufferDesc* d) { d->moveToDoneM(); };
  fileInodeCalls.discardData = discardFileData;
  fileInodeCalls.flushBuffers = flushFileBuffers;
  fileInodeCalls.releaseBlocksFromLog = releaseFileBlocksFromLog;
  return E_OK;
}

// ---- The block lock.

Errno BufferDesc::lockBlock(LockModeEnum mode, int lkFlags) {
  ThMutexHolder h(&objMutex);
  // The hold is counted after the lock is granted, so a failed call leaves nothing to undo and
  // must not be followed by unlockBlock.
  if (Errno rc = lk.modify_lock_vorle(this, lmNL, mode, lkFlags)) return rc;
  holdCount++;  // the lock's hold
  return E_OK;
}


// ---- Memory and addresses.

void BufferDesc::setAddr(const fsDiskAddr& addr) {
  // Both copies start out equal and anything already known would be overwritten, so a descriptor
  // must be new or emptied by cleanBuffer before it gets another address.
  LOGASSERT(!addrValid && !addrDirty && !synchedStale);
  synched = addr;
  assigned = addr;
  addrValid = 1;
}

// Valid data survives the change of buffer in one of three ways: it stays in the old buffer until
// a new one is there, moves to a heap copy if it is dirty and memory is short, or is written to
// disk if even the heap fails. Clean data is simply dropped in that case.
Errno BufferDesc::getDatabuf(int len, BufferType type) {
  bufmgr::Buffer* old = nullptr;  // the valid data's buffer, set aside
  char* copy = nullptr;           // or its valid bytes in heap memory
  if (dataBufP != nullptr && dataBufP->getDataLen() < len) {
    ThMutexHolder h(&gfs().prefetchListMutex);
    if (dataValid) {
      LOGASSERT(windowEnd() <= len);
      old = dataBufP;
    } else {
      freeBufferM(dataBufP);
    }
    dataBufP = nullptr;
  }
  if (dataBufP == nullptr) {
    const auto steal = type == BufMetadata ? bufmgr::StealMetadataBuffer : bufmgr::StealDataBuffer;
    for (;;) {
      // No buffer is attached while newBuffer runs, so the block must not claim valid data. The
      // branches below that bring the data back set the flag again.
      dataValid = 0;
      bufmgr::Buffer* b = bufmgr::newBuffer(len, type, steal, this, 0, NewBufferPasses);
      if (b != nullptr) {
        // The old buffer is read from its window offset, but the heap copy holds just the valid
        // bytes and starts at 0. The new buffer begins at block byte 0: with blockOffset 4096,
        // bufferOffset 512 and 1024 valid bytes, the data lands at 4608, bufferOffset becomes
        // 4608, and windowEnd stays 5632.
        const char* from = old != nullptr ? old->getDataP() + bufferOffset : copy;
        if (from != nullptr) {
          memcpy(b->getDataP() + blockOffset + bufferOffset, from, size_t(validBufferLength));
          bufferOffset += blockOffset;
          blockOffset = 0;
          dataValid = 1;
          if (ofP != nullptr) ofP->dioFlushNeeded = 1;
        } else {
          blockOffset = 0;
        }
        {
          ThMutexHolder h(&gfs().prefetchListMutex);
          dataBufP = b;
          if (old != nullptr) freeBufferM(old);
        }
        free(copy);
        break;
      }
      if (copy != nullptr) {
        // Dirty data lives only in the copy: memory is waited for.
        bufStealClock.sleep(ShortSleepMs, "getDatabuf waiting for memory for dirty data");
        continue;
      }
      // Nothing is left to protect, because there was no valid data or it was dropped in an
      // earlier round. The descriptor is left without a buffer and with dataValid 0.
      if (old == nullptr) return E_NOMEM;
      if (!isDirty()) {
        // Clean data can be read again.
        freeBuffer(old);
        old = nullptr;
        continue;
      }
      // At least one byte is asked for, because malloc(0) may return null and would look like a
      // lack of memory.
      copy = static_cast<char*>(bufStealClock.heapAlloc(size_t(validBufferLength > 0 ? validBufferLength : 1)));
      if (copy != nullptr) {
        memcpy(copy, old->getDataP() + bufferOffset, size_t(validBufferLength));
        freeBuffer(old);
        old = nullptr;
        continue;
      }
      // No memory at all: the block is written from its own buffer first.
      {
        ThMutexHolder h(&gfs().prefetchListMutex);
        // flushBuffer works on the descriptor's own buffer, so the old one is attached again and
        // marked valid. If the write fails, the block keeps its buffer and its dirty data; if it
        // succeeds, the data can be dropped and the next failed round ends in E_NOMEM.
        dataBufP = old;
      }
      old = nullptr;
      dataValid = 1;
      if (Errno rc = flushBuffer(0)) return rc;
      {
        ThMutexHolder h(&gfs().prefetchListMutex);
        freeBufferM(dataBufP);
        dataBufP = nullptr;
      }
    }
  } else if (dataValid && blockOffset > 0) {
    LOGASSERT(bufferOffset == 0 && blockOffset + validBufferLength <= len);
    char* p = dataBufP->getDataP();
    // The buffer is long enough but its window starts inside the block, so the data is shifted to
    // its true place: with blockOffset 8192, buffer byte 0 moves to 8192. The two ranges can
    // overlap, hence memmove.
    memmove(p + blockOffset, p, size_t(validBufferLength));
    bufferOffset = blockOffset;
    blockOffset = 0;
  }
  if (prefetched && dataBufP != nullptr) dataBufP->setPrefetch(1);
  return E_OK;
}

// ---- Recycling.

void BufferDesc::recycleBufferDesc(int pass) {
  if (prefetched || writebehind) return;
  if (pass == 0 && (addrDirty || synchedStale)) return;
  OpenFile* f = ofP;
  if (pass >= 4 && (addrDirty || synchedStale) && f != nullptr) {
    // The uncommitted address is committed first, under the file's inode
    // lock and flush flag, so that the descriptor can go.
    f->objMutex.acquire();
    f->cacheObjHoldM();
    LockModeEnum got = lmNL;
    if (f->inodeLk.lock_vorle_m(f, lmRO, &got, RecycleInodeLockFlags, 0) == E_OK) {
      // A flush flag this thread already holds is used as it is and not released below, since an
      // outer caller still relies on it.
      const bool owned = f->inodeFlushFlag && f->inodeFlushHolder == uint64_t(pthread_self());
      const bool took = !owned && f->AcquireFlushFlag(1, 1) == E_OK;
      if (owned || took) {
        f->objMutex.release();
        if (lockBlock(lmLX, LKF_NOWAIT) == E_OK) {
          // ofP was read before the block lock was held. Meanwhile the descriptor may have been
          // emptied or given to another file, whose flush flag is not held here.
          if (cached && ofP == f && (isDirty() || addrDirty || synchedStale)) flushBuffer(FB_FILE_FLUSH);
          unlockBlock(lmLX);
        }
        f->objMutex.acquire();
        if (took) f->ReleaseFlushFlag(1);
      }
      f->inodeLk.unlock_vorle_m(f, got);
    }
    f->cacheObjReleM();
  }
  if (lockBlock(lmLX, LKF_NOWAIT) != E_OK) return;
  if (cached && !addrDirty && !synchedStale && !prefetched && !writebehind) {
    bool ok = true;
    // A successful flush is not enough: the block may still be dirty or its address uncommitted,
    // and cleanBuffer asserts that neither is so.
    if (isDirty()) ok = flushBuffer(FB_CLEANING) == E_OK && !isDirty() && !addrDirty && !synchedStale;
    if (ok) {
      gfs().prefetchListMutex.acquire();
      const bool owned = prefetched || writebehind;
      gfs().prefetchListMutex.release();
      if (!owned) cleanBuffer(0);
    }
  }
  unlockBlock(lmLX);
}

Errno BufferDesc::recycleDataBuffer(bufmgr::Buffer* bufP, int flags, int noHistory, uint16_t* hist) {
  if (Errno rc = lockBlock(lmLX, LKF_NOWAIT)) return rc;
  Errno rc = E_OK;
  // The buffer was picked before the block lock was held, so the descriptor may have lost or
  // replaced it since.
  if (dataBufP != bufP || ofP == nullptr) {
    rc = E_NOENT;
  } else if (flags != 0 && (mapped || isDirty())) {
    rc = E_BUSY;
  } else {
    StripeGroup* sg = sgP;
    bufP->key = bufmgr::ReaccessKey(sg != nullptr ? sg->localId : 0, ofP->metadata.inode.generation,
                                    int(key.w[1]), uint64_t(bufferdataBlockNum));
    bufmgr::PageAllocator* pa = bufmgr::PagePoolP.load();
    if (!noHistory && pa != nullptr && pa->historyP != nullptr) {
      pa->mutex.acquire();
      const int seen = pa->historyP->find(bufP->key, 0, hist);
      pa->mutex.release();
      if (seen) rc = E_BUSY;
    }
    if (rc == E_OK && isDirty()) {
      rc = flushBuffer(FB_CLEANING);
      if (rc == E_PANIC) {
        // The file system panicked: its dirt cannot reach the disk.
        markClean();
        rc = E_OK;
      }
    }
    if (rc == E_OK && (addrDirty || synchedStale) && mapped && ofP->mappedRW) rc = E_BUSY;
    if (rc == E_OK) {
      {
        ThMutexHolder h(&gfs().prefetchListMutex);
        // The buffer is detached, not freed: on success it belongs to the caller, and the null
        // pointer keeps cleanBuffer from deleting it.
        dataBufP = nullptr;
      }
      dataValid = 0;
      // A descriptor whose address is not committed keeps it.
      if (!synchedStale && !addrDirty && !prefetched && !writebehind && (flags & 2) == 0) cleanBuffer(0);
    }
  }
  unlockBlock(lmLX);
  return rc;
}

int StealDataBufferCallback(bufmgr::Buffer* buf, CacheObj* owner, int stealFlags, int pass,
                            uint16_t* seq) {
  // The pass number arrives as noHistory, so the access history can protect a buffer in pass 0 and
  // is ignored from pass 1 on.
  return static_cast<BufferDesc*>(owner)->recycleDataBuffer(buf, stealFlags, pass, seq);
}

Errno BufferDesc::StealBufferDesc() {
  SharedHashTab* t = gfs().BufferHTP;
  if (t == nullptr) return E_NOMEM;
  const HiResTime start = bufStealClock.now();
  for (int pass = 0;;) {
    // Blocks whose sequential use is over go first.
    gfs().prefetchListMutex.acquire();
    BufferDesc* d = gfs().doneListHeadP;
    if (d != nullptr) holdDesc(d);
    // The next descriptor is held before the mutex is released, so its memory stays, but it may
    // leave the done list meanwhile. Its link would then lead elsewhere, so the walk stops there.
    while (d != nullptr && d->list == bufListDone) {
      BufferDesc* next = d->nextBdOnListP;
      if (next != nullptr) holdDesc(next);
      gfs().prefetchListMutex.release();
      d->recycleBufferDesc(pass);
      dropDesc(d);
      if (!overLimit()) {
        if (next != nullptr) dropDesc(next);
        return E_OK;
      }
      gfs().prefetchListMutex.acquire();
      d = next;
    }
    gfs().prefetchListMutex.release();
    // Still set when the walk stopped at a descriptor no longer on the done list, whose hold has
    // to be given back.
    if (d != nullptr) dropDesc(d);

    // Then least recently used first; each step looks at another entry.
    t->tabMutex.acquire();
    const int n = gfs().nBufferDescs.load();
    // lruRotateM keeps turning the list, so the count taken beforehand is what ends the round.
    for (int i = 0; i < n; i++) {
      BaseCacheObj* o = t->lruRotateM(0);
      if (o == nullptr) break;
      auto* bd = static_cast<BufferDesc*>(static_cast<CacheObj*>(o));
      if (bd->cached) {
        holdDesc(bd);
        t->tabMutex.release();
        bd->recycleBufferDesc(pass);
        dropDesc(bd);
        t->tabMutex.acquire();
      }
      if (!overLimit()) {
        t->tabMutex.release();
        return E_OK;
      }
    }
    const bool empty = t->lruCount[0] == 0;
    t->tabMutex.release();
    // The first four rounds follow each other without a pause. Then come 95 sleeps of 50 ms, about
    // 4.75 seconds, and after them sleeps of one second until the time limit. An empty list ends
    // the search after six rounds.
    pass++;
    if (pass > 5 && empty) return E_NOMEM;
    if (pass >= 5 && pass <= 99) {
      bufStealClock.sleep(ShortSleepMs, "StealBufferDesc loop wrapping, short sleep");
    } else if (pass >= 100) {
      if (bufStealClock.now().seconds - start.seconds > StealGiveUpSeconds)
        bufStealClock.fatal("More than 22 minutes searching for a buffer to steal");
      bufStealClock.sleep(LongSleepMs, "StealBufferDesc loop wrapping, long sleep");
    }
  }
}

Errno BufferDesc::StealBuffersForTest(StripeGroup* sg, const FileUID& uid, int pass) {
  OpenFile* f = nullptr;
  LockModeEnum held = lmNL;
  if (Errno rc = LockFile(&f, sg, uid, 0, lmRO, &held, nullptr, LKF_NO_TOKEN)) return rc;
  StealFileBuffers(f, pass);
  f->inodeLk.unlock_vorle(f, held);
  return E_OK;
}

void BufferDesc::StealFileBuffers(OpenFile* f, int pass) {
  f->objMutex.acquire();
  BufferDesc* d = f->bufDescHeadP;
  while (d != nullptr) {
    if (d->lk.status != lkValid) {
      d = d->nextInFileP;
      continue;
    }
    holdDesc(d);
    // Read before the file's mutex is released. cleanBuffer raises the count and clears the links
    // when it unlinks a descriptor, so after a successful recycle the walk has to start again from
    // the head.
    const int32_t seen = f->bufDescChangeCount;
    f->objMutex.release();
    gfs().prefetchListMutex.acquire();
    d->breakInstanceOwnershipM(0);
    gfs().prefetchListMutex.release();
    d->recycleBufferDesc(pass);
    dropDesc(d);
    f->objMutex.acquire();
    // Unchanged, the list still holds d (its cached hold keeps it).
    d = f->bufDescChangeCount != seen ? f->bufDescHeadP : d->nextInFileP;
  }
  f->objMutex.release();
}

// The caller holds the block lock in lx; that lock's own hold keeps the descriptor in memory when
// the cached hold is dropped at the end.
void BufferDesc::cleanBuffer(unsigned flags) {
  if (!cached) return;
  StripeGroup* sg = sgP;
  // After a panic nothing can be saved any more, so the checks are skipped and dirty data or an
  // uncommitted address is thrown away.
  const bool panicked = sg == nullptr || sg->isPanicked();
  if (!panicked)
    LOGASSERT(!prefetched && !writebehind && !isDirty() && !addrDirty && !synchedStale);
  // Writes still running may use the buffer, so they must end before it is freed below.
  if (ioState.load() != BufferNoIO) dataUpdate.waitForWrites();
  if (!panicked && sg->lfP != nullptr && ofP != nullptr) {
    dataUpdate.doneUpdate(flags);
    // The file keeps the highest log position of its discarded blocks. This must come before
    // dataUpdate is cleaned up and ofP is cleared.
    ofP->metadata.updateMaxStolenDoneLsn(dataUpdate.doneLsn);
  }
  {
    ThMutexHolder h(&objMutex);
    lk.status = lkInvalid;
  }
  bufferdataBlockNum = -1;
  blockOffset = 0;
  bufferOffset = 0;
  validBufferLength = 0;
  initDataLength = 0;
  smallBufferUse = 0;
  synched = fsDiskAddr();
  assigned = fsDiskAddr();
  dataUpdate.cleanup(panicked ? 1 : 0);
  {
    ThMutexHolder h(&gfs().prefetchListMutex);
    // Freeing the buffer and leaving the lists happen under one hold of the mutex, so a thread
    // that takes it never finds a listed descriptor whose buffer is already gone.
    freeBufferM(dataBufP);
    dataBufP = nullptr;
    removeFromDoneOrWritebehindM();
    breakInstanceOwnershipM(0);
    deleteAllDSBlocksM();
  }
  prefetched = 0;
  ioState.store(BufferNoIO);
  dataValid = 0;
  addrValid = 0;
  addrDirty = 0;
  synchedStale = 0;
  mapped = 0;
  mmapNeedFlush = 0;
  writebehind = 0;
  dataCopiedSnapId = 0;
  if (isOnDirtyList) {
    // Reached with dirty data after a panic; the file's count is lowered only if the flag was
    // still set.
    if (dataDirty.exchange(0) != 0 && ofP != nullptr) ofP->metadata.dirtyDataBufs.fetch_sub(1);
    becomesClean();
  } else {
    dataDirty.store(0);
  }
  if (OpenFile* f = ofP) {
    ThMutexHolder h(&f->objMutex);
    // A descriptor without a predecessor moves the head only if it is the head, so one that was
    // never linked leaves the list intact.
    if (prevInFileP != nullptr)
      prevInFileP->nextInFileP = nextInFileP;
    else if (f->bufDescHeadP == this)
      f->bufDescHeadP = nextInFileP;
    if (nextInFileP != nullptr) nextInFileP->prevInFileP = prevInFileP;
    nextInFileP = nullptr;
    prevInFileP = nullptr;
    f->bufDescChangeCount++;
  }
  objMutex.acquire();
  cached = 0;
  ofP = nullptr;
  // This is the count overLimit compares, so StealBufferDesc makes progress here. The early return
  // for an uncached descriptor keeps it from being lowered twice.
  gfs().nBufferDescs.fetch_sub(1);
  cacheObjReleM();  // the cached hold
}

// ---- Reservations.

void BufferDesc::GetDescriptorReservation(int n) { reservations.get(n); }
void BufferDesc::ReleaseDescriptorReservation(int n) { reservations.release(n); }
int BufferDesc::reservedNow() { return reservations.reservedNow(); }
int BufferDesc::reservationWaiters() { return reservations.waiters(); }

void BufferDesc::deleteAllDSBlocksM() {
  if (dsPrefetchBufState == nullptr) return;
  // The record lies in shared memory, so it is destroyed by hand; the cleared pointer makes a
  // second call do nothing.
  dsPrefetchBufState->~DSPrefetchBufState();
  sharedFree(dsPrefetchBufState, muFsBufferDesc);
  dsPrefetchBufState = nullptr;
}
