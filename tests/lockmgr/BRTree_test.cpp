// Byte-range trees against a brute-force picture of the same holdings: per
// offset of a small space (and one cell for everything beyond it, to the
// open end) the xw holder and the set of ro holders, changed by the rules
// the tree's nodes follow. After every random insert and downgrade the
// tree holds the same, keeps its red-black and ordering invariants, has no
// adjacent nodes left to merge and counts its nodes right. Then the cases
// of splitting, merging, traversal, classification and the stack.

#include "lockmgr/BRTree.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <tuple>
#include <set>
#include <vector>

#include "tests/lockmgr/BRWorld.h"

namespace {

constexpr int Cells = 64;  // offsets 0 to 63; cell 64 is 64 to the open end
constexpr uint64_t INF = ByteRangeInf;

// The holders of one offset, kept apart from how a node stores them. Either xw or ro is filled,
// never both: an add to an xw cell is ignored, and xw is granted only when ro is empty. So xw for
// 2 on a cell with ro holder 1 ends as ro for 1 and 2.
struct Cell {
  int xw = -1;
  std::set<int> ro;
  bool operator==(const Cell&) const = default;
  int mode(int h) const { return xw == h ? brXW : ro.count(h) ? brRO : brNL; }
  // As a node's holder set changes.
  void remove(int h) {
    // The callers below remove only a holder that has the cell, so the single-holder rule never
    // throws out somebody else here.
    if (xw == h) xw = -1;
    if (ro.size() == 1)
      ro.clear();  // a single holder goes whatever it is
    else
      ro.erase(h);
  }
  void add(int m, int h) {
    if (xw >= 0) return;  // an xw node keeps its one holder
    if (ro.empty() && m == brXW)
      xw = h;
    else if (m != brNL)
      ro.insert(h);
  }
};

// Offsets from 64 on share one cell. That is sound because the random ranges end either below 64
// or at the open end, so no border falls inside it.
int cellOf(uint64_t offset) { return offset >= Cells ? Cells : static_cast<int>(offset); }

class Oracle {
 public:
  // A holder that already has the mode or a stronger one is left alone. Otherwise it is taken out
  // before it is added again, so a sole ro holder can become xw: the cell is empty in between.
  // With ro holders 1 and 2, xw for 1 removes 1, finds 2 still there and ends as ro for both.
  void insert(uint64_t s, uint64_t e, int m, int h) {
    for (int c = cellOf(s); c <= cellOf(e); c++) {
      const int cur = cells_[c].mode(h);
      if (cur >= m) continue;
      if (cur != brNL) cells_[c].remove(h);
      cells_[c].add(m, h);
    }
  }
  // Ro over exactly the range of a node that the holder holds xw: the node
  // becomes ro for it.
  void lowerToRo(uint64_t s, uint64_t e, int h) {
    // The holder has xw on these cells, so the removal empties them and the add leaves ro for it
    // alone.
    for (int c = cellOf(s); c <= cellOf(e); c++) {
      cells_[c].remove(h);
      cells_[c].add(brRO, h);
    }
  }
  // False when the holder holds nothing there (the tree answers -2).
  bool downgrade(uint64_t s, uint64_t e, int m, int h) {
    // The whole range is looked at first, so a false answer leaves the cells unchanged.
    bool any = false;
    for (int c = cellOf(s); c <= cellOf(e); c++) any |= cells_[c].mode(h) != brNL;
    if (!any) return false;
    for (int c = cellOf(s); c <= cellOf(e); c++) {
      const int cur = cells_[c].mode(h);
      // A downgrade never raises a mode: going to ro skips cells that are held ro or not at all.
      if (m >= cur) continue;
      cells_[c].remove(h);
      if (m != brNL) cells_[c].add(m, h);
    }
    return true;
  }
  const Cell& at(int c) const { return cells_[c]; }

