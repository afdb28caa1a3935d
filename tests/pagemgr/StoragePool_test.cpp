/*
 * Exercises StoragePool and its two allocators on anonymous mappings instead of the heap, and
 * compares what comes back with the pool's own counters and block headers. The usual path is to
 * build a MappedPool, allocate and free through shAlloc and shFree, and then call checkPool, which
 * walks the raw memory and holds it against the free list and the byte counts. The discontiguous
 * allocator and the kernel-thread path get their memory or answers from static functions that a
 * test installs through setters. A test that installs such a function or registers a pool takes it
 * out again before its mapping goes away.
 */
#include "tests/support/DumpCapture.h"
#include "pagemgr/StoragePool.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "classes/basic/DumpOutput.h"
#include "pagemgr/MappedRange.h"
#include "platform/cxi/cxiAddrRanges.h"
#include "tasking/sync/ThMutex.h"

namespace {

constexpr int KB = 1024;
constexpr int Slice = ContigStoragePoolAllocator::SliceSize;

uint32_t headerOf(const void* p) { return StoragePool::blockHeaderOf(p); }
int blockLenOf(const void* p) { return static_cast<int>(headerOf(p) & BlockSizeMask); }
// The block starts at its 4-byte header, just below the pointer that shAlloc returns.
char* blockOf(void* p) { return static_cast<char*>(p) - 4; }
uint32_t wordAt(const void* p) { return *static_cast<const uint32_t*>(p); }

// The list head points to itself when there is no big free block, so its header must not be read
// in that case.
int bigSize(const StoragePool& sp) {
  return sp.bigFreeBlock.next == &sp.bigFreeBlock
             ? 0
             : static_cast<int>(sp.bigFreeBlock.next->header & BlockSizeMask);
}

// The list is circular and ends at its own head inside the pool, not at null.
std::vector<FreeBlockHeader*> freeListOf(const StoragePool& sp) {
  std::vector<FreeBlockHeader*> v;
  for (FreeBlockHeader* b = sp.freeList.next; b != &sp.freeList; b = b->next) v.push_back(b);
  return v;
}

// Walks every region block by block and checks the pool's books against it.
void checkPool(const StoragePool& sp) {
  // A failed ASSERT below returns from this helper alone. The calling test runs on, so the trace
  // is what ties the message to the pool check.
  SCOPED_TRACE("pool consistency");
  int regions = 0, freeInRegions = 0, allocated = 0, freeBlocks = 0;
  // A start marker links to the end marker of its region, and that one links to the start of the
  // next region. The last end marker has a null link, which is where the loop breaks off.
  for (RegionMarker* start = sp.firstRegion; start != nullptr; start = start->link->link) {
    regions++;
    ASSERT_EQ(start->header, start->trailer);
    // Markers and blocks sit 4 bytes past a multiple of 8, so that the payload behind a 4-byte
    // block header is aligned to 8.
    ASSERT_EQ(reinterpret_cast<uintptr_t>(start) % 8, 4u);
    RegionMarker* end = start->link;
    char* p = reinterpret_cast<char*>(start) + sizeof(RegionMarker);
    bool prevFree = false;
    bool prevBig = false;
    while (p != reinterpret_cast<char*>(end)) {
      // A damaged length could step over the end marker, and the loop condition tests for equality
      // only.
      ASSERT_LT(p, reinterpret_cast<char*>(end));
      uint32_t h = wordAt(p);
      int len = static_cast<int>(h & BlockSizeMask);
      // This also keeps the walk moving: a length of 0 would loop on the same block forever.
      ASSERT_GE(len, MinBlockSize);
      ASSERT_EQ(h, wordAt(p + len - 4)) << "header and trailer differ";
      ASSERT_EQ(static_cast<int>(h & BlockPoolIdMask), sp.poolId);
      bool isFree = (h & BlockAllocatedBit) == 0;
      // With no big free block, next is the list head itself, which lies outside the regions, so
      // no block matches.
      bool isBig = reinterpret_cast<FreeBlockHeader*>(p) == sp.bigFreeBlock.next;
      if (isFree) {
        freeBlocks++;
        // The big free block is kept out of totalFreeBytes, which covers the free list alone.
        if (!isBig) freeInRegions += len;
        // Only the big free block may sit beside another free block.
        ASSERT_FALSE(prevFree && !prevBig && !isBig) << "neighbouring free blocks not merged";
      } else {
        allocated += len;
      }
      prevFree = isFree;
      prevBig = isBig;
      p += len;
    }
    if (end->link == nullptr) {
      ASSERT_EQ(end, sp.lastRegionEnd);
      break;
    }
  }
  // The same total is now taken from the list side. A free block missing from the list, or listed
  // twice, makes it differ from the sum found by walking the regions.
  int listed = 0;
  for (FreeBlockHeader* b : freeListOf(sp)) {
    ASSERT_EQ(b->header & BlockAllocatedBit, 0u);
    FreeBlockHeader* back = b->next->prev;  // packed links: no references to them
    ASSERT_EQ(back, b);
    listed += static_cast<int>(b->header & BlockSizeMask);
  }
  ASSERT_EQ(listed, sp.totalFreeBytes);
  ASSERT_EQ(freeInRegions, sp.totalFreeBytes);
  // Holds for an empty list as well, where next->next is the head again.
  ASSERT_TRUE(sp.bigFreeBlock.next->next == &sp.bigFreeBlock) << "more than one big free block";
  // The pool's own figure carries one RegionOverhead more than it has regions. Free blocks, the
  // big one included, do not count as in use.
  ASSERT_EQ(sp.bytesInUse, RegionOverhead * (regions + 1) + allocated);
  int perUse = 0;
  for (int u = 0; u < NumMallocUses; u++) perUse += sp.bytesInUseBy[u];
  ASSERT_EQ(perUse, allocated);
}

// A free-list block of exactly len bytes, with its neighbours allocated, and
// (drain) an empty big free block so that nothing else can serve a request.
struct FreeBlockSetup {
  MappedPool mp{SharedPoolId, 8 * Slice, 4 * Slice};
  StoragePool& sp = mp.pool;
  char* block = nullptr;

