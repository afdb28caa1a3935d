// What the allocation summary file's creation asks of the block
// allocation map: a region's status and free figures made current from
// its segments under its management lock, and the alloc flag around a
// block of records.

#include "fs/SGAllocMap.h"
#include "fs/AllocRegion.h"
#include "fs/AllocRegionFreeSpace.h"
#include "fs/allocmgr/AllocSumFile.h"

namespace {

void flagShared(StripeGroup* sg) {
  if (SGAllocMap* map = SGAllocMap::of(sg)) map->acquireAllocFlag(AllocFlagShared, 0);
}

void flagRelease(StripeGroup* sg) {
  if (SGAllocMap* map = SGAllocMap::of(sg)) map->releaseAllocFlag(0);
}

Errno regionFromMap(StripeGroup* sg, uint32_t regNo, AllocFlags* status, int64_t* freeData, int64_t* freeMeta) {
  *status = 0;
  *freeData = *freeMeta = 0;
  SGAllocMap* map = SGAllocMap::of(sg);
  if (map == nullptr || map->regions == nullptr) return E_NODEV;
  SGAllocMapRegions* rs = map->regions;
  AllocRegion* r = nullptr;
  if (Errno rc = rs->initRegion(regNo, 0, accMgmt, nullptr, nullptr, &r)) return rc;
  bool wasFree;
  {
    // Off the free list while its figures are recounted, which they are
    // from a version below the current one.
    ThMutexHolder h(&rs->allocMutex);
    wasFree = (r->flags.load() & RgFree) != 0;
    if (wasFree) rs->removeRegionFromFreeListM(r);
    r->dataVersion = r->currentDataVersion() - 1;
  }
  AllocRegionFreeSpace f;
  Errno valid = E_OK;
  do {
    valid = rs->makeDataValid(r, &f);
  } while (valid == E_OK && r->dataVersion != r->currentDataVersion());
  if (valid == E_NOENT) return E_OK;  // deleted meanwhile, its lock gone
  if (valid == E_PERM) {
    // Another node's region: its segments are that node's to count.
    rs->unlockAndDeleteRegion(r, E_OK, 0);
    return E_PERM;
  }
  *status = r->info.status;
  *freeData = f.dataUnfrag;
  *freeMeta = f.metaUnfrag;
  if (valid == E_OK && wasFree) {
    ThMutexHolder h(&rs->allocMutex);
    rs->addRegionToFreeListM(r, false);
  }
  rs->unlockAndDeleteRegion(r, E_OK, 0);
  return E_OK;
}

}  // namespace

void installAllocSumMapCalls() { allocSumMapCalls = {flagShared, flagRelease, regionFromMap}; }
