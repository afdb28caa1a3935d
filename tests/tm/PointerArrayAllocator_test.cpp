// The pointer-array allocator: buddies merging back to the largest order,
// the pieces a badly aligned chunk wastes, one chunk for two threads that
// both find the lists empty, and an exhausted pool.

#include "tm/PointerArrayAllocator.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "classes/basic/DumpOutput.h"
#include "pagemgr/MappedRange.h"
#include "tests/support/Eventually.h"

namespace {

using PAAlloc = PointerArrayAllocator;
constexpr int MaxOrder = 11;
const size_t Big = PAAlloc::blockBytes(MaxOrder);

// Memory aligned to the largest block, with room around it.
class Aligned {
 public:
  explicit Aligned(size_t bytes) : len_(bytes + 2 * Big) {
    raw_ = static_cast<char*>(mmap(nullptr, len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    base = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(raw_) + Big - 1) & ~(Big - 1));
  }
  ~Aligned() { munmap(raw_, len_); }
  char* base;

 private:
  char* raw_;
  size_t len_;
};

int nFree(const PAAlloc& a, int k) { return a.orders[k].nFree; }

TEST(PointerArrayAllocator, BuddiesMergeUpToTheLargestOrderAndNoFurther) {
  PAAlloc a;
  a.paaInit(MaxOrder);
  Aligned mem(2 * Big);
  a.paaFormatArea(mem.base, static_cast<int>(2 * Big));
  EXPECT_EQ(nFree(a, MaxOrder), 2);
  EXPECT_EQ(a.wastedBytes, 0);

  std::vector<void**> blocks{a.paaAlloc(2)};
  ASSERT_NE(blocks[0], nullptr);
  EXPECT_EQ(blocks[0][0], nullptr) << "its first word is cleared";
  for (int k = 2; k < MaxOrder; k++) EXPECT_EQ(nFree(a, k), 1) << "order " << k;
  EXPECT_EQ(nFree(a, MaxOrder), 1);

  // The rest of that largest block, in the smallest blocks.
  const size_t perBig = Big / PAAlloc::blockBytes(2);
  while (blocks.size() < perBig) blocks.push_back(a.paaAlloc(2));
  for (int k = 2; k < MaxOrder; k++) EXPECT_EQ(nFree(a, k), 0) << "order " << k;
  EXPECT_EQ(nFree(a, MaxOrder), 1) << "the other largest block is untouched";
  std::set<void**> distinct(blocks.begin(), blocks.end());
  EXPECT_EQ(distinct.size(), perBig);
  for (void** b : blocks)
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % PAAlloc::blockBytes(2), 0u) << "aligned to its size";
  EXPECT_EQ(a.orders[2].nInUse, static_cast<int>(perBig));

  std::shuffle(blocks.begin(), blocks.end(), std::mt19937(5));
  for (void** b : blocks) a.paaFree(b, 2);
  for (int k = 2; k < MaxOrder; k++) EXPECT_EQ(nFree(a, k), 0) << "order " << k;
  EXPECT_EQ(nFree(a, MaxOrder), 2) << "two free buddies of the largest order stay apart";
  EXPECT_EQ(a.orders[2].nInUse, 0);
  EXPECT_EQ(a.orders[2].nAllocs, static_cast<int>(perBig));
  EXPECT_EQ(a.orders[2].nDeallocs, static_cast<int>(perBig));
  a.paaResetStats();
  EXPECT_EQ(a.orders[2].nAllocs, 0);
}

