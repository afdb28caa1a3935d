// The daemon's shared segment in the module: its definition, the header check
// at registration and deregistration, and the small memory calls that go with
// it (pins of daemon buffers, the pageout mark, mount information, and the
// request that asks the daemon to make room in its pool).
//
// Lock order: SegmentLock (SegmentHold.cpp) before the layer's region lock,
// which the registration takes to look the segment up.

#include "kernext/kxSharedSegment.h"

#include <cstring>

#include "classes/basic/Trace.h"
#include "kernext/KernelSync.h"
#include "kernext/kxDaemonCalls.h"
#include "kernext/SegmentHold.h"
#include "kernext/kxGlobals.h"
#include "kernext/vlexModule.h"
#include "platform/cxi/cxiAddrRanges.h"
#include "tasking/ipc/Mailbox.h"
#include "tasking/segment/Shared.h"

namespace kext {

namespace {

// The segment's base comes from the daemon, and the module touches it
// directly: only inside a region the layer handed out.
template <typename T>
bool regionHolds(const T* addr, uint64_t len = sizeof(T)) {
  const uint64_t a = reinterpret_cast<uint64_t>(addr);
  return a % alignof(T) == 0 && cxiRegionHolds(a, len);
}

bool synchAttached = false;
// The segment's pool 1, which the module's requests take their blocks from,
// registered by the module (in a process of its own).
bool ownKernelPool = false;

void attachKernelPoolM(Shared* s) {
  if (storagePool(KernelPoolId) != nullptr || s->kernelPool.poolId != KernelPoolId) return;
  registerStoragePool(&s->kernelPool);
  // Only the daemon adds regions to the pools: a kernel thread that finds
  // none free asks it to.
  setDaemonMallocRequest(kQVSMalloc);
  ownKernelPool = true;
}

void detachKernelPoolM() {
  if (!ownKernelPool) return;
  unregisterStoragePool(KernelPoolId);
  setDaemonMallocRequest(nullptr);
  ownKernelPool = false;
}
KxMountInfoSource mountInfoSource = nullptr;

// The daemon lays out wait records for the shared window; the module serves
// the window's waits on them from the registration on.
void attachSynchRegionM(const Shared* s) {
  KernelSynchRegion* r = s->synchRegionP;
  const uint64_t len = uint64_t(s->synchRegionKBytes) * 1024;
  if (r == nullptr || len < synchRegionSize(0) || !regionHolds(r, len) ||
      r->magic != SYNCH_REGION_MAGIC || r->shared != 1)
    return;
  KernelSynch::attachShared(r, kAddrMap.sharedWindow.base, kAddrMap.sharedWindow.size);
  synchAttached = true;
  TRACE(TRC_SHARED, 1, TrcSynchAttach, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(r)));
}

// The records go with the segment: no wait of the module may use them after
// the daemon let go of it or died, since its memory is freed at the next start.
void detachSynchRegionM() {
  if (!synchAttached) return;
  KernelSynch::detachShared();
  synchAttached = false;
}

void daemonGone() {
  cxiBlockingMutexAcquire(&SegmentLock);
  detachSynchRegionM();
  detachKernelPoolM();
  cxiBlockingMutexRelease(&SegmentLock);
  // The sleepers were woken by the steps before this one; their holds go.
  kxDropPagePool();
}

class SegmentLockHolder {
 public:
  SegmentLockHolder() { cxiBlockingMutexAcquire(&SegmentLock); }
  ~SegmentLockHolder() { cxiBlockingMutexRelease(&SegmentLock); }
  SegmentLockHolder(const SegmentLockHolder&) = delete;
  SegmentLockHolder& operator=(const SegmentLockHolder&) = delete;
};

void detachAllSegmentsM() {
  SegMapStatus st;
  int cookie = 0;
  MapDaemonSeg(&st, &cookie);
  segDetachedM();
  detachSynchRegionM();
  detachKernelPoolM();
  UnMapDaemonSeg(st, cookie);
}

}  // namespace

Errno kxDefineShSeg(char* base, uint32_t* outAddr) {
  // The segment's record is read in place: a base it cannot start at is
  // no segment.
  if (reinterpret_cast<uintptr_t>(base) % alignof(Shared) != 0) return E_INVAL;
  // A definition the daemon never heard of changes nothing.
  uint32_t word = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(base));
  if (cxiCopyOut(&word, outAddr, sizeof word)) return E_FAULT;
  SharedSegmentBase = reinterpret_cast<Shared*>(base);
  return E_OK;
}

StoragePool* kxKernelPool() {
  if (StoragePool* p = storagePool(KernelPoolId)) return p;
  // The daemon registers its segment before it lays the pools out; the
  // pool is ready once the daemon accepts requests.
  SegmentLockHolder hold;
  Shared* s = SharedSegmentBase.load();
  if (s != nullptr && regionHolds(s) && s->magic == SharedMagic &&
      __atomic_load_n(&s->acceptingRequests, __ATOMIC_ACQUIRE) == 1)
    attachKernelPoolM(s);
  return storagePool(KernelPoolId);
}