  // A request of len - 8 gives a block of exactly len, since header and trailer take 4 bytes each;
  // len must be a multiple of 8 and at least MinBlockSize. The guard sits right above the block,
  // so freeing the block later cannot merge it with anything.
  explicit FreeBlockSetup(int len, bool drain) {
    void* low = sp.shAlloc(len - 8, mdTransient, muGeneral);
    void* guard = sp.shAlloc(1, mdTransient, muGeneral);
    EXPECT_NE(guard, nullptr);
    if (drain) {
      // Asking for the size less the 8 bytes of header and trailer takes the big block whole and
      // leaves no remainder.
      EXPECT_NE(sp.shAlloc(bigSize(sp) - 8, mdTransient, muGeneral), nullptr);
      EXPECT_EQ(bigSize(sp), 0);
    }
    sp.shFree(low, muGeneral);
    block = blockOf(low);
    // From here on the counters show only what the test itself requests.
    sp.resetStats();
  }
};

TEST(StoragePool, RequestSizesRoundUpToBlocks) {
  // The smallest block holds a header word, two native links and a trailer.
  static_assert(MinBlockSize == 24);
  // A block is the request plus 8, rounded up to a multiple of 8 and never below 24: 16 + 8 = 24
  // fits the smallest block, while 17 + 8 = 25 goes up to 32.
  struct Case {
    int request, block;
  } cases[] = {{0, 24}, {1, 24}, {9, 24}, {16, 24}, {17, 32}, {24, 32}, {25, 40}, {1000, 1008}};
  MappedPool mp(SharedPoolId, 4 * Slice, Slice);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // Starts as neither result, so the check below proves that success is written too.
    Errno err = -1;
    void* p = mp.pool.shAlloc(c.request, mdShort, muGeneral, &err);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(err, E_OK);
    EXPECT_EQ(blockLenOf(p), c.block);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    // Block lengths are multiples of 8, which leaves the low bits of the word for the pool id,
    // here 2.
    EXPECT_EQ(headerOf(p), static_cast<uint32_t>(c.block) | 2u | BlockAllocatedBit);
    EXPECT_EQ(wordAt(blockOf(p) + c.block - 4), headerOf(p));
    // Fills the whole request. Had the block been too short, this would run over its trailer or
    // the next header, and checkPool at the end would find it.
    memset(p, 0xA5, c.request);
  }
  checkPool(mp.pool);
}

