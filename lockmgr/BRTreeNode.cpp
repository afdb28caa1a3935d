/*
 * Keeps the holders of one byte range in one of four forms: none, a single id held ro or xw, a
 * short ro list, or an ro bitmap. btnKind tells how to read the holder word, which the id and both
 * pointers share, so the two must change together. A node owns its list or bitmap, and copies
 * duplicate it. Adding and removing holders move a node between the forms, and the comparison sees
 * through them, so the tree can merge neighbours whose equal sets are stored differently.
 */
#include "lockmgr/BRTreeNode.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "classes/basic/DumpOutput.h"
#include "classes/basic/EnumNames.h"
#include "classes/basic/Trace.h"
#include "lockmgr/BRSubpools.h"
#include "lockmgr/ClientToken.h"

namespace {

StorageSubpool* nodePool(unsigned isClient) {
  return isClient ? brSubpools.clientNode : brSubpools.serverNode;
}

// A dump names a holder by its node id in the token domain.
const char* nameOf(int id, char* buf, size_t size) {
  snprintf(buf, size, "%d", id);
  return buf;
}

bool inList(const HolderList* l, int id) {
  for (int i = 0; i < l->count; i++)
    if (l->ids[i] == id) return true;
  return false;
}

// The comparison of two holder sets by their kinds: 0 different, 1 same,
// 2 equal holder words, 3 equal lists, 4 a list against a bitmap, 5 a
// bitmap against a list, 6 equal bitmaps.
constexpr uint8_t btnHowCompareHolders[5][5] = {
    {1, 0, 0, 0, 0}, {0, 2, 0, 0, 0}, {0, 0, 2, 0, 0}, {0, 0, 0, 3, 4}, {0, 0, 0, 5, 6}};

// With equal counts and distinct list ids, finding every id in the bitmap proves the sets equal;
// no pass over the bitmap is needed.
bool listInBitmap(const HolderList* l, const HolderBitmap* b) {
  if (l->count != b->hbCount) return false;
  for (int i = 0; i < l->count; i++)
    if (!b->hbIsMember(l->ids[i])) return false;
  return true;
}

}  // namespace

// Does not return null: the daemon waits for a free object and the module's build ends in an
// assertion. That is why the code below uses a new list unchecked, and why adding, removing or
// copying holders can sleep.
void* HolderList::operator new(size_t size) {
  return brSubpoolAllocWaiting(brSubpools.holderList, size, WaitHolderListMemory,
                               "HolderList operator new pause 1 sec");
}

void HolderList::operator delete(void* p) { brSubpoolFree(brSubpools.holderList, p); }

BRTreeNode* BRTreeNode::make(uint64_t start, uint64_t end, int mode, int holder, unsigned isClient) {
  void* p = brSubpoolAlloc(nodePool(isClient));
  return p != nullptr ? new (p) BRTreeNode(start, end, mode, holder, isClient) : nullptr;
}

void BRTreeNode::destroy(BRTreeNode* node) {
  // The pool is picked before the destructor runs, because btnIsClient must not be read from the
  // node afterwards.
  StorageSubpool* sp = nodePool(node->btnIsClient);
  node->~BRTreeNode();
  brSubpoolFree(sp, node);
}

// Mode nl gives kind BTN_NONE and id -1 whatever holder is passed. The tree's btNil is built here
// too, and the rebalancing relies on the colour 0 (black) it gets.
BRTreeNode::BRTreeNode(uint64_t start, uint64_t end, int mode, int holder, unsigned isClient)
    : btnStart(start),
      btnEnd(end),
      btnParentP(nullptr),
      btnRightP(nullptr),
      btnLeftP(nullptr),
      btnKind(BTN_NONE),
      btnColour(0),
      btnIsClient(isClient ? 1 : 0) {
  btnHolder.bitmap = nullptr;
  btnHolder.id = mode == brNL ? -1 : holder;
  if (mode == brRO) btnKind = BTN_RO;
  if (mode == brXW) btnKind = BTN_XW;
}

