// A region's segment objects: one slot per segment of the region, filled
// on demand, and the walks over them that write, test, drop or rebuild
// them. The segment code keeps each object under its own mutex; these walks
// hold no map mutex while they call it.

#include <cstdlib>
#include <cstring>

#include "fs/SGAllocMapRegions.h"

namespace {

// The slot array grown to n slots, the new ones empty; false without memory.
bool growSlots(AllocRegion* r, int32_t n) {
  if (n <= r->nSegs) return true;
  auto* p = static_cast<AllocSegment**>(std::realloc(r->segList, size_t(n) * sizeof(AllocSegment*)));
  if (p == nullptr) return false;
  std::memset(p + r->nSegs, 0, size_t(n - r->nSegs) * sizeof(AllocSegment*));
  r->segList = p;
  r->nSegs = n;
  return true;
}

}  // namespace

Errno SGAllocMapRegions::getAllocSegmentP(AllocRegion* r, int32_t seg, uint32_t flags, AllocSegment** out) {
  *out = nullptr;
  if (seg < 0) return E_INVAL;
  if (seg < r->nSegs && r->segList[seg] != nullptr) {
    *out = r->segList[seg];
    return E_OK;
  }
  if ((flags & AllocSegCreate) == 0) return E_NOENT;
  AllocSegment* s = nullptr;
  if (Errno rc = calls->newSegment(r, seg, &s)) return rc;
  if (!growSlots(r, seg + 1)) {
    calls->destroySegment(s);
    return E_NOMEM;
  }
  r->segList[seg] = s;
  *out = s;
  return E_OK;
}

// The walks visit the objects that exist; an empty slot is no error.

Errno SGAllocMapRegions::flushRegion(AllocRegion* r) {
  Errno first = E_OK;
  for (int32_t i = 0; i < r->nSegs; i++) {
    if (r->segList[i] == nullptr) continue;
    const Errno rc = calls->flushSegment(r->segList[i], false);
    if (rc != E_OK && first == E_OK) first = rc;
  }
  return first;
}

Errno SGAllocMapRegions::flushAndDiscardData(AllocRegion* r) {
  for (int32_t i = 0; i < r->nSegs; i++)
    if (r->segList[i] != nullptr)
      if (Errno rc = calls->flushSegment(r->segList[i], true)) return rc;
  return E_OK;
}

// Every segment object written first when write, then ended; the first
// failure to write stops the walk.
Errno SGAllocMapRegions::dropSegments(AllocRegion* r, bool write) {
  for (int32_t i = 0; i < r->nSegs; i++) {
    AllocSegment* s = r->segList[i];
    if (s == nullptr) continue;
    if (write)
      if (Errno rc = calls->flushSegment(s, true)) return rc;
    r->segList[i] = nullptr;
    calls->destroySegment(s);
  }
  return E_OK;
}

Errno SGAllocMapRegions::recycle(AllocRegion* r) {
  r->dataVersion = calls->dataVersion() - 1;
  (void)dropSegments(r, false);
  std::free(r->freeInfo);
  r->freeInfo = nullptr;
  r->nFreeInfo = 0;
  return E_OK;
}

Errno SGAllocMapRegions::reInit(AllocRegion* r) {
  lockMain();
  removeRegionFromAllocListM(r, false);
  const bool wasFree = (r->flags & RgFree) != 0;
  // Off the list first, so that it leaves the counts as it entered them.
  removeRegionFromFreeListM(r);
  r->dataVersion = calls->dataVersion() - 1;
  if (wasFree) addRegionToFreeListM(r, true);
  unlockMain();
  if (Errno rc = dropSegments(r, true)) return rc;
  // A slot array too small for the new layout grows when a segment is made.
  (void)growSlots(r, calls->segmentsPerRegion());
  return E_OK;
}

// 1 when nothing is queued to free and every existing segment object
// passes the test.
template <class Test>
int SGAllocMapRegions::cleanTest(AllocRegion* r, Test clean) {
  deallocMutex.acquire();
  const bool queued = calls->hasQueuedFrees(r);
  deallocMutex.release();
  if (queued) return 0;
  for (int32_t i = 0; i < r->nSegs; i++)
    if (r->segList[i] != nullptr && !clean(r->segList[i])) return 0;
  return 1;
}

int SGAllocMapRegions::isClean(AllocRegion* r, int64_t lsn) {
  return cleanTest(r, [&](AllocSegment* s) { return calls->segmentClean(s, lsn); });
}

int SGAllocMapRegions::isDataClean(AllocRegion* r) {
  return cleanTest(r, [&](AllocSegment* s) { return calls->segmentDataClean(s); });
}