TEST(StoragePool, FreeBlockTakenWholeOrSplitByLifetime) {
  // Exact also covers a block that is somewhat too large. For 24 bytes the need is 32: out of 48
  // the remainder of 16 is too small to stand alone and goes along with the block, out of 56 the
  // remainder of 24 just makes a free block.
  enum Outcome { Exact, SplitLow, SplitHigh, FromBig };
  struct Case {
    int freeLen, request;
    MallocDuration duration;
    bool drainBig;
    Outcome outcome;
  } cases[] = {
      // A remainder below the smallest free block is not split off.
      {40, 24, mdTransient, false, Exact},
      {48, 24, mdShort, false, Exact},
      {56, 24, mdShort, false, SplitLow},
      {4096, 100, mdTransient, false, SplitLow},
      // Long-lived requests leave a small free list to the short-lived ones...
      {4096, 100, mdLong, false, FromBig},
      // ...but take the high end of a large one when the big block cannot serve.
      {80 * KB, 1000, mdLong, true, SplitHigh},
      {80 * KB, 80 * KB - 8 - 16, mdPermanent, true, Exact},
      {80 * KB, 1000, mdLong, false, FromBig},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.freeLen << " " << c.request << " d" << c.duration);
    FreeBlockSetup s(c.freeLen, c.drainBig);
    StoragePool& sp = s.sp;
    int need = blockSizeFor(c.request);
    char* p = static_cast<char*>(sp.shAlloc(c.request, c.duration, muGeneral));
    ASSERT_NE(p, nullptr);
    switch (c.outcome) {
      case Exact:
        EXPECT_EQ(blockOf(p), s.block);
        // The block keeps its full length in the header, more than was needed, so that a later
        // free returns all of it.
        EXPECT_EQ(blockLenOf(p), c.freeLen);
        EXPECT_EQ(sp.stats.nExactMatches, 1);
        EXPECT_EQ(sp.totalFreeBytes, 0);
        break;
      case SplitLow:
        EXPECT_EQ(blockOf(p), s.block);
        EXPECT_EQ(blockLenOf(p), need);
        EXPECT_EQ(sp.stats.nSplitLow, 1);
        EXPECT_EQ(sp.totalFreeBytes, c.freeLen - need);
        break;
      case SplitHigh:
        // The remainder stays at the low end and keeps its address. For 1000 bytes out of 80 KiB
        // the new block starts at 81920 - 1008 = 80912.
        EXPECT_EQ(blockOf(p), s.block + c.freeLen - need);
        EXPECT_EQ(sp.stats.nSplitHigh, 1);
        EXPECT_EQ(sp.totalFreeBytes, c.freeLen - need);
        break;
      case FromBig:
        EXPECT_FALSE(p > s.block && p < s.block + c.freeLen);
        EXPECT_EQ(sp.stats.nBigSplitHigh, 1);
        // The free list is left as it was; the request came out of the big free block.
        EXPECT_EQ(sp.totalFreeBytes, c.freeLen);
        break;
    }
    checkPool(sp);
  }
}

TEST(StoragePool, ShortLivedFromLowEndLongLivedFromHighEnd) {
  MappedPool mp(SharedPoolId, 4 * Slice, Slice);
  StoragePool& sp = mp.pool;
  // The first block begins right behind the region's start marker, and the last one ends where the
  // end marker begins.
  char* regionStart = reinterpret_cast<char*>(sp.firstRegion) + sizeof(RegionMarker);
  char* regionEnd = reinterpret_cast<char*>(sp.lastRegionEnd);
  char* s1 = static_cast<char*>(sp.shAlloc(50, mdTransient, muGeneral));
  char* l1 = static_cast<char*>(sp.shAlloc(50, mdPermanent, muGeneral));
  char* s2 = static_cast<char*>(sp.shAlloc(50, mdShort, muGeneral));
  char* l2 = static_cast<char*>(sp.shAlloc(50, mdLong, muGeneral));
  EXPECT_EQ(blockOf(s1), regionStart);
  // 50 bytes need a block of 64 (50 + 8 = 58, rounded up), so neighbours at either end lie 64
  // apart.
  EXPECT_EQ(blockOf(s2), regionStart + 64);
  EXPECT_EQ(blockOf(l1), regionEnd - 64);
  EXPECT_EQ(blockOf(l2), regionEnd - 128);
  EXPECT_EQ(sp.stats.nBigSplitLow, 2);
  EXPECT_EQ(sp.stats.nBigSplitHigh, 2);
  checkPool(sp);
}

