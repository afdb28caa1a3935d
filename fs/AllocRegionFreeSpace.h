#pragma once
// The free space of an allocation region, in subblocks: totals for data and
// metadata (whole free blocks apart from the free subblocks of partly used
// blocks), per disk, and per failure group, from which the region's fill
// levels and failure-group masks come. Data counts only whole free blocks;
// metadata can use fragments too. The record's operations run under the
// map's "SGAllocMap alloc" mutex.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/AllocMsgs.h"

// What the record needs to know of a file system's disk.
struct AllocDiskInfo {
  int32_t status;        // DiskStatus: 1 NotInUse, 2 InUse, 11 Replacement
  bool holdsData;
  bool holdsMeta;
  int32_t failureGroup;
};
class AllocDiskTable {
 public:
  virtual ~AllocDiskTable() = default;
  virtual int32_t nDisks() const = 0;
  // Disk i (0 <= i < nDisks()).
  virtual AllocDiskInfo disk(int32_t i) const = 0;
};
constexpr int32_t AllocDiskNotInUse = 1;
constexpr int32_t AllocDiskInUse = 2;
constexpr int32_t AllocDiskReplacement = 11;

// A disk's space counts towards failure groups only while in use or
// replacing another; a disk holds data (metadata) usably unless NotInUse.
inline bool allocDiskEligible(const AllocDiskInfo& d) {
  return d.status == AllocDiskInUse || d.status == AllocDiskReplacement;
}
inline bool allocDiskDataUsable(const AllocDiskInfo& d) {
  return d.holdsData && d.status != AllocDiskNotInUse;
}
inline bool allocDiskMetaUsable(const AllocDiskInfo& d) {
  return d.holdsMeta && d.status != AllocDiskNotInUse;
}
// The failure group's mask bit, 0 for a negative remainder.
inline uint32_t allocFGBit(int32_t fg) {
  const int32_t g = fg % 32;
  return g < 0 ? 0 : (1u << g);
}

// The change of one disk's free subblocks after frees: whole blocks and
// fragments.
struct AllocDiskDelta {
  int32_t unfrag;
  int32_t frag;
};

struct AllocDiskFree {
  int64_t unfrag;
  int64_t frag;
};

// The fill of a region's data disks: a data disk with u whole-block free
// subblocks of a per region falls in bucket min(8u / a, 7); bucket 0 is a
// nearly full disk, 7 a nearly empty one.
struct AllocFlagsBalance {
  static int bucket(int64_t u, int64_t a);
  void add(int64_t u, int64_t a);
  // 0 balanced to 3: how many data disks lie away from the average bucket.
  int getUnbalancedValue() const;

  int32_t items = 0;
  int32_t hist[8] = {};
  int64_t free = 0;
  int64_t total = 0;
};

// Failure groups (bit = group mod 32) with disks open for data or metadata.
struct AllocMask {
  // Over the first n disks of the table: the mask of the groups of disks in
  // use that may hold data (forData) or metadata; the number of such disks.
  int32_t recomputeMaxAvail(const AllocDiskTable& disks, int32_t n, bool forData);
  uint32_t mask = 0;
};

class AllocRegionFreeSpace {
 public:
  AllocRegionFreeSpace() = default;
  ~AllocRegionFreeSpace();
  AllocRegionFreeSpace(const AllocRegionFreeSpace&) = delete;
  AllocRegionFreeSpace& operator=(const AllocRegionFreeSpace&) = delete;

  // Everything zero, the per-disk array of n entries; 12 without memory.
  Errno init(int32_t n);
  // The per-disk array grown to n entries, the new ones zero; 12.
  Errno expand(int32_t n);

  // One change on one disk: du whole-block and df fragment subblocks. 22
  // when a figure would leave its bounds: the record is then inconsistent
  // and must be recomputed.
  Errno update(const AllocDiskTable& disks, int32_t disk, bool isData, bool isMeta, int32_t du,
               int32_t df);
  Errno addFreeSpace(const AllocDiskTable& disks, const AllocRegionFreeSpace& o);
  // 22 when a figure would leave its bounds (the record part-way changed).
  Errno subFreeSpace(const AllocDiskTable& disks, const AllocRegionFreeSpace& o);
  // The masks and counts again from the per-disk array.
  void setAvailFG(const AllocDiskTable& disks);
  // One counted disk of a segment: a subblocks of its bits, u whole-block
  // and f fragment free subblocks (the per-disk array grown to the table's
  // disks beforehand).
  void addDisk(const AllocDiskInfo& d, int32_t disk, int64_t a, int64_t u, int64_t f);
  // The dump, on the dump output.
  void display() const;
  // The two records' contents exchanged, per-disk arrays included.
  void swap(AllocRegionFreeSpace& o);

  int64_t max = 0;
  int64_t data = 0;
  int64_t meta = 0;
  int64_t dataFrag = 0;
  int64_t dataUnfrag = 0;
  int64_t metaFrag = 0;
  int64_t metaUnfrag = 0;
  int32_t nDisks = 0;
  AllocDiskFree* perDisk = nullptr;
  AllocFlagsBalance balance;
  uint32_t dataFGAvail = 0;
  uint32_t metaFGAvail = 0;
  uint32_t dataFGCount[32] = {};
  uint32_t metaFGCount[32] = {};
};

// The fill levels of a region's status (bits 0-2 data, 4-6 metadata of the
// host-order value): 0 without capacity, else free * 8 / total in 32-bit
// arithmetic, at most 7, and 1 when that is 0 but something is free.
int allocFillLevel(int32_t free, int32_t total);
void allocFlagsSetDataBlocks(AllocFlags* f, int32_t free, int32_t total);
void allocFlagsSetMetaBlocks(AllocFlags* f, int32_t free, int32_t total);
