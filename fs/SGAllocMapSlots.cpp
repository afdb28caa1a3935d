// The allocation slots: the few owned regions whose free space is tracked
// per disk and summed for the allocation cursors. One thread at a time
// changes them (changing), so that it may drop the alloc mutex in the
// middle of a change; a region being added carries Added, one being
// removed beingRemoved. Lock order at the top of fs/SGAllocMapRegions.h.

#include "classes/basic/LogAssert.h"
#include "fs/SGAllocMapRegions.h"

namespace {

int groups(uint32_t mask) { return __builtin_popcount(mask); }
uint32_t maskOf(const AllocRegion* r, bool data) { return data ? r->info.dataFgMask : r->info.metaFgMask; }
int64_t freeOf(const AllocRegion* r, bool data) { return data ? r->info.freeData : r->info.freeMeta; }

}  // namespace

// Takes the single turn to change the slots. E_OK and E_AGAIN both mean that the turn is now the
// caller's and must be ended with serializeAllocListChangesCompleteM; E_AGAIN adds that it had to
// wait, so what was read earlier may be stale. With another result the turn was not taken.
Errno SGAllocMapRegions::serializeAllocListChangesM(AllocRegion* r) {
  bool waited = false;
  while (changing) {
    if (calls->panicked()) return E_PANIC;
    if (r != nullptr) holdAndUnlock(r);
    acquireRegionCond.wait(0, "Waiting for alloc region to be changed");
    // The region is relocked without the alloc mutex, so another thread may take the turn in that
    // gap; the loop therefore tests changing again.
    if (r != nullptr) {
      unlockMain();
      const Errno rc = relockAndRelease(r);
      lockMain();
      if (rc != E_OK) return rc;
    }
    waited = true;
  }
  changing = 1;
  return waited ? E_AGAIN : E_OK;
}

void SGAllocMapRegions::serializeAllocListChangesCompleteM() {
  changing = 0;
  acquireRegionCond.broadcast(E_OK);
}

Errno SGAllocMapRegions::addRegionToAllocListM(AllocRegion* r, bool serialised) {
  if (!serialised) {
    const Errno rc = serializeAllocListChangesM(r);
    if (rc != E_OK && rc != E_AGAIN) return rc;
  }
  Errno result = E_OK;
  const uint32_t me = calls->localNode();
  if (!r->ownedBy(me) || (r->flags & (RgBeingDeleted | RgBeingRemoved | RgOnAlloc))) {
    result = E_AGAIN;
  } else if (nOnList >= slotMax && slotMax >= AllocSlots) {
    result = E_AGAIN;
  } else {
    if (nOnList >= slotMax) slotMax++;
    removeRegionFromFreeListM(r);
    r->flags |= RgAdded;
    r->dataVersion = calls->dataVersion() - 1;
    // The slot just past the end is filled before nOnList grows, so searches of the list don't see
    // the region while its figures are read without the alloc mutex. Holding the turn keeps pos
    // and rec valid meanwhile.
    const int pos = nOnList;
    slotRegion[pos] = r;
    AllocRegionFreeSpace* rec = slotRecP[pos];
    unlockMain();
    Errno rc = E_OK;
    while (rc == E_OK && !r->dataValid()) rc = makeDataValid(r, rec);
    lockMain();
    // Ownership and flags may have changed while the mutex was dropped, so they are tested again
    // before the region counts as listed.
    if (rc == E_OK && r->ownedBy(me) && (r->flags & (RgBeingDeleted | RgBeingRemoved)) == 0) {
      nOnList++;
      r->flags |= RgOnAlloc;
      r->flags &= ~RgAdded;
      slotChangeCount++;
      // Stale totals are left alone, since they have to be summed anew; current ones take in the
      // record, or are marked one version behind if that fails.
      if (slotTotalsVersion == calls->dataVersion()) {
        if (!r->dataValid() || slotTotals.addFreeSpace(calls->disks(), *rec) != E_OK)
          slotTotalsVersion = calls->dataVersion() - 1;
        else
          calls->resetAllocDisksBitmap();
      }
    } else {
      slotRegion[pos] = nullptr;
      r->flags &= ~RgAdded;
      addRegionToFreeListM(r, true);
      result = rc == E_OK ? E_AGAIN : rc;
    }
  }
  if (!serialised) serializeAllocListChangesCompleteM();
  return result;
}

void SGAllocMapRegions::removeRegionFromAllocListM(AllocRegion* r, bool serialised) {
  if ((r->flags & RgOnAlloc) == 0) return;
  if (!serialised) {
    const Errno rc = serializeAllocListChangesM(r);
    if (rc != E_OK && rc != E_AGAIN) return;
  }
  // Another thread may have removed the region during the wait for the turn, hence the second test
  // of the flag.
  if ((r->flags & RgOnAlloc) && (r->flags & RgBeingRemoved) == 0) {
    r->flags |= RgBeingRemoved;
    int i = 0;
    while (i < nOnList && slotRegion[i] != r) i++;
    LOGASSERT(i < nOnList);
    AllocRegionFreeSpace* rec = slotRecP[i];
    // Records move with their regions, and the freed one goes to the vacated end for reuse.
    // Removing A from A, B, C with records 0, 1, 2 leaves B, C with 1, 2 and an empty slot with 0.
    for (int j = i; j + 1 < nOnList; j++) {
      slotRegion[j] = slotRegion[j + 1];
      slotRecP[j] = slotRecP[j + 1];
    }
    nOnList--;
    slotRegion[nOnList] = nullptr;
    slotRecP[nOnList] = rec;
    r->flags &= ~(RgOnAlloc | RgBeingRemoved);
    if (slotTotalsVersion == calls->dataVersion()) {
      if (!r->dataValid() || slotTotals.subFreeSpace(calls->disks(), *rec) != E_OK)
        slotTotalsVersion = calls->dataVersion() - 1;
    }
    calls->resetAllocDisksBitmap();
    slotChangeCount++;
  }
  if (!serialised) serializeAllocListChangesCompleteM();
}

