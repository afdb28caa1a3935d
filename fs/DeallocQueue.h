#pragma once
// Frees waiting in a region's queue until they are applied locally or
// shipped to the region's owner; the list of regions that have such frees;
// and the free list of the per-disk free-space deltas (fs/DeltaPerDisk.h)
// that a batch of frees hands to the region code. The map's dealloc mutex
// guards the queues and the list, its alloc mutex the delta free list.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/AllocMsgs.h"
#include "fs/AllocRegion.h"
#include "fs/DeltaPerDisk.h"

class AllocDiskTable;

// One chunk of a queue: at most 64 frees.
struct DeallocQueueEntry {
  static constexpr int MaxElems = 64;
  // Whether a free in the chunk is on disk, or, for disk -1, on a disk in
  // use whose failure group lies in mask.
  bool isDeallocQueued(const AllocDiskTable& disks, int32_t disk, uint32_t mask) const;

  DeallocQueueEntry* next = nullptr;
  int64_t maxLsn = 0;
  int64_t seqNum = 0;  // the dealloc sequence number of the first element
  int32_t subblocks = 0;
  int32_t count = 0;
  deallocFuncshipElement elems[MaxElems] = {};
};

class DeallocQueue {
 public:
  DeallocQueue() = default;
  ~DeallocQueue() { clear(); }
  DeallocQueue(const DeallocQueue&) = delete;
  DeallocQueue& operator=(const DeallocQueue&) = delete;

  // 0, or 12 when a new chunk cannot be had (nothing changed then).
  Errno pushQueueElem(const deallocFuncshipElement& e, int64_t seq, int64_t lsn);
  // Takes the whole queue (the caller deletes the chunks).
  DeallocQueueEntry* takeAll();
  // Drops every chunk, adding the elements and subblocks dropped.
  void clear(int64_t* elems = nullptr, int64_t* subblocks = nullptr);
  bool empty() const { return head == nullptr; }
  void display() const;

  DeallocQueueEntry* head = nullptr;
  DeallocQueueEntry* tail = nullptr;
  int32_t subblocks = 0;
};

// The regions with queued frees, at the tail in arrival order. Counts the
// regions owned elsewhere and those of no known owner.
class DeallocRegionList {
 public:
  explicit DeallocRegionList(uint32_t self = 0) : localNode(self) {}
  void enqueue(AllocRegion* r);
  void dequeue(AllocRegion* r);
  void requeue(AllocRegion*) {}
  // A listed region's owner changed from oldOwner.
  void ownerChanged(const AllocRegion* r, uint32_t oldOwner);
  bool verifyRegionOnList(const AllocRegion* r) const;
  void display(const char* name, int level) const;

  uint32_t localNode;
  AllocRegion* head = nullptr;
  AllocRegion* tail = nullptr;
  int32_t nRegions = 0;
  int32_t nRemote = 0;
  int32_t nUnknown = 0;
  int32_t changeCount = 0;

 private:
  void countOwner(uint32_t owner, int d);
};

// The map's free list of DeltaPerDisk records.
class DeltaPerDiskList {
 public:
  DeltaPerDiskList() = default;
  ~DeltaPerDiskList();
  DeltaPerDiskList(const DeltaPerDiskList&) = delete;
  DeltaPerDiskList& operator=(const DeltaPerDiskList&) = delete;

  // A zeroed record for n disks; null without memory.
  DeltaPerDisk* get(int32_t n);
  void put(DeltaPerDisk* d);
  // Trims the free list to the largest of the recent maxima and shifts the
  // history.
  void reduce();
  void clearCounters() { nFreed = nEmptied = nReduce = 0; }

  int32_t nFree = 0;
  DeltaPerDisk* freeList = nullptr;
  int32_t nDisk = 0;
  int32_t nAct = 0;
  int32_t max = 0;
  int32_t prevMax1 = 0;  // the newer previous maximum
  int32_t prevMax2 = 0;  // the older one
  int32_t nFreed = 0;
  int32_t nEmptied = 0;
  int32_t nReduce = 0;
};
