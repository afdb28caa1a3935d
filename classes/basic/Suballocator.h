#pragma once
// Free and used subblocks in chunks of 32, with an index beside the chunk
// masks that finds a chunk with a free run of 1 to 32 subblocks without
// scanning them all: a binary tree of summary masks (type 0) or one doubly
// linked list per longest free run (any other type). A chunk mask is stored
// big-endian; bit 31 - k of its value is subblock k, 1 = free.
//
// BaseSuballocator holds the geometry and works on an area handed to every
// call (for the block allocation map, a disk's section of a segment buffer,
// written to disk as it stands); Suballocator adds an area of its own. The
// area's contents come from disk: every walk is bounded by nChunks and every
// link is range-checked before it is followed. No lock: the area's owner
// serialises every call.

#include <cstdint>

#include "classes/basic/Errno.h"

using SuballocData = uint8_t;

// Set by allocHere.
struct defragAllocResults {
  enum : int32_t { NoRoom = 2, Later = 1, AtPlace = 3 };
  int32_t outcome;
  uint32_t chunkStatus;   // host order
  int32_t subblockNo;
  int32_t offsetInChunk;
};

class BaseSuballocator {
 public:
  enum : uint32_t { SummaryTree = 0, RunLists = 1 };
  static constexpr int MaxChunks = 65535;
  static constexpr int MaxSubSize = MaxChunks * 32;
  static constexpr int MaxRows = 18;
  static constexpr int RunListHeads = 34;
  static constexpr int RunListHeadBytes = 2 * RunListHeads;
  static constexpr int RunListChunkBytes = 8;
  static constexpr uint16_t NoChunk = 0xFFFF;

  // Sets the fields and the tree geometry. A subSize outside 0..MaxSubSize
  // (which callers refuse before) gets no tree rows.
  void subInit(int subSize, uint32_t type, int dataOffset);
  // The bytes the index and the chunk masks need from dataOffset.
  int areaBytes() const;

  Errno reinit(bool randomize, SuballocData* area) const;
  // The first subblock of n (1..32) free in one chunk, now in use, or: -1 no
  // room; -2 to -5 a damaged index.
  int subAlloc(int n, SuballocData* area, int* unfragDelta, int* fragDelta) const;
  Errno subDealloc(int first, int n, SuballocData* area, int* unfragDelta, int* fragDelta) const;
  Errno markInUse(int first, int n, SuballocData* area, int* unfragDelta, int* fragDelta) const;
  Errno markFree(int first, int n, SuballocData* area) const;
  int allocHere(int first, int n, SuballocData* area, defragAllocResults* res, int* unfragDelta,
                int* fragDelta) const;
  Errno testSubblock(int s, const SuballocData* area, int* bit) const;
  uint32_t getStatus(int chunk, const SuballocData* area) const;
  void setStatus(int chunk, uint32_t mask, SuballocData* area) const;
  int getTotalUnfragmentedSpace(const SuballocData* area) const;
  int getTotalFragmentedSpace(const SuballocData* area) const;
  void getTotalFreeSpace(const SuballocData* area, int* unfrag, int* frag) const;
  int nmostFree(int n, const SuballocData* area, uint16_t* chunks, uint32_t* masks) const;
  Errno checkStructure(const SuballocData* area) const;
  void repairStructure(SuballocData* area) const;
  void updateIndex(int chunk, int oldRun, int newRun, SuballocData* area) const;
  void display(const SuballocData* area, int target, bool allChunks) const;
  // The fixed fields on a dump target.
  void displayFixed(int target) const;

  int32_t subSize;
  int32_t nChunks;
  uint32_t type;
  int32_t dataOffset;
  int32_t nRows;
  int32_t rowLen[MaxRows];
  int32_t rowOff[MaxRows];

 private:
  enum MarkKind { MarkUsed, MarkFreeBits };
  Errno markRange(int first, int n, SuballocData* area, MarkKind kind, bool allowTail,
                  int* unfragDelta, int* fragDelta) const;
  int treeAlloc(int n, SuballocData* area, int* unfragDelta, int* fragDelta) const;
  int listAlloc(int n, SuballocData* area, int* unfragDelta, int* fragDelta) const;
  uint32_t treeNodeValue(int row, int i, const SuballocData* area) const;
};
static_assert(sizeof(BaseSuballocator) == 164);

class Suballocator : public BaseSuballocator {
 public:
  // A null area gets one of its own, made wholly free (areaP stays null
  // when it cannot be had); a caller's area is taken as it stands.
  Suballocator(int subSize, uint32_t type, SuballocData* area);
  ~Suballocator();
  Suballocator(const Suballocator&) = delete;
  Suballocator& operator=(const Suballocator&) = delete;
  // Null for a subSize above MaxSubSize or without memory.
  static Suballocator* newSuballocator(int subSize, uint32_t type, SuballocData* area);

  int32_t ownsData;
  SuballocData* areaP;
};
