// The disk layer's lease check of each transfer, answered by cluster
// management: each cluster's lease as its configuration holds it.

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/ClusterMgmt.h"
#include "disk/DiskLease.h"

namespace {

class ClusterLeaseChecks final : public DiskLeaseChecks {
 public:
  bool leasesEnabled(int cluster) override {
    const ClusterConfiguration* cc = ClusterConfiguration::findClusterByIndex(cluster);
    return cc != nullptr && cc->leasesEnabled();
  }
  Errno checkLeaseForIO(int cluster, bool wait) override {
    ClusterConfiguration* cc = ClusterConfiguration::findClusterByIndex(cluster);
    return cc != nullptr ? cc->checkLeaseForIO(wait ? 1 : 0) : E_OK;
  }
};

ClusterLeaseChecks checks;

}  // namespace

DiskLeaseChecks* clusterLeaseChecks() { return &checks; }

Errno diskLeaseInitStep() {
  const Errno rc = ClusterConfiguration::diskLeaseInit();
  if (rc == E_OK) setDiskLeaseChecks(&checks);
  return rc;
}
