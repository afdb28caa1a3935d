// The holder sets of a tree node: their representations as they grow and
// shrink, comparison across representations, iteration and copying, and
// the client's coverage test.

#include "lockmgr/BRTreeNode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "classes/basic/DumpOutput.h"
#include "tests/lockmgr/BRWorld.h"

namespace {

// Walks the ro holders from cursor 0 until the id comes back negative. The order is that of the
// node's present form, and an xw node gives an empty result.
std::vector<int> holders(const BRTreeNode& n) {
  std::vector<int> ids;
  int cursor = 0, id;
  for (n.btnNextROHolder(&cursor, &id); id >= 0; n.btnNextROHolder(&cursor, &id)) ids.push_back(id);
  return ids;
}

// For comparisons where the order in which the node gives its holders does not matter.
std::vector<int> sorted(std::vector<int> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(BRTreeNode, TheHolderSetChangesFormWithHysteresis) {
  BRWorld world;
  // Mode brNL with id -1 makes a node without holders.
  BRTreeNode n(0, 99, brNL, -1, 0);
  EXPECT_EQ(n.btnKind, BTN_NONE);
  EXPECT_EQ(n.btnHolder.id, -1);
  // The state expected after each add or remove. The eighth id turns the list into a bitmap, but
  // the bitmap goes back to a list only at four, so a node of five to seven holders may have
  // either form depending on how it got there. Adding 2 a second time leaves the count at 3.
  struct Step {
    bool add;
    int id;
    BTNKind kind;
    int count;
  } steps[] = {
      {true, 1, BTN_RO, 1},        {true, 2, BTN_RO_LIST, 2},   {true, 3, BTN_RO_LIST, 3},
      {true, 2, BTN_RO_LIST, 3},   {true, 4, BTN_RO_LIST, 4},   {true, 5, BTN_RO_LIST, 5},
      {true, 6, BTN_RO_LIST, 6},   {true, 7, BTN_RO_LIST, 7},   {true, 8, BTN_RO_BITMAP, 8},
      {false, 1, BTN_RO_BITMAP, 7}, {false, 2, BTN_RO_BITMAP, 6}, {false, 3, BTN_RO_BITMAP, 5},
      {true, 9, BTN_RO_BITMAP, 6},  {false, 9, BTN_RO_BITMAP, 5}, {false, 4, BTN_RO_LIST, 4},
      {true, 10, BTN_RO_LIST, 5},   {false, 5, BTN_RO_LIST, 4},  {false, 6, BTN_RO_LIST, 3},
      {false, 7, BTN_RO_LIST, 2},   {false, 10, BTN_RO, 1},      {false, 8, BTN_NONE, 0},
  };
  for (const Step& s : steps) {
    if (s.add)
      n.btnAddHolder(brRO, s.id);
    else
      n.btnRemoveHolder(brRO, s.id);
    EXPECT_EQ(n.btnKind, s.kind) << (s.add ? "add " : "remove ") << s.id;
    EXPECT_EQ(n.btnHolderCount(), s.count) << s.id;
    // After an add the id must read as ro, after a remove as nl. An emptied node is not asked.
    if (s.kind != BTN_NONE) {
      EXPECT_EQ(n.btnGetMode(s.id), s.add ? brRO : brNL) << s.id;
    }
  }
  // The list that a bitmap leaves holds its ids in increasing order.
  BRTreeNode m(0, 9, brRO, 20, 0);
  // With 20 from the constructor, 17 is the eighth holder and brings the bitmap, and 18 makes
  // nine. Taking five away leaves four, the point where the list returns.
  for (int id : {15, 11, 13, 12, 14, 16, 17, 18}) m.btnAddHolder(brRO, id);
  ASSERT_EQ(m.btnKind, BTN_RO_BITMAP);
  for (int id : {20, 11, 15, 16, 13}) m.btnRemoveHolder(brRO, id);
  ASSERT_EQ(m.btnKind, BTN_RO_LIST);
  EXPECT_EQ(holders(m), (std::vector<int>{12, 14, 17, 18}));
  // Both nodes have left the bitmap form but are still alive, so the bitmaps must have been given
  // back at the change and not by a destructor.
  EXPECT_EQ(world.bitmapsInUse(), 0);
}

TEST(BRTreeNode, AFullListBecomesABitmapEvenForAMember) {
  BRWorld world;
  BRTreeNode n(0, 9, brRO, 1, 0);
  for (int id = 2; id <= 7; id++) n.btnAddHolder(brRO, id);
  ASSERT_EQ(n.btnKind, BTN_RO_LIST);
  // The list is full at seven ids, and the form changes even though 3 is already in it. The set
  // itself does not grow, so the count stays 7.
  n.btnAddHolder(brRO, 3);
  EXPECT_EQ(n.btnKind, BTN_RO_BITMAP);
  EXPECT_EQ(n.btnHolderCount(), 7);
  EXPECT_EQ(sorted(holders(n)), (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(world.listsInUse(), 0);
}

TEST(BRTreeNode, XwHasOneHolderAndRemovalEmptiesASingleHolder) {
  BRWorld world;
  BRTreeNode x(0, 9, brXW, 4, 1);
  EXPECT_EQ(x.btnKind, BTN_XW);
  EXPECT_EQ(x.btnGetMode(4), brXW);
  EXPECT_EQ(x.btnGetMode(5), brNL);
  // An add to an xw node is ignored. Only once the holder is removed and the node is empty can it
  // take another mode or holder.
  x.btnAddHolder(brRO, 5);
  EXPECT_EQ(x.btnHolderCount(), 1) << "callers take the xw holder out first";
  x.btnRemoveHolder(brXW, 4);
  EXPECT_EQ(x.btnKind, BTN_NONE);
  x.btnAddHolder(brXW, 5);
  EXPECT_EQ(x.btnKind, BTN_XW);
  EXPECT_TRUE(holders(x).empty()) << "no ro holders";
  BRTreeNode l(0, 9, brRO, 1, 0);
  l.btnAddHolder(brRO, 2);
  // When two ids shrink to one the list is dropped, and the remaining id 2 is kept in btnHolder.id
  // itself.
  l.btnRemoveHolder(brRO, 1);
  EXPECT_EQ(l.btnKind, BTN_RO);
  EXPECT_EQ(l.btnHolder.id, 2);
}

// A node of mode and ids, made by adding them in order.
struct Holders {
  int mode;
  std::vector<int> ids;
};
// Adds to a node that starts empty. An xw node keeps just its first holder, so an xw case must
// name a single id.
void fill(BRTreeNode* n, const Holders& h) {
  for (int id : h.ids) n->btnAddHolder(h.mode, id);
}

TEST(BRTreeNode, TheSameHoldersInAnyForm) {
  BRWorld world;
  const struct Case {
    Holders a, b;
    bool same;
  } cases[] = {
      {{brRO, {1, 2, 3}}, {brRO, {3, 1, 2}}, true},
      {{brRO, {1, 2, 3}}, {brRO, {1, 2, 4}}, false},
      {{brRO, {1, 2, 3}}, {brRO, {1, 2}}, false},
      {{brRO, {1}}, {brXW, {1}}, false},
      {{brXW, {1}}, {brXW, {1}}, true},
      {{brXW, {1}}, {brXW, {2}}, false},
      {{brRO, {}}, {brRO, {}}, true},
      {{brRO, {1, 2, 3, 4, 5, 6, 7, 8}}, {brRO, {8, 7, 6, 5, 4, 3, 2, 1}}, true},
      {{brRO, {1, 2, 3, 4, 5, 6, 7, 8}}, {brRO, {1, 2, 3, 4, 5, 6, 7, 9}}, false},
  };
  for (const Case& c : cases) {
    BRTreeNode a(0, 9, brNL, -1, 0), b(0, 9, brNL, -1, 0);
    fill(&a, c.a);
    fill(&b, c.b);
    // Compared from both sides, because the two nodes may have different forms and each form has
    // to cope with the other.
    EXPECT_EQ(a.btnIsSameModeAndHolders(b), c.same) << c.a.ids.size() << " " << c.b.ids.size();
    EXPECT_EQ(b.btnIsSameModeAndHolders(a), c.same);
  }
  // A list and a bitmap of the same five ids: grown past the list, shrunk back.
  BRTreeNode bitmap(0, 9, brNL, -1, 0), list(0, 9, brNL, -1, 0);
  fill(&bitmap, {brRO, {1, 2, 3, 4, 5, 6, 7, 8}});
  // Eight ids brought the bitmap, and at five it has not yet shrunk back, while the list below
  // reaches the same five ids without ever leaving the list form.
  for (int id : {6, 7, 8}) bitmap.btnRemoveHolder(brRO, id);
  fill(&list, {brRO, {5, 4, 3, 2, 1}});
  ASSERT_EQ(bitmap.btnKind, BTN_RO_BITMAP);
  ASSERT_EQ(list.btnKind, BTN_RO_LIST);
  EXPECT_TRUE(bitmap.btnIsSameModeAndHolders(list));
  EXPECT_TRUE(list.btnIsSameModeAndHolders(bitmap));
  // The count stays at five with 6 in place of 5, so a comparison by count alone would wrongly
  // call them the same.
  list.btnRemoveHolder(brRO, 5);
  list.btnAddHolder(brRO, 6);
  EXPECT_FALSE(list.btnIsSameModeAndHolders(bitmap));

  // Copies are the same and stand apart; merging takes only ro holders.
  BRTreeNode copy(0, 0, brNL, -1, 0);
  copy.btnSetRangeAndCopyHoldersFrom(10, 20, bitmap);
  EXPECT_EQ(copy.btnStart, 10u);
  EXPECT_TRUE(copy.btnIsSameModeAndHolders(bitmap));
  // If the copy shared the holder set with its source, this removal would bring the source down to
  // four as well.
  copy.btnRemoveHolder(brRO, 1);
  EXPECT_EQ(bitmap.btnHolderCount(), 5);
  BRTreeNode merged(0, 9, brRO, 9, 0);
  merged.btnMergeROHolders(bitmap);
  EXPECT_EQ(sorted(holders(merged)), (std::vector<int>{1, 2, 3, 4, 5, 9}));
  BRTreeNode xw(0, 9, brXW, 3, 0);
  // The xw holder 3 must not be merged in, so the six ids 9 and 1 to 5 remain.
  merged.btnMergeROHolders(xw);
  EXPECT_EQ(merged.btnHolderCount(), 6);
  // Ends are inclusive: 0 to 9 and 9 to 20 share offset 9, whereas a range starting at 10 only
  // touches.
  EXPECT_TRUE(BRTreeNode(0, 9, brNL, -1, 0).btnOverlaps(BRTreeNode(9, 20, brNL, -1, 0)));
  EXPECT_FALSE(BRTreeNode(0, 9, brNL, -1, 0).btnOverlaps(BRTreeNode(10, 20, brNL, -1, 0)));
}

TEST(BRTreeNode, ThePrintedLineNamesTheRangeAndHolders) {
  BRWorld world;
  BRTreeNode nil(0, 0, brNL, -1, 0);
  BRTreeNode n(0x10, ByteRangeInf, brRO, 1, 0);
  // The links point to a nil node, as they do in a tree, because btnPrint is given that nil along
  // with the node.
  n.btnParentP = n.btnLeftP = n.btnRightP = &nil;
  for (int id = 2; id <= 6; id++) n.btnAddHolder(brRO, id);
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  FILE* saved = threadDumpStream();
  setThreadDumpStream(f);
  n.btnPrint(&nil);
  setThreadDumpStream(saved);
  // The buffer and its length are only sure to be up to date after a flush or close, so the stream
  // is closed before they are read.
  fclose(f);
  char head[128];
  // The node and list addresses change from run to run, so this part is formatted here. The start
  // 0x10 appears as 10, in hex, and ids after the fourth go to a second line.
  snprintf(head, sizeof head, "          %08lX: BLK [10,INF] mode RO list 0x%lX 6 nodes:",
           reinterpret_cast<unsigned long>(&n), reinterpret_cast<unsigned long>(n.btnHolder.list));
  EXPECT_EQ(std::string(buf, len), std::string(head) + " 1 2 3 4\n            5 6\n");
  // The buffer of open_memstream belongs to the caller, even after the stream is closed.
  free(buf);
}

TEST(BRTreeNode, TheClientCoverageTestWalksTheCoveringRanges) {
  BRWorld world;
  BRTreeNode a(0, 99, brXW, 7, 1), b(100, ByteRangeInf, brRO, 7, 1), c(0, 99, brRO, 8, 1);
  // The walk looks for ro by holder 7 from offset 10 up to 500, and the cursor is the first offset
  // not yet found covered.
  ClientCachedRangeInfo info{10, 500, brRO, 7, 0, 0};
  btnCheckClientCachedRange(&a, &info, 0);
  // Node a holds xw, which is enough for ro, so the cursor moves one past its end, from 10 to 100.
  EXPECT_EQ(info.cursor, 100u);
  btnCheckClientCachedRange(&b, &info, 0);
  EXPECT_EQ(info.cursor, ByteRangeInf) << "the open end stays";
  EXPECT_EQ(info.lastEnd, ByteRangeInf);
  EXPECT_EQ(info.visited, 2u);
  ClientCachedRangeInfo xw{10, 50, brXW, 7, 0, 0};
  // Node c covers the offsets but holds ro for 8, so it meets neither the mode nor the holder
  // asked for and the cursor stays.
  btnCheckClientCachedRange(&c, &xw, 0);  // another node's
  EXPECT_EQ(xw.cursor, 10u);
  ClientCachedRangeInfo gap{0, 200, brRO, 7, 0, 0};
  // Node b starts at 100 while the cursor is at 0. Moving the cursor would hide that 0 to 99 is
  // not covered.
  btnCheckClientCachedRange(&b, &gap, 0);
  EXPECT_EQ(gap.cursor, 0u) << "a gap before it";
}

}  // namespace
