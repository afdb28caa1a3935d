// Page-pool memory: the pool mapped and locked in primary pieces, size
// classes, pieces split and joined like buddies, the window and the
// mapping slots that bound it, and the resizes that change it.

#include <vector>

#include "tests/bufmgr/PoolWorld.h"

namespace bufmgr {
namespace {

// Checks how the page pool maps its memory, cuts it into pieces, joins them again and changes its
// size. Whole primaries of 1 MiB wait on inactive[8]; a smaller request halves one down to its
// class, and a returned piece joins its buddy upwards as long as that one is free. The tests read
// the pool's lists and counters directly, and hold its mutex where they take or return descriptors
// themselves. changePoolSize takes the wanted KiB and writes back the size reached, so its
// argument has to be read again after the call.
class PoolMemory : public PoolWorld {
 protected:
  // The index in the result is the size class: 0 for 4 KiB, 8 for a whole primary.
  std::vector<int> sizesOnInactiveLists(PageAllocator* pa) {
    std::vector<int> n;
    for (DLink_t& l : pa->inactive) n.push_back(count(&l));
    return n;
  }
  std::vector<int> primaryNumbers(PageAllocator* pa) {
    std::vector<int> b;
    // The siblings form a ring without a separate head, so the walk tests for its start only after
    // a step; a plain while loop would end at once.
    cxiMemoryDesc_t* d = pa->firstSibling;
    do {
      b.push_back(d->bnum);
      d = descOfSiblingLink(d->siblingLink.next);
    } while (d != pa->firstSibling);
    return b;
  }
};

// 4196 KiB are 1049 pages, but four primaries use only 1024 of them; the other 25 are mapped and
// pinned without being on a list. The queue bounds are taken from all 1049, giving 209 prefetch
// and 104 hot pages.
TEST_F(PoolMemory, ASizeOffThePrimaryMultipleIsMappedLockedAndCountedButItsTailIsNeverUsed) {
  PageAllocator* pa = make(4 * 1024 + 100);
  EXPECT_EQ(pa->totalPages, (4 * 1024 + 100) / 4);
  EXPECT_EQ(pa->nBytesPinned, int64_t(4 * 1024 + 100) * 1024);
  EXPECT_EQ(count(&pa->inactive[8]), 4) << "four whole primaries, the tail in none";
  EXPECT_EQ(SharedSegmentBase->memMapping[1].kBytes, 4u * 1024 + 100);
  EXPECT_EQ(SharedSegmentBase->memMapping[1].vaddr, reinterpret_cast<char*>(kAddrMap.pagePool.base));
  EXPECT_EQ(pa->maxPrefetchPages, 20 * pa->totalPages / 100);
  EXPECT_EQ(pa->maxHotListPages, 10 * pa->totalPages / 100);
}

TEST_F(PoolMemory, ASizeOfKiBNotWholePagesIsMappedInWholePages) {
  // 4099 KiB divided by 4 gives 1024 pages, and the odd 3 KiB are dropped before the mapping.
  PageAllocator* pa = make(4 * 1024 + 3);
  EXPECT_EQ(pa->totalPages, 1024);
  EXPECT_EQ(SharedSegmentBase->memMapping[1].kBytes, 4u * 1024);
}

// Class c holds 4096 << c bytes, so 5000 bytes need class 1 and 8193 just miss it and get 16384.
// The data length stays as asked, whatever the piece could hold.
TEST_F(PoolMemory, RequestsTakeTheSmallestClassTheyFit) {
  PageAllocator* pa = make(4 * 1024);
  const struct {
    int size, sizeClass, memLen;
  } cases[] = {{5000, 1, 8192}, {4096, 0, 4096}, {1, 0, 4096}, {8193, 2, 16384}, {MiBytes, 8, MiBytes}};
  for (const auto& c : cases) {
    Buffer* b = newBuffer(c.size, BufData, StealDataBuffer, nullptr, 0, 1);
    ASSERT_NE(b, nullptr) << c.size;
    EXPECT_EQ(b->getSizeClass(), c.sizeClass) << c.size;
    EXPECT_EQ(b->memLen(), c.memLen) << c.size;
    EXPECT_EQ(b->getDataLen(), c.size);
    EXPECT_EQ(b->getQueue(), Buffer::queueCold);
    EXPECT_EQ(b->getMemState(), Buffer::memPinned);
    EXPECT_EQ(b->getDataP(), cxiMapMemoryDesc(b->descP));
    delete b;
  }
  EXPECT_EQ(newBuffer(MiBytes + 1, BufData, StealDataBuffer, nullptr, 0, 1), nullptr)
      << "larger than any piece";
  EXPECT_EQ(newBuffer(32 * MiBytes, BufTemp, StealNeverFallBack, nullptr, 0, 0), nullptr);
  // The refused requests above must not leave a buffer counted.
  EXPECT_EQ(pa->numDataBuffers, 0);
}

// 1 MiB is halved eight times to reach 4 KiB, leaving one upper half on each of the classes 0 to 7
// and three primaries untouched. Taking the lower half adds 1 to the number, so primary 1 yields
// 9, and joining back has to restore 1.
TEST_F(PoolMemory, AFourKiBPieceSplitFromAPrimaryJoinsBackToItsNumber) {
  PageAllocator* pa = make(4 * 1024);
  pa->mutex.acquire();
  cxiMemoryDesc_t* d = pa->getInactiveDesc(0, 0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->bytes(), 4096);
  EXPECT_EQ(d->bnum, 1 + 8) << "the lower half at every step";
  EXPECT_EQ(sizesOnInactiveLists(pa), (std::vector<int>{1, 1, 1, 1, 1, 1, 1, 1, 3, 0, 0, 0, 0}));
  cxiMemoryDesc_t* whole = pa->putInactiveDesc(d, 0);
  EXPECT_EQ(whole->bytes(), MiBytes);
  EXPECT_EQ(whole->bnum, 1);
  EXPECT_EQ(whole->segOffset, 0u);
  EXPECT_EQ(sizesOnInactiveLists(pa), (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0}));
  pa->mutex.release();

