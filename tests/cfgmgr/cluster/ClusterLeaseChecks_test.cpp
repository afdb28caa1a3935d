// The disk layer's lease checks as cluster management installs them: each
// cluster's lease as its configuration holds it.

#include <gtest/gtest.h>

#include <string>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/ClusterMgmt.h"
#include "cfgmgr/cluster/DiskLease.h"
#include "tests/cfgmgr/cluster/LocalNodes.h"
#include "disk/DiskLease.h"

namespace {

int noDms(int, int) { return 0; }
int noStop(int) { return 0; }

TEST(ClusterLeaseChecks, TransfersOfAClusterFollowItsLease) {
  TickTime::ticksPerSecond = 100;
  MyLeaseState::startDMSP = noDms;
  MyLeaseState::stopDMSP = noStop;
  ClusterConfiguration cc;
  cc.initLocks();
  cc.clusterIndex = 0;
  MyLeaseState ls(0);
  ls.setLeaseCfg(false, 5, 5, -1);
  cc.leaseState = &ls;
  ClusterConfiguration* saved = ClusterTablePP[0];
  const int savedN = nClusters.load();
  ClusterTablePP[0] = &cc;
  nClusters = 1;
  DiskLeaseChecks* checks = clusterLeaseChecks();

  EXPECT_FALSE(checks->leasesEnabled(0)) << "leases off";
  EXPECT_EQ(checks->checkLeaseForIO(0, false), E_OK);
  EXPECT_FALSE(checks->leasesEnabled(5)) << "no such cluster";
  EXPECT_EQ(checks->checkLeaseForIO(5, false), E_OK);

  ls.useDiskLease = true;
  EXPECT_TRUE(checks->leasesEnabled(0));
  const TickTime now = TickTime::now();
  ls.updateMyLease(now, now);
  EXPECT_EQ(checks->checkLeaseForIO(0, false), E_OK);
  ls.updateMyLease(tickPlus(now, -600), now);
  testing::internal::CaptureStderr();
  EXPECT_EQ(checks->checkLeaseForIO(0, false), E_LEASE_EXPIRED);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Suspending I/Os due to lost disk lease\n"), std::string::npos) << err;
  cc.quorumLossInProgress = true;
  EXPECT_EQ(checks->checkLeaseForIO(0, true), E_NO_QUORUM) << "a wait ends on quorum loss";

  ClusterTablePP[0] = saved;
  nClusters = savedN;
  cc.leaseState = nullptr;
}

// A leader without quorum, its quorum loss already running: the next check
// comes after a pause, so the lease thread sleeps until the loss ends.
TEST(ClusterLeaseChecks, TheLeadersWatchPausesWhileAQuorumLossRuns) {
  TickTime::ticksPerSecond = 100;
  ClusterConfiguration cc;
  const char* names[3] = {"alpha", "beta", "gamma"};
  addLocalNodes(cc, 3, names);
  cc.myNodeInfoP->gpnStatus = NodeInfo::gpsJoined;
  MyLeaseState ls(0);
  ls.setLeaseCfg(false, 5, 5, -1);
  cc.leaseState = &ls;
  cc.iAmGroupLeader = true;
  cc.joined = true;
  cc.quorumLossInProgress = true;
  const TickTime now = TickTime::now();
  TickTime next;
  {
    ThMutexHolder g(&cc.gpdMutex);
    next = cc.checkForLeaseRenewalTimeoutsM(now);
  }
  EXPECT_TRUE(next > now);
  cc.leaseState = nullptr;
}

}  // namespace
