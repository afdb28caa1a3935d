// The round-robin stripe method: new blocks go to the disks in rotation,
// stepping from failure group to failure group and, inside a group, from
// disk to disk in index order. First copies follow one rotation, further
// copies a second one that starts a failure group behind, so that the
// copies of a block never share a failure group. In a restripe it decides
// per copy whether it stays, and draws a destination from the restripe data.

#include <new>

#include "classes/basic/Bitmap.h"
#include "classes/basic/DumpOutput.h"
#include "fs/fileAlloc.h"
#include "fs/fileMethods.h"

RoundRobinStripeMethod::~RoundRobinStripeMethod() {
  delete[] cycleOriginal.nextDisk;
  delete[] cycleReplica.nextDisk;
  delete choosableDisksBitmapP;
  delete allocCycleBitmapP;
}

// Both rotations share the bitmap; the counters belong to c alone. Nonzero full rebuilds the
// bitmap from the allocator's two disk bitmaps, which can bring back disks cleared by excludeDisk;
// zero keeps those out. nextFG is left alone, so the rotation goes on from the same group.
void RoundRobinStripeMethod::resetAllocationCycle(rr_cycle_struct* c, unsigned full) {
  const FileAllocator* fa = fileAllocator;
  if (full) Bitmap::AND(fa->availDisksBitmapP, fa->allocDisksBitmapP, allocCycleBitmapP);
  for (int f = 0; f < nFailureGroups; f++) c->nextDisk[f] = 0;
}

// Places the rotation c just behind the given disk, or behind a random one for -1, and returns
// that disk's failure group, or -1 if there is none. Overwrites choosableDisksBitmapP.
int RoundRobinStripeMethod::getFirstDiskInAllocationCycle(rr_cycle_struct* c, int disk) {
  if (disk == -1) {
    disk = placementRandomOneBit(allocCycleBitmapP);
    if (disk < 0) return -1;
  }
  const int fg = fileAllocator->sg.failureGroupOf(disk);
  if (fg < 0 || fg >= nFailureGroups) return -1;
  const Bitmap* g = fileAllocator->sg.failureGroupDisks(fg);
  Bitmap::AND(g, allocCycleBitmapP, choosableDisksBitmapP);
  int k = 0;
  if (bitmapHas(choosableDisksBitmapP, disk)) {
    for (int i = 0; i < disk; i++)
      if (choosableDisksBitmapP->testBit(i)) k++;
  } else {
    // A disk outside the cycle has no position, so its group counts as used up.
    k = choosableDisksBitmapP->numberOfOnes;
  }
  // Groups up to fg have had their turn in this round, later ones have not. With groups {0,3},
  // {1,4}, {2,5} and disk 4, k is 1, the counters become 2, 2, 1 and nextFG is 2, so disk 5 comes
  // next, and then a new cycle starts with disk 0.
  for (int f = 0; f < nFailureGroups; f++) c->nextDisk[f] = f <= fg ? k + 1 : k;
  c->nextFG = (fg + 1) % nFailureGroups;
  return fg;
}

// Skips the groups in usedFGs[0..nUsed-1] and records the group it picks, or -1, at
// usedFGs[nUsed], so the array needs nUsed + 1 entries.
int RoundRobinStripeMethod::getNextDiskInAllocationCycle(rr_cycle_struct* c, unsigned full,
                                                         int nUsed, int* usedFGs) {
  for (int pass = 0; pass < 2 && nFailureGroups > 0; pass++) {
    for (int j = 0; j < nFailureGroups; j++) {
      const int f = (c->nextFG + j) % nFailureGroups;
      bool used = false;
      for (int u = 0; u < nUsed && !used; u++) used = usedFGs[u] == f;
      if (used) continue;
      Bitmap::AND(fileAllocator->sg.failureGroupDisks(f), allocCycleBitmapP, choosableDisksBitmapP);
      if (c->nextDisk[f] < choosableDisksBitmapP->numberOfOnes) {
        const int disk = choosableDisksBitmapP->findIthOneBit(c->nextDisk[f]);
        c->nextDisk[f]++;
        c->nextFG = (f + 1) % nFailureGroups;
        usedFGs[nUsed] = f;
        return disk;
      }
    }
    // Every group has used its disks: the allocation cycle is complete.
    if (pass == 0) resetAllocationCycle(c, full);
  }
  usedFGs[nUsed] = -1;
  return -1;
}

