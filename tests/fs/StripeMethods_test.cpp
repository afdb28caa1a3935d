// The stripe methods' choices: the factory's table, the restripe data's
// targets and the weighted draw, the round-robin rotation over failure
// groups, and the random, balanced-random and restricted methods.

#include <set>

#include "fs/WeightedBitmap.h"
#include "tests/fs/PlacementWorld.h"

namespace placementtest {
namespace {

using StripeMethodTest = PlacementWorld;

TEST_F(StripeMethodTest, FactoryMakesTheTableAndNullForOthers) {
  makeDisks({1, 2});
  struct Row {
    int method;
    const char* name;
    int reports;
  } rows[] = {{0, "Restricted", 0},     {1, "BalancedRandom", 1},
              {2, "Random", 2},         {3, "RoundRobin", 3},
              {4, "BalancedRoundRobin", 3}, {5, "BalancedRandomCapacity", 5}};
  FileAllocator* fa = allocator(StripeRoundRobin);
  for (const Row& r : rows) {
    EXPECT_STREQ(StripeMethodName(r.method), r.name);
    std::unique_ptr<BaseStripeMethod> m(newStripeMethod(fa, StripeMethod(r.method), 1, 0));
    ASSERT_NE(m, nullptr) << r.name;
    EXPECT_EQ(m->getStripeMethod(), r.reports) << r.name;
    EXPECT_EQ(m->isRestrictedAlloc(), r.method == 0 ? 1 : 0);
    EXPECT_EQ(m->fileAllocator, fa);
  }
  for (int other : {-1, 6, 99}) {
    EXPECT_STREQ(StripeMethodName(other), "??");
    EXPECT_EQ(newStripeMethod(fa, StripeMethod(other), 1, 0), nullptr);
  }
}

// Disk 0 is smaller than the first level: it counts as full, and the level
// is found again over the other three.
TEST_F(StripeMethodTest, WaterFillingTreatsADiskBelowTheLevelAsFull) {
  makeDisks({1, 2, 3, 4});
  map_->cap = {100, 1000, 1000, 1000};
  map_->free = {0, 700, 600, 500};
  const RestripeData* d = freshRestripeData(allocator(StripeRoundRobin));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->totAlloc, 1300);
  EXPECT_EQ(d->maxSeq, 4);
  EXPECT_EQ(d->toMov, 100);  // level 400, not 325
  EXPECT_FLOAT_EQ(d->disk[0].diskProb, 0.0f);
  EXPECT_FLOAT_EQ(d->disk[1].diskProb, -1.0f);
  EXPECT_FLOAT_EQ(d->disk[2].diskProb, 0.0f);
  EXPECT_FLOAT_EQ(d->disk[3].diskProb, 0.2f);
  EXPECT_EQ(counts_.restripeCreates, 1);
}

// Every disk at the level: nothing to move, and every share is 0 (not an
// infinite or undefined share), so a copy that must move draws uniformly.
TEST_F(StripeMethodTest, NothingToMoveGivesSharesZero) {
  makeDisks({1, 2, 3});
  map_->cap = {1000, 1000, 1000};
  map_->free = {500, 500, 500};
  const RestripeData* d = freshRestripeData(allocator(StripeRoundRobin));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->toMov, 0);
  for (int i = 0; i < 3; i++) EXPECT_EQ(d->disk[i].diskProb, 0.0f) << i;
}

TEST_F(StripeMethodTest, FullDisksLeaveTheProbabilitiesAlone) {
  makeDisks({1, 2});
  map_->cap = {1000, 1000};
  map_->free = {0, 0};
  const RestripeData* d = freshRestripeData(allocator(StripeRoundRobin));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->totAlloc, d->totCap);
  EXPECT_EQ(d->toMov, 0);
  EXPECT_EQ(d->disk[0].diskProb, 0.0f);
  EXPECT_EQ(d->disk[1].diskProb, 0.0f);
}

