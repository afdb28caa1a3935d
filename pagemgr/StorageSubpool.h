#pragma once
// Fixed-size objects served from 4 KiB chunks of a storage pool, one mutex
// section per object. Chunks are never given back to the pool.
//
// Lock order: StorageSubpool::mutex before StoragePool::poolMutex (a refill
// drops the subpool mutex before it allocates, so the two are never nested
// today; keep it that way).

#include <cstdint>

#include "classes/basic/Errno.h"
#include "pagemgr/StoragePool.h"
#include "tasking/sync/LockRanks.h"
#include "tasking/sync/ThCond.h"

// Lives wherever its users keep it (often the shared segment); set up by
// spInit, never constructed with a heap behind it.
class StorageSubpool {
 public:
  static constexpr int ChunkBytes = 4096;
  static constexpr int NoLimit = 0x7FFFFFFF;

  void spInit(int objSize, const char* name, StoragePool* poolP, MallocUse use);
  // n <= 0: no limit.
  void spSetLimit(int n);

  // The M of these two counts objects; both take the subpool mutex themselves.
  // n objects into out[0..n): 0, or an Errno with nothing taken.
  Errno spAllocM(int n, void** out);
  Errno spAllocE(void** out) { return spAllocM(1, out); }
  // Returns the non-null objects of objs[0..n) and clears those pointers.
  void spFreeM(int n, void** objs);
  void spFree(void* obj);

  void spDump();  // dump output

  RankedMutex<RankStorageSubpool> mutex;  // name 159: everything below
  void* spFreeHeadP;    // free objects, linked through their first word
  int32_t limit;
  int32_t inUse;
  int32_t nAllocs;
  int32_t nFrees;
  int32_t nFailLimit;
  int32_t nFailMem;
  int32_t total;
  int32_t objSize;
  const char* name;
  StoragePool* parentP;
  MallocUse use;
  int32_t spChunkSize;  // objects per chunk
  int32_t expandInProgress;
  StaticThCond expandCond;  // name 104

 private:
  Errno newChunkM();
  void freeOneM(void* obj);
};
