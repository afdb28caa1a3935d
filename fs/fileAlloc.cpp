// The file allocator: a disk per copy from its stripe method, the space
// from the allocation map, the outcome checked against the file's
// replication and the disk configuration. Lock order: the allocator's
// mutex, then the file system's descriptor mutex, which is let go around
// every call into the map (fs/fileAlloc.h).

#include "fs/fileAlloc.h"

#include <new>

#include "classes/basic/Bitmap.h"
#include "classes/basic/DumpOutput.h"
#include "classes/basic/LogAssert.h"
#include "fs/fileMethods.h"
#include "stripe/SGAllocState.h"
#include "stripe/SGDescriptor.h"
#include "stripe/SGPanicState.h"

// ---- The file system as placement reads it

int AllocSGView::failureGroupOf(int disk) const {
  // -1 stands for an index out of range as well as for an empty slot in the disk table, so callers
  // may pass the disk of an address that names none.
  if (disk < 0 || disk >= desc_->nDiskDataItems || desc_->diskDataPP[disk] == nullptr) return -1;
  return desc_->diskDataPP[disk]->fgIndex;
}

const Bitmap* AllocSGView::failureGroupDisks(int fg) const {
  if (fg < 0 || fg >= desc_->nFailureGroups) return nullptr;
  return desc_->failureGroupBitmapP[fg];
}

// Each copy wants a failure group of its own, so the number of groups bounds the copies: with one
// metadata group, metadata gets one copy at most.
int AllocSGView::copyLimit(unsigned isData) const {
  const int groups = isData ? desc_->nDataFailureGroups : desc_->nMetadataFailureGroups;
  return groups < MAX_REPLICAS ? groups : MAX_REPLICAS;
}

bool AllocSGView::diskAvailableForAlloc(int disk) const {
  if (disk < 0 || disk >= desc_->nDiskDataItems || desc_->diskDataPP[disk] == nullptr) return false;
  return diskIsInUse(desc_->diskDataPP[disk]->status);
}

bool AllocSGView::diskAvailabilityOK(int disk) const {
  if (disk < 0 || disk >= desc_->nDiskDataItems || desc_->diskDataPP[disk] == nullptr) return false;
  return desc_->diskDataPP[disk]->availability == AvailOK;
}

bool AllocSGView::isPanicked() const { return panic_ != nullptr && panic_->isPanicked(); }

int64_t AllocSGView::diskSizeFigure(int disk) const {
  if (disk < 0 || disk >= desc_->nDiskDataItems || desc_->diskDataPP[disk] == nullptr) return 0;
  if (desc_->sectorsPerFullBlock <= 0) return 0;
  // The size is in whole full blocks, the rest cut off: 1,000,000 sectors at 512 to a block give
  // 1953.
  return desc_->diskDataPP[disk]->nSectors / desc_->sectorsPerFullBlock;
}

void AllocSGView::countRestripe(RestripeCount which) {
  if (counts_ == nullptr) return;
  int32_t* c = which == RestripeCreate  ? &counts_->restripeCreates
               : which == RestripeReset ? &counts_->restripeResets
               : which == RestripeDelete ? &counts_->restripeDeletes
                                         : &counts_->restripeNoDisk;
  // Relaxed order is enough for a counter that guards no other data.
  __atomic_add_fetch(c, 1, __ATOMIC_RELAXED);
}

// ---- The allocator

FileAllocator::FileAllocator() : mutex(MutexNameFileAllocator) {}

// clean takes the mutex, so the allocator must not be deleted with it held, and it must run while
// the stripe method still exists.
FileAllocator::~FileAllocator() {
  markInvalid();
  clean();
  delete stripeMethod;
  delete repairDisksBitmapP;
}

FileAllocator* newFileAllocator(BaseAllocMap* allocMap, const AllocSGView& sg, StripeMethod sm,
                                unsigned isData, int restrictedDisk, Errno* err) {
  auto* fa = new (std::nothrow) FileAllocator;
  if (fa == nullptr) {
    *err = E_NOMEM;
    return nullptr;
  }
  fa->allocMap = allocMap;
  // The method is made before reset, which asks it for its kind. As the kinds agree, reset keeps
  // this object and with it restrictedDisk; a method made by reset itself is given -1.
  fa->stripeMethod = newStripeMethod(fa, sm, isData, restrictedDisk);
  if (fa->stripeMethod == nullptr) {
    delete fa;
    *err = E_NOMEM;
    return nullptr;
  }
  *err = fa->reset(sg, isData, sm);
  if (*err != E_OK) {
    delete fa;
    return nullptr;
  }
  return fa;
}

