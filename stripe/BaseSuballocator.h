#pragma once
// The geometry of one disk's free-space bits in an allocation region: the
// number of subblocks, grouped in chunks of 32, the kind of index kept beside
// the chunk masks and, for the summary tree, its rows. Every disk record of
// a file-system descriptor carries one; it touches no area of its own.

#include <cstdint>

class BaseSuballocator {
 public:
  enum : uint32_t { SummaryTree = 0, RunLists = 1 };
  static constexpr int MaxChunks = 65535;
  static constexpr int MaxSubSize = MaxChunks * 32;
  static constexpr int MaxRows = 18;

  // Sets the fields and the tree geometry. A subSize outside 0..MaxSubSize
  // (which callers refuse before) gets no tree rows.
  void subInit(int subSize, uint32_t type, int dataOffset);
  // The fixed fields on a dump target.
  void displayFixed(int target) const;

  int32_t subSize;
  int32_t nChunks;
  uint32_t type;
  int32_t dataOffset;
  int32_t nRows;
  int32_t rowLen[MaxRows];
  int32_t rowOff[MaxRows];
};
static_assert(sizeof(BaseSuballocator) == 164);
