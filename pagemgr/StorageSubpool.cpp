/*
 * Hands out fixed-size objects from a free list threaded through the objects themselves, so a free
 * object needs no memory beyond its own bytes. Allocation pops from the head and freeing pushes
 * there, both under the subpool mutex. When the list runs dry, one thread fetches a chunk from the
 * parent pool with the mutex dropped while others that need a refill wait on the condition. spInit
 * must run before any other call.
 */
#include "pagemgr/StorageSubpool.h"

#include <cstring>

#include "classes/basic/DumpOutput.h"
#include "classes/basic/EnumNames.h"
#include "classes/basic/Trace.h"
#include "logger/ErrorLog.h"

// Lock order: StorageSubpool::mutex before StoragePool::poolMutex (never
// nested in practice: a refill drops the subpool mutex first).

namespace {

// Objects need not be pointer-aligned; the link word is copied, not loaded.
inline void* linkOf(void* obj) {
  void* next;
  memcpy(&next, obj, sizeof next);
  return next;
}
inline void setLink(void* obj, void* next) { memcpy(obj, &next, sizeof next); }

inline unsigned long addrOf(const void* p) { return reinterpret_cast<unsigned long>(p); }

}  // namespace

void StorageSubpool::spInit(int size, const char* subpoolName, StoragePool* poolP, MallocUse u) {
  // Each free object holds the link to the next one.
  LOGASSERT(size >= static_cast<int>(sizeof(void*)) && size <= ChunkBytes);
  mutex.init(MutexNameSubpool);
  spFreeHeadP = nullptr;
  limit = NoLimit;
  inUse = 0;
  nAllocs = 0;
  nFrees = 0;
  nFailLimit = 0;
  nFailMem = 0;
  total = 0;
  objSize = size;
  name = subpoolName;
  parentP = poolP;
  use = u;
  // The division rounds down: 48-byte objects give 4096 / 48 = 85 per chunk, and a refill then
  // asks for 85 * 48 = 4080 bytes.
  spChunkSize = ChunkBytes / size;
  expandInProgress = 0;
  expandCond.init(&mutex, CondvarNameSubpool);
}

void StorageSubpool::spSetLimit(int n) {
  ThMutexHolder hold(&mutex);
  // A limit below inUse takes nothing back; it only refuses later allocations until enough objects
  // are freed.
  limit = n <= 0 ? NoLimit : n;
}

Errno StorageSubpool::spAllocM(int n, void** out) {
  Errno err = mutex.kAcquire();
  if (err != E_OK) return err;
  int taken = 0;
  // The sum is 64-bit because NoLimit is the largest int32_t. With limit 100 and inUse 98, a
  // request for 3 fails here before any object is taken.
  if (static_cast<int64_t>(inUse) + n > limit) {
    nFailLimit++;
    err = E_NOMEM;
  } else {
    for (;;) {
      while (taken < n && spFreeHeadP != nullptr) {
        void* obj = spFreeHeadP;
        spFreeHeadP = linkOf(obj);
        nAllocs++;
        inUse++;
        out[taken++] = obj;
      }
      if (taken == n) break;
      err = newChunkM();
      if (err != E_OK) break;
      // Others may have taken objects while the mutex was dropped.
      if (static_cast<int64_t>(inUse) + (n - taken) > limit) {
        // Objects already taken are counted in inUse, so only the remaining n - taken were added
        // for this second check.
        nFailLimit++;
        err = E_NOMEM;
        break;
      }
    }
  }
  if (err != E_OK) {
    TRACE(TRC_MALLOC, 2, TrcSubpoolLimit, static_cast<uint32_t>(n), static_cast<uint32_t>(err));
    // Undoing goes through freeOneM, so nFrees rises too and nAllocs - nFrees still equals inUse.
    for (int i = 0; i < taken; i++) {
      freeOneM(out[i]);
      out[i] = nullptr;
    }
  }
  mutex.release();
  return err;
}

// Subpool mutex held; it is dropped while the parent pool is asked for memory.
Errno StorageSubpool::newChunkM() {
  while (expandInProgress) {
    Errno err = expandCond.wait(WaitSubpoolExpansion, "wait for subpool expansion to complete");
    if (err != E_OK) return err;
  }
  // After a wait the list may already be filled; if that refill failed, this thread tries one
  // itself.
  if (spFreeHeadP != nullptr) return E_OK;
  expandInProgress = 1;
  mutex.release();

  Errno err = E_OK;
  char* chunk = static_cast<char*>(
      parentP->shAlloc(objSize * spChunkSize, mdLong, use, &err));
  if (chunk == nullptr) {
    if (err == E_OK) err = E_NOMEM;
    mutex.acquire();
    // The daemon is going away: leave the expansion marked so no one else refills.
    if (err == E_DAEMON_DEATH) return err;
    nFailMem++;
    expandInProgress = 0;
    expandCond.broadcast(E_OK);
    TRACE(TRC_MALLOC, 1, TrcSubpoolNoMem, static_cast<uint32_t>(objSize),
          static_cast<uint32_t>(err));
    return err;
  }
  // The chunk is still private to this thread, so its links are built without the mutex.
  for (int i = 0; i < spChunkSize - 1; i++)
    setLink(chunk + i * objSize, chunk + (i + 1) * objSize);
  char* last = chunk + (spChunkSize - 1) * objSize;

  mutex.acquire();
  // Linked only now, since frees during the unlocked stretch may have changed the head.
  setLink(last, spFreeHeadP);
  spFreeHeadP = chunk;
  total += spChunkSize;
  expandInProgress = 0;
  expandCond.broadcast(E_OK);
  TRACE(TRC_MALLOC, 3, TrcSubpoolChunk, static_cast<uint32_t>(objSize),
        static_cast<uint32_t>(total));
  return E_OK;
}

void StorageSubpool::freeOneM(void* obj) {
  setLink(obj, spFreeHeadP);
  spFreeHeadP = obj;
  inUse--;
  nFrees++;
}

void StorageSubpool::spFreeM(int n, void** objs) {
  ThMutexHolder hold(&mutex);
  for (int i = 0; i < n; i++) {
    if (objs[i] == nullptr) continue;
    freeOneM(objs[i]);
    objs[i] = nullptr;
  }
}

// Clears only the local copy; the caller's pointer keeps its old value.
void StorageSubpool::spFree(void* obj) { spFreeM(1, &obj); }

void StorageSubpool::spDump() {
  ThMutexHolder hold(&mutex);
  dprintf("\nStorage subpool '%s' at 0x%lX\n", name, addrOf(this));
  dprintf("  objSize %d spChunkSize %d expandInProgress %d\n", objSize, spChunkSize,
          expandInProgress);
  dprintf("  inUse %d free %d total %d limit %d\n", inUse, total - inUse, total, limit);
  dprintf("  nAllocs %d nFrees %d nFailLimit %d nFailMem %d\n", nAllocs, nFrees, nFailLimit,
          nFailMem);
  dprintf("  spFreeHeadP 0x%lX (0x%lX)\n", addrOf(spFreeHeadP), addrOf(spFreeHeadP));
}
