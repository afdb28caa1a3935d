#pragma once
// A byte-range tree: the ranges of one file and byte-range token type,
// each with the nodes that hold it, as a red-black tree of disjoint ranges
// ordered by offset. The token server keeps one per byte-range sub-token
// (a server tree); a token client keeps one per byte-range token of a
// cached file (a client tree, with the local node as the only holder).
//
// Inserting splits the ranges it overlaps at its ends, raises the holder's
// mode inside, fills the gaps and merges neighbours that end up adjacent
// with the same holders; a downgrade lowers one holder's mode likewise.
// The tree has no lock: every operation runs under the lock its owner
// holds for it (the cached file's mutex, or the token server's
// serialisation of the sub-token). Trees and nodes live in subpools of the
// shared segment (BRSubpools.h).

#include <cstddef>
#include <cstdint>

#include "classes/basic/Errno.h"
#include "lockmgr/BRTreeNode.h"
#include "lockmgr/ClientToken.h"

// The record of the server's conflict check (btTraverseConflict stops once
// its callback has set the conflict flag).
struct ServerPrefetchTraversalInfo_t {
  int32_t mode;
  int16_t node;
  ByteRange range;
  int32_t conflict;
};

using BRTraverseFn = void (*)(BRTreeNode* node, void* arg, int);

class BRTree {
 public:
  // A last-in, first-out list of node pointers: its first block is its
  // own, further ones come from the heap and stay for reuse until the end.
  class Stack {
   public:
    static constexpr int BlockEntries = 14;
    Stack() = default;
    ~Stack();
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;
    // 0, or 12 without memory for a new block and wait clear; with wait
    // set it retries every half second.
    Errno push(BRTreeNode* node, bool wait);
    void pop(BRTreeNode** node);  // never on an empty stack
    bool empty() const { return topBlockP == nullptr; }
    int blocks() const;  // blocks beyond the first

   private:
    struct Block {
      Block* next;
      Block* prev;
      BRTreeNode* entries[BlockEntries];
    };
    Block* topBlockP = nullptr;
    int topIndex = 0;
    Block first{};
  };

  // A tree of the client or server tree subpool, or null when it is empty;
  // destroy empties it and frees it.
  static BRTree* make(unsigned isClient);
  static void destroy(BRTree* tree, uint32_t* counter);

  explicit BRTree(unsigned isClient);
  BRTree(const BRTree&) = delete;
  BRTree& operator=(const BRTree&) = delete;

  // The holder gets at least mode (0 nl, 1 ro, 2 xw) over [start, end]: 0,
  // or 12 without a node for the fast path (nothing changed).
  Errno btInsertRange(uint64_t start, uint64_t end, int mode, int holder, uint32_t* counter);
  // Lowers the holder's mode to mode wherever it is higher in [start, end]:
  // 0, or -2 when it holds nothing there; 0 for a null tree.
  static int btDowngradeRange(BRTree* tree, uint64_t start, uint64_t end, int mode, int holder,
                              uint32_t* counter);
  // Links a prepared node: 0 linked or absorbed; -1 it overlaps a range it
  // cannot be combined with (not consumed); -2 a merge's reinsertion failed.
  int btInsertNode(BRTreeNode* node, uint32_t* counter);
  // Unlinks the node overlapping node's range and returns the record that
  // left the tree, or frees it (null); null when none overlaps. The
  // counters are left alone when counter is null.
  BRTreeNode* btDeleteNode(const BRTreeNode* node, bool freeIt, uint32_t* counter);
  void btDeleteAll(uint32_t* counter);
  // 1 and the first node on the search path overlapping node's range, with
  // its parent; 0 when none.
  int btLookup(const BRTreeNode* node, BRTreeNode** found, BRTreeNode** parent);
  BRTreeNode* btMinimum(BRTreeNode* node) const;
  BRTreeNode* btSuccessor(BRTreeNode* node) const;
  void btRotateLeft(BRTreeNode* x);
  void btRotateRight(BRTreeNode* x);
  // The callback for every node overlapping [start, end], in increasing
  // order; 0.
  int btTraverse(uint64_t start, uint64_t end, BRTraverseFn fn, void* arg, int i);
  // The same, stopping with 1 after a callback that set the conflict flag.
  int btTraverseConflict(uint64_t start, uint64_t end, BRTraverseFn fn,
                         ServerPrefetchTraversalInfo_t* info, int i);
  // 0 empty; 1 one node over everything held ro; 2 the same held xw; 3 else.
  int btClassify() const;
  void btTrace() const;
  // Every node's dump line, in order.
  void btPrint() const;

  bool isEmpty() const { return btRootP == &btNil; }

  int32_t btNumRanges;
  uint32_t btIsClient;
  BRTreeNode* btRootP;
  BRTreeNode* btFastTrackP;  // the server's pending-revoke node, never linked
  BRTreeNode btNil;

 private:
  int btInternalInsert(BRTreeNode* node, BRTreeNode** linked, int second, uint32_t* counter);
  int absorb(BRTreeNode* n, BRTreeNode* node, BRTreeNode** linked, uint32_t* counter);
  // A linked node that grew or changed its holders goes in again, to meet
  // a neighbour it may now merge with (second as btInternalInsert's).
  int reinsert(BRTreeNode* p, BRTreeNode** linked, int second, uint32_t* counter);
  static BRTreeNode*& side(BRTreeNode* n, bool right);
  void rotate(BRTreeNode* x, bool left);
  void replaceInParent(BRTreeNode* old, BRTreeNode* now);
  void insertFixup(BRTreeNode* x);
  void deleteFixup(BRTreeNode* x);
  int btPrepareStack(uint64_t start, uint64_t end, int mode, int holder, int downgrade,
                     uint32_t* counter);
  int btProcessStack(uint64_t start, uint64_t end, int mode, int holder, Stack* stack,
                     int downgrade, uint32_t* counter);
  template <class Stop>
  int walk(uint64_t start, uint64_t end, BRTraverseFn fn, void* arg, int i, Stop stop);
  // A node for the slow path: the daemon stops without one.
  BRTreeNode* mustMake(uint64_t start, uint64_t end, int mode, int holder);
  void countUp(uint32_t* counter);
  void countDown(uint32_t* counter);
};

static_assert(offsetof(BRTree, btRootP) == 8 && offsetof(BRTree, btNil) == 24);
static_assert(sizeof(BRTree) == 80);
