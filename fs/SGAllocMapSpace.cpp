// The block allocation map's view of free space: the summary of the alloc
// slots kept in step with every change, the disks open for allocation, the
// per-disk subblock totals, and the manager's per-disk free-space
// information with its single request at a time.

#include <algorithm>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "classes/basic/Bitmap.h"
#include "classes/basic/ByteOrder.h"
#include "fs/SGAllocMap.h"
#include "stripe/StripeGroup.h"

namespace {
long nowSeconds() { return long(time(nullptr)); }
constexpr int MaxFreeInfoRetries = 64;
}  // namespace

// ---- The slots' summary and the allocatable disks.

int64_t SGAllocMap::usableFreeSpaceM(int disk) const {
  const AllocRegionFreeSpace& t = totalFreeSpace();
  if (disk < 0 || disk >= t.nDisks || t.perDisk == nullptr) return 0;
  const AllocDiskInfo d = this->disk(disk);
  if (allocDiskDataUsable(d)) return t.perDisk[disk].unfrag;
  return t.perDisk[disk].unfrag + t.perDisk[disk].frag;
}

namespace {

// The disk's bit and the counts of the kinds it may hold.
void setDiskBit(Bitmap* bm, const AllocDiskInfo& d, int disk, bool on, int32_t* nData,
                int32_t* nMeta) {
  if (bm == nullptr || disk < 0 || disk >= bm->size) return;
  const bool was = bm->testBit(disk) != 0;
  // The counts move only when the bit really changes, so repeated calls with the same state don't
  // count a disk twice.
  if (was == on) return;
  if (on) bm->setToOne(disk); else bm->setToZero(disk);
  const int32_t step = on ? 1 : -1;
  if (allocDiskDataUsable(d)) *nData += step;
  if (allocDiskMetaUsable(d)) *nMeta += step;
}

}  // namespace

void SGAllocMap::updateAllocFreeSpace(int32_t disk, bool count, int32_t du, int32_t df) {
  const AllocDiskInfo d = this->disk(disk);
  const bool isData = allocDiskDataUsable(d), isMeta = allocDiskMetaUsable(d);
  const int32_t v = sgVersion();
  // Stale totals are not adjusted: the change would be applied to a sum that has to be rebuilt
  // anyway.
  if (allocListVersion() != v) return;
  if (totalFreeSpace().update(*this, disk, isData, isMeta, du, df) != E_OK) {
    // Rebuilt by makeAllocDataValid.
    allocListVersion() = v - 1;
    allocListUpdateFailures++;
    return;
  }
  // The bit is derived from the totals just updated, so a disk closes when its last usable space
  // goes and opens again when some is freed.
  setDiskBit(allocDisksBitmapP, d, disk, usableFreeSpaceM(disk) > 0, &nData, &nMeta);
  if (count) allocListFull++;
}

// Called with the alloc mutex held, which it drops while reading a region. It refreshes the listed
// regions' figures one at a time, then sums their records. Holding the turn throughout keeps the
// slot indexes valid across those gaps.
Errno SGAllocMap::makeAllocDataValid() {
  Errno rc = regions->serializeAllocListChangesM(nullptr);
  if (rc == E_AGAIN) rc = E_OK;
  if (rc != E_OK) return rc;
  int32_t v = sgVersion();
  for (int attempt = 0; allocListVersion() != v; attempt++) {
    // Bring every counting region's figures up to date.
    bool changed = true;
    while (changed && rc == E_OK) {
      changed = false;
      for (int i = 0; i < regions->nOnList && rc == E_OK; i++) {
        AllocRegion* r = regions->slotRegion[i];
        if (r == nullptr || (r->flags.load() & (RgBeingDeleted | RgBeingRemoved)) != 0 ||
            (getBE32(&r->info.status) & AllocFlagB) != 0)
          continue;
        if (r->dataVersion == r->currentDataVersion()) continue;
        // The use count covers the gap between dropping the alloc mutex and locking the region;
        // signalInUse gives it back once the lock attempt is over.
        r->inUse++;
        regions->unlockMain();
        AllocRegion* got = nullptr;
        Errno lrc = regions->lockRegion(r->regNo(), 0, accMgmt, &got);
        regions->signalInUse(r, 0);
        if (lrc == E_OK) {
          lrc = regions->makeDataValid(got, regions->slotRecP[i]);
          if (lrc != E_NOENT) regions->unlockRegion(got);
        }
        regions->lockMain();
        if (lrc == E_PANIC) rc = lrc;
        else if (lrc != E_OK) {
          // Flagging a region that could not be read makes the next scan skip it; otherwise the
          // scan would pick the same region again and never finish.
          putBE32(&r->info.status, getBE32(&r->info.status) | AllocFlagB);
          allocListFull++;
        }
        changed = true;
        break;
      }
      // The version may have moved while the mutex was dropped. Figures already refreshed then
      // count as old, so the scan runs again for the new version.
      if (sgVersion() != v) {
        v = sgVersion();
        changed = true;
      }
    }
    if (rc != E_OK) break;
    // The sum of the counting regions whose figures are current.
    AllocRegionFreeSpace& t = totalFreeSpace();
    if ((rc = t.init(nDisksV)) != E_OK) break;
    bool added = false, missed = false;
    for (int i = 0; i < regions->nOnList; i++) {
      AllocRegion* r = regions->slotRegion[i];
      if (r == nullptr || (getBE32(&r->info.status) & AllocFlagB) != 0) continue;
      if (r->dataVersion != v) {
        missed = true;
        continue;
      }
      if (t.addFreeSpace(*this, *regions->slotRecP[i]) == E_OK) added = true;
    }
    // The totals become current only if at least one record was added. Another pass is made only
    // when a region was missed and none was added, and the tenth pass is the last.
    if (added) allocListVersion() = v;
    if (!missed || attempt > 8) break;
  }
  regions->serializeAllocListChangesCompleteM();
  return rc;
}

