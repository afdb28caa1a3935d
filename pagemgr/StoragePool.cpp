/*
 * Hands out and takes back variable-sized memory blocks from regions that grow on demand, with a
 * size word at both ends of each block so that a freed one can merge with its neighbours. An
 * allocator supplies raw memory, formatRegionM turns it into a region bounded by two markers, and
 * findBlockM serves requests from a circular free list or from one big free block kept apart from
 * it. shAlloc and shFree drive this under poolMutex. A pool must be set up with initPool before
 * registerStoragePool publishes it, since the registry is indexed by the id stored there. The
 * sharedAlloc family and the address checks at the end reach the pools through that registry.
 */
#include "pagemgr/StoragePool.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "classes/basic/AllocFaults.h"
#include "classes/basic/DumpOutput.h"
#include "classes/basic/Trace.h"
#include "logger/ErrorLog.h"

// Lock order: StoragePool::poolMutex before BaseStoragePoolAllocator::mutex.

namespace {

// Trace points of this component.

const char* const MallocUseNames[NumMallocUses] = {
    "muGeneral",         "muTmTokens",       "muTmByteRanges",      "muTmClientRanges",
    "muFsBufferDesc",    "muFsIndBlockDesc", "muFsOpenFile",        "muFsCompactOpenFile",
    "muFsBuffer",        "muTmBitmap",       "muTmTokenSubpool",    "muTmBitmapSubpool",
    "muDiskAddrBuff",    "muMemoryDesc",
};

// These are this process's own pointers, null until installed. Without a piece source a
// discontiguous allocator answers E_NOMEM, and without a daemon request a kernel thread adds
// regions itself. Slot 0 of pools stays unused because ids start at 1.
std::atomic<SharedPieceSource> pieceSource{nullptr};
std::atomic<StoragePool*> pools[MaxPoolId + 1];
std::atomic<StorageReclaimHook> reclaimHook{nullptr};
std::atomic<DaemonMallocRequest> daemonMallocRequest{nullptr};

// The offset may be negative: -4 from a block's header reaches the trailer of the block just below
// it in memory.
inline uint32_t& word(void* p, int offset) {
  return reinterpret_cast<BlockDelimiter*>(static_cast<char*>(p) + offset)->word;
}
inline int sizeOf(const FreeBlockHeader* b) { return static_cast<int>(b->header & BlockSizeMask); }
inline bool isAllocated(uint32_t w) { return (w & BlockAllocatedBit) != 0; }

// Header and trailer of a block of the given size.
inline void setDelimiters(FreeBlockHeader* b, int size, uint32_t flags) {
  // Size, pool id and allocated bit share one word, so flags has to carry the pool id each time.
  // The same word goes to both ends, which lets a neighbour on either side read the block's size
  // and state.
  uint32_t w = static_cast<uint32_t>(size) | flags;
  b->header = w;
  word(b, size - 4) = w;
}

inline FreeBlockHeader* blockAt(void* p) { return static_cast<FreeBlockHeader*>(p); }

inline unsigned long addrOf(const void* p) { return reinterpret_cast<unsigned long>(p); }

// A mutex of the pools taken the way the calling thread takes shared
// mutexes: a thread of the module goes the kernel's way, which fails (the
// daemon gone) without taking it; the caller then does nothing.
template <typename M>
class PoolMutexHolder {
 public:
  // The constructor can fail to get the mutex, so a user has to test held() before touching what
  // it guards. The destructor releases only what was really acquired.
  explicit PoolMutexHolder(M* m) : m_(m), rc_(m->kAcquire()) {}
  ~PoolMutexHolder() {
    if (rc_ == E_OK) m_->release();
  }
  PoolMutexHolder(const PoolMutexHolder&) = delete;
  PoolMutexHolder& operator=(const PoolMutexHolder&) = delete;
  bool held() const { return rc_ == E_OK; }

 private:
  M* m_;
  Errno rc_;
};

}  // namespace

// Names are looked up by the enum's value, so the table has to keep the order of MallocUse.
const char* mallocUseName(MallocUse u) {
  return u >= 0 && u < NumMallocUses ? MallocUseNames[u] : "??";
}

// ---- Allocators -----------------------------------------------------------

Errno BaseStoragePoolAllocator::assignFromPool(int size, char** addrP, int* lenP) {
  // kind stands in for virtual dispatch: it must have been set by the matching init call, because
  // the cast relies on it alone.
  if (kind == spaContig)
    return static_cast<ContigStoragePoolAllocator*>(this)->assignContig(size, addrP, lenP);
  return static_cast<DiscontigStoragePoolAllocator*>(this)->assignDiscontig(size, addrP, lenP);
}

