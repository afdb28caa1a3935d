// The kernel operation context and the module-wide throttle on declared
// page-pool pages.
//
// Lock order: SegmentLock (kernext/SegmentHold.cpp) guards the throttle; a
// page waiter sleeps without it.

#include "kernext/KernelOperation.h"

#include "classes/basic/Trace.h"
#include "kernext/kxCredRemap.h"
#include "kernext/kxGlobals.h"
#include "kernext/kxIoctl.h"
#include "kernext/vlexMount.h"

namespace kext {

int nPagesAvailable = MIN_PAGES_AVAILABLE;
int nPagesDeclared = 0;

namespace {

struct PudWaiter {
  int pages;
  cxiWaitEvent_t event;
  PudWaiter* next;
};
PudWaiter* firstPudWaiterP = nullptr;
PudWaiter* lastPudWaiterP = nullptr;

}  // namespace

bool pudWaitersExistM() { return firstPudWaiterP != nullptr; }

void waitForSimplePageDeclM(int n) {
  // A request larger than the whole allowance would wait for ever.
  if (nPagesAvailable < n) {
    nPagesDeclared += n;
    return;
  }
  PudWaiter me{n, {}, nullptr};
  cxiWaitEventInit(&me.event);
  if (lastPudWaiterP)
    lastPudWaiterP->next = &me;
  else
    firstPudWaiterP = &me;
  lastPudWaiterP = &me;
  // The waker declares our pages and unlinks us before it signals.
  cxiWaitEventWait(&me.event, &SegmentLock, 0);
}

void wakeupSimplePageDeclWaitersM() {
  while (PudWaiter* w = firstPudWaiterP) {
    if (nPagesDeclared + w->pages > nPagesAvailable) break;
    firstPudWaiterP = w->next;
    if (!firstPudWaiterP) lastPudWaiterP = nullptr;
    nPagesDeclared += w->pages;
    cxiWaitEventSignal(&w->event);
  }
}

Errno kxSetNPagesAvailable(unsigned int n) {
  if (!kxCallerAdmitted(KX_DAEMON_OR_SU)) return E_PERM;
  cxiBlockingMutexAcquire(&SegmentLock);
  nPagesAvailable = n < static_cast<unsigned int>(MIN_PAGES_AVAILABLE) ? MIN_PAGES_AVAILABLE
                                                                      : static_cast<int>(n);
  wakeupSimplePageDeclWaitersM();
  cxiBlockingMutexRelease(&SegmentLock);
  return E_OK;
}

void ReclaimIfNeeded(int level, unsigned int pool) {
  TRACE(TRC_KERNEL, 4, TRC_RECLAIM, static_cast<uint32_t>(level), pool);
}

Errno enterOp(KernelOperation& op, orvoVfsData_t* vfs, ext_cred_t* cred) {
  if (!vfs->fullyMounted()) return E_STALE;
  if (Errno rc = op.holdDaemonSeg(vfs, 1)) return rc;
  op.resetPageUsage();
  return checkCredRemap(&op, cred);
}

Errno enterChangeOp(KernelOperation& op, orvoVfsData_t* vfs, ext_cred_t* cred) {
  if (!vfs->fullyMounted()) return E_STALE;
  if (vfs->readOnly()) return E_ROFS;
  return enterOp(op, vfs, cred);
}

}  // namespace kext

using namespace kext;

Errno KernelOperation::kBegin(orvoVfsData_t* vfs, int flags, PudDeclType decl, cxiContext_t ctx) {
  callerContext = ctx;
  if (vfs == nullptr && flags != 0) return E_STALE;
  if (vfs) {
    const KxFsAccess* a = kxFsAccess();
    if ((flags & 1) && !(a && a->isMounted && a->isMounted(vfs))) return E_STALE;
    if ((flags & 2) && a && a->isReadOnly && a->isReadOnly(vfs)) return E_ROFS;
  }
  if (segMapStatus != SegNotMapped) return E_OK;
  Errno rc;
  if (vfs == nullptr)
    rc = HoldDaemonSeg(&segMapStatus, &mapCookie);
  else
    rc = HoldDaemonSegAndSG(&segMapStatus, &mapCookie, vfs, &sgP, &exemptMark,
                            decl == PudDeclMount ? &declaredPages : nullptr, &usageRight);
  if (rc == E_OK) holdKind = 1;
  return rc;
}

