/*
 * Keeps a set of small integer ids in a tree whose top node changes its own level in place, so the
 * owner's bitmap stays the same object as the set grows and shrinks. Adding raises the top one
 * level at a time until the id fits, and removing lowers it again once a single child holds all
 * members. Lookup, search, comparison and copying walk down from the top through the child slots.
 * Each node's hbCount is the total of the members below it, and growth and collapse both rest on
 * that. A level-1 child of a level-2 bitmap stays at level 1 however few members it has.
 */
#include "lockmgr/HolderBitmap.h"

#include <cstring>

#include "classes/basic/EnumNames.h"
#include "classes/basic/LogAssert.h"
#include "lockmgr/BRSubpools.h"

namespace {

// The block sizes are powers of two, so the masks cut an id down to the first id of its block:
// 5000 gives 4864 under L0Mask and 4096 under L1Mask.
constexpr uint32_t L0Mask = ~static_cast<uint32_t>(HolderBlockIds - 1);
constexpr uint32_t L1Mask = ~static_cast<uint32_t>(HolderL1Ids - 1);

int wordOf(int id) { return (id % HolderBlockIds) / 32; }
// The lowest id of a word has the highest bit, so counting leading zeros finds the smallest
// member. Id 5000 is in word 136 / 32 = 4, at bit 31 - 8 = 23.
uint32_t bitOf(int id) { return 1u << (31 - id % 32); }
int l1Slot(int id) { return (id % HolderL1Ids) / HolderBlockIds; }
int l2Slot(int id) { return id / HolderL1Ids; }

HolderBitmap* newBitmap(int level, int base) {
  auto* b = new HolderBitmap;
  b->hbInit(level, base);
  return b;
}

}  // namespace

void* HolderBitmap::operator new(size_t size) {
  return brSubpoolAllocWaiting(brSubpools.holderBitmap, size, WaitHolderBitmapMemory,
                               "HolderBitmap operator new pause 1 sec");
}

void HolderBitmap::operator delete(void* p) { brSubpoolFree(brSubpools.holderBitmap, p); }

HolderBitmap::~HolderBitmap() {
  // The slots of a level-0 bitmap hold bits, not pointers to delete.
  if (hbLevel == 0) return;
  for (HolderBitmap*& c : hbSlots.child) {
    delete c;
    c = nullptr;
  }
}

void HolderBitmap::hbInit(int level, int base) {
  hbLevel = static_cast<uint32_t>(level);
  hbCount = 0;
  hbBase = static_cast<uint16_t>(base);
  memset(&hbSlots, 0, sizeof hbSlots);
}

// Afterwards both bitmaps name the same children, so the caller must see that only one of them
// frees them.
void HolderBitmap::takeOver(const HolderBitmap& other) {
  hbLevel = other.hbLevel;
  hbCount = other.hbCount;
  hbBase = other.hbBase;
  memcpy(&hbSlots, &other.hbSlots, sizeof hbSlots);
}

// The id must be in 0 to 16383, or l2Slot leaves the eight children. A pass either stores the id
// or changes the top and tries again: adding 5000 to {5} makes level 1 with base 0, then level 2,
// then a child in slot 2 with base 4096.
void HolderBitmap::hbAdd(int id) {
  for (;;) {
    if (hbLevel == 0) {
      if ((static_cast<uint32_t>(id) & L0Mask) == hbBase) {
        uint32_t& w = hbSlots.bits[wordOf(id)];
        if (!(w & bitOf(id))) {
          w |= bitOf(id);
          hbCount++;
        }
        return;
      }
      hbConvert0(id);
    } else if (hbLevel == 1) {
      if ((static_cast<uint32_t>(id) & L1Mask) == hbBase) {
        hbAddToL1(id);
        return;
      }
      hbConvert1(id);
    } else {
      HolderBitmap*& c = hbSlots.child[l2Slot(id)];
      if (c == nullptr) c = newBitmap(1, static_cast<int>(static_cast<uint32_t>(id) & L1Mask));
      // The two levels below have counted the id already; a duplicate returns 1 and must not raise
      // this total.
      if (c->hbAddToL1(id) == 0) hbCount++;
      return;
    }
  }
}