void ContigStoragePoolAllocator::initContigPool(char* base, int len, unsigned) {
  mutex.init(MutexNameStoragePool);
  kind = spaContig;
  uintptr_t b = reinterpret_cast<uintptr_t>(base);
  // The start is rounded up to a page and what remains is rounded down to whole pages. A base 100
  // bytes past a page boundary loses PageSize - 100 bytes at the front. If len is smaller than
  // that loss, usable is negative and the range becomes empty, so that assignContig answers
  // E_NOMEM to every request.
  uintptr_t aligned = (b + PageSize - 1) & ~uintptr_t(PageSize - 1);
  int64_t usable = static_cast<int64_t>(len) - static_cast<int64_t>(aligned - b);
  absoluteMaxBytes = usable > 0 ? static_cast<int32_t>(usable & ~int64_t(PageSize - 1)) : 0;
  totalBytesAssigned = 0;
  nextVirtAddrP = reinterpret_cast<char*>(aligned);
  virtAddrLimitP = nextVirtAddrP + absoluteMaxBytes;
}

Errno ContigStoragePoolAllocator::assignContig(int size, char** addrP, int* lenP) {
  // The upper bound keeps the rounding below from overflowing an int.
  if (size <= 0 || size > INT32_MAX - SliceSize) return E_NOMEM;
  int want = (size + SliceSize - 1) & ~(SliceSize - 1);
  Errno err = E_NOMEM;
  PoolMutexHolder hold(&mutex);
  if (!hold.held()) return E_NOMEM;
  // A slice that ends exactly at the limit lies inside the range and is handed out.
  if (want <= virtAddrLimitP - nextVirtAddrP) {
    *addrP = nextVirtAddrP;
    *lenP = want;
    // The cursor only moves up: a slice handed out stays with its pool, and there is no call here
    // to give it back.
    nextVirtAddrP += want;
    totalBytesAssigned += want;
    err = E_OK;
  }
  TRACE(TRC_MALLOC, 3, TrcAssignContig, static_cast<uint32_t>(want), static_cast<uint32_t>(err));
  return err;
}

void DiscontigStoragePoolAllocator::initDiscontigPool(int maxBytes) {
  mutex.init(MutexNameStoragePool);
  kind = spaDiscontig;
  absoluteMaxBytes = maxBytes;
  totalBytesAssigned = 0;
  spare[0] = spare[1] = 0;
}

Errno DiscontigStoragePoolAllocator::assignDiscontig(int size, char** addrP, int* lenP) {
  if (size <= 0 || size > INT32_MAX - RoundSize) return E_NOMEM;
  int want = (size + RoundSize - 1) & ~(RoundSize - 1);
  PoolMutexHolder hold(&mutex);
  if (!hold.held()) return E_NOMEM;
  // The mutex is held from this check until the total is raised, across the call to the source, so
  // that two callers cannot both count on the same remaining bytes.
  int available = absoluteMaxBytes - totalBytesAssigned;
  if (want > available) return E_NOMEM;
  // A whole piece is taken where the maximum allows it, even for a small request, and the caller
  // learns the real length through lenP. Near the maximum the piece shrinks: with three RoundSize
  // units left and a larger PieceSize, a one-unit request gets all three. A request above
  // PieceSize gets its own rounded size, which the check above has already held within the
  // maximum.
  int pieceLen = (available < PieceSize ? available : PieceSize) & ~(RoundSize - 1);
  if (pieceLen < want) pieceLen = want;
  SharedPieceSource src = pieceSource.load(std::memory_order_acquire);
  char* addr = nullptr;
  // The source counts in units of 1024 bytes. Whatever error it returns, the caller sees E_NOMEM.
  Errno err = src != nullptr ? src(pieceLen / 1024, &addr) : E_NOMEM;
  TRACE(TRC_MALLOC, 3, TrcAssignDiscontig, static_cast<uint32_t>(pieceLen),
        static_cast<uint32_t>(err));
  if (err != E_OK || addr == nullptr) return E_NOMEM;
  // Counted only once the piece exists, so a failed attempt uses up none of the maximum.
  totalBytesAssigned += pieceLen;
  memset(addr, 0, pieceLen);
  *addrP = addr;
  *lenP = pieceLen;
  return E_OK;
}

void setSharedPieceSource(SharedPieceSource src) {
  pieceSource.store(src, std::memory_order_release);
}

void setStorageReclaimHook(StorageReclaimHook hook) {
  reclaimHook.store(hook, std::memory_order_release);
}

void setDaemonMallocRequest(DaemonMallocRequest fn) {
  daemonMallocRequest.store(fn, std::memory_order_release);
}

// ---- Pool set-up and regions ------------------------------------------------

