// zvcrfs on a cluster: fs1 made from node 1 on three new shared disk files,
// at the manager the command is routed to, then opened on every node, and
// opened again on every node once its manager was restarted; with
// and without disk leases. On a new cluster with leases the first transfers
// wait for the lease, so the create's disk work runs long enough to report
// its progress.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cluster/Fs1ClusterTest.h"

namespace {

constexpr int Nodes = 3;
constexpr int Disks = 3;

struct CreateCase {
  const char* name;
  const char* config;
};

const CreateCase CreateCases[] = {
    {"Plain", ""},
    {"DiskLeases",
     "useDiskLease yes\nleaseDuration 5\nleaseRecoveryWait 10\npingPeriod 2\ntotalPingTimeout 10\n"},
};

class ClusterCreateFSTest : public Fs1ClusterTest, public ::testing::WithParamInterface<CreateCase> {
 protected:
  void SetUp() override {
    RealClusterTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(fx.start(Nodes), E_OK);
    ASSERT_EQ(oc.addDiskFiles("fs1", Disks, &disks_), E_OK);
    startNodes(Nodes, disks_, GetParam().config);
  }
};

TEST_P(ClusterCreateFSTest, Fs1MadeFromOneNodeOpensOnEveryNode) {
  std::string out;
  ASSERT_EQ(oc.createFileSystem(0, "fs1", disks_, &out), 0) << out << oc.log(0) << oc.log(1) << oc.log(2);
  EXPECT_NE(out.find("Completed creation of file system fs1.\n"), std::string::npos) << out;
  for (int i = 0; i < Nodes; i++) {
    const std::string opened = vlexadm(i, {"test", "openfs", "fs1"});
    EXPECT_NE(opened.find("openfs fs1: err 0\n"), std::string::npos) << i << "\n" << opened << oc.log(i);
  }
  for (int i = 0; i < Nodes; i++) {
    EXPECT_EQ(oc.log(i).find("*** Assert"), std::string::npos) << oc.log(i);
    // The create's manager gave its role up in order; no node took that
    // for a failure.
    EXPECT_EQ(oc.log(i).find("has no manager"), std::string::npos) << oc.log(i);
  }
  // fs1's manager restarted: the file system it opens again reads the
  // same inode file, and its maps, made by the create, open for allocation.
  const int mgr = fs1Manager(Nodes);
  ASSERT_GE(mgr, 0);
  const std::string before = vlexadm(mgr, {"test", "openfs", "fs1"});
  const size_t inodeFile = before.find("  inode file: ");
  ASSERT_NE(inodeFile, std::string::npos) << before;
  const int readyBefore = oc.readyCount(mgr);
  ASSERT_EQ(fx.restartNode(mgr), E_OK);
  ASSERT_TRUE(eventually([&] { return oc.readyCount(mgr) > readyBefore && OrvoCluster::ready(fx, mgr); },
                         std::chrono::milliseconds(240000)))
      << oc.log(mgr);
  for (int k = 0; k < Nodes; k++) {
    const int i = (mgr + k) % Nodes;
    const std::string opened = vlexadm(i, {"test", "openfs", "fs1"});
    EXPECT_NE(opened.find("openfs fs1: err 0\n"), std::string::npos) << i << "\n" << opened << oc.log(i);
    EXPECT_NE(opened.find(before.substr(inodeFile, before.find('\n', inodeFile) + 1 - inodeFile)),
              std::string::npos)
        << i << "\n" << opened << before;
  }
  for (int i = 0; i < Nodes; i++) EXPECT_EQ(oc.log(i).find("*** Assert"), std::string::npos) << oc.log(i);
}

INSTANTIATE_TEST_SUITE_P(Configs, ClusterCreateFSTest, ::testing::ValuesIn(CreateCases),
                         [](const ::testing::TestParamInfo<CreateCase>& i) { return std::string(i.param.name); });

}  // namespace