// Rebuilds the bitmap from scratch: all bits on, then off for positions beyond the known disks and
// for disks without usable space. With 5 disks and 8 bits, bits 5 to 7 are cleared.
Errno SGAllocMap::resetAllocDisksBitmap() {
  if (allocDisksBitmapP == nullptr) return E_OK;
  const int32_t sgDisks = sgDescP->nDiskDataItems;
  if (sgDisks > allocDisksBitmapP->size) {
    allocDisksBitmapP = reuseBitmap(allocDisksBitmapP, sgDisks, OneBit);
    if (allocDisksBitmapP == nullptr) return E_NOMEM;
  } else {
    allocDisksBitmapP->setAllToOne();
  }
  for (int32_t i = nDisksV; i < allocDisksBitmapP->size; i++) allocDisksBitmapP->setToZero(i);
  // Without listed regions or current totals there is nothing to judge a disk by, so the known
  // disks all stay open.
  if (regions->nOnList > 0 && allocListVersion() == sgVersion())
    for (int32_t i = 0; i < nDisksV; i++)
      if (usableFreeSpaceM(i) <= 0) allocDisksBitmapP->setToZero(i);
  // The bits were set directly and not through setDiskBit, so both counts have to be taken again
  // from the result.
  nData = nMeta = 0;
  for (int32_t i = 0; i < nDisksV && i < allocDisksBitmapP->size; i++) {
    if (!allocDisksBitmapP->testBit(i)) continue;
    const AllocDiskInfo d = disk(i);
    if (allocDiskDataUsable(d)) nData++;
    if (allocDiskMetaUsable(d)) nMeta++;
  }
  refreshMaxAvailM();
  dataReplicaDisksP = reuseBitmap(dataReplicaDisksP, sgDisks > 0 ? sgDisks : 1, ZeroBit);
  metaReplicaDisksP = reuseBitmap(metaReplicaDisksP, sgDisks > 0 ? sgDisks : 1, ZeroBit);
  return dataReplicaDisksP != nullptr && metaReplicaDisksP != nullptr ? E_OK : E_NOMEM;
}

// Only the disk matters here; the other two arguments are ignored and the bit follows from the
// current totals.
Errno SGAllocMap::setAllocDisksBitmap(int disk, unsigned, int) {
  const bool on = disk >= 0 && disk < totalFreeSpace().nDisks && usableFreeSpaceM(disk) > 0;
  setDiskBit(allocDisksBitmapP, this->disk(disk), disk, on, &nData, &nMeta);
  return E_OK;
}

// ---- Subblocks of the disks.

int64_t SGAllocMap::getDiskSubblocks(int disk) const {
  if (disk < 0 || disk >= nDisksV || diskSubblocksP == nullptr) return 0;
  return diskSubblocksP[disk];
}

int64_t SGAllocMap::get_total_subblks() const {
  int64_t n = 0;
  for (int32_t i = 0; i < nDisksV && diskSubblocksP != nullptr; i++) n += diskSubblocksP[i];
  return n;
}

// May send a request to the manager and wait for it, and takes the alloc mutex itself, so the
// caller must not hold that. A result of 0 can mean a full disk or a failed request.
int64_t SGAllocMap::getDiskFreeSpace(int disk) {
  freeInfoPerDisk e{};
  if (getFreeInfoForOneDisk(disk, &e) != E_OK) return 0;
  return e.fullBlocks;
}

// ---- The manager's per-disk free-space information.