bool FileAllocator::configChangedM() const {
  // Compares the values noted by the last reset with the descriptor's present ones. One difference
  // is enough to make bitmaps and disk choices stale.
  return sg.changeCount() != nChanges || sg.dataVersion() != dataVersion || sg.nDisks() != nDisks;
}

Errno FileAllocator::reset(const AllocSGView& view, unsigned data, StripeMethod sm) {
  // A configuration change met while the method is reset starts the whole pass again, with both
  // mutexes let go in between.
  for (;;) {
    mutex.acquire();
    sg = view;
    hasSG = true;
    isData = data;
    sg.lock();
    used = 0;
    nChanges = sg.changeCount();
    dataVersion = sg.dataVersion();
    nDisks = sg.nDisks();
    Errno rc = E_OK;
    availDisksBitmapP = isData ? sg.dataDisks() : sg.metadataDisks();
    allocDisksBitmapP = allocMap->getAllocDisksBitmapP();
    if (availDisksBitmapP == nullptr || allocDisksBitmapP == nullptr) rc = E_NOMEM;
    // The work bitmap is sized by the number of disks, which may just have changed.
    // CheckFsDaAvailability makes a new one when it next needs it.
    delete repairDisksBitmapP;
    repairDisksBitmapP = nullptr;
    if (rc == E_OK && stripeMethod->getStripeMethod() != sm) {
      delete stripeMethod;
      stripeMethod = newStripeMethod(this, sm, isData, -1);
      if (stripeMethod == nullptr) rc = E_NOMEM;
    }
    if (rc == E_OK) rc = stripeMethod->resetDisk();
    sg.unlock();
    if (rc == E_CONFIGCHANGE) {
      mutex.release();
      continue;
    }
    if (rc != E_OK) {
      // The same marks as markInvalid sets, so that the next pass sees a mismatch and resets again
      // instead of working from a half-made state.
      nChanges = dataVersion = -1;
    }
    mutex.release();
    return rc;
  }
}

void FileAllocator::markInvalid() { nChanges = dataVersion = -1; }

void FileAllocator::clean() {
  ThMutexHolder<FileAllocatorMutex> hold(&mutex);
  if (stripeMethod != nullptr) stripeMethod->cleanStripeMethod();
}

Errno FileAllocator::allocOneBlockM(int diskIndex, int nSubblocks, fsDiskAddr* da, long long* hint) {
  // Entered and left with the descriptor mutex held, though it is let go around the map call. A
  // diskIndex of -1 names no disk and leaves the choice to the map.
  LOGASSERT((diskIndex == -1) || (sg.diskAvailableForAlloc(diskIndex)));
  if (sg.isPanicked()) return E_PANIC;
  sg.unlock();
  DiskAddr96 out = realInvDiskAddr96;
  Errno rc;
  if (stripeMethod->isRestrictedAlloc())
    rc = allocMap->allocRestricted(diskIndex, nSubblocks, isData, &out, hint);
  else
    rc = allocMap->allocReplica(*da, diskIndex, nSubblocks, isData, &out, hint);
  if (rc == E_OK) {
    da->append(out);
  } else if (diskIndex >= 0) {
    // Closed for every allocator of the map, and for this one's method
    // until its next reset.
    allocMap->setAllocDisksBitmap(diskIndex, 0, 0);
  }
  sg.lock();
  if (rc != E_OK && diskIndex >= 0) stripeMethod->excludeDisk(diskIndex);
  // A change noticed once the mutex is back outweighs even a success, because the disk was chosen
  // from the old configuration.
  if (configChangedM()) rc = E_CONFIGCHANGE;
  return rc;
}

void FileAllocator::freeBlock(fsDiskAddr* da) {
  // An address without copies never reaches the map, so calling this after a pass that got nothing
  // is harmless.
  if (da->nReplicas > 0) allocMap->dealloc(*da, 0, 0);
  da->nReplicas = 0;
  da->broken = 0;
  da->nSubblocks = 0;
}

Errno FileAllocator::shortOutcome(int got) const {
  // Tells a shortage of groups from a shortage of space: with a limit of 2, two copies got mean
  // that no more groups were to be had, while one copy means that space ran out.
  return got >= sg.copyLimit(isData) ? E_REPL_FG_LIMIT : E_REPL_NO_SPACE;
}