Errno RoundRobinStripeMethod::resetDisk() {
  Errno rc = resetBaseStripeMethod(StripeRoundRobin);
  if (rc != E_OK) return rc;
  AllocSGView& sg = fileAllocator->sg;
  nFailureGroups = sg.nFailureGroups();
  choosableDisksBitmapP = reuseBitmap(choosableDisksBitmapP, nDisks, ZeroBit);
  allocCycleBitmapP = reuseBitmap(allocCycleBitmapP, nDisks, ZeroBit);
  delete[] cycleOriginal.nextDisk;
  delete[] cycleReplica.nextDisk;
  const size_t n = size_t(nFailureGroups > 0 ? nFailureGroups : 1);
  cycleOriginal.nextDisk = new (std::nothrow) int32_t[n]();
  cycleReplica.nextDisk = new (std::nothrow) int32_t[n]();
  if (choosableDisksBitmapP == nullptr || allocCycleBitmapP == nullptr ||
      cycleOriginal.nextDisk == nullptr || cycleReplica.nextDisk == nullptr)
    return E_NOMEM;
  resetAllocationCycle(&cycleOriginal, 1);
  resetAllocationCycle(&cycleReplica, 0);
  const int fg0 = nFailureGroups > 0 ? getFirstDiskInAllocationCycle(&cycleOriginal, -1) : -1;
  if (fg0 < 0) {
    cycleOriginal.nextFG = 0;
    cycleReplica.nextFG = nFailureGroups - 1;
    return E_OK;
  }
  // Look backwards from the group before fg0 for the replica start. With three groups and fg0 = 0,
  // group 2 is tried first; a disk there gives the replica rotation nextFG 0 while the original
  // has 1.
  for (int j = 1; j < nFailureGroups; j++) {
    const int f = (fg0 - j + nFailureGroups) % nFailureGroups;
    Bitmap::AND(sg.failureGroupDisks(f), allocCycleBitmapP, choosableDisksBitmapP);
    const int disk = placementRandomOneBit(choosableDisksBitmapP);
    if (disk >= 0) {
      getFirstDiskInAllocationCycle(&cycleReplica, disk);
      return E_OK;
    }
  }
  cycleReplica.nextFG = cycleOriginal.nextFG == 0 ? nFailureGroups - 1 : cycleOriginal.nextFG - 1;
  return E_OK;
}

// Copies must be requested in order from 0 with the same replicaFGs, because copyIndex doubles as
// the number of groups already used.
int RoundRobinStripeMethod::selectDisk(int copyIndex, int* replicaFGs) {
  rr_cycle_struct* c = copyIndex == 0 ? &cycleOriginal : &cycleReplica;
  return getNextDiskInAllocationCycle(c, 1, copyIndex, replicaFGs);
}

void RoundRobinStripeMethod::excludeDisk(int disk) {
  if (bitmapHas(allocCycleBitmapP, disk)) allocCycleBitmapP->setToZero(disk);
}

// Scales a positive diskProb by what the disk holds and a negative one by the total toMov: alloc
// 40 with 0.5 gives 20, toMov 100 with -0.25 gives -25. An index out of range gives 0, so
// reselectDisk may pass in the -1 of a failed rotation step.
int64_t RoundRobinStripeMethod::moveShare(int disk) const {
  const RestripeData* d = restripeData;
  if (disk < 0 || disk >= d->nDisks) return 0;
  const RestripeDiskData& r = d->disk[disk];
  const double base = r.diskProb <= 0 ? double(d->toMov) : double(r.alloc);
  return int64_t(base * double(r.diskProb));
}

