#pragma once
// The global list of cached blocks whose data is not on disk yet, stamped
// with the sync generation in which each became dirty. Part of the global
// file-system object in the shared segment; the daemon and the kernel side
// both put blocks on it and take them off (BufferDirtyList.cpp is built for
// each), the kernel side's mutex acquire able to fail.

#include <atomic>
#include <cstdint>

#include "tasking/sync/LockRanks.h"
#include "tasking/sync/ThMutex.h"

struct BufferDesc;

struct BufferDirtyList {
  // The current sync generation.
  int32_t syncNum = 0;
  // Under "FSDirtyListMutex": the list, the blocks on it by generation
  // parity, and a count that moves on every insertion and removal.
  RankedMutex<RankFSDirtyList> dirtyListMutex{MutexNameFSDirtyList};
  BufferDesc* dirtyListHeadP = nullptr;
  BufferDesc* dirtyListTailP = nullptr;
  std::atomic<int32_t> numBufsOnDirtyList[2] = {};
  int32_t bufferDirtyListChangeCount = 0;
};

// The list the block operations use: the global object's in the daemon,
// the segment's in the kernel side.
extern BufferDirtyList* BufDirtyListP;