void StoragePool::initPool(int id, BaseStoragePoolAllocator* allocatorP, int initialSize) {
  LOGASSERT(id >= 1 && id <= MaxPoolId);
  reduceStorageMutex.init(MutexNameReduceStorage);
  poolId = id;
  bytesCommitted = 0;
  allocator = allocatorP;
  poolMutex.init(MutexNameStoragePool);
  freeList.header = 0;
  // Both lists are circular with the pool's own header as sentinel, so linking and unlinking need
  // no null checks and an empty list points at itself.
  freeList.next = freeList.prev = &freeList;
  bigFreeBlock.header = 0;
  bigFreeBlock.next = bigFreeBlock.prev = &bigFreeBlock;
  startScanP = &freeList;
  largestFreeBlockHint = 0;
  totalFreeBytes = 0;
  firstRegion = nullptr;
  lastRegionEnd = nullptr;
  overhead = Overhead;
  minBlock = MinBlock;
  minSplitRemainder = MinSplitRemainder;
  // Widened to 64 bits because the product can exceed an int: for 1,000,000,000 bytes, times 90 is
  // 90,000,000,000, giving a limit of 900,000,000 and a hard limit of 950,000,000.
  int64_t maxBytes = allocatorP->absoluteMaxBytes;
  limit = static_cast<int32_t>(maxBytes * 90 / 100);
  hardLimit = static_cast<int32_t>(maxBytes * 95 / 100);
  __atomic_store_n(&bytesInUse, int32_t(RegionOverhead), __ATOMIC_RELAXED);
  memset(&stats, 0, sizeof stats);
  memset(bytesInUseBy, 0, sizeof bytesInUseBy);

  Errno err;
  {
    PoolMutexHolder hold(&poolMutex);
    err = hold.held() ? addRegionM(initialSize) : E_NOMEM;
  }
  // A pool has to start with one region; failing to get it, or the mutex, trips the assertion
  // instead of returning an error.
  LOGASSERT_RC(err == E_OK, err, id);
}

// Caller holds poolMutex.
Errno StoragePool::addRegionM(int size) {
  // The slack leaves room for markers and alignment around the size asked for; the bound keeps the
  // sum from overflowing.
  if (size > INT32_MAX - RegionRequestSlack) return E_NOMEM;
  char* addr = nullptr;
  int len = 0;
  Errno err = allocator->assignFromPool(size + RegionRequestSlack, &addr, &len);
  if (err != E_OK) {
    TRACE(TRC_MALLOC, 2, TrcAddRegionFailed, static_cast<uint32_t>(poolId),
          static_cast<uint32_t>(size), static_cast<uint32_t>(err));
    return err;
  }
  TRACE(TRC_MALLOC, 2, TrcAddRegion, static_cast<uint32_t>(poolId), static_cast<uint32_t>(len));
  // The big list must be empty here, as it is in initPool and after moveBigToFreeM, because the
  // rest of the code expects at most one block on it. The new space is not added to
  // totalFreeBytes, which covers the free list alone.
  addToFreeM(formatRegionM(addr, len), &bigFreeBlock);
  return E_OK;
}

// Lays out markers and one free block over [addr, addr + len) and chains the
// region behind the others; returns the free block.
FreeBlockHeader* StoragePool::formatRegionM(char* addr, int len) {
  uintptr_t a = reinterpret_cast<uintptr_t>(addr);
  // This picks the first address at or after addr that is 4 past a multiple of 8: 0x1000 gives
  // 0x1004, 0x1004 stays, and 0x1005 gives 0x100C. A 4-byte block header placed there leaves the
  // data behind it on a multiple of 8.
  uintptr_t start = ((a + 3) & ~uintptr_t(7)) + 4;  // user data of every block 8-aligned
  int left = len - static_cast<int>(start - a);
  int freeLen = (left - RegionOverhead) & ~7;
  LOGASSERT(freeLen >= static_cast<int>(sizeof(FreeBlockHeader) + sizeof(BlockDelimiter)));

  // Counts the full length received, including bytes lost to alignment and markers.
  bytesCommitted += len;
  // Markers carry the allocated bit so that merging stops at the region's edges. The last word of
  // the start marker is read as the trailer of a block below, and the first word of the end marker
  // as the header of a block above.
  uint32_t markerWord = static_cast<uint32_t>(poolId) | sizeof(RegionMarker) | BlockAllocatedBit;
  auto* startM = reinterpret_cast<RegionMarker*>(start);
  auto* freeB = reinterpret_cast<FreeBlockHeader*>(start + sizeof(RegionMarker));
  auto* endM = reinterpret_cast<RegionMarker*>(start + sizeof(RegionMarker) + freeLen);
  int regionLen = freeLen + RegionOverhead;
  *startM = RegionMarker{markerWord, endM, static_cast<uint32_t>(regionLen), 0, markerWord};
  *endM = RegionMarker{markerWord, nullptr, static_cast<uint32_t>(regionLen), 0, markerWord};
  setDelimiters(freeB, freeLen, static_cast<uint32_t>(poolId));
  freeB->next = freeB->prev = nullptr;

  // The chain alternates: a start marker links to its own end marker, and that one to the next
  // region's start. bytesFrom walks it in this order.
  if (lastRegionEnd != nullptr)
    lastRegionEnd->link = startM;
  else
    firstRegion = startM;
  lastRegionEnd = endM;
  // The token layer's monitors read the figures without the pool's mutex.
  __atomic_fetch_add(&bytesInUse, int32_t(RegionOverhead), __ATOMIC_RELAXED);
  return freeB;
}

