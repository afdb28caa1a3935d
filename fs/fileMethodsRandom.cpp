// The random and balanced-random stripe methods: a uniformly random disk
// per copy, or a draw in proportion to the allocation map's weights through
// two weighted disk sets; both keep the copies of a block in distinct
// failure groups.

#include <new>

#include "classes/basic/Bitmap.h"
#include "classes/basic/DumpOutput.h"
#include "fs/WeightedBitmap.h"
#include "fs/fileAlloc.h"
#include "fs/fileMethods.h"

namespace {

// Zero for missing data or an index out of range, which both callers take as no reason to move.
double probOf(const RestripeData* d, int disk) {
  return d != nullptr && disk >= 0 && disk < d->nDisks ? d->disk[disk].diskProb : 0;
}

// No destination: 28 for the first copy, 220 for a further one.
Errno noDestination(int copyIndex) { return copyIndex == 0 ? E_NOSPC : E_REPL_NO_SPACE; }

}  // namespace

// ---- Random

RandomStripeMethod::~RandomStripeMethod() {
  delete choosableDisksBitmapP;
  delete replicaDisksBitmapP;
}

// Only sizes the bitmaps; selectDisk refills the first on every call, so changes to the
// allocator's disks count at once.
Errno RandomStripeMethod::resetDisk() {
  const Errno rc = resetBaseStripeMethod(StripeRandom);
  if (rc != E_OK) return rc;
  choosableDisksBitmapP = reuseBitmap(choosableDisksBitmapP, nDisks, ZeroBit);
  replicaDisksBitmapP = reuseBitmap(replicaDisksBitmapP, nDisks, ZeroBit);
  return choosableDisksBitmapP == nullptr || replicaDisksBitmapP == nullptr ? E_NOMEM : E_OK;
}

int RandomStripeMethod::selectDisk(int copyIndex, int* replicaFGs) {
  const FileAllocator* fa = fileAllocator;
  Bitmap::AND(fa->availDisksBitmapP, fa->allocDisksBitmapP, choosableDisksBitmapP);
  const Bitmap* from = choosableDisksBitmapP;
  if (copyIndex > 0) {
    choosableOutside(choosableDisksBitmapP, choosableDisksBitmapP, copyIndex, replicaFGs,
                     replicaDisksBitmapP);
    from = replicaDisksBitmapP;
  }
  const int disk = placementRandomOneBit(from);
  // A failed draw records -1, so that no stale group is left for the next copy.
  replicaFGs[copyIndex] = disk >= 0 ? fa->sg.failureGroupOf(disk) : -1;
  return disk;
}

// The sequence length is ignored. A disk that is no longer usable, or that shares a failure group
// with an earlier copy, forces a move. Otherwise diskProb decides: 0.25 moves a block on draws up
// to 0.25, and zero or less keeps it without a draw.
int RandomStripeMethod::reselectDisk(int oldDisk, int, int copyIndex, int* replicaFGs, Errno* err) {
  if (restripeData == nullptr) {
    *err = resetRestripeData(StripeRandom);
    if (*err != E_OK) return -1;
  }
  *err = E_OK;
  const FileAllocator* fa = fileAllocator;
  bool move = !bitmapHas(fa->availDisksBitmapP, oldDisk) || !bitmapHas(fa->allocDisksBitmapP, oldDisk) ||
              fgAmong(oldDisk, copyIndex, replicaFGs);
  if (!move) {
    const double p = probOf(restripeData, oldDisk);
    move = p > 0 && placementRandomUnit() <= p;
  }
  int result = oldDisk;
  if (move) {
    // A local bitmap keeps selectDisk's two bitmaps, which display prints, as they were.
    Bitmap choosable(nDisks, ZeroBit);
    choosableOutside(fa->availDisksBitmapP, fa->allocDisksBitmapP, copyIndex, replicaFGs, &choosable);
    result = getRandomTargetDisk(1, &choosable);
  }
  if (result < 0)
    *err = noDestination(copyIndex);
  else
    replicaFGs[copyIndex] = fa->sg.failureGroupOf(result);
  return result;
}

void RandomStripeMethod::display() {
  dprintf("  Random fileAllocator\n");
  dprintf("    Choosable disks for allocation:\n");
  displayBitmapOr(choosableDisksBitmapP, "     choosableDisksBitmapP is NULL\n");
  dprintf("    Disks available for replica on the last allocation:\n");
  displayBitmapOr(replicaDisksBitmapP, "     replicaDisksBitmapP is NULL\n");
  displayBase();
}

// ---- Balanced random

BalancedRandomStripeMethod::~BalancedRandomStripeMethod() {
  delete primaryDiskmapP;
  delete replicaDiskmapP;
  delete tmpDisksBitmapP;
}

Errno BalancedRandomStripeMethod::resetDisk() {
  Errno rc = resetBaseStripeMethod(StripeBalancedRandom);
  if (rc != E_OK) return rc;
  const FileAllocator* fa = fileAllocator;
  delete primaryDiskmapP;
  primaryDiskmapP = newWeightedBitmap(fa->availDisksBitmapP, fa->allocDisksBitmapP);
  if (primaryDiskmapP == nullptr) return E_NOMEM;
  rc = primaryDiskmapP->AssignWeights(fa->allocMap, method, fa->isData);
  if (rc != E_OK) return rc;
  delete replicaDiskmapP;
  // Copied after AssignWeights, so first and further copies start from equal weights but use them
  // up separately.
  replicaDiskmapP = copyWeightedBitmap(primaryDiskmapP);
  tmpDisksBitmapP = reuseBitmap(tmpDisksBitmapP, nDisks, ZeroBit);
  return replicaDiskmapP == nullptr || tmpDisksBitmapP == nullptr ? E_NOMEM : E_OK;
}