TEST(StoragePool, ThreeAdjacentBlocksMergeInAnyOrder) {
  std::array<int, 3> order = {0, 1, 2};
  // The order starts out sorted, so next_permutation goes through all six orders before it returns
  // false. Each gets a fresh pool.
  do {
    SCOPED_TRACE(testing::Message() << order[0] << order[1] << order[2]);
    MappedPool mp(SharedPoolId, 4 * Slice, Slice);
    StoragePool& sp = mp.pool;
    void* blocks[3];
    int lens[3] = {40, 72, 200};
    // Requests of 32, 64 and 192 bytes give the block lengths listed above, side by side from the
    // low end.
    for (int i = 0; i < 3; i++) blocks[i] = sp.shAlloc(lens[i] - 8, mdShort, muGeneral);
    // The third block's upper neighbour is the big free block, which is never merged.
    sp.resetStats();
    for (int i : order) sp.shFree(blocks[i], muGeneral);
    auto listed = freeListOf(sp);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(reinterpret_cast<char*>(listed[0]), blockOf(blocks[0]));
    EXPECT_EQ(static_cast<int>(listed[0]->header & BlockSizeMask), 40 + 72 + 200);
    // Which kind of merge happens depends on the order, the sum does not. Order 0 1 2 merges twice
    // with the block below, 2 1 0 twice with the one above, and 0 2 1 does one of each when the
    // middle block goes last.
    EXPECT_EQ(sp.stats.nMergePrior + sp.stats.nMergeNext, 2);
    EXPECT_EQ(sp.stats.nFrees, 3);
    EXPECT_EQ(sp.largestFreeBlockHint, 312);
    checkPool(sp);
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(StoragePool, GrowsByRegionsAndChainsThem) {
  MappedPool mp(SharedPoolId, 8 * Slice, 0);
  StoragePool& sp = mp.pool;
  // An initial size of 0 still commits one slice.
  EXPECT_EQ(sp.bytesCommitted, Slice);
  int firstBig = bigSize(sp);
  // More than the big free block holds: its rest goes to the free list and a new
  // region of two slices is added.
  void* p = sp.shAlloc(Slice, mdLong, muGeneral);
  ASSERT_NE(p, nullptr);
  // The block needs Slice + 8 bytes, which one slice cannot hold: one slice from the start and two
  // new ones.
  EXPECT_EQ(sp.bytesCommitted, 3 * Slice);
  EXPECT_EQ(sp.totalFreeBytes, firstBig);
  RegionMarker* firstEnd = sp.firstRegion->link;
  RegionMarker* secondStart = firstEnd->link;
  RegionMarker* afterLast = sp.lastRegionEnd->link;
  EXPECT_NE(firstEnd, sp.lastRegionEnd);
  // The new slices follow directly in memory, yet they form a region with markers of its own and
  // are not joined to the first.
  EXPECT_EQ(reinterpret_cast<char*>(secondStart), reinterpret_cast<char*>(sp.firstRegion) + Slice);
  EXPECT_EQ(afterLast, nullptr);
  EXPECT_TRUE(mp.range.contains(blockOf(p), blockLenOf(p)));
  checkPool(sp);
  // The old region's free block now serves short-lived requests.
  void* q = sp.shAlloc(1000, mdShort, muGeneral);
  EXPECT_LT(blockOf(q), reinterpret_cast<char*>(firstEnd));
  checkPool(sp);
}

TEST(StoragePool, ExhaustedPoolReturnsNoMemoryAndStaysConsistent) {
  MappedPool mp(TokenPoolId, 2 * Slice, Slice);
  StoragePool& sp = mp.pool;
  std::vector<void*> held;
  while (void* p = sp.shAlloc(5000, mdShort, muTmTokens)) held.push_back(p);
  checkPool(sp);
  // The loop ended on a refused request, so these figures are taken after one refusal; a second
  // one must not change them.
  int freeBefore = sp.totalFreeBytes;
  int inUseBefore = sp.bytesInUse;
  Errno err = E_OK;
  EXPECT_EQ(sp.shAlloc(5000, mdLong, muTmTokens, &err), nullptr);
  EXPECT_EQ(err, E_NOMEM);
  EXPECT_EQ(sp.shAlloc(5000, mdShort, muTmTokens), nullptr);  // err may be omitted
  EXPECT_EQ(sp.totalFreeBytes, freeBefore);
  EXPECT_EQ(sp.bytesInUse, inUseBefore);
  checkPool(sp);
  sp.shFree(held.back(), muTmTokens);
  EXPECT_NE(sp.shAlloc(5000, mdShort, muTmTokens, &err), nullptr);
  EXPECT_EQ(err, E_OK);
  // Sizes that cannot be served must be refused and not wrap round. 0x7FFFFFF0 plus 8 still fits
  // an int, but rounding that up to whole slices would not.
  EXPECT_EQ(sp.shAlloc(-1, mdShort, muGeneral, &err), nullptr);
  EXPECT_EQ(err, E_NOMEM);
  EXPECT_EQ(sp.shAlloc(0x7FFFFFF0, mdShort, muGeneral, &err), nullptr);
  EXPECT_EQ(err, E_NOMEM);
  checkPool(sp);
}

TEST(StoragePool, RandomChurnKeepsBooksBalanced) {
  MappedPool mp(SharedPoolId, 64 * Slice, Slice);
  StoragePool& sp = mp.pool;
  // The fixed seed makes a failing run repeatable.
  std::mt19937 rng(1126);
  std::vector<std::pair<char*, int>> held;
  for (int step = 0; step < 4000; step++) {
    if (!held.empty() && rng() % 100 < 45) {
      size_t i = rng() % held.size();
      // Copies the pair, so p and n stay valid when the entry is overwritten below.
      auto [p, n] = held[i];
      for (int k = 0; k < n; k++) ASSERT_EQ(p[k], static_cast<char>(n)) << "block overwritten";
      // The use is derived from the size, so the free names the same use as the allocation did.
      // With a different one the per-use counts could not come back to 0.
      sp.shFree(p, static_cast<MallocUse>(n % NumMallocUses));
      held[i] = held.back();
      held.pop_back();
    } else {
      // One request in eight can reach 69999 bytes, which makes the pool add regions; the others
      // stay below 600. A size of 0 occurs too and still gets a block.
      int n = rng() % 8 == 0 ? static_cast<int>(rng() % 70000) : static_cast<int>(rng() % 600);
      auto d = static_cast<MallocDuration>(rng() % 4);
      char* p = static_cast<char*>(sp.shAlloc(n, d, static_cast<MallocUse>(n % NumMallocUses)));
      if (p == nullptr) continue;
      ASSERT_TRUE(mp.range.contains(blockOf(p), blockLenOf(p)));
      // The size's low byte is the fill pattern, checked again when the block is freed, so blocks
      // that overlap show up as foreign bytes.
      memset(p, static_cast<char>(n), n);
      held.emplace_back(p, n);
    }
    // The walk visits all blocks, so it runs on every 50th step only.
    if (step % 50 == 0) checkPool(sp);
  }
  checkPool(sp);
  for (auto [p, n] : held) sp.shFree(p, static_cast<MallocUse>(n % NumMallocUses));
  for (int u = 0; u < NumMallocUses; u++) EXPECT_EQ(sp.bytesInUseBy[u], 0) << u;
  checkPool(sp);
}

TEST(StoragePool, ContigAllocatorHandsOutSlicesUpToTheLimit) {
  struct Case {
    int offset, rangeLen;
    std::vector<int> requests;
    std::vector<int> granted;  // 0: refused with 12
  } cases[] = {
      // The last slice ends exactly at the limit and is still handed out.
      {0, 2 * Slice, {1, 1, 1}, {Slice, Slice, 0}},
      {0, Slice, {Slice}, {Slice}},
      {0, 2 * Slice, {Slice + 1}, {2 * Slice}},
      {0, 3 * Slice, {2 * Slice, Slice + 1}, {2 * Slice, 0}},
      // An unaligned base loses its first page, and with it the second slice.
      {100, 2 * Slice, {1, 1}, {Slice, 0}},
      {0, 4096, {1}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << " " << c.rangeLen);
    // The spare page keeps a shifted base with its full rangeLen inside the mapping.
    MappedRange range(c.rangeLen + 4096);
    ContigStoragePoolAllocator a{};
    a.initContigPool(range.base() + c.offset, c.rangeLen);
    EXPECT_EQ(a.kind, spaContig);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a.nextVirtAddrP) % 4096, 0u);
    // absoluteMaxBytes is what remains after the base was rounded up to a page, not the length
    // passed in.
    EXPECT_EQ(a.virtAddrLimitP, a.nextVirtAddrP + a.absoluteMaxBytes);
    // Slices must follow each other without a gap. A refused request skips the update below, so
    // the next grant is also checked not to have moved.
    char* expectNext = a.nextVirtAddrP;
    for (size_t i = 0; i < c.requests.size(); i++) {
      char* addr = nullptr;
      int len = 0;
      Errno err = a.assignFromPool(c.requests[i], &addr, &len);
      if (c.granted[i] == 0) {
        EXPECT_EQ(err, E_NOMEM) << i;
        continue;
      }
      ASSERT_EQ(err, E_OK) << i;
      EXPECT_EQ(addr, expectNext);
      EXPECT_EQ(len, c.granted[i]);
      EXPECT_LE(addr + len, a.virtAddrLimitP);
      expectNext += len;
    }
    EXPECT_EQ(a.nextVirtAddrP, expectNext);
    // The limit less absoluteMaxBytes is the rounded start of the range, so this is the distance
    // handed out so far.
    EXPECT_EQ(a.totalBytesAssigned, expectNext - (a.virtAddrLimitP - a.absoluteMaxBytes));
  }
}

