#pragma once
// A region of shared memory that a test and a process acting as the kernel
// module map at the same address: the module's wait records first, then a
// World the test constructs there. The child maps it again from the memory
// file the test passes it (mapKernelSideRegion).

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <new>
#include <string>

#include "kernext/KernelSync.h"
#include "platform/cxi/cxiAddrRanges.h"

template <class World>
class KernelSideRegion {
 public:
  static constexpr int EventBlocks = 16;

  // false when the shared window is not free in this process.
  bool map(const char* name) {
    recs_ = pages(synchRegionSize(EventBlocks));
    len_ = recs_ + pages(sizeof(World));
    fd_ = memfd_create(name, 0);
    if (fd_ < 0 || ftruncate(fd_, static_cast<off_t>(len_)) != 0) return false;
    void* want = reinterpret_cast<void*>(kAddrMap.sharedWindow.base + 0x400000);
    base_ = mmap(want, len_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE, fd_, 0);
    if (base_ != want) return false;
    region_ = KernelSynch::formatRegion(base_, EventBlocks, true);
    KernelSynch::attachShared(region_, reinterpret_cast<uintptr_t>(base_), len_);
    KernelSynch::enableMutexWaits();
    world = new (static_cast<char*>(base_) + recs_) World{};
    return true;
  }
  ~KernelSideRegion() {
    if (world != nullptr) world->~World();
    KernelSynch::detachShared();
    if (base_ != MAP_FAILED && base_ != nullptr) munmap(base_, len_);
    if (fd_ >= 0) close(fd_);
  }

  // The child's first three arguments: the memory file, the base, the
  // length.
  std::string fdArg() const { return std::to_string(fd_); }
  std::string baseArg() const { return hex(base_); }
  std::string lenArg() const { return std::to_string(len_); }
  static std::string hex(const void* p) {
    char s[32];
    snprintf(s, sizeof s, "%#lx", reinterpret_cast<unsigned long>(p));
    return s;
  }

  World* world = nullptr;

 private:
  static size_t pages(size_t n) { return (n + 4095) / 4096 * 4096; }
  int fd_ = -1;
  void* base_ = nullptr;
  size_t len_ = 0, recs_ = 0;
  KernelSynchRegion* region_ = nullptr;
};
