#pragma once
// The statistics of a mounted file system as the module reports them to the
// layer. The record passes only between the layer and the module of one
// process: native order.

#include <cstdint>

constexpr int CXI_STATFS_NAME = 32;

struct cxiStatfs_t {
  uint64_t totalBlocks;  // full blocks
  uint64_t freeBlocks;
  uint64_t availBlocks;
  uint32_t blockSize;
  uint32_t totalInodes;
  uint32_t freeInodes;
  uint32_t fsId[2];
  uint32_t fragSize;  // the subblock size
  char name[CXI_STATFS_NAME];  // the mount point; no terminator when it fills the field
  char pack[CXI_STATFS_NAME];  // always terminated
  uint32_t nameMax;
};
