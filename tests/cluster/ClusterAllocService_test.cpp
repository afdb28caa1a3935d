// Service 8 on the daemons of a real cluster with fs1 open: a joined
// peer's allocation messages reach the node's handler and the manager's
// side on every node and are answered (125 while a node has no block
// allocation map for fs1 or serves no manager, 22 for a body without its
// file system), and every daemon goes on serving.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cluster/Fs1ClusterTest.h"

namespace {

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
  // revoke, which is the manager's to send.
  const struct Row {
    const char* step;
    const char* answer;
    const char* closedAnswer;
  } rows[] = {
      {"allocship", "reply 14", "error 125"},
      {"allocrevoke", "error 248", "error 125"},
      {"allocregion", "error 125", "error 125"},
      {"allocshort", "error 22", "error 22"},
      {"allocunknown", "error 125", "error 125"},
  };
  for (int target = 0; target < Nodes; target++) {
    SCOPED_TRACE("node " + std::to_string(target));
    std::vector<std::string> steps;
    for (const Row& r : rows) steps.push_back(r.step);
    const std::string out = runFs1Steps(Nodes, Peer, target, steps);
    const auto has = [&](const Row& r, const char* answer) {
      return out.find(std::string(r.step) + ":" + fsId_ + ": " + answer + "\n") != std::string::npos;
    };
    for (const Row& r : rows) EXPECT_TRUE(has(r, r.answer) || has(r, r.closedAnswer)) << r.step << "\n" << out;
  }
  for (int i = 0; i < Nodes; i++) {
    EXPECT_EQ(oc.log(i).find("*** Assert"), std::string::npos) << oc.log(i);
    EXPECT_NE(vlexadm(i, {"test", "openfs", "fs1"}).find("openfs fs1: err 0\n"), std::string::npos);
  }
}

}  // namespace
