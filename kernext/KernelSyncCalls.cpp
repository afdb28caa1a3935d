// The device calls of kernel synchronisation, as the module serves them to
// daemon threads, and the facility that sets them up at module load.

#include "kernext/KernelSync.h"
#include "kernext/SegmentHold.h"
#include "kernext/kxIoctl.h"
#include "kernext/vlexModule.h"
#include "platform/cxi/cxiKernel.h"
#include "tasking/sync/ThCond.h"
#include "tasking/sync/ThMutex.h"

namespace {

// A caller across the socket names objects in its own memory: the module can
// reach them only in a region it handed out, where every process maps them at
// the same address; anything else is refused rather than followed. The
// region of the shared wait records holds none.
template <typename T>
T* objectOfCaller(uint64_t addr) {
  T* p = reinterpret_cast<T*>(static_cast<uintptr_t>(addr));
  const CxiCaller* c = cxiCaller();
  if (c == nullptr || c->connFd < 0) return p;
  uint64_t base = 0;
  if (addr % alignof(T) != 0 || !cxiRegionHolds(addr, sizeof(T), &base)) return nullptr;
  const KernelSynchRegion* r = KernelSynch::regionFor(p);
  if (r != KernelSynch::localRegion() && base == reinterpret_cast<uintptr_t>(r)) return nullptr;
  return p;
}

BaseMutexClass* mutexOfCaller(uint64_t addr) {
  auto* m = objectOfCaller<BaseMutexClass>(addr);
  return m && KernelSynch::eventWordValid(m, &m->mutexEventWordP) ? m : nullptr;
}

// The condition and the mutex it names, each with its event word.
BaseCondvarClass* condOfCaller(uint64_t addr) {
  auto* c = objectOfCaller<BaseCondvarClass>(addr);
  if (c == nullptr) return nullptr;
  BaseMutexClass* m = mutexOfCaller(reinterpret_cast<uintptr_t>(c->mutex));
  return m && KernelSynch::eventWordValid(m, &c->condvarEventWordP) ? c : nullptr;
}

// The calls that sleep on the daemon's objects run under a hold on its
// segment, so that its memory stays while they use it; 307 without one.
template <typename Fn>
int underHold(Fn fn) {
  kext::SegMapStatus st;
  int cookie = 0;
  if (Errno rc = kext::HoldDaemonSeg(&st, &cookie)) return rc;
  const int rc = fn();
  kext::ReleaseDaemonSeg(st, cookie);
  return rc;
}

int opWaitCondvar(uint64_t arg) {
  return underHold([arg]() -> int {
    BaseCondvarClass* c = condOfCaller(arg);
    return c ? KernelSynch::kxWaitCondvar(c) : E_FAULT;
  });
}

int opThreadInitOrTerm(uint64_t arg) {
  return KernelSynch::kxThreadInitOrTerm(static_cast<int>(static_cast<int64_t>(arg)));
}

int opSignalOrBroadcast(const DevArgBlock& b) {
  return underHold([&b]() -> int {
    BaseCondvarClass* c = condOfCaller(b.w[0]);
    if (c == nullptr) return E_FAULT;
    return KernelSynch::kxSignalOrBroadcastCondvar(c, static_cast<int>(b.w[1]),
                                                   static_cast<Errno>(static_cast<int64_t>(b.w[2])));
  });
}

int opGetCondWaiters(const DevArgBlock& b) {
  void* owners[SYNCH_EVENTS_PER_BLOCK];
  const int n = KernelSynch::kxGetCondWaiters(static_cast<int>(static_cast<int64_t>(b.w[0])), owners,
                                              SYNCH_EVENTS_PER_BLOCK);
  if (n <= 0) return n;
  void* user = reinterpret_cast<void*>(static_cast<uintptr_t>(b.w[1]));
  return cxiCopyOut(owners, user, n * sizeof owners[0]) == E_OK ? n : -1;
}

int opStackAddrToThreadID(const DevArgBlock& b) {
  int tid = 0;
  if (Errno rc = KernelSynch::kxStackAddrToThreadID(static_cast<uintptr_t>(b.w[0]), &tid)) return rc;
  return cxiCopyOut(&tid, reinterpret_cast<void*>(static_cast<uintptr_t>(b.w[1])), sizeof tid);
}

int opAcquireMutex(const DevArgBlock& b) {
  return underHold([&b]() -> int {
    BaseMutexClass* m = mutexOfCaller(b.w[0]);
    if (m == nullptr) return E_FAULT;
    // A daemon thread's owner value never claims a kernel holder.
    return KernelSynch::kxAcquireMutex(m, static_cast<uint32_t>(b.w[1]) & LOCK_MARK_MASK);
  });
}

int opReleaseMutex(uint64_t arg) {
  return underHold([arg]() -> int {
    BaseMutexClass* m = mutexOfCaller(arg);
    return m ? KernelSynch::kxReleaseMutex(m) : E_FAULT;
  });
}

int opThreadPtrToThreadID(const DevArgBlock&) { return 0; }

Errno synchInit() {
  KernelSynch::initModule();
  using namespace kext;
  kxSetDirect(2, "kxWaitCondvar", opWaitCondvar, KX_DAEMON_OR_SU);
  kxSetDirect(3, "kxThreadInitOrTerm", opThreadInitOrTerm, KX_DAEMON_OR_SU, KX_REFUSE_EPERM, KX_NUM_ARG);
  kxSetCase(4, "kxSignalOrBroadcastCondvar", opSignalOrBroadcast, KX_DAEMON_OR_SU, KX_REFUSE_EPERM,
            kxNum(1) | kxNum(2));
  kxSetCase(5, "kxGetCondWaiters", opGetCondWaiters, KX_DAEMON_OR_SU, KX_REFUSE_SYSCALL, kxNum(0));
  kxSetCase(10, "kxStackAddrToThreadID", opStackAddrToThreadID, KX_DAEMON_OR_SU);
  kxSetCase(16, "kxAcquireMutex", opAcquireMutex, KX_DAEMON_OR_SU, KX_REFUSE_EPERM, kxNum(1));
  kxSetDirect(17, "kxReleaseMutex", opReleaseMutex, KX_DAEMON_OR_SU);
  kxSetCase(101, "kxThreadPtrToThreadID", opThreadPtrToThreadID);
  return E_OK;
}

void synchTerm() { KernelSynch::termModule(); }

Errno atomicOpsInit() {
  InitAtomicOps();
  SetSysdepMutexValues(nullptr, nullptr);
  return E_OK;
}

}  // namespace

// Joins the module's set-up and the daemon clean-up (kxLinkFacilities).
void kernelSynchLink() {
  kext::kxSetFacility(kext::KXF_ATOMICOPS, atomicOpsInit, nullptr);
  kext::kxSetFacility(kext::KXF_THREAD, synchInit, synchTerm);
  kext::kxAddHook(kext::KXH_DISABLE_MUTEX_WAITS, KernelSynch::disableMutexWaits);
  kext::kxAddHook(kext::KXH_DAEMON_GONE, KernelSynch::disableMutexWaits);
}