 private:
  Cell cells_[Cells + 1];
};

// Turns a node into a cell. The set sorts the ids, so list and bitmap forms of the same holders
// compare equal.
Cell cellOfNode(const BRTreeNode* n) {
  Cell c;
  if (n->btnKind == BTN_XW) c.xw = n->btnHolder.id;
  int cursor = 0, id;
  for (n->btnNextROHolder(&cursor, &id); id >= 0; n->btnNextROHolder(&cursor, &id)) c.ro.insert(id);
  return c;
}

// Red-black rules, parents, order; returns the black height.
int checkSubtree(const BRTree& t, const BRTreeNode* n, const BRTreeNode* parent) {
  // The nil node ends the descent and counts as one in the black height.
  if (n == &t.btNil) return 1;
  // For the root the parent passed in is the nil node, so the root must point to nil and not to
  // null.
  EXPECT_EQ(n->btnParentP, parent);
  EXPECT_LE(n->btnStart, n->btnEnd);
  if (n->btnColour == 1) {
    EXPECT_EQ(n->btnLeftP->btnColour, 0) << "a red node has black children";
    EXPECT_EQ(n->btnRightP->btnColour, 0);
  }
  // This looks at direct children only. The order across whole subtrees is checked by the walk
  // over neighbours in checkTree.
  if (n->btnLeftP != &t.btNil) {
    EXPECT_LT(n->btnLeftP->btnEnd, n->btnStart);
  }
  if (n->btnRightP != &t.btNil) {
    EXPECT_GT(n->btnRightP->btnStart, n->btnEnd);
  }
  const int l = checkSubtree(t, n->btnLeftP, n), r = checkSubtree(t, n->btnRightP, n);
  EXPECT_EQ(l, r) << "black heights";
  return l + (n->btnColour == 0 ? 1 : 0);
}

std::vector<const BRTreeNode*> inOrder(const BRTree& t) {
  std::vector<const BRTreeNode*> v;
  if (t.isEmpty()) return v;
  BRTree& m = const_cast<BRTree&>(t);
  // The end of the walk is the tree's own nil node, known by its address, so this must work on the
  // same tree and not on a copy.
  for (BRTreeNode* n = m.btMinimum(m.btRootP); n != &t.btNil; n = m.btSuccessor(n)) v.push_back(n);
  return v;
}

// Runs after each random step. The structure is checked first, then the counts, then that no two
// neighbours should be one node, and last the holders of each cell against the picture.
void checkTree(const BRTree& t, const Oracle& o, uint32_t counter, const BRWorld& world) {
  EXPECT_EQ(t.btRootP->btnColour, 0);
  EXPECT_EQ(t.btNil.btnColour, 0);
  checkSubtree(t, t.btRootP, &t.btNil);
  const auto nodes = inOrder(t);
  // Four counts must agree: the nodes walked, the tree's own, the caller's and the world's. The
  // last holds only while this is the sole tree with nodes in the world.
  EXPECT_EQ(static_cast<int>(nodes.size()), t.btNumRanges);
  EXPECT_EQ(counter, static_cast<uint32_t>(t.btNumRanges)) << "the caller's count";
  EXPECT_EQ(world.nodes.load(), static_cast<uint32_t>(t.btNumRanges)) << "the node-wide count";
  for (size_t i = 0; i + 1 < nodes.size(); i++) {
    EXPECT_LT(nodes[i]->btnEnd, nodes[i + 1]->btnStart);
    // Adding one cannot wrap in an ordered tree, since a node ending at the open end has no
    // successor.
    if (nodes[i]->btnEnd + 1 == nodes[i + 1]->btnStart) {
      EXPECT_FALSE(nodes[i]->btnIsSameModeAndHolders(*nodes[i + 1]))
          << "adjacent [" << nodes[i]->btnStart << "," << nodes[i]->btnEnd << "] and ["
          << nodes[i + 1]->btnStart << "," << nodes[i + 1]->btnEnd << "] should be one";
    }
  }
  // Every cell as the picture has it.
  size_t k = 0;
  // Cells and nodes both go upwards, so k never has to step back.
  for (int c = 0; c <= Cells; c++) {
    const uint64_t at = c;
    while (k < nodes.size() && nodes[k]->btnEnd < at) k++;
    // Stays empty when no node covers the cell. A node without holders gives the same empty cell,
    // so this comparison cannot tell the two apart.
    Cell got;
    if (k < nodes.size() && nodes[k]->btnStart <= at) {
      got = cellOfNode(nodes[k]);
      if (c == Cells) {
        EXPECT_EQ(nodes[k]->btnEnd, INF) << "cell 64 is held to the open end";
      }
    }
    EXPECT_EQ(got, o.at(c)) << "cell " << c;
  }
}

// A random range: ends inside the small space, or the open end.
void pick(std::mt19937& rng, uint64_t* s, uint64_t* e) {
  *s = rng() % Cells;
  // The value runs from 0 to 71, so one in nine gives the open end. One below the start gives a
  // single offset: start 40 with 12 becomes 40 to 40.
  const int r = static_cast<int>(rng() % (Cells + 8));
  *e = r >= Cells ? INF : (static_cast<uint64_t>(r) < *s ? *s : r);
}

// The ranges of a tree as [start,end] mode holders, for the cases below.
std::string picture(const BRTree& t) {
  // A node with xw holder 1 prints as "[0,9] xw 1;", one with ro holders 1 and 3 as "[50,99] 1
  // 3;", and one without holders as "[0,9];".
  std::string s;
  for (const BRTreeNode* n : inOrder(t)) {
    // Appended piece by piece: GCC 12 misreads the temporaries of a chained `+` as overflowing.
    s += '[';
    s += std::to_string(n->btnStart);
    s += ',';
    s += n->btnEnd == INF ? std::string("INF") : std::to_string(n->btnEnd);
    s += ']';
    const Cell c = cellOfNode(n);
    if (c.xw >= 0) {
      s += " xw ";
      s += std::to_string(c.xw);
    }
    for (int id : c.ro) {
      s += ' ';
      s += std::to_string(id);
    }
    s += ';';
  }
  return s;
}

TEST(BRTree, AgreesWithThePictureUnderRandomInsertsAndDowngrades) {
  BRWorld world;
  // The fixed seed makes a failing round and step come out the same on the next run.
  std::mt19937 rng(2024);
  for (int round = 0; round < 30; round++) {
    SCOPED_TRACE(round);
    // Gives 1 to 20 holders and then 1 to 10, so some rounds have enough ids for nodes to outgrow
    // the list form and others stay with a single holder.
    const int holders = 1 + round % 20;
    BRTree tree(0);
    Oracle o;
    uint32_t counter = 0;
    for (int step = 0; step < 250; step++) {
      // Taken before the step, because a failure is reported with the tree as it was and as it
      // became.
      const std::string prev = picture(tree);
      uint64_t s, e;
      pick(rng, &s, &e);
      const int h = static_cast<int>(rng() % holders);
      if (rng() % 3 != 0) {
        // One insert in seven asks for nl, the rest for ro or xw at even odds.
        const int m = rng() % 7 == 0 ? brNL : 1 + static_cast<int>(rng() % 2);
        // Has to be found before the insert changes the nodes. Ro over exactly the holder's own xw
        // node lowers it, but ro over any other range leaves its xw in place, and the picture of
        // single cells cannot see where a node begins and ends.
        bool exactXw = false;
        for (const BRTreeNode* n : inOrder(tree))
          exactXw |= n->btnStart == s && n->btnEnd == e && n->btnKind == BTN_XW && n->btnHolder.id == h;
        ASSERT_EQ(tree.btInsertRange(s, e, m, h, &counter), E_OK);
        if (exactXw && m == brRO)
          o.lowerToRo(s, e, h);
        else
          o.insert(s, e, m, h);
      } else {
        const int m = static_cast<int>(rng() % 2);  // to nl or ro
        // The picture is changed first and also tells which answer to expect: 0 if the holder had
        // anything in the range, otherwise -2.
        const bool held = o.downgrade(s, e, m, h);
        ASSERT_EQ(BRTree::btDowngradeRange(&tree, s, e, m, h, &counter), held ? 0 : -2);
      }
      checkTree(tree, o, counter, world);
      // Stops at the first difference, since later steps would start from a tree that no longer
      // matches the picture.
      if (testing::Test::HasFailure()) {
        ADD_FAILURE() << "step " << step << " on [" << s << "," << e << "] for " << h << "\nbefore "
                      << prev << "\nafter  " << picture(tree);
        return;
      }
    }
    // Every holder down to nl everywhere: the tree keeps only ranges
    // inserted without a holder.
    for (int h = 0; h < holders; h++) BRTree::btDowngradeRange(&tree, 0, INF, brNL, h, &counter);
    // What is left comes from nl inserts, which make nodes without a holder that a downgrade does
    // not remove.
    for (const BRTreeNode* n : inOrder(tree)) EXPECT_EQ(n->btnKind, BTN_NONE);
    tree.btDeleteAll(&counter);
    EXPECT_EQ(counter, 0u);
    EXPECT_EQ(world.nodes.load(), 0u);
    // Nodes, lists and bitmaps must all be back in their pools before the next round starts its
    // counter at zero.
    EXPECT_EQ(world.nodesInUse(), 0);
    EXPECT_EQ(world.listsInUse() + world.bitmapsInUse(), 0);
  }
}

TEST(BRTree, SplittingMergingAndTheOpenEnd) {
  BRWorld world;
  const struct Case {
    const char* what;
    // Start, end, mode and holder, inserted in this order; the result depends on it, as the xw
    // cases show.
    std::vector<std::tuple<uint64_t, uint64_t, int, int>> inserts;
    const char* after;
  } cases[] = {
      {"adjacent with the same holder", {{0, 99, brRO, 1}, {100, 199, brRO, 1}}, "[0,199] 1;"},
      {"adjacent with another", {{0, 99, brRO, 1}, {100, 199, brRO, 2}}, "[0,99] 1;[100,199] 2;"},
      {"overlapping", {{0, 99, brRO, 1}, {50, 149, brRO, 3}}, "[0,49] 1;[50,99] 1 3;[100,149] 3;"},
      {"filling between two", {{0, 9, brRO, 1}, {20, 29, brRO, 1}, {10, 19, brRO, 1}}, "[0,29] 1;"},
      {"xw over ro holders", {{0, 9, brRO, 1}, {0, 9, brXW, 2}}, "[0,9] 1 2;"},
      {"ro to xw for the one holder", {{0, 9, brRO, 1}, {0, 9, brXW, 1}}, "[0,9] xw 1;"},
      {"ro over its own xw range lowers it", {{0, 9, brXW, 1}, {0, 9, brRO, 1}}, "[0,9] 1;"},
      {"ro over part of its xw range keeps xw", {{0, 9, brXW, 1}, {0, 4, brRO, 1}}, "[0,9] xw 1;"},
      {"the open end is no neighbour", {{5, INF, brRO, 1}, {0, 4, brRO, 2}}, "[0,4] 2;[5,INF] 1;"},
      {"up to the open end", {{0, 9, brRO, 1}, {10, INF, brRO, 1}}, "[0,INF] 1;"},
      {"a wrapped cursor leaves no gap", {{0, INF, brRO, 1}, {0, INF, brRO, 2}}, "[0,INF] 1 2;"},
      {"nl without holder stays", {{0, 9, brNL, 1}}, "[0,9];"},
  };
  for (const Case& c : cases) {
    BRTree t(0);
    uint32_t counter = 0;
    for (auto [s, e, m, h] : c.inserts) ASSERT_EQ(t.btInsertRange(s, e, m, h, &counter), E_OK);
    EXPECT_EQ(picture(t), c.after) << c.what;
    EXPECT_EQ(counter, static_cast<uint32_t>(t.btNumRanges)) << c.what;
    // The same range again for the same holder changes nothing.
    const auto [s, e, m, h] = c.inserts.back();
    // The case of xw over ro holders is the telling one: holder 2 still has only ro, so the repeat
    // asks for more than it has and must again end as "1 2".
    ASSERT_EQ(t.btInsertRange(s, e, m, h, &counter), E_OK);
    EXPECT_EQ(picture(t), c.after) << c.what << ", again";
    EXPECT_EQ(counter, static_cast<uint32_t>(t.btNumRanges));
    t.btDeleteAll(&counter);
  }
  EXPECT_EQ(world.nodesInUse(), 0);
}

TEST(BRTree, Downgrades) {
  BRWorld world;
  uint32_t counter = 0;
  // Built with 0 here and with 1 for the client tree below. In the first, a downgrade of a range
  // takes the holder out of just that part.
  BRTree server(0);
  server.btInsertRange(0, 99, brRO, 1, &counter);
  EXPECT_EQ(BRTree::btDowngradeRange(&server, 0, 49, brNL, 1, &counter), 0);
  EXPECT_EQ(picture(server), "[50,99] 1;");
  // What remains starts at 50, so holder 1 has nothing in 0 to 40, and the answer is -2 with the
  // tree unchanged.
  EXPECT_EQ(BRTree::btDowngradeRange(&server, 0, 40, brNL, 1, &counter), -2) << "nothing held there";
  EXPECT_EQ(BRTree::btDowngradeRange(&server, 0, 99, brNL, 2, &counter), -2);
  EXPECT_EQ(picture(server), "[50,99] 1;");
  // Holder 1 has ro there, so 2 joins as a second ro holder despite asking for xw, and the node is
  // split in three.
  server.btInsertRange(60, 69, brXW, 2, &counter);
  EXPECT_EQ(picture(server), "[50,59] 1;[60,69] 1 2;[70,99] 1;");
  BRTree::btDowngradeRange(&server, 0, INF, brNL, 2, &counter);
  EXPECT_EQ(picture(server), "[50,99] 1;") << "the pieces merge again";
  server.btDeleteAll(&counter);
  // No tree at all answers 0, unlike a tree in which the holder has nothing.
  EXPECT_EQ(BRTree::btDowngradeRange(nullptr, 0, 9, brNL, 1, &counter), 0);

  BRTree client(1);
  client.btInsertRange(0, 9, brXW, 3, &counter);
  client.btInsertRange(20, 29, brRO, 3, &counter);
  // The counter is shared with the first tree, whose nodes were deleted, so it counts just these
  // two.
  ASSERT_EQ(counter, 2u);
  EXPECT_EQ(BRTree::btDowngradeRange(&client, 0, INF, brNL, 3, &counter), 0);
  EXPECT_TRUE(client.isEmpty()) << "a client tree empties at once";
  EXPECT_EQ(counter, 0u);
  EXPECT_EQ(world.nodes.load(), 0u);
}

TEST(BRTree, TraversalVisitsTheOverlappingNodesInOrder) {
  BRWorld world;
  BRTree t(0);
  uint32_t counter = 0;
  for (auto [s, e] : std::vector<std::pair<uint64_t, uint64_t>>{{0, 5}, {8, 12}, {15, 30}, {40, 50}})
    t.btInsertRange(s, e, brRO, static_cast<int>(s), &counter);
  std::vector<uint64_t> seen;
  // The range 10 to 20 cuts into 8 to 12 and 15 to 30, and such partly covered nodes are visited
  // too. The callback captures nothing, so its results go through the void pointer.
  t.btTraverse(10, 20, [](BRTreeNode* n, void* a, int) {
    static_cast<std::vector<uint64_t>*>(a)->push_back(n->btnStart);
  }, &seen, 0);
  EXPECT_EQ(seen, (std::vector<uint64_t>{8, 15}));

  // The conflict walk stops at the first conflict.
  ServerPrefetchTraversalInfo_t info{brXW, 99, {0, INF}, 0};
  // Static so that the callback can count without capturing, and set to 0 on its own line because
  // an initializer would run only once in the process.
  static int calls;
  calls = 0;
  // Four nodes overlap the range. The callback sets the conflict on the second, so the walk must
  // answer 1 without a third call.
  EXPECT_EQ(t.btTraverseConflict(0, INF, [](BRTreeNode*, void* a, int) {
    calls++;
    if (calls == 2) static_cast<ServerPrefetchTraversalInfo_t*>(a)->conflict = 1;
  }, &info, 0), 1);
  EXPECT_EQ(calls, 2);
  t.btDeleteAll(&counter);
}

TEST(BRTree, Classification) {
  BRWorld world;
  uint32_t counter = 0;
  const struct Case {
    std::vector<std::tuple<uint64_t, uint64_t, int, int>> inserts;
    // Expected answers: 0 for an empty tree, 1 for one ro node from 0 to the open end, 2 for the
    // same in xw. The trees giving 3 have no holder, stop at 99, or are split between two holders.
    int kind;
  } cases[] = {
      {{}, 0},
      {{{0, INF, brRO, 1}, {0, INF, brRO, 2}}, 1},
      {{{0, INF, brXW, 1}}, 2},
      {{{0, INF, brNL, 1}}, 3},
      {{{0, 99, brRO, 1}}, 3},
      {{{0, 99, brRO, 1}, {100, INF, brRO, 2}}, 3},
  };
  for (const Case& c : cases) {
    BRTree t(1);
    for (auto [s, e, m, h] : c.inserts) t.btInsertRange(s, e, m, h, &counter);
    EXPECT_EQ(t.btClassify(), c.kind);
    t.btDeleteAll(&counter);
  }
}

TEST(BRTree, AStackGrowsByBlocksAndReusesThem) {
  BRTree::Stack st;
  // An invented address serves because the stack only stores and returns the pointers; nothing
  // here reads through them.
  BRTreeNode* fake = reinterpret_cast<BRTreeNode*>(0x1000);
  // The second round must end with two added blocks again, which shows that the emptied stack kept
  // them for reuse.
  for (int round = 0; round < 2; round++) {
    for (int i = 0; i < 30; i++) ASSERT_EQ(st.push(fake + i, false), E_OK);
    EXPECT_EQ(st.blocks(), 2) << "14 in its own block, then two more blocks";
    for (int i = 29; i >= 0; i--) {
      BRTreeNode* n;
      st.pop(&n);
      EXPECT_EQ(n, fake + i);
    }
    EXPECT_TRUE(st.empty());
  }
  EXPECT_DEATH(
      {
        BRTree::Stack s;
        BRTreeNode* n;
        s.pop(&n);
      },
      "topBlockP != NULL");
}

TEST(BRTree, AFastInsertWithoutANodeChangesNothing) {
  BRWorld world;
  BRTree t(0);
  uint32_t counter = 0;
  t.btInsertRange(0, 9, brRO, 1, &counter);
  // With the limit at the number in use, the next node cannot be had.
  world.serverNodes().spSetLimit(world.serverNodes().inUse);
  // The range does not touch 0 to 9, so it needs a node of its own. The insert must fail without
  // leaving a trace in the tree.
  EXPECT_EQ(t.btInsertRange(20, 29, brRO, 1, &counter), E_NOMEM);
  EXPECT_EQ(picture(t), "[0,9] 1;");
  world.serverNodes().spSetLimit(0);
  t.btDeleteAll(&counter);
}

}  // namespace
