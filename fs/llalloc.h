#pragma once
// The format-time allocation map: while a file system is being laid out
// there is no block allocation map on disk yet, but its system files need
// blocks. Each disk hands out space from its usable extent in chunks of one
// full block (32 subblocks), from the middle of the disk outward, and keeps
// the free tails of partly used chunks for the next small allocations. The
// block allocation map is later formatted from the range handed out and
// from those tails (getSectorRangeInUse, getNextHole).

#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/fileAlloc.h"

class Bitmap;

struct HoleInfo {
  int64_t chunk;
  HoleInfo* next;
};

class DiskAllocInfo {
 public:
  static constexpr int ChunkSize = 32;

  // 28 when no chunk is left on either side and no tail is large enough;
  // 12 without memory.
  Errno alloc(int n, int64_t* subblock);

  int64_t firstSubblock = 0;
  int64_t lastSubblock = 0;
  int32_t sectorOffset = 0;
  int64_t firstChunk = 0;
  int64_t endChunk = 0;
  int64_t lowNext = 0;
  int64_t highNext = 0;
  // List k: chunks handed out whose last k subblocks are free.
  HoleInfo* holeLists[ChunkSize] = {};
  bool lowSideNext = true;
};

class LLAllocMap final : public BaseAllocMap {
 public:
  LLAllocMap(int nDisks, int subblocksPerFullBlock, int sectorsPerSubblock, Errno* err);
  ~LLAllocMap();
  LLAllocMap(const LLAllocMap&) = delete;
  LLAllocMap& operator=(const LLAllocMap&) = delete;

  void setDiskExtents(int diskIndex, long long firstSubblock, long long lastSubblock,
                      int sectorOffset);

  Errno allocReplica(const fsDiskAddr& da, int diskIndex, int nSubblocks, unsigned isData,
                     DiskAddr96* out, long long* hint) override;
  Errno allocRestricted(int diskIndex, int nSubblocks, unsigned isData, DiskAddr96* out,
                        long long* hint) override;
  Errno dealloc(const fsDiskAddr&, long long, int) override { return E_OK; }
  int isFileSystemAlmostFull(unsigned, unsigned) const override { return 0; }
  int isDiskAlmostFull(int) const override { return 0; }
  int64_t getDiskFreeSpace(int) override { return INT64_MAX; }
  int64_t getDiskSubblocks(int) const override { return INT64_MAX; }
  Errno getAllocWeights(StripeMethod method, unsigned isData, float* weights,
                        int* weightVersion) override;
  Bitmap* getAllocDisksBitmapP() const override { return disksBitmap; }
  Errno resetAllocDisksBitmap() override { return E_OK; }
  Errno setAllocDisksBitmap(int diskIndex, unsigned on, int) override;

  void getSectorRangeInUse(int diskIndex, long long* firstSector, long long* nSectors) const;
  // Iterator over the free tails: start with *freeCount 0 and *hole null;
  // 2 at the end.
  Errno getNextHole(int diskIndex, int* freeCount, HoleInfo** hole, long long* sector,
                    long long* nSectors) const;

  // A copy on diskIndex; 28 for a disk outside the map, which a stripe
  // method that found no disk asks for.
  Errno alloc(int diskIndex, int nSubblocks, DiskAddr96* out);

  int32_t nDisks;
  int32_t subblocksPerFullBlock;
  int32_t sectorsPerSubblock;
  DiskAllocInfo* disks = nullptr;
  Bitmap* disksBitmap = nullptr;
};