TEST(StoragePool, PoolUsesTheWholeContigRange) {
  MappedPool mp(TokenPoolId, 2 * Slice, Slice);
  StoragePool& sp = mp.pool;
  // Needs the second, last slice of the range.
  void* p = sp.shAlloc(Slice - 200, mdLong, muGeneral);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(sp.bytesCommitted, 2 * Slice);
  // The limit is reached exactly; no slice is left unused at the end of the range.
  EXPECT_EQ(mp.alloc.nextVirtAddrP, mp.alloc.virtAddrLimitP);
  checkPool(sp);
}

// Pieces of "shared memory" for the discontiguous allocator, from the test's
// own mapping.
struct PieceStore {
  // The state is static because the allocator takes a plain function pointer with no context
  // argument. It outlives a test, so each user sets it up afresh.
  static inline MappedRange* range = nullptr;
  static inline size_t used = 0;
  static inline std::vector<int> requestsKb;
  static inline bool fail = false;
  static Errno give(int kBytes, char** addrP) {
    // Recorded before the check, so refused requests are listed too.
    requestsKb.push_back(kBytes);
    size_t n = static_cast<size_t>(kBytes) * 1024;
    if (fail || used + n > range->len()) return E_NOMEM;
    memset(range->base() + used, 0x5A, n);  // the allocator must zero it
    *addrP = range->base() + used;
    used += n;
    return E_OK;
  }
};

