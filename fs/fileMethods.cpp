// The stripe-method framework: the factory, the restripe data every method
// shares (fill counts and move probabilities), the weighted target draw, and
// the restricted method, which places everything on one disk.

#include "fs/fileMethods.h"

#include <cmath>
#include <cstdlib>

#include "classes/basic/Bitmap.h"
#include "classes/basic/DumpOutput.h"
#include "classes/basic/RandomInteger.h"
#include "fs/fileAlloc.h"

namespace {

// The mutex serialises every draw that goes through here, since random() advances one state shared
// by the whole process.
long randomUnderMutex() {
  ThMutexHolder hold(&RandomInteger::randMutex);
  return random();
}

constexpr double TwoTo31 = 2147483648.0;

}  // namespace

PlacementRandomFn placementRandom = randomUnderMutex;

// The modulus is two below the divisor's next value up, so the largest result is 2147483646 /
// 2147483648 and 1.0 never comes out.
double placementRandomUnit() { return double(placementRandom() % 2147483647L) / TwoTo31; }

bool bitmapHas(const Bitmap* b, int i) { return b != nullptr && i >= 0 && i < b->size && b->testBit(i); }

void displayBitmapOr(const Bitmap* b, const char* nullText) {
  if (b != nullptr)
    b->display(1);
  else
    dprintf("%s", nullText);
}

// The count is tested before the modulus, which would otherwise divide by zero on an empty bitmap.
int placementRandomOneBit(const Bitmap* b) {
  if (b == nullptr || b->numberOfOnes <= 0) return -1;
  return b->findIthOneBit(int(placementRandom() % b->numberOfOnes));
}

// Null means either an unknown method or a failed allocation, and the caller cannot tell which.
// Both round-robin values give the same class, which keeps no record of the one asked for; the
// balanced-random class does keep it.
BaseStripeMethod* newStripeMethod(FileAllocator* fa, StripeMethod sm, unsigned, int restrictedDisk) {
  BaseStripeMethod* m = nullptr;
  switch (sm) {
    case StripeRestricted: m = new (std::nothrow) RestrictedStripeMethod(restrictedDisk); break;
    case StripeBalancedRandom:
    case StripeBalancedRandomCapacity: m = new (std::nothrow) BalancedRandomStripeMethod(sm); break;
    case StripeRandom: m = new (std::nothrow) RandomStripeMethod; break;
    case StripeRoundRobin:
    case StripeBalancedRoundRobin: m = new (std::nothrow) RoundRobinStripeMethod; break;
    default: return nullptr;
  }
  if (m != nullptr) m->fileAllocator = fa;
  return m;
}

// The cleanup reads fileAllocator when restripe data exists, so the allocator must outlive its
// stripe method.
BaseStripeMethod::~BaseStripeMethod() {
  cleanStripeMethod();
  nDisks = 0;
}

bool BaseStripeMethod::fgAmong(int disk, int n, const int* fgs) const {
  const int fg = fileAllocator->sg.failureGroupOf(disk);
  for (int i = 0; i < n; i++)
    if (fgs[i] == fg) return true;
  return false;
}

// With a and b sharing disks 0 to 3 and fgs naming a group of disks 0 and 1, out ends as 2 and 3.
// A group without a bitmap, or with one of another size, removes nothing.
void BaseStripeMethod::choosableOutside(const Bitmap* a, const Bitmap* b, int n, const int* fgs,
                                        Bitmap* out) const {
  Bitmap::AND(a, b, out);
  for (int i = 0; i < n; i++) {
    const Bitmap* g = fileAllocator->sg.failureGroupDisks(fgs[i]);
    if (g != nullptr && g->size == out->size) Bitmap::ANDNOT(out, g, out);
  }
}

// Restripe data is only refreshed here, never created: a method that has none just takes over the
// current disk count.
Errno BaseStripeMethod::resetBaseStripeMethod(StripeMethod sm) {
  if (restripeData != nullptr) {
    const Errno rc = resetRestripeData(sm);
    if (rc != E_OK) return rc;
  }
  nDisks = fileAllocator->sg.nDisks();
  return E_OK;
}

