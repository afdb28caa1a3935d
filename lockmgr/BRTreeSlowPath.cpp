// The slow path of a range insert that meets other ranges, and every
// downgrade: the overlapping nodes are detached, split at the range's
// ends, changed for the holder and put back, with the gaps filled.

#include "classes/basic/LogAssert.h"
#include "lockmgr/BRTree.h"
#include "logger/ErrorLog.h"

namespace {

struct PushArgs {
  BRTree::Stack* stack;
  int holder;
};

// Collects a node unless the holder (not -1) holds nothing in it.
void PushIfNodeMatch(BRTreeNode* node, void* arg, int) {
  auto* a = static_cast<PushArgs*>(arg);
  if (a->holder != -1 && node->btnGetMode(a->holder) == brNL) return;
  a->stack->push(node, true);
}

}  // namespace

BRTreeNode* BRTree::mustMake(uint64_t start, uint64_t end, int mode, int holder) {
  BRTreeNode* n = BRTreeNode::make(start, end, mode, holder, btIsClient);
  // Half a change would leave the tree without ranges it had.
  if (n == nullptr) logShutdownCalled(1, __FILE__, __LINE__, E_NOMEM, 0, 0);
  return n;
}

int BRTree::btDowngradeRange(BRTree* tree, uint64_t start, uint64_t end, int mode, int holder,
                             uint32_t* counter) {
  if (tree == nullptr) return 0;
  if (tree->btIsClient && start == 0 && end == ByteRangeInf && mode == brNL) {
    tree->btDeleteAll(counter);
    return 0;
  }
  return tree->btPrepareStack(start, end, mode, holder, 1, counter);
}

int BRTree::btPrepareStack(uint64_t start, uint64_t end, int mode, int holder, int downgrade,
                           uint32_t* counter) {
  Stack collected;
  PushArgs args{&collected, downgrade ? holder : -1};
  const int rc = btTraverse(start, end, PushIfNodeMatch, &args, 0);
  if (rc != 0) logAssertFailed(2, __FILE__, __LINE__, rc, 0, 0, nullptr, "rc == 0");
  if (downgrade && collected.empty()) return -2;
  // Decreasing order: a successor that a deletion moves into a deleted
  // node's place is never one still to be detached.
  Stack detached;
  while (!collected.empty()) {
    BRTreeNode* n;
    collected.pop(&n);
    BRTreeNode copy(0, 0, 0, -1, btIsClient);
    copy.btnSetRangeAndCopyHoldersFrom(n->btnStart, n->btnEnd, *n);
    BRTreeNode* rec = btDeleteNode(n, false, counter);
    if (rec == nullptr) logAssertFailed(2, __FILE__, __LINE__, 0, 0, 0, nullptr, "btnP != NULL");
    rec->btnParentP = rec->btnLeftP = rec->btnRightP = nullptr;
    rec->btnColour = 0;
    rec->btnSetRangeAndCopyHoldersFrom(copy.btnStart, copy.btnEnd, copy);
    detached.push(rec, true);
  }
  return btProcessStack(start, end, mode, holder, &detached, downgrade, counter);
}

int BRTree::btProcessStack(uint64_t start, uint64_t end, int mode, int holder, Stack* stack,
                           int downgrade, uint32_t* counter) {
  uint64_t cursor = start;
  Stack gaps;
  while (!stack->empty()) {
    BRTreeNode* x;
    stack->pop(&x);  // increasing order
    const uint64_t xs = x->btnStart, xe = x->btnEnd;
    if (!downgrade && mode != brNL && cursor < xs)
      gaps.push(mustMake(cursor, xs - 1, mode, holder), true);
    cursor = xe + 1;  // 0 after the open end
    if (xs < start) {
      BRTreeNode* before = mustMake(xs, start - 1, brNL, -1);
      before->btnSetRangeAndCopyHoldersFrom(xs, start - 1, *x);
      btInsertNode(before, counter);
    }
    if (xe > end) {
      BRTreeNode* after = mustMake(end + 1, xe, brNL, -1);
      after->btnSetRangeAndCopyHoldersFrom(end + 1, xe, *x);
      btInsertNode(after, counter);
    }
    x->btnStart = xs > start ? xs : start;
    x->btnEnd = xe < end ? xe : end;
    // Modes only rise on an insert and only fall on a downgrade.
    const int m = x->btnGetMode(holder);
    if (!downgrade && m < mode) {
      if (m != brNL) x->btnRemoveHolder(m, holder);
      x->btnAddHolder(mode, holder);
    } else if (downgrade && mode < m) {
      x->btnRemoveHolder(m, holder);
      if (mode != brNL) x->btnAddHolder(mode, holder);
    }
    if (downgrade && mode == brNL && x->btnHolderCount() == 0)
      BRTreeNode::destroy(x);
    else
      btInsertNode(x, counter);
  }
  if (!downgrade && cursor != 0 && cursor <= end) gaps.push(mustMake(cursor, end, mode, holder), true);
  while (!gaps.empty()) {
    BRTreeNode* g;
    gaps.pop(&g);
    if (mode == brNL)
      BRTreeNode::destroy(g);
    else
      btInsertNode(g, counter);
  }
  return 0;
}