TEST(StoragePool, DiscontigAllocatorAsksForPiecesWithinItsLimit) {
  MappedRange range(8 << 20);
  PieceStore::range = &range;
  PieceStore::used = 0;
  PieceStore::requestsKb.clear();
  PieceStore::fail = false;

  DiscontigStoragePoolAllocator a{};
  // The 512 bytes on top leave a rest smaller than 1 KiB once 1 MiB and 2 MiB are gone.
  a.initDiscontigPool((3 << 20) + 512);
  char* addr = nullptr;
  int len = 0;
  setSharedPieceSource(nullptr);
  EXPECT_EQ(a.assignFromPool(1000, &addr, &len), E_NOMEM);  // no kernel link: no memory
  setSharedPieceSource(&PieceStore::give);

  struct Step {
    int request;
    Errno err;
    int pieceKb;
  } steps[] = {
      {1000, E_OK, 1024},      // a whole megabyte while that much is left
      {2 << 20, E_OK, 2048},   // a larger request gets its own size
      {513, E_NOMEM, 0},       // rounds to 1 KiB, more than the 512 bytes left
  };
  int assigned = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.request);
    Errno err = a.assignFromPool(s.request, &addr, &len);
    EXPECT_EQ(err, s.err);
    if (err != E_OK) continue;
    EXPECT_EQ(len, s.pieceKb * 1024);
    EXPECT_EQ(PieceStore::requestsKb.back(), s.pieceKb);
    EXPECT_TRUE(std::all_of(addr, addr + len, [](char ch) { return ch == 0; }));
    assigned += len;
    EXPECT_EQ(a.totalBytesAssigned, assigned);
  }
  PieceStore::fail = true;
  // Initializing again also takes the count of assigned bytes back to 0, and the failed request
  // must leave it there.
  a.initDiscontigPool(1 << 20);
  EXPECT_EQ(a.assignFromPool(10, &addr, &len), E_NOMEM);
  EXPECT_EQ(a.totalBytesAssigned, 0);
  // The source would otherwise go on handing out memory from a range that is unmapped when this
  // test ends.
  setSharedPieceSource(nullptr);
}

TEST(StoragePool, SharedPoolsOverDiscontigPieces) {
  MappedRange range(8 << 20);
  PieceStore::range = &range;
  PieceStore::used = 0;
  PieceStore::fail = false;
  setSharedPieceSource(&PieceStore::give);
  DiscontigStoragePoolAllocator a{};
  // Pools 1 and 2 share one allocator and its limit: two 1 MiB pieces, then
  // one of 3 MiB for a large block leave less than 1 MiB.
  a.initDiscontigPool(6 << 20);
  StoragePool p1{}, p2{};
  p1.initPool(KernelPoolId, &a, 0x20000);
  p2.initPool(SharedPoolId, &a, 0x20000);
  // Each pool asked for just 128 KiB but got a whole 1 MiB piece.
  EXPECT_EQ(a.totalBytesAssigned, 2 << 20);
  // 90 percent of 6291456 is 5662310 and 95 percent is 5976883, fractions cut off.
  EXPECT_EQ(p1.limit, static_cast<int>((int64_t(6) << 20) * 90 / 100));
  EXPECT_EQ(p2.hardLimit, static_cast<int>((int64_t(6) << 20) * 95 / 100));
  void* x = p1.shAlloc(100, mdShort, muGeneral);
  void* y = p2.shAlloc(3 << 20, mdLong, muGeneral);
  ASSERT_NE(x, nullptr);
  ASSERT_NE(y, nullptr);
  EXPECT_EQ(headerOf(x) & BlockPoolIdMask, 1u);
  EXPECT_EQ(headerOf(y) & BlockPoolIdMask, 2u);
  EXPECT_TRUE(range.contains(blockOf(y), blockLenOf(y)));
  EXPECT_EQ(p2.shAlloc(1 << 20, mdLong, muGeneral), nullptr);  // the shared limit is spent
  checkPool(p1);
  checkPool(p2);
  setSharedPieceSource(nullptr);
}

