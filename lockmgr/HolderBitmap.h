#pragma once
// A set of cluster node ids 0 to 16383 in up to three levels of bitmaps: a
// level-0 bitmap covers one block of 256 ids, a level-1 bitmap eight level-0
// children (a block of 2048 ids), a level-2 bitmap eight level-1 children
// (every id). A level is added only when an id falls outside the block of a
// non-empty bitmap, and removals collapse the top as soon as one child holds
// every member, so two bitmaps of the same non-empty set have one shape.
// No lock: a bitmap is used under the serialisation of its owner (a range
// tree node or a copyset).

#include <cstddef>
#include <cstdint>

#include "classes/basic/Errno.h"

constexpr int HolderIdLimit = 16384;
constexpr int HolderBlockIds = 256;
constexpr int HolderL1Ids = 2048;

class HolderBitmap {
 public:
  // From the "HolderBitmap" subpool; while it is exhausted the caller waits
  // a second and tries again.
  static void* operator new(size_t size);
  static void operator delete(void* p);
  HolderBitmap() { hbInit(0, 0); }
  // Destroys and frees every child.
  ~HolderBitmap();
  HolderBitmap(const HolderBitmap&) = delete;
  HolderBitmap& operator=(const HolderBitmap&) = delete;

  void hbInit(int level, int base);
  // Adding a member changes nothing.
  void hbAdd(int id);
  // A level-1 bitmap whose block holds id: 0 when added, 1 when a member.
  int hbAddToL1(int id);
  // One level up, or only a new base while empty.
  void hbConvert0(int id);
  void hbConvert1(int id);

  bool hbIsMemberL0(int id) const;
  bool hbIsMemberL1(int id) const;
  bool hbIsMemberL2(int id) const;
  bool hbIsMember(int id) const;
  // id must be a member.
  void hbRemoveL0(int id);
  void hbRemoveL1(int id, bool collapse);
  void hbRemoveL2(int id);
  // By the level, collapsing at level 1.
  void hbRemove(int id);
  // The smallest member at least from, or -1.
  int hbGetNextOneBitL0(int from) const;
  int hbGetNextOneBitL1(int from) const;
  int hbGetNextOneBitL2(int from) const;
  int hbGetNextOneBit(int from) const;
  bool hbCompareBitmap(const HolderBitmap& other) const;
  // This bitmap, freshly initialised and empty, becomes a deep copy.
  void hbCopyFrom(const HolderBitmap& other);

  uint32_t hbLevel;
  uint16_t hbCount;
  uint16_t hbBase;
  union {
    uint32_t bits[8];          // level 0: id i is bit 31 - i % 32 of word i % 256 / 32
    HolderBitmap* child[8];    // levels 1 and 2
  } hbSlots;

 private:
  // Takes over other's content as it stands (no copy of children).
  void takeOver(const HolderBitmap& other);
};

static_assert(offsetof(HolderBitmap, hbCount) == 4 && offsetof(HolderBitmap, hbBase) == 6);
static_assert(offsetof(HolderBitmap, hbSlots) == 8 && sizeof(HolderBitmap) == 72);
