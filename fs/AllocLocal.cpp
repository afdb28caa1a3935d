// Allocation on this node from the allocation slots, and through a cursor
// when they cannot serve it. Lock order at the top of
// fs/SGAllocMapRegions.h.

#include "fs/AllocLocal.h"

#include "classes/basic/Bitmap.h"
#include "classes/basic/LogAssert.h"

namespace {

// Serves an allocation from the regions in the slots and, when they fall short, brings further
// regions in through a cursor. The replica and restricted loops alternate between trying the
// slots, searching with the cursor and asking the manager, and a region found is put into a slot
// rather than allocated from directly. slotChangeCount ties the steps together: a count that moved
// means the slots must be tried again. The loops hold the alloc mutex except around region work,
// waits and messages, so slot contents must be read afresh after those.
int bits(uint32_t m) { return __builtin_popcount(m); }

bool beingDeleted(const AllocRegion* r) {
  return (r->flags.load() & (RgBeingRemoved | RgBeingDeleted)) != 0 ||
         (amStatusBits(r->info.status) & AllocFlagB) != 0;
}

// Whether this node holds r's lock: a hint for spreading the threads over
// the slots, read without the region's mutex, under which it changes; the
// lock itself is taken and the region looked at again afterwards.
bool heldHint(const AllocRegion* r) { return r->heldMode.load(std::memory_order_relaxed) != lmNL; }

// Counts a thread in and out of local allocation.
class LocalThread {
 public:
  // The destructor counts the thread out, so each return path of allocLocal is covered.
  LocalThread(SGAllocMapRegions* r, AllocLocalStats* s) : r_(r), s_(s) {
    r_->statsMutex.acquire();
    if (++s_->thds > s_->thdsMax) s_->thdsMax = s_->thds;
    r_->statsMutex.release();
  }
  ~LocalThread() {
    r_->statsMutex.acquire();
    s_->thds--;
    r_->statsMutex.release();
  }

 private:
  SGAllocMapRegions* r_;
  AllocLocalStats* s_;
};

}  // namespace

AllocLocal::AllocLocal(SGAllocMapRegions* r, AllocCursorTable* c, AllocLocalCalls* k)
    : regions(r), cursors(c), calls(k) {}

int64_t AllocLocal::usable(const AllocRegionFreeSpace* f, int32_t disk) const {
  return f == nullptr ? 0 : allocUsableFree(regions->calls->disks(), *f, disk);
}

// Looks the record up by region, because the slot index may have changed while the mutex was
// released. Null means the region has left the slots.
const AllocRegionFreeSpace* AllocLocal::slotRecord(const AllocRegion* r) const {
  for (int i = 0; i < regions->nOnList; i++)
    if (regions->slotRegion[i] == r) return regions->slotRecP[i];
  return nullptr;
}

uint32_t AllocLocal::slotFGs(unsigned isData) const {
  return isData ? regions->slotTotals.dataFGAvail : regions->slotTotals.metaFGAvail;
}

// Locks one slot region, checks it again and allocates from it. E_AGAIN tells the caller to go on
// with another region; lockFailed separates a failure to get the lock from a failure of the
// allocation.
Errno AllocLocal::tryRegion(AllocRegion* r, uint32_t kind, int32_t disk, int32_t nSubblocks, DiskAddr96* da,
                            long long* lsn, bool* lockFailed) {
  *lockFailed = false;
  // Counted before the mutex goes, so that the region shows as in use while its lock is fetched;
  // relockAndRelease consumes this use.
  r->inUse.fetch_add(1);
  regions->unlockMain();
  Errno rc = regions->relockAndRelease(r);
  if (rc != E_OK) {
    // Unlocked again by the relock when stale.
    regions->lockMain();
    *lockFailed = true;
    return rc;
  }
  // A second use covers the allocation itself and is given back by signalInUse below.
  r->inUse.fetch_add(1);
  bool locked = true;
  regions->lockMain();
  const AllocRegionFreeSpace* f = slotRecord(r);
  // The mutex was released for the lock, so all that made the region a choice is tested again:
  // still in a slot, not being deleted, enough space on the disk.
  if (beingDeleted(r) || (r->flags.load() & RgOnAlloc) == 0 || f == nullptr || usable(f, disk) < nSubblocks) {
    rc = E_AGAIN;
  } else if (disk < 0 || disk >= regions->calls->disks().nDisks() ||
             !allocDiskEligible(regions->calls->disks().disk(disk))) {
    rc = E_CONFIGCHANGE;
  } else {
    regions->calls->setAccessTime(r, kind, 1);
    regions->unlockMain();
    rc = calls->regionAlloc(r, disk, nSubblocks, da, lsn, &locked);
    if (!locked) {
      // Taken again so that the release below stays balanced.
      r->inUse.fetch_add(1);
      locked = regions->relockAndRelease(r) == E_OK;
    }
    regions->lockMain();
  }
  regions->signalInUse(r, 1);
  // The lock is gone, so there is nothing to unlock. An allocation that succeeded still counts;
  // any error becomes E_AGAIN, since other regions may serve.
  if (!locked) return rc == E_OK ? rc : E_AGAIN;
  // A region flagged for deletion goes to prepareToDeleteRegionM instead of the plain unlock
  // below.
  if (rc != E_OK && (amStatusBits(r->info.status) & AllocFlagB) != 0) {
    regions->prepareToDeleteRegionM(r, rc, 0);
    return E_AGAIN;
  }
  regions->unlockRegion(r);
  return rc;
}

