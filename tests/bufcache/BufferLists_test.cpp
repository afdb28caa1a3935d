// The global dirty, done and write-behind lists of cached blocks, and the
// data-shipping record kept with a block.

#include "BufWorld.h"

namespace {

// The tests read heads, tails, links and counters straight from globalFS, so the lists must hold
// nothing but the blocks a test puts there. Exact values such as a null head or a count of 1
// depend on that.
class BufLists : public BufWorld {
 protected:
  GlobalFS& g() { return *globalFS; }
  int onDirty(int parity) { return g().numBufsOnDirtyList[parity].load(); }
};

TEST_F(BufLists, ABlockCountsInTheParityOfTheGenerationInWhichItBecameDirty) {
  BufferDesc* old = acquire(f_, BwFull);
  BufferDesc* young = acquire(f_, BwFull3);
  ASSERT_TRUE(old && young);
  const int32_t changes = g().bufferDirtyListChangeCount;
  // A block takes the current generation when it joins the dirty list, and the low bit picks its
  // counter: 7 counts in slot 1, 8 in slot 0.
  g().syncNum = 7;
  old->markDirty();
  EXPECT_EQ(old->syncNum, 7);
  EXPECT_EQ(onDirty(1), 1);
  EXPECT_EQ(onDirty(0), 0);
  g().syncNum = 8;
  young->markDirty();
  EXPECT_EQ(g().dirtyListHeadP, old);
  EXPECT_EQ(g().dirtyListTailP, young);
  EXPECT_EQ(old->nextBdOnDirtyP, young);
  EXPECT_EQ(f_->metadata.dirtyDataBufs.load(), 2);
  // Cleaned after generation 8 began: its own generation's count goes down.
  old->markClean();
  // The slot comes from the block's own syncNum, 7, and not from the current 8. With the current
  // one, slot 0 would fall to 0 and slot 1 would keep a block that is no longer listed.
  EXPECT_EQ(onDirty(1), 0);
  EXPECT_EQ(onDirty(0), 1);
  EXPECT_FALSE(old->isOnDirtyList);
  EXPECT_EQ(g().dirtyListHeadP, young);
  EXPECT_EQ(young->prevBdOnDirtyP, nullptr);
  // Two insertions and one removal, each counted once.
  EXPECT_EQ(g().bufferDirtyListChangeCount, changes + 3);
  young->markClean();
  EXPECT_EQ(g().dirtyListHeadP, nullptr);
  EXPECT_EQ(g().dirtyListTailP, nullptr);
  EXPECT_EQ(f_->metadata.dirtyDataBufs.load(), 0);
}

TEST_F(BufLists, BecomesCleanOffTheListChangesNothing) {
  BufferDesc* d = acquire(f_, BwFull);
  BufferDesc* other = acquire(f_, BwFull3);
  other->markDirty();
  // Taken after the other block was listed, so that a change made by the call on the unlisted
  // block is the only thing that could move it.
  const int32_t changes = g().bufferDirtyListChangeCount;
  EXPECT_EQ(d->becomesClean(), E_OK);
  EXPECT_EQ(g().bufferDirtyListChangeCount, changes);
  EXPECT_EQ(onDirty(0) + onDirty(1), 1);
  EXPECT_EQ(g().dirtyListHeadP, other);
  EXPECT_EQ(g().dirtyListTailP, other);
}

TEST_F(BufLists, TheDoneListTakesOnlyABlockOnNoListAndWriteBehindHoldsItsBlock) {
  BufferDesc* wb = acquire(f_, BwFull);
  BufferDesc* done = acquire(f_, BwFull3);
  ASSERT_TRUE(wb && done);
  const int32_t holds = wb->holdCount;
  ThMutexHolder h(&g().prefetchListMutex);
  wb->moveToWritebehindM(0);
  EXPECT_EQ(wb->holdCount, holds + 1);
  // A block already on a list stays where it is. To change lists it has to be taken off first.
  wb->moveToDoneM();
  EXPECT_EQ(wb->list, bufListWritebehind);
  EXPECT_EQ(g().doneListHeadP, nullptr);
  EXPECT_EQ(g().wbListHeadP, wb);
  done->moveToDoneM();
  EXPECT_EQ(done->list, bufListDone);
  EXPECT_EQ(g().doneListHeadP, done);
  EXPECT_EQ(g().doneListTailP, done);
  wb->removeFromDoneOrWritebehindM();
  done->removeFromDoneOrWritebehindM();
  // Taking the block off write-behind gives back the hold that the move took, so the pair leaves
  // the count even.
  EXPECT_EQ(wb->holdCount, holds);
  for (BufferDesc* d : {wb, done}) EXPECT_EQ(d->list, bufListNone);
  EXPECT_EQ(g().wbListHeadP, nullptr);
  EXPECT_EQ(g().wbListTailP, nullptr);
  EXPECT_EQ(g().doneListHeadP, nullptr);
  // On no list: nothing to take off.
  done->removeFromDoneOrWritebehindM();
  EXPECT_EQ(done->list, bufListNone);
}

TEST_F(BufLists, ADataShippingRecordKeepsSixteenBlocksAndReplacesByRemainder) {
  // The slot is the remainder by 16 brought into 0 to 15: 37 gives 5. In C++ -3 % 16 is -3, which
  // needs 16 added to give 13, while -16 leaves 0 and must not become 16, one past the last entry.
  const struct {
    const char* name;
    int64_t extra;  // the seventeenth distinct block
    int slot;       // the entry it replaces
    int64_t block;  // the cached block that keeps the record
  } cases[] = {{"37", 37, 5, BwFull}, {"negative", -3, 13, BwFull3}, {"-16", -16, 0, BwLast}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BufferDesc* d = acquire(f_, c.block);
    ASSERT_NE(d, nullptr);
    ThMutexHolder h(&g().prefetchListMutex);
    // The first sixteen fill the slots in order of arrival, 100 in slot 0 although its remainder
    // is 4. The result is 0 for a block newly recorded and 1 for one already there.
    for (int64_t b = 100; b < 116; b++) EXPECT_EQ(d->lookupAndAddDSBlockM(b), 0);
    EXPECT_EQ(d->lookupAndAddDSBlockM(107), 1);
    ASSERT_NE(d->dsPrefetchBufState, nullptr);
    EXPECT_EQ(d->dsPrefetchBufState->count, 16);
    EXPECT_EQ(d->lookupAndAddDSBlockM(c.extra), 0);
    EXPECT_EQ(d->dsPrefetchBufState->count, 16);
    for (int i = 0; i < DSPrefetchBufState::MaxBlocks; i++)
      EXPECT_EQ(d->dsPrefetchBufState->blocks[i], i == c.slot ? c.extra : 100 + i) << i;
    EXPECT_EQ(d->lookupAndAddDSBlockM(c.extra), 1);
    d->deleteAllDSBlocksM();
    EXPECT_EQ(d->dsPrefetchBufState, nullptr);
  }
}

}  // namespace