// Under the allocator's mutex; returns with the file system's released.
Errno FileAllocator::allocPass(int nCopies, int nSubblocks, int strictAlloc, fsDiskAddr* da,
                               long long* hint) {
  *da = fsDiskAddr{};
  // The cast loses nothing, since alloc admits only 1 to 255 subblocks.
  da->nSubblocks = uint8_t(nSubblocks);
  sg.lock();
  Errno rc = E_OK;
  if (configChangedM()) {
    rc = E_CONFIGCHANGE;
  } else {
    for (int i = 0; i < nCopies; i++) {
      const int disk = stripeMethod->selectDisk(i, replicaFGs);
      Errno e = allocOneBlockM(disk, nSubblocks, da, hint);
      if (e != E_OK) {
        // Under strictAlloc above 1 a failed first copy has its own code. A configuration change
        // and a panic keep theirs, the first because alloc repeats the pass on it. For later
        // copies, or a laxer strictAlloc, a lack of space only ends the loop, and the copies
        // already made are judged below.
        if (i == 0 && strictAlloc > 1 && e != E_CONFIGCHANGE && e != E_PANIC)
          e = E_ALLOC_FIRST_FAILED;
        else if (e == E_NOSPC || e == E_ALLOC_TOO_HARD)
          e = E_OK;
        rc = e;
        break;
      }
      // The map may have used another disk than the one asked for. The group noted for this copy
      // is then corrected, since the next selectDisk reads it; after the last copy nobody does.
      if (i + 1 < nCopies) {
        const int usedDisk = SGDescriptor::diskIndexOf(da->addrs[i]);
        if (usedDisk != disk) replicaFGs[i] = sg.failureGroupOf(usedDisk);
      }
    }
  }
  bool keep = false;
  if (rc != E_OK) {
  } else if (da->nReplicas == 0) {
    rc = E_NOSPC;
  } else if (da->nReplicas >= nCopies) {
    keep = true;
  } else {
    // Fewer copies than wanted: for 3 wanted and 2 got, strictAlloc 0 keeps the two and still
    // returns the code, while any other value frees them.
    rc = shortOutcome(da->nReplicas);
    keep = strictAlloc == 0;
  }
  sg.unlock();
  if (!keep) {
    // This also gives back a block that was appended just before a configuration change was
    // noticed.
    freeBlock(da);
    return rc;
  }
  // A restricted file has to stay on its disk, so no copy of it may be replaced by one elsewhere.
  if (stripeMethod->isRestrictedAlloc()) return rc;
  int index = -1;
  DiskAddr96 replacement = realInvDiskAddr96;
  // Called with the descriptor mutex released, as the check takes it itself. Passing the work
  // bitmap is what permits a replacement; with strictAlloc 2 or more, unreadable copies only give
  // E_REPL_UNAVAIL.
  const Errno chk = CheckFsDaAvailability(sg, allocMap, *da, isData ? 1 : 2, 0,
                                          strictAlloc < 2 ? &repairDisksBitmapP : nullptr, &index,
                                          &replacement, hint);
  if (chk != E_OK) {
    // An earlier shortfall code is kept over a plain E_REPL_UNAVAIL, but other errors of the check
    // replace it.
    if (chk != E_REPL_UNAVAIL || rc == E_OK) rc = chk;
    freeBlock(da);
  } else if (index >= 0) {
    // The copy given up is freed through an address of its own, so that the copies staying in da
    // are untouched. The caller then gets a usable address together with a code other than E_OK.
    fsDiskAddr old;
    old.append(da->addrs[index]);
    old.nSubblocks = uint8_t(nSubblocks);
    da->replace(index, replacement);
    allocMap->dealloc(old, 0, 0);
    if (rc == E_OK) rc = E_REPL_UNAVAIL;
  }
  return rc;
}

Errno FileAllocator::resetAfterChange() {
  const StripeMethod noted = stripeMethod->getStripeMethod();
  // The caller holds the mutex and reset takes it again, so it is released first, after the
  // method's kind has been read. Every kind but the restricted one comes back as round robin.
  mutex.release();
  return reset(sg, isData, noted == StripeRestricted ? StripeRestricted : StripeRoundRobin);
}

Errno FileAllocator::alloc(int nCopies, int nSubblocks, int strictAlloc, fsDiskAddr* da,
                           long long* hint) {
  if (nCopies < 1 || nCopies > MAX_REPLICAS || nSubblocks < 1 || nSubblocks > 255) return E_INVAL;
  for (;;) {
    mutex.acquire();
    const Errno rc = allocPass(nCopies, nSubblocks, strictAlloc, da, hint);
    // Only a configuration change repeats the pass. Every way out leaves the mutex released,
    // resetAfterChange having let it go on the other path.
    if (rc != E_CONFIGCHANGE) {
      mutex.release();
      return rc;
    }
    const Errno r = resetAfterChange();
    if (r != E_OK) return r;
  }
}

