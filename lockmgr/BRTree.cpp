// The tree itself: construction, the fast insert with its merges, lookup,
// deletion, rotations, traversal and the stack the traversals use.

#include "lockmgr/BRTree.h"

#include <cstdlib>
#include <new>

#include "classes/basic/DumpOutput.h"
#include "classes/basic/EnumNames.h"
#include "classes/basic/LogAssert.h"
#include "classes/basic/Trace.h"
#include "lockmgr/BRSubpools.h"
#ifdef _KERNEL
#include "platform/cxi/cxiKernel.h"
#else
#include "classes/basic/HiResTime.h"
#include "tasking/threads/Thread.h"
#endif

namespace {

constexpr uint8_t Red = 1;
constexpr uint8_t Black = 0;

StorageSubpool* treePool(unsigned isClient) {
  return isClient ? brSubpools.clientTree : brSubpools.serverTree;
}

// The scratch node of a merge or detach: a copy of a node's range and
// holders that owns its holder storage.
struct Scratch {
  explicit Scratch(const BRTreeNode& n) : node(0, 0, 0, -1, n.btnIsClient) {
    node.btnSetRangeAndCopyHoldersFrom(n.btnStart, n.btnEnd, n);
  }
  // Gives the copy to rec, a record that left the tree.
  void into(BRTreeNode* rec) const {
    rec->btnParentP = rec->btnLeftP = rec->btnRightP = nullptr;
    rec->btnColour = Black;
    rec->btnSetRangeAndCopyHoldersFrom(node.btnStart, node.btnEnd, node);
  }
  BRTreeNode node;
};

}  // namespace

// ---- The stack.

BRTree::Stack::~Stack() {
  for (Block* b = first.next; b != nullptr;) {
    Block* next = b->next;
    free(b);
    b = next;
  }
}

Errno BRTree::Stack::push(BRTreeNode* node, bool wait) {
  if (topBlockP == nullptr) {
    topBlockP = &first;
    topIndex = 0;
  } else if (topIndex < BlockEntries - 1) {
    topIndex++;
  } else if (topBlockP->next != nullptr) {
    topBlockP = topBlockP->next;
    topIndex = 0;
  } else {
    Block* b;
    while ((b = static_cast<Block*>(malloc(sizeof(Block)))) == nullptr) {
      if (!wait) return E_NOMEM;
      TRACE(TRC_TM, 1, TRC_STACK_WAIT);
#ifdef _KERNEL
      cxiSleep(500);
#else
      Thread::delayFor(HiResTime(0, 500000000), WaitBrStackMemory, "Stack::push waiting for memory");
#endif
    }
    b->next = nullptr;
    b->prev = topBlockP;
    topBlockP->next = b;
    topBlockP = b;
    topIndex = 0;
  }
  topBlockP->entries[topIndex] = node;
  return E_OK;
}

void BRTree::Stack::pop(BRTreeNode** node) {
  if (topBlockP == nullptr) logAssertFailed(2, __FILE__, __LINE__, 0, 0, 0, nullptr, "topBlockP != NULL");
  *node = topBlockP->entries[topIndex];
  if (topIndex > 0) {
    topIndex--;
  } else {
    topBlockP = topBlockP->prev;  // null for the first block: empty
    topIndex = BlockEntries - 1;
  }
}

int BRTree::Stack::blocks() const {
  int n = 0;
  for (const Block* b = first.next; b != nullptr; b = b->next) n++;
  return n;
}

// ---- The tree.

BRTree* BRTree::make(unsigned isClient) {
  void* p = brSubpoolAlloc(treePool(isClient));
  return p != nullptr ? new (p) BRTree(isClient) : nullptr;
}

void BRTree::destroy(BRTree* tree, uint32_t* counter) {
  tree->btDeleteAll(counter);
  StorageSubpool* sp = treePool(tree->btIsClient);
  tree->~BRTree();
  brSubpoolFree(sp, tree);
}

BRTree::BRTree(unsigned isClient)
    : btNumRanges(0),
      btIsClient(isClient ? 1 : 0),
      btRootP(&btNil),
      btFastTrackP(nullptr),
      btNil(0, 0, 0, -1, isClient) {}

void BRTree::countUp(uint32_t* counter) {
  btNumRanges++;
  if (counter != nullptr) __atomic_fetch_add(counter, 1, __ATOMIC_RELAXED);
  if (brSubpools.nodeCount != nullptr) brSubpools.nodeCount->fetch_add(1, std::memory_order_relaxed);
}

