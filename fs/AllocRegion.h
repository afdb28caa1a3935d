#pragma once
// A node's cached allocation region: what the allocation manager said about
// one region of a file system's block allocation map (owner, free space,
// status), the region lock through which every region operation passes,
// and the links of the lists that the map keeps it on
// (fs/SGAllocMapRegions.h). The objects live in the table of object class
// 7, which needs no token: the region lock is local to the node.
//
// Fields are read and written under the region lock; the flags of list
// membership, the links and the per-disk figures' count under the map's
// "SGAllocMap alloc" mutex; inUse is changed only atomically.

#include <atomic>
#include <cstdint>

#include "fs/AllocMsgs.h"
#include "lockmgr/CacheObj.h"
#include "lockmgr/LkObj.h"

class AllocSegment;
class SGAllocMapRegions;
class SharedHashTab;

// Access kinds of lockRegion, a mask; allocAccessName prints one.
enum AllocAccess : uint32_t {
  accLocalAlloc = 1,
  accLocalDealloc = 2,
  accRemoteAlloc = 4,
  accRemoteDealloc = 8,
  accMgmt = 16,
  accRecovery = 32,
  accExternal = 64,
  accDeletion = 128,
};
// "localAlloc" .. "deletion"; any other value "unknown".
const char* allocAccessName(uint32_t kind);

// flags.
constexpr uint32_t RgBeingDeleted = 1u << 0;
constexpr uint32_t RgRelinqed = 1u << 1;     // handed back to the manager
constexpr uint32_t RgAdded = 1u << 2;        // being put into an allocation slot
constexpr uint32_t RgBeingRemoved = 1u << 3; // being taken out of one
constexpr uint32_t RgDisOwned = 1u << 5;     // chosen for release by a reduce pass
constexpr uint32_t RgOnAlloc = 1u << 8;      // in an allocation slot
constexpr uint32_t RgOwned = 1u << 9;        // on the owned list
constexpr uint32_t RgRemote = 1u << 10;      // on the remote list
constexpr uint32_t RgOnChanged = 1u << 11;
constexpr uint32_t RgDeleted = 1u << 12;     // on the deleted list
constexpr uint32_t RgFree = 1u << 14;        // on the free-region list
constexpr uint32_t RgRecStatus = 1u << 15;   // free space being recomputed
constexpr uint32_t RgPerDisk = 1u << 16;     // per-disk figures being collected
// flags2.
constexpr uint32_t Rg2BeingQueried = 1u << 2;
constexpr uint32_t Rg2BeingFlushed = 1u << 4;
constexpr uint32_t Rg2OnDealloc = 1u << 13;

constexpr int AllocCursorCount = 8;

class AllocRegion;
struct AllocRegionLinks {
  AllocRegion* next = nullptr;
  AllocRegion* prev = nullptr;
};

class AllocRegion : public CacheObj {
 public:
  AllocRegion();
  ~AllocRegion();

  // Every field back to its initial value, the valid flag cleared.
  void reset();
  // The file system's allocation data version, or -1 without a map.
  int32_t currentDataVersion() const;
  bool dataValid() const { return dataVersion == currentDataVersion(); }
  bool ownedBy(uint32_t node) const { return info.owner == node; }
  uint32_t regNo() const { return info.region; }
  // The stamp under which cursor c found the region full; 0 clears it.
  void setCursorStamp(int c, uint32_t v) {
    if ((allocCursorStamps[c] != 0) != (v != 0)) nSet += v != 0 ? 1 : -1;
    allocCursorStamps[c] = v;
  }
  // An empty check: a deleted region keeps nothing of its lists.
  void verifyRegionHasBeenDeleted() const {}

  SGAllocMapRegions* allocMapP;
  LkObj lk;
  // Written under the region's mutex; local allocation reads it without
  // it as a hint for spreading its threads over the slots.
  std::atomic<LockModeEnum> heldMode;
  AllocRegionInfo info;
  uint64_t amTime;
  // Bits guarded by the region lock and bits guarded by the alloc mutex
  // share each word: every change is one atomic read-modify-write.
  std::atomic<uint32_t> flags;
  std::atomic<uint32_t> flags2;
  int32_t dataVersion;
  std::atomic<int32_t> inUse;
  uint64_t active;
  uint64_t flushed;
  uint32_t updateSent;
  uint32_t localPeriod, remotePeriod, externPeriod;
  uint32_t accessTypes;
  uint32_t prevOwner, prevOwner2;
  int32_t nSegs;
  AllocSegment** segList;  // the region's segment objects, one slot per segment
  uint32_t allocCursorStamps[AllocCursorCount];
  int32_t nSet;
  int64_t flushedSeqNum;
  AllocRegionLinks ownLinks;   // owned or remote list
  AllocRegionLinks deallocLinks;
  AllocRegionLinks chgLinks;   // changed or deleted list
  AllocRegionLinks freeLinks;
  int32_t nFreeInfo;
  freeInfoPerDisk* freeInfo;
  int64_t localDataDelta, localMetaDelta;
};

// Class 7: its type 10 lock objects, its class operations and its table
// (no token, 10000 buckets, 32 free entries, no compacted ones), made when
// the segment has none. The table, or null without memory.
SharedHashTab* allocRegionClassInit();
constexpr int AllocRegionBuckets = 10000;
constexpr int AllocRegionMaxFree = 32;