int HolderBitmap::hbAddToL1(int id) {
  HolderBitmap*& c = hbSlots.child[l1Slot(id)];
  if (c == nullptr) c = newBitmap(0, static_cast<int>(static_cast<uint32_t>(id) & L0Mask));
  uint32_t& w = c->hbSlots.bits[wordOf(id)];
  if (w & bitOf(id)) return 1;
  w |= bitOf(id);
  c->hbCount++;
  hbCount++;
  return 0;
}

// The new level covers the block of the old members, not that of id, so hbAdd has to test the base
// again afterwards.
void HolderBitmap::hbConvert0(int id) {
  if (hbCount == 0) {
    hbBase = static_cast<uint16_t>(static_cast<uint32_t>(id) & L0Mask);
    return;
  }
  HolderBitmap* c = new HolderBitmap;
  c->takeOver(*this);
  // Saved before hbBase is rounded down, because it gives the child's slot: base 768 becomes 0 and
  // the child goes to slot 3.
  const int oldBase = hbBase;
  hbLevel = 1;
  hbBase = static_cast<uint16_t>(static_cast<uint32_t>(oldBase) & L1Mask);
  memset(&hbSlots, 0, sizeof hbSlots);
  hbSlots.child[l1Slot(oldBase)] = c;
}

void HolderBitmap::hbConvert1(int id) {
  if (hbCount == 0) {
    hbBase = static_cast<uint16_t>(static_cast<uint32_t>(id) & L1Mask);
    return;
  }
  HolderBitmap* c = new HolderBitmap;
  c->takeOver(*this);
  const int oldBase = hbBase;
  hbLevel = 2;
  // Level 2 spans every id, so its base is 0; an old base of 4096 puts the child in slot 2.
  hbBase = 0;
  memset(&hbSlots, 0, sizeof hbSlots);
  hbSlots.child[l2Slot(oldBase)] = c;
}

bool HolderBitmap::hbIsMemberL0(int id) const {
  return (static_cast<uint32_t>(id) & L0Mask) == hbBase &&
         (hbSlots.bits[wordOf(id)] & bitOf(id)) != 0;
}

bool HolderBitmap::hbIsMemberL1(int id) const {
  if ((static_cast<uint32_t>(id) & L1Mask) != hbBase) return false;
  const HolderBitmap* c = hbSlots.child[l1Slot(id)];
  return c != nullptr && c->hbIsMemberL0(id);
}

bool HolderBitmap::hbIsMemberL2(int id) const {
  if (id < 0 || id >= HolderIdLimit) return false;
  const HolderBitmap* c = hbSlots.child[l2Slot(id)];
  return c != nullptr && c->hbIsMemberL1(id);
}

bool HolderBitmap::hbIsMember(int id) const {
  if (id < 0 || id >= HolderIdLimit) return false;
  return hbLevel == 0 ? hbIsMemberL0(id) : hbLevel == 1 ? hbIsMemberL1(id) : hbIsMemberL2(id);
}

void HolderBitmap::hbRemoveL0(int id) {
  // Nothing tests membership here: for an absent id the count would still drop and no longer match
  // the bits.
  hbSlots.bits[wordOf(id)] &= ~bitOf(id);
  hbCount--;
}

// A level-2 parent passes collapse as false, since it treats its children as level-1 bitmaps
// without checking.
void HolderBitmap::hbRemoveL1(int id, bool collapse) {
  HolderBitmap*& c = hbSlots.child[l1Slot(id)];
  c->hbRemoveL0(id);
  hbCount--;
  if (c->hbCount != 0) return;
  delete c;
  c = nullptr;
  if (!collapse) return;
  // Only the first child left needs a look: if its count is below the total, another child holds
  // the rest. An emptied bitmap finds none and stays at level 1 with its old base until hbAdd
  // moves it.
  for (HolderBitmap* s : hbSlots.child) {
    if (s == nullptr) continue;
    if (s->hbCount == hbCount) {
      // The one child left holds everything: this bitmap becomes it.
      takeOver(*s);
      delete s;  // a level-0 bitmap owns nothing
    }
    return;
  }
}