TEST(StoragePool, TokenPoolInItsPrivateRange) {
  void* want = reinterpret_cast<void*>(kAddrMap.tokenMem.base);
  MappedPool mp(TokenPoolId, 4 * Slice, Slice, want);
  // MappedRange refuses to replace an existing mapping, so a taken address is no fault of the
  // pool.
  if (!mp.ok()) GTEST_SKIP() << "token range is taken in this process";
  StoragePool& sp = mp.pool;
  // An initial size of one slice takes two from the allocator.
  EXPECT_EQ(mp.alloc.nextVirtAddrP, static_cast<char*>(want) + 2 * Slice);
  std::vector<void*> got;
  // 40 blocks of 9008 bytes are 360320 bytes, more than the two slices the pool starts with, so it
  // has to grow inside the range.
  for (int i = 0; i < 40; i++) got.push_back(sp.shAlloc(9000, mdLong, muTmTokens));
  for (void* p : got) {
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(kAddrMap.tokenMem.contains(reinterpret_cast<uintptr_t>(blockOf(p)),
                                           blockLenOf(p)));
    EXPECT_EQ(headerOf(p) & BlockPoolIdMask, 3u);
  }
  EXPECT_EQ(sp.bytesInUseBy[muTmTokens], 40 * blockSizeFor(9000));
  checkPool(sp);
}

TEST(StoragePool, SharedEntryPointsNeverUseTheHeap) {
  // Another test may have left a pool registered; the first checks need none.
  unregisterStoragePool(SharedPoolId);
  Errno err = E_OK;
  EXPECT_EQ(sharedAlloc(64, mdShort, muGeneral, &err), nullptr);
  EXPECT_EQ(err, E_NOMEM);
  sharedFree(nullptr, muGeneral);

  MappedPool mp(SharedPoolId, 4 * Slice, Slice);
  registerStoragePool(&mp.pool);
  EXPECT_EQ(storagePool(SharedPoolId), &mp.pool);
  EXPECT_EQ(storagePool(KernelPoolId), nullptr);
  // An id beyond the three pools gives null, the same as one that is not registered.
  EXPECT_EQ(storagePool(4), nullptr);
  void* p = sharedAlloc(64, mdShort, muGeneral, &err);
  EXPECT_EQ(err, E_OK);
  EXPECT_TRUE(mp.range.contains(p, 64));
  sharedFree(p, muGeneral);
  EXPECT_EQ(mp.pool.stats.nFrees, 1);
  // The pool lives in this test's frame, so its registration must not outlast it.
  unregisterStoragePool(SharedPoolId);
  EXPECT_EQ(sharedAlloc(64, mdShort, muGeneral), nullptr);
}

// The daemon's side of mailbox type 108: allocate and free such a block on
// a daemon thread, which adds the region the kernel side could not.
struct DaemonMalloc {
  static inline StoragePool* pool = nullptr;
  static inline Errno answer = E_OK;
  static inline int calls = 0;
  static Errno handle(int size, MallocDuration d) {
    calls++;
    // A refusal leaves the pool untouched, so the asking thread finds no new region.
    if (answer != E_OK) return answer;
    Errno err = E_NOMEM;
    // A thread of its own is needed because the caller is marked as a kernel thread. The block is
    // freed at once, but its region stays in the pool for the caller to use.
    std::thread daemon([&] {
      void* p = pool->shAlloc(size, d, muGeneral, &err);
      pool->shFree(p, muGeneral);
    });
    daemon.join();
    return err;
  }
};

