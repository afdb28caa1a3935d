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

int SGAllocMapRegions::releaseChosenM(AllocRegion* r, bool remote) {
  const uint32_t me = calls->localNode();
  r->flags |= RgDisOwned;
  const uint32_t seen = r->localPeriod;
  r->inUse.fetch_add(1);
  unlockMain();
  const Errno lrc = relockAndRelease(r);
  lockMain();
  r->flags &= ~RgDisOwned;
  if (lrc != E_OK) return 0;
  const bool stillThere = remote ? (r->flags & RgRemote) && !r->ownedBy(me) && !r->ownedBy(AllocNoNode)
                                 : (r->flags & RgOwned) && r->ownedBy(me);
  if (!stillThere || (r->flags & RgBeingDeleted) || r->localPeriod != seen) {
    unlockRegion(r);
    return 0;
  }
  if (!remote && hasFree(r) && pendingReleases > 0) pendingReleases--;
  // A region that cannot be given back now (its data could not be
  // written) ends the pass rather than being chosen again at once.
  return prepareToDeleteRegionM(r, E_OK, 0) == E_OK ? 1 : -1;
}

SGAllocMapRegions::ReduceStats& SGAllocMapRegions::reduceBeginM(int kind) {
  ReduceStats& st = reduceStats[kind == AllocReduceBackground ? 1 : kind == AllocReduceSync ? 2 : 0];
  st.calls++;
  if (++st.running > st.maxRunning) st.maxRunning = st.running;
  return st;
}

void SGAllocMapRegions::reduceEndM(int kind, ReduceStats& st, int32_t released, int32_t* threads) {
  // A background pass ends its thread's count.
  if (kind == AllocReduceBackground) (*threads)--;
  st.running--;
  st.released += released;
}

int32_t SGAllocMapRegions::reduceOwnedListM(int kind) {
  ReduceStats& st = reduceBeginM(kind);
  int32_t released = 0;
  for (;;) {
    const int32_t m = ownedMax, h = m / 2, q = std::max(h / 2, 1);
    const int32_t f = freeListMax, hf = f / 2, qf = std::max(hf / 2, 1);
    const uint32_t p = calls->syncPeriod();
    const uint32_t p1 = p < 2 ? 0 : p - 1, p5 = p1 < 5 ? 0 : p1 - 4;
    if (pendingReleases == 0 && ownedList.count <= q && freeList.count <= qf) break;
    // No status from the manager has set a limit yet: nothing is surplus.
    if (m <= 0 || calls->panicked() || ownedList.count == 0) break;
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
    const int rc = releaseChosenM(chosen, false);
    if (rc < 0) break;
    released += rc;
  }
  reduceEndM(kind, st, released, &ownedReduceThreads);
  return released;
}

int32_t SGAllocMapRegions::reduceRemoteListM(int kind) {
  ReduceStats& st = reduceBeginM(kind);
  int32_t released = 0;
  for (;;) {
    const int32_t m = remoteMax, h = m / 2, e = std::max(h / 4, 1);
    const uint32_t p = calls->syncPeriod();
    const uint32_t p1 = p < 2 ? 0 : p - 1, p3 = p1 < 3 ? 0 : p1 - 2, p7 = p3 < 5 ? 0 : p3 - 4;
    if (m <= 0 || remoteList.count == 0 || calls->panicked()) break;
    int32_t n = remoteList.count;
    AllocRegion* chosen = nullptr;
    for (AllocRegion* r = remoteList.tail; r != nullptr; r = r->ownLinks.prev) {
      const uint32_t lp = r->localPeriod;
      if (n == 0 || (n <= e && lp >= p7) || (n <= h && lp >= p3) || (n <= m && lp >= p1)) break;
      if (r->flags & (RgBeingDeleted | RgDisOwned)) {
        n--;
        continue;
      }
      chosen = r;
      break;
    }
    if (chosen == nullptr) break;
    const int rc = releaseChosenM(chosen, true);
    if (rc < 0) break;
    released += rc;
  }
  reduceEndM(kind, st, released, &remoteReduceThreads);
  return released;
}
