/*
 * Builds, clears and frees a node's cached region objects and registers their class with the
 * shared hash table. allocRegionClassInit sets up the lock type, the revoke callback and the class
 * operations before it makes the table, which then creates and destroys entries through those
 * operations. An entry lives in shared memory, while its two arrays come from the C heap, so its
 * destructor has to run before its memory is returned.
 */
#include "fs/AllocRegion.h"

#include <cstddef>
#include <cstdlib>
#include <new>

#include "classes/basic/LogAssert.h"
#include "fs/SGAllocMapRegions.h"
#include "lockmgr/SharedHashTab.h"
#include "pagemgr/StoragePool.h"

#pragma GCC diagnostic ignored "-Winvalid-offsetof"

// Matches one bit at a time: a combined mask such as 3 gives "unknown", so a caller with a mask
// has to test its bits singly.
const char* allocAccessName(uint32_t kind) {
  switch (kind) {
    case accLocalAlloc: return "localAlloc";
    case accLocalDealloc: return "localDealloc";
    case accRemoteAlloc: return "remoteAlloc";
    case accRemoteDealloc: return "remoteDealloc";
    case accMgmt: return "mgmt";
    case accRecovery: return "recovery";
    case accExternal: return "external";
    case accDeletion: return "deletion";
    default: return "unknown";
  }
}

// Both array pointers must be null before reset, which passes them to free. heldMode is set here
// because reset leaves it alone.
AllocRegion::AllocRegion() : CacheObj(ocAllocRegion), lk(this, otAlloc), segList(nullptr), freeInfo(nullptr) {
  heldMode = lmNL;
  reset();
}

AllocRegion::~AllocRegion() {
  std::free(segList);
  std::free(freeInfo);
}

void AllocRegion::reset() {
  allocMapP = nullptr;
  info = AllocRegionInfo{};
  info.region = AllocNoNode;
  info.owner = AllocNoNode;
  amTime = 0;
  flags = 0;
  flags2 = 0;
  dataVersion = -1;
  inUse.store(0);
  active = flushed = 0;
  updateSent = localPeriod = remotePeriod = externPeriod = 0;
  accessTypes = 0;
  prevOwner = prevOwner2 = AllocNoNode;
  // Frees only the array of pointers; the segment objects it refers to are not touched.
  std::free(segList);
  segList = nullptr;
  nSegs = 0;
  for (uint32_t& s : allocCursorStamps) s = 0;
  nSet = 0;
  flushedSeqNum = 0;
  ownLinks = deallocLinks = chgLinks = freeLinks = AllocRegionLinks{};
  std::free(freeInfo);
  freeInfo = nullptr;
  nFreeInfo = 0;
  localDataDelta = localMetaDelta = 0;
  // The valid flag is the cache object's, changed under the region mutex.
}

// A freshly reset region also has version -1, so dataValid() is true for it although it has no
// map. Code that needs real figures tests allocMapP first.
int32_t AllocRegion::currentDataVersion() const {
  return allocMapP != nullptr ? allocMapP->calls->dataVersion() : -1;
}

namespace {

CacheObj* newEntry(SharedHashTab*) {
  void* p = sharedAlloc(sizeof(AllocRegion), mdLong, muGeneral);
  return p != nullptr ? new (p) AllocRegion() : nullptr;
}

// Must return the memory to the same pool, muGeneral, that newEntry took it from.
void deleteEntry(SharedHashTab*, CacheObj* o) {
  static_cast<AllocRegion*>(o)->~AllocRegion();
  sharedFree(o, muGeneral);
}

// A region's contents come from the manager, never from a kernel request.
Errno fetch(SharedHashTab*, CacheObj*, uint16_t, LockModeEnum, int, void*, int) { return E_OK; }

// The region lock is never backed by a token, so no node can ask for it.
Errno tokenRevoke(CacheObj*, LkObj*, LockModeEnum, NodeAddr*, int, void*, unsigned, LockModeEnum*,
                  int*) {
  LOGASSERT(!"token_revoke called for allocRegion NOT backed by tokens");
  return E_INVAL;
}

constexpr SharedHashClassOps regionOps = {fetch,   nullptr, newEntry, deleteEntry, nullptr,
                                          nullptr, nullptr, nullptr,  nullptr,     nullptr,
                                          nullptr, nullptr, nullptr};

}  // namespace

SharedHashTab* allocRegionClassInit() {
  registerObjType(ocAllocRegion, otAlloc, offsetof(AllocRegion, lk), 0);
  registerCallbacks(otAlloc, nullptr, tokenRevoke);
  SharedHashTab::setClassOps(ocAllocRegion, &regionOps);
  // A repeated call keeps the existing table. The new table is found through ofClass afterwards,
  // which yields null if none could be made.
  if (SharedHashTab::ofClass(ocAllocRegion) == nullptr)
    new SharedHashTab(ocAllocRegion, 0, AllocRegionBuckets, AllocRegionMaxFree, 0);
  return SharedHashTab::ofClass(ocAllocRegion);
}