// A single holder owns no storage, so its kind and id are left for the caller to overwrite. After
// a list or bitmap is freed the node is reset to BTN_NONE, so a second call frees nothing.
void BRTreeNode::freeHolders() {
  if (btnKind == BTN_RO_LIST)
    delete btnHolder.list;
  else if (btnKind == BTN_RO_BITMAP)
    delete btnHolder.bitmap;
  else
    return;
  btnHolder.bitmap = nullptr;
  btnHolder.id = -1;
  btnKind = BTN_NONE;
}

int BRTreeNode::btnGetMode(int id) const {
  switch (btnKind) {
    case BTN_XW:
      return btnHolder.id == id ? brXW : brNL;
    case BTN_RO:
      return btnHolder.id == id ? brRO : brNL;
    case BTN_RO_LIST:
      return inList(btnHolder.list, id) ? brRO : brNL;
    case BTN_RO_BITMAP:
      return btnHolder.bitmap->hbIsMember(id) ? brRO : brNL;
    default:
      return brNL;
  }
}

// On a node that already has holders mode is not looked at: raising a lone ro holder to xw takes a
// btnRemoveHolder first, as BRTree::absorb does. Ids are stored in lists as int16_t and have to
// fit, or inList would not find them again.
void BRTreeNode::btnAddHolder(int mode, int id) {
  switch (btnKind) {
    case BTN_NONE:
      btnHolder.id = id;
      btnKind = mode == brXW ? BTN_XW : BTN_RO;
      return;
    case BTN_XW:
      return;  // callers remove the single xw holder first
    case BTN_RO: {
      if (btnHolder.id == id) return;
      auto* l = new HolderList;
      l->count = 2;
      l->ids[0] = static_cast<int16_t>(btnHolder.id);
      l->ids[1] = static_cast<int16_t>(id);
      btnHolder.list = l;
      btnKind = BTN_RO_LIST;
      return;
    }
    case BTN_RO_LIST: {
      HolderList* l = btnHolder.list;
      if (l->count >= HolderListMax) {
        // Even when id is one of them: the eighth add makes the bitmap.
        auto* b = new HolderBitmap;
        for (int i = 0; i < l->count; i++) b->hbAdd(l->ids[i]);
        b->hbAdd(id);
        delete l;
        btnHolder.bitmap = b;
        btnKind = BTN_RO_BITMAP;
        return;
      }
      if (!inList(l, id)) l->ids[l->count++] = static_cast<int16_t>(id);
      return;
    }
    case BTN_RO_BITMAP:
      btnHolder.bitmap->hbAdd(id);
      return;
  }
}

// For a single holder the id is not compared, so the caller must already know that it is the one
// held; absorb checks this before it calls.
void BRTreeNode::btnRemoveHolder(int, int id) {
  switch (btnKind) {
    case BTN_XW:
    case BTN_RO:
      btnHolder.id = -1;
      btnKind = BTN_NONE;
      return;
    case BTN_RO_LIST: {
      HolderList* l = btnHolder.list;
      for (int i = 0; i < l->count; i++) {
        if (l->ids[i] != id) continue;
        // The last id fills the hole, so a list has no fixed order. Removing 3 from {3, 5, 8}
        // leaves {8, 5}.
        l->ids[i] = l->ids[l->count - 1];
        l->count--;
        break;
      }
      // A list of one goes back to the single form, because the comparison table calls BTN_RO and
      // BTN_RO_LIST different without looking at ids.
      if (l->count == 1) {
        const int last = l->ids[0];
        delete l;
        btnHolder.id = last;
        btnKind = BTN_RO;
      }
      return;
    }
    case BTN_RO_BITMAP: {
      HolderBitmap* b = btnHolder.bitmap;
      b->hbRemove(id);
      // HolderListFromBitmap must not exceed what a HolderList can hold, since the copy loop below
      // has no bound of its own.
      if (b->hbCount > HolderListFromBitmap) return;
      auto* l = new HolderList;
      l->count = 0;
      for (int m = b->hbGetNextOneBit(0); m >= 0; m = b->hbGetNextOneBit(m + 1))
        l->ids[l->count++] = static_cast<int16_t>(m);
      delete b;
      btnHolder.list = l;
      btnKind = BTN_RO_LIST;
      return;
    }
    default:
      return;
  }
}