void BaseStripeMethod::cleanStripeMethod() {
  if (restripeData == nullptr) return;
  delete[] restripeData->disk;
  delete restripeData;
  restripeData = nullptr;
  if (fileAllocator != nullptr && fileAllocator->hasSG)
    fileAllocator->sg.countRestripe(AllocSGView::RestripeDelete);
}

// Afterwards restripeData is either filled in or null, because every failure drops it. The record
// array is reused while the number of disk slots stays the same.
Errno BaseStripeMethod::resetRestripeData(StripeMethod sm) {
  AllocSGView& sg = fileAllocator->sg;
  sg.countRestripe(restripeData == nullptr ? AllocSGView::RestripeCreate
                                           : AllocSGView::RestripeReset);
  const int n = sg.nDisks();
  if (restripeData == nullptr || restripeData->nDisks != n) {
    if (restripeData != nullptr) {
      delete[] restripeData->disk;
      delete restripeData;
      restripeData = nullptr;
    }
    auto* d = new (std::nothrow) RestripeData;
    if (d == nullptr) return E_NOMEM;
    d->disk = new (std::nothrow) RestripeDiskData[size_t(n > 0 ? n : 1)]();
    if (d->disk == nullptr) {
      delete d;
      return E_NOMEM;
    }
    d->nDisks = n;
    restripeData = d;
  }
  // Must precede getPerDiskAllocCounts, which bounds its loop by nDisks and compares it with the
  // descriptor to detect a change.
  nDisks = n;
  RestripeData* d = restripeData;
  d->totAlloc = d->totCap = d->toMov = 0;
  d->maxSeq = d->curSeq = 0;
  Errno rc = getPerDiskAllocCounts();
  if (rc == E_OK) rc = initDiskProbability(sm);
  if (rc != E_OK) {
    delete[] restripeData->disk;
    delete restripeData;
    restripeData = nullptr;
  }
  return rc;
}

Errno BaseStripeMethod::getPerDiskAllocCounts() {
  FileAllocator* fa = fileAllocator;
  AllocSGView& sg = fa->sg;
  RestripeData* d = restripeData;
  // The descriptor can change while its mutex is dropped for the map calls. These values are
  // compared after relocking, and a difference returns E_CONFIGCHANGE, so figures of two
  // configurations are never mixed.
  const int32_t changes = sg.changeCount(), version = sg.dataVersion();
  sg.unlock();
  for (int i = 0; i < nDisks && i < d->nDisks; i++) {
    d->disk[i].cap = fa->allocMap->getDiskSubblocks(i);
    // Holds free space for now; the loop below turns it into used space.
    d->disk[i].alloc = fa->allocMap->getDiskFreeSpace(i);
  }
  sg.lock();
  if (sg.changeCount() != changes || sg.dataVersion() != version || sg.nDisks() != nDisks)
    return E_CONFIGCHANGE;
  d->totAlloc = d->totCap = d->maxSeq = 0;
  for (int i = 0; i < d->nDisks; i++) {
    RestripeDiskData& r = d->disk[i];
    if (fa->availDisksBitmapP == nullptr || !fa->availDisksBitmapP->testBit(i)) {
      // A zero size keeps a disk that is not available out of the totals and out of the level
      // computed from them.
      r.alloc = r.cap = 0;
      continue;
    }
    if (r.cap <= 0) {
      r.cap = r.alloc = 0;
    } else {
      const int64_t free = r.alloc;
      // With size 1000 and 300 free, 700 are used. Free figures outside 0 to the size are clamped,
      // so used space stays within the disk.
      r.alloc = free <= 0 ? r.cap : free >= r.cap ? 0 : r.cap - free;
    }
    d->maxSeq++;
    // A map without limits answers the largest sizes: the sums saturate.
    if (__builtin_add_overflow(d->totAlloc, r.alloc, &d->totAlloc)) d->totAlloc = INT64_MAX;
    if (__builtin_add_overflow(d->totCap, r.cap, &d->totCap)) d->totCap = INT64_MAX;
  }
  return E_OK;
}