  // The same through a buffer never stolen: its piece is cut on the
  // no-steal lists and its primary goes back whole.
  Buffer* b = newBuffer(4096, BufLogData, StealNever, nullptr, 0, 1);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->getQueue(), Buffer::queueNoSteal);
  // The first cut of the primary leaves its upper 512 KiB here, not on inactive, so ordinary
  // requests do not get into a primary used for never-stolen memory.
  EXPECT_EQ(count(&pa->noStealDesc[7]), 1);
  EXPECT_EQ(pa->nBytesNonStealable, 4096);
  delete b;
  EXPECT_EQ(sizesOnInactiveLists(pa), (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0}));
  for (DLink_t& l : pa->noStealDesc) EXPECT_TRUE(l.isEmpty());
  EXPECT_EQ(pa->nBytesNonStealable, 0);
}

// Buddies are the two halves of one parent: 0 and 8K belong to the parent at 0, 16K and 24K to the
// one at 16K. The pieces at 8K and 16K touch but have different parents, and joining them would
// give a 16K piece that straddles both.
TEST_F(PoolMemory, EightKiBNeighboursOfOtherParentsNeverJoin) {
  PageAllocator* pa = make(4 * 1024);
  pa->mutex.acquire();
  cxiMemoryDesc_t* a = pa->getInactiveDesc(1, 0);  // 8K at 0
  cxiMemoryDesc_t* b = pa->getInactiveDesc(1, 0);  // 8K at 8K, a's buddy
  cxiMemoryDesc_t* c = pa->getInactiveDesc(1, 0);  // 8K at 16K, of the next 16K
  cxiMemoryDesc_t* d = pa->getInactiveDesc(1, 0);  // 8K at 24K, c's buddy
  ASSERT_EQ(b->segOffset, 8192u);
  ASSERT_EQ(c->segOffset, 16384u);
  ASSERT_EQ(d->segOffset, 24576u);
  EXPECT_TRUE(PageAllocator::isBuddy(a, b));
  EXPECT_TRUE(PageAllocator::isBuddy(c, d));
  EXPECT_FALSE(PageAllocator::isBuddy(b, c));
  pa->putInactiveDesc(b, 0);
  pa->putInactiveDesc(c, 0);
  EXPECT_EQ(count(&pa->inactive[1]), 2) << "adjacent and free, but no buddies";
  // The join ends at 16 KiB because the next buddy, 16K to 32K, is still partly held by d.
  EXPECT_EQ(pa->putInactiveDesc(a, 0)->bytes(), 16 * KiB) << "with its buddy";
  EXPECT_EQ(pa->putInactiveDesc(d, 0)->bytes(), MiBytes) << "and then everything joins";
  pa->mutex.release();
}

