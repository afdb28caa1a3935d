// Weighted disk sets for the balanced-random stripe method
// (fs/WeightedBitmap.h).

#include "fs/WeightedBitmap.h"

#include <new>

#include "classes/basic/Bitmap.h"
#include "classes/basic/DumpOutput.h"
#include "fs/fileAlloc.h"
#include "fs/fileMethods.h"

namespace {
// Picks disks at random in proportion to their weights, over cycles of allocation. The whole part
// of a disk's current weight is its number of tickets, so 2.5 counts as 2. AssignWeights loads the
// weights and starts a cycle, decrementWeight uses up one ticket at a time, and RefreshWeights
// starts the next cycle on top of what is left. Assigning, refreshing and decrementing keep a
// disk's bit in currBase clear while its current weight is below 1, and the random choice looks
// only at disks whose bit is set.
int tickets(float w) { return int(w); }
}  // namespace

// Returns null for missing bitmaps, unequal sizes or lack of memory. The two base bitmaps are
// borrowed and must outlive the object; currBase and the weight arrays belong to it. Weights start
// at zero, so no disk can be chosen before AssignWeights.
WeightedBitmap* newWeightedBitmap(const Bitmap* initBase, const Bitmap* allocBase) {
  if (initBase == nullptr || allocBase == nullptr || initBase->size != allocBase->size) return nullptr;
  auto* w = new (std::nothrow) WeightedBitmap;
  if (w == nullptr) return nullptr;
  const int n = initBase->size;
  w->initBase = initBase;
  w->allocBase = allocBase;
  w->currBase = newBitmap(n, ZeroBit);
  w->init = new (std::nothrow) float[size_t(n > 0 ? n : 1)]();
  w->curr = new (std::nothrow) float[size_t(n > 0 ? n : 1)]();
  if (w->currBase == nullptr || w->init == nullptr || w->curr == nullptr) {
    delete w;
    return nullptr;
  }
  return w;
}

// The copy has its own current bitmap and weights, so using up tickets in one leaves the other
// alone. Both still point to the same base bitmaps.
WeightedBitmap* copyWeightedBitmap(const WeightedBitmap* source) {
  if (source == nullptr) return nullptr;
  WeightedBitmap* w = newWeightedBitmap(source->initBase, source->allocBase);
  if (w == nullptr) return nullptr;
  Bitmap::COPY(source->currBase, w->currBase);
  w->allocationCycleLength = source->allocationCycleLength;
  w->weightVersion = source->weightVersion;
  for (int d = 0; d < source->size(); d++) {
    w->init[d] = source->init[d];
    w->curr[d] = source->curr[d];
  }
  return w;
}

WeightedBitmap::~WeightedBitmap() {
  delete currBase;
  delete[] init;
  delete[] curr;
}

int WeightedBitmap::size() const { return initBase != nullptr ? initBase->size : 0; }

Errno WeightedBitmap::AssignWeights(BaseAllocMap* map, StripeMethod method, unsigned isData) {
  // On an error, the current weights, bits and cycle length stay as they were.
  const Errno rc = map->getAllocWeights(method, isData, init, &weightVersion);
  if (rc != E_OK) return rc;
  Bitmap::AND(initBase, allocBase, currBase);
  int total = 0;
  for (int d = 0; d < size(); d++) {
    // Weights 2.5, 0.5 and 1.0 give 2, 0 and 1 tickets and a cycle of 3. The disk at 0.5 starts at
    // zero and gains its share only through later refreshes.
    if (currBase->testBit(d) && init[d] >= 1.0f) {
      curr[d] = init[d];
      total += tickets(curr[d]);
    } else {
      curr[d] = 0;
      currBase->setToZero(d);
    }
  }
  allocationCycleLength = total;
  return E_OK;
}

// Adds a full weight to what is left, so fractions are not lost. A disk of weight 2.5 used twice
// is down to 0.5 and comes back with 3.0, which is 3 tickets; one of weight 0.5 gets a ticket
// after two refreshes.
void WeightedBitmap::RefreshWeights() {
  Bitmap::AND(initBase, allocBase, currBase);
  int total = 0;
  for (int d = 0; d < size(); d++) {
    // A disk outside either base bitmap loses its saved weight, so it does not return with a
    // surplus.
    if (!currBase->testBit(d)) {
      curr[d] = 0;
      continue;
    }
    curr[d] += init[d];
    if (curr[d] >= 1.0f)
      total += tickets(curr[d]);
    else
      currBase->setToZero(d);
  }
  allocationCycleLength = total;
}

