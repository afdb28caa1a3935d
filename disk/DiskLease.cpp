/*
 * Publishes one process-wide pointer with a release store and an acquire load; the object stays
 * the caller's.
 */
#include "disk/DiskLease.h"

#include <atomic>

namespace {
std::atomic<DiskLeaseChecks*> installed{nullptr};
}  // namespace

void setDiskLeaseChecks(DiskLeaseChecks* checks) { installed.store(checks, std::memory_order_release); }

DiskLeaseChecks* diskLeaseChecks() { return installed.load(std::memory_order_acquire); }
