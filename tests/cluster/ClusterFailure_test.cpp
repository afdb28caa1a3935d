// Real nodes lose members: a killed member is removed by the survivors
// through the leave protocol and joins again when restarted; a killed leader
// is replaced by an elected member; a node left without a quorum gives up
// its membership, runs the site program and probes again.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "cluster/ClusterFixture.h"
#include "cluster/GroupView.h"
#include "cluster/OrvoCluster.h"
#include "cluster/RealClusterTest.h"
#include "tests/support/Eventually.h"

namespace {

using namespace std::chrono_literals;

// Short lease and ping periods keep failure handling quick.
constexpr const char* QuickSettings = "leaseDuration 5\nleaseRecoveryWait 5\npingPeriod 1\n";

class ClusterFailureTest : public RealClusterTest {
 protected:

  void startAll(int n) {
    ASSERT_EQ(fx.start(n), E_OK);
    const std::string list = oc.nodeList(n);
    for (int i = 0; i < n; i++) ASSERT_TRUE(oc.define(i, list, QuickSettings));
    for (int i = 0; i < n; i++) ASSERT_EQ(oc.start(i, false), E_OK) << i;
    expectOneGroup(range(n), true);
  }

  void expectOneGroup(const std::vector<int>& nodes, bool sameManager) {
    ASSERT_TRUE(eventually([&] { return oneGroup(oc, nodes, sameManager); }, 180000ms))
        << allDumps(oc, nodes);
  }

  bool leads(int node) const {
    const std::string d = oc.dump(node);
    const size_t at = d.find("\nGroupleader ");
    return at != std::string::npos && d.find("(this node)", at) < d.find('\n', at + 1);
  }
  bool manages(int node) const {
    const std::string d = oc.dump(node);
    const size_t at = d.find("\nCluster configuration manager is ");
    return at != std::string::npos && d.find("(this node)", at) < d.find('\n', at + 1);
  }
  // The leader among nodes that run (a killed node's last dump stays).
  int leader(const std::vector<int>& nodes) const {
    for (int i : nodes)
      if (leads(i)) return i;
    return -1;
  }