// Holds the refresh back while some disk still has more than one ticket beyond its own weight:
// with weight 2 and 3.5 left, 3.5 > 3 and nothing changes. This limits how far an unused disk's
// weight can build up.
void WeightedBitmap::RefreshWeightsForSecondCycle() {
  for (int d = 0; d < size(); d++)
    if (curr[d] > 1.0f + init[d]) return;
  RefreshWeights();
}

// A disk drops out once no whole ticket is left: 1.5 becomes 0.5 and its bit is cleared, with the
// 0.5 kept for the next refresh. The cycle length is not reduced.
void WeightedBitmap::decrementWeight(int disk) {
  if (disk < 0 || disk >= size()) return;
  curr[disk] -= 1.0f;
  if (curr[disk] < 1.0f) currBase->setToZero(disk);
}

// Takes the disk out for the rest of the cycle and discards its fraction too, unlike
// decrementWeight.
Errno WeightedBitmap::setToZero(int disk) {
  if (disk < 0 || disk >= size()) return E_INVAL;
  curr[disk] = 0;
  return currBase->setToZero(disk);
}

int WeightedBitmap::testBit(int disk) const {
  if (disk < 0 || disk >= size()) return 0;
  return currBase->testBit(disk) && curr[disk] >= 0;
}

void WeightedBitmap::copyCurrentDiskmap(Bitmap* out) const { Bitmap::COPY(currBase, out); }

// Does no range check of its own; the callers stay within size().
bool WeightedBitmap::counted(int disk, const Bitmap* excluded) const {
  return currBase->testBit(disk) && (excluded == nullptr || !excluded->testBit(disk));
}

// Counts tickets, not disks, so that it matches the range findIthOneBit walks.
int WeightedBitmap::numberOfOnes(const Bitmap* excluded) const {
  int n = 0;
  for (int d = 0; d < size(); d++)
    if (counted(d, excluded)) n += tickets(curr[d]);
  return n;
}

// i counts tickets from 1. With tickets 2, 0 and 1 on disks 0 to 2, i of 1 or 2 gives disk 0 and 3
// gives disk 2; past the last ticket the result is -1.
int WeightedBitmap::findIthOneBit(int i, const Bitmap* excluded) const {
  int sum = 0;
  for (int d = 0; d < size(); d++) {
    if (!counted(d, excluded)) continue;
    sum += tickets(curr[d]);
    if (sum >= i) return d;
  }
  return -1;
}

int WeightedBitmap::findRandomOneBit(const Bitmap* excluded) const {
  const int n = numberOfOnes(excluded);
  if (n <= 0) return -1;
  // The remainder plus 1 matches the 1-based ticket number. The same excluded set must be used for
  // counting and finding, or the number could point past the last ticket.
  return findIthOneBit(int(placementRandom() % n) + 1, excluded);
}

// Null bitmaps and arrays are printed as NULL.
void WeightedBitmap::display(const char* label) const {
  dprintf("    %s WeightedBitmap: 0x%lX size=%d\n", label, (unsigned long)this,
          initBase != nullptr ? initBase->size : -1);
  auto bits = [&](const char* name, const Bitmap* b) {
    if (b == nullptr) {
      dprintf("    %s: NULL\n", name);
      return;
    }
    dprintf("    %s[%d]: ", name, b->size);
    for (int d = 0; d < b->size; d++) dprintf("%c", b->testBit(d) ? '1' : '0');
    dprintf("\n");
  };
  bits("initBase", initBase);
  bits("currBase", currBase);
  dprintf("    Weight version %d\n", weightVersion);
  auto weights = [&](const char* name, const float* w) {
    if (w == nullptr) {
      dprintf("    %s: NULL\n", name);
      return;
    }
    dprintf("    %s:", name);
    for (int d = 0; d < size(); d++) dprintf(" %8f", double(w[d]));
    dprintf("\n");
  };
  weights("init", init);
  weights("curr", curr);
  dprintf("   Length of allocation cycle %d\n", allocationCycleLength);
}
