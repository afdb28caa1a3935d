// Real nodes (vlexkernel + vlexd each) form a cluster on the fixture: every
// node reads the node list, probes, takes part in the election, joins the
// group and only then says it is ready.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "tests/support/Eventually.h"
#include "cluster/ClusterFixture.h"
#include "cluster/OrvoCluster.h"
#include "cluster/RealClusterTest.h"
#include "cluster/GroupView.h"

namespace {

using namespace std::chrono_literals;

GroupView parse(const std::string& dump) { return parseGroupView(dump); }

class ClusterFormTest : public RealClusterTest {
 protected:

  // Starts nodes [0, n) of a cluster defined with `total` nodes.
  void startAll(int n, int total) {
    ASSERT_EQ(fx.start(total), E_OK);
    const std::string list = oc.nodeList(total);
    for (int i = 0; i < total; i++) ASSERT_TRUE(oc.define(i, list));
    for (int i = 0; i < n; i++) ASSERT_EQ(oc.start(i, false), E_OK) << i;
  }

  // Every node of `nodes` is ready and sees all of them joined, with the
  // same leader, manager and node indexes.
  void expectOneGroup(const std::vector<int>& nodes) {
    for (int i : nodes)
      ASSERT_TRUE(eventually([&] { return OrvoCluster::ready(fx, i); }, 180000ms))
          << "node " << i << "\n" << oc.log(i);
    ASSERT_TRUE(eventually([&] { return oneGroup(oc, nodes, true); }, 120000ms))
        << allDumps(oc, nodes);
    // Ready only after the join: the console shows them in that order.
    for (int i : nodes) {
      const std::string log = oc.log(i);
      EXPECT_LT(log.find("initializing"), log.find("vlexd ready")) << log;
    }
  }

  std::vector<int> range(int n) {
    std::vector<int> v;
    for (int i = 0; i < n; i++) v.push_back(i);
    return v;
  }

};

TEST_F(ClusterFormTest, OneNodeElectsItselfAndJoinsItsOwnGroup) {
  startAll(1, 1);
  expectOneGroup({0});
  GroupView v = parse(oc.dump(0));
  EXPECT_EQ(v.rows["10.91.0.1"], "0 q-l -- J up");
}

TEST_F(ClusterFormTest, ThreeNodesFormOneGroup) {
  startAll(3, 3);
  expectOneGroup(range(3));
}

TEST_F(ClusterFormTest, EightNodesFormOneGroup) {
  startAll(8, 8);
  expectOneGroup(range(8));
}

TEST_F(ClusterFormTest, ALaterNodeJoinsARunningThreeNodeCluster) {
  startAll(3, 4);
  expectOneGroup(range(3));
  ASSERT_EQ(oc.start(3, false), E_OK);
  expectOneGroup(range(4));
  // The newcomer got the lowest free index.
  EXPECT_EQ(parse(oc.dump(0)).rows["10.91.0.4"].substr(0, 2), "3 ");
}

// A node whose ballot counter file is far ahead of the election it accepts
// (restored from another node, or left from many elections) still takes the
// winner's messages and joins its group.
TEST_F(ClusterFormTest, ANodeWithItsBallotCounterAheadJoinsTheWinnersGroup) {
  ASSERT_EQ(fx.start(3), E_OK);
  const std::string list = oc.nodeList(3);
  for (int i = 0; i < 3; i++) ASSERT_TRUE(oc.define(i, list));
  std::filesystem::create_directories(fx.nodeRoot(1) + "/var/vlex/gen");
  ASSERT_TRUE(oc.writeNodeFile(1, "var/vlex/gen/BallotNum", "0500"));
  // Node 1 starts once node 0 probes: node 0, the lower number, proposes
  // and node 1 accepts.
  ASSERT_EQ(oc.start(0, false), E_OK);
  ASSERT_TRUE(eventually([&] {
    return oc.log(0).find("initializing") != std::string::npos &&
           oc.liveDump(0).find("Cluster Configuration") != std::string::npos;
  }, 180000ms)) << oc.log(0);
  ASSERT_EQ(oc.start(1, false), E_OK);
  ASSERT_TRUE(eventually([&] { return OrvoCluster::ready(fx, 1); }, 180000ms)) << oc.log(1);
  EXPECT_TRUE(oc.leads(0)) << oc.liveDump(0);
  // It took node 0's first ballot: no round was lost to a refusal.
  EXPECT_NE(oc.liveDump(1).find("GroupLeader: joined 1 gid <1:1>\n"), std::string::npos)
      << oc.liveDump(1) << oc.log(0);
  ASSERT_EQ(oc.start(2, false), E_OK);
  expectOneGroup(range(3));
}

TEST_F(ClusterFormTest, TwoNodesStartedAtOnceEndInOneGroupWithOneLeader) {
  // Three defined, two started together: either may elect, one group results.
  startAll(2, 3);
  expectOneGroup(range(2));
}

}  // namespace