  std::vector<int> range(int n) const {
    std::vector<int> v;
    for (int i = 0; i < n; i++) v.push_back(i);
    return v;
  }
  std::vector<int> without(int n, int gone) const {
    std::vector<int> v;
    for (int i = 0; i < n; i++)
      if (i != gone) v.push_back(i);
    return v;
  }
  bool logHas(int node, const std::string& text) const {
    return fx.runLog(node, "vlexstart").find(text) != std::string::npos;
  }

};

TEST_F(ClusterFailureTest, AKilledMemberIsRecoveredByTheOthersAndJoinsAgain) {
  startAll(3);
  const int lead = leader(range(3));
  ASSERT_GE(lead, 0) << allDumps(oc, range(3));
  const int victim = (lead + 1) % 3;
  const std::string victimIp = fx.address(victim);
  const int failuresBefore = parseGroupView(oc.dump(lead)).failures[victimIp];
  ASSERT_EQ(fx.killNode(victim), E_OK);

  const std::vector<int> rest = without(3, victim);
  for (int i : rest) {
    EXPECT_TRUE(eventually([&] { return logHas(i, "Recovering nodes: " + fx.hostName(victim)); },
                           120000ms))
        << oc.log(i);
    EXPECT_TRUE(eventually([&] { return logHas(i, "Recovered 1 nodes."); }, 120000ms)) << oc.log(i);
  }
  expectOneGroup(rest, true);
  for (int i : rest) {
    // The row turns from "failed" to "down" once the recovery has ended,
    // which may be just after its log line.
    EXPECT_TRUE(eventually([&] {
      const GroupView v = parseGroupView(oc.dump(i));
      const auto row = v.rows.find(victimIp);
      return row != v.rows.end() && row->second.find(" down") != std::string::npos;
    }, 120000ms)) << oc.dump(i);
    const GroupView v = parseGroupView(oc.dump(i));
    EXPECT_EQ(v.failures.at(victimIp), failuresBefore + 1) << oc.dump(i);
  }

  ASSERT_EQ(fx.restartNode(victim), E_OK);
  expectOneGroup(range(3), true);
}

TEST_F(ClusterFailureTest, AKilledLeaderIsReplacedByAnElectedMemberThatBecomesManager) {
  startAll(3);
  const int lead = leader(range(3));
  ASSERT_GE(lead, 0) << allDumps(oc, range(3));
  ASSERT_EQ(fx.killNode(lead), E_OK);

  const std::vector<int> rest = without(3, lead);
  expectOneGroup(rest, false);
  const int next = leader(rest);
  ASSERT_TRUE(next == rest[0] || next == rest[1]) << allDumps(oc, rest);
  EXPECT_TRUE(eventually([&] { return manages(next); }, 60000ms)) << oc.dump(next);
  for (int i : rest) {
    EXPECT_TRUE(eventually([&] { return logHas(i, "Recovering nodes: " + fx.hostName(lead)); },
                           60000ms))
        << oc.log(i);
    // A member that lost its leader probes; it asks no one to expel it.
    EXPECT_FALSE(logHas(i, "Request sent to")) << oc.log(i);
  }

  ASSERT_EQ(fx.restartNode(lead), E_OK);
  expectOneGroup(range(3), false);
  EXPECT_EQ(leader(range(3)), next) << allDumps(oc, range(3));
}

TEST_F(ClusterFailureTest, ADesignationChangedOnTheLeaderReachesEveryNode) {
  startAll(3);
  const int lead = leader(range(3));
  ASSERT_GE(lead, 0);
  const int changed = (lead + 1) % 3;
  // The leader reads a node list in which one node is no longer a quorum node.
  const std::string list = oc.nodeList(3, "quorum", changed);
  std::ofstream(oc.etcDir(lead) + "/nodes") << list;
  std::string out;
  ASSERT_EQ(fx.runInNode(lead, {"env", "ORVO_ROOT=" + fx.nodeRoot(lead),
                                std::string(ORVO_BUILD_DIR) + "/cfgmgr/cmds/zvctl",
                                "rereadnodelist"},
                         &out),
            0)
      << out;
  const std::string ip = fx.address(changed);
  for (int i = 0; i < 3; i++)
    EXPECT_TRUE(eventually(
        [&] { return parseGroupView(oc.dump(i)).rows[ip].find(" --l ") != std::string::npos; },
        60000ms))
        << "node " << i << "\n" << oc.dump(i);
}

// The survivor of two failures out of three loses quorum whether it led
// (its driver finds too few members) or not (its probe finds no quorum).
class QuorumLossTest : public ClusterFailureTest, public testing::WithParamInterface<bool> {};

TEST_P(QuorumLossTest, ANodeLeftAloneLosesQuorumRunsTheSiteProgramAndProbesAgain) {
  const bool survivorLeads = GetParam();
  ASSERT_EQ(fx.start(3), E_OK);
  const std::string list = oc.nodeList(3);
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(oc.define(i, list, QuickSettings));
    // The program gets the cluster name as its only argument, no shell words.
    const std::string exitProgram = oc.etcDir(i) + "/qeQuorumLossExit";
    std::ofstream(exitProgram)
        << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" > \"$(dirname \"$0\")/qlexit.out\"\n";
    ASSERT_EQ(chmod(exitProgram.c_str(), 0755), 0);
  }
  for (int i = 0; i < 3; i++) ASSERT_EQ(oc.start(i, false), E_OK);
  expectOneGroup(range(3), true);
  const int first = leader(range(3));
  ASSERT_GE(first, 0);
  const int survivor = survivorLeads ? first : (first + 1) % 3;
  const std::vector<int> others = without(3, survivor);
  for (int i : others) ASSERT_EQ(fx.killNode(i), E_OK);

  EXPECT_TRUE(eventually(
      [&] { return logHas(survivor, "Lost membership in cluster orvotest. Unmounting file systems."); },
      120000ms))
      << oc.log(survivor);
  const std::string out = oc.etcDir(survivor) + "/qlexit.out";
  EXPECT_TRUE(eventually([&] {
    std::ifstream in(out);
    std::string line;
    return std::getline(in, line) && line == "1|orvotest";
  }, 60000ms));
  // Out of the group every node is provisional and of unknown status.
  EXPECT_TRUE(eventually([&] {
    const GroupView v = parseGroupView(oc.dump(survivor));
    if (v.joined || v.rows.size() != 3) return false;
    for (auto& [ip, fails] : v.failures)
      if (fails != -1) return false;
    for (auto& [ip, row] : v.rows)
      if (row.find(" unk") == std::string::npos) return false;
    return true;
  }, 60000ms)) << oc.dump(survivor) << oc.log(survivor);

