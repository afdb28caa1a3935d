#pragma once
// Block placement of one file system: the allocation-map interface that the
// file allocator takes space through (BaseAllocMap), the file system as the
// allocator and its stripe method read it (AllocSGView), and the per-file
// allocator itself (FileAllocator), which asks its stripe method for a disk
// per copy, allocates through the map, checks the outcome against the
// file's replication and the disk configuration, and rebuilds itself when
// the configuration changed.
//
// Lock order: an allocator's mutex ("File allocator"), then the file
// system's descriptor mutex, which is dropped around every call into the
// allocation map.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/fsDiskAddr.h"
#include "stripe/SGLocks.h"
#include "stripe/StripeGroupDesc.h"
#include "tasking/sync/LockRanks.h"

class Bitmap;
class BaseStripeMethod;
class SGPanicState;
struct SGAllocatorCounts;

// A file system's allocation map as the allocator uses it. The slots are
// those of every map: the block allocation map of a mounted file system and
// the format-time map (fs/llalloc.h).
class BaseAllocMap {
 public:
  // One further copy of da on diskIndex (-1: the map chooses): 28 no space,
  // 252 too hard, 223 the disk is not available for allocation.
  virtual Errno allocReplica(const fsDiskAddr& da, int diskIndex, int nSubblocks, unsigned isData,
                             DiskAddr96* out, long long* hint) = 0;
  // A block on exactly that disk.
  virtual Errno allocRestricted(int diskIndex, int nSubblocks, unsigned isData, DiskAddr96* out,
                                long long* hint) = 0;
  // Frees every copy of da.
  virtual Errno dealloc(const fsDiskAddr& da, long long, int) = 0;
  virtual int isFileSystemAlmostFull(unsigned, unsigned) const = 0;
  virtual int isDiskAlmostFull(int diskIndex) const = 0;
  virtual int64_t getDiskFreeSpace(int diskIndex) = 0;
  virtual int64_t getDiskSubblocks(int diskIndex) const = 0;
  // One weight per disk (fs/WeightedBitmap.h).
  virtual Errno getAllocWeights(StripeMethod method, unsigned isData, float* weights,
                                int* weightVersion) = 0;
  // The disks open for allocation.
  virtual Bitmap* getAllocDisksBitmapP() const = 0;
  virtual Errno resetAllocDisksBitmap() = 0;
  virtual Errno setAllocDisksBitmap(int diskIndex, unsigned on, int) = 0;

 protected:
  ~BaseAllocMap() = default;
};

// The file system as placement reads it: its descriptor with the derived
// disk bitmaps and failure groups, the mutex that guards it, its panic mark
// and its restripe counters. The configuration an allocator snapshots is the
// descriptor's disk-configuration version, its disk-data version and its
// number of disk slots.
class AllocSGView {
 public:
  AllocSGView(StripeGroupDesc* desc, SGDescMutex* mutex, const SGPanicState* panic,
              SGAllocatorCounts* counts)
      : desc_(desc), mutex_(mutex), panic_(panic), counts_(counts) {}

  void lock() { mutex_->acquire(); }
  void unlock() { mutex_->release(); }

  int32_t changeCount() const { return desc_->diskConfigVersion; }
  int32_t dataVersion() const { return desc_->diskDataVersion; }
  int nDisks() const { return desc_->nDiskDataItems; }
  int nFailureGroups() const { return desc_->nFailureGroups; }
  // -1 for a slot without a record.
  int failureGroupOf(int disk) const;
  // Null outside the groups.
  const Bitmap* failureGroupDisks(int fg) const;
  Bitmap* dataDisks() const { return desc_->dataDisksBitmapP; }
  Bitmap* metadataDisks() const { return desc_->metadataDisksBitmapP; }
  // The most copies of data (isData) or metadata its failure groups allow.
  int copyLimit(unsigned isData) const;
  // Status InUse or Replacement.
  bool diskAvailableForAlloc(int disk) const;
  // Availability OK.
  bool diskAvailabilityOK(int disk) const;
  bool isPanicked() const;
  // The disk's size in full blocks, 0 without a record.
  int64_t diskSizeFigure(int disk) const;