int kxRegisterVLEXSeg(int reg) {
  SegmentLockHolder hold;
  int rc = 0;
  if (reg == 0) {
    if (CanMapSharedSeg && segDeregisterM()) detachAllSegmentsM();
  } else {
    // Mapped means addressable here: a base that names no region handed out
    // would fault the module. A refused registration changes nothing.
    const Shared* s = SharedSegmentBase.load();
    if (s == nullptr || !regionHolds(s)) {
      cxiSetErrno(E_NOMEM);
      rc = -1;
    } else if (s->magic != SharedMagic || s->version != SharedVersion) {
      cxiSetErrno(E_INVAL);
      rc = -1;
    } else {
      segRegisterM();
      SegMapStatus st;
      int cookie = 0;
      MapDaemonSeg(&st, &cookie);
      attachSynchRegionM(s);
      attachKernelPoolM(const_cast<Shared*>(s));
      UnMapDaemonSeg(st, cookie);
    }
  }
  TRACE(TRC_SHARED, 1, TrcRegisterSeg, static_cast<uint32_t>(reg), static_cast<uint32_t>(rc));
  return rc;
}

void detachAllSegments() {
  SegmentLockHolder hold;
  detachAllSegmentsM();
}

Errno kxBlockingMutexStatsCtl() { return E_NOSYS; }

Errno kxPinKernelIOBuffer(void* addr, int len, uint32_t* outAddr) {
  // The buffer is probed, and the handle goes back, with the segment let
  // go: both copies wait on the caller, and the daemon's end must never
  // wait on a caller's answer.
  if (Errno rc = cxiKibdProbe(addr, len)) return rc;
  SegMapStatus st;
  int cookie = 0;
  if (Errno rc = HoldDaemonSeg(&st, &cookie)) return rc;
  uint32_t handle = 0;
  Errno rc = cxiKibdPin(addr, len, &handle);
  ReleaseDaemonSeg(st, cookie);
  if (rc == E_OK) {
    rc = cxiCopyOut(&handle, outAddr, sizeof handle);
    if (rc) cxiKibdUnpin(handle);  // nobody could ever unpin it
  }
  return rc;
}

Errno kxUnpinKernelIOBuffer(uint32_t handle) {
  SegMapStatus st;
  int cookie = 0;
  if (Errno rc = HoldDaemonSeg(&st, &cookie)) return rc;
  cxiKibdUnpin(handle);
  ReleaseDaemonSeg(st, cookie);
  return E_OK;
}

Errno kxUnpinAllKernelIOBuffers() {
  cxiKibdUnpinAll();
  return E_OK;
}

Errno kxSetPageoutThread() { return cxiIsSuperUser() ? cxiSetPageoutThread() : E_OK; }
Errno kxClearPageoutThread() { return cxiIsSuperUser() ? cxiClearPageoutThread() : E_OK; }

void kxSetMountInfoSource(KxMountInfoSource fn) { mountInfoSource = fn; }

Errno kxGetMountInfoByID(int mountId, void* outAddr) {
  if (mountId == 0) return E_INVAL;
  if (mountInfoSource == nullptr) return E_NOENT;
  KxMountInfo info;
  memset(&info, 0, sizeof info);
  if (Errno rc = mountInfoSource(mountId, &info)) return rc;
  if (outAddr == nullptr) return E_OK;
  info.devName[KX_MOUNT_NAME_FIELD - 1] = 0;
  info.options[KX_MOUNT_NAME_FIELD - 1] = 0;
  return cxiCopyOut(&info, outAddr, sizeof info);
}

Errno kQVSMalloc(int size, MallocDuration duration) {
  KernelMailbox* mb = nullptr;
  if (Errno rc = KernelMailbox::getFree(nullptr, MBKernelWorker, 1, &mb, MBMallocType)) return rc;
  mb->msgType = MBMallocType;
  auto* p = reinterpret_cast<MBMallocParms*>(mb->parms());
  p->size = size;
  p->duration = duration;
  p->result = E_NOMEM;
  Errno rc = mb->sendToDaemonWithReply();
  if (rc == E_OK) rc = p->result;
  mb->kFree();
  return rc;
}

void kxSegmentOwnerGone() {
  SegmentLockHolder hold;
  Shared* s = SharedSegmentBase.load();
  if (s != nullptr && regionHolds(s)) s->daemonPid = -3;
}

void kxSegmentMemoryFreedM() {
  detachSynchRegionM();
  detachKernelPoolM();
}

Errno kxSharedSegmentInit() {
  SharedSegmentBase = nullptr;
  detachSynchRegionM();
  return E_OK;
}

void kxSharedSegmentLink() {
  kxSharedSegmentInit();
  // After the synchronisation's own step, which wakes the sleepers on the
  // records first.
  kxAddHook(KXH_DAEMON_GONE, daemonGone);
}

}  // namespace kext