Errno FileAllocator::reallocPass(const fsDiskAddr& old, int nCopies, int strictAlloc, int seqLen,
                                 fsDiskAddr* newDa, long long* hint) {
  *newDa = fsDiskAddr{};
  newDa->nSubblocks = old.nSubblocks;
  // fresh collects only newly allocated copies. Those taken over from old still belong to the file
  // and must not be freed if the pass fails.
  fsDiskAddr fresh;
  fresh.nSubblocks = old.nSubblocks;
  sg.lock();
  Errno rc = configChangedM() ? E_CONFIGCHANGE : E_OK;
  if (rc == E_OK && stripeMethod->restripeData == nullptr) {
    sg.unlock();
    sg.lock();
    if (configChangedM()) rc = E_CONFIGCHANGE;
  }
  bool givenUp = false;
  int processed = 0;
  for (int i = 0; rc == E_OK && i < nCopies; i++) {
    processed++;
    const int oldDisk = SGDescriptor::diskIndexOf(old.addrs[i]);
    Errno err = E_OK;
    const int disk = stripeMethod->reselectDisk(oldDisk, seqLen, i, replicaFGs, &err);
    if (err != E_OK) {
      rc = err;
      if (err == E_REPL_NO_SPACE && strictAlloc >= 2 && i == 0) givenUp = true;
      break;
    }
    // The method chose the disk the copy is already on, so its address is carried over without a
    // call to the map; for a broken old address the broken mark is carried over instead.
    if (disk == oldDisk && disk >= 0) {
      newDa->append(old.isBroken() ? realBrknDiskAddr96 : old.addrs[i]);
      continue;
    }
    // No disk was found for this copy: that is counted, and the -1 passed on lets the map pick
    // one.
    if (disk < 0) sg.countRestripe(AllocSGView::RestripeNoDisk);
    const Errno e = allocOneBlockM(disk, old.nSubblocks, newDa, hint);
    if (e != E_OK) {
      rc = e;
      if (strictAlloc > 1 && i == 0 && e != E_CONFIGCHANGE) givenUp = true;
      break;
    }
    fresh.append(newDa->addrs[newDa->nReplicas - 1]);
    if (SGDescriptor::diskIndexOf(newDa->addrs[newDa->nReplicas - 1]) != disk)
      replicaFGs[i] = sg.failureGroupOf(SGDescriptor::diskIndexOf(newDa->addrs[newDa->nReplicas - 1]));
  }
  bool free = false;
  if (rc == E_CONFIGCHANGE) {
    free = true;
  } else if (rc != E_OK) {
    free = true;
    // With strictAlloc 2 or more, failing on the first copy is reported as plain lack of space,
    // whatever the step's own code was.
    if (givenUp) rc = E_NOSPC;
  } else if (newDa->nReplicas == 0) {
    rc = E_NOSPC;
    free = true;
  } else if (newDa->nReplicas < nCopies) {
    rc = shortOutcome(newDa->nReplicas);
    free = strictAlloc > 0;
  }
  sg.unlock();
  if (free && processed > 0) {
    if (fresh.nReplicas > 0) allocMap->dealloc(fresh, 0, 0);
    *newDa = fsDiskAddr{};
  }
  return rc;
}

Errno FileAllocator::realloc(fsDiskAddr old, int nCopies, int strictAlloc, int seqLen,
                             fsDiskAddr* newDa, long long* hint) {
  // A changed number of copies cannot be matched one to one with the old ones, so a whole new
  // block is allocated. Either way the blocks of old are not freed here; that stays with the
  // caller.
  if (old.nReplicas != nCopies) return alloc(nCopies, old.nSubblocks, strictAlloc, newDa, hint);
  if (nCopies < 1 || nCopies > MAX_REPLICAS) return E_INVAL;
  for (;;) {
    mutex.acquire();
    const Errno rc = reallocPass(old, nCopies, strictAlloc, seqLen, newDa, hint);
    if (rc != E_CONFIGCHANGE) {
      mutex.release();
      return rc;
    }
    const Errno r = resetAfterChange();
    if (r != E_OK) return r;
  }
}

