// The module's half of the disk path: op 8 opens and closes it under a hold
// of the daemon's segment, and the state is found in the segment registered
// with the module.

#include "kernext/SegmentHold.h"
#include "kernext/kxDiskIO.h"
#include "kernext/kxGlobals.h"
#include "kernext/kxIoctl.h"
#include "kernext/kxSharedSegment.h"
#include "kernext/vlexModule.h"
#include "kernext/KernelMailbox.h"
#include "tasking/segment/Shared.h"

namespace kext {

namespace {

KxDiskIOPlace registeredPlace() {
  if (SharedSegmentBase == nullptr || !CanMapSharedSeg) return {nullptr, kxMailboxState()};
  KxDiskIOState* st = &reinterpret_cast<Shared*>(SharedSegmentBase)->diskIO;
  return {st->ready ? st : nullptr, kxMailboxState()};
}

Errno opEnableIO(uint64_t arg) { return kxEnableIO(static_cast<int>(static_cast<int64_t>(arg))); }

Errno diskSchedInit() {
  kxDiskIOSetLocator(registeredPlace);
  kxSetDirect(8, "kxEnableIO", opEnableIO, KX_SU);
  return E_OK;
}

void diskSchedTerm() { kxDiskIOSetLocator(nullptr); }

}  // namespace

Errno kxEnableIO(int on) {
  // A process that holds the daemon's state itself (the in-process mode)
  // needs no hold of a registered segment.
  if (kxDiskIOAttached()) return kxSetIOEnabled(on);
  SegMapStatus status;
  int cookie = 0;
  if (Errno rc = HoldDaemonSeg(&status, &cookie)) return rc;
  const Errno rc = kxSetIOEnabled(on);
  ReleaseDaemonSeg(status, cookie);
  return rc;
}

void diskSchedLink() { kxSetFacility(KXF_DISKSCHED, diskSchedInit, diskSchedTerm); }

}  // namespace kext
