// The page pool's memory: the object's construction, memory mapped through
// the kernel side at the next address of the window and locked, cut into
// primary pieces, and the pool grown and shrunk at run time. The pool's
// memory is never unmapped; a shrink takes whole primaries out of use and
// gives their pages back.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "bufmgr/PageAllocator.h"
#include "classes/basic/Catalog.h"
#include "classes/basic/Console.h"
#include "classes/basic/LogAssert.h"
#include "classes/basic/SegmentBase.h"
#include "classes/basic/Trace.h"
#include "logger/ErrorLog.h"
#include "logger/ErrorLogEntry.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/linux/kxCalls.h"
#include "tasking/segment/Shared.h"
#include "tasking/threads/Thread.h"

namespace bufmgr {

// computePrimary sets this and the index below together, so the index stays the size class of
// these bytes; the initial pair holds only until the pool is constructed.
int32_t PrimaryDescAllocBytes = 1 << 20;
int32_t PrimaryDescAllocIndex = 8;
void (*bufShutdownNoRestartHook)(int flag) = nullptr;

namespace {

constexpr int64_t MapChunkMax = 64ll << 20;  // the most one mapping call takes
// The distance between the buddy numbers of successive primaries. assignDescMemory hands out 1,
// 27, 53 and so on to 209, then starts again at 1, so nine primaries in a row differ and the
// number fits its 8-bit field.
constexpr int BuddyStep = 26;
constexpr int MinPoolPages = 1024;
constexpr int ReasonNoMemory = 12;
// Tries for one primary in a shrink. Each third failed pass sleeps, so at most 400 sleeps pass
// before the shrink settles for the size it has.
constexpr int ShrinkPassLimit = 1200;
constexpr uint32_t TrcPoolChunk = 0x3A860001u;

// Rounds up by mask, which needs a power-of-two page size. With 4096-byte pages 0x12345 becomes
// 0x13000, and an aligned address stays as it is.
char* pageUp(char* p) { return reinterpret_cast<char*>((uintptr_t(p) + PoolPageBytes - 1) & ~uintptr_t(PoolPageBytes - 1)); }
char* pageDown(char* p) { return reinterpret_cast<char*>(uintptr_t(p) & ~uintptr_t(PoolPageBytes - 1)); }

// The primary size: the smallest power of two of at least a page, the
// descriptor I/O buffer size and the largest block size.
void computePrimary() {
  const Shared* s = SharedSegmentBase;
  int64_t need = PoolPageBytes;
  if (int64_t(cfgValues.maxsgdesciobufsize) > need) need = cfgValues.maxsgdesciobufsize;
  if (s != nullptr && s->maxBlockSize > need) need = s->maxBlockSize;
  // Doubling stops at LargestPieceBytes even when more is needed. Below that cap, a need of 300
  // KiB gives a primary of 512 KiB.
  int64_t bytes = PoolPageBytes;
  while (bytes < need && bytes < LargestPieceBytes) bytes <<= 1;
  PrimaryDescAllocBytes = int32_t(bytes);
  PrimaryDescAllocIndex = sizeClassOf(bytes);
}

}  // namespace

// A descriptor holds no pointer, only a mapping index and an offset, so every chunk of one growth
// must lie contiguously behind the mapping's vaddr.
char* cxiMapMemoryDesc(const cxiMemoryDesc_t* d) {
  return SharedSegmentBase->memMapping[d->vindex].vaddr + d->segOffset;
}

// Finds a slot but does not reserve it: a slot counts as free while its kBytes is 0. The caller
// must keep other growths out until it has added its first chunk. Each growth uses up one slot,
// and E_NOSPC means none is left or there is no shared segment.
Errno AllocSharedMemoryStruct(cxiMemoryMapping_t** mappingPP) {
  Shared* s = SharedSegmentBase;
  for (int i = 0; s != nullptr && i < SharedMemMappings; i++) {
    if (s->memMapping[i].kBytes != 0) continue;
    s->memMapping[i].vindex = int16_t(i);
    *mappingPP = &s->memMapping[i];
    return E_OK;
  }
  return E_NOSPC;
}

// The lists, subpools and primary size must be ready before allocatePoolMemory runs, as it takes
// descriptors and queues them on the inactive lists.
PageAllocator::PageAllocator(char* lower, char* upper, int poolKB, int prefetchPct,
                             int hotListPct, int stealHistLen) {
  mutex.init(MutexNamePageAllocator);
  for (int c = 0; c < NumSizeClasses; c++) {
    inactive[c].init();
    noStealDesc[c].init();
    hot[c].init();
    cold[c].init();
    prefetch[c].init();
    freeQ[c].init();
    done[c].init();
  }
  outside.init();
  nSpareDescs = 0;
  nSpareHeaders = 0;
  hotList.init();
  prefetchList.init();
  noStealList.init();
  StoragePool* shared = storagePool(SharedPoolId);
  bufferSubpool.spInit(sizeof(Buffer), "Buffer", shared, muFsBuffer);
  descSubpool.spInit(sizeof(cxiMemoryDesc_t), "cxiMemoryDesc_t", shared, muMemoryDesc);
  for (StaticThCond& c : memStateCond) c.init(&mutex, CondvarNameBufferMemState);

  computePrimary();
  for (uint16_t& s : reaccessSeq) s = 0;
  // The window is rounded inwards, so a partial page at either end is never mapped.
  // currentMapBoundary then only moves up.
  lowerMapBoundary = pageUp(lower);
  upperMapBoundary = pageDown(upper);
  currentMapBoundary = lowerMapBoundary;
  nextBuddyNumber = 1;
  nBytesPinned = 0;
  nBytesNonStealable = 0;
  numDataBuffers = 0;
  helperThread = nullptr;
  historyP = nullptr;
  firstSibling = nullptr;
  totalPages = 0;

  mutex.acquire();
  totalPages = allocatePoolMemory(poolKB, PrimaryDescAllocBytes, PrimaryDescAllocIndex) / 4;
  mutex.release();
  minPages = MinPoolPages;
  // A failed or short allocation also shows here, since allocatePoolMemory reports it only by a
  // smaller size.
  LOGASSERT(totalPages >= minPages);

  maxPrefetchPages = prefetchPct * totalPages / 100;
  maxHotListPages = hotListPct * totalPages / 100;
  curPrefetchPages = 0;
  curHotListPages = 0;
  // The percentages are kept because changePoolSize derives the page limits from them again.
  curPrefetchPct = prefetchPct;
  curHotListPct = hotListPct;
  kxSetNPagesAvailable(totalPages / 2);

  allocStats = AllocStats{};
  resetReaccessStats(1);
  lastShortageMsg = HiResTime();
  const uint16_t cap = uint16_t(stealHistLen);
  if (void* m = sharedAlloc(sizeof(KeyHistory), mdPermanent, muGeneral)) {
    Errno err = E_OK;
    historyP = new (m) KeyHistory(cap, uint16_t(cap / 4 - 1), &err);
    if (err != E_OK) {
      // Without a history no reaccess is ever seen; the pool works on.
      historyP->~KeyHistory();
      sharedFree(m, muGeneral);
      historyP = nullptr;
    }
  }
}

// Caller holds the mutex. Returns the KiB gained, which may be less than asked for, or 0 when the
// window has no room for one primary or no mapping slot is free.
int PageAllocator::allocatePoolMemory(int nKB, int descBytes, int descIndex) {
  // Whole pages only: a size in KiB need not be a multiple of 4.
  int64_t want = (int64_t(nKB) * 1024) & ~int64_t(PoolPageBytes - 1);
  const int64_t room = upperMapBoundary - currentMapBoundary;
  if (room < want) want = room;
  if (want < descBytes) return 0;
  cxiMemoryMapping_t* m = nullptr;
  if (AllocSharedMemoryStruct(&m) != E_OK) return 0;
  // The mutex stays held while the chunks are mapped and locked: two
  // growths must never interleave their chunks in one region.
  m->vaddr = currentMapBoundary;
  m->kBytes = 0;
  int64_t total = 0;
  int64_t offset = 0;
  while (want >= descBytes) {
    // With 1 MiB primaries, 129.5 MiB is mapped as 64, 64 and 1.5 MiB and counts in full, though
    // the last chunk yields one piece. Of 128.5 MiB the final half is below a primary and is not
    // mapped.
    const int64_t chunk = want < MapChunkMax ? want : MapChunkMax;
    uint32_t got = 0;
    int err = kxMapPrivate(currentMapBoundary, uint64_t(chunk), PROT_READ | PROT_WRITE, &got);
    if (err == -1) err = errno;
    char* gotBoundaryP = reinterpret_cast<char*>(uintptr_t(got));
    // Any other address would break the offsets from vaddr. The address comes back in 32 bits, so
    // the window has to lie below 4 GiB.
    if (err != E_OK || gotBoundaryP != currentMapBoundary)
      logAssertFailed(2, __FILE__, __LINE__, err, 0, 0, nullptr,
                      "err == E_OK && gotBoundaryP == currentMapBoundary");
    // pinFailed does not return; it is given the whole size asked for, not this chunk's.
    if (mlock(currentMapBoundary, size_t(chunk)) != 0) pinFailed(int64_t(nKB) * 1024);
    TRACE(TRC_SHARED, 1, TrcPoolChunk, uint32_t(uintptr_t(currentMapBoundary)), uint32_t(chunk >> 10));
    nBytesPinned += chunk;
    currentMapBoundary += chunk;
    m->kBytes += uint32_t(chunk / 1024);
    int64_t carved = chunk;
    const Errno rc = assignDescMemory(descBytes, descIndex, m->vindex, offset, &carved);
    // A chunk counts whole, its tail below a piece's size with it; one whose
    // pieces could not all be made counts only those it has.
    total += rc == E_OK ? chunk : carved;
    if (rc != E_OK) break;
    want -= chunk;
    offset += chunk;
  }
  return int(total / 1024);
}

// On entry *nBytesP is the memory to cut, on return the bytes that got descriptors. After E_NOMEM
// the pieces already made stay in use.
Errno PageAllocator::assignDescMemory(int descBytes, int descIndex, int vindex, int64_t segOffset,
                                      int64_t* nBytesP) {
  int64_t left = *nBytesP;
  Errno rc = E_OK;
  while (left >= descBytes) {
    cxiMemoryDesc_t* d = allocDescM();
    if (d == nullptr) {
      rc = E_NOMEM;
      break;
    }
    d->vindex = uint8_t(vindex);
    d->segOffset = uint32_t(segOffset);
    d->kBytes = uint16_t(descBytes / 1024);
    d->owner = nullptr;
    d->bnum = uint8_t(nextBuddyNumber);
    nextBuddyNumber += BuddyStep;
    if (nextBuddyNumber + BuddyStep >= 256) nextBuddyNumber = 1;
    d->listLink.init();
    d->listLink.pushHead(&inactive[descIndex]);
    if (firstSibling == nullptr) {
      d->siblingLink.init();
      firstSibling = d;
    } else {
      // firstSibling never moves, so inserting before it appends to the ring and keeps the
      // primaries in the order they were made.
      d->siblingLink.insertBefore(&firstSibling->siblingLink);
    }
    segOffset += descBytes;
    left -= descBytes;
  }
  *nBytesP -= left;
  return rc;
}

// *kB is the wanted size on entry and the reached size on return. E_OK does not mean the two are
// equal, so the caller must compare them. Below minPages the result is E_CONFIG_INVALID and *kB is
// untouched.
Errno PageAllocator::changePoolSize(int* kB) {
  mutex.acquire();
  const int newPages = *kB / 4;
  int64_t current = int64_t(totalPages) * 4;
  computePrimary();
  const int primKB = PrimaryDescAllocBytes / 1024;
  if (newPages > totalPages) {
    current += allocatePoolMemory(int(*kB - current), PrimaryDescAllocBytes, PrimaryDescAllocIndex);
  } else if (newPages >= minPages) {
    // Only whole primaries go, and never past the target. From 10240 KiB to 8500 with 1024 KiB
    // primaries, one is taken and the pool stays at 9216.
    while (*kB <= current - primKB) {
      Buffer* b = nullptr;
      for (int pass = 0; b == nullptr && pass < ShrinkPassLimit;) {
        b = stealEngine(0, PrimaryDescAllocBytes, 0, pass);
        if (b != nullptr) break;
        if (++pass % 3 != 0) continue;
        // Sleeping without the mutex lets other threads release buffers that the next passes can
        // steal.
        mutex.release();
        Thread::delayFor(HiResTime(0, 50000000), 0, "stealEngine loop wrapping");
        mutex.acquire();
      }
      if (b == nullptr) break;  // the size reached stands
      // This must come before the header is unassigned, because unpinBuffer reads the address and
      // length through the buffer. It also lets the mutex go while it unlocks and gives back the
      // pages.
      unpinBuffer(b, 1);
      cxiPutUnuseableDesc(unassignBufferHeader(b));
      current -= primKB;
    }
  } else {
    mutex.release();
    return E_CONFIG_INVALID;
  }
  totalPages = int32_t(current / 4);
  *kB = int(current);
  maxPrefetchPages = curPrefetchPct * totalPages / 100;
  maxHotListPages = curHotListPct * totalPages / 100;
  // Copied under the mutex, as the kernel call is made after it is released.
  const int available = totalPages / 2;
  mutex.release();
  kxSetNPagesAvailable(available);
  return E_OK;
}

void PageAllocator::pinFailed(int64_t bytes) {
  char text[256];
  snprintf(text, sizeof text,
           CatGets(55, 1,
                   "Cannot pin a page pool of size %lld bytes.\nReduce page pool memory size with "
                   "the qechconfig command.\n"),
           static_cast<long long>(bytes));
  consprintf(stderr, "%s", text);
  LOGSPECIFIC(ELOG_FLAG_FAILURE, ELOG_ID_ENVIRON, logGetTag(), " Reason code %d Failure Reason = %200s",
              ReasonNoMemory, text);
  if (bufShutdownNoRestartHook != nullptr) bufShutdownNoRestartHook(0);
  logShutdownCalled(6, __FILE__, __LINE__, E_NOMEM, ReasonNoMemory, 0);
  abort();  // not reached: the shutdown ends the process
}

void createPagePool(char* poolStart, char* poolEnd) {
  void* m = sharedAlloc(sizeof(PageAllocator), mdPermanent, muGeneral);
  PageAllocator* pool = nullptr;
  if (m != nullptr)
    pool = new (m) PageAllocator(poolStart, poolEnd, int(int64_t(cfgValues.pagepool) / 1024),
                                 cfgValues.prefetchPct, cfgValues.hotListPct, cfgValues.stealHistLen);
  if (pool == nullptr) logAssertFailed(2, __FILE__, __LINE__, 0, 0, 0, nullptr, "PagePoolP != NULL");
  PoolHelperWanted = true;
  // The release store comes after construction, so a thread that loads the pointer with acquire
  // sees a complete pool.
  PagePoolP.store(pool, std::memory_order_release);
  SharedSegmentBase->pagePoolP = pool;
  registerPageAllocDump();
  installDiskBufferHooks();
}

}  // namespace bufmgr