TEST_F(StripeMethodTest, RandomTargetDiskDraws) {
  makeDisks({1, 2, 3, 4});
  map_->cap = {1000, 1000, 1000, 1000};
  map_->free = {500, 500, 500, 500};
  FileAllocator* fa = allocator(StripeRoundRobin);
  BaseStripeMethod* m = fa->stripeMethod;
  mutex_.acquire();
  ASSERT_EQ(m->resetRestripeData(StripeRoundRobin), E_OK);
  RestripeDiskData* r = m->restripeData->disk;
  Bitmap candidates(4, ZeroBit);

  // No candidate: -1 without a draw.
  drawsTaken() = 0;
  EXPECT_EQ(m->getRandomTargetDisk(1, &candidates), -1);
  EXPECT_EQ(drawsTaken(), 0);

  candidates.setToOne(1);
  candidates.setToOne(3);
  // Negative shares: the draw walks them in index order.
  r[1].diskProb = -0.25f;
  r[3].diskProb = -0.75f;
  scriptedDraws() = {long(0.5 * 2147483648.0)};
  EXPECT_EQ(m->getRandomTargetDisk(1, &candidates), 3);
  scriptedDraws() = {long(0.1 * 2147483648.0)};
  EXPECT_EQ(m->getRandomTargetDisk(1, &candidates), 1);

  // A probability outside -1..1: the uniform fallback, the second set bit
  // for the draw 1.
  r[1].diskProb = 1.5f;
  scriptedDraws() = {1};
  EXPECT_EQ(m->getRandomTargetDisk(1, &candidates), 3);

  // A share too small to give a draw range: the uniform fallback as well.
  r[1].seqProb = -1e-12f;
  r[3].seqProb = 0;
  scriptedDraws() = {0};
  EXPECT_EQ(m->getRandomTargetDisk(0, &candidates), 1);
  mutex_.release();
}

// Groups A (disks 0, 1) and B (2, 3); every draw 0: the first-copy cycle
// starts after disk 0, the replica cycle after disk 2.
TEST_F(StripeMethodTest, RoundRobinAlternatesGroupsAndKeepsCopiesApart) {
  makeDisks({1, 1, 2, 2});
  FileAllocator* fa = allocator(StripeRoundRobin);
  BaseStripeMethod* m = fa->stripeMethod;
  std::vector<int> first, second;
  mutex_.acquire();
  for (int b = 0; b < 8; b++) {
    int fgs[MAX_REPLICAS] = {};
    first.push_back(m->selectDisk(0, fgs));
    second.push_back(m->selectDisk(1, fgs));
    EXPECT_NE(fgs[0], fgs[1]);
  }
  mutex_.release();
  EXPECT_EQ(first, (std::vector<int>{2, 1, 3, 0, 2, 1, 3, 0}));
  for (int b = 0; b < 8; b++)
    EXPECT_NE(first[size_t(b)] / 2, second[size_t(b)] / 2) << "block " << b;
  EXPECT_EQ(second, (std::vector<int>{1, 3, 0, 2, 1, 3, 0, 2}));
}

TEST_F(StripeMethodTest, RoundRobinOneGroupHasNoDiskForFurtherCopies) {
  makeDisks({7, 7, 7});
  FileAllocator* fa = allocator(StripeRoundRobin);
  mutex_.acquire();
  for (int b = 0; b < 4; b++) {
    int fgs[MAX_REPLICAS] = {};
    EXPECT_GE(fa->stripeMethod->selectDisk(0, fgs), 0);
    EXPECT_EQ(fa->stripeMethod->selectDisk(1, fgs), -1);
    EXPECT_EQ(fgs[1], -1);
  }
  mutex_.release();
}

TEST_F(StripeMethodTest, RoundRobinExcludedDiskLeavesTheRestOfTheCycleOnly) {
  makeDisks({1, 1, 2, 2});
  FileAllocator* fa = allocator(StripeRoundRobin);
  mutex_.acquire();
  fa->stripeMethod->excludeDisk(3);
  std::vector<int> got;
  for (int b = 0; b < 6; b++) {
    int fgs[MAX_REPLICAS] = {};
    got.push_back(fa->stripeMethod->selectDisk(0, fgs));
  }
  mutex_.release();
  // Without it 2, 1, 3, 0, 2, 1: disk 3 is back in the next cycle.
  EXPECT_EQ(got, (std::vector<int>{2, 1, 2, 0, 3, 1}));
}