TEST(StoragePool, KernelThreadsLeaveAddingRegionsToTheDaemon) {
  // The pool starts with a single slice, so the requests for two slices below cannot be met
  // without a new region.
  MappedPool mp(KernelPoolId, 16 * Slice, 0);
  StoragePool& sp = mp.pool;
  DaemonMalloc::pool = &sp;
  DaemonMalloc::calls = 0;
  setDaemonMallocRequest(&DaemonMalloc::handle);
  struct Step {
    bool kernelThread;
    Errno answer;
    bool granted;
    int asks;  // of the daemon so far
  } steps[] = {
      {true, E_OK, true, 1},
      {true, E_NOMEM, false, 2},
      {false, E_NOMEM, true, 2},  // a daemon thread adds the region itself
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << s.kernelThread << " " << s.answer);
    DaemonMalloc::answer = s.answer;
    int committed = sp.bytesCommitted;
    int kernelAsks = sp.stats.nKernelAddRegion;
    setKernelThread(s.kernelThread);
    Errno err = -1;
    void* p = sp.shAlloc(2 * Slice, mdLong, muGeneral, &err);
    // Taken back before any check, so that neither checkPool nor a later step runs as a kernel
    // thread.
    setKernelThread(false);
    EXPECT_EQ(p != nullptr, s.granted);
    EXPECT_EQ(err, s.granted ? E_OK : E_NOMEM);
    EXPECT_EQ(DaemonMalloc::calls, s.asks);
    // Counts the times a kernel thread needed a region, whether or not the daemon granted it.
    EXPECT_EQ(sp.stats.nKernelAddRegion, kernelAsks + (s.kernelThread ? 1 : 0));
    if (s.granted) {
      EXPECT_GT(sp.bytesCommitted, committed);
    }
    checkPool(sp);
  }
  setDaemonMallocRequest(nullptr);
}

std::string capture(const std::function<void()>& f) { return captureDump(f); }

TEST(StoragePool, StatisticsShownAndReset) {
  MappedPool mp(SharedPoolId, 4 * Slice, Slice);
  StoragePool& sp = mp.pool;
  // Each request of 100 bytes takes a block of 112, the figure that the output below shows in use,
  // free and as the largest hint.
  void* a = sp.shAlloc(100, mdShort, muFsOpenFile);
  sp.shAlloc(100, mdLong, muGeneral);
  sp.shFree(a, muFsOpenFile);
  std::string s = capture([&] { sp.showStats(); });
  EXPECT_NE(s.find("\nStatistics for StoragePool id 2 at 0x"), std::string::npos);
  EXPECT_NE(s.find("\n           2 allocations\n"), std::string::npos) << s;
  EXPECT_NE(s.find("\n           1 frees\n"), std::string::npos);
  EXPECT_NE(s.find("\n           1 blocks allocated by splitting low part from big free block\n"),
            std::string::npos);
  EXPECT_NE(s.find("\n           0 bytes in use by muFsOpenFile\n"), std::string::npos);
  EXPECT_NE(s.find("\n         112 bytes in use by muGeneral\n"), std::string::npos);
  EXPECT_NE(s.find("\n      262144 bytes committed to regions\n"), std::string::npos);
  EXPECT_NE(s.find("\n  ContigStoragePoolAllocator:\n    absoluteMaxBytes 524288 "
                   "totalBytesAssigned 262144\n"),
            std::string::npos);
  EXPECT_NE(s.find("  largestFreeBlockHint 112 totalFreeBytes 112\n"), std::string::npos);

  int inUse = sp.bytesInUse;
  // Clears the event counters only. The bytes in use describe live blocks, and clearing them would
  // upset the next free.
  sp.resetStats();
  EXPECT_EQ(sp.stats.nAllocs, 0);
  EXPECT_EQ(sp.stats.nFrees, 0);
  EXPECT_EQ(sp.stats.nBigSplitLow, 0);
  EXPECT_EQ(sp.bytesInUse, inUse);
  EXPECT_EQ(sp.bytesInUseBy[muGeneral], 112);
}

TEST(StoragePoolDeathTest, BrokenInvariantsStopTheDaemon) {
  // This style runs each dying statement in a freshly started test process, which does not depend
  // on the threads of this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        MappedRange range(Slice);
        ContigStoragePoolAllocator a{};
        a.initContigPool(range.base() + 1, Slice);  // not even one slice left
        StoragePool sp{};
        sp.initPool(SharedPoolId, &a, Slice);
      },
      "err == E_OK");
  // The second free finds a block that is no longer marked allocated and has to stop the process
  // instead of listing it twice.
  EXPECT_DEATH(
      {
        MappedPool mp(SharedPoolId, 2 * Slice, Slice);
        void* p = mp.pool.shAlloc(10, mdShort, muGeneral);
        mp.pool.shFree(p, muGeneral);
        mp.pool.shFree(p, muGeneral);
      },
      "block");
}

}  // namespace
