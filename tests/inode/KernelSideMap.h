#pragma once
// The child's side of a KernelSideRegion: the memory file of argument 1
// mapped at the base of argument 2 for the length of argument 3, and its
// wait records attached. false when it cannot be mapped there.

#include <sys/mman.h>

#include <cstdlib>

#include "kernext/KernelSync.h"

inline unsigned long kernelSideArg(char** argv, int i) { return strtoul(argv[i], nullptr, 0); }

inline bool mapKernelSideRegion(char** argv) {
  void* base = reinterpret_cast<void*>(kernelSideArg(argv, 2));
  const size_t len = kernelSideArg(argv, 3);
  void* p = mmap(base, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE,
                 static_cast<int>(kernelSideArg(argv, 1)), 0);
  if (p != base) return false;
  KernelSynch::attachShared(static_cast<KernelSynchRegion*>(base), reinterpret_cast<uintptr_t>(base), len);
  return true;
}
