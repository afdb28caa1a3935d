// Passes over the owned list besides the reduce: the collection of every
// owned region's per-disk figures for the manager, shared by helper
// threads under one stamp, and the revalidation of figures made stale by a
// change of the data version; and the background threads of both reduce
// passes. Each pass drops the alloc mutex only while it locks a region or
// reads its segments, and looks at the list again after each drop. Lock
// order at the top of fs/SGAllocMapRegions.h.

#include <algorithm>
#include <new>

#include "fs/SGAllocMapRegions.h"
#include "tasking/threads/Thread.h"

namespace {

struct FlushHelperArg {
  SGAllocMapRegions* map;
  uint64_t stamp;
};

}  // namespace

// ---- Background reduce threads.

void SGAllocMapRegions::startReduceOwnedHelperThreadM() {
  if (ownedReduceThreads > 0) return;
  if (calls->startHelperThread(ThNameAllocReduceHelper, allocReduceOwnedHelperThreadBody, this))
    ownedReduceThreads++;
}

void SGAllocMapRegions::startReduceRemoteHelperThreadM() {
  if (remoteReduceThreads > 0) return;
  if (calls->startHelperThread(ThNameAllocReduceHelper, allocReduceRemoteHelperThreadBody, this))
    remoteReduceThreads++;
}

// A reduce thread's pass, with the allocation flag shared as every reduce
// pass holds it.
void SGAllocMapRegions::runReduceHelper(bool remote) {
  lockMain();
  calls->lockAllocFlagShared(false);
  if (remote) reduceRemoteListM(AllocReduceBackground); else reduceOwnedListM(AllocReduceBackground);
  calls->unlockAllocFlagShared();
  unlockMain();
  calls->helperThreadDone();
}

void SGAllocMapRegions::allocReduceOwnedHelperThreadBody(void* arg) {
  static_cast<SGAllocMapRegions*>(arg)->runReduceHelper(false);
}

void SGAllocMapRegions::allocReduceRemoteHelperThreadBody(void* arg) {
  static_cast<SGAllocMapRegions*>(arg)->runReduceHelper(true);
}

// ---- The per-disk collection.

void SGAllocMapRegions::flushOwnedListHelperThreadBody(void* arg) {
  const FlushHelperArg a = *static_cast<FlushHelperArg*>(arg);
  delete static_cast<FlushHelperArg*>(arg);
  SGAllocMapCalls* c = a.map->calls;
  (void)a.map->flushOwnedList(false, a.stamp);
  c->unlockAllocFlagShared();
  c->helperThreadDone();
}

Errno SGAllocMapRegions::lockFromWalkM(AllocRegion* r) {
  r->inUse.fetch_add(1);
  unlockMain();
  const Errno rc = relockAndRelease(r);
  lockMain();
  return rc;
}

bool SGAllocMapRegions::endWalkVisitM(AllocRegion* r, Errno rc, uint32_t seen) {
  // Deleted meanwhile, unlocked already.
  if (rc == E_NOENT) return true;
  // The walk ends: the file system panicked.
  if (rc == E_PANIC) {
    unlockRegion(r);
    return true;
  }
  if (rc != E_OK) {
    (void)unlockAndDeleteRegion(r, rc, 1);
    return true;
  }
  addRegionToChangedListM(r);
  unlockRegion(r);
  return ownedList.changeCount != seen;
}

template <class Wants, class Still, class Work>
void SGAllocMapRegions::walkOwnedM(Wants wants, Still still, Work work) {
  uint32_t seen = ownedList.changeCount;
  AllocRegion* r = ownedList.head;
  while (r != nullptr && !calls->panicked()) {
    if (!wants(r)) {
      r = r->ownLinks.next;
      continue;
    }
    const Errno lrc = lockFromWalkM(r);
    // Deleted meanwhile: off the list. Any other failure ends the walk.
    if (lrc != E_OK && lrc != E_NOENT) break;
    bool again = true;
    if (lrc == E_OK) {
      if (still(r)) {
        unlockMain();
        const Errno rc = work(r);
        lockMain();
        again = endWalkVisitM(r, rc, seen);
      } else {
        unlockRegion(r);
      }
    }
    if (again) {
      seen = ownedList.changeCount;
      r = ownedList.head;
    } else {
      r = r->ownLinks.next;
    }
  }
}

Errno SGAllocMapRegions::flushOwnedList(bool startThreads, uint64_t stamp) {
  const uint32_t me = calls->localNode();
  lockMain();
  if (startThreads) {
    stamp = calls->newAMTime();
    flushHelpersRunning++;
    const int32_t target = std::min(ownedList.count / 4, AllocFlushHelpersMax);
    while (flushHelpersRunning < target) {
      auto* a = new (std::nothrow) FlushHelperArg{this, stamp};
      if (a == nullptr) break;
      calls->lockAllocFlagShared(true);
      flushHelpersRunning++;
      if (!calls->startHelperThread(ThNameAllocRecoveryHelper, flushOwnedListHelperThreadBody, a)) {
        flushHelpersRunning--;
        calls->unlockAllocFlagShared();
        delete a;
        break;
      }
    }
  }
  walkOwnedM(
      [&](const AllocRegion* x) { return x->flushed < stamp && (x->flags & RgBeingDeleted) == 0; },
      [&](AllocRegion* x) {
        // The stamp is read under the mutex alone by the other walkers.
        const bool due = x->flushed < stamp;
        x->flushed = stamp;
        return due && x->ownedBy(me) && (x->flags & RgOwned) && (x->flags & RgBeingDeleted) == 0;
      },
      [&](AllocRegion* x) { return recoverFreeSpace(x); });
  unlockMain();
  const Errno rc = flushChangedList(0, 1, 0);
  lockMain();
  flushHelpersRunning--;
  unlockMain();
  return rc;
}

// ---- Revalidation.

Errno SGAllocMapRegions::revalidateOwnedList() {
  const uint32_t me = calls->localNode();
  lockMain();
  const int32_t v = calls->dataVersion();
  if (ownedVersion == v) {
    unlockMain();
    return E_OK;
  }
  ownedVersion = v;
  auto qualifies = [&](const AllocRegion* x) {
    return !x->dataValid() && (x->flags & (RgRecStatus | RgBeingDeleted)) == 0;
  };
  walkOwnedM(qualifies, [&](const AllocRegion* x) { return x->ownedBy(me) && (x->flags & RgOwned) && qualifies(x); },
             [&](AllocRegion* x) { return makeDataValid(x, nullptr); });
  unlockMain();
  return E_OK;
}
