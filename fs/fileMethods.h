#pragma once
// Stripe methods: the placement policy of one file allocator. Each chooses
// the disk for every copy of a new block (selectDisk) and, in a restripe,
// whether a copy stays or where it moves (reselectDisk). The base class
// holds the restripe data that all methods share: per-disk fill counts and
// the move probabilities that rebalancing draws from. Every operation runs
// with the file system's descriptor mutex held (the allocator holds it).

#include <cstdint>

#include "classes/basic/Errno.h"
#include "stripe/StripeGroupDesc.h"

class Bitmap;
class FileAllocator;
class WeightedBitmap;

// The random numbers every placement draw takes (0 to 2^31 - 1), drawn
// under RandomInteger::randMutex; tests replace the source.
using PlacementRandomFn = long (*)();
extern PlacementRandomFn placementRandom;
// A uniformly random set bit of b, -1 when none (no draw then).
int placementRandomOneBit(const Bitmap* b);
// A draw in [0, 1): (random mod 2^31 - 1) / 2^31.
double placementRandomUnit();
// i is a bit of b that is set.
bool bitmapHas(const Bitmap* b, int i);
// The bitmap's display, or nullText when there is none.
void displayBitmapOr(const Bitmap* b, const char* nullText);

struct RestripeDiskData {
  int64_t alloc;   // used subblocks
  int64_t cap;     // size in subblocks
  float diskProb;  // > 0 share of its used space to move off; < 0 minus its share of toMov
  float seqProb;
};

struct RestripeData {
  int64_t totAlloc = 0;
  int64_t totCap = 0;
  int64_t toMov = 0;
  int32_t maxSeq = 0;
  int32_t curSeq = 0;
  int nDisks = 0;
  RestripeDiskData* disk = nullptr;  // nDisks records
};

class BaseStripeMethod {
 public:
  virtual Errno resetDisk() = 0;
  virtual int selectDisk(int copyIndex, int* replicaFGs) = 0;
  virtual int reselectDisk(int oldDisk, int seqLen, int copyIndex, int* replicaFGs,
                           Errno* err) = 0;
  virtual void excludeDisk(int disk) = 0;
  virtual int isRestrictedAlloc() const = 0;
  virtual StripeMethod getStripeMethod() const = 0;
  virtual void display() = 0;
  virtual ~BaseStripeMethod();

  Errno resetBaseStripeMethod(StripeMethod sm);
  Errno resetRestripeData(StripeMethod sm);
  Errno getPerDiskAllocCounts();
  Errno initDiskProbability(StripeMethod sm);
  int getRandomTargetDisk(unsigned useDiskProb, const Bitmap* candidates);
  void cleanStripeMethod();
  void displayBase() const;

  FileAllocator* fileAllocator = nullptr;
  int32_t nDisks = 0;
  RestripeData* restripeData = nullptr;

 protected:
  BaseStripeMethod() = default;
  // The disks set in a and b minus those of the failure groups named in
  // the first n entries of fgs.
  void choosableOutside(const Bitmap* a, const Bitmap* b, int n, const int* fgs, Bitmap* out) const;
  bool fgAmong(int disk, int n, const int* fgs) const;
};

// Null for a method outside the table.
BaseStripeMethod* newStripeMethod(FileAllocator* fa, StripeMethod sm, unsigned isData,
                                  int restrictedDisk);

struct rr_cycle_struct {
  int32_t nextFG = 0;
  int32_t* nextDisk = nullptr;  // nFailureGroups entries
};

class RoundRobinStripeMethod final : public BaseStripeMethod {
 public:
  ~RoundRobinStripeMethod() override;
  Errno resetDisk() override;
  int selectDisk(int copyIndex, int* replicaFGs) override;
  int reselectDisk(int oldDisk, int seqLen, int copyIndex, int* replicaFGs, Errno* err) override;
  void excludeDisk(int disk) override;
  int isRestrictedAlloc() const override { return 0; }
  StripeMethod getStripeMethod() const override { return StripeRoundRobin; }
  void display() override;

  void resetAllocationCycle(rr_cycle_struct* c, unsigned full);
  int getFirstDiskInAllocationCycle(rr_cycle_struct* c, int disk);
  int getNextDiskInAllocationCycle(rr_cycle_struct* c, unsigned full, int nUsed, int* usedFGs);

  int32_t nFailureGroups = 0;
  rr_cycle_struct cycleOriginal;
  rr_cycle_struct cycleReplica;
  Bitmap* choosableDisksBitmapP = nullptr;
  Bitmap* allocCycleBitmapP = nullptr;

 private:
  int64_t moveShare(int disk) const;
};

class RandomStripeMethod final : public BaseStripeMethod {
 public:
  ~RandomStripeMethod() override;
  Errno resetDisk() override;
  int selectDisk(int copyIndex, int* replicaFGs) override;
  int reselectDisk(int oldDisk, int seqLen, int copyIndex, int* replicaFGs, Errno* err) override;
  void excludeDisk(int) override {}
  int isRestrictedAlloc() const override { return 0; }
  StripeMethod getStripeMethod() const override { return StripeRandom; }
  void display() override;

  Bitmap* choosableDisksBitmapP = nullptr;
  Bitmap* replicaDisksBitmapP = nullptr;
};

class BalancedRandomStripeMethod final : public BaseStripeMethod {
 public:
  explicit BalancedRandomStripeMethod(StripeMethod m) : method(m) {}
  ~BalancedRandomStripeMethod() override;
  Errno resetDisk() override;
  int selectDisk(int copyIndex, int* replicaFGs) override;
  int reselectDisk(int oldDisk, int seqLen, int copyIndex, int* replicaFGs, Errno* err) override;
  void excludeDisk(int disk) override;
  int isRestrictedAlloc() const override { return 0; }
  StripeMethod getStripeMethod() const override { return method; }
  void display() override;

  StripeMethod method;
  WeightedBitmap* primaryDiskmapP = nullptr;
  WeightedBitmap* replicaDiskmapP = nullptr;
  Bitmap* tmpDisksBitmapP = nullptr;

 private:
  // tmpDisksBitmapP := the disks of the groups in the first n entries of fgs.
  void usedGroupDisks(int n, const int* fgs);
};

class RestrictedStripeMethod final : public BaseStripeMethod {
 public:
  explicit RestrictedStripeMethod(int disk) : restrictedDisk(disk) {}
  Errno resetDisk() override { return E_OK; }
  int selectDisk(int copyIndex, int* replicaFGs) override;
  int reselectDisk(int, int, int, int*, Errno* err) override {
    *err = E_OK;
    return restrictedDisk;
  }
  void excludeDisk(int) override {}
  int isRestrictedAlloc() const override { return 1; }
  StripeMethod getStripeMethod() const override { return StripeRestricted; }
  void display() override;

  int32_t restrictedDisk;
};