// ---- Lists -------------------------------------------------------------------

int StoragePool::bigFreeSize() const {
  return bigFreeBlock.next == &bigFreeBlock ? 0 : sizeOf(bigFreeBlock.next);
}

FreeBlockHeader* StoragePool::bigBlock() const {
  return bigFreeBlock.next == &bigFreeBlock ? nullptr : bigFreeBlock.next;
}

void StoragePool::unlinkM(FreeBlockHeader* b) {
  // The scan position must leave b before the links are cleared, or the next search would start
  // from a block no longer on the list. If b was the last block, it ends up on the sentinel.
  if (startScanP == b) startScanP = b->next;
  b->prev->next = b->next;
  b->next->prev = b->prev;
  b->next = b->prev = nullptr;
}

// Frees b into list, merging it with free neighbours. The big free block is
// never merged: it stays the one contiguous tail that long-lived requests use.
void StoragePool::addToFreeM(FreeBlockHeader* b, FreeBlockHeader* list) {
  FreeBlockHeader* big = bigBlock();
  int size = sizeOf(b);
  // Reading below b is valid even for a region's first block, where the start marker's last word
  // lies.
  uint32_t prevTrailer = word(b, -4);
  FreeBlockHeader* merged = b;
  if (!isAllocated(prevTrailer)) {
    FreeBlockHeader* prior = blockAt(reinterpret_cast<char*>(b) - (prevTrailer & BlockSizeMask));
    if (prior != big) {
      stats.nMergePrior++;
      // prior is already linked, so it just grows in place and b is never put on a list. Freeing
      // 64 bytes between free blocks of 32 and 48 first makes one of 96, then one of 144 with the
      // block above, under a single list entry.
      size += sizeOf(prior);
      setDelimiters(prior, size, static_cast<uint32_t>(poolId));
      merged = prior;
    }
  }
  if (merged == b) {
    b->next = list->next;
    b->prev = list;
    list->next->prev = b;
    list->next = b;
  }
  FreeBlockHeader* after = blockAt(reinterpret_cast<char*>(merged) + size);
  if (!isAllocated(after->header) && after != big) {
    stats.nMergeNext++;
    // The upper neighbour leaves its list before its size is absorbed, or the list would point
    // into the middle of a larger block.
    unlinkM(after);
    size += sizeOf(after);
    setDelimiters(merged, size, static_cast<uint32_t>(poolId));
  }
  // The hint is raised here and lowered only by a failed search, so it may overstate the largest
  // free block but does not understate it. findBlockM relies on that to skip hopeless searches.
  if (list == &freeList && size > largestFreeBlockHint) largestFreeBlockHint = size;
}

// The low n bytes of b become the allocated block; the rest keeps b's place.
void StoragePool::splitLowM(FreeBlockHeader* b, int n) {
  // A free block of 200 bytes split for 64 gives bytes 0 to 63 to the caller and leaves 64 to 199
  // free. Since the free part now starts elsewhere, its links and the scan position have to move
  // with it.
  int restLen = sizeOf(b) - n;
  FreeBlockHeader* rest = blockAt(reinterpret_cast<char*>(b) + n);
  rest->next = b->next;
  rest->prev = b->prev;
  rest->prev->next = rest;
  rest->next->prev = rest;
  setDelimiters(rest, restLen, static_cast<uint32_t>(poolId));
  if (startScanP == b) startScanP = rest;
  b->header = static_cast<uint32_t>(n);  // the caller marks it allocated
}

// b shrinks in place; its high n bytes become the allocated block.
FreeBlockHeader* StoragePool::splitHighM(FreeBlockHeader* b, int n) {
  // With 200 bytes and n = 64, bytes 0 to 135 stay free and 136 to 199 are handed out. b keeps its
  // address, so no links change.
  int lowLen = sizeOf(b) - n;
  setDelimiters(b, lowLen, static_cast<uint32_t>(poolId));
  FreeBlockHeader* high = blockAt(reinterpret_cast<char*>(b) + lowLen);
  // Only the header is set, for sizeOf; shAlloc writes both delimiters once it has the block.
  high->header = static_cast<uint32_t>(n);
  return high;
}