Errno SGAllocMap::getFreeInfoForSomeDisks(int firstDisk, int* nDisksP, freeInfoPerDisk* out,
                                          long* timeP, int* errP, unsigned wait,
                                          unsigned acceptOld) {
  // Taken once, before any waiting, so that a reply stamped during the wait still counts as new
  // enough.
  const long now = nowSeconds();
  Errno rc = E_OK;
  int retries = 0;
  regions->lockMain();
  for (;;) {
    // The table must exist and match the current version. Its age matters only without acceptOld.
    // Its sync period may lag by one: 7 against 8 passes, 7 against 9 does not, unless a request
    // is running or firstDisk is not 0.
    const bool usable = freeInfoPerDiskP != nullptr && freeInfoVersion == sgVersion() &&
                        (acceptOld || freeInfoTime >= now) &&
                        (freeInfoPeriod + 1 >= syncPeriodV || freeInfoRequested || firstDisk != 0);
    if (usable || !wait) break;
    if (freeInfoRequested) {
      if (sgP->isPanicked()) {
        rc = E_PANIC;
        break;
      }
      freeInfoWaits++;
      regions->freeInfoCond.wait(8205, "Waiting for freeInfo request to complete");
      continue;
    }
    freeInfoRequests++;
    // Set before the mutex is dropped, so that threads arriving during the request wait for it and
    // don't send their own. It is cleared and broadcast whatever the outcome, or those waiters
    // would sleep on.
    freeInfoRequested = 1;
    regions->unlockMain();
    const Errno src = client != nullptr ? client->sendFreeInfoRequest(acceptOld) : E_AGAIN;
    regions->lockMain();
    freeInfoRequested = 0;
    regions->freeInfoCond.broadcast(E_OK);
    // A manager that keeps answering "try again" does not hold the caller
    // for ever.
    if (src == E_AGAIN && client != nullptr && ++retries < MaxFreeInfoRetries) {
      // The 64th "try again" in one call ends the loop, so a caller sends at most 64 requests.
      freeInfoRetries++;
      continue;
    }
    // A final "try again" is not an error here: rc stays E_OK and the table at hand is copied
    // below, even if old. The same holds for a caller that does not wait.
    if (src != E_OK && src != E_AGAIN) rc = src;
    break;
  }
  if (rc == E_OK) {
    if (freeInfoPerDiskP != nullptr && firstDisk >= 0 && firstDisk < freeInfoNDisks) {
      // The count is trimmed to what the table holds: asking for 5 disks from disk 7 of a table of
      // 10 gives 3.
      if (*nDisksP > freeInfoNDisks - firstDisk) *nDisksP = freeInfoNDisks - firstDisk;
      if (*nDisksP < 0) *nDisksP = 0;
      std::memcpy(out, freeInfoPerDiskP + firstDisk, sizeof(freeInfoPerDisk) * size_t(*nDisksP));
      if (timeP != nullptr) *timeP = freeInfoTime;
      if (errP != nullptr) *errP = freeInfoErr;
    } else {
      // With no table or a first disk outside it, the entries are zeroed, the requested count is
      // kept and the error output gets the number of regions.
      if (*nDisksP > 0) std::memset(out, 0, sizeof(freeInfoPerDisk) * size_t(*nDisksP));
      if (timeP != nullptr) *timeP = 0;
      if (errP != nullptr) *errP = nRegions;
      rc = E_AGAIN;
    }
  }
  if (rc == E_AGAIN) freeInfoEAgain++;
  else if (rc != E_OK) freeInfoErrors++;
  regions->unlockMain();
  return rc;
}

Errno SGAllocMap::getFreeInfoForOneDisk(int disk, freeInfoPerDisk* out) {
  int n = 1;
  long t = 0;
  int e = 0;
  const Errno rc = getFreeInfoForSomeDisks(disk, &n, out, &t, &e, 1, 1);
  // Some failures leave the output untouched, so it is cleared here for each of them.
  if (rc != E_OK) *out = freeInfoPerDisk{};
  return rc;
}

Errno SGAllocMap::setFreeInfoForAllDisks(unsigned t, int n, const freeInfoPerDisk* info, int err,
                                         int maxN) {
  // The count comes from the manager's reply: never beyond the entries the
  // reply holds or the file system's disks.
  if (n < 0 || n > maxN || n > sgDescP->nDiskDataItems || n > SGDescMaxDisks ||
      (n > 0 && info == nullptr))
    return E_INVAL;
  regions->lockMain();
  if (n != freeInfoNDisks || freeInfoPerDiskP == nullptr) {
    // The new table is allocated before the old one is deleted, so running out of memory leaves
    // the old one usable. At least one entry is allocated, even for a count of 0.
    auto* p = new (std::nothrow) freeInfoPerDisk[size_t(n > 0 ? n : 1)];
    if (p == nullptr) {
      regions->unlockMain();
      return E_NOMEM;
    }
    delete[] freeInfoPerDiskP;
    freeInfoPerDiskP = p;
    freeInfoNDisks = n;
  }
  if (n > 0) std::memcpy(freeInfoPerDiskP, info, sizeof(freeInfoPerDisk) * size_t(n));
  freeInfoTime = long(t);
  freeInfoErr = err;
  // The version and sync period are stored with the figures, under the same mutex as the copy,
  // because getFreeInfoForSomeDisks judges the table by them.
  freeInfoVersion = sgVersion();
  freeInfoPeriod = syncPeriodV;
  regions->unlockMain();
  return E_OK;
}

