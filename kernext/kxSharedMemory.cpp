// Shared memory regions for the daemon and the commands: the module's table
// of the regions it must remember (record 0 is the daemon's shared segment)
// over the layer's regions.
//
// Lock order: SegmentLock before SharedMemoryLock before the layer's region
// lock; SegmentLock before the layer's page-pool lock.

#include <cstring>

#include "kernext/kxDaemonCalls.h"
#include "kernext/kxGlobals.h"
#include "kernext/kxIoctl.h"
#include "kernext/SegmentHold.h"
#include "kernext/kxSharedSegment.h"
#include "kernext/vlexModule.h"

namespace kext {

namespace {

bool isFree(const cxiMemoryMapping_t& m) { return m.kBytes == 0; }

void resetRecord(cxiMemoryMapping_t& m) { m = cxiMemoryMapping_t{nullptr, 0, -1, 0}; }

// The table holds the caller's records; an index that names no record in use
// is the caller's mistake, answered, never asserted.
bool validInUseIndex(int idx) {
  return idx >= 0 && idx < MAX_MEMORY_MAPPINGS && !isFree(kxMapping[idx]);
}

class SharedMemoryHold {
 public:
  explicit SharedMemoryHold(bool take) : held_(take) {
    if (held_) cxiBlockingMutexAcquire(&SharedMemoryLock);
  }
  ~SharedMemoryHold() {
    if (held_) cxiBlockingMutexRelease(&SharedMemoryLock);
  }
  SharedMemoryHold(const SharedMemoryHold&) = delete;
  SharedMemoryHold& operator=(const SharedMemoryHold&) = delete;