  // It probes again: the others back, one group forms.
  for (int i : others) ASSERT_EQ(fx.restartNode(i), E_OK);
  expectOneGroup(range(3), false);
}

INSTANTIATE_TEST_SUITE_P(Survivor, QuorumLossTest, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& p) {
                           return p.param ? std::string("Leader") : std::string("Member");
                         });

// A silent cut (every packet dropped) is noticed through the lease: the
// leader pings a member that stopped renewing and fails it, a member whose
// lease from the leader ages probes. Without lease renewals nothing crosses
// a quiet cut, so these tests need a daemon that shows its lease state.
class ClusterPartitionTest : public ClusterFailureTest {
 protected:
  void startWithLeases(int n) {
    startAll(n);
    if (oc.dump(0).find("\nuseDiskLease ") == std::string::npos)
      GTEST_SKIP() << "the daemon keeps no lease state: a silent cut cannot be noticed";
  }
  void cutGroups(const std::vector<int>& a, const std::vector<int>& b, bool cut) {
    for (int i : a)
      for (int j : b) ASSERT_EQ(cut ? fx.cutBetween(i, j) : fx.healBetween(i, j), E_OK);
  }
  bool joined(int node) const { return parseGroupView(oc.dump(node)).joined; }
};

TEST_F(ClusterPartitionTest, FiveNodesSplitThreeToTwoAndHealedFiveTimesEndInOneGroup) {
  startWithLeases(5);
  if (IsSkipped() || HasFatalFailure()) return;
  const std::vector<int> major = {0, 1, 2}, minor = {3, 4};
  for (int round = 0; round < 5; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    cutGroups(major, minor, true);
    // Only the three hold quorum; the two give up their membership.
    ASSERT_TRUE(eventually([&] { return oneGroup(oc, major, false) && !joined(3) && !joined(4); },
                           180000ms))
        << allDumps(oc, range(5));
    cutGroups(major, minor, false);
    expectOneGroup(range(5), false);
  }
}

// Two members exchange nothing on their own: only the group leader talks to
// them. A remote command one of them sends the other does cross the cut
// (settings go through the configuration manager instead); the transport
// gives up on the unanswered data (a short retransmission limit in the
// requester's namespace keeps that quick), the member asks the leader to
// expel the other, and the decision leaves exactly one of them in the group.
TEST_F(ClusterPartitionTest, TwoMembersThatCannotReachEachOtherLeaveOneOfThemOut) {
  startWithLeases(3);
  if (IsSkipped() || HasFatalFailure()) return;
  const int lead = leader(range(3));
  ASSERT_GE(lead, 0);
  const std::vector<int> members = without(3, lead);
  const int first = members[0], second = members[1];
  ASSERT_EQ(fx.runInNode(first, {"sysctl", "-q", "-w", "net.ipv4.tcp_retries2=3"}), 0);
  // Cut only an established connection: a connect the cut refuses breaks at
  // the other member, which then asks for the expel itself.
  ASSERT_TRUE(eventually([&] {
    return logHas(first, "onnected to " + fx.address(second) + " ") ||
           logHas(second, "onnected to " + fx.address(first) + " ");
  }, 120000ms)) << oc.log(first) << oc.log(second);
  ASSERT_EQ(fx.cutBetween(first, second), E_OK);
  fx.runInNode(first, {"env", "ORVO_ROOT=" + fx.nodeRoot(first),
                       std::string(ORVO_BUILD_DIR) + "/cfgmgr/cmds/zvdsh", "-w",
                       fx.address(second), "/bin/true"},
               nullptr, 600000);
  std::vector<int> kept;
  ASSERT_TRUE(eventually([&] {
    kept.clear();
    for (int m : members)
      if (oneGroup(oc, {lead, m}, false)) kept.push_back(m);
    return kept.size() == 1;
  }, 180000ms)) << allDumps(oc, range(3));
  EXPECT_TRUE(logHas(first, "Request sent to")) << oc.log(first);
  EXPECT_TRUE(logHas(lead, "Expel ")) << oc.log(lead);
  ASSERT_EQ(fx.healBetween(first, second), E_OK);
  expectOneGroup(range(3), false);
}

}  // namespace