FreeBlockHeader* StoragePool::searchFreeListM(int need) {
  // The search resumes where the last one stopped and takes the first block that is large enough,
  // not the best fit. One full turn of the circle ends it, and the sentinel is passed over as it
  // is no block.
  FreeBlockHeader* p = startScanP;
  int largest = 0;
  do {
    if (p != &freeList) {
      stats.nExamined++;
      int s = sizeOf(p);
      if (s >= need) return p;
      if (s > largest) largest = s;
    }
    p = p->next;
  } while (p != startScanP);
  stats.nFailedSearches++;
  // A full turn has seen every block, so the hint becomes exact. With blocks of 64, 128 and 96 and
  // a need of 160 it drops to 128, and a following request for 136 skips the search.
  largestFreeBlockHint = largest;
  return nullptr;
}

FreeBlockHeader* StoragePool::takeFreeBlockM(FreeBlockHeader* b, int need, bool longLived) {
  startScanP = b;
  int size = sizeOf(b);
  // A remainder too small to be a useful block goes along with the allocation, so the block may be
  // larger than need. Callers must take its length from its header, as shAlloc does.
  if (size < need + MinSplitRemainder) {
    unlinkM(b);  // moves startScanP to the successor
    totalFreeBytes -= size;
    stats.nExactMatches++;
    return b;
  }
  totalFreeBytes -= need;
  if (longLived) {
    stats.nSplitHigh++;
    return splitHighM(b, need);
  }
  stats.nSplitLow++;
  splitLowM(b, need);
  return b;
}

FreeBlockHeader* StoragePool::carveBigM(int need, bool longLived) {
  // The caller must have checked that bigFreeSize() covers need, which also rules out an empty
  // list. totalFreeBytes stays as it is because the big block was never part of it.
  FreeBlockHeader* b = bigBlock();
  if (sizeOf(b) < need + MinSplitRemainder) {
    unlinkM(b);
    stats.nExactMatches++;
    return b;
  }
  if (longLived) {
    stats.nBigSplitHigh++;
    return splitHighM(b, need);
  }
  stats.nBigSplitLow++;
  splitLowM(b, need);
  return b;
}

void StoragePool::moveBigToFreeM() {
  FreeBlockHeader* b = bigBlock();
  if (b == nullptr) return;
  // Unlinked first, so that addToFreeM no longer sees it as the big block and may merge it with
  // free neighbours.
  unlinkM(b);
  totalFreeBytes += sizeOf(b);
  addToFreeM(b, &freeList);
}

// ---- Allocation -----------------------------------------------------------------

// poolMutex held: a block of need bytes, not yet marked allocated, or none.
// A thread of the kernel side that would have to add a region gets none with
// *askDaemon set instead: regions come from the daemon.
FreeBlockHeader* StoragePool::findBlockM(int need, bool longLived, RegionPolicy policy,
                                         bool* askDaemon) {
  // These two flags bound the loop to two passes. The second comes only when the first did not
  // search the free list and no region could be had; it makes that one search, if the hint allows
  // it, and then gives up.
  bool searched = false;
  bool regionFailed = false;
  for (;;) {
    bool bigFirst = false;
    // Long-lived requests prefer the big block, which keeps them from being scattered among
    // short-lived ones. If the free list holds little or the hint rules it out, the list is
    // skipped on this pass and a new region is tried before it.
    if (longLived && !regionFailed && !searched) {
      if (totalFreeBytes <= SmallFreeListBytes || need > largestFreeBlockHint)
        bigFirst = true;
      else if (bigFreeSize() >= need)
        return carveBigM(need, longLived);
    }
    if (!bigFirst) {
      if (!searched && need <= largestFreeBlockHint) {
        FreeBlockHeader* fit = searchFreeListM(need);
        if (fit != nullptr) return takeFreeBlockM(fit, need, longLived);
        searched = true;
        if (regionFailed) return nullptr;
      } else if (regionFailed) {
        return nullptr;
      }
    }
    if (bigFreeSize() >= need) return carveBigM(need, longLived);
    // The big block is too small for this request. It joins the free list to make room for a new
    // region's block, and merging there may produce a fit for the second pass.
    moveBigToFreeM();
    if (policy == AskDaemon) {
      *askDaemon = true;
      return nullptr;
    }
    // addRegionM leaves its block on the big list, and the size is checked again before carving
    // because carveBigM does not check it.
    if (policy == AddRegion && addRegionM(need) == E_OK && bigFreeSize() >= need)
      return carveBigM(need, longLived);
    regionFailed = true;
    if (searched) return nullptr;
  }
}