void BRTree::countDown(uint32_t* counter) {
  btNumRanges--;
  if (counter == nullptr) return;
  __atomic_fetch_sub(counter, 1, __ATOMIC_RELAXED);
  if (brSubpools.nodeCount != nullptr) brSubpools.nodeCount->fetch_sub(1, std::memory_order_relaxed);
}

Errno BRTree::btInsertRange(uint64_t start, uint64_t end, int mode, int holder, uint32_t* counter) {
  BRTreeNode* n = BRTreeNode::make(start, end, mode, holder, btIsClient);
  if (n == nullptr) return E_NOMEM;
  const int rc = btInsertNode(n, counter);
  if (rc == -1) BRTreeNode::destroy(n);
#ifdef _KERNEL
  if (rc != 0)
    logAssertFailed(2, __FILE__, __LINE__, 0, 0, 0, nullptr,
                    "BRTree::Insert must not get here in the kernel\n");
#else
  if (rc == -1 || rc == -2) return btPrepareStack(start, end, mode, holder, 0, counter);
#endif
  return E_OK;
}

int BRTree::btInsertNode(BRTreeNode* node, uint32_t* counter) {
  BRTreeNode* linked = nullptr;
  const int rc = btInternalInsert(node, &linked, 0, counter);
  if (rc > 0) return 0;
  if (rc < 0) return rc;
  insertFixup(linked);
  return 0;
}

int BRTree::btInternalInsert(BRTreeNode* node, BRTreeNode** linked, int second, uint32_t* counter) {
  *linked = node;
  if (node->btnStart > node->btnEnd)
    logAssertFailed(2, __FILE__, __LINE__, 0, 0, 0,
                    logAssertData("start [0x%llX] end [0x%llX]",
                                  static_cast<unsigned long long>(node->btnStart),
                                  static_cast<unsigned long long>(node->btnEnd)),
                    "btInternalInsert -- Bogus range");
  countUp(counter);
  if (btRootP == &btNil) {
    node->btnParentP = node->btnLeftP = node->btnRightP = &btNil;
    btRootP = node;
    return 0;
  }

  // One walk down serves as the search for an overlapping range and as the
  // descent to the leaf position: the two follow one path while nothing
  // overlaps. The leaf position's in-order neighbours are among the nodes
  // passed, so the first of them with the same holders is met on the way.
  BRTreeNode* last = &btNil;
  BRTreeNode* neighbour = nullptr;
  for (BRTreeNode* p = btRootP; p != &btNil;) {
    if (node->btnOverlaps(*p)) {
      countDown(counter);
      if (second) logAssertFailed(2, __FILE__, __LINE__, 0, 0, 0, nullptr, "second == false");
      return absorb(p, node, linked, counter);
    }
    if (neighbour == nullptr) {
      const bool adjacent = (node->btnEnd != ByteRangeInf && p->btnStart == node->btnEnd + 1) ||
                            (node->btnStart != 0 && p->btnEnd + 1 == node->btnStart);
      if (adjacent && p->btnIsSameModeAndHolders(*node)) neighbour = p;
    }
    last = p;
    p = node->btnStart > p->btnEnd ? p->btnRightP : p->btnLeftP;
  }
  if (neighbour != nullptr) {
    // The neighbour takes the range over; the new node goes.
    if (node->btnStart < neighbour->btnStart) neighbour->btnStart = node->btnStart;
    if (node->btnEnd > neighbour->btnEnd) neighbour->btnEnd = node->btnEnd;
    BRTreeNode::destroy(node);
    countDown(counter);
    if (second) return 1;
    // The widened range goes in again to meet its other neighbour.
    return reinsert(neighbour, linked, 1, counter);
  }
  node->btnParentP = last;
  node->btnLeftP = node->btnRightP = &btNil;
  if (node->btnStart > last->btnEnd)
    last->btnRightP = node;
  else
    last->btnLeftP = node;
  return 0;
}

// A new node that overlaps n (already uncounted): combined with n when both
// have the same range, else -1 with the new node left to the caller.
int BRTree::absorb(BRTreeNode* n, BRTreeNode* node, BRTreeNode** linked, uint32_t* counter) {
  if (n->btnStart != node->btnStart || n->btnEnd != node->btnEnd) return -1;
  const Scratch before(*n);
  const bool nx = n->btnKind == BTN_XW, newx = node->btnKind == BTN_XW;
  if (nx && newx) {
    n->btnAddHolder(brXW, node->btnHolder.id);  // an xw node keeps its holder
  } else if (!nx && !newx) {
    n->btnMergeROHolders(*node);
  } else if (nx && node->btnKind == BTN_RO && node->btnHolder.id == n->btnHolder.id) {
    n->btnRemoveHolder(brXW, n->btnHolder.id);
    n->btnAddHolder(brRO, node->btnHolder.id);
  } else if (newx && n->btnKind == BTN_RO && n->btnHolder.id == node->btnHolder.id) {
    n->btnRemoveHolder(brRO, n->btnHolder.id);
    n->btnAddHolder(brXW, node->btnHolder.id);
  } else {
    return -1;
  }
  BRTreeNode::destroy(node);
  if (n->btnIsSameModeAndHolders(before.node)) return 1;
  // Its holders changed: it goes in again, as a new node would, to meet
  // both its neighbours, which may hold the same now.
  return reinsert(n, linked, 0, counter);
}