// ---- What a segment asks of the map.

uint32_t SGAllocMap::diskChangeCounter() { return uint32_t(sgP->freeSpaceDiskChangesNow()); }

void SGAllocMap::updateRegionFreeSpace(AllocRegion* r, int diskIndex, int32_t du, int32_t df) {
  if (r != nullptr) regions->updateFreeSpace(r, diskIndex, du, df);
}

void SGAllocMap::updateCursorStamps(AllocRegion* r, int firstDisk, int endDisk,
                                    const DeltaPerDisk* deltas) {
  if (r == nullptr || deltas == nullptr || deltas->deltas == nullptr) return;
  const int end = std::min(endDisk, int(deltas->nDisks));
  if (end <= 0) return;
  // The vector is indexed by disk number, so it starts at disk 0 and entries below firstDisk stay
  // zero. For disks 4 and 5 it has six entries, the first four zero.
  std::vector<AllocDiskDelta> perDisk(static_cast<size_t>(end), AllocDiskDelta{0, 0});
  for (int d = std::max(firstDisk, 0); d < end; d++)
    perDisk[static_cast<size_t>(d)] = {deltas->deltas[d].unfrag, deltas->deltas[d].frag};
  regions->updateCursorStamps(r, firstDisk, end, perDisk.data());
}

// ---- A segment's free space.

Errno allocSegmentGetFreeSpace(AllocSegment* seg, AllocRegionFreeSpace* f) {
  const StripeGroupDesc& d = *seg->amP->sgDescP;
  const int32_t n = d.nDiskDataItems < SGDescMaxDisks ? d.nDiskDataItems : SGDescMaxDisks;
  // Growing the result comes before locking the segment's buffer, so a failure here has nothing to
  // release.
  if (Errno rc = f->expand(n)) return rc;
  if (Errno rc = seg->access(AllocSegment::LockBuffer, 1, 1, nullptr)) return rc;
  const auto* area = reinterpret_cast<const SuballocData*>(seg->segData());
  for (int32_t i = 0; i < n; i++) {
    const SGDiskData* x = d.diskDataPP[i];
    if (x == nullptr || !seg->hasAllocInfoForDisk(i) || !diskIsInUse(x->status)) continue;
    int u = 0, fr = 0;
    x->suballoc.getTotalFreeSpace(area, &u, &fr);
    // The disk's words change under the descriptor's mutex, not taken here.
    const AllocDiskInfo info = x->stateNow<AllocDiskInfo>();
    f->addDisk(info, i, x->allocBitsPerRegion, u, fr);
  }
  seg->release();
  return E_OK;
}

// Adds to perDisk without clearing it, so one array can gather several segments and must start out
// zeroed. highest is inclusive: the array needs highest + 1 entries, unless there are fewer disks.
Errno allocSegmentCollectPerdiskStats(AllocSegment* seg, freeInfoPerDisk* perDisk, int highest) {
  const StripeGroupDesc& d = *seg->amP->sgDescP;
  if (Errno rc = seg->access(AllocSegment::LockBuffer, 1, 1, nullptr)) return rc;
  const auto* area = reinterpret_cast<const SuballocData*>(seg->segData());
  for (int32_t i = 0; i <= highest && i < d.nDiskDataItems && i < SGDescMaxDisks; i++) {
    const SGDiskData* x = d.diskDataPP[i];
    if (x == nullptr || !seg->hasAllocInfoForDisk(i)) continue;
    const AllocDiskInfo info = x->stateNow<AllocDiskInfo>();
    // Disks that are not in use, or hold neither data nor metadata, add nothing to the figures.
    if (info.status == DiskNotInUse || (!info.holdsData && !info.holdsMeta)) continue;
    int u = 0, fr = 0;
    x->suballoc.getTotalFreeSpace(area, &u, &fr);
    perDisk[i].fullBlocks += u;
    perDisk[i].subblocks += fr;
  }
  // Reached on each path after a successful access, since the loop skips disks with continue and
  // does not return while the buffer is locked.
  seg->release();
  return E_OK;
}
