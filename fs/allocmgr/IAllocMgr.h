#pragma once
// A node's bookkeeping of one inode-allocation segment for the allocation
// manager: the segment's free inodes as this node counted them while it
// holds the segment's token for allocation, and whether the count changed
// since it was last reported. Changes put the segment's pair on the
// server's modified list (AllocMgrServer.h), after the mutex here is
// released. The mutex is a leaf, taken inside the segment's cached-object
// mutex and inside the server object's mutex by its reports
// (tasking/sync/LockRanks.h).

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/HiResTime.h"
#include "tasking/sync/LockRanks.h"

class AllocMgrServer;

// What the bookkeeping sees of its segment.
class IAllocSegmentView {
 public:
  virtual uint32_t iallocRegionNo() const = 0;
  virtual uint32_t iallocSegmentNo() const = 0;
  // The segment's free inodes, its record read when needed.
  virtual Errno getNumberOfFreeInodes(int* n) = 0;
  // This node holds the segment's token in allocation mode or stronger.
  virtual bool holdsAllocToken() const = 0;

 protected:
  ~IAllocSegmentView() = default;
};

class IAllocMgr {
 public:
  IAllocMgr();
  ~IAllocMgr();
  IAllocMgr(const IAllocMgr&) = delete;
  IAllocMgr& operator=(const IAllocMgr&) = delete;

  // The segment and the file system's server slot; count unknown.
  Errno init(IAllocSegmentView* seg, AllocMgrServer** server);
  // The segment's token taken for allocation: the count read.
  Errno initIAllocClient();
  // One inode allocated (nonzero) or freed (0).
  void updateClient(uint32_t allocated);
  // delta inodes freed at once.
  void updateClientDelta(int32_t delta);
  void dump() {}

  IAllocSegmentView* segment = nullptr;
  AllocMgrServer** serverSlot = nullptr;
  HiResTime time;
  int32_t freeInodes = -1;
  uint32_t modified = 0;
  RankedMutex<RankIAllocMgr> mutex;

 private:
  void listAdd();
};

// The count and its time under the bookkeeping's mutex (-1: unknown).
void iallocMgrReadCount(IAllocMgr* m, int32_t* free, HiResTime* time);