// The numbers run 1 + 26 i up to 209 for the ninth primary, and the tenth starts over at 1. A
// number alone therefore does not identify a primary in a pool this large.
TEST_F(PoolMemory, PrimariesAreNumbered26ApartAndBackTo1After209) {
  PageAllocator* pa = make(10 * 1024);
  EXPECT_EQ(primaryNumbers(pa), (std::vector<int>{1, 27, 53, 79, 105, 131, 157, 183, 209, 1}));
  EXPECT_EQ(pa->nextBuddyNumber, 27);
}

TEST_F(PoolMemory, AWindowSmallerThanThePoolCutsIt) {
  PageAllocator* pa = make(8 * 1024, 6 * MiBytes);
  EXPECT_EQ(pa->totalPages, 6 * 256);
  EXPECT_EQ(count(&pa->inactive[8]), 6);
  int kB = 16 * 1024;
  // Running out of window is no error: the call returns E_OK, and only the size written back tells
  // that the pool did not grow.
  EXPECT_EQ(pa->changePoolSize(&kB), E_OK);
  EXPECT_EQ(kB, 6 * 1024) << "nothing is left of the window";
}

TEST_F(PoolMemory, AWindowBelowAThousandPagesIsFatal) {
  // This style runs the test binary anew for the child, and the failing make happens there, not in
  // this process.
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_DEATH(make(8 * 1024, 3 * MiBytes), "totalPages >= minPages");
}

// Slot 0 holds the header's own region: seven regions fill the other slots.
TEST_F(PoolMemory, GrowthStopsWhenAllEightMappingSlotsAreUsed) {
  PageAllocator* pa = make(4 * 1024);
  int kB = 4 * 1024;
  for (int slot = 2; slot < SharedMemMappings; slot++) {
    kB += 1024;
    int asked = kB;
    ASSERT_EQ(pa->changePoolSize(&asked), E_OK);
    EXPECT_EQ(asked, kB);
    EXPECT_EQ(SharedSegmentBase->memMapping[slot].kBytes, 1024u) << slot;
    // A new region starts where the pool ended before: growing from 4 to 5 MiB maps it at base + 4
    // MiB, so the pool stays one contiguous range.
    EXPECT_EQ(SharedSegmentBase->memMapping[slot].vaddr,
              reinterpret_cast<char*>(kAddrMap.pagePool.base) + int64_t(kB - 1024) * 1024);
  }
  int asked = kB + 1024;
  EXPECT_EQ(pa->changePoolSize(&asked), E_OK);
  EXPECT_EQ(asked, kB) << "the size reached";
  EXPECT_EQ(pa->totalPages, kB / 4);
}

// The cut at 5.5 MiB falls inside the sixth primary, which is kept, so the pool ends at 6 MiB. The
// two above it keep their descriptors on the outside list, while their bytes leave the pinned
// count.
TEST_F(PoolMemory, AShrinkTakesWholePrimariesOutAndGivesTheirPagesBack) {
  PageAllocator* pa = make(8 * 1024);
  int kB = 5 * 1024 + 512;  // between two primaries: the upper one stays
  EXPECT_EQ(pa->changePoolSize(&kB), E_OK);
  EXPECT_EQ(kB, 6 * 1024);
  EXPECT_EQ(pa->totalPages, 6 * 256);
  EXPECT_EQ(count(&pa->outside), 2);
  EXPECT_EQ(pa->nBytesPinned, int64_t(6) * MiBytes);
  for (DLink_t* l = pa->outside.next; l != &pa->outside; l = l->next)
    EXPECT_EQ(descOfListLink(l)->bytes(), MiBytes);
  // 4095 KiB round down to 1023 pages, one too few, and the request is refused before a primary is
  // taken out.
  kB = 4095;  // below 1024 pages
  EXPECT_EQ(pa->changePoolSize(&kB), E_CONFIG_INVALID);
  EXPECT_EQ(pa->totalPages, 6 * 256) << "nothing changed";
}

}  // namespace
}  // namespace bufmgr