// The other node must not be this one, as an add can replace the list being walked. Merging the
// list {4, 3} into a node held ro by 3 first makes the list {3, 4}; the second add then finds 3
// present.
void BRTreeNode::btnMergeROHolders(const BRTreeNode& other) {
  int cursor = 0, id;
  for (other.btnNextROHolder(&cursor, &id); id >= 0; other.btnNextROHolder(&cursor, &id))
    btnAddHolder(brRO, id);
}

// Start with a cursor of 0 and stop at id -1. The cursor is a done flag for a single holder, an
// index for a list and the next bit to look at for a bitmap: members 2 and 9 leave it at 3, then
// 10. The node must not change between calls. An xw holder is not reported.
void BRTreeNode::btnNextROHolder(int* cursor, int* id) const {
  *id = -1;
  switch (btnKind) {
    case BTN_RO:
      if (*cursor == 0) {
        *id = btnHolder.id;
        *cursor = 1;
      }
      return;
    case BTN_RO_LIST:
      if (*cursor < btnHolder.list->count) *id = btnHolder.list->ids[(*cursor)++];
      return;
    case BTN_RO_BITMAP: {
      const int m = btnHolder.bitmap->hbGetNextOneBit(*cursor);
      if (m >= 0) {
        *id = m;
        *cursor = m + 1;
      }
      return;
    }
    default:
      return;
  }
}

// The source must be another node, since this one's holders are freed first. Links, colour and
// btnIsClient stay as they are, which lets btDeleteNode move a successor's contents into a node
// that keeps its place in the tree.
void BRTreeNode::btnSetRangeAndCopyHoldersFrom(uint64_t start, uint64_t end, const BRTreeNode& src) {
  freeHolders();
  btnStart = start;
  btnEnd = end;
  btnKind = src.btnKind;
  switch (src.btnKind) {
    case BTN_RO_LIST: {
      auto* l = new HolderList;
      *l = *src.btnHolder.list;
      btnHolder.list = l;
      return;
    }
    case BTN_RO_BITMAP: {
      auto* b = new HolderBitmap;
      b->hbCopyFrom(*src.btnHolder.bitmap);
      btnHolder.bitmap = b;
      return;
    }
    case BTN_NONE:
      btnHolder.id = -1;
      return;
    default:
      btnHolder.id = src.btnHolder.id;
      return;
  }
}

bool BRTreeNode::btnIsSameModeAndHolders(const BRTreeNode& o) const {
  // Larger kinds would index outside the 5 by 5 table.
  if (btnKind > BTN_RO_BITMAP || o.btnKind > BTN_RO_BITMAP) return false;
  switch (btnHowCompareHolders[btnKind][o.btnKind]) {
    case 1:
      return true;
    case 2:
      return btnHolder.id == o.btnHolder.id;
    case 3: {
      const HolderList* a = btnHolder.list;
      // Lists hold no duplicates, so equal counts and a one-way search are enough, in whatever
      // order the ids stand.
      if (a->count != o.btnHolder.list->count) return false;
      for (int i = 0; i < a->count; i++)
        if (!inList(o.btnHolder.list, a->ids[i])) return false;
      return true;
    }
    // One set can exist in both forms: adding a present id to a full list turns it into a bitmap
    // with the same members.
    case 4:
      return listInBitmap(btnHolder.list, o.btnHolder.bitmap);
    case 5:
      return listInBitmap(o.btnHolder.list, btnHolder.bitmap);
    case 6:
      return btnHolder.bitmap->hbCompareBitmap(*o.btnHolder.bitmap);
    default:
      return false;
  }
}

int BRTreeNode::btnHolderCount() const {
  switch (btnKind) {
    case BTN_XW:
    case BTN_RO:
      return 1;
    case BTN_RO_LIST:
      return btnHolder.list->count;
    case BTN_RO_BITMAP:
      return btnHolder.bitmap->hbCount;
    default:
      return 0;
  }
}