void* StoragePool::shAlloc(int size, MallocDuration duration, MallocUse use, Errno* errP) {
  Errno localErr;
  Errno& err = errP != nullptr ? *errP : localErr;
  LOGASSERT(use >= 0 && use < NumMallocUses);
  // Acquired by hand and not through PoolMutexHolder, since the mutex is let go and taken again on
  // the way. Each failed acquire returns at once with its own error and without a release.
  err = poolMutex.kAcquire();
  if (err != E_OK) return nullptr;
  StorageReclaimHook reclaim = reclaimHook.load(std::memory_order_acquire);
  // Passing the hard limit triggers a reclaim but does not refuse the request: the allocation goes
  // on whatever the hook managed to free.
  if (reclaim != nullptr && bytesInUse > hardLimit) {
    // The reduction frees into this pool: run it without our mutex.
    poolMutex.release();
    reclaim(0, 0);
    err = poolMutex.kAcquire();
    if (err != E_OK) return nullptr;
  }
  stats.nAllocs++;
  // Negative and huge sizes are refused before blockSizeFor does arithmetic on them; zero is
  // accepted. nAllocs has already counted the refused requests.
  if (size < 0 || size > INT32_MAX / 2 || allocFaultNow()) {
    poolMutex.release();
    err = E_NOMEM;
    return nullptr;
  }
  int need = blockSizeFor(size);
  bool longLived = isLongLived(duration);
  DaemonMallocRequest askDaemonFn = daemonMallocRequest.load(std::memory_order_acquire);
  // Asking the daemon needs both an installed request function and a kernel thread; otherwise the
  // caller maps the region itself.
  RegionPolicy policy = askDaemonFn != nullptr && onKernelThread() ? AskDaemon : AddRegion;
  FreeBlockHeader* b;
  for (;;) {
    bool askDaemon = false;
    b = findBlockM(need, longLived, policy, &askDaemon);
    if (!askDaemon) break;
    // Only the daemon can map a new piece for everyone; it adds the region
    // by allocating such a block itself. Asked once, then one more try.
    stats.nKernelAddRegion++;
    // The daemon's own allocation needs this mutex, so holding it across the call would block both
    // sides. Other threads may change the lists meanwhile, which is why findBlockM starts afresh
    // afterwards.
    poolMutex.release();
    Errno askErr = askDaemonFn(size, duration);
    err = poolMutex.kAcquire();
    if (err != E_OK) return nullptr;
    // With NoRegion, findBlockM cannot set askDaemon again, so the loop ends after one request.
    // Another thread may have used up the new space by then, and the allocation then fails with
    // E_NOMEM.
    policy = NoRegion;
    if (askErr != E_OK) {
      b = nullptr;
      break;
    }
  }

  if (b == nullptr) {
    poolMutex.release();
    TRACE(TRC_MALLOC, 1, TrcAllocFailed, static_cast<uint32_t>(poolId),
          static_cast<uint32_t>(size));
    err = E_NOMEM;
    return nullptr;
  }
  int blockLen = sizeOf(b);
  // Writes the trailer that the split helpers left out and marks both ends. Until the mutex is
  // released, no other thread can see the block half marked.
  setDelimiters(b, blockLen, static_cast<uint32_t>(poolId) | BlockAllocatedBit);
  __atomic_fetch_add(&bytesInUse, int32_t(blockLen), __ATOMIC_RELAXED);
  __atomic_fetch_add(&bytesInUseBy[use], int32_t(blockLen), __ATOMIC_RELAXED);
  poolMutex.release();
  err = E_OK;
  // The caller gets the address just past the header. The memory is not zeroed, so a reused block
  // still holds old data or list links.
  return reinterpret_cast<char*>(b) + sizeof(BlockDelimiter);
}

void StoragePool::shFree(void* p, MallocUse use) {
  if (p == nullptr) return;
  FreeBlockHeader* b = blockAt(static_cast<char*>(p) - sizeof(BlockDelimiter));
  // The size can be read before the mutex is taken because the block still belongs to the caller,
  // and merging changes only free blocks' sizes.
  int size = sizeOf(b);
  Errno err = poolMutex.kAcquire();
  // Without the mutex the lists cannot be changed, so the block simply stays allocated; the caller
  // is not told.
  if (err != E_OK) {
    TRACE(TRC_MALLOC, 1, TrcFreeMutexFailed, static_cast<uint32_t>(poolId),
          static_cast<uint32_t>(err));
    return;
  }
  // A block freed twice or not of this pool would corrupt every list.
  LOGASSERT_DATA(isAllocated(b->header) && (b->header & BlockPoolIdMask) == uint32_t(poolId) &&
                     word(b, size - 4) == b->header,
                 "pool %d block 0x%lX header 0x%X", poolId, addrOf(b), b->header);
  stats.nFrees++;
  // The allocated bit is cleared at both ends before linking. Only b's own size is added to the
  // total, as any neighbours it merges with were counted when they were freed.
  setDelimiters(b, size, static_cast<uint32_t>(poolId));
  totalFreeBytes += size;
  addToFreeM(b, &freeList);
  __atomic_fetch_sub(&bytesInUse, int32_t(size), __ATOMIC_RELAXED);
  // use has to match the one given to shAlloc, or the per-use counters drift apart while
  // bytesInUse stays right. A value out of range skips the per-use counter only.
  if (use >= 0 && use < NumMallocUses) __atomic_fetch_sub(&bytesInUseBy[use], int32_t(size), __ATOMIC_RELAXED);
  poolMutex.release();
}

