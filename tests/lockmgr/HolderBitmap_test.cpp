// Holder bitmaps against a std::set of the same ids under random adds and
// removals over the whole id space, with the shape the levels must keep;
// and the cases of growth, collapse, iteration and comparison.

#include "lockmgr/HolderBitmap.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "tests/lockmgr/BRWorld.h"

namespace {

std::vector<int> membersOf(const HolderBitmap& b) {
  std::vector<int> m;
  for (int id = b.hbGetNextOneBit(0); id >= 0; id = b.hbGetNextOneBit(id + 1)) m.push_back(id);
  return m;
}

// The level and base of the lowest level whose block holds every member.
void expectShape(const HolderBitmap& b, const std::set<int>& s) {
  if (s.empty()) return;
  const int lo = *s.begin(), hi = *s.rbegin();
  const int level = lo / 256 == hi / 256 ? 0 : lo / 2048 == hi / 2048 ? 1 : 2;
  EXPECT_EQ(static_cast<int>(b.hbLevel), level) << lo << ".." << hi;
  EXPECT_EQ(b.hbBase, level == 0 ? lo & ~255 : level == 1 ? lo & ~2047 : 0);
}

// Counts and bases of every record below the top agree with their members.
int checkRecords(const HolderBitmap& b) {
  if (b.hbLevel == 0) {
    int n = 0;
    for (uint32_t w : b.hbSlots.bits) n += __builtin_popcount(w);
    EXPECT_EQ(n, b.hbCount);
    return n;
  }
  int n = 0;
  for (int s = 0; s < 8; s++) {
    const HolderBitmap* c = b.hbSlots.child[s];
    if (c == nullptr) continue;
    EXPECT_EQ(c->hbLevel, b.hbLevel - 1);
    EXPECT_EQ(c->hbBase, b.hbLevel == 1 ? b.hbBase + 256 * s : 2048 * s);
    EXPECT_GT(c->hbCount, 0) << "no empty child is kept";
    n += checkRecords(*c);
  }
  EXPECT_EQ(n, b.hbCount);
  return n;
}

TEST(HolderBitmap, AgreesWithASetUnderRandomAddsAndRemovals) {
  BRWorld world;
  std::mt19937 rng(17);
  for (int round = 0; round < 40; round++) {
    auto* b = new HolderBitmap;
    std::set<int> s;
    // Ids from a few spots, so that blocks fill and the levels move.
    std::vector<int> spots;
    for (int i = 0; i < 1 + round % 4; i++) spots.push_back(static_cast<int>(rng() % 16384));
    spots.push_back(0);
    spots.push_back(16383);
    for (int step = 0; step < 600; step++) {
      const int base = spots[rng() % spots.size()];
      const int id = (base + static_cast<int>(rng() % (1 + 8 * (round % 5) * (round % 5)))) % 16384;
      if (rng() % 3 != 0) {
        b->hbAdd(id);
        s.insert(id);
      } else if (!s.empty()) {
        // A member, chosen from the set.
        auto it = s.lower_bound(id);
        if (it == s.end()) it = s.begin();
        b->hbRemove(*it);
        s.erase(it);
        if (s.empty()) {
          // An emptied bitmap may keep its level; its owners make a new one.
          EXPECT_EQ(b->hbCount, 0);
          delete b;
          b = new HolderBitmap;
          continue;
        }
      }
      ASSERT_EQ(b->hbCount, s.size());
      expectShape(*b, s);
      const int probe = static_cast<int>(rng() % 16384);
      EXPECT_EQ(b->hbIsMember(probe), s.count(probe) == 1) << probe;
      const int from = static_cast<int>(rng() % 16384);
      auto next = s.lower_bound(from);
      EXPECT_EQ(b->hbGetNextOneBit(from), next == s.end() ? -1 : *next) << from;
    }
    EXPECT_EQ(membersOf(*b), std::vector<int>(s.begin(), s.end()));
    checkRecords(*b);

    // A copy holds the same ids and stays apart from the original.
    auto* copy = new HolderBitmap;
    copy->hbCopyFrom(*b);
    EXPECT_TRUE(copy->hbCompareBitmap(*b));
    EXPECT_EQ(membersOf(*copy), membersOf(*b));
    const int extra = s.empty() ? 9 : (*s.rbegin() + 1) % 16384;
    if (!s.count(extra)) {
      copy->hbAdd(extra);
      EXPECT_FALSE(copy->hbCompareBitmap(*b));
      EXPECT_FALSE(b->hbIsMember(extra));
    }
    // Built in another order, the same set has the same shape.
    auto* other = new HolderBitmap;
    for (auto it = s.rbegin(); it != s.rend(); ++it) other->hbAdd(*it);
    EXPECT_TRUE(other->hbCompareBitmap(*b));
    delete other;
    delete copy;
    delete b;
  }
  EXPECT_EQ(world.bitmapsInUse(), 0) << "every child was freed with its parent";
}

TEST(HolderBitmap, GrowsAndCollapsesByTheBlocksOfItsMembers) {
  BRWorld world;
  HolderBitmap b;
  b.hbAdd(5);
  b.hbAdd(300);
  EXPECT_EQ(b.hbLevel, 1u);
  EXPECT_EQ(b.hbBase, 0);
  EXPECT_EQ(b.hbCount, 2);
  ASSERT_NE(b.hbSlots.child[0], nullptr);
  ASSERT_NE(b.hbSlots.child[1], nullptr);
  EXPECT_EQ(b.hbSlots.child[1]->hbBase, 256);
  b.hbRemoveL1(300, true);
  EXPECT_EQ(b.hbLevel, 0u);
  EXPECT_EQ(b.hbBase, 0);
  EXPECT_EQ(b.hbCount, 1);
  EXPECT_EQ(world.bitmapsInUse(), 0);

  HolderBitmap c;
  c.hbAdd(3000);
  EXPECT_EQ(c.hbLevel, 0u);
  EXPECT_EQ(c.hbBase, 2816);
  c.hbAdd(10);
  EXPECT_EQ(c.hbLevel, 2u);
  EXPECT_EQ(c.hbCount, 2);
  c.hbAdd(10);
  EXPECT_EQ(c.hbCount, 2) << "a member added again";
  c.hbRemove(10);
  EXPECT_EQ(c.hbLevel, 0u) << "one level-0 block is left under the level-1 child";
  EXPECT_EQ(c.hbBase, 2816);

  // A level-2 bitmap whose members end up in one 2048-block of two 256-blocks.
  HolderBitmap d;
  for (int id : {100, 400, 5000}) d.hbAdd(id);
  EXPECT_EQ(d.hbLevel, 2u);
  d.hbRemove(5000);
  EXPECT_EQ(d.hbLevel, 1u);
  EXPECT_EQ(d.hbBase, 0);
  EXPECT_EQ(membersOf(d), (std::vector<int>{100, 400}));
}

TEST(HolderBitmap, IterationComparisonAndTheEndsOfTheIdSpace) {
  BRWorld world;
  HolderBitmap a;
  a.hbAdd(256);
  a.hbAdd(511);
  EXPECT_EQ(a.hbGetNextOneBitL0(0), 256);
  EXPECT_EQ(a.hbGetNextOneBitL0(257), 511);
  EXPECT_EQ(a.hbGetNextOneBitL0(512), -1);

  HolderBitmap low, high;
  for (int id : {1, 2, 3, 4, 5}) low.hbAdd(id);
  for (int id : {257, 258, 259, 260, 261}) high.hbAdd(id);
  EXPECT_FALSE(low.hbCompareBitmap(high)) << "the same bits at other bases";

  HolderBitmap ends;
  ends.hbAdd(0);
  ends.hbAdd(16383);
  EXPECT_EQ(ends.hbLevel, 2u);
  EXPECT_TRUE(ends.hbIsMember(0));
  EXPECT_TRUE(ends.hbIsMember(16383));
  EXPECT_FALSE(ends.hbIsMember(16384));
  EXPECT_EQ(ends.hbGetNextOneBitL2(1), 16383);
  EXPECT_EQ(ends.hbGetNextOneBitL2(16384), -1);
  EXPECT_EQ(membersOf(ends), (std::vector<int>{0, 16383}));
}

}  // namespace