Errno AllocLocal::allocLocal(uint32_t kind, int32_t disk, int32_t nSubblocks, unsigned isData, DiskAddr96* da,
                             long long* lsn) {
  LocalThread counted(regions, &stats);
  *da = realInvDiskAddr96;
  for (;;) {
    // The totals are sums for one configuration; after a change they must be made valid before
    // space is judged by them.
    if (regions->nOnList > 0 && regions->slotTotalsVersion != regions->calls->dataVersion()) {
      if (Errno rc = calls->makeAllocDataValid()) return rc;
    }
    // If all slots together lack the space, no single one has it, and the passes are skipped.
    if (regions->nOnList == 0 || usable(&regions->slotTotals, disk) < nSubblocks) {
      stats.tooHard++;
      return E_ALLOC_TOO_HARD;
    }
    {
      // Adds up what the slots cover beside what they could cover, so that the sums can be
      // compared later. A restart adds another sample.
      const AllocMaxAvail m = calls->maxAvail();
      AllocLocalStats::Kind& k = stats.kind[isData ? 1 : 0];
      k.calls++;
      k.regs += regions->nOnList;
      k.regsMax += regions->slotMax;
      k.fgs += bits(slotFGs(isData));
      k.fgsMax += bits(isData ? m.dataFGs : m.metaFGs);
      k.disks += calls->nAllocDisks(isData);
      k.disksMax += isData ? m.dataDisks : m.metaDisks;
    }
    const uint32_t changes = regions->slotChangeCount;
    bool restart = false;
    // Spreads threads over the slots. Pass 0 takes regions neither in use nor locked by this node,
    // pass 1 also those in use, pass 2 all. With A in use, B locked and C idle, C is tried first,
    // A in pass 1 and B in pass 2.
    for (int pass = 0; pass < 3 && !restart; pass++) {
      for (int i = 0; i < regions->nOnList && !restart; i++) {
        AllocRegion* r = regions->slotRegion[i];
        if (beingDeleted(r)) continue;
        const bool held = heldHint(r);
        if (pass == 0 && (r->inUse.load() > 0 || held)) continue;
        if (pass == 1 && held) continue;
        // Uses this slot's own record, since the totals can be large enough while each region is
        // too small.
        if (usable(regions->slotRecP[i], disk) < nSubblocks) continue;
        bool lockFailed = false;
        const Errno rc = tryRegion(r, kind, disk, nSubblocks, da, lsn, &lockFailed);
        // Deleted meanwhile, and so out of its slot: the slots again.
        if (lockFailed && rc == E_NOENT) {
          restart = true;
          continue;
        }
        // A changed configuration or a failed lock would not get better with the next region, so
        // they end the call; other errors move on to it.
        if (rc == E_OK || rc == E_CONFIGCHANGE || lockFailed) {
          if (rc != E_OK) stats.errors++;
          return rc;
        }
        // The slots changed while the region was worked on: from the top.
        if (regions->slotChangeCount != changes) restart = true;
      }
    }
    // Three passes over unchanged slots found nothing, so trying again would not help.
    if (!restart) {
      stats.tooHard++;
      return E_ALLOC_TOO_HARD;
    }
  }
}

