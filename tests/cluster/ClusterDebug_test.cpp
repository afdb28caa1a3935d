// The debug console on the nodes of a real cluster: the subcommands that
// reach other nodes or the group, run through vlexadm inside a node.

#include <gtest/gtest.h>

#include <string>

#include "cluster/ClusterFixture.h"
#include "cluster/OrvoCluster.h"
#include "tests/support/Eventually.h"

namespace {

using namespace std::chrono_literals;

class ClusterDebugTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::string why = ClusterFixture::unavailableReason();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(fx.start(2), E_OK);
    const std::string list = oc.nodeList(2);
    for (int i = 0; i < 2; i++) ASSERT_TRUE(oc.define(i, list));
    for (int i = 0; i < 2; i++) ASSERT_EQ(oc.start(i, false), E_OK) << i;
    for (int i = 0; i < 2; i++)
      ASSERT_TRUE(eventually([&] { return OrvoCluster::ready(fx, i); }, 180000ms)) << oc.log(i);
  }
  void TearDown() override {
    if (HasFailure()) fx.keepFiles(true);
  }
  // The line's output; its exit status must be status.
  std::string adm(int node, const std::string& line, int status = 0) {
    std::vector<std::string> argv = {std::string(ORVO_BUILD_DIR) + "/cfgmgr/vlexadm/vlexadm"};
    size_t at = 0;
    while (at < line.size()) {
      const size_t end = line.find(' ', at);
      argv.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
      at = end == std::string::npos ? line.size() : end + 1;
    }
    std::string out;
    EXPECT_EQ(fx.runInNode(node, argv, &out), status) << line << "\n" << out;
    return out;
  }

  ClusterFixture fx;
  OrvoCluster oc{fx};
};

TEST_F(ClusterDebugTest, QuorumPingerAndConnectionsOfAFormedGroup) {
  for (int i = 0; i < 2; i++)
    EXPECT_TRUE(eventually([&] { return adm(i, "dump quorumState") == "Active\n"; }, 120000ms))
        << "node " << i << "\n" << adm(i, "dump cfgmgr");

  // The other node by number and by address; a number that names no node.
  EXPECT_EQ(adm(0, "test pinger 2"), "10.91.0.2 ping receive success\n");
  EXPECT_EQ(adm(1, "test pinger 10.91.0.1"), "10.91.0.1 ping receive success\n");
  EXPECT_EQ(adm(0, "test pinger 7", 22), "unknown node\nUnrecognized command: test pinger 7\n");

  // The override is the group leader's; reset takes it back.
  for (int i = 0; i < 2; i++) adm(i, "quorum 1");
  auto overridden = [&] {
    int n = 0;
    for (int i = 0; i < 2; i++)
      if (adm(i, "dump cfgmgr").find("quorum override 1\n") != std::string::npos) n++;
    return n;
  };
  EXPECT_EQ(overridden(), 1);
  for (int i = 0; i < 2; i++) adm(i, "quorum reset");
  EXPECT_EQ(overridden(), 0);

  // The connection to node 2 in node 1's dump.
  auto row = [&] {
    const std::string dump = adm(0, "dump zvcomm");
    const size_t p = dump.find(" 10.91.0.2 ");
    return p == std::string::npos ? std::string()
                                  : dump.substr(dump.rfind('\n', p) + 1,
                                                dump.find('\n', p) - dump.rfind('\n', p) - 1);
  };
  ASSERT_TRUE(eventually([&] { return row().find(" connected ") != std::string::npos; }, 60000ms))
      << adm(0, "dump zvcomm");
  // Through the console, the receiver's and the workers' state too.
  const std::string zvcomm = adm(0, "dump zvcomm");
  for (const char* part : {"Connections between ZV nodes:\n", "Message receiver state:\n",
                           "Pool of receive workers:\n  n_workers = ", "Message send statistics:\n"})
    EXPECT_NE(zvcomm.find(part), std::string::npos) << part << "\n" << zvcomm;
  EXPECT_EQ(adm(0, "test breakconn 10.91.0.2"),
            "breaking connection to node \"10.91.0.2\" (in cl 0).\n");
  // The daemon tells its console that it closed the connection.
  EXPECT_TRUE(eventually([&] {
    return oc.log(0).find("Close connection to 10.91.0.2") != std::string::npos;
  }, 60000ms)) << oc.log(0);
}

// "test assert NODE": the named node fails the same assertion, told by whom,
// and so does this one; a name that is no node stops nothing.
TEST_F(ClusterDebugTest, AnAssertionNamedForAnotherNodeStopsBoth) {
  EXPECT_EQ(adm(0, "test assert 10.91.0.9"), "invalid node name/ipaddr \"10.91.0.9\".\n");
  std::string out;
  fx.runInNode(0, {std::string(ORVO_BUILD_DIR) + "/cfgmgr/vlexadm/vlexadm", "test", "assert",
                   "10.91.0.2"},
               &out);
  EXPECT_TRUE(eventually([&] {
    return oc.log(1).find("Remote ASSERT from node 10.91.0.1: !\"test assert\"") !=
           std::string::npos;
  }, 120000ms)) << oc.log(1);
  for (int i = 0; i < 2; i++)
    EXPECT_TRUE(eventually([&] { return !fx.running(i, "vlexstart"); }, 180000ms))
        << "node " << i << "\n" << oc.log(i);
}

// The control command answers from the running cluster, on every node.
TEST_F(ClusterDebugTest, ControlCommandReportsTheNodesOfTheCluster) {
  const std::string zvctl = std::string(ORVO_BUILD_DIR) + "/cfgmgr/cmds/zvctl";
  const std::string report =
      "Number of nodes defined in the cluster:            2\n"
      "Number of local nodes active in the cluster:       2\n"
      "Number of remote nodes joined in this cluster:     0\n"
      "Number of quorum nodes defined in the cluster:     2\n"
      "Number of quorum nodes active in the cluster:      2\n"
      "Quorum = 2, Quorum achieved\n";
  for (int i = 0; i < 2; i++) {
    std::string out;
    EXPECT_TRUE(eventually([&] {
      out.clear();
      return fx.runInNode(i, {zvctl, "clusternodeinfo"}, &out) == 0 && out == report;
    }, 120000ms)) << "node " << i << "\n" << out;
    out.clear();
    EXPECT_EQ(fx.runInNode(i, {zvctl, "quorumState"}, &out), 0);
    EXPECT_EQ(out, "2:2:2:Active\n");
  }
}

}  // namespace
