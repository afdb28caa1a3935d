#pragma once
// A set of disks in which every disk carries a weight: the integer part of
// a disk's current weight is its number of tickets, a draw picks a ticket
// uniformly, every pick uses one up, and a disk without a whole ticket
// drops out. A refresh adds the initial weights again, so tickets left from
// the ending cycle carry over.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "stripe/StripeGroupDesc.h"

class Bitmap;
class BaseAllocMap;

class WeightedBitmap {
 public:
  ~WeightedBitmap();
  WeightedBitmap(const WeightedBitmap&) = delete;
  WeightedBitmap& operator=(const WeightedBitmap&) = delete;

  Errno AssignWeights(BaseAllocMap* map, StripeMethod method, unsigned isData);
  void RefreshWeights();
  void RefreshWeightsForSecondCycle();
  void decrementWeight(int disk);
  Errno setToZero(int disk);
  int testBit(int disk) const;
  void copyCurrentDiskmap(Bitmap* out) const;
  int numberOfOnes(const Bitmap* excluded) const;
  int findIthOneBit(int i, const Bitmap* excluded) const;
  int findRandomOneBit(const Bitmap* excluded) const;
  void display(const char* label) const;

  const Bitmap* initBase = nullptr;
  const Bitmap* allocBase = nullptr;
  Bitmap* currBase = nullptr;
  int32_t allocationCycleLength = 0;
  int32_t weightVersion = 0;
  float* init = nullptr;
  float* curr = nullptr;

 private:
  friend WeightedBitmap* newWeightedBitmap(const Bitmap*, const Bitmap*);
  friend WeightedBitmap* copyWeightedBitmap(const WeightedBitmap*);
  WeightedBitmap() = default;
  int size() const;
  bool counted(int disk, const Bitmap* excluded) const;
};

// Null when a base is null, their sizes differ, or memory is short.
WeightedBitmap* newWeightedBitmap(const Bitmap* initBase, const Bitmap* allocBase);
WeightedBitmap* copyWeightedBitmap(const WeightedBitmap* source);