int RoundRobinStripeMethod::reselectDisk(int oldDisk, int seqLen, int copyIndex, int* replicaFGs,
                                         Errno* err) {
  if (restripeData == nullptr) {
    *err = resetRestripeData(StripeRoundRobin);
    if (*err != E_OK) return -1;
  }
  *err = E_OK;
  RestripeData* d = restripeData;
  rr_cycle_struct* cycle = copyIndex == 0 ? &cycleOriginal : &cycleReplica;
  int result = -1;
  if (seqLen <= d->curSeq) {
    // A further copy of the same block, or an earlier block: the rotation
    // goes on.
    result = getNextDiskInAllocationCycle(cycle, 0, copyIndex, replicaFGs);
    // The first try keeps excluded disks out; only if no disk fits is the bitmap rebuilt, which
    // may bring them back.
    if (result < 0) result = getNextDiskInAllocationCycle(cycle, 1, copyIndex, replicaFGs);
  } else {
    d->curSeq = seqLen;
    resetAllocationCycle(cycle, 1);
    bool move = !bitmapHas(allocCycleBitmapP, oldDisk) || fgAmong(oldDisk, copyIndex, replicaFGs);
    const int n = allocCycleBitmapP->numberOfOnes;
    if (!move) {
      const int pos = n > 0 ? seqLen % n : 0;
      // pos is the length of the last, partial round. With 4 disks, lengths 1 to 3 and 5 to 7 are
      // weighed; at 4, and from 8 on, the block stays.
      if (seqLen < 2 * n && pos > 0 && d->toMov > 0) {
        int64_t m = moveShare(oldDisk), a = d->disk[oldDisk].alloc;
        getFirstDiskInAllocationCycle(cycle, oldDisk);
        int scratch[MAX_REPLICAS + 1] = {};
        for (int i = 0; i < pos - 1; i++) {
          const int next = getNextDiskInAllocationCycle(cycle, 0, 0, scratch);
          if (next < 0) continue;
          m += moveShare(next);
          a += d->disk[next].alloc;
        }
        // The run of pos disks starting at oldDisk is judged as a whole: shares 20 and 10 over
        // allocations 40 and 60 give p = 30 / 100 = 0.3.
        const double p = a <= 0 ? -1.0 : double(m) / double(a);
        move = placementRandomUnit() <= p;
      }
      if (!move) {
        result = oldDisk;
        getFirstDiskInAllocationCycle(cycle, oldDisk);
      }
    }
    if (move) {
      choosableOutside(allocCycleBitmapP, allocCycleBitmapP, copyIndex, replicaFGs,
                       choosableDisksBitmapP);
      // No disk outside the copies' groups: -1 lets the allocation map
      // choose, rather than a disk that may share a group in use.
      if (choosableDisksBitmapP->numberOfOnes > 0) {
        // The rotation calls below overwrite choosableDisksBitmapP, so the candidates are kept in
        // a copy.
        Bitmap choosable(nDisks, ZeroBit);
        Bitmap::COPY(choosableDisksBitmapP, &choosable);
        const int s = n > 0 ? seqLen % n : 0;
        for (int disk = 0; disk < nDisks && disk < d->nDisks; disk++) {
          if (!choosable.testBit(disk)) {
            d->disk[disk].seqProb = 0;
            continue;
          }
          // seqProb weighs the whole run that would start at this disk, not the disk alone: with s
          // = 2, toMov 100 and shares -25 and -10 it is -0.35. Without toMov only the sign of the
          // sum is kept, which avoids a division by zero.
          int64_t sum = moveShare(disk);
          resetAllocationCycle(cycle, 0);
          getFirstDiskInAllocationCycle(cycle, disk);
          int scratch[MAX_REPLICAS + 1] = {};
          for (int i = 0; i < s - 1; i++) sum += moveShare(getNextDiskInAllocationCycle(cycle, 0, 0, scratch));
          d->disk[disk].seqProb = d->toMov > 0 ? float(double(sum) / double(d->toMov))
                                               : sum < 0 ? -1.0f : sum > 0 ? 1.0f : 0.0f;
        }
        result = getRandomTargetDisk(0, &choosable);
        // The trial runs above moved the rotation; put it behind the disk really chosen.
        if (result >= 0) getFirstDiskInAllocationCycle(cycle, result);
      }
    }
  }
  if (result >= 0) replicaFGs[copyIndex] = fileAllocator->sg.failureGroupOf(result);
  return result;
}

void RoundRobinStripeMethod::display() {
  dprintf("  RoundRobin fileAllocator:\n");
  dprintf("    Number of failure groups %d, nextOriginal %d nextReplica %d\n", nFailureGroups,
          cycleOriginal.nextFG, cycleReplica.nextFG);
  // The counters are positions among a group's disks in the cycle, not disk numbers.
  for (int f = 0; f < nFailureGroups; f++)
    dprintf("      fg[%d] nextOriginalDisk %d nextReplicaDisk %d\n", f,
            cycleOriginal.nextDisk != nullptr ? cycleOriginal.nextDisk[f] : -1,
            cycleReplica.nextDisk != nullptr ? cycleReplica.nextDisk[f] : -1);
  dprintf("    Disks available at start of this allocation cycle:\n");
  displayBitmapOr(allocCycleBitmapP, "     allocCycleBitmapP is NULL\n");
  dprintf("    Choosable disks for last allocation:\n");
  displayBitmapOr(choosableDisksBitmapP, "     choosableDisksBitmapP is NULL\n");
  displayBase();
}
