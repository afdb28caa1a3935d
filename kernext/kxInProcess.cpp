/*
 * Brings the module up or down within the calling process, installing the device-call entry and
 * thread-id hook only after set-up succeeds.
 */
#include "kernext/kxInProcess.h"

#include "kernext/vlexModule.h"
#include "platform/cxi/cxiDevice.h"
#include "platform/cxi/cxiKernel.h"
#include "tasking/sync/SyncLayout.h"

namespace kext {

namespace {
const CxiRegionList* moduleRegions() { return cxiKernelRegionList(); }
}  // namespace

Errno kxLoadInProcess() {
  if (Errno rc = cxiReserveAddressSpace()) return rc;
  kxLinkFacilities();
  // Any nonzero result is reported as E_NOSYS, whatever its value.
  if (init_module() != 0) return E_NOSYS;
  cxiSetInProcessEntry(cxiInProcessEntry, moduleRegions);
  synchKernelThreadIdHook = cxiGetThreadId;
  return E_OK;
}

Errno kxUnloadInProcess() {
  // Must precede the clearing below: after a refusal, device calls still reach the loaded module.
  if (Errno rc = cleanup_module()) return rc;
  cxiSetInProcessEntry(nullptr, nullptr);
  synchKernelThreadIdHook = nullptr;
  return E_OK;
}

}  // namespace kext