// Leaves in tmpDisksBitmapP the union of the disks of the first n groups; a group without a bitmap
// of the same size adds nothing.
void BalancedRandomStripeMethod::usedGroupDisks(int n, const int* fgs) {
  tmpDisksBitmapP->setAllToZero();
  for (int i = 0; i < n; i++) {
    const Bitmap* g = fileAllocator->sg.failureGroupDisks(fgs[i]);
    if (g != nullptr && g->size == tmpDisksBitmapP->size) Bitmap::OR(tmpDisksBitmapP, g, tmpDisksBitmapP);
  }
}

// Each disk handed out has its weight decremented in the map it was drawn from. Further copies
// draw from their own map with the disks of the groups in use excluded, hence copies must be asked
// for in order.
int BalancedRandomStripeMethod::selectDisk(int copyIndex, int* replicaFGs) {
  WeightedBitmap* w = primaryDiskmapP;
  const Bitmap* excluded = nullptr;
  if (copyIndex > 0) {
    usedGroupDisks(copyIndex, replicaFGs);
    w = replicaDiskmapP;
    excluded = tmpDisksBitmapP;
  }
  int d = w->findRandomOneBit(excluded);
  // An empty draw may mean only that the remaining weight lies in excluded groups; one refresh and
  // one more draw settle it.
  if (d < 0) {
    w->RefreshWeights();
    d = w->findRandomOneBit(excluded);
  }
  if (d < 0) {
    replicaFGs[copyIndex] = -1;
    return -1;
  }
  w->decrementWeight(d);
  replicaFGs[copyIndex] = fileAllocator->sg.failureGroupOf(d);
  return d;
}

// The replica map follows only when the primary map accepted the change.
void BalancedRandomStripeMethod::excludeDisk(int disk) {
  if (primaryDiskmapP != nullptr && primaryDiskmapP->setToZero(disk) == E_OK && replicaDiskmapP != nullptr)
    replicaDiskmapP->setToZero(disk);
}

int BalancedRandomStripeMethod::reselectDisk(int oldDisk, int seqLen, int copyIndex,
                                             int* replicaFGs, Errno* err) {
  if (restripeData == nullptr) {
    *err = resetRestripeData(method);
    if (*err != E_OK) return -1;
  }
  *err = E_OK;
  const FileAllocator* fa = fileAllocator;
  WeightedBitmap* w = copyIndex == 0 ? primaryDiskmapP : replicaDiskmapP;
  bool move = fgAmong(oldDisk, copyIndex, replicaFGs) || !bitmapHas(fa->availDisksBitmapP, oldDisk) ||
              !bitmapHas(fa->allocDisksBitmapP, oldDisk);
  bool refreshed = false;
  // Only a sequence shorter than one allocation cycle is moved by chance; a longer one stays
  // unless the disk is unusable, shares a group or has left the current map.
  if (!move && seqLen < w->allocationCycleLength && probOf(restripeData, oldDisk) > 0)
    move = placementRandomUnit() <= probOf(restripeData, oldDisk);
  int result = oldDisk;
  if (!move) {
    // A block that stays also takes weight, so its disk must still be in the current map. If other
    // disks remain but this one is used up, the block moves; if the map is empty, it is refreshed
    // and looked at again.
    if (!w->testBit(oldDisk)) {
      if (w->numberOfOnes(nullptr) < 1) {
        w->RefreshWeights();
        refreshed = true;
        move = !w->testBit(oldDisk);
      } else {
        move = true;
      }
    }
  }
  if (move) {
    result = -1;
    // At most two rounds: refreshed, which may already be set above, allows one refresh per call.
    for (;;) {
      Bitmap current(nDisks, ZeroBit);
      w->copyCurrentDiskmap(&current);
      // Here tmpDisksBitmapP holds the disks open to this copy, whereas selectDisk keeps the
      // excluded ones in it.
      choosableOutside(&current, &current, copyIndex, replicaFGs, tmpDisksBitmapP);
      if (tmpDisksBitmapP->numberOfOnes > 0) {
        result = getRandomTargetDisk(1, tmpDisksBitmapP);
        break;
      }
      if (refreshed) break;
      w->RefreshWeights();
      refreshed = true;
    }
  }
  if (result < 0) *err = noDestination(copyIndex);
  replicaFGs[copyIndex] = result >= 0 ? fa->sg.failureGroupOf(result) : -1;
  // Kept and moved blocks alike count against the cycle.
  if (result >= 0) w->decrementWeight(result);
  return result;
}

void BalancedRandomStripeMethod::display() {
  dprintf("  BalancedRandom fileAllocator\n");
  if (primaryDiskmapP != nullptr)
    primaryDiskmapP->display("    weighted primaryDiskmapP");
  else
    dprintf("    primaryDiskmapP is NULL\n");
  if (replicaDiskmapP != nullptr)
    replicaDiskmapP->display("    weighted replicaDiskmapP");
  else
    dprintf("    replicaDiskmapP is NULL\n");
  dprintf("  disks prohibited on the last allocation:\n");
  displayBitmapOr(tmpDisksBitmapP, "  tmpDisksBitmapP is NULL\n");
  displayBase();
}