// Gives each disk a target fill and turns the distance from it into diskProb. The equal-share
// methods aim at one level for all disks, the others at the same percentage. With sizes 100 and
// 300 holding 80 and 120, the ratio is 0.5 and the targets are 50 and 150: the first disk gets
// 30/80 = 0.375, the second -30/30 = -1.
Errno BaseStripeMethod::initDiskProbability(StripeMethod sm) {
  RestripeData* d = restripeData;
  if (d->maxSeq <= 0 || d->totAlloc >= d->totCap) return E_OK;
  const bool equalShare = sm == StripeRandom || sm == StripeRoundRobin || sm == StripeBalancedRoundRobin;
  double level = 0, ratio = 0;
  if (equalShare) {
    // Water filling: a disk no larger than the level counts as full.
    level = double(d->totAlloc) / d->maxSeq;
    double prev = 0;
    int small = 0;
    double smallSize = 0;
    // Sizes 100, 400 and 400 holding 600 in total start at level 200. The first disk fits below
    // it, so the level becomes (600 - 100) / 2 = 250, and the next pass finds no further disk.
    // Testing against prev counts each disk once as the level rises.
    for (;;) {
      bool added = false;
      for (int i = 0; i < d->nDisks; i++) {
        const double cap = double(d->disk[i].cap);
        if (prev < cap && cap <= level) {
          small++;
          smallSize += cap;
          added = true;
        }
      }
      if (!added) break;
      // Stops before the division below could have a zero divisor.
      if (double(d->totAlloc) <= smallSize || d->maxSeq <= small) return E_OK;
      prev = level;
      level = (double(d->totAlloc) - smallSize) / double(d->maxSeq - small);
    }
  } else {
    ratio = double(d->totAlloc) / double(d->totCap);
  }
  auto target = [&](const RestripeDiskData& r) { return equalShare ? level : double(r.cap) * ratio; };
  d->toMov = 0;
  for (int i = 0; i < d->nDisks; i++) {
    const RestripeDiskData& r = d->disk[i];
    const int64_t t = int64_t(target(r));
    if (r.alloc > t) d->toMov += r.alloc - t;
  }
  for (int i = 0; i < d->nDisks; i++) {
    RestripeDiskData& r = d->disk[i];
    const double tg = target(r);
    if (r.cap <= 0) {
      r.diskProb = 0;
    } else if (double(r.alloc) > tg) {
      // The divisor is positive, since alloc exceeds a target that is not negative.
      r.diskProb = float(double(r.alloc - int64_t(tg)) / double(r.alloc));
    } else if (d->toMov == 0) {
      // No disk is above its target: no share to receive, so a copy that
      // must move draws uniformly.
      r.diskProb = 0;
    } else {
      // In equal share the level can exceed a small disk's size, so its target is capped at what
      // it can hold.
      const int64_t t = tg >= double(r.cap) ? r.cap : int64_t(tg);
      r.diskProb = float(double(r.alloc - t) / double(d->toMov));
    }
  }
  return E_OK;
}

