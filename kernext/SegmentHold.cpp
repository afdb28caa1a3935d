// Segment holds, file-system uses, mailbox usage rights and the quiesce of a
// file system's kernel operations.
//
// Lock order: SegmentLock is the outermost lock of this file and is dropped
// before a file system's transition mutex is taken; while SegmentHoldsDrained
// holds it, the frees take SharedMemoryLock and the layer's region lock.

#include "kernext/SegmentHold.h"

#include "classes/basic/Trace.h"
#include "kernext/KernelMailbox.h"
#include "kernext/KernelOperation.h"
#include "kernext/kxGlobals.h"
#include "kernext/kxIoctl.h"
#include "kernext/vlexModule.h"
#include "kernext/vlexMount.h"
#include "platform/cxi/cxiAddrRanges.h"
#include "tasking/ipc/Mailbox.h"

namespace kext {

// Guards the hold counts, the words of each SGVfsUse used here, the page declarations and the
// queue of mailbox-use waiters. Functions ending in M expect it held. Each wait below gives it up
// while asleep, so conditions are tested again in a loop.
cxiBlockingMutex_t SegmentLock;
int mbUseThreads = 0;

namespace {

// Lives on the waiting thread's stack, so it must be out of the queue before that thread can
// return.
struct MBUseWaiter {
  cxiWaitEvent_t event;
  MBUseWaiter* next;
};
MBUseWaiter* firstMBUseWaiterP = nullptr;
MBUseWaiter* lastMBUseWaiterP = nullptr;

// Both conditions serve every file system at once: wakers broadcast, and each sleeper looks again
// at the words of its own.
cxiWaitEvent_t quiesceSGThreadsCond;
cxiWaitEvent_t quiesceSGCommandCond;

const KxFsAccess* fsAccess = nullptr;

// Holds not yet given back. Unlike SegmentHoldCount, which a registration
// starts again from 0, this never forgets one; memory that holds protect is
// freed only while it is 0 (SegmentHoldsDrained).
int liveHolds = 0;
cxiWaitEvent_t holdsDrainedCond;

void takeHoldM() {
  SegmentHoldCount += 1;
  liveHolds += 1;
}

// SegmentLock must be held: SegmentHoldsDrained tests liveHolds under it and would otherwise miss
// the broadcast.
void giveHoldM() {
  SegmentHoldCount -= 1;
  if (--liveHolds == 0) cxiWaitEventBroadcast(&holdsDrainedCond);
}

// Raised when the daemon's process ends: a parked operation then fails.
int quiesceDeathCount = 0;

// A count, not a flag: a parked thread compares it with the value it saw before sleeping, so it
// still notices the death if a new daemon has started before it runs.
void quiesceDaemonGone() {
  cxiBlockingMutexAcquire(&SegmentLock);
  quiesceDeathCount += 1;
  cxiWaitEventBroadcast(&quiesceSGThreadsCond);
  cxiBlockingMutexRelease(&SegmentLock);
}

class SegmentLockHolder {
 public:
  SegmentLockHolder() { cxiBlockingMutexAcquire(&SegmentLock); }
  ~SegmentLockHolder() { cxiBlockingMutexRelease(&SegmentLock); }
  SegmentLockHolder(const SegmentLockHolder&) = delete;
  SegmentLockHolder& operator=(const SegmentLockHolder&) = delete;
};

// True before a registration and also from segDeregisterM on, so that no new hold starts while the
// old ones drain.
bool holdsRefusedM() { return CanMapSharedSeg == 0 || NeedToUnmapSharedSeg == 1; }

SGVfsUse* useOf(StripeGroup* sg) {
  return sg && fsAccess && fsAccess->vfsUseOf ? fsAccess->vfsUseOf(sg) : nullptr;
}

StripeGroup* stripeGroupOf(orvoVfsData_t* vfs) {
  return vfs && fsAccess && fsAccess->stripeGroupOf ? fsAccess->stripeGroupOf(vfs) : nullptr;
}


// Steps 2 to 4 of a hold with a file system; SegmentLock held. False when
// the mount has no file system (status 0, nothing held).
bool takeSGUseM(SegMapStatus* statusP, int* cookieP, orvoVfsData_t* vfs, StripeGroup** sgOut,
                SGVfsUse** useOut, unsigned int* exemptP) {
  // The hold comes before the lookup, so that memory freed under SegmentHoldsDrained stays while
  // the file system's words are used.
  takeHoldM();
  *statusP = SegMapped;
  StripeGroup* sg = stripeGroupOf(vfs);
  SGVfsUse* u = useOf(sg);
  if (u == nullptr) {
    // ReleaseDaemonSeg takes SegmentLock itself. It is taken again afterwards because both callers
    // expect it held on either result.
    cxiBlockingMutexRelease(&SegmentLock);
    ReleaseDaemonSeg(*statusP, *cookieP);
    cxiBlockingMutexAcquire(&SegmentLock);
    *statusP = SegNotMapped;
    return false;
  }
  u->vfsUserCount += 1;
  // A use begun during a pending transition is counted in both words, so the transition does not
  // wait for it. With 3 older uses and one new, the counts are 4 and 1; once the older ones leave
  // they are 1 and 1, and the transition goes ahead. The exempt flag is only ever set here, so the
  // caller passes it in as 0.
  if (u->transitionPending) {
    u->transitionExemptCount += 1;
    *exemptP = 1;
  }
  *sgOut = sg;
  *useOut = u;
  return true;
}

int opQuiesce(const DevArgBlock& b) {
  return withSGOfCaller(b.w[0], [](StripeGroup* sg) { return sg ? kxQuiesceOperations(sg) : E_INVAL; });
}

int opResume(const DevArgBlock& b) {
  return withSGOfCaller(b.w[0], [](StripeGroup* sg) { return sg ? kxResumeOperations(sg) : E_INVAL; });
}

int opSetNPagesAvailable(uint64_t arg) { return kxSetNPagesAvailable(static_cast<unsigned int>(arg)); }

Errno quiesceFacilityInit() {
  // Holds are refused from module load until segRegisterM.
  CanMapSharedSeg = 0;
  NeedToUnmapSharedSeg = 0;
  SegmentHoldCount = 0;
  mbUseThreads = 0;
  firstMBUseWaiterP = lastMBUseWaiterP = nullptr;
  liveHolds = 0;
  cxiWaitEventInit(&holdsDrainedCond);
  nPagesAvailable = MIN_PAGES_AVAILABLE;
  nPagesDeclared = 0;
  kxSetCase(110, "kxQuiesceOperations", opQuiesce, KX_DAEMON_OR_SU);
  kxSetCase(111, "kxResumeOperations", opResume, KX_DAEMON_OR_SU);
  kxSetDirect(42, "kxSetNPagesAvailable", opSetNPagesAvailable, KX_DAEMON_OR_SU, KX_REFUSE_EPERM,
              KX_NUM_ARG);
  return kxQuiesceInit();
}

}  // namespace

bool kxCallerIsDaemon() {
  const CxiCaller* c = cxiCaller();
  // DaemonPID can hold -2, so only a positive pid may match.
  return c != nullptr && c->pid > 0 && c->pid == DaemonPID.load();
}

bool kxCallerAcrossSocket() {
  const CxiCaller* c = cxiCaller();
  return c != nullptr && c->connFd >= 0;
}

// Zero is refused for every caller; range and alignment are checked only for one across the
// socket, and align must then be nonzero.
bool kxCallerAddrHolds(uint64_t addr, uint64_t len, uint64_t align) {
  if (addr == 0) return false;
  if (!kxCallerAcrossSocket()) return true;
  return addr % align == 0 && cxiRegionHolds(addr, len);
}

StripeGroup* kxSGOfCaller(uint64_t addr) {
  // The module reads the record kept just before a file system's object,
  // and what the view in use reads at the object's address.
  if (addr < SGModuleViewBytes) return nullptr;
  // The range starts 704 bytes before the object and reaches at least 80 bytes past its address,
  // 784 in all, or further if the view in use reads more.
  const KxSGView* view = kxSGView();
  uint64_t after = sizeof(SGVfsUse);
  if (view != nullptr && view->bytesAtAddress > after) after = view->bytesAtAddress;
  if (!kxCallerAddrHolds(addr - SGModuleViewBytes, SGModuleViewBytes + after, alignof(SGVfsUse)))
    return nullptr;
  return reinterpret_cast<StripeGroup*>(static_cast<uintptr_t>(addr));
}

int kxSegmentHoldCount() {
  SegmentLockHolder g;
  return SegmentHoldCount;
}

// Returns with SegmentLock held, even when interrupted, and the destructor drops it, so no hold
// can start or end during the object's life. After E_INTR holds may remain, so the caller must
// check the result. A thread with a hold of its own would wait here for itself.
SegmentHoldsDrained::SegmentHoldsDrained(bool interruptible) {
  cxiBlockingMutexAcquire(&SegmentLock);
  while (liveHolds > 0) {
    const int flags = interruptible ? CXI_WAIT_INTERRUPTIBLE : 0;
    if (cxiWaitEventWait(&holdsDrainedCond, &SegmentLock, flags) == E_INTR) {
      rc_ = E_INTR;
      break;
    }
  }
}

SegmentHoldsDrained::~SegmentHoldsDrained() { cxiBlockingMutexRelease(&SegmentLock); }

void kxSetFsAccess(const KxFsAccess* access) { fsAccess = access; }
const KxFsAccess* kxFsAccess() { return fsAccess; }

Errno HoldDaemonSeg(SegMapStatus* statusP, int*) {
  SegmentLockHolder g;
  Errno rc = E_OK;
  if (holdsRefusedM()) {
    *statusP = SegNotMapped;
    rc = E_DAEMON_DEATH;
  } else {
    takeHoldM();
    *statusP = SegMapped;
  }
  TRACE(TRC_KERNEL, 4, TRC_HOLD, static_cast<uint32_t>(rc), static_cast<uint32_t>(SegmentHoldCount));
  return rc;
}

// On success the caller gives everything back through ReleaseDaemonSegAndSG, with the same exempt
// flag, page count and usage right. A null usageRightP or declPagesP skips that step.
Errno HoldDaemonSegAndSG(SegMapStatus* statusP, int* cookieP, orvoVfsData_t* vfs,
                         StripeGroup** sgP, unsigned int* exemptP, int* declPagesP,
                         unsigned int* usageRightP) {
  cxiBlockingMutexAcquire(&SegmentLock);
  if (holdsRefusedM()) {
    *statusP = SegNotMapped;
    cxiBlockingMutexRelease(&SegmentLock);
    return E_DAEMON_DEATH;
  }
  StripeGroup* sg = nullptr;
  SGVfsUse* u = nullptr;
  if (!takeSGUseM(statusP, cookieP, vfs, &sg, &u, exemptP)) {
    cxiBlockingMutexRelease(&SegmentLock);
    return E_STALE;
  }

  // The daemon's own calls are not parked, but their uses still count, so kxQuiesceOperations
  // waits for them to leave.
  if (u->quiesceAll && !kxCallerIsDaemon()) {
    Errno rc = E_OK;
    const int deaths = quiesceDeathCount;
    while (u->quiesceAll) {
      if (DaemonPID.load() == -2 || quiesceDeathCount != deaths) {
        rc = E_DAEMON_DEATH;
        break;
      }
      // The use was already counted under this same lock, so parking moves both counts together: 3
      // uses with 2 parked become 4 with 3, and a waiting quiesce still waits for exactly one.
      u->parkedCount += 1;
      const int w = cxiWaitEventWait(&quiesceSGThreadsCond, &SegmentLock, CXI_WAIT_INTERRUPTIBLE);
      u->parkedCount -= 1;
      if (w == E_INTR) {
        rc = E_INTR;
        break;
      }
    }
    if (rc != E_OK) {
      // The release takes SegmentLock itself; its last two arguments are 0 because no pages or
      // usage right have been taken yet.
      cxiBlockingMutexRelease(&SegmentLock);
      ReleaseDaemonSegAndSG(*statusP, *cookieP, sg, *exemptP, 0, 0);
      cxiBlockingMutexAcquire(&SegmentLock);
      *statusP = SegNotMapped;
      cxiBlockingMutexRelease(&SegmentLock);
      return rc;
    }
  }

  // Failing to get a right does not fail the hold: the flag stays 0 and the caller must go by it.
  if (usageRightP && *usageRightP == 0 && WaitMBUsageRightM()) *usageRightP = 1;

  if (declPagesP) {
    const int n = fsAccess && fsAccess->pageDeclSizeOf ? fsAccess->pageDeclSizeOf(vfs) : 0;
    // Earlier waiters go first, even if this request would fit. With 100 pages available and 90
    // declared, 10 more are granted at once, while 11 must wait.
    if (!pudWaitersExistM() && nPagesDeclared + n <= nPagesAvailable)
      nPagesDeclared += n;
    else
      waitForSimplePageDeclM(n);
    *declPagesP = n;
  }
  *sgP = sg;
  TRACE(TRC_KERNEL, 4, TRC_HOLD_SG, static_cast<uint32_t>(SegmentHoldCount),
        static_cast<uint32_t>(u->vfsUserCount));
  cxiBlockingMutexRelease(&SegmentLock);
  return E_OK;
}

// Never parks for a quiesce and takes no pages or usage right, yet its use counts, so a quiesce
// waits until it is released.
Errno HoldDaemonSegAndSGNonBlock(SegMapStatus* statusP, int* cookieP, orvoVfsData_t* vfs,
                                 StripeGroup** sgP, unsigned int* exemptP) {
  SegmentLockHolder g;
  if (holdsRefusedM()) {
    *statusP = SegNotMapped;
    return E_DAEMON_DEATH;
  }
  StripeGroup* sg = nullptr;
  SGVfsUse* u = nullptr;
  if (!takeSGUseM(statusP, cookieP, vfs, &sg, &u, exemptP)) return E_STALE;
  *sgP = sg;
  TRACE(TRC_KERNEL, 4, TRC_HOLD_SG, static_cast<uint32_t>(SegmentHoldCount),
        static_cast<uint32_t>(u->vfsUserCount));
  return E_OK;
}

void ReleaseDaemonSeg(SegMapStatus status, int) {
  if (status != SegMapped) return;
  SegmentLockHolder g;
  giveHoldM();
  TRACE(TRC_KERNEL, 4, TRC_RELEASE, static_cast<uint32_t>(SegmentHoldCount));
}

void ReleaseDaemonSegAndSG(SegMapStatus status, int, StripeGroup* sg, unsigned int exempt,
                           int declPages, unsigned int usageRight) {
  if (status == SegNotMapped) return;
  SegmentLockHolder g;
  if (declPages > 0) {
    nPagesDeclared -= declPages;
    if (pudWaitersExistM()) wakeupSimplePageDeclWaitersM();
  }
  // The file system's words are changed before the hold is given back at the end, since that hold
  // is what keeps them in memory.
  if (SGVfsUse* u = useOf(sg)) {
    u->vfsUserCount -= 1;
    if (exempt) u->transitionExemptCount -= 1;
    if (u->transitionPending && u->transitionExemptCount == u->vfsUserCount) {
      // Cleared before SegmentLock is dropped, so that only one releaser announces the end of this
      // transition.
      u->transitionPending = 0;
      cxiBlockingMutexRelease(&SegmentLock);
      if (u->transitionMutex.kAcquire() == E_OK) {
        if (u->transitionCond.waitCount > 0) u->transitionCond.broadcast(E_OK);
        u->transitionMutex.release();
      }
      cxiBlockingMutexAcquire(&SegmentLock);
    }
    // Tested after SegmentLock is retaken, as the counts may have moved meanwhile.
    if (u->quiesceAll && u->vfsUserCount == u->parkedCount)
      cxiWaitEventBroadcast(&quiesceSGCommandCond);
  }
  if (usageRight) ReleaseMBUsageRightM();
  giveHoldM();
  TRACE(TRC_KERNEL, 4, TRC_RELEASE_SG, static_cast<uint32_t>(SegmentHoldCount));
}

// Takes no hold. Its status goes to UnMapDaemonSeg; ReleaseDaemonSeg would give back a hold that
// was never counted.
void MapDaemonSeg(SegMapStatus* statusP, int*) {
  *statusP = SegMapped;
  TRACE(TRC_KERNEL, 5, TRC_MAP, 1u);
}

void UnMapDaemonSeg(SegMapStatus status, int) {
  if (status != SegNotMapped) TRACE(TRC_KERNEL, 5, TRC_MAP, 0u);
}

// Returns 1 with a right, or 0 when there are no mailboxes to wait for. The limit is read again on
// each turn. A wake-up is no grant: a newcomer may take the freed right first, and the woken
// thread then queues again at the tail.
int WaitMBUsageRightM() {
  for (;;) {
    MailboxState* s = kxMailboxState();
    const int limit = s ? s->nMailboxes[MBKernelWorker] : 0;
    if (mbUseThreads < limit) {
      mbUseThreads += 1;
      return 1;
    }
    if (s == nullptr || !s->enabled.load(std::memory_order_acquire) || DaemonPID.load() == -2)
      return 0;
    TRACE(TRC_KERNEL, 3, TRC_MB_USE_WAIT, static_cast<uint32_t>(mbUseThreads));
    MBUseWaiter me;
    cxiWaitEventInit(&me.event);
    me.next = nullptr;
    if (lastMBUseWaiterP)
      lastMBUseWaiterP->next = &me;
    else
      firstMBUseWaiterP = &me;
    lastMBUseWaiterP = &me;
    cxiWaitEventWait(&me.event, &SegmentLock, 0);
  }
}

void ReleaseMBUsageRightM() {
  mbUseThreads -= 1;
  if (MBUseWaiter* w = firstMBUseWaiterP) {
    firstMBUseWaiterP = w->next;
    // Without this the next waiter would be linked behind a record whose stack frame may be gone.
    if (!firstMBUseWaiterP) lastMBUseWaiterP = nullptr;
    cxiWaitEventSignal(&w->event);
  }
}

Errno kxQuiesceInit() {
  cxiWaitEventInit(&quiesceSGThreadsCond);
  cxiWaitEventInit(&quiesceSGCommandCond);
  return E_OK;
}

void kxQuiesceCleanup() {
  SegmentLockHolder g;
  // Changes no state: a woken thread parks again unless its file system was resumed or the daemon
  // is gone.
  cxiWaitEventBroadcast(&quiesceSGThreadsCond);
}

// Its own hold is not a use of the file system, so it does not wait for itself; a caller with an
// unparked use of sg would. The wait cannot be interrupted, and quiesceAll stays set until
// kxResumeOperations.
Errno kxQuiesceOperations(StripeGroup* sg) {
  if (!kxCallerAdmitted(KX_DAEMON_OR_SU)) return E_PERM;
  SGVfsUse* u = useOf(sg);
  if (u == nullptr) return E_INVAL;
  SegMapStatus st;
  int cookie = 0;
  if (Errno rc = HoldDaemonSeg(&st, &cookie)) return rc;
  {
    SegmentLockHolder g;
    u->quiesceAll = 1;
    while (u->vfsUserCount != u->parkedCount)
      cxiWaitEventWait(&quiesceSGCommandCond, &SegmentLock, 0);
  }
  ReleaseDaemonSeg(st, cookie);
  return E_OK;
}

Errno kxResumeOperations(StripeGroup* sg) {
  if (!kxCallerAdmitted(KX_DAEMON_OR_SU)) return E_PERM;
  SGVfsUse* u = useOf(sg);
  if (u == nullptr) return E_INVAL;
  SegMapStatus st;
  int cookie = 0;
  if (Errno rc = HoldDaemonSeg(&st, &cookie)) return rc;
  {
    SegmentLockHolder g;
    u->quiesceAll = 0;
    cxiWaitEventBroadcast(&quiesceSGThreadsCond);
  }
  ReleaseDaemonSeg(st, cookie);
  return E_OK;
}

// CanMapSharedSeg changes under SegmentLock; the mailbox layer reads it
// without, as one word.
void segRegisterM() {
  __atomic_store_n(&CanMapSharedSeg, 1, __ATOMIC_RELEASE);
  NeedToUnmapSharedSeg = 0;
  SegmentHoldCount = 0;
}

// True when no counted hold remains. CanMapSharedSeg stays set until segDetachedM, while
// NeedToUnmapSharedSeg already turns new holds away.
bool segDeregisterM() {
  if (CanMapSharedSeg) NeedToUnmapSharedSeg = 1;
  return SegmentHoldCount == 0;
}

void segDetachedM() {
  NeedToUnmapSharedSeg = 0;
  __atomic_store_n(&CanMapSharedSeg, 0, __ATOMIC_RELEASE);
}

void segmentHoldLink() {
  kxSetFacility(KXF_QUIESCE, quiesceFacilityInit, nullptr);
  kxAddHook(KXH_DAEMON_GONE, quiesceDaemonGone);
}

}  // namespace kext
