// The one place that names the facilities of the module routine and their
// daemon clean-up steps: each joins with one line here (kxSetFacility,
// kxAddHook). Handlers of their device calls install themselves from their
// facility's set-up (kxSetCase, kxSetDirect).

#include "kernext/KernelMailbox.h"
#include "kernext/KernelSync.h"
#include "kernext/SegmentHold.h"
#include "kernext/kxDiskIO.h"
#include "kernext/kxRecLock.h"
#include "kernext/kxShHash.h"
#include "kernext/kxSharedSegment.h"
#include "kernext/kxTraceCalls.h"
#include "kernext/vfsLock.h"
#include "kernext/vlexModule.h"
#include "kernext/vlexMount.h"
#include "kernext/vlexNode.h"

namespace kext {

void kxLinkFacilities() {
  vfsLockLink();
  kernelSynchLink();
  // Before the clean-up steps that wait for the dead daemon's holds: the
  // mounts let go of its file systems first.
  kxMountCatalogLink();
  kernelMailboxLink();
  segmentHoldLink();
  kxSharedSegmentLink();
  kxTraceCallsLink();
  diskSchedLink();
  kxRecLockLink();
  kxNodeCacheLink();
  kxShHashLink();
}

}  // namespace kext
