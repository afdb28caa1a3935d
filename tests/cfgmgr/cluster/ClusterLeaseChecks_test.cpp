// The disk layer's lease checks as cluster management installs them: each
// cluster's lease as its configuration holds it.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/ClusterMgmt.h"
#include "cfgmgr/cluster/DiskLease.h"
#include "tests/cfgmgr/cluster/LocalNodes.h"
#include "disk/DiskLease.h"
#include "tasking/sync/ThCond.h"
#include "tasking/threads/Thread.h"
#include "tests/support/SyncFixture.h"
#include "tests/support/Eventually.h"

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

// The leader's wait for a failed node's leases (15 seconds here) ends
// early, with false, when the leader loses quorum, stops leading, or a
// further failure starts the leave protocol again: recovery must not
// start inside a lease then.
TEST(ClusterLeaseChecks, TheWaitForAFailedNodesLeasesEndsWhenTheLeaderCannotRecover) {
  TickTime::ticksPerSecond = 100;
  MyLeaseState::startDMSP = noDms;
  MyLeaseState::stopDMSP = noStop;
  struct Case {
    const char* what;
    void (*end)(ClusterConfiguration&);
  } cases[] = {
      {"quorum being lost", [](ClusterConfiguration& c) { c.quorumLossInProgress = true; }},
      {"another node leads", [](ClusterConfiguration& c) { c.iAmGroupLeader = false; }},
      {"a further failure", [](ClusterConfiguration& c) { c.gpdLeaveRestart = true; }},
  };
  // The wait's one-second steps, as the daemon has them.
  synctest::syncTestSetUp();
  Thread::changeThreadPoolSize(ThPoolDaemonStartup, 8);
  StartTimeoutWatcherThread();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ClusterConfiguration cc;
    const char* names[2] = {"alpha", "beta"};
    addLocalNodes(cc, 2, names);
    cc.clusterIndex = 0;
    MyLeaseState ls(0);
    ls.setLeaseCfg(true, 5, 10, -1);
    cc.leaseState = &ls;
    cc.iAmGroupLeader = true;
    NodeInfo* failed = cc.addr2NodeInfo(NodeAddr(1u));
    ASSERT_NE(failed, nullptr);
    failed->leaseState.lastLeaseGranted = TickTime::now();
    ls.nodeFailed(failed);
    ClusterConfiguration* saved = ClusterTablePP[0];
    const int savedN = nClusters.load();
    ClusterTablePP[0] = &cc;
    nClusters = 1;
    bindLeaseWaits();
    std::atomic<int> result{-1};
    std::atomic<bool> waiting{false};
    std::thread leader([&] {
      ThMutexHolder g(&cc.gpdMutex);
      waiting = true;
      result = waitForFailedLeasesM(&cc, "beta") ? 1 : 0;
    });
    ASSERT_TRUE(eventually([&] { return waiting.load(); }));
    {
      // Taken once the wait has given it up.
      ThMutexHolder g(&cc.gpdMutex);
      k.end(cc);
    }
    leader.join();
    EXPECT_EQ(result.load(), 0);
    ClusterTablePP[0] = saved;
    nClusters = savedN;
    cc.leaseState = nullptr;
  }
  StopTimeoutWatcherThread();
}

}  // namespace
