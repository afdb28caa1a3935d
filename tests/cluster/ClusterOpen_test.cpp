// A file system laid out on shared disk files opens on every node of a real
// cluster: each node's daemon finds the descriptor through the disks its
// fsoptions name, by the same paths, and opens every disk.

#include <gtest/gtest.h>

#include "cluster/RealClusterTest.h"
#include "tests/support/Eventually.h"

namespace {

using namespace std::chrono_literals;

constexpr int Nodes = 3;
constexpr int Disks = 3;

class ClusterOpenTest : public RealClusterTest {
 protected:
  void SetUp() override {
    RealClusterTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(fx.start(Nodes), E_OK);
    ASSERT_EQ(oc.addFileSystem("fs1", Disks, &disks_), E_OK);
    const std::string list = oc.nodeList(Nodes, "quorum,manager");
    for (int i = 0; i < Nodes; i++) {
      ASSERT_TRUE(oc.define(i, list));
      ASSERT_TRUE(oc.defineFileSystem(i, "fs1", disks_));
    }
    for (int i = 0; i < Nodes; i++) ASSERT_EQ(oc.start(i, false), E_OK);
    for (int i = 0; i < Nodes; i++)
      ASSERT_TRUE(eventually([&] { return OrvoCluster::ready(fx, i); }, 180000ms)) << oc.log(i);
  }

  std::string vlexadm(int node, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {std::string(ORVO_BUILD_DIR) + "/cfgmgr/vlexadm/vlexadm"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    EXPECT_EQ(fx.runInNode(node, argv, &out), 0) << out;
    return out;
  }

  std::vector<std::string> disks_;
};

TEST_F(ClusterOpenTest, EveryNodeOpensTheFileSystemAndEachOfItsDisks) {
  for (int i = 0; i < Nodes; i++) {
    SCOPED_TRACE(i);
    const std::string out = vlexadm(i, {"test", "openfs", "fs1"});
    EXPECT_NE(out.find("openfs fs1: err 0\n"), std::string::npos) << out << oc.log(i);
    for (int k = 0; k < Disks; k++)
      EXPECT_NE(out.find("  disk " + std::to_string(k + 1) + " " + disks_[size_t(k)] + " open\n"),
                std::string::npos)
          << out;
    // Open already: the second command finds it so.
    EXPECT_NE(vlexadm(i, {"test", "openfs", "fs1"}).find("openfs fs1: err 0\n"), std::string::npos);
  }
}

TEST_F(ClusterOpenTest, AFileSystemWithoutItsDeviceSpecialFileDoesNotOpen) {
  ASSERT_EQ(unlink((fx.nodeRoot(1) + "/dev/fs1").c_str()), 0);
  const std::string out = vlexadm(1, {"test", "openfs", "fs1"});
  EXPECT_NE(out.find("openfs fs1: err 2\n"), std::string::npos) << out;
  EXPECT_TRUE(eventually([&] { return oc.log(1).find("Unable to find /dev/fs1 device.") != std::string::npos; }))
      << oc.log(1);
  EXPECT_NE(vlexadm(0, {"test", "openfs", "fs1"}).find("openfs fs1: err 0\n"), std::string::npos);
}

}  // namespace