int BRTree::reinsert(BRTreeNode* p, BRTreeNode** linked, int second, uint32_t* counter) {
  const Scratch copy(*p);
  BRTreeNode* rec = btDeleteNode(p, false, counter);
  if (rec == nullptr) logAssertFailed(2, __FILE__, __LINE__, 0, 0, 0, nullptr, "btnP != NULL");
  copy.into(rec);
  const int rc = btInternalInsert(rec, linked, second, counter);
  return rc == -1 ? -2 : rc;
}

// The red-black rebalancing is written once for a node on either side: side
// picks a child, and rotate turns towards the side named.
BRTreeNode*& BRTree::side(BRTreeNode* n, bool right) { return right ? n->btnRightP : n->btnLeftP; }

// old's place in its parent, or the root, goes to now.
void BRTree::replaceInParent(BRTreeNode* old, BRTreeNode* now) {
  BRTreeNode* p = old->btnParentP;
  if (p == &btNil)
    btRootP = now;
  else if (old == p->btnLeftP)
    p->btnLeftP = now;
  else
    p->btnRightP = now;
}

// Left: x's right child takes x's place and x becomes its left child.
void BRTree::rotate(BRTreeNode* x, bool left) {
  BRTreeNode* y = side(x, left);
  side(x, left) = side(y, !left);
  if (side(y, !left) != &btNil) side(y, !left)->btnParentP = x;
  y->btnParentP = x->btnParentP;
  replaceInParent(x, y);
  side(y, !left) = x;
  x->btnParentP = y;
}

void BRTree::insertFixup(BRTreeNode* x) {
  x->btnColour = Red;
  while (x != btRootP && x->btnParentP->btnColour == Red) {
    BRTreeNode* p = x->btnParentP;
    BRTreeNode* g = p->btnParentP;
    const bool pLeft = p == g->btnLeftP;  // the uncle is on the other side
    BRTreeNode* uncle = side(g, pLeft);
    if (uncle->btnColour == Red) {
      p->btnColour = Black;
      uncle->btnColour = Black;
      g->btnColour = Red;
      x = g;
      continue;
    }
    if (x == side(p, pLeft)) {
      x = p;
      rotate(x, pLeft);
      p = x->btnParentP;
    }
    p->btnColour = Black;
    g->btnColour = Red;
    rotate(g, !pLeft);
  }
  btRootP->btnColour = Black;
}

int BRTree::btLookup(const BRTreeNode* node, BRTreeNode** found, BRTreeNode** parent) {
  BRTreeNode* prev = &btNil;
  for (BRTreeNode* p = btRootP; p != &btNil;) {
    if (node->btnStart > p->btnEnd) {
      prev = p;
      p = p->btnRightP;
    } else if (node->btnEnd < p->btnStart) {
      prev = p;
      p = p->btnLeftP;
    } else {
      *found = p;
      *parent = prev;
      return 1;
    }
  }
  return 0;
}

BRTreeNode* BRTree::btMinimum(BRTreeNode* node) const {
  while (node->btnLeftP != &btNil) node = node->btnLeftP;
  return node;
}

BRTreeNode* BRTree::btSuccessor(BRTreeNode* x) const {
  if (x->btnRightP != &btNil) return btMinimum(x->btnRightP);
  BRTreeNode* y = x->btnParentP;
  while (y != &btNil && x == y->btnRightP) {
    x = y;
    y = y->btnParentP;
  }
  return y;
}

void BRTree::btRotateLeft(BRTreeNode* x) { rotate(x, true); }

void BRTree::btRotateRight(BRTreeNode* x) { rotate(x, false); }

BRTreeNode* BRTree::btDeleteNode(const BRTreeNode* node, bool freeIt, uint32_t* counter) {
  BRTreeNode* z;
  BRTreeNode* parent;
  if (!btLookup(node, &z, &parent)) return nullptr;
  countDown(counter);
  BRTreeNode* y = z->btnLeftP == &btNil || z->btnRightP == &btNil ? z : btSuccessor(z);
  BRTreeNode* x = y->btnLeftP != &btNil ? y->btnLeftP : y->btnRightP;
  x->btnParentP = y->btnParentP;  // also when x is nil: the fix-up climbs from it
  replaceInParent(y, x);
  if (y != z) z->btnSetRangeAndCopyHoldersFrom(y->btnStart, y->btnEnd, *y);
  if (y->btnColour == Black) deleteFixup(x);
  btNil.btnParentP = nullptr;
  if (!freeIt) return y;
  BRTreeNode::destroy(y);
  return nullptr;
}

