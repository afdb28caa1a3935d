// Token memory held back by the console: chunks of the token pool, kept
// in a list of their own under one mutex.

#include "tm/TokenMemoryHold.h"

#include <mutex>
#include <vector>

#include "tm/NewHomeStats.h"
#include "tm/TokenServer.h"

namespace {

// Large chunks first; smaller ones once the pool has no room for them.
constexpr size_t ChunkBytes[] = {size_t(1) << 20, size_t(64) << 10, size_t(4) << 10};

std::mutex heldMutex;
std::vector<void*> held;

}  // namespace

int holdTokenMemory(int pct) {
  std::lock_guard<std::mutex> l(heldMutex);
  for (const size_t bytes : ChunkBytes) {
    while (percentFreeSpace() > pct) {
      void* p = tokenAlloc(bytes);
      if (p == nullptr) break;
      held.push_back(p);
    }
  }
  return percentFreeSpace();
}

int releaseHeldTokenMemory() {
  std::lock_guard<std::mutex> l(heldMutex);
  for (void* p : held) tokenFree(p);
  held.clear();
  return percentFreeSpace();
}