void HolderBitmap::hbRemoveL2(int id) {
  HolderBitmap*& c = hbSlots.child[l2Slot(id)];
  c->hbRemoveL1(id, false);
  hbCount--;
  if (c->hbCount != 0) return;
  delete c;
  c = nullptr;
  for (HolderBitmap* s : hbSlots.child) {
    if (s == nullptr) continue;
    if (s->hbCount != hbCount) return;
    // The remaining child was not collapsed by its own removals, so it may have a single level-0
    // child. The top then drops two levels at once, which keeps one shape for one set.
    HolderBitmap* first = nullptr;
    for (HolderBitmap* g : s->hbSlots.child)
      if (g != nullptr) {
        first = g;
        break;
      }
    if (first != nullptr && first->hbCount == s->hbCount) {
      takeOver(*first);
      delete s;  // with its children, the one copied among them
    } else {
      takeOver(*s);
      memset(&s->hbSlots, 0, sizeof s->hbSlots);  // its children are this bitmap's now
      delete s;
    }
    return;
  }
}

void HolderBitmap::hbRemove(int id) {
  if (hbLevel == 0)
    hbRemoveL0(id);
  else if (hbLevel == 1)
    hbRemoveL1(id, true);
  else
    hbRemoveL2(id);
}

int HolderBitmap::hbGetNextOneBitL0(int from) const {
  if (hbCount == 0 || from > hbBase + HolderBlockIds - 1) return -1;
  const int start = from > hbBase ? from : hbBase;
  int w = (start - hbBase) / 32;
  // Drops the ids below start. With base 0 and start 136, word 4 is masked by a shift of 8,
  // leaving ids 136 to 159.
  uint32_t v = hbSlots.bits[w] & (0xFFFFFFFFu >> (start % 32));
  for (;;) {
    // The zero test must come first, as __builtin_clz is undefined for 0.
    if (v != 0) return hbBase + w * 32 + __builtin_clz(v);
    if (++w >= 8) return -1;
    v = hbSlots.bits[w];
  }
}

int HolderBitmap::hbGetNextOneBitL1(int from) const {
  if (from > hbBase + HolderL1Ids - 1) return -1;
  const int start = from > hbBase ? from : hbBase;
  for (int s = (start - hbBase) / HolderBlockIds; s < 8; s++)
    if (const HolderBitmap* c = hbSlots.child[s]) {
      // A child may hold only ids below start, so -1 moves on to the next one, which searches from
      // its own base.
      const int r = c->hbGetNextOneBitL0(start);
      if (r >= 0) return r;
    }
  return -1;
}

int HolderBitmap::hbGetNextOneBitL2(int from) const {
  if (from < 0 || from >= HolderIdLimit) return -1;
  for (int s = l2Slot(from); s < 8; s++)
    if (const HolderBitmap* c = hbSlots.child[s]) {
      const int r = c->hbGetNextOneBitL1(from);
      if (r >= 0) return r;
    }
  return -1;
}

int HolderBitmap::hbGetNextOneBit(int from) const {
  if (from < 0) from = 0;
  return hbLevel == 0 ? hbGetNextOneBitL0(from)
                      : hbLevel == 1 ? hbGetNextOneBitL1(from) : hbGetNextOneBitL2(from);
}

bool HolderBitmap::hbCompareBitmap(const HolderBitmap& o) const {
  // Two empty bitmaps can differ here, since emptying one leaves its level and base as they were.
  if (hbLevel != o.hbLevel || hbCount != o.hbCount || hbBase != o.hbBase) return false;
  if (hbLevel == 0) return memcmp(hbSlots.bits, o.hbSlots.bits, sizeof hbSlots.bits) == 0;
  for (int s = 0; s < 8; s++) {
    const HolderBitmap* a = hbSlots.child[s];
    const HolderBitmap* b = o.hbSlots.child[s];
    if ((a == nullptr) != (b == nullptr)) return false;
    if (a != nullptr && !a->hbCompareBitmap(*b)) return false;
  }
  return true;
}

// Slots are overwritten and child counts added to hbCount, which is why the target has to start
// empty.
void HolderBitmap::hbCopyFrom(const HolderBitmap& o) {
  if (o.hbLevel == 0) {
    takeOver(o);
    return;
  }
  for (int s = 0; s < 8; s++) {
    const HolderBitmap* from = o.hbSlots.child[s];
    if (from == nullptr) continue;
    HolderBitmap* c = newBitmap(static_cast<int>(o.hbLevel) - 1, from->hbBase);
    c->hbCopyFrom(*from);
    hbSlots.child[s] = c;
    hbCount = static_cast<uint16_t>(hbCount + c->hbCount);
  }
  hbLevel = o.hbLevel;
  hbBase = o.hbBase;
}
