#include "testcmd/AllocGrant.h"

#include <algorithm>

#include "fs/SGAllocMap.h"

Errno grantRegionHere(SGAllocMap* map, long long regNo) {
  if (regNo < 0 || regNo >= map->nRegions) return E_INVAL;
  // A manager's reply brings the list limits of its status; without them
  // (no manager knows this map) the limits are 0 and a background reduce
  // pass would hand the grants back whenever its thread gets to run.
  map->regions->lockMain();
  map->regions->ownedMax = std::max(map->regions->ownedMax, map->nRegions);
  map->regions->freeListMax = std::max(map->regions->freeListMax, map->nRegions);
  map->regions->unlockMain();
  map->acquireAllocFlag(AllocFlagShared, 0);
  AllocRegionInfo own{uint32_t(regNo), map->localNode(), 0, 0, {}, 0, 0, 0};
  AllocRegion* r = nullptr;
  Errno rc = map->regions->initRegion(uint32_t(regNo), map->regions->mgrChangeCount, accMgmt, nullptr, &own, &r);
  if (rc == E_OK) {
    rc = map->regions->makeDataValid(r, nullptr);
    if (rc != E_NOENT) map->regions->unlockRegion(r);
  }
  map->releaseAllocFlag(0);
  return rc;
}
