// Slot 22: an open's end by the daemon's close of its instance.

#include "kernext/kxOpenClose.h"

#include "classes/basic/ErrnoConv.h"
#include "kernext/KernelOperation.h"
#include "kernext/kxRequests.h"
#include "kernext/kxVinfo.h"
#include "kernext/vfsLock.h"
#include "kernext/vlexMount.h"
#include "kernext/vlexNode.h"

namespace kext {

OpenInstance* vinfoInstance(VLEXVInfo* v) {
  cxiBlockingMutexAcquire(&VinfoListLock);
  OpenInstance* oi = v->instanceP;
  cxiBlockingMutexRelease(&VinfoListLock);
  return oi;
}

namespace {

void closedOn(orvoNode_t* node) {
  if (node == nullptr) return;
  int n = __atomic_load_n(&node->openCount, __ATOMIC_ACQUIRE);
  while (n > 0 && !__atomic_compare_exchange_n(&node->openCount, &n, n - 1, true, __ATOMIC_ACQ_REL,
                                               __ATOMIC_ACQUIRE)) {
  }
}

}  // namespace

Errno closeInstance(KernelOperation* op, VLEXVInfo* vinfo, OpenInstance* oi, int flags) {
  if (vinfo != nullptr) {
    const Errno rc = kQVSClose(op, vinfo, flags);
    VinfoDiscard(vinfo);
    return rc;
  }
  // The sender reads the instance from a record only.
  VLEXVInfo bare{};
  bare.instanceP = oi;
  return kQVSClose(op, &bare, flags);
}

Errno orvoClose(orvoVfsData_t* vfs, orvoNode_t* node, int flags, void* vinfo, int dmEvents) {
  (void)dmEvents;
  auto* v = static_cast<VLEXVInfo*>(vinfo);
  if (v == nullptr) return E_OK;
  closedOn(node);
  v->flushNeeded = 0;
  OpenInstance* oi = vinfoInstance(v);
  if (!vinfoCurrent(vfs, v) || oi == nullptr || oi == VINFO_DETACHED_INSTANCE) {
    VinfoDiscard(v);
    return E_OK;
  }
  KernelOperation op;
  Errno rc = op.holdDaemonSeg(vfs, 1);
  if (rc == E_OK) rc = kQVSClose(&op, v, flags);
  VinfoDiscard(v);
  return VorleToUlmoErrno(rc);
}

}  // namespace kext
