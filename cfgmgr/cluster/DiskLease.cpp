// The lease bookkeeping that node failures carry between nodes: how long a
// failed node may still hold a lease it was granted.

#include "cfgmgr/ClusterConfiguration.h"

namespace {
constexpr int NoFailedLease = 0x7FFFFFFF;
}

void MyLeaseState::nodeFailed(NodeInfo*) {
  // Without a grant on record the failed node holds no lease beyond the
  // latest one already noted.
}

int MyLeaseState::calcFailedLeaseAge(const HiResTime& now) const {
  if (lastFailedLeaseGranted.seconds == 0 && lastFailedLeaseGranted.nanoseconds == 0)
    return NoFailedLease;
  const double age = double(now) - double(lastFailedLeaseGranted);
  int secs = int(age);
  if (secs < -leaseDuration) secs = -leaseDuration;
  return secs;
}

void MyLeaseState::updateFailedLeaseGranted(int age) {
  if (age == NoFailedLease) return;
  if (age < -leaseDuration) age = -leaseDuration;
  const HiResTime now = HiResTime::now();
  const HiResTime t = age >= 0 ? now - HiResTime(uint32_t(age), 0u) : now + HiResTime(uint32_t(-age), 0u);
  if (double(t) > double(lastFailedLeaseGranted)) lastFailedLeaseGranted = t;
}

void MyLeaseState::leaseTakeover() {
  lastFailedLeaseGranted = HiResTime::now() + HiResTime(uint32_t(leaseDuration), 0u);
}

void MyLeaseState::reset() {
  lastFailedLeaseGranted = HiResTime();
  leaseExpiry = HiResTime();
}

HiResTime MyLeaseState::lastRenewal(const NodeInfo*) const { return HiResTime(); }
