// The token server's checks of a requested range against a server tree:
// which holdings conflict, and the desired range trimmed around the
// conflicting holdings outside the required range.

#include "tm/BRServerChecks.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lockmgr/BRWorld.h"
#include "tm/Copyset.h"

namespace {

// Both traversal tests build a BRTree from a list of holdings, walk it with one of the two server
// callbacks and compare the outcome. The conflict test needs only the traversal's return value,
// while the trimming test reads the info struct, which the callback changes in place. The last
// test drives Copyset without a tree. A BRWorld is constructed ahead of the tree in each, so it is
// destroyed after it.
constexpr uint64_t INF = ByteRangeInf;

struct Holding {
  uint64_t start, end;
  int mode, node;
};

class ServerTree {
 public:
  explicit ServerTree(const std::vector<Holding>& hs) {
    for (const Holding& h : hs) tree.btInsertRange(h.start, h.end, h.mode, h.node, &counter);
  }
  ~ServerTree() { tree.btDeleteAll(&counter); }
  bool conflicts(int mode, int node, ByteRange r) {
    // The cast is needed because braces reject narrowing an int to the 16-bit node field.
    ServerPrefetchTraversalInfo_t info{mode, static_cast<int16_t>(node), r, 0};
    // A result of 1 means the callback met a conflict; any other value counts as none.
    return tree.btTraverseConflict(r.start, r.end, btnCheckServerRange, &info, 0) == 1;
  }
  BRTree tree{0};
  uint32_t counter = 0;
};

TEST(BRServerChecks, ConflictsByModeAndHolder) {
  BRWorld world;
  ServerTree t({{0, 99, brXW, 1}, {200, 299, brRO, 2}, {200, 299, brRO, 3}, {400, INF, brRO, 4}});
  const struct Case {
    int mode, node;
    ByteRange range;
    bool conflict;
  } cases[] = {
      {brRO, 5, {0, 9}, true},       // xw of another node
      {brRO, 1, {0, 9}, false},      // its own xw
      {brRO, 5, {200, 250}, false},  // ro holders share with ro
      {brXW, 5, {250, 250}, true},
      {brXW, 2, {250, 250}, true},   // the other ro holder
      {brXW, 4, {500, 600}, false},  // only its own ro
      {brXW, 5, {100, 199}, false},  // a gap
      {brXW, 5, {99, 100}, true},
  };
  // Ranges include both ends: [99,100] conflicts through byte 99 alone, while [100,199] fits
  // exactly between two holdings.
  for (const Case& c : cases)
    EXPECT_EQ(t.conflicts(c.mode, c.node, c.range), c.conflict)
        << c.mode << " " << c.node << " [" << c.range.start << "," << c.range.end << "]";
}

TEST(BRServerChecks, TheDesiredRangeShrinksAroundHoldingsOutsideTheRequired) {
  BRWorld world;
  const struct Case {
    int mode;
    std::vector<Holding> held;
    ByteRange required, desired;
    ByteRange trimmed;
    // Nodes expected in the copyset, in order. With holdings [10,19] and [500,599] around required
    // [100,199], the trim gives 19+1=20 and 500-1=499, and nobody is revoked.
    std::vector<int> revoke;
  } cases[] = {
      {brRO, {{500, 599, brRO, 2}}, {100, 199}, {0, 999}, {0, 999}, {}},  // ro shares with ro
      {brXW, {{500, 599, brRO, 2}}, {100, 199}, {0, 999}, {0, 499}, {}},
      {brRO, {{500, 599, brXW, 2}}, {100, 199}, {0, 999}, {0, 499}, {}},
      {brRO, {{150, 160, brXW, 2}}, {100, 199}, {0, 999}, {0, 999}, {2}},
      {brXW, {{10, 19, brXW, 3}, {500, 599, brXW, 2}}, {100, 199}, {0, 999}, {20, 499}, {}},
      {brXW, {{150, 160, brXW, 2}, {170, 180, brRO, 3}, {170, 180, brRO, 5}, {600, 700, brXW, 4}},
       {100, 199}, {0, INF}, {0, 599}, {2, 3, 5}},
      {brXW, {{0, 99, brXW, 1}}, {100, 199}, {0, INF}, {0, INF}, {}},  // the requester's own
  };
  for (const Case& c : cases) {
    ServerTree t(c.held);
    // The requester is node 1 throughout, and the copyset stays null unless a holding conflicts
    // inside the required range.
    CheckAndTrimInfo info{c.mode, 1, c.required, c.desired, nullptr};
    t.tree.btTraverse(c.desired.start, c.desired.end, btnCheckAndTrimServerRange, &info, 0);
    EXPECT_EQ(info.desired.start, c.trimmed.start);
    EXPECT_EQ(info.desired.end, c.trimmed.end);
    // Takes ownership, so the copyset is freed when the iteration ends.
    std::unique_ptr<Copyset> cs(info.copyset);
    std::vector<int> nodes;
    if (cs != nullptr)
      for (int i = 0; i < cs->csCount; i++) nodes.push_back(cs->entries[i].node);
    EXPECT_EQ(nodes, c.revoke);
    if (cs != nullptr) {
      EXPECT_EQ(cs->entries[0].seqNum, -1);
    }
  }
}

TEST(BRServerChecks, ACopysetHoldsEachNodeOnce) {
  BRWorld world;
  std::unique_ptr<Copyset> cs(Copyset::csNew());
  ASSERT_NE(cs, nullptr);
  for (int16_t n : {4, 9, 4, 300}) cs->csAdd(n);
  EXPECT_EQ(cs->csCount, 3);
  cs->csDel(9);
  EXPECT_EQ(cs->csCount, 3) << "the count does not shrink";
  EXPECT_EQ(cs->entries[1].node, CopysetDeletedNode);
  EXPECT_FALSE(cs->csBitmap.hbIsMember(9));
  // The deleted slot is not reused, so csCount counts slots used, not current members: 4, deleted,
  // 300, 9.
  cs->csAdd(9);
  EXPECT_EQ(cs->csCount, 4);
}

}  // namespace