// ---- Dumps ----------------------------------------------------------------------

void StoragePool::showStats() {
  // The figures are read without poolMutex, so in a busy pool they may belong to slightly
  // different moments and need not add up.
  dprintf("\nStatistics for StoragePool id %d at 0x%lX:\n", poolId, addrOf(this));
  dprintf("  %10d bytes in use\n", bytesInUse);
  dprintf("  %10d limit on storage usage\n", limit);
  dprintf("  %10d hard limit on storage usage\n", hardLimit);
  dprintf("  %10d absolute maximum bytes\n", allocator->absoluteMaxBytes);
  dprintf("  %10d count of storage reductions\n", stats.nReductions);
  dprintf("  %10d bytes committed to regions\n", bytesCommitted);
  dprintf("  %10d bytes contiguous and committed but unused\n", bigFreeSize());
  dprintf("  %10d allocations\n", stats.nAllocs);
  dprintf("  %10d free blocks examined when allocating\n", stats.nExamined);
  dprintf("  %10d searches of the free list that did not succeed\n", stats.nFailedSearches);
  dprintf("  %10d messages to daemon to perform addRegion for kernel\n",
          stats.nKernelAddRegion);
  dprintf("  %10d exact matches when allocating\n", stats.nExactMatches);
  dprintf("  %10d blocks allocated by splitting low part from free block\n", stats.nSplitLow);
  dprintf("  %10d blocks allocated by splitting high part from free block\n",
          stats.nSplitHigh);
  dprintf("  %10d blocks allocated by splitting low part from big free block\n",
          stats.nBigSplitLow);
  dprintf("  %10d blocks allocated by splitting high part from big free block\n",
          stats.nBigSplitHigh);
  dprintf("  %10d frees\n", stats.nFrees);
  dprintf("  %10d merges with prior free block when freeing\n", stats.nMergePrior);
  dprintf("  %10d merges with next free block when freeing\n", stats.nMergeNext);
  dprintf("\n");
  for (int u = 0; u < NumMallocUses; u++)
    dprintf("  %10d bytes in use by %s\n", bytesInUseBy[u],
            mallocUseName(static_cast<MallocUse>(u)));

  dprintf("\nContents of StoragePool %d at 0x%lX:\n", poolId, addrOf(this));
  dprintf("  Start of first region 0x%lX (0x%lX)\n", addrOf(firstRegion),
          addrOf(firstRegion));
  dprintf("  End of last region 0x%lX (0x%lX)\n", addrOf(lastRegionEnd),
          addrOf(lastRegionEnd));
  dprintf("  largestFreeBlockHint %d totalFreeBytes %d\n", largestFreeBlockHint,
          totalFreeBytes);
  dprintf("  startScanP 0x%lX (0x%lX) bigFreeBlock 0x%lX (0x%lX)\n", addrOf(startScanP),
          addrOf(startScanP), addrOf(bigBlock()), addrOf(bigBlock()));
  // Only the contiguous allocator has an address range to show, so kind is checked before the
  // cast.
  if (allocator->kind == spaContig) {
    auto* c = static_cast<ContigStoragePoolAllocator*>(allocator);
    dprintf("\n  ContigStoragePoolAllocator:\n");
    dprintf("    absoluteMaxBytes %d totalBytesAssigned %d\n", c->absoluteMaxBytes,
            c->totalBytesAssigned);
    dprintf("    nextVirtAddrP 0x%lX (0x%lX) virtAddrLimitP 0x%lX (0x%lX)\n",
            addrOf(c->nextVirtAddrP), addrOf(c->nextVirtAddrP), addrOf(c->virtAddrLimitP),
            addrOf(c->virtAddrLimitP));
  } else {
    dprintf("\n  DiscontigStoragePoolAllocator:\n");
    dprintf("    absoluteMaxBytes %d totalBytesAssigned %d\n", allocator->absoluteMaxBytes,
            allocator->totalBytesAssigned);
  }
}

