#pragma once
// A file system's allocation on this node as the dump reports it: the
// statistics of the data, metadata and restripe allocators, the
// deallocation error counts, and the allocation manager, allocation map and
// quota objects of the layers that attach them.
//
// Lock: allocMgrMutex (with allocMgrCond) guards the allocation manager
// and the pointer to it, before allocMgrServerMutex; fileAllocPoolMutex
// guards the allocator statistics, a leaf; allocMgrServerMutex (with
// allocMgrServerCond) serves the allocation manager's server object and is
// held while disks are added, before descMutex.

#include <cstdint>

#include "stripe/SGLocks.h"
#include "tasking/sync/ThCond.h"
#include "tasking/sync/ThMutex.h"

// Allocator statistics of one file system, under fileAllocPoolMutex.
struct SGAllocatorCounts {
  int32_t dataInUse, dataMaxInUse, dataFree, dataMaxFree;
  int32_t dataAcquired, dataCreated, dataReset, dataDeleted, dataReUsed;
  int32_t metaInUse, metaMaxInUse, metaFree, metaMaxFree;
  int32_t metaAcquired, metaCreated, metaReset, metaDeleted;
  int32_t restripeCreates, restripeResets, restripeDeletes, restripeNoDisk;
};

class SGAllocState {
 public:
  SGAllocState();
  SGAllocState(const SGAllocState&) = delete;
  SGAllocState& operator=(const SGAllocState&) = delete;

  // The metadata allocator's maximum 8, the data allocator's the share of
  // the daemon's file cache below.
  void resetAllocatorCounts();
  // The statistics the allocators keep, under fileAllocPoolMutex.
  SGAllocatorCounts* allocatorCounts() { return &alloc; }
  // Read without a lock, for the dump.
  __attribute__((no_sanitize("thread"))) SGAllocatorCounts allocatorCountsUnlocked() const {
    return alloc;
  }

  static constexpr int32_t MetadataAllocatorMax = 8;
  static constexpr int32_t DataAllocatorPercent = 10;

  // The allocation manager of the layer above (null: none here), set under
  // allocMgrMutex; readers without it load it with acquire.
  void* allocMgrM() const { return allocMgrP; }
  void* allocMgrNow() const { return __atomic_load_n(&allocMgrP, __ATOMIC_ACQUIRE); }
  void setAllocMgrM(void* m) { __atomic_store_n(&allocMgrP, m, __ATOMIC_RELEASE); }
  bool quotaMgrHere() const { return quotaMgrP != nullptr; }
  // The quota client of the layer above, null without quotas.
  void* quotaClient() const { return quotaClientP; }
  void setQuotaClient(void* q) { quotaClientP = q; }

  // A deallocation refused: n subblocks of a block of spb; fileAllocPoolMutex
  // held.
  void countDeallocErrorM(int n, int spb) {
    deallocErrors++;
    if (n == spb)
      deallocFullBlocks++;
    else
      deallocSubblocks += n;
  }
  struct DeallocCounts {
    int32_t errors;
    int32_t fullBlocks;
    int32_t subblocks;
  };
  DeallocCounts deallocCountsM() const { return {deallocErrors, deallocFullBlocks, deallocSubblocks}; }
  // Read without a lock, for the dump.
  __attribute__((no_sanitize("thread"))) DeallocCounts deallocCountsUnlocked() const {
    return {deallocErrors, deallocFullBlocks, deallocSubblocks};
  }
  void clearDeallocCounts() { deallocErrors = deallocFullBlocks = deallocSubblocks = 0; }

  // The locks stay in reach: the allocation manager, its server and the
  // allocator pools of the layers above take them.
  SGAllocMgrMutex allocMgrMutex;
  ThCond allocMgrCond;
  SGAllocMgrServerMutex allocMgrServerMutex;
  ThCond allocMgrServerCond;
  SGFileAllocPoolMutex fileAllocPoolMutex;

 private:
  SGAllocatorCounts alloc{};
  void* allocMgrP = nullptr;
  void* quotaMgrP = nullptr;
  void* quotaClientP = nullptr;
  int32_t deallocErrors = 0;
  int32_t deallocFullBlocks = 0;
  int32_t deallocSubblocks = 0;
};
