// Service 8 on the daemons of a real cluster with fs1 open: a joined
// peer's allocation messages reach the node's handler and the manager's
// side on every node and are answered (125 while a node has no block
// allocation map for fs1 or serves no manager, 22 for a body without its
// file system), and every daemon goes on serving. The allocation manager
// follows fs1's manager role and recovers the regions from the nodes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cluster/Fs1ClusterTest.h"
#include "tests/support/Eventually.h"

namespace {

using namespace std::chrono_literals;

constexpr int Nodes = 3;
constexpr int Disks = 3;

class ClusterAllocServiceTest : public Fs1ClusterTest {
 protected:
  static constexpr int Peer = Nodes;
  void SetUp() override {
    RealClusterTest::SetUp();
    if (IsSkipped()) return;
    startWithFs1AndAPeer(Nodes, Disks);
    for (int i = 0; i < Nodes; i++)
      ASSERT_NE(vlexadm(i, {"test", "openfs", "fs1"}).find("openfs fs1: err 0\n"),
                std::string::npos);
  }
};

TEST_F(ClusterAllocServiceTest, APeersAllocationMessagesAreAnsweredByEveryNode) {
  // fs1 stays open on a node only while it is in use there: a node whose
  // last use ended has closed its maps again and answers 125. With its
  // block map open it answers a peer's shipped allocation, and refuses a
  // revoke, which is the manager's to send. The manager's requests are
  // answered record by record on fs1's manager, 231 on the other nodes.
  const struct Row {
    const char* step;
    std::vector<const char*> answers;
  } rows[] = {
      {"allocship", {"reply 14", "error 125"}},
      {"allocrevoke", {"error 248", "error 125"}},
      // A request of no kind: 22 in its record.
      {"allocregion", {"reply 3", "error 231", "error 125"}},
      {"allocquery", {"reply 4", "error 231", "error 125"}},
      {"allocupdate", {"reply 7", "error 231", "error 125"}},
      {"allocowner", {"reply 9", "error 231", "error 125"}},
      {"allocisegment", {"reply 10", "error 231", "error 125"}},
      {"allocshort", {"error 22"}},
      {"allocunknown", {"error 125"}},
  };
  const int mgr = fs1Manager(Nodes);
  ASSERT_GE(mgr, 0);
  for (int target = 0; target < Nodes; target++) {
    SCOPED_TRACE("node " + std::to_string(target));
    std::vector<std::string> steps;
    for (const Row& r : rows) steps.push_back(r.step);
    const std::string out = runFs1Steps(Nodes, Peer, target, steps);
    const auto has = [&](const Row& r, const char* answer) {
      return out.find(std::string(r.step) + ":" + fsId_ + ": " + answer + "\n") != std::string::npos;
    };
    for (const Row& r : rows) {
      bool any = false;
      for (const char* a : r.answers) any = any || has(r, a);
      EXPECT_TRUE(any) << r.step << "\n" << out;
      // Only the manager serves its requests.
      if (r.answers.size() == 3 && target != mgr) {
        EXPECT_FALSE(has(r, r.answers[0])) << r.step;
      }
    }
  }
  for (int i = 0; i < Nodes; i++) {
    EXPECT_EQ(oc.log(i).find("*** Assert"), std::string::npos) << oc.log(i);
    EXPECT_NE(vlexadm(i, {"test", "openfs", "fs1"}).find("openfs fs1: err 0\n"), std::string::npos);
  }
}

// The allocation manager runs on fs1's manager only: there a peer's close
// of a cursor it never gave is answered record by record, the segments a
// server names are taken, and the dump shows its regions, recovered from
// the nodes' reports, none failed; the other nodes refuse the close as no
// manager and dump no allocation manager.
TEST_F(ClusterAllocServiceTest, TheManagerServesCursorClosesAndDumpsItsRegions) {
  const int mgr = fs1Manager(Nodes);
  ASSERT_GE(mgr, 0);
  // fs1 kept in use on the manager by a held token, so that its block map
  // stays open for the peer's message.
  const std::string held = vlexadm(mgr, {"test", "token fs1 7 xw hold"});
  ASSERT_NE(held.find("err 0"), std::string::npos) << held;
  ASSERT_NE(vlexadm(mgr, {"test", "openfs", "fs1"}).find("openfs fs1: err 0\n"), std::string::npos);
  for (int target = 0; target < Nodes; target++) {
    SCOPED_TRACE("node " + std::to_string(target));
    const std::string out = runFs1Steps(Nodes, Peer, target, {"allocclose", "allocsegments"});
    const std::string answer = target == mgr ? "reply 17" : "error 231";
    EXPECT_NE(out.find("allocclose:" + fsId_ + ": " + answer + "\n"), std::string::npos) << out;
    // The segments a server names reach the manager, which has fs1's maps
    // (an empty reply).
    const std::string segments = target == mgr ? "reply -1" : "error 231";
    EXPECT_NE(out.find("allocsegments:" + fsId_ + ": " + segments + "\n"), std::string::npos) << out;
    const std::string dump = vlexadm(target, {"dump", "allocmgr"});
    if (target != mgr) {
      EXPECT_EQ(dump.find("Allocation Manager for stripe group"), std::string::npos) << dump;
      continue;
    }
    EXPECT_NE(dump.find("Allocation Manager for stripe group"), std::string::npos) << dump;
    EXPECT_NE(dump.find("  nCloseReqs 1 nAccess 0 nInvalid 1 nInactive 0\n"), std::string::npos)
        << dump;
    // A region asked for goes through the recovery if the manager's own
    // did not reach a node; then no region is failed any more.
    const std::string asked =
        vlexadm(target, {"test", "allocblocks fs1 log " + std::to_string(target) + " alloc 1 1 1 1"});
    EXPECT_NE(asked.find("alloc: err 0 done 1 "), std::string::npos) << asked;
    EXPECT_TRUE(eventually([&] {
      return vlexadm(target, {"dump", "allocmgr"}).find("Failed: first -1 last -1 count 0") !=
             std::string::npos;
    }, 180000ms)) << vlexadm(target, {"dump", "allocmgr all"});
    EXPECT_EQ(dump.find("Missing Regions"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("  regNo "), std::string::npos) << dump;
    const std::string all = vlexadm(target, {"dump", "allocmgr all"});
    EXPECT_NE(all.find("  regNo 0 own "), std::string::npos) << all;
    EXPECT_EQ(all.find(" stat ..F"), std::string::npos) << all;
    EXPECT_EQ(all.find("RecoveryRequired"), std::string::npos) << all;
  }
  for (int i = 0; i < Nodes; i++)
    EXPECT_EQ(oc.log(i).find("*** Assert"), std::string::npos) << oc.log(i);
}

// When fs1's manager moves, the allocation manager moves with it: the new
// manager starts its own and rebuilds it from the nodes, and the former one
// shuts its down.
TEST_F(ClusterAllocServiceTest, TheAllocationManagerFollowsTheManagerRole) {
  const int mgr = fs1Manager(Nodes);
  ASSERT_GE(mgr, 0);
  const int next = (mgr + 1) % Nodes;
  const auto dumps = [&](int node) {
    return vlexadm(node, {"dump", "allocmgr"}).find("Allocation Manager for stripe group") !=
           std::string::npos;
  };
  ASSERT_TRUE(dumps(mgr));
  std::string out;
  ASSERT_EQ(fx.runInNode(mgr, {std::string(ORVO_BUILD_DIR) + "/cfgmgr/cmds/zvchmgr", "fs1",
                               fx.address(next)}, &out), 0)
      << out;
  EXPECT_TRUE(eventually([&] { return dumps(next); }, 180000ms)) << oc.log(next);
  EXPECT_TRUE(eventually([&] { return !dumps(mgr); }, 180000ms)) << oc.log(mgr);
  const std::string asked =
      vlexadm(next, {"test", "allocblocks fs1 log " + std::to_string(next) + " alloc 1 1 1 1"});
  EXPECT_NE(asked.find("alloc: err 0 done 1 "), std::string::npos) << asked;
  const std::string dump = vlexadm(next, {"dump", "allocmgr"});
  EXPECT_EQ(dump.find("RecoveryRequired"), std::string::npos) << dump;
  for (int i = 0; i < Nodes; i++)
    EXPECT_EQ(oc.log(i).find("*** Assert"), std::string::npos) << oc.log(i);
}

}  // namespace
