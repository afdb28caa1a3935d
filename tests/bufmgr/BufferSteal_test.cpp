// Buffer stealing: a larger free buffer split, smaller stolen buddies
// joined and a join that stops where a buddy is on no queue, blocks read
// back after their steal (pass 0 refuses them and counts a reaccess, pass 1
// takes them), and the steal history's ring and chains.

#include <cmath>

#include "tests/bufmgr/PoolWorld.h"

namespace bufmgr {
namespace {

class Steal : public PoolWorld {
 protected:
  Buffer* cold(int kb, CacheObj* o = nullptr) {
    Buffer* b = newBuffer(kb * KiB, BufData, StealDataBuffer, o, 0, 1);
    EXPECT_NE(b, nullptr);
    return b;
  }
};

TEST_F(Steal, OnlyALargerFreeBufferExistsItsMemoryIsSplit) {
  PageAllocator* pa = make(4 * 1024);
  Buffer* all[4];
  for (Buffer*& b : all) b = cold(1024);
  for (Buffer* b : all) delete b;  // all memory on the free queue, in its buffers
  ASSERT_EQ(count(&pa->freeQ[8]), 4);
  Buffer* b = cold(4);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->memLen(), 4096);
  EXPECT_EQ(count(&pa->freeQ[8]), 3);
  for (int c = 0; c < 8; c++) EXPECT_EQ(count(&pa->inactive[c]), 1) << c;
  delete b;
}

TEST_F(Steal, OnlySmallerBuffersExistTheirBuddiesAreStolenAndJoined) {
  PageAllocator* pa = make(4 * 1024);
  for (int i = 0; i < 8; i++) cold(512);  // all memory in cold 512 KiB buffers
  ASSERT_EQ(count(&pa->cold[7]), 8);
  Buffer* b = cold(1024);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->memLen(), MiBytes);
  EXPECT_EQ(b->descP->bnum % 26, 1) << "a whole primary again";
  EXPECT_EQ(count(&pa->cold[7]), 6);
  EXPECT_EQ(pa->bufferSubpool.inUse - pa->nSpareHeaders, 7) << "the headers of the buffers there are";
}

TEST_F(Steal, AJoinStopsAtABuddyOnNoQueueAndHandsBackWhatItJoined) {
  PageAllocator* pa = make(4 * 1024);
  pa->mutex.acquire();
  cxiMemoryDesc_t* lower = pa->getInactiveDesc(7, 0);
  cxiMemoryDesc_t* upper = pa->getInactiveDesc(7, 0);
  ASSERT_TRUE(PageAllocator::isBuddy(lower, upper));
  Buffer* mine = pa->newBufferHeader(4096, 7, Buffer::memPinned, Buffer::areaPagePool, lower);
  Buffer* held = pa->newBufferHeader(4096, 7, Buffer::memPinned, Buffer::areaPagePool, upper);
  pa->enqueueLeastRecent(mine, Buffer::queueFree);
  cxiMemoryDesc_t* got = pa->stealAndJoin(lower, 0, MiBytes, 0, 1);
  EXPECT_EQ(got, lower);
  EXPECT_EQ(got->bytes(), MiBytes / 2) << "what it had joined when it stopped";
  EXPECT_EQ(upper->owner, held) << "the buddy on no queue is left alone";
  pa->putInactiveDesc(got, 0);
  pa->putInactiveDesc(pa->unassignBufferHeader(held), 0);
  EXPECT_EQ(count(&pa->inactive[8]), 4);
  pa->mutex.release();
}

