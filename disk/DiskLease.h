#pragma once
// The disk-lease check of each transfer. Cluster management installs its
// checks (ClusterConfiguration::checkLeaseForIO) when it comes up; until
// then, and for a cluster without disk leases, every lease is valid.

#include "classes/basic/Errno.h"

class DiskLeaseChecks {
 public:
  virtual ~DiskLeaseChecks() = default;
  // Whether the cluster (0 the local one) has disk leases enabled.
  virtual bool leasesEnabled(int cluster) = 0;
  // 0 while this node's lease is valid. Expired: with wait, waits until it is
  // valid again (0) or recorded as lost (668); without, 714 at once.
  virtual Errno checkLeaseForIO(int cluster, bool wait) = 0;
};

// Null restores the default: no cluster has disk leases.
void setDiskLeaseChecks(DiskLeaseChecks* checks);
DiskLeaseChecks* diskLeaseChecks();
