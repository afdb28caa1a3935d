// Per-open records and the module's list of them.

#include "kernext/kxVinfo.h"

#include <new>

#include "classes/basic/LogAssert.h"
#include "classes/basic/Trace.h"
#include "kernext/SegmentHold.h"
#include "kernext/kxIoctl.h"
#include "kernext/kxRequests.h"
#include "kernext/vfsLock.h"
#include "kernext/vlexMount.h"
#include "tasking/sync/LockRanks.h"

namespace kext {

namespace {

VLEXVInfo* vinfoListHeadP = nullptr;  // under VinfoListLock

VLEXVInfo** vinfoWordOf(OpenInstance* oi) {
  const KxInstanceView* view = kxInstanceView();
  return oi && view && view->vinfoWordOf ? view->vinfoWordOf(oi) : nullptr;
}

void freeVinfo(VLEXVInfo* v) {
  VinfoTerm(v);
  v->~VLEXVInfo();
  cxiFreePinned(v);
}

bool instanceIsOf(OpenInstance* oi, StripeGroup* sg, int snapId) {
  const KxInstanceView* view = kxInstanceView();
  if (view == nullptr || view->fileSystemOf == nullptr) return false;
  if (view->fileSystemOf(oi) != sg) return false;
  return snapId == -1 || (view->snapIdOf && view->snapIdOf(oi) == snapId);
}

int caseCleanup(const DevArgBlock& b) {
  return kxCleanupVinfo(reinterpret_cast<StripeGroup*>(static_cast<uintptr_t>(b.w[0])),
                        static_cast<int>(static_cast<int64_t>(b.w[1])));
}

// Call 72: a record only for an instance address inside a region handed
// out. Without an installed view the module cannot tie the record to the
// instance; it stays listed until the daemon's cleanup frees it.
int caseAlloc(uint64_t arg) {
  const KxInstanceView* view = kxInstanceView();
  const uint64_t bytes = view != nullptr && view->instanceBytes != 0 ? view->instanceBytes : sizeof(void*);
  if (!kxCallerAddrHolds(arg, bytes, alignof(VLEXVInfo*))) return E_INVAL;
  return kxAllocVinfo(reinterpret_cast<OpenInstance*>(static_cast<uintptr_t>(arg)));
}

}  // namespace

Errno kxVinfoSetUp() {
  kxSetDirect(72, "kxAllocVinfo", caseAlloc, KX_SU);
  kxSetCase(73, "kxCleanupVinfo", caseCleanup, KX_SU, KX_REFUSE_EPERM, kxNum(1));
  return E_OK;
}

void VinfoInit(VLEXVInfo* v) {
  v->detached = 0;
  v->flushNeeded = 0;
  v->mountVersion = ~0u;
  v->snapSlot = -1;
  v->instanceP = nullptr;
  v->next = nullptr;
  cxiBlockingMutexInitRanked(&v->mutex, KX_CLASS_VINFO, RankKxVinfo, "vinfo");
  v->syncStart = INT64_MAX;
  v->syncEnd = 0;
  v->syncMode = 0x200;
  v->syncWriters = 0;
  v->syncWaiters = 0;
  cxiWaitEventInit(&v->syncEvent);
  cxiWaitEventInit(&v->event);
}

void VinfoTerm(VLEXVInfo* v) { cxiBlockingMutexTerm(&v->mutex); }

Errno allocVinfo(OpenInstance* oi) {
  void* mem = cxiMallocPinned(sizeof(VLEXVInfo));
  if (mem == nullptr) return E_NOMEM;
  auto* v = new (mem) VLEXVInfo{};
  VinfoInit(v);
  v->inUse = 0;
  v->nfs = 0;
  v->instanceP = oi;
  cxiBlockingMutexAcquire(&VinfoListLock);
  if (VLEXVInfo** word = vinfoWordOf(oi)) *word = v;
  v->next = vinfoListHeadP;
  vinfoListHeadP = v;
  cxiBlockingMutexRelease(&VinfoListLock);
  return E_OK;
}

Errno vinfoOpenInstance(OpenInstance* oi, VLEXVInfo** out) {
  *out = nullptr;
  for (bool made = false;; made = true) {
    cxiBlockingMutexAcquire(&VinfoListLock);
    VLEXVInfo* v = nullptr;
    if (VLEXVInfo** word = vinfoWordOf(oi)) v = *word;
    // Without a view the record is found on the list: the newest one the
    // daemon's attach (call 72) tied to this instance address. An older
    // one for the same address belongs to an instance gone since, and is
    // not open either.
    for (VLEXVInfo* l = vinfoListHeadP; v == nullptr && l != nullptr; l = l->next)
      if (l->instanceP == oi && !l->inUse) v = l;
    if (v != nullptr && !v->inUse && !v->detached) {
      v->inUse = 1;
      cxiBlockingMutexRelease(&VinfoListLock);
      *out = v;
      return E_OK;
    }
    cxiBlockingMutexRelease(&VinfoListLock);
    // An instance in use by another open never gets a second record.
    if (v != nullptr || made) return E_INVAL;
    if (Errno rc = allocVinfo(oi)) return rc;
  }
}

Errno kxAllocVinfo(OpenInstance* oi) {
  return withDaemonSegHeld([oi] { return allocVinfo(oi); });
}

void VinfoDiscard(VLEXVInfo* v) {
  cxiBlockingMutexAcquire(&VinfoListLock);
  LOGASSERT(v->inUse);
  if (v->detached) {
    cxiBlockingMutexRelease(&VinfoListLock);
    freeVinfo(v);
    return;
  }
  v->inUse = 0;
  v->flushNeeded = 0;
  cxiBlockingMutexRelease(&VinfoListLock);
}

Errno kxCleanupVinfo(StripeGroup* sg, int snapId) {
  if (sg == nullptr) {
    kxCleanupAllVinfo();
    return E_OK;
  }
  SegMapStatus st;
  int cookie = 0;
  // Without the segment the instances cannot be read: nothing is touched.
  if (HoldDaemonSeg(&st, &cookie) != E_OK) return E_OK;
  int detached = 0;
  cxiBlockingMutexAcquire(&VinfoListLock);
  for (VLEXVInfo** link = &vinfoListHeadP; *link != nullptr;) {
    VLEXVInfo* v = *link;
    if (!v->inUse || v->instanceP == nullptr || !instanceIsOf(v->instanceP, sg, snapId)) {
      link = &v->next;
      continue;
    }
    *link = v->next;
    v->next = nullptr;
    v->detached = 1;
    if (VLEXVInfo** word = vinfoWordOf(v->instanceP)) *word = nullptr;
    v->instanceP = VINFO_DETACHED_INSTANCE;
    detached++;
  }
  cxiBlockingMutexRelease(&VinfoListLock);
  ReleaseDaemonSeg(st, cookie);
  TRACE(TRC_KERNEL, 3, TRC_VINFO_CLEANUP, static_cast<uint32_t>(snapId), static_cast<uint32_t>(detached));
  return E_OK;
}

void kxCleanupAllVinfo() {
  cxiBlockingMutexAcquire(&VinfoListLock);
  VLEXVInfo* v = vinfoListHeadP;
  vinfoListHeadP = nullptr;
  while (v != nullptr) {
    VLEXVInfo* next = v->next;
    v->next = nullptr;
    if (!v->inUse) {
      freeVinfo(v);
    } else {
      // The instance is the dead daemon's: not touched.
      v->detached = 1;
      v->instanceP = VINFO_DETACHED_INSTANCE;
    }
    v = next;
  }
  cxiBlockingMutexRelease(&VinfoListLock);
}

void vinfoLock(VLEXVInfo* v) {
  TRACE(TRC_KERNEL, 5, TRC_VINFO_LOCK, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(v)));
  cxiBlockingMutexAcquire(&v->mutex);
}

void vinfoUnlock(VLEXVInfo* v) {
  TRACE(TRC_KERNEL, 5, TRC_VINFO_UNLOCK, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(v)));
  if (v == nullptr) return;
  cxiBlockingMutexRelease(&v->mutex);
}

int kxVinfoListed() {
  cxiBlockingMutexAcquire(&VinfoListLock);
  int n = 0;
  for (VLEXVInfo* v = vinfoListHeadP; v; v = v->next) n++;
  cxiBlockingMutexRelease(&VinfoListLock);
  return n;
}

VLEXVInfo* kxVinfoListHead() {
  cxiBlockingMutexAcquire(&VinfoListLock);
  VLEXVInfo* v = vinfoListHeadP;
  cxiBlockingMutexRelease(&VinfoListLock);
  return v;
}

}  // namespace kext
