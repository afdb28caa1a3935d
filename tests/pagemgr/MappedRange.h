#pragma once
// Anonymous memory mapped for a test, and a pool over it, so that nothing a
// pool hands out can come from the heap.

#include <sys/mman.h>

#include <cstdint>

#include "pagemgr/StoragePool.h"

class MappedRange {
 public:
  // len bytes anywhere, or at exactly wantAddr (base() null when that fails).
  explicit MappedRange(size_t len, void* wantAddr = nullptr) : len_(len) {
    int flags = MAP_PRIVATE | MAP_ANONYMOUS | (wantAddr != nullptr ? MAP_FIXED_NOREPLACE : 0);
    void* p = mmap(wantAddr, len, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (p == MAP_FAILED || (wantAddr != nullptr && p != wantAddr)) {
      if (p != MAP_FAILED) munmap(p, len);
      p = nullptr;
    }
    base_ = static_cast<char*>(p);
  }
  ~MappedRange() {
    if (base_ != nullptr) munmap(base_, len_);
  }
  MappedRange(const MappedRange&) = delete;
  MappedRange& operator=(const MappedRange&) = delete;

  char* base() const { return base_; }
  size_t len() const { return len_; }
  bool contains(const void* p, size_t n = 1) const {
    auto a = reinterpret_cast<uintptr_t>(p), b = reinterpret_cast<uintptr_t>(base_);
    return a >= b && a + n <= b + len_;
  }

 private:
  char* base_;
  size_t len_;
};

// A pool over its own mapped range, growing by 128 KiB slices.
struct MappedPool {
  MappedPool(int poolId, size_t rangeLen, int initialSize, void* wantAddr = nullptr)
      : range(rangeLen, wantAddr) {
    if (range.base() == nullptr) return;
    alloc.initContigPool(range.base(), static_cast<int>(rangeLen));
    pool.initPool(poolId, &alloc, initialSize);
  }
  bool ok() const { return range.base() != nullptr; }

  MappedRange range;
  ContigStoragePoolAllocator alloc{};
  StoragePool pool{};
};