// If some candidate has a negative probability, only those are drawn, in proportion to their
// shares. Otherwise each candidate weighs 1/n plus its probability, which is uniform when all are
// zero. Whenever the weighted draw fails, a uniform one replaces it, so -1 comes back only for an
// empty candidate set.
int BaseStripeMethod::getRandomTargetDisk(unsigned useDiskProb, const Bitmap* candidates) {
  RestripeData* d = restripeData;
  auto p = [&](int i) -> double {
    if (d == nullptr || i >= d->nDisks) return 0;
    return useDiskProb ? d->disk[i].diskProb : d->disk[i].seqProb;
  };
  const int size = candidates->size;
  double s = 0;
  bool invalid = false;
  for (int i = 0; i < size; i++) {
    if (!candidates->testBit(i)) continue;
    if (p(i) < -1 || p(i) > 1) invalid = true;
    if (p(i) < 0) s += -p(i);
  }
  int result = -1;
  if (!invalid && s > 0) {
    // Scaling by the sum keeps the draw proportional when some receivers are not candidates: a
    // lone share of -0.25 gives m below 0.25, which always picks it. The cap keeps the range
    // within what the random source yields.
    const long range = s < 1.0 ? long(s * TwoTo31) : 2147483647L;
    // A share too small to give a range has no defined draw: the uniform
    // fallback takes it.
    if (range <= 0) {
      invalid = true;
    } else {
      double m = double(placementRandom() % range) / TwoTo31;
      for (int i = 0; i < size && result < 0; i++) {
        if (!candidates->testBit(i) || p(i) >= 0) continue;
        if (m <= -p(i))
          result = i;
        else
          m -= -p(i);
      }
      // Rounding in the subtractions can leave m past the last weight with nothing picked.
      if (result < 0) invalid = true;
    }
  } else if (!invalid) {
    const int n = candidates->numberOfOnes;
    if (n < 1) return -1;
    double s2 = 0;
    for (int i = 0; i < size; i++)
      if (candidates->testBit(i)) s2 += p(i) + 1.0 / n;
    // Each probability is at most 1, so n candidates sum to at most n + 1. Dividing by twice the
    // disk count therefore keeps the range within 31 bits as long as n does not exceed nDisks. For
    // 4 disks the scale is 268435455.
    const long scale = 2147483647L / (2L * (nDisks > 0 ? nDisks : 1));
    const long range = long(s2 * double(scale));
    if (range <= 0) {
      invalid = true;
    } else {
      double m = double(placementRandom() % range) / double(scale);
      for (int i = 0; i < size && result < 0; i++) {
        if (!candidates->testBit(i)) continue;
        const double w = 1.0 / n + p(i);
        if (m < w)
          result = i;
        else
          m -= w;
      }
      if (result < 0) invalid = true;
    }
  }
  if (!invalid && (result < 0 || result >= nDisks || !candidates->testBit(result))) invalid = true;
  if (invalid) return placementRandomOneBit(candidates);
  return result;
}

void BaseStripeMethod::displayBase() const {
  dprintf("   this 0x%lX ndisks %d\n", (unsigned long)this, nDisks);
  const RestripeData* d = restripeData;
  if (d == nullptr) return;
  dprintf("   totAlloc %lld totCap %lld toMov %lld maxSeq %d curSeq %d\n", (long long)d->totAlloc,
          (long long)d->totCap, (long long)d->toMov, d->maxSeq, d->curSeq);
  for (int i = 0; i < d->nDisks; i++) {
    const RestripeDiskData& r = d->disk[i];
    dprintf("   disk %d alloc %lld/%lld %f%% diskProb %f seqProb %f\n", i, (long long)r.alloc,
            (long long)r.cap, r.cap > 0 ? double(r.alloc) * 100 / double(r.cap) : 0.0,
            double(r.diskProb), double(r.seqProb));
  }
}

// Both the allocator's bitmap and the descriptor's current status must admit the disk. The copy
// index and failure groups are ignored, so every copy is directed to the same disk; -1 means it
// cannot be used.
int RestrictedStripeMethod::selectDisk(int, int*) {
  const FileAllocator* fa = fileAllocator;
  if (restrictedDisk < 0 || fa->availDisksBitmapP == nullptr ||
      !fa->availDisksBitmapP->testBit(restrictedDisk) || !fa->sg.diskAvailableForAlloc(restrictedDisk))
    return -1;
  return restrictedDisk;
}

void RestrictedStripeMethod::display() {
  const FileAllocator* fa = fileAllocator;
  // A printed -1 means the state could not be read, as opposed to 0 for no.
  int avail = -1, forAlloc = -1, open = -1;
  if (restrictedDisk >= 0 && fa != nullptr) {
    if (fa->availDisksBitmapP != nullptr) avail = fa->availDisksBitmapP->testBit(restrictedDisk) ? 1 : 0;
    if (fa->hasSG) forAlloc = fa->sg.diskAvailableForAlloc(restrictedDisk) ? 1 : 0;
    if (fa->allocDisksBitmapP != nullptr) open = fa->allocDisksBitmapP->testBit(restrictedDisk) ? 1 : 0;
  }
  dprintf("  Restricted fileAllocator\n");
  dprintf("    Restricted Disk = %d avail=%d/%d alloc=%d\n", restrictedDisk, avail, forAlloc, open);
  displayBase();
}
