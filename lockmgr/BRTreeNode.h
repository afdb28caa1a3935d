#pragma once
// One range of a byte-range tree and the nodes that hold it: nobody, one
// node in xw, or one or more nodes in ro. A ro set is kept as one node id
// in the tree node, as a list of up to seven ids, or as a holder bitmap
// beyond that; a full list becomes a bitmap when an eighth id comes, and a
// bitmap becomes a list again only at four, so that a set that hovers
// around the limit does not change form at every step. A node is changed
// only under the serialisation of its tree (BRTree.h).

#include <cstddef>
#include <cstdint>

#include "lockmgr/HolderBitmap.h"

// Up to seven ids in the order they came; a removal moves the last id into
// the freed place. From the "HolderList" subpool, waiting while it is full.
struct HolderList {
  static void* operator new(size_t size);
  static void operator delete(void* p);
  uint16_t count;
  int16_t ids[7];
};
static_assert(sizeof(HolderList) == 16);

constexpr int HolderListMax = 7;
// A bitmap that shrinks to this many members becomes a list again.
constexpr int HolderListFromBitmap = 4;

enum BTNKind : uint8_t {
  BTN_NONE = 0,       // nl
  BTN_XW = 1,         // xw, one node
  BTN_RO = 2,         // ro, one node
  BTN_RO_LIST = 3,    // ro, a list
  BTN_RO_BITMAP = 4,  // ro, a bitmap
};

class BRTreeNode {
 public:
  // A node of the client or server node subpool, or null when it is empty;
  // destroy frees its holder storage and then the node.
  static BRTreeNode* make(uint64_t start, uint64_t end, int mode, int holder, unsigned isClient);
  static void destroy(BRTreeNode* node);

  // Mode 0 nl, 1 ro, 2 xw; holder -1 for none.
  BRTreeNode(uint64_t start, uint64_t end, int mode, int holder, unsigned isClient);
  ~BRTreeNode() { freeHolders(); }
  BRTreeNode(const BRTreeNode&) = delete;
  BRTreeNode& operator=(const BRTreeNode&) = delete;

  // The byte-range mode of node id here: 2 xw, 1 ro, 0 none.
  int btnGetMode(int id) const;
  void btnAddHolder(int mode, int id);
  // id must be a holder.
  void btnRemoveHolder(int mode, int id);
  void btnMergeROHolders(const BRTreeNode& other);
  // The next ro holder after *cursor (start with 0), or -1.
  void btnNextROHolder(int* cursor, int* id) const;
  void btnSetRangeAndCopyHoldersFrom(uint64_t start, uint64_t end, const BRTreeNode& source);
  bool btnIsSameModeAndHolders(const BRTreeNode& other) const;
  bool btnOverlaps(const BRTreeNode& other) const {
    return btnEnd >= other.btnStart && btnStart <= other.btnEnd;
  }
  // The number of holders.
  int btnHolderCount() const;
  void btnTrace() const;
  // One line (or more, for many holders) of the dump output; links to nil
  // are left out.
  void btnPrint(const BRTreeNode* nil) const;

  uint64_t btnStart;
  uint64_t btnEnd;  // all ones: to the end of the file
  BRTreeNode* btnParentP;
  BRTreeNode* btnRightP;
  BRTreeNode* btnLeftP;
  union {
    int32_t id;  // the single kinds; -1 without holder
    HolderList* list;
    HolderBitmap* bitmap;
  } btnHolder;
  uint8_t btnKind;
  uint8_t btnColour;  // 1 red, 0 black
  uint8_t btnIsClient;

 private:
  void freeHolders();
};

static_assert(offsetof(BRTreeNode, btnParentP) == 16 && offsetof(BRTreeNode, btnHolder) == 40);
static_assert(offsetof(BRTreeNode, btnKind) == 48 && sizeof(BRTreeNode) == 56);


// The client's coverage test, a callback of BRTree::btTraverse: walks the
// local node's covering ranges in increasing order.
struct ClientCachedRangeInfo {
  uint64_t cursor;  // the first offset not yet known to be covered
  uint64_t end;     // the range's end
  int32_t mode;     // the mode required
  int16_t localNode;
  uint32_t visited;
  uint64_t lastEnd;  // the end of the last covering node
};
void btnCheckClientCachedRange(BRTreeNode* node, void* info, int);