void FileAllocator::dump() const {
  dprintf("  Dump of %s FileAllocator at 0x%lX\n", isData ? "data" : "metadata", (unsigned long)this);
  dprintf("    disks %d Status %d dataVersion %d used %d of %d\n", nDisks, nChanges, dataVersion, used,
          FileAllocatorResetCount);
  // hasSG is tested before the view is read, since an allocator that was never reset has none.
  dprintf("    Available disks %d: ", hasSG ? nDisks : -1);
  displayBitmapOr(availDisksBitmapP, "    availDisksBitmapP is NULL\n");
  dprintf("    Alloc disks bitmap: ");
  displayBitmapOr(allocDisksBitmapP, "    allocDisksBitmapP is NULL\n");
  if (stripeMethod != nullptr)
    stripeMethod->display();
  else
    dprintf("    stripe Method = NULL\n");
  if (diskEffortP == nullptr) dprintf("    diskEffortP = NULL\n");
  dprintf("    maxRegions %d at Effort[0..%d] =", hasSG ? sg.desc()->nAllocRegions : 0, 2);
  for (int e : effort) dprintf(" %d", e);
  dprintf("\n");
  for (int i = 0; i < nDisks; i++) {
    dprintf("    disk %d size %lld minFreeRequired[0..%d] =", i,
            (long long)(hasSG ? sg.diskSizeFigure(i) : 0), 2);
    for (const int64_t* t : minFreeRequired)
      if (t == nullptr)
        dprintf(" NULL");
      else
        dprintf(" %lld", (long long)t[i]);
    dprintf("\n");
  }
}

// ---- The check that a new block can be read

Errno CheckFsDaAvailability(const AllocSGView& view, BaseAllocMap* map, const fsDiskAddr& da,
                            int kind, int, Bitmap** work, int* index, DiskAddr96* newAddr,
                            long long* hint) {
  AllocSGView sg = view;
  *index = -1;
  // Availability is read without the mutex, as replicated I/O reads it
  // while failures change it.
  bool readable = false;
  for (int j = 0; j < da.nReplicas && !readable; j++)
    readable = sg.diskAvailabilityOK(SGDescriptor::diskIndexOf(da.addrs[j]));
  // One readable copy is enough; the rest of the function runs only when no copy can be read.
  if (readable) return E_OK;
  if (work == nullptr) return E_REPL_UNAVAIL;
  sg.lock();
  const int n = sg.nDisks();
  // Made once and left in *work for later calls; reset or the destructor of the allocator deletes
  // it.
  if (*work == nullptr) *work = newBitmap(n, ZeroBit);
  if (*work == nullptr) {
    sg.unlock();
    return E_NOMEM;
  }
  const Bitmap* kindDisks = kind == 1 ? sg.dataDisks() : sg.metadataDisks();
  for (int j = 0; j < da.nReplicas; j++) {
    // Every disk but those of the groups of the other copies on disks open
    // to allocation; a replacement must also be readable.
    Bitmap* w = *work;
    w->setAllToZero();
    for (int d = 0; d < n && d < w->size; d++)
      if (kindDisks != nullptr && kindDisks->testBit(d) && sg.diskAvailableForAlloc(d) &&
          sg.diskAvailabilityOK(d))
        w->setToOne(d);
    for (int k = 0; k < da.nReplicas; k++) {
      const int other = SGDescriptor::diskIndexOf(da.addrs[k]);
      // Copy j is the one to be replaced, so its own group stays open to the new copy, while the
      // groups of the others are ruled out.
      if (k == j || !sg.diskAvailableForAlloc(other)) continue;
      const Bitmap* g = sg.failureGroupDisks(sg.failureGroupOf(other));
      if (g != nullptr && g->size == w->size) Bitmap::ANDNOT(w, g, w);
    }
    // The candidates are copied out under the descriptor mutex, because it must be released before
    // the map is called.
    int candidates[SGDescMaxDisks];
    int nCand = 0;
    for (int d = 0; d < w->size && nCand < SGDescMaxDisks; d++)
      if (w->testBit(d)) candidates[nCand++] = d;
    sg.unlock();
    for (int c = 0; c < nCand; c++) {
      DiskAddr96 out = realInvDiskAddr96;
      // The first candidate the map grants ends the search: with one copy readable again the
      // others can stay. The caller puts the new address into the block and frees the old copy.
      if (map->allocReplica(da, candidates[c], da.nSubblocks, kind == 1, &out, hint) == E_OK) {
        *index = j;
        *newAddr = out;
        return E_OK;
      }
    }
    // Taken again so that each turn starts locked and the release after the loop has its match.
    sg.lock();
  }
  sg.unlock();
  return E_TOO_MANY_UNAVAIL;
}
