// Allocation in an owned region, and the cursors' view of a region that
// frees opened again. Lock order at the top of fs/SGAllocMapRegions.h.

#include "fs/SGAllocMapRegions.h"

#include "fs/fsDiskAddr.h"

namespace {

// Disk d gained space a cursor can use: a whole block, or on a disk that
// holds metadata and no data, any subblock.
bool gainedUsable(const AllocDiskInfo& d, const AllocDiskDelta& c) {
  if (c.unfrag >= 1) return true;
  return allocDiskMetaUsable(d) && !allocDiskDataUsable(d) && int64_t(c.unfrag) + c.frag >= 1;
}

}  // namespace

void SGAllocMapRegions::updateCursorStamps(AllocRegion* r, int32_t first, int32_t end,
                                           const AllocDiskDelta* perDisk) {
  const AllocDiskTable& dt = calls->disks();
  if (first < 0) first = 0;
  if (end > dt.nDisks()) end = dt.nDisks();
  lockMain();
  uint32_t combined = 0;
  bool unbound[AllocCursorCount] = {};
  uint32_t masks[AllocCursorCount] = {};
  for (int c = 0; c < AllocCursorCount; c++) {
    if (r->allocCursorStamps[c] == 0) continue;
    AllocCursorView v{};
    calls->cursorView(c, &v);
    if (v.stamp != r->allocCursorStamps[c]) continue;
    if (v.disk != -1) {
      if (v.disk >= first && v.disk < end && gainedUsable(dt.disk(v.disk), perDisk[v.disk]))
        r->setCursorStamp(c, 0);
      continue;
    }
    unbound[c] = true;
    masks[c] = v.fgMask;
    combined |= v.fgMask;
  }
  if (combined != 0) {
    uint32_t gained = 0;
    for (int32_t d = first; d < end && (gained & combined) != combined; d++) {
      const AllocDiskInfo info = dt.disk(d);
      if (allocDiskEligible(info) && gainedUsable(info, perDisk[d])) gained |= allocFGBit(info.failureGroup);
    }
    for (int c = 0; c < AllocCursorCount; c++)
      if (unbound[c] && (masks[c] & gained) != 0) r->setCursorStamp(c, 0);
  }
  unlockMain();
}

Errno SGAllocMapRegions::alloc(AllocRegion* r, int32_t disk, int32_t n, DiskAddr96* addr, int64_t* logArg,
                               int* locked) {
  *addr = *DiskAddr96::invalidDiskAddrP;
  *locked = 1;
  AllocSegment* s = nullptr;
  Errno rc = E_INVAL;
  if (disk >= 0 && disk < calls->disks().nDisks())
    rc = getAllocSegmentP(r, calls->segmentOfDisk(disk), AllocSegCreate, &s);
  if (rc == E_OK) {
    const uint32_t regNo = r->regNo();
    // The segment may read its data and changes the region's figures: the
    // region stays alive meanwhile.
    holdAndUnlock(r);
    *locked = 0;
    int64_t subblock = -1;
    rc = calls->allocInSegment(s, disk, n, logArg, &subblock);
    signalInUse(r, 0);
    if (rc == E_OK && subblock < 0) rc = E_ALLOC_TOO_HARD;
    if (rc == E_OK)
      *addr = DiskAddr96::make(uint32_t(disk + 1), calls->allocSubblk2DiskSector(regNo, subblock, disk + 1));
  }
  statsMutex.acquire();
  if (rc == E_OK) {
    stats.allocs++;
    stats.allocSubblocks += n;
  } else if (rc == E_ALLOC_TOO_HARD) {
    stats.allocNoRoom++;
  } else {
    stats.allocFailures++;
  }
  statsMutex.release();
  return rc;
}