TEST_F(Steal, ASmallerNeighbourOfThePrimaryIsBuiltUpToABuddyFirst) {
  PageAllocator* pa = make(4 * 1024);
  pa->mutex.acquire();
  cxiMemoryDesc_t* a = pa->getInactiveDesc(7, 0);  // 512K at 0
  cxiMemoryDesc_t* b = pa->getInactiveDesc(6, 0);  // 256K at 512K
  ASSERT_EQ(b->segOffset, 512u * 1024);
  // Both held by free buffers: the join takes them off their queue.
  Buffer* ba = pa->newBufferHeader(4096, 7, Buffer::memPinned, Buffer::areaPagePool, a);
  Buffer* bb = pa->newBufferHeader(4096, 6, Buffer::memPinned, Buffer::areaPagePool, b);
  pa->enqueueMostRecent(ba, Buffer::queueFree);
  pa->enqueueMostRecent(bb, Buffer::queueFree);
  cxiMemoryDesc_t* got = pa->stealAndJoin(a, 0, MiBytes, 0, 1);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->bytes(), MiBytes);
  EXPECT_EQ(got->bnum, 1) << "its primary's number";
  EXPECT_EQ(count(&pa->freeQ[6]) + count(&pa->freeQ[7]), 0);
  pa->putInactiveDesc(got, 0);
  pa->mutex.release();
}

TEST_F(Steal, PassZeroRefusesABlockOfTheHistoryAndPassOneTakesIt) {
  PageAllocator* pa = make(4 * 1024);
  stealAnswer = [pa](Buffer* b, int pass, uint16_t* seq) {
    if (pass != 0) return 0;
    pa->mutex.acquire();
    const int found = pa->historyP->find(b->key, 0, seq);
    pa->mutex.release();
    return found ? 16 : 0;
  };
  Buffer* b = cold(64, owner());
  b->key = ReaccessKey(5, 0, 9, 1234);
  pa->mutex.acquire();
  pa->reaccessSeq[4] = 10;
  pa->historyP->insert(b->key, 7);
  EXPECT_EQ(pa->runSizeQueueSteal(&pa->cold[4], Buffer::queueCold, 0, 0), nullptr);
  EXPECT_EQ(b->getQueue(), Buffer::queueHot) << "read again: now hot";
  EXPECT_EQ(pa->currentStats.number[4], 1u);
  EXPECT_EQ(pa->currentStats.total[4], 3u);
  EXPECT_EQ(pa->currentStats.order[0], 4) << "the most important class now";
  Buffer* got = pa->runSizeQueueSteal(&pa->hot[4], Buffer::queueHot, 0, 1);
  EXPECT_EQ(got, b);
  EXPECT_EQ(b->getQueue(), Buffer::queueNone);
  EXPECT_EQ(b->owner, nullptr);
  EXPECT_EQ(pa->reaccessSeq[4], 11) << "its key was written with the sequence";
  uint16_t seq = 0;
  EXPECT_EQ(pa->historyP->find(ReaccessKey(5, 0, 9, 1234), 0, &seq), 1);
  EXPECT_EQ(seq, 10);
  pa->putInactiveDesc(pa->unassignBufferHeader(b), 0);
  pa->mutex.release();
}

TEST_F(Steal, TheReaccessDifferenceWrapsAroundTheSequence) {
  PageAllocator* pa = make(4 * 1024);
  pa->mutex.acquire();
  pa->reaccessSeq[2] = 3;
  pa->updateReaccessStats(2, 65534);
  EXPECT_EQ(pa->currentStats.total[2], 4u);
  EXPECT_EQ(pa->currentStats.average[2], 4u);
  EXPECT_DOUBLE_EQ(pa->currentStats.ratio[2], 0.25);
  pa->reaccessSeq[3] = 3;
  pa->updateReaccessStats(3, 3);  // no difference: infinitely important
  EXPECT_TRUE(std::isinf(pa->currentStats.ratio[3]));
  EXPECT_EQ(pa->currentStats.order[0], 3);
  EXPECT_EQ(pa->currentStats.order[1], 2);
  // A new interval keeps the order until a reaccess moves a class.
  pa->resetReaccessStats(0);
  EXPECT_EQ(pa->currentStats.number[2], 0u);
  EXPECT_EQ(pa->previousStats.number[2], 1u);
  EXPECT_EQ(pa->currentStats.interval, 1);
  EXPECT_EQ(pa->currentStats.order[0], 3);
  pa->mutex.release();
}

