// Reduce passes over the owned list: the least recently used regions go
// back to the allocation manager while the list is beyond the manager's
// limits. The pass scans from the tail (least recently used first) and
// drops the alloc mutex only while it locks a region or deletes it; after
// each drop it looks at the region again. Lock order at the top of
// fs/SGAllocMapRegions.h.

#include <algorithm>

#include "fs/SGAllocMapRegions.h"

namespace {

bool hasFree(const AllocRegion* r) { return r->info.freeData > 0 || r->info.freeMeta > 0; }

}  // namespace

int32_t SGAllocMapRegions::reduceOwnedListM(int kind) {
  (void)kind;
  reduceCalls++;
  int32_t released = 0;
  const uint32_t me = calls->localNode();
  for (;;) {
    const int32_t m = ownedMax, h = m / 2, q = std::max(h / 2, 1);
    const int32_t f = freeListMax, hf = f / 2, qf = std::max(hf / 2, 1);
    const uint32_t p = calls->syncPeriod();
    const uint32_t p1 = p < 2 ? 0 : p - 1, p5 = p1 < 5 ? 0 : p1 - 4;
    if (pendingReleases == 0 && ownedList.count <= q && freeList.count <= qf) break;
    if (calls->panicked() || ownedList.count == 0) break;
    int32_t n = ownedList.count, nf = freeList.count;
    AllocRegion* chosen = nullptr;
    for (AllocRegion* r = ownedList.tail; r != nullptr; r = r->ownLinks.prev) {
      const uint32_t lp = r->localPeriod;
      if (pendingReleases == 0 && ((n <= q && nf <= qf) || (n <= h && nf <= hf && lp >= p5) ||
                                   (n <= m && nf <= f && lp >= p1)))
        break;
      if (r->flags & (RgBeingDeleted | RgDisOwned)) {
        n--;
        if (hasFree(r)) nf--;
        continue;
      }
      const bool keep = (!hasFree(r) && n <= q) || (n <= h && lp >= p5) || (n <= m && lp >= p1) ||
                        ((r->flags & RgOnAlloc) && nOnList <= hf);
      if (!keep) {
        chosen = r;
        break;
      }
    }
    if (chosen == nullptr) break;
    AllocRegion* r = chosen;
    r->flags |= RgDisOwned;
    const uint32_t seen = r->localPeriod;
    r->inUse.fetch_add(1);
    unlockMain();
    const Errno lrc = relockAndRelease(r);
    lockMain();
    r->flags &= ~RgDisOwned;
    if (lrc != E_OK) continue;
    if ((r->flags & RgOwned) && r->ownedBy(me) && (r->flags & RgBeingDeleted) == 0 &&
        r->localPeriod == seen) {
      if (hasFree(r) && pendingReleases > 0) pendingReleases--;
      // A region that cannot be given back now (its data could not be
      // written) ends the pass rather than being chosen again at once.
      if (prepareToDeleteRegionM(r, E_OK, 0) != E_OK) break;
      released++;
    } else {
      unlockRegion(r);
    }
  }
  reduceReleased += released;
  return released;
}