// Disk 3 holds far more than its share: a block at a position the move test
// judges moves for a low draw and stays for a high one; a further call with
// a sequence number not above the last continues the rotation without a
// draw; a copy whose group the first copy took must move, and with one
// group there is nowhere to go.
TEST_F(StripeMethodTest, RoundRobinReselectUnderControlledDraws) {
  makeDisks({1, 1, 2, 2});
  map_->cap = {1000, 1000, 1000, 1000};
  map_->free = {900, 900, 900, 100};
  FileAllocator* fa = allocator(StripeRoundRobin);
  BaseStripeMethod* m = fa->stripeMethod;
  Errno err = E_OK;
  mutex_.acquire();
  int fgs[MAX_REPLICAS] = {};
  scriptedDraws() = {2147483646};  // x near 1: stays
  EXPECT_EQ(m->reselectDisk(3, 1, 0, fgs, &err), 3);
  EXPECT_EQ(err, E_OK);
  EXPECT_EQ(fgs[0], 1);
  ASSERT_NE(m->restripeData, nullptr);
  EXPECT_GT(m->restripeData->toMov, 0);

  scriptedDraws() = {0, 0};  // x = 0: moves, to the disk with the largest share first
  const int moved = m->reselectDisk(3, 2, 0, fgs, &err);
  EXPECT_EQ(err, E_OK);
  EXPECT_GE(moved, 0);
  EXPECT_NE(moved, 3);
  EXPECT_EQ(m->restripeData->curSeq, 2);

  // The same block's second copy: the rotation goes on, outside copy 0's group.
  drawsTaken() = 0;
  const int next = m->reselectDisk(0, 2, 1, fgs, &err);
  EXPECT_EQ(drawsTaken(), 0);
  EXPECT_GE(next, 0);
  EXPECT_NE(fa->sg.failureGroupOf(next), fgs[0]);
  EXPECT_EQ(fgs[1], fa->sg.failureGroupOf(next));
  EXPECT_EQ(m->restripeData->curSeq, 2);
  mutex_.release();
}

TEST_F(StripeMethodTest, RoundRobinReselectWithNoChoosableDiskLetsTheMapChoose) {
  makeDisks({5, 5, 5});
  map_->free = {100, 100, 100};
  FileAllocator* fa = allocator(StripeRoundRobin);
  Errno err = E_OK;
  mutex_.acquire();
  int fgs[MAX_REPLICAS] = {0, 0};
  // Copy 1 on the group of copy 0: it must move, and no disk lies outside
  // that group.
  EXPECT_EQ(fa->stripeMethod->reselectDisk(1, 3, 1, fgs, &err), -1);
  EXPECT_EQ(err, E_OK);
  mutex_.release();
}

// ---- Weighted bitmaps and the random methods

TEST_F(StripeMethodTest, WeightedBitmapTicketsAndRefreshes) {
  makeDisks({1, 2, 3});
  map_->weights = {1.0f, 2.0f, 0.5f};
  Bitmap all(3, OneBit);
  std::unique_ptr<WeightedBitmap> w(newWeightedBitmap(&all, &map_->open));
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(w->AssignWeights(map_.get(), StripeBalancedRandom, 1), E_OK);
  EXPECT_EQ(w->allocationCycleLength, 3);
  EXPECT_EQ(w->numberOfOnes(nullptr), 3);
  // Tickets in index order: 1 for disk 0, 2 and 3 for disk 1.
  EXPECT_EQ(w->findIthOneBit(1, nullptr), 0);
  EXPECT_EQ(w->findIthOneBit(2, nullptr), 1);
  EXPECT_EQ(w->findIthOneBit(3, nullptr), 1);
  EXPECT_EQ(w->findIthOneBit(4, nullptr), -1);
  std::multiset<int> picks;
  for (long r : {0L, 0L, 0L}) {
    scriptedDraws() = {r};
    const int d = w->findRandomOneBit(nullptr);
    picks.insert(d);
    w->decrementWeight(d);
  }
  EXPECT_EQ(picks, (std::multiset<int>{0, 1, 1}));
  drawsTaken() = 0;
  EXPECT_EQ(w->findRandomOneBit(nullptr), -1);
  EXPECT_EQ(drawsTaken(), 0);

  w->RefreshWeights();
  EXPECT_EQ(w->numberOfOnes(nullptr), 3);
  EXPECT_FALSE(w->testBit(2));
  EXPECT_FLOAT_EQ(w->curr[2], 0.5f);
  for (int i = 0; i < 3; i++) w->decrementWeight(w->findIthOneBit(1, nullptr));
  w->RefreshWeights();
  EXPECT_TRUE(w->testBit(2));
  EXPECT_EQ(w->allocationCycleLength, 4);

  Bitmap onlyDisk1(3, ZeroBit);
  onlyDisk1.setToOne(0);
  onlyDisk1.setToOne(2);
  EXPECT_EQ(w->numberOfOnes(&onlyDisk1), 2);
  Bitmap everything(3, OneBit);
  EXPECT_EQ(w->findRandomOneBit(&everything), -1);
  EXPECT_EQ(w->setToZero(3), E_INVAL);
  EXPECT_EQ(w->setToZero(-1), E_INVAL);

  // A disk closed for allocation gets nothing at a refresh.
  map_->open.setToZero(1);
  w->RefreshWeights();
  EXPECT_FALSE(w->testBit(1));
  EXPECT_EQ(w->curr[1], 0.0f);
}

