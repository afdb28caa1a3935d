// Real nodes (vlexkernel + vlexd each) form a cluster on the fixture: every
// node reads the node list, probes, takes part in the election, joins the
// group and only then says it is ready.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "tests/support/Eventually.h"
#include "cluster/ClusterFixture.h"
#include "cluster/OrvoClusterTest.h"

namespace {

using namespace std::chrono_literals;

// What one node's dump says about the group.
struct GroupView {
  std::string leader;                       // "Groupleader ..." line
  std::string manager;                      // "Cluster configuration manager is ..."
  std::map<std::string, std::string> rows;  // ip address -> "idx flags tr g status"
  bool joined = false;
};

GroupView parse(const std::string& dump) {
  GroupView v;
  std::istringstream in(dump);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Groupleader ", 0) == 0) v.leader = line.substr(0, line.find(" (") );
    if (line.rfind("Cluster configuration manager is ", 0) == 0)
      v.manager = line.substr(0, line.find(" ("));
    if (line.rfind("gid ", 0) == 0) v.joined = line.find("not yet joined") == std::string::npos;
    std::istringstream f(line);
    std::string num, idx, name, ip, flags, tr, g, status;
    if (f >> num >> idx >> name >> ip >> flags >> tr >> g >> status && ip.rfind("10.91.", 0) == 0)
      v.rows[ip] = idx + " " + flags + " " + tr + " " + g + " " + status;
  }
  return v;
}

class ClusterFormTest : public OrvoClusterTest {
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
    auto settled = [&] {
      GroupView first = parse(oc.dump(nodes[0]));
      for (int i : nodes) {
        GroupView v = parse(oc.dump(i));
        if (!v.joined || v.leader != first.leader || v.manager != first.manager ||
            v.rows != first.rows || v.leader.empty())
          return false;
        int joinedRows = 0;
        for (auto& [ip, row] : v.rows)
          if (row.find(" J up") != std::string::npos) joinedRows++;
        if (joinedRows != int(nodes.size())) return false;
      }
      return true;
    };
    ASSERT_TRUE(eventually(settled, 120000ms)) << [&] {
      std::string all;
      for (int i : nodes) all += "---- node " + std::to_string(i) + "\n" + oc.dump(i);
      return all;
    }();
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

TEST_F(ClusterFormTest, TwoNodesStartedAtOnceEndInOneGroupWithOneLeader) {
  // Three defined, two started together: either may elect, one group results.
  startAll(2, 3);
  expectOneGroup(range(2));
}

}  // namespace