Errno KernelOperation::holdDaemonSeg(orvoVfsData_t* vfs, unsigned int blocking) {
  if (segMapStatus != SegNotMapped) return E_OK;
  Errno rc;
  if (vfs == nullptr)
    rc = HoldDaemonSeg(&segMapStatus, &mapCookie);
  else if (blocking)
    rc = HoldDaemonSegAndSG(&segMapStatus, &mapCookie, vfs, &sgP, &exemptMark, nullptr, &usageRight);
  else
    rc = HoldDaemonSegAndSGNonBlock(&segMapStatus, &mapCookie, vfs, &sgP, &exemptMark);
  holdKind = 1;
  return rc;
}

void KernelOperation::mapDaemonSeg() {
  if (segMapStatus == SegNotMapped) MapDaemonSeg(&segMapStatus, &mapCookie);
  holdKind = 0;
}

void KernelOperation::releaseSG() {
  if (sgP == nullptr) return;
  const KxFsAccess* a = kxFsAccess();
  cxiBlockingMutexAcquire(&SegmentLock);
  if (SGVfsUse* u = a && a->vfsUseOf ? a->vfsUseOf(sgP) : nullptr) u->vfsUserCount -= 1;
  cxiBlockingMutexRelease(&SegmentLock);
  sgP = nullptr;
}

int KernelOperation::waitMBUsageRight() {
  if (usageRight) return 0;
  cxiBlockingMutexAcquire(&SegmentLock);
  const int got = WaitMBUsageRightM();
  cxiBlockingMutexRelease(&SegmentLock);
  if (!got) return 0;
  usageRight = 1;
  return 1;
}

int KernelOperation::releaseMBUsageRight() {
  if (!usageRight) return 0;
  cxiBlockingMutexAcquire(&SegmentLock);
  ReleaseMBUsageRightM();
  cxiBlockingMutexRelease(&SegmentLock);
  usageRight = 0;
  return 1;
}

void KernelOperation::declareM(int n) {
  declaredPages = n;
  if (!pudWaitersExistM() && nPagesDeclared + n <= nPagesAvailable)
    nPagesDeclared += n;
  else
    waitForSimplePageDeclM(n);
}

Errno KernelOperation::declarePageUsage(orvoVfsData_t* vfs, PudDeclType decl) {
  if (decl != PudDeclMount) return E_OK;
  const KxFsAccess* a = kxFsAccess();
  const int n = a && a->pageDeclSizeOf && vfs ? a->pageDeclSizeOf(vfs) : 0;
  cxiBlockingMutexAcquire(&SegmentLock);
  declareM(n);
  cxiBlockingMutexRelease(&SegmentLock);
  return E_OK;
}

void KernelOperation::reDeclarePageUsage(int n) {
  if (n <= 0) return;
  cxiBlockingMutexAcquire(&SegmentLock);
  declareM(n);
  cxiBlockingMutexRelease(&SegmentLock);
}

int KernelOperation::resetPageUsage() {
  const int n = declaredPages;
  if (n > 0) {
    cxiBlockingMutexAcquire(&SegmentLock);
    nPagesDeclared -= n;
    if (pudWaitersExistM()) wakeupSimplePageDeclWaitersM();
    declaredPages = 0;
    cxiBlockingMutexRelease(&SegmentLock);
  }
  return n;
}

void KernelOperation::end() {
  if (holdKind == 1) {
    ReleaseDaemonSegAndSG(segMapStatus, mapCookie, sgP, exemptMark, declaredPages, usageRight);
  } else if (segMapStatus != SegNotMapped) {
    UnMapDaemonSeg(segMapStatus, mapCookie);
  } else if (usageRight) {
    // A right taken by an operation that holds nothing else.
    releaseMBUsageRight();
  }
  segMapStatus = SegNotMapped;
  holdKind = 0;
  sgP = nullptr;
  declaredPages = 0;
  exemptMark = 0;
  usageRight = 0;
}
