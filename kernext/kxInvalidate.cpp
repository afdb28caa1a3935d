// The daemon's invalidation calls (ops 69, 75, 92, 93 and 100), with which
// it makes the module's cached OS nodes and snapshot views stale, and the
// vfs-use transition, which waits until every kernel operation that was on
// a file system when it began has left it.
//
// Lock order: a file system's transition mutex before SegmentLock; the
// transition never holds SegmentLock while it takes the mutex or waits.

#include "kernext/kxInvalidate.h"

#include "classes/basic/Trace.h"
#include "kernext/KernelOperation.h"
#include "kernext/SegmentHold.h"
#include "kernext/kxIoctl.h"
#include "kernext/vlexMount.h"
#include "platform/cxi/cxiKernel.h"

namespace kext {

namespace {

constexpr int TransitionWaitKind = 0x5003;

const KxVfsLayer* layer() { return kxVfsLayer(); }

}  // namespace

Errno kxInvalidateOSNode(StripeGroup* sg, const FileUID* uidAddr, int flags) {
  FileUID uid;
  if (Errno rc = cxiCopyIn(uidAddr, &uid, sizeof uid)) return rc;
  TRACE(TRC_KERNEL, 3, TRC_KX_INVALIDATE, uid.inodeNum, static_cast<uint32_t>(flags));
  const KxVfsLayer* l = layer();
  return l && l->invalidateOSNodeByUID ? l->invalidateOSNodeByUID(sg, uid, flags) : E_OK;
}

Errno kxUpdateOSNode(OpenFile* file, int flags) {
  const KxVfsLayer* l = layer();
  if (l && l->updateOSNode) l->updateOSNode(file, flags);
  return E_OK;
}

Errno kxInvalidateSnapshot(StripeGroup* sg, int snapIndex) {
  SegMapStatus st = SegNotMapped;
  int cookie = 0;
  if (Errno rc = HoldDaemonSeg(&st, &cookie)) return rc;
  Errno rc = E_OK;
  const KxSGView* view = kxSGView();
  if (sg == nullptr || snapIndex < 0 || snapIndex >= VFS_MOUNT_VERSIONS) {
    rc = E_INVAL;
  } else {
    orvoVfsData_t* vfs = nullptr;
    int diag = 0;
    const int mountId = view && view->mountIdOf ? view->mountIdOf(sg) : 0;
    rc = getVfsByMountid(static_cast<unsigned int>(mountId), &vfs, &diag);
    // Its readers compare it without a lock.
    if (rc == E_OK) __atomic_fetch_add(&vfs->mountVersion[snapIndex], 1u, __ATOMIC_RELEASE);
  }
  ReleaseDaemonSeg(st, cookie);
  TRACE(TRC_KERNEL, 3, TRC_KX_SNAP_INVALIDATE, static_cast<uint32_t>(snapIndex), static_cast<uint32_t>(rc));
  return rc;
}

Errno kxInvalidateVolatileOSNodes(StripeGroup* sg, int flags) {
  const KxVfsLayer* l = layer();
  return l && l->invalidateVolatileOSNodes ? l->invalidateVolatileOSNodes(kxFsNumberOf(sg), flags)
                                           : E_OK;
}

Errno kxCleanupStaleNFS() {
  const KxVfsLayer* l = layer();
  return l && l->cleanupStaleNFS ? l->cleanupStaleNFS() : E_OK;
}

Errno kVfsUseTransition(orvoVfsData_t* mount) {
  SegMapStatus st = SegNotMapped;
  int cookie = 0;
  StripeGroup* sg = nullptr;
  unsigned int exempt = 0;
  if (Errno rc = HoldDaemonSegAndSG(&st, &cookie, mount, &sg, &exempt, nullptr, nullptr)) {
    ReleaseDaemonSegAndSG(st, cookie, sg, exempt, 0, 0);
    return rc;
  }
  SGVfsUse* u = kxFsAccess()->vfsUseOf(sg);
  if (Errno rc = u->transitionMutex.kAcquire()) {
    ReleaseDaemonSegAndSG(st, cookie, sg, exempt, 0, 0);
    return rc;
  }
  Errno rc = E_OK;
  cxiBlockingMutexAcquire(&SegmentLock);
  // The transition does not wait for its own use.
  u->transitionExemptCount += 1;
  exempt = 1;
  TRACE(TRC_KERNEL, 3, TRC_KX_VFS_TRANSITION, static_cast<uint32_t>(u->vfsUserCount),
        static_cast<uint32_t>(u->transitionExemptCount));
  if (u->transitionExemptCount != u->vfsUserCount) {
    u->transitionPending = 1;
    while (u->transitionPending) {
      cxiBlockingMutexRelease(&SegmentLock);
      rc = u->transitionCond.kWait(TransitionWaitKind, "Waiting for VFS threads to complete");
      // A failed wait comes back without the transition mutex.
      if (rc != E_OK) {
        ReleaseDaemonSegAndSG(st, cookie, sg, exempt, 0, 0);
        return rc;
      }
      cxiBlockingMutexAcquire(&SegmentLock);
    }
  }
  cxiBlockingMutexRelease(&SegmentLock);
  u->transitionMutex.release();
  ReleaseDaemonSegAndSG(st, cookie, sg, exempt, 0, 0);
  return E_OK;
}

Errno kxVfsUseTransition(int mountId) {
  if (!kxCallerAdmitted(KX_DAEMON_OR_SU)) return E_PERM;
  orvoVfsData_t* vfs = nullptr;
  int diag = 0;
  if (Errno rc = getVfsByMountid(static_cast<unsigned int>(mountId), &vfs, &diag)) return rc;
  return kVfsUseTransition(vfs);
}

}  // namespace kext
