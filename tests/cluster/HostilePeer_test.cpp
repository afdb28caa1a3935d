// Real daemons under a hostile peer: a program that completes the handshake
// as a node of the cluster (listed, or of another cluster) sends every
// registered message type with its fields mutated (HostilePeer.cpp). After
// each run no daemon has stopped or asserted, no sanitizer has reported, the
// cluster still agrees on one leader and its members, and the NSD that the
// first node serves (its backup the second) is still active there and read
// through the client by the third.

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "cluster/GroupView.h"
#include "cluster/HostileRun.h"
#include "cluster/HostileTypes.h"
#include "cluster/RealClusterTest.h"
#include "tests/support/Eventually.h"

namespace {

using namespace std::chrono_literals;

constexpr int Daemons = 3;

class HostilePeerTest : public RealClusterTest {
 protected:
  // Nodes 0-2 run daemons; node 3 is listed (nonquorum) and never runs one;
  // node 4 is in no list.
  void SetUp() override {
    RealClusterTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(fx.start(Daemons + 2), E_OK);
    const std::string list = oc.nodeList(Daemons + 1, "quorum", Daemons);
    // Remote connections allowed, so that a node of another cluster gets
    // through the connect request to the message handlers.
    for (int i = 0; i < Daemons; i++)
      ASSERT_TRUE(oc.define(i, list, "allowRemoteConnections yes\n"));
    std::string disk;
    ASSERT_EQ(oc.addNsd(Daemons, "disk1", 1, {0, 1}, 16u << 20, &disk), E_OK);
    for (int i = 0; i < Daemons; i++) ASSERT_EQ(oc.start(i, false), E_OK) << i;
    ASSERT_TRUE(eventually([&] { return oneGroup(oc, members(), true); }, 180000ms))
        << allDumps(oc, members());
    ASSERT_TRUE(eventually([&] { return served(); }, 120000ms)) << nsdDump(0);
  }

  std::string vlexadm(int node, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {std::string(ORVO_BUILD_DIR) + "/cfgmgr/vlexadm/vlexadm"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    // A read after an attack may wait out the client's retries on a loaded
    // machine: the limit only keeps a hung command from hanging the test.
    const int rc = fx.runInNode(node, argv, &out, 600000);
    if (rc != 0) out += "(vlexadm ended with " + std::to_string(rc) + ")\n";
    return out;
  }
  std::string nsdDump(int node) { return vlexadm(node, {"dump", "nsd"}); }
  // The first node serves the NSD, the second stands by.
  bool served() {
    return std::regex_search(nsdDump(0), std::regex("\\n  disk1 +[0-9A-F:]+ +active ")) &&
           std::regex_search(nsdDump(1), std::regex("\\n  disk1 +[0-9A-F:]+ +ready "));
  }

  static std::vector<int> members() { return {0, 1, 2}; }

  // Runs the peer inside node `from` against daemon `target`; flood: the
  // count of its --flood, 0 for the mutations.
  // joinVia: the daemon a member joins through first (the leader), or -1.
  int attack(int from, int target, bool foreign, std::string* out, int flood = 0,
             int joinVia = -1) {
    std::vector<std::string> more;
    if (joinVia >= 0) more = {"--join", fx.address(joinVia)};
    if (foreign) more.push_back("--foreign");
    if (flood > 0) more = {"--flood", std::to_string(flood)};
    const std::vector<std::string> argv = hostilePeerArgv(fx, oc, from, target, from + 1, more);
    EXPECT_FALSE(argv.empty()) << oc.dump(target);
    return argv.empty() ? -1 : fx.runInNode(from, argv, out, 600000);
  }

  // Every daemon runs and asserted nothing, and the members agree on one
  // leader and on themselves.
  void expectClusterHolds(const std::string& what) {
    for (int i = 0; i < Daemons; i++) {
      std::string pid;
      EXPECT_EQ(fx.runInNode(i, {"pidof", "vlexd"}, &pid), 0) << what << ": node " << i << "\n"
                                                              << oc.log(i);
      EXPECT_EQ(oc.log(i).find("*** Assert"), std::string::npos) << what << "\n" << oc.log(i);
    }
    EXPECT_TRUE(eventually([&] { return oneGroup(oc, members(), false); }, 180000ms))
        << what << "\n" << allDumps(oc, members());
    // No message of a node that does not serve the NSD moved it.
    EXPECT_TRUE(served()) << what << "\n" << nsdDump(0) << nsdDump(1);
    const std::string out = vlexadm(2, {"test", "nsdio disk1 read 16 8 /tmp/got"});
    EXPECT_NE(out.find("read 8 sectors"), std::string::npos)
        << what << "\n" << out << nsdDump(0) << nsdDump(1) << oc.log(0) << oc.log(2);
  }
};

TEST_F(HostilePeerTest, EveryMessageTypeMutatedLeavesEveryDaemonAndTheGroupStanding) {
  struct Run {
    const char* what;
    int from;
    bool foreign;
  } runs[] = {
      {"a listed node", Daemons, false},
      {"a node of another cluster", Daemons + 1, true},
  };
  for (const Run& r : runs)
    for (int target = 0; target < Daemons; target++) {
      const std::string what =
          std::string(r.what) + " against node " + std::to_string(target);
      SCOPED_TRACE(what);
      std::string out;
      EXPECT_EQ(attack(r.from, target, r.foreign, &out), 0) << out;
      expectClusterHolds(what);
      if (HasFailure()) return;
    }
}

// The listed node joins the group first, through the leader, and sends as
// a member: to the leader, then to a member. A member's well-formed
// assertion would stop its target, as it may: that type is left out.
TEST_F(HostilePeerTest, EveryMessageTypeMutatedByAJoinedMemberLeavesTheGroupStanding) {
#ifdef __SANITIZE_THREAD__
  // Every byte of every seed at both edges, twice, runs past the test's
  // limit under the thread sanitizer; the listed node's run above covers the
  // handlers' threads there, and the release and address-sanitizer builds
  // run this one.
  GTEST_SKIP() << "too long under the thread sanitizer";
#endif
  int leader = -1;
  for (int i = 0; i < Daemons; i++)
    if (oc.leads(i)) leader = i;
  ASSERT_GE(leader, 0) << allDumps(oc, members());
  for (int target : {leader, (leader + 1) % Daemons}) {
    const std::string what = "a joined member against node " + std::to_string(target);
    SCOPED_TRACE(what);
    std::string out;
    EXPECT_EQ(attack(Daemons, target, false, &out, 0, leader), 0) << out << oc.log(leader);
    expectClusterHolds(what);
    if (HasFailure()) return;
  }
}

// One node floods the NSD server with Writes that carry their data and
// with Reads: the server takes them all and goes on serving the others.
TEST_F(HostilePeerTest, AFloodOfNsdRequestsFromOneNodeLeavesTheServerServing) {
  std::string out;
  EXPECT_EQ(attack(Daemons, 0, false, &out, 4000), 0) << out;
  EXPECT_NE(out.find(", taken"), std::string::npos) << out;
  // Every request was taken off the queue.
  EXPECT_TRUE(eventually(
      [&] { return nsdDump(0).find("Requests: pending 0,") != std::string::npos; }, 180000ms))
      << nsdDump(0);
  expectClusterHolds("after the flood");
}

}  // namespace
