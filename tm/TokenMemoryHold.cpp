// Token memory held back by the console: chunks of the token pool, kept
// in a list of their own under one mutex, taken alone (its rank in
// tasking/sync/LockRanks.h).

#include "tm/TokenMemoryHold.h"

#include <vector>

#include "tasking/sync/LockRanks.h"
#include "tm/NewHomeStats.h"
#include "tm/TokenServer.h"

namespace {

// Large chunks first; smaller ones once the pool has no room for them.
constexpr size_t ChunkBytes[] = {size_t(1) << 20, size_t(64) << 10, size_t(4) << 10};

RankedMutex<RankTokenMemoryHold> heldMutex{MutexNameTest};
std::vector<void*> held;

}  // namespace

int holdTokenMemory(int pct) {
  ThMutexHolder l(&heldMutex);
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
  ThMutexHolder l(&heldMutex);
  for (void* p : held) tokenFree(p);
  held.clear();
  return percentFreeSpace();
}
