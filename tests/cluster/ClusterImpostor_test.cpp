// Real daemons under a peer that speaks as a node of their own list: node 3
// is a listed quorum node whose daemon never runs, so a program on its host
// completes the handshake as that node and sends single messages
// (hostilepeer --steps). It takes no other node's number, role or sector,
// and its notices move no one.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cluster/GroupView.h"
#include "cluster/HostileRun.h"
#include "cluster/RealClusterTest.h"
#include "tests/support/Eventually.h"

namespace {

using namespace std::chrono_literals;

constexpr int Daemons = 3, Impostor = 3;

class ClusterImpostor : public RealClusterTest {
 protected:
  void SetUp() override {
    RealClusterTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(fx.start(Daemons + 1), E_OK);
    // Four quorum nodes, three of them up: a quorum without the impostor.
    const std::string list = oc.nodeList(Daemons + 1);
    for (int i = 0; i < Daemons; i++) ASSERT_TRUE(oc.define(i, list));
    for (int i = 0; i < Daemons; i++) ASSERT_EQ(oc.start(i, false), E_OK) << i;
    ASSERT_TRUE(eventually([&] { return oneGroup(oc, members(), true); }, 180000ms))
        << allDumps(oc, members());
    for (int i = 0; i < Daemons; i++)
      if (oc.leads(i)) leader = i;
    ASSERT_GE(leader, 0) << allDumps(oc, members());
  }
  static std::vector<int> members() { return {0, 1, 2}; }

  // The peer's answers, one line per step, sent from the impostor's host as
  // its own node number 4.
  std::string steps(int target, const std::vector<std::string>& names) {
    std::vector<std::string> more = {"--steps"};
    more.insert(more.end(), names.begin(), names.end());
    const std::vector<std::string> argv =
        hostilePeerArgv(fx, oc, Impostor, target, Impostor + 1, more);
    EXPECT_FALSE(argv.empty()) << oc.dump(target);
    std::string out;
    EXPECT_EQ(fx.runInNode(Impostor, argv, &out, 600000), 0) << out;
    return out;
  }
  // The row of node `node` in the target's dump: "NUMBER INDEX NAME ...".
  std::string row(int target, int node) {
    std::istringstream in(oc.liveDump(target));
    std::string line;
    while (std::getline(in, line))
      if (line.find(" " + fx.address(node) + " ") != std::string::npos) return line;
    return "";
  }
  std::string ballotFile(int node) const {
    std::ifstream in(fx.nodeRoot(node) + "/var/vlex/gen/BallotFile");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  int leader = -1;
};

// Down and listed, the node probes with the leader's number, then sends the
// leader's join with the current ballot; probes with a voter's number and
// writes that voter's ballot sector, then its own with a wrong magic. Every
// one is refused, and its record keeps the number the list gives it.
TEST_F(ClusterImpostor, AListedNodeThatIsDownTakesNoOtherNodesNumberRoleOrSector) {
  const int member = (leader + 1) % Daemons, voter = (leader + 2) % Daemons;
  const std::string leaderNumber = std::to_string(leader + 1);
  const std::string voterNumber = std::to_string(voter + 1);
  const std::string before = ballotFile(member);
  const std::string leaderLine = parseGroupView(oc.liveDump(member)).leader;
  const std::string out = steps(member, {"probe:" + leaderNumber, "join0", "probe:" + voterNumber,
                                         "paxoswrite:" + voterNumber, "badmagic:4"});
  EXPECT_NE(out.find("probe:" + leaderNumber + ": reply 215\n"), std::string::npos) << out;
  EXPECT_NE(out.find("join0: error 231\n"), std::string::npos) << out;
  EXPECT_NE(out.find("probe:" + voterNumber + ": reply 215\n"), std::string::npos) << out;
  EXPECT_NE(out.find("paxoswrite:" + voterNumber + ": error 22\n"), std::string::npos) << out;
  EXPECT_NE(out.find("badmagic:4: error 22\n"), std::string::npos) << out;
  // The member's record of the node still has the list's number, and its
  // leader and ballot file are as they were.
  const std::string r = row(member, Impostor);
  std::string number;
  std::istringstream(r) >> number;
  EXPECT_EQ(number, std::to_string(Impostor + 1)) << r;
  EXPECT_EQ(parseGroupView(oc.liveDump(member)).leader, leaderLine);
  EXPECT_EQ(ballotFile(member), before);
  EXPECT_TRUE(eventually([&] { return oneGroup(oc, members(), true); }, 180000ms))
      << allDumps(oc, members());
}

// Failure notices of the current ballot naming a healthy member reach the
// leader from a node outside the group: only the leader's own count, so the
// member stays.
TEST_F(ClusterImpostor, FailureNoticesOfAnyoneButTheLeaderMoveNoOne) {
  const int victim = (leader + 1) % Daemons;
  const std::string phase0 = "failure:" + std::to_string(victim * 10);
  const std::string phase1 = "failure:" + std::to_string(victim * 10 + 1);
  for (int target : {leader, (leader + 2) % Daemons}) {
    SCOPED_TRACE("to node " + std::to_string(target));
    const std::string out = steps(target, {phase0, phase1});
    EXPECT_NE(out.find(phase0 + ": error 231\n"), std::string::npos) << out;
    EXPECT_NE(out.find(phase1 + ": error 231\n"), std::string::npos) << out;
    EXPECT_TRUE(oneGroup(oc, members(), true)) << allDumps(oc, members());
  }
}

// A program on a member's host connects to the leader as that member, with
// another incarnation than its daemon's: the member's live connection
// stays, the request is refused, and the member stays in the group.
TEST_F(ClusterImpostor, AConnectOfAnotherIncarnationFromAMembersHostLeavesItsConnection) {
  const int member = (leader + 1) % Daemons;
  const auto failures = [&] {
    return parseGroupView(oc.liveDump(leader)).failures[fx.address(member)];
  };
  const int before = failures();
  const std::vector<std::string> argv =
      hostilePeerArgv(fx, oc, member, leader, member + 1, {"--steps", "lease"});
  ASSERT_FALSE(argv.empty()) << oc.dump(leader);
  std::string out;
  EXPECT_EQ(fx.runInNode(member, argv, &out, 600000), 2) << out;
  const std::string killed = "Kill accepted connection from " + fx.address(member);
  ASSERT_TRUE(eventually([&] { return oc.log(leader).find(killed) != std::string::npos; },
                         120000ms)) << oc.log(leader);
  EXPECT_NE(oc.log(leader).find(killed + ", err 104"), std::string::npos) << oc.log(leader);
  EXPECT_EQ(failures(), before) << oc.liveDump(leader);
  EXPECT_TRUE(oneGroup(oc, members(), true)) << allDumps(oc, members());
}

}  // namespace