bool AllocLocal::coverageLacking(unsigned isData) {
  const AllocMaxAvail m = calls->maxAvail();
  const int a = bits(slotFGs(isData));
  const int b = bits(isData ? m.dataFGs : m.metaFGs);
  // Integer halves: of 5 available groups 1 is lacking and 2 is enough, while a single available
  // group never counts as lacking here.
  if (a < b / 2) return true;
  if (calls->nAllocDisks(isData) < (isData ? m.dataDisks : m.metaDisks) / 2) return true;
  // With room for more regions the demand is stricter: the slots should cover as many groups as
  // the free list offers. If that list is out of date or has regions not yet valid, all available
  // groups are the measure.
  if (regions->nOnList < regions->slotMax) {
    uint32_t free = isData ? m.dataFGs : m.metaFGs;
    if (regions->freeListVersion == regions->calls->dataVersion() && regions->invalidCount == 0 &&
        regions->freeList.count > 0)
      free = isData ? regions->freeDataFG : regions->freeMetaFG;
    if (a < bits(free)) return true;
  }
  return false;
}

// d must be a valid index, as its group is read without a test; the caller has checked it.
bool AllocLocal::replicaAllowed(int32_t d, const fsDiskAddr& existing) const {
  const AllocDiskTable& dt = regions->calls->disks();
  const int32_t fg = dt.disk(d).failureGroup;
  for (int k = 0; k < existing.nReplicas; k++) {
    // Disk numbers in addresses start at 1, so number 3 is index 2.
    const int32_t e = existing.addrs[k].getDiskNum() - 1;
    if (e == d) return false;
    if (e < 0 || e >= dt.nDisks()) continue;
    const AllocDiskInfo ed = dt.disk(e);
    // A replica on a disk being replaced does not block its failure group, so the new copy may go
    // to the same group.
    if (ed.status != AllocDiskBeingReplaced && ed.failureGroup == fg) return false;
  }
  return true;
}

// Expects r locked and the alloc mutex held, and takes over the lock. E_OK does not promise that r
// reached a slot; the caller tries its slots again either way. searching turns false when the
// search was ended here, so that the caller does not end it twice.
Errno AllocLocal::takeFoundRegion(AllocCursor* c, AllocRegion* r, uint32_t changes, bool checkFG,
                                  bool* searching) {
  regions->unlockMain();
  Errno rc = E_OK;
  do {
    rc = regions->makeDataValid(r, nullptr);
  } while (rc == E_OK && !r->dataValid());
  regions->lockMain();
  // Deleted meanwhile, and unlocked by the validation: the caller looks again.
  if (rc == E_NOENT) return E_OK;
  if (rc != E_OK) {
    regions->unlockRegion(r);
    return rc;
  }
  const uint32_t mask = c->isData ? r->info.dataFgMask : r->info.metaFgMask;
  // An unvalidated region was offered whatever its groups; now that its masks are known it must
  // cover one the cursor wants.
  if (checkFG && (mask & c->fgMask) == 0) {
    // Stamped for the cursor: it does not offer the region again.
    regions->unlockRegion(r);
    return E_OK;
  }
  // The slots are as they were when the search began, so the region is still needed and goes in.
  // E_AGAIN from the update only means another round.
  if (regions->slotChangeCount == changes) {
    rc = regions->updateAllocListM(c->isData != 0, c->cId, r);
    cursors->endCursorSearch(c);
    *searching = false;
    return rc == E_AGAIN ? E_OK : rc;
  }
  // Another thread changed the slots first. Stamp 0 matches no open cursor, as newStamp skips 0,
  // so the region can be found again.
  r->setCursorStamp(c->cId, 0);
  regions->unlockRegion(r);
  cursors->endCursorSearch(c);
  *searching = false;
  return E_OK;
}

