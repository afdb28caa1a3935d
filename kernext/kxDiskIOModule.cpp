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
#include "platform/cxi/cxiKernel.h"
#include "tasking/segment/Shared.h"

namespace kext {

namespace {

KxDiskIOPlace registeredPlace() {
  char* base = reinterpret_cast<char*>(SharedSegmentBase.load());
  if (base == nullptr || !__atomic_load_n(&CanMapSharedSeg, __ATOMIC_ACQUIRE))
    return {nullptr, kxMailboxState()};
  // A registered base is followed only while its header lies in a region
  // that is still handed out.
  const uint64_t a = reinterpret_cast<uint64_t>(base);
  if (a % alignof(Shared) != 0 || !cxiRegionHolds(a, sizeof(Shared))) return {nullptr, nullptr};
  KxDiskIOState* st = &reinterpret_cast<Shared*>(base)->diskIO;
  return {st->ready == 1 ? st : nullptr, kxMailboxState()};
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
  return withDaemonSegHeld([on] { return kxSetIOEnabled(on); });
}

void diskSchedLink() { kxSetFacility(KXF_DISKSCHED, diskSchedInit, diskSchedTerm); }

}  // namespace kext