TEST(SortOneIndex, AMovedRatioTakesItsPlaceAndEqualsStayWhereTheyAre) {
  double ratio[5] = {5, 3, 3, 1, 0};
  int32_t order[5] = {0, 1, 2, 3, 4};
  ratio[3] = 4;  // up past both threes
  sortOneIndex(5, 3, order, ratio);
  EXPECT_EQ(std::vector<int32_t>(order, order + 5), (std::vector<int32_t>{0, 3, 2, 1, 4}));
  ratio[0] = 0.5;  // down, behind everything but the zero
  sortOneIndex(5, 0, order, ratio);
  EXPECT_EQ(std::vector<int32_t>(order, order + 5), (std::vector<int32_t>{3, 1, 2, 0, 4}));
}

class History : public PoolWorld {};

TEST_F(History, ChainLinksAreFollowedOnlyToEntriesWrittenBeforeInTheRing) {
  make(4 * 1024);
  Errno err = E_OK;
  KeyHistory h(8, 1, &err);
  ASSERT_EQ(err, E_OK);
  struct Case {
    uint16_t i, n, p;
    uint16_t want;
  } cases[] = {
      {5, 2, 4, HistoryNone},  // n < i, n < p, i >= p
      {3, 2, 4, 2},            // n < i, n < p, i < p
      {5, 4, 4, 4},            // n < i, n >= p
      {2, 4, 4, HistoryNone},  // n > i, n <= p: the entry at p itself
      {6, 7, 4, HistoryNone},  // n > i, n > p, i >= p
      {1, 6, 4, 6},            // n > i, n > p, i < p
      {3, 3, 4, HistoryNone},  // a link to itself
      {3, HistoryNone, 4, HistoryNone},
  };
  for (const Case& c : cases) {
    h.entries[c.i].next = c.n;
    h.writePos = c.p;
    EXPECT_EQ(h.getHashNext(c.i), c.want) << c.i << " -> " << c.n << " at " << c.p;
  }
}

TEST_F(History, RemovingTheLastLiveKeyOfAChainEmptiesItsHead) {
  make(4 * 1024);
  Errno err = E_OK;
  KeyHistory h(16, 3, &err);
  ASSERT_EQ(err, E_OK);
  // Keys of one chain: the multiplier and addend spread 3k + c to one head.
  uint32_t keys[3];
  int n = 0;
  for (uint32_t k = 1; n < 3; k++)
    if (h.hashOf(k) == h.hashOf(1)) keys[n++] = k;
  for (int i = 0; i < 3; i++) h.insert(keys[i], uint16_t(i + 1));
  const uint32_t head = h.hashOf(keys[0]);
  uint16_t seq = 0;
  EXPECT_EQ(h.find(keys[1], 0, &seq), 1);
  EXPECT_EQ(seq, 2);
  EXPECT_EQ(h.find(keys[0], 1, nullptr), 1);
  EXPECT_NE(h.heads[head], HistoryNone);
  EXPECT_EQ(h.find(keys[0], 0, nullptr), 0);
  EXPECT_EQ(h.find(keys[2], 1, nullptr), 1);
  EXPECT_EQ(h.find(keys[1], 1, nullptr), 1);
  EXPECT_EQ(h.heads[head], HistoryNone) << "no live key left";
  h.insert(keys[0], 9);
  h.reset();
  EXPECT_EQ(h.find(keys[0], 0, nullptr), 0);
  EXPECT_EQ(h.writePos, 0);
}

TEST(ReaccessKeyTest, FoldsBlockThenWord2ThenWord1AndIgnoresTheGeneration) {
  EXPECT_EQ(ReaccessKey(1, 7, 2, 3), ReaccessKey(1, 8, 2, 3));
  EXPECT_NE(ReaccessKey(1, 0, 2, 3), ReaccessKey(2, 0, 1, 3));
  // The first byte plus one, then b + 255 k + 1 for each of the other 15.
  uint32_t k = 3 + 1;
  const unsigned char rest[15] = {0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0};
  for (unsigned char b : rest) k = b + 255u * k + 1;
  EXPECT_EQ(ReaccessKey(1, 0, 2, 3), k);
}

}  // namespace
}  // namespace bufmgr