void BRTreeNode::btnTrace() const {
  if (!traceOn(TRC_TM, 4)) return;
  char end[24];
  if (btnEnd == ByteRangeInf)
    snprintf(end, sizeof end, "INF]");
  else
    snprintf(end, sizeof end, "%llX]", static_cast<unsigned long long>(btnEnd));
  _XTrace(TRC_BTN_NODE, "%08lX: %s P %08lX L %08lX R %08lX [%llX,%s kind %d holders %d",
          reinterpret_cast<unsigned long>(this), btnColour == 1 ? "RED" : "BLK",
          reinterpret_cast<unsigned long>(btnParentP), reinterpret_cast<unsigned long>(btnLeftP),
          reinterpret_cast<unsigned long>(btnRightP), static_cast<unsigned long long>(btnStart), end,
          btnKind, btnHolderCount());
}

void BRTreeNode::btnPrint(const BRTreeNode* nil) const {
  dprintf("          %08lX: %s", reinterpret_cast<unsigned long>(this),
          btnColour == 1 ? "RED " : btnColour == 0 ? "BLK " : "--- ");
  const struct {
    const char* tag;
    const BRTreeNode* link;
  } links[] = {{"P", btnParentP}, {"L", btnLeftP}, {"R", btnRightP}};
  for (const auto& l : links) {
    // btNil spans [0, 0], so a link to a node with that range is left out even when it is not the
    // nil passed in.
    if (l.link == nullptr || l.link == nil || (l.link->btnStart == 0 && l.link->btnEnd == 0)) continue;
    dprintf("%s %lX (%lX) ", l.tag, reinterpret_cast<unsigned long>(l.link),
            static_cast<unsigned long>(l.link->btnStart));
  }
  dprintf("[%llX,", static_cast<unsigned long long>(btnStart));
  if (btnEnd == ByteRangeInf)
    dprintf("INF] ");
  else
    dprintf("%llX] ", static_cast<unsigned long long>(btnEnd));
  char name[32];
  switch (btnKind) {
    case BTN_NONE:
      dprintf("mode NL");
      break;
    case BTN_XW:
      dprintf("mode XW node %s", nameOf(btnHolder.id, name, sizeof name));
      break;
    case BTN_RO:
      dprintf("mode RO node %s", nameOf(btnHolder.id, name, sizeof name));
      break;
    default: {
      const bool list = btnKind == BTN_RO_LIST;
      dprintf(list ? "mode RO list 0x%lX %d nodes:" : "mode RO bitmap 0x%lX %d nodes:",
              reinterpret_cast<unsigned long>(btnHolder.list), btnHolderCount());
      int cursor = 0, id, n = 0;
      for (btnNextROHolder(&cursor, &id); id >= 0; btnNextROHolder(&cursor, &id), n++) {
        // Four names fit on the first line and eight on each later one: 14 holders print as 4, 8
        // and 2.
        if (n == 4 || (n > 4 && (n - 4) % 8 == 0)) dprintf("\n           ");
        dprintf(" %s", nameOf(id, name, sizeof name));
      }
      break;
    }
  }
  dprintf("\n");
}

// Needs the nodes in increasing order, as btTraverse gives them. The cursor is the first byte not
// yet known to be covered, and it stops for good at the first gap or too low mode. From cursor
// 100, a node [0, 199] held high enough moves it to 200; if the next node starts at 300, it and
// all later ones leave the cursor there.
void btnCheckClientCachedRange(BRTreeNode* node, void* arg, int) {
  auto* info = static_cast<ClientCachedRangeInfo*>(arg);
  info->visited++;
  if (node->btnStart > info->cursor) return;  // a gap before it
  if (node->btnGetMode(info->localNode) < info->mode) return;
  info->lastEnd = node->btnEnd;
  // Nothing follows ByteRangeInf, so the cursor stays on it instead of stepping past the end.
  info->cursor = node->btnEnd == ByteRangeInf ? node->btnEnd : node->btnEnd + 1;
}