  enum RestripeCount { RestripeCreate, RestripeReset, RestripeDelete, RestripeNoDisk };
  void countRestripe(RestripeCount which);

  StripeGroupDesc* desc() const { return desc_; }

 private:
  StripeGroupDesc* desc_;
  SGDescMutex* mutex_;
  const SGPanicState* panic_;
  SGAllocatorCounts* counts_;
};

using FileAllocatorMutex = RankedMutex<RankFileAllocator>;

// Hand-outs between two resets of a pooled allocator.
constexpr int FileAllocatorResetCount = 507;

class FileAllocator {
 public:
  ~FileAllocator();
  FileAllocator(const FileAllocator&) = delete;
  FileAllocator& operator=(const FileAllocator&) = delete;

  Errno reset(const AllocSGView& sg, unsigned isData, StripeMethod sm);
  // nCopies copies of nSubblocks; strictAlloc 0 to 2.
  Errno alloc(int nCopies, int nSubblocks, int strictAlloc, fsDiskAddr* da, long long* hint);
  Errno realloc(fsDiskAddr old, int nCopies, int strictAlloc, int seqLen, fsDiskAddr* newDa,
                long long* hint);
  void clean();
  void markInvalid();
  void dump() const;

  // Read by the stripe methods, under the file system's mutex.
  BaseAllocMap* allocMap = nullptr;
  AllocSGView sg{nullptr, nullptr, nullptr, nullptr};
  bool hasSG = false;
  FileAllocator* next = nullptr;
  FileAllocatorMutex mutex;
  int32_t used = 0;
  uint32_t isData = 0;
  int32_t nChanges = -1;
  int32_t dataVersion = -1;
  int32_t nDisks = 0;
  BaseStripeMethod* stripeMethod = nullptr;
  uint8_t* diskEffortP = nullptr;
  int32_t effort[3] = {};
  int64_t* minFreeRequired[3] = {};
  Bitmap* availDisksBitmapP = nullptr;
  Bitmap* allocDisksBitmapP = nullptr;
  Bitmap* repairDisksBitmapP = nullptr;

 private:
  friend FileAllocator* newFileAllocator(BaseAllocMap*, const AllocSGView&, StripeMethod, unsigned,
                                         int, Errno*);
  FileAllocator();
  bool configChangedM() const;
  Errno allocOneBlockM(int diskIndex, int nSubblocks, fsDiskAddr* da, long long* hint);
  // One pass of alloc / realloc under the allocator's mutex; 223 asks for a
  // reset and another pass.
  Errno allocPass(int nCopies, int nSubblocks, int strictAlloc, fsDiskAddr* da, long long* hint);
  Errno reallocPass(const fsDiskAddr& old, int nCopies, int strictAlloc, int seqLen,
                    fsDiskAddr* newDa, long long* hint);
  Errno shortOutcome(int got) const;
  void freeBlock(fsDiskAddr* da);
  Errno resetAfterChange();

  int replicaFGs[MAX_REPLICAS] = {};
};

// *err: 12 when the allocator or its stripe method cannot be made, or the
// reset's error; null then.
FileAllocator* newFileAllocator(BaseAllocMap* allocMap, const AllocSGView& sg, StripeMethod sm,
                                unsigned isData, int restrictedDisk, Errno* err);

// The least of the repair code's check that a new block can be read: 0 with
// *index -1 when a copy of da lies on a disk whose availability is OK; else
// 222 without a work bitmap; else one copy replaced by a new one outside the
// failure groups of the others (0 with its index and address), or 218.
// kind 1 data, 2 metadata. Called with no mutex of the file system held.
Errno CheckFsDaAvailability(const AllocSGView& sg, BaseAllocMap* map, const fsDiskAddr& da,
                            int kind, int flag, Bitmap** work, int* index, DiskAddr96* newAddr,
                            long long* hint);
