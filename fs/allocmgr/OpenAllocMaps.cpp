// The allocation maps held open for the manager's threads, through the
// call the maps' layer sets.

#include "fs/allocmgr/OpenAllocMaps.h"

#include <atomic>

namespace {

// Set at the maps' first open while the manager's threads may already look.
std::atomic<OpenAllocMapsCall> openMapsCall{nullptr};

}  // namespace

Errno withOpenAllocMaps(StripeGroup* sg, const std::function<Errno(SGInodeMap*)>& fn) {
  const OpenAllocMapsCall call = openMapsCall.load(std::memory_order_acquire);
  return call != nullptr ? call(sg, fn) : Errno(E_NODEV);
}

void setOpenAllocMapsCall(OpenAllocMapsCall call) { openMapsCall.store(call, std::memory_order_release); }