void BRTree::deleteFixup(BRTreeNode* x) {
  while (x != btRootP && x->btnColour == Black) {
    BRTreeNode* p = x->btnParentP;
    const bool xLeft = x == p->btnLeftP;  // the sibling is on the other side
    BRTreeNode* w = side(p, xLeft);
    if (w->btnColour == Red) {
      w->btnColour = Black;
      p->btnColour = Red;
      rotate(p, xLeft);
      w = side(p, xLeft);
    }
    if (side(w, !xLeft)->btnColour == Black && side(w, xLeft)->btnColour == Black) {
      w->btnColour = Red;
      x = p;
      continue;
    }
    if (side(w, xLeft)->btnColour == Black) {
      side(w, !xLeft)->btnColour = Black;
      w->btnColour = Red;
      rotate(w, !xLeft);
      w = side(p, xLeft);
    }
    w->btnColour = p->btnColour;
    p->btnColour = Black;
    side(w, xLeft)->btnColour = Black;
    rotate(p, xLeft);
    x = btRootP;
  }
  x->btnColour = Black;
}

void BRTree::btDeleteAll(uint32_t* counter) {
  // Leaves first, without rebalancing; after a leaf goes the walk goes on
  // from its parent, where a new start from the root would lead anyway.
  BRTreeNode* n = btRootP;
  while (btRootP != &btNil) {
    for (;;) {
      if (n->btnLeftP != &btNil)
        n = n->btnLeftP;
      else if (n->btnRightP != &btNil)
        n = n->btnRightP;
      else
        break;
    }
    BRTreeNode* p = n->btnParentP;
    replaceInParent(n, &btNil);
    countDown(counter);
    BRTreeNode::destroy(n);
    n = p;
  }
}

// The in-order walk over the nodes that overlap [start, end]; stop(arg)
// after a callback ends it with 1.
template <class Stop>
int BRTree::walk(uint64_t start, uint64_t end, BRTraverseFn fn, void* arg, int i, Stop stop) {
  Stack ancestors;
  BRTreeNode* x = btRootP;
  for (;;) {
    while (x != &btNil) {
      if (x->btnEnd < start) {
        x = x->btnRightP;  // it and its left subtree lie before the range
        continue;
      }
      ancestors.push(x, true);
      x = x->btnLeftP;
    }
    if (ancestors.empty()) return 0;
    ancestors.pop(&x);
    if (end < x->btnStart) return 0;  // every later node lies beyond the range
    fn(x, arg, i);
    if (stop(arg)) return 1;
    x = x->btnRightP;
  }
}

int BRTree::btTraverse(uint64_t start, uint64_t end, BRTraverseFn fn, void* arg, int i) {
  return walk(start, end, fn, arg, i, [](void*) { return false; });
}

int BRTree::btTraverseConflict(uint64_t start, uint64_t end, BRTraverseFn fn,
                               ServerPrefetchTraversalInfo_t* info, int i) {
  return walk(start, end, fn, info, i, [](void* a) {
    return static_cast<ServerPrefetchTraversalInfo_t*>(a)->conflict != 0;
  });
}

int BRTree::btClassify() const {
  if (btRootP == &btNil) return 0;
  const BRTreeNode* r = btRootP;
  if (r->btnStart != 0 || r->btnEnd != ByteRangeInf) return 3;
  if (r->btnKind == BTN_XW) return 2;
  if (r->btnKind == BTN_RO || r->btnKind == BTN_RO_LIST || r->btnKind == BTN_RO_BITMAP) return 1;
  return 3;
}

void BRTree::btTrace() const {
  if (btRootP == &btNil) return;
  Stack pending;
  pending.push(btRootP, true);
  while (!pending.empty()) {
    BRTreeNode* n;
    pending.pop(&n);
    n->btnTrace();
    if (n->btnRightP != &btNil) pending.push(n->btnRightP, true);
    if (n->btnLeftP != &btNil) pending.push(n->btnLeftP, true);
  }
}

void BRTree::btPrint() const {
  if (btRootP == &btNil) return;
  for (const BRTreeNode* n = btMinimum(btRootP); n != &btNil; n = btSuccessor(const_cast<BRTreeNode*>(n)))
    n->btnPrint(&btNil);
}