TEST(PointerArrayAllocator, ABadlyAlignedChunkBeginsWithWastePieces) {
  PAAlloc a;
  a.paaInit(MaxOrder);
  Aligned mem(4 * Big);
  // Aligned to the smallest block but not to the next: the first block's
  // buddy would lie before the chunk.
  char* start = mem.base + PAAlloc::WastePiece + 8;  // 8 more bytes lost to alignment
  const int bytes = static_cast<int>(2 * Big);
  a.paaFormatArea(start, bytes);
  const uintptr_t lo = reinterpret_cast<uintptr_t>(start), hi = lo + static_cast<uintptr_t>(bytes);
  const uintptr_t first = (lo + PAAlloc::WastePiece - 1) & ~(PAAlloc::WastePiece - 1);
  auto* w = reinterpret_cast<uintptr_t*>(first);
  EXPECT_EQ(w[0], first) << "a waste piece holds its own address";
  EXPECT_EQ(reinterpret_cast<uint8_t*>(first)[PAAlloc::WastePiece - 1], 0x42);
  // Every free block lies at a multiple of its size, inside the chunk, with
  // its buddy inside too; blocks and waste account for every byte.
  uintptr_t inBlocks = 0;
  for (int k = 2; k <= MaxOrder; k++) {
    for (auto* b = static_cast<uintptr_t*>(a.orders[k].freeBlockP); b != nullptr;
         b = reinterpret_cast<uintptr_t*>(b[1])) {
      const uintptr_t at = reinterpret_cast<uintptr_t>(b), size = PAAlloc::blockBytes(k);
      EXPECT_EQ(b[0], static_cast<uintptr_t>(k));
      EXPECT_EQ(at % size, 0u);
      EXPECT_GE(at, lo);
      EXPECT_LE(at + size, hi);
      if (k < MaxOrder) {
        EXPECT_GE(at ^ size, lo);
        EXPECT_LE((at ^ size) + size, hi);
      }
      inBlocks += size;
    }
  }
  EXPECT_GT(a.wastedBytes, 0);
  EXPECT_EQ(inBlocks + static_cast<uintptr_t>(a.wastedBytes), static_cast<uintptr_t>(bytes));
  // A block next to a waste piece never merges into it.
  void** b = a.paaAlloc(2);
  ASSERT_NE(b, nullptr);
  a.paaFree(b, 2);
  EXPECT_EQ(w[0], first);
}

TEST(PointerArrayAllocator, TwoThreadsThatFindNothingShareOneChunk) {
  MappedPool tokenMem(TokenPoolId, 16u << 20, 1 << 20);
  registerStoragePool(&tokenMem.pool);
  PAAlloc a;
  a.paaInit(MaxOrder);
  void** got[2] = {};
  // The pool is held: the first thread waits inside its chunk allocation.
  // The test's gate alone holds the pool while the allocator's mutex is
  // taken, so it goes around the order's checker.
  StaticThMutex& poolGate = tokenMem.pool.poolMutex;
  poolGate.acquire();
  std::thread first([&] { got[0] = a.paaAlloc(2); });
  waitUntil([&] {
    ThMutexHolder h(&a.mutex);
    return a.expandInProgress == 1;
  });
  std::thread second([&] { got[1] = a.paaAlloc(2); });
  waitUntil([&] {
    ThMutexHolder h(&a.mutex);
    return a.cond.waitCount == 1;
  });
  poolGate.release();
  first.join();
  second.join();
  ASSERT_NE(got[0], nullptr);
  ASSERT_NE(got[1], nullptr);
  EXPECT_NE(got[0], got[1]);
  EXPECT_EQ(a.totalUnderlyingBytes, static_cast<int>(4 * Big)) << "one chunk";
  EXPECT_EQ(a.orders[2].nInUse, 2);
  unregisterStoragePool(TokenPoolId);
}

TEST(PointerArrayAllocator, AnExhaustedPoolGivesNoBlock) {
  PAAlloc a;
  a.paaInit(MaxOrder);
  EXPECT_EQ(a.paaAlloc(5), nullptr) << "no token memory";
  EXPECT_EQ(a.orders[5].nInUse, 0);
  EXPECT_EQ(a.orders[5].nAllocs, 1) << "a failed allocation is counted";
  EXPECT_EQ(a.totalUnderlyingBytes, 0);

  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  FILE* saved = threadDumpStream();
  setThreadDumpStream(f);
  a.paaDump();
  setThreadDumpStream(saved);
  fclose(f);
  const std::string d(buf, len);
  free(buf);
  EXPECT_EQ(d.rfind("\n  Pointer array allocator:\n"
                    "    maxOrder 11 expandInProgress 0 totalUnderlyingBytes 0 wastedBytes 0\n"
                    "    order 2: freeBlockP 0x0 nFree 0 nInUse 0 nAllocs 0 nDeallocs 0\n", 0),
            0u)
      << d;
  EXPECT_NE(d.find("    order 5: freeBlockP 0x0 nFree 0 nInUse 0 nAllocs 1 nDeallocs 0\n"), std::string::npos);
  EXPECT_NE(d.find("    order 11: "), std::string::npos);
}

}  // namespace