Errno AllocLocal::allocLocalReplica(uint32_t kind, const fsDiskAddr& existing, int32_t disk, int32_t nSubblocks,
                                    unsigned isData, DiskAddr96* da, long long* lsn, AllocCursor** cursorP) {
  regions->lockMain();
  AllocCursor* c = *cursorP;
  bool searching = false, lacking = false, refilled = false;
  int diskAttempts = 0, noSpace = 0;
  Errno rc = E_OK;
  // A ship node counts only while the cursor is accessed; resets that clear the mark thereby end
  // shipping too.
  auto ships = [&] { return c != nullptr && c->allocShipNode != AllocNoNode && c->amAcc == 1; };
  if (ships()) {
    rc = E_ALLOC_SHIP;
    goto out;
  }
  for (;;) {
    // Until the slots are once found lacking, a lacking cover sends the
    // iteration to a cursor before the disks are tried.
    bool skipDisks = false;
    // Evaluated until it is true once. That round skips the disks and looks for a region first;
    // later rounds try the disks whatever the coverage.
    if (!lacking && coverageLacking(isData)) lacking = skipDisks = true;
    if (!skipDisks) {
      diskAttempts++;
      // The disk bitmap is the map's, drained by every thread: each attempt
      // may fill it once, or a call that drained it before it found a region
      // would never try that region's disks.
      refilled = false;
      if (regions->nOnList > 0) {
        // A named disk is tried first, but it is a preference: if it is too hard, the others
        // follow.
        if (disk >= 0) {
          rc = allocLocal(kind, disk, nSubblocks, isData, da, lsn);
          if (rc != E_ALLOC_TOO_HARD) goto out;
        }
        Bitmap* b = calls->replicaDisks(isData);
        for (;;) {
          if (regions->nOnList > 0 && regions->slotTotalsVersion != regions->calls->dataVersion()) {
            if ((rc = calls->makeAllocDataValid()) != E_OK) goto out;
          }
          // A random disk spreads replicas. Its bit is cleared before the attempt, so that threads
          // sharing the bitmap pick different disks.
          const int d = b != nullptr ? b->findRandomOneBit() : -1;
          if (d < 0) {
            if (refilled || b == nullptr) break;
            refilled = true;
            Bitmap::COPY(calls->kindDisks(isData), b);
            continue;
          }
          b->setToZero(d);
          if (d >= regions->calls->disks().nDisks()) continue;
          if (!allocDiskEligible(regions->calls->disks().disk(d))) continue;
          // Only E_ALLOC_TOO_HARD moves on to the next disk, so those without space or barred by
          // an existing replica are sorted out beforehand.
          if (usable(&regions->slotTotals, d) <= 0 || !replicaAllowed(d, existing)) continue;
          rc = allocLocal(kind, d, nSubblocks, isData, da, lsn);
          if (rc != E_ALLOC_TOO_HARD) goto out;
        }
      }
    }
    // The cursor step: the available groups the slots have no space in.
    const uint32_t mask = cursors->generateCursorFGMask(-1, isData, ~slotFGs(isData));
    // As regions fill the slots, the groups still missing change. With groups 0 to 3 available and
    // 0 and 1 covered the mask is 1100; once 2 is covered it is 1000, which needs another cursor.
    // Refusals counted for the old one do not apply to it.
    if (c != nullptr && c->fgMask != mask) {
      if (searching) cursors->endCursorSearch(c);
      searching = false;
      cursors->closeCursor(c, 1, 0, 1);
      c = nullptr;
      noSpace = 0;
    }
    if (c == nullptr && (rc = cursors->openCursor(0, -1, nSubblocks, isData, mask, &c)) != E_OK) goto out;
    if (ships()) {
      rc = E_ALLOC_SHIP;
      goto out;
    }
    if (!searching) {
      rc = cursors->startCursorSearch(c);
      if (rc == E_AGAIN) continue;
      if (rc != E_OK) goto out;
      searching = true;
    }
    // Read before the search, so that takeFoundRegion notices any slot change made while the mutex
    // was released.
    const uint32_t changes = regions->slotChangeCount;
    AllocRegion* r = nullptr;
    if ((rc = cursors->findRegionForCursor(c, &r)) != E_OK) goto out;
    // The costlier desperate search waits until the manager has refused once.
    if (r == nullptr && noSpace > 0) {
      if ((rc = cursors->findLocalRegionForCursor(c, &r, 1)) != E_OK) goto out;
    }
    if (r == nullptr) {
      // Other kinds do not ask the manager. They give up after the third round over the disks, or
      // at once with empty slots.
      if (kind != accLocalAlloc) {
        if (diskAttempts > 2 || regions->nOnList == 0) {
          rc = E_ALLOC_TOO_HARD;
          goto out;
        }
        continue;
      }
      rc = cursors->waitForCursorSearch(c);
      if (rc == E_AGAIN) continue;
      if (rc != E_OK) goto out;
      // The first refusal sets noSpace to 1 and brings a desperate search, the second sets it to 2
      // and brings another; if that fails too, the result is E_NOSPC.
      if (noSpace >= 2) {
        rc = E_NOSPC;
        goto out;
      }
      // Before any round over the disks the request may not wait, so a refusal comes back as
      // E_AGAIN and is not counted.
      rc = cursors->requestRegionForCursor(c, diskAttempts > 0, &r);
      if (rc == E_AGAIN) continue;
      if (rc == E_NOSPC) {
        if (diskAttempts > 0) noSpace++;
        continue;
      }
      noSpace = 0;
      if (rc != E_OK) goto out;
      if (r == nullptr) continue;
    }
    if ((rc = takeFoundRegion(c, r, changes, true, &searching)) != E_OK) goto out;
  }
out:
  // An open search left behind would keep waitForCursorSearch waiting, so each exit passes here.
  // The cursor goes back to the caller, who closes it.
  if (searching) cursors->endCursorSearch(c);
  regions->unlockMain();
  *cursorP = c;
  return rc;
}

