#pragma once
// Per-disk changes of free space gathered by a batch of frees and handed to
// the region: for each disk the change of unfragmented and of fragmented
// free subblocks.

#include <cstdint>
#include <new>

#include "classes/basic/Errno.h"

struct DeltaPerDiskEntry {
  int32_t unfrag;
  int32_t frag;
};

struct DeltaPerDisk {
  DeltaPerDisk() = default;
  ~DeltaPerDisk() { delete[] deltas; }
  DeltaPerDisk(const DeltaPerDisk&) = delete;
  DeltaPerDisk& operator=(const DeltaPerDisk&) = delete;

  // The array dropped; for n >= 1 a zeroed one of n entries: 0, or 12.
  Errno reset(int n) {
    delete[] deltas;
    deltas = nullptr;
    nDisks = 0;
    if (n < 1) return E_OK;
    deltas = new (std::nothrow) DeltaPerDiskEntry[size_t(n)]();
    if (deltas == nullptr) return E_NOMEM;
    nDisks = n;
    return E_OK;
  }

  DeltaPerDisk* next = nullptr;  // the free list's link
  int32_t nDisks = 0;
  DeltaPerDiskEntry* deltas = nullptr;
};