void StoragePool::resetStats() {
  PoolMutexHolder hold(&poolMutex);
  // Clears the event counters only; the byte counts in use live outside stats and must survive, as
  // later frees subtract from them.
  if (hold.held()) memset(&stats, 0, sizeof stats);
}

// ---- The pools of this process ------------------------------------------------------

void registerStoragePool(StoragePool* poolP) {
  LOGASSERT(poolP != nullptr && poolP->poolId >= 1 && poolP->poolId <= MaxPoolId);
  // The release store pairs with the acquire load in storagePool, so a thread that finds the pool
  // also sees it fully set up. Registering the same id again replaces the earlier pointer.
  pools[poolP->poolId].store(poolP, std::memory_order_release);
}

void unregisterStoragePool(int poolId) {
  // Only the pointer is dropped. The pool and its memory remain, and a caller that already fetched
  // the pointer goes on using it.
  if (poolId >= 1 && poolId <= MaxPoolId) pools[poolId].store(nullptr, std::memory_order_release);
}

StoragePool* storagePool(int poolId) {
  if (poolId < 1 || poolId > MaxPoolId) return nullptr;
  return pools[poolId].load(std::memory_order_acquire);
}

void* sharedAlloc(int size, MallocDuration duration, MallocUse use, Errno* errP) {
  StoragePool* p = storagePool(SharedPoolId);
  if (p == nullptr) {
    if (errP != nullptr) *errP = E_NOMEM;
    return nullptr;
  }
  return p->shAlloc(size, duration, use, errP);
}

char* sharedCopy(const char* text) {
  const size_t n = strlen(text) + 1;
  // The caller owns the copy and should free it with muGeneral, the use it is counted under. A
  // failed allocation returns null.
  char* p = static_cast<char*>(sharedAlloc(static_cast<int>(n), mdLong, muGeneral));
  if (p != nullptr) memcpy(p, text, n);
  return p;
}

void sharedFree(void* p, MallocUse use) {
  if (p == nullptr) return;
  StoragePool* pool = storagePool(SharedPoolId);
  // A non-null block implies that the pool once existed, so a missing pool here is an assertion
  // and not an error return.
  LOGASSERT(pool != nullptr);
  pool->shFree(p, use);
}

size_t StoragePool::bytesFrom(const void* p) {
  const auto a = reinterpret_cast<uintptr_t>(p);
  PoolMutexHolder hold(&poolMutex);
  if (!hold.held()) return 0;
  // Covers everything between a region's markers, free blocks and delimiters included, so a hit
  // says that the address is in the pool, not that it is an allocated block. With the end marker
  // at 0x1400, p = 0x1300 gives 0x100. A hit yields at least 1, so 0 means outside every region,
  // or that the mutex could not be had.
  for (RegionMarker* m = firstRegion; m != nullptr;) {
    RegionMarker* end = m->link;
    const auto lo = reinterpret_cast<uintptr_t>(m) + sizeof(RegionMarker);
    const auto hi = reinterpret_cast<uintptr_t>(end);
    if (a >= lo && a < hi) return hi - a;
    m = end->link;
  }
  return 0;
}

bool StoragePool::contains(const void* p, size_t len) {
  const auto a = reinterpret_cast<uintptr_t>(p);
  // Rejects a range that wraps past the top of the address space.
  if (a + len < a) return false;
  const size_t n = bytesFrom(p);
  // The range must fit in one region: with 0x100 bytes left, a len of 0x100 passes and 0x101 does
  // not, even if another region follows directly. A zero len passes if p itself is inside.
  return n > 0 && len <= n;
}

bool inSharedPool(const void* p, size_t len) {
  StoragePool* pool = storagePool(SharedPoolId);
  return pool != nullptr && pool->contains(p, len);
}

bool inSegmentPools(const void* p, size_t len) {
  StoragePool* k = storagePool(KernelPoolId);
  // One pool has to hold the whole range; parts in two pools do not add up.
  return (k != nullptr && k->contains(p, len)) || inSharedPool(p, len);
}

int64_t segmentPoolText(const char* p, size_t max) {
  if (p == nullptr) return -1;
  // The bytes of p's region from p on, at most the text's bound and its NUL.
  StoragePool* k = storagePool(KernelPoolId);
  StoragePool* s = storagePool(SharedPoolId);
  size_t room = k != nullptr ? k->bytesFrom(p) : 0;
  if (room == 0 && s != nullptr) room = s->bytesFrom(p);
  if (room == 0) return -1;
  // The scan stops at the region's end or after max + 1 bytes, whichever comes first, so a text of
  // exactly max characters still has its NUL found. With max 10 and 6 bytes of room, "abc" returns
  // 3, while six bytes without a NUL return -1.
  const void* nul = memchr(p, 0, std::min(room, max + 1));
  return nul != nullptr ? static_cast<const char*>(nul) - p : -1;
}