// Like the replica loop, but on one disk with no fallback to others, so the slots are tried first
// in every round and coverage plays no part.
Errno AllocLocal::allocLocalRestricted(uint32_t kind, int32_t disk, int32_t nSubblocks, unsigned isData,
                                       DiskAddr96* da, long long* lsn, AllocCursor** cursorP) {
  regions->lockMain();
  AllocCursor* c = *cursorP;
  bool searching = false;
  int noSpace = 0;
  Errno rc = E_OK;
  auto ships = [&] { return c != nullptr && c->allocShipNode != AllocNoNode && c->amAcc == 1; };
  for (;;) {
    if (ships()) {
      rc = E_ALLOC_SHIP;
      break;
    }
    rc = allocLocal(kind, disk, nSubblocks, isData, da, lsn);
    if (rc != E_ALLOC_TOO_HARD) break;
    if (c == nullptr) {
      if ((rc = cursors->openCursor(0, disk, nSubblocks, 1, 0, &c)) != E_OK) break;
      if (ships()) {
        rc = E_ALLOC_SHIP;
        break;
      }
    }
    if (!searching) {
      rc = cursors->startCursorSearch(c);
      if (rc == E_AGAIN) continue;
      if (rc != E_OK) break;
      searching = true;
    }
    const uint32_t changes = regions->slotChangeCount;
    AllocRegion* r = nullptr;
    rc = cursors->findRegionForRestricted(c, nSubblocks, &r);
    // Too hard from the search only means that no owned region fits, which leads on to the
    // manager.
    if (rc == E_ALLOC_TOO_HARD) rc = E_OK;
    if (rc != E_OK) break;
    if (r == nullptr) {
      if (kind != accLocalAlloc) {
        rc = E_ALLOC_TOO_HARD;
        break;
      }
      rc = cursors->waitForCursorSearch(c);
      if (rc == E_AGAIN) continue;
      if (rc != E_OK) break;
      if (noSpace >= 2) {
        rc = E_NOSPC;
        break;
      }
      // The slots were tried at the top of this round, so the request may wait and a refusal
      // counts.
      rc = cursors->requestRegionForCursor(c, 1, &r);
      if (rc == E_AGAIN) {
        // An answer of E_AGAIN sets the refusals back to zero, as the state they described may
        // have changed.
        noSpace = 0;
        continue;
      }
      if (rc == E_NOSPC) {
        noSpace++;
        continue;
      }
      if (rc != E_OK) break;
      if (r == nullptr) continue;
    }
    // No failure group test here: allocLocal measures the space on the named disk in the next
    // round.
    if ((rc = takeFoundRegion(c, r, changes, false, &searching)) != E_OK) break;
  }
  if (searching) cursors->endCursorSearch(c);
  regions->unlockMain();
  *cursorP = c;
  return rc;
}