// Picks the slot whose loss leaves the most groups covered by r and the remaining slots; ties go
// to the slot with fewer groups, then to less free space. With r 0001 and slots 0011, 0110, 0010,
// dropping them leaves 3, 2 and 3 groups; the third wins the tie, having one group against two.
int SGAllocMapRegions::chooseSlotVictimM(const AllocRegion* r, bool wantData) const {
  auto coverage = [&](int skip) {
    uint32_t m = maskOf(r, wantData);
    for (int i = 0; i < nOnList; i++)
      if (i != skip) m |= maskOf(slotRegion[i], wantData);
    return groups(m);
  };
  int best = 0;
  for (int i = 1; i < nOnList; i++) {
    const int ci = coverage(i), cb = coverage(best);
    const int oi = groups(maskOf(slotRegion[i], wantData)), ob = groups(maskOf(slotRegion[best], wantData));
    if (ci > cb || (ci == cb && (oi < ob || (oi == ob && freeOf(slotRegion[i], wantData) <
                                                           freeOf(slotRegion[best], wantData)))))
      best = i;
  }
  return best;
}

bool SGAllocMapRegions::evictSlotM(AllocRegion* s, Errno* err) {
  // The use count is raised before the mutex is dropped and given back by relockAndRelease. The
  // caller must hold the turn, as the removal below is told that it is serialised.
  s->inUse.fetch_add(1);
  unlockMain();
  *err = relockAndRelease(s);
  lockMain();
  if (*err != E_OK) return false;
  removeRegionFromAllocListM(s, true);
  if ((s->info.freeData > 0 || s->info.freeMeta > 0) && (amStatusBits(s->info.status) & AllocFlagB) == 0)
    addRegionToFreeListM(s, false);
  unlockRegion(s);
  return true;
}

Errno SGAllocMapRegions::updateAllocListM(bool wantData, int cursor, AllocRegion* r) {
  holdAndUnlock(r);
  Errno rc = serializeAllocListChangesM(nullptr);
  bool serialised = rc == E_OK;
  bool early = rc != E_OK;
  if (rc == E_AGAIN) {
    // Another thread changed the slots meanwhile: the caller looks again.
    serialised = true;
    rc = E_OK;
  }
  // After a wait early is set although rc is now E_OK: nothing is changed, the turn is passed on
  // and the caller gets E_OK.
  if (!early) {
    for (bool again = true; again && !early;) {
      again = false;
      // d and m count the slots kept so far that have data and metadata space. A metadata-only
      // slot goes if r has data space and m is at least 1; a data-only slot goes if r has metadata
      // space and d is at least 2.
      int d = 0, m = 0;
      for (int i = 0; i < nOnList; i++) {
        AllocRegion* s = slotRegion[i];
        const bool sData = s->info.freeData > 0, sMeta = s->info.freeMeta > 0;
        const bool useless = (!sData && !sMeta) || (amStatusBits(s->info.status) & AllocFlagB) ||
                             (!sData && r->info.freeData > 0 && m > 0) ||
                             (sData && !sMeta && r->info.freeMeta > 0 && d >= 2);
        if (!useless || (s->flags & (RgBeingRemoved | RgBeingDeleted))) {
          d += sData;
          m += sMeta;
          continue;
        }
        if (!evictSlotM(s, &rc)) early = true;
        // The eviction shifted the slots and dropped the mutex, so the scan and its counts start
        // over.
        again = true;
        break;
      }
    }
  }
  if (!early) {
    full = 0;
    // The limit grows first, so a victim is needed only once it has reached AllocSlots and the
    // list is still full.
    if (slotMax < AllocSlots) slotMax++;
    if (nOnList == slotMax && !evictSlotM(slotRegion[chooseSlotVictimM(r, wantData)], &rc)) early = true;
  }
  if (!early) {
    unlockMain();
    const Errno lrc = relockAndRelease(r);
    lockMain();
    if (lrc == E_OK) {
      if (r->ownedBy(calls->localNode()) && (r->flags & (RgOnAlloc | RgBeingDeleted | RgDisOwned)) == 0)
        rc = addRegionToAllocListM(r, true);
      else
        rc = E_AGAIN;
      unlockRegion(r);
    } else {
      rc = lrc;
    }
    serializeAllocListChangesCompleteM();
    return rc;
  }
  if (serialised) serializeAllocListChangesCompleteM();
  unlockMain();
  const Errno lrc = relockAndRelease(r);
  lockMain();
  if (lrc == E_OK) {
    r->setCursorStamp(cursor, 0);
    unlockRegion(r);
  }
  return rc;
}

void SGAllocMapRegions::updateSlotRecordM(AllocRegion* r, int32_t disk, bool isData, bool isMeta, int32_t du,
                                          int32_t df) {
  int i = 0;
  while (i < nOnList && slotRegion[i] != r) i++;
  if (i == nOnList) return;
  AllocRegionFreeSpace& rec = *slotRecP[i];
  const int32_t current = calls->dataVersion();
  // On failure both the region's figures and the totals are marked one version behind, because
  // neither can be trusted to match the other.
  if (rec.update(calls->disks(), disk, isData, isMeta, du, df) != E_OK) {
    r->dataVersion = current - 1;
    slotTotalsVersion = current - 1;
    slotUpdateFailures++;
    return;
  }
  allocRegionTakeFigures(r, rec);
  calls->updateAllocFreeSpace(disk, r->info.freeData <= 0 && r->info.freeMeta <= 0, du, df);
}