TEST_F(StripeMethodTest, RandomPutsTheSecondCopyInTheOtherGroup) {
  makeDisks({1, 1, 2, 2});
  FileAllocator* fa = allocator(StripeRandom);
  mutex_.acquire();
  for (long r = 0; r < 8; r++) {
    int fgs[MAX_REPLICAS] = {};
    scriptedDraws() = {r, r};
    const int a = fa->stripeMethod->selectDisk(0, fgs);
    const int b = fa->stripeMethod->selectDisk(1, fgs);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_NE(a / 2, b / 2);
    EXPECT_EQ(fgs[1], fa->sg.failureGroupOf(b));
  }
  mutex_.release();
}

TEST_F(StripeMethodTest, BalancedRandomRefreshesWhenTicketsRunOut) {
  makeDisks({1, 2});
  map_->weights = {1.0f, 1.0f};
  FileAllocator* fa = allocator(StripeBalancedRandom);
  auto* m = static_cast<BalancedRandomStripeMethod*>(fa->stripeMethod);
  mutex_.acquire();
  std::multiset<int> picks;
  for (int i = 0; i < 6; i++) {
    int fgs[MAX_REPLICAS] = {};
    picks.insert(m->selectDisk(0, fgs));
  }
  EXPECT_EQ(picks, (std::multiset<int>{0, 0, 0, 1, 1, 1}));
  // A disk closed by a failed allocation (in the map and in the method) has
  // no weight until the next reset.
  map_->open.setToZero(1);
  m->excludeDisk(1);
  for (int i = 0; i < 3; i++) {
    int fgs[MAX_REPLICAS] = {};
    EXPECT_EQ(m->selectDisk(0, fgs), 0);
  }
  mutex_.release();
}

// The block allocation map of a mounted file system gives no weights: the
// reset over it fails, and so does the allocator's.
TEST_F(StripeMethodTest, BalancedRandomOverAMapWithoutWeightsFailsWith666) {
  makeDisks({1, 2});
  map_->weightsError = E_PANIC;
  Errno err = E_OK;
  EXPECT_EQ(newFileAllocator(map_.get(), view(), StripeBalancedRandom, 1, -1, &err), nullptr);
  EXPECT_EQ(err, E_PANIC);
  map_->weightsError = E_OK;
  map_->weights = {1.0f, 1.0f};
  FileAllocator* fa = allocator(StripeRoundRobin);
  map_->weightsError = E_PANIC;
  EXPECT_EQ(fa->reset(view(), 1, StripeBalancedRandom), E_PANIC);
  EXPECT_EQ(fa->nChanges, -1);
}

TEST_F(StripeMethodTest, RestrictedGivesMinusOneOnceItsDiskIsNotInUse) {
  makeDisks({1, 2});
  FileAllocator* fa = allocator(StripeRestricted, 0, 1);
  int fgs[MAX_REPLICAS] = {-5, -5};
  mutex_.acquire();
  EXPECT_EQ(fa->stripeMethod->selectDisk(0, fgs), 1);
  EXPECT_EQ(fgs[0], -5);
  desc_->diskDataPP[1]->status = DiskSuspended;
  EXPECT_EQ(fa->stripeMethod->selectDisk(0, fgs), -1);
  desc_->diskDataPP[1]->status = DiskReplacement;
  EXPECT_EQ(fa->stripeMethod->selectDisk(0, fgs), 1);
  desc_->diskDataPP[1]->status = DiskBeingEmptied;
  EXPECT_EQ(fa->stripeMethod->selectDisk(0, fgs), -1);
  mutex_.release();
}

}  // namespace
}  // namespace placementtest