 private:
  bool held_;
};

// Records chosen by an allocation whose answer is still on its way to the
// caller: the copy runs without SharedMemoryLock, so the record is held
// aside meanwhile. A free-all bumps the generation: what it freed, recorded
// or not, is neither recorded nor freed again afterwards (its address may
// be another region's by then). SharedMemoryLock held for both.
bool slotPending[MAX_MEMORY_MAPPINGS];
uint32_t freeAllGeneration = 0;

bool slotTakenM(int slot) { return !isFree(kxMapping[slot]) || slotPending[slot]; }

}  // namespace

Errno kxAllocSharedMemory(cxiMemoryMapping_t* recP, int shared, int record) {
  cxiMemoryMapping_t rec;
  if (Errno rc = cxiCopyIn(recP, &rec, sizeof rec)) return rc;
  int slot = -1;
  uint32_t generation = 0;
  if (record) {
    SharedMemoryHold hold(true);
    if (shared) {
      slot = 0;
    } else {
      for (int i = 1; i < MAX_MEMORY_MAPPINGS && slot < 0; i++)
        if (!slotTakenM(i)) slot = i;
      if (slot < 0) return E_NOSPC;
    }
    if (slotTakenM(slot)) return E_EXIST;
    rec.vindex = static_cast<int16_t>(slot);
    if (Errno rc = cxiAllocSharedMemory(&rec, shared)) return rc;
    slotPending[slot] = true;
    generation = freeAllGeneration;
  } else {
    SharedMemoryHold hold(true);
    if (Errno rc = cxiAllocSharedMemory(&rec, shared)) return rc;
    generation = freeAllGeneration;
  }
  // The answer goes out with no lock held: the caller may be slow to take it.
  const Errno copied = cxiCopyOut(&rec, recP, sizeof rec);
  SharedMemoryHold hold(true);
  const bool freedMeanwhile = generation != freeAllGeneration;
  if (copied && !freedMeanwhile) cxiFreeSharedMemory(&rec, shared);
  if (record) {
    slotPending[slot] = false;
    if (!copied && !freedMeanwhile) {
      kxMapping[slot] = rec;
      if (kxMappingCount < slot + 1) kxMappingCount = slot + 1;
    }
  }
  return copied;
}

Errno kxFreeSharedMemory(cxiMemoryMapping_t* recP, int shared) {
  cxiMemoryMapping_t rec;
  if (Errno rc = cxiCopyIn(recP, &rec, sizeof rec)) return rc;
  if (rec.kBytes == 0) return E_NOENT;
  int idx = rec.vindex;
  if (idx != -1 && (idx < 0 || idx >= MAX_MEMORY_MAPPINGS)) return E_INVAL;
  {
    // No call may still be using what lies in the region.
    SegmentHoldsDrained drained(true);
    if (Errno rc = drained.rc()) return rc;
    SharedMemoryHold hold(idx != -1);
    if (idx != -1 && isFree(kxMapping[idx])) return E_ALREADY;
    if (Errno rc = cxiFreeSharedMemory(&rec, shared)) return rc;
    if (idx != -1) {
      kxMapping[idx] = rec;
      if (idx + 1 == kxMappingCount) kxMappingCount = idx;
    }
  }
  return cxiCopyOut(&rec, recP, sizeof rec);
}

namespace {

// SegmentLock held.
void freeAllM() {
  kxSegmentMemoryFreedM();
  SharedMemoryHold hold(true);
  freeAllGeneration++;
  for (int slot = kxMappingCount - 1; slot >= 0; slot--) {
    if (!isFree(kxMapping[slot])) cxiFreeSharedMemory(&kxMapping[slot], slot == 0 ? 1 : 0);
    resetRecord(kxMapping[slot]);
    kxMappingCount = slot;
  }
  // Regions handed out without a record go too: all of them were the daemon's.
  cxiFreeAllSharedMemory();
  cxiFreePagePool();
}

}  // namespace

void kxFreeAllSharedMemoryAny() {
  // The module's termination: nothing waits, the process is going.
  cxiBlockingMutexAcquire(&SegmentLock);
  freeAllM();
  cxiBlockingMutexRelease(&SegmentLock);
}

void kxDropPagePool() {
  SegmentHoldsDrained drained(false);
  cxiFreePagePool();
}

void kxFreeAllSharedMemory() {
  // No mount may name a file system in the memory that goes.
  kxRunHooks(KXH_MARK_ALL_UNMOUNTED);
  SegmentHoldsDrained drained(true);
  if (drained.rc() == E_OK) freeAllM();
}

namespace {

// The table's part of an attach or a detach, read under SharedMemoryLock:
// a free or an allocation of another caller may be rewriting the records.
// A record of size 0 asks for record 0, the shared segment, when
// substitute is set.
Errno checkAgainstTable(cxiMemoryMapping_t* rec, bool substitute) {
  SharedMemoryHold hold(true);
  if (rec->kBytes == 0) {
    if (!substitute || isFree(kxMapping[0])) return E_NOENT;
    *rec = kxMapping[0];
  }
  if (rec->vindex != -1 && !validInUseIndex(rec->vindex)) return E_INVAL;
  return E_OK;
}

}  // namespace

Errno kxAttachSharedMemory(cxiMemoryMapping_t* recP, int shared) {
  cxiMemoryMapping_t rec;
  if (Errno rc = cxiCopyIn(recP, &rec, sizeof rec)) return rc;
  if (Errno rc = checkAgainstTable(&rec, shared != 0)) return rc;
  if (Errno rc = cxiAttachSharedMemory(&rec, shared)) return rc;
  if (Errno rc = cxiCopyOut(&rec, recP, sizeof rec)) {
    cxiDetachSharedMemory(&rec, shared);
    return rc;
  }
  return E_OK;
}

Errno kxDetachSharedMemory(cxiMemoryMapping_t* recP, int shared) {
  cxiMemoryMapping_t rec;
  if (Errno rc = cxiCopyIn(recP, &rec, sizeof rec)) return rc;
  if (Errno rc = checkAgainstTable(&rec, false)) return rc;
  if (Errno rc = cxiDetachSharedMemory(&rec, shared)) return rc;
  return cxiCopyOut(&rec, recP, sizeof rec);
}

Errno kxXmemXfer(char* daemonBuf, int length, char* userAddr, uint32_t* xmem, int toUser) {
  uint32_t descriptor;
  if (Errno rc = cxiCopyIn(xmem, &descriptor, sizeof descriptor)) return rc;
  return cxiXmemXfer(daemonBuf, length, userAddr, &descriptor, toUser);
}

}  // namespace kext
