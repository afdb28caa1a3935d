// fs1's inode allocation map on three real nodes at once: each node
// allocates from a scratch map over the same map file, under the segments'
// tokens (lock type 11) and its own log group. A segment's token moves to
// the node that allocates from it, the holder writing the segment back
// first, so no inode is handed out twice and the counts stay those of the
// entries.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/IAllocOutput.h"
#include "cluster/Fs1ClusterTest.h"

namespace {

constexpr int Nodes = 3;

class ClusterInodeAllocTest : public Fs1ClusterTest {
 protected:
  void SetUp() override {
    RealClusterTest::SetUp();
    if (IsSkipped()) return;
    startWithLaidOutFs1(Nodes, 3);
  }
  std::string ialloc(int node, const std::string& ops) {
    return vlexadm(node, {"test", "ialloc fs1 7 " + ops});
  }
  // An ialloc command whose op fails: the console takes it for unknown,
  // and vlexadm ends with a status other than 0.
  std::string iallocRefused(int node, const std::string& ops) {
    std::string out;
    EXPECT_NE(fx.runInNode(node, {std::string(ORVO_BUILD_DIR) + "/cfgmgr/vlexadm/vlexadm", "test",
                                  "ialloc fs1 7 " + ops}, &out), 0) << out;
    return out;
  }
  static std::vector<int> allocated(const std::string& out) { return iallocout::allocated(out); }
  static int number(const std::string& out, const std::string& key) { return iallocout::number(out, key); }
};

TEST_F(ClusterInodeAllocTest, ThreeNodesAllocatingAtOnceNeverShareAnInode) {
  const std::string made = ialloc(0, "create format 16 count");
  ASSERT_NE(made.find("format: err 0"), std::string::npos) << made;
  const int nInodes = number(made, "free") + 16;
  // Only the last inodes free: they lie in a few segments, whose tokens the
  // three nodes take from each other.
  constexpr int Free = 150, Each = 40;
  ASSERT_GT(nInodes, Free + 16) << made;
  const std::string few = ialloc(0, "format " + std::to_string(nInodes - Free) + " count");
  const int free0 = number(few, "free");
  ASSERT_EQ(free0, Free) << few;
  std::string out[Nodes];
  std::vector<std::thread> runs;
  for (int i = 0; i < Nodes; i++)
    runs.emplace_back([&, i] {
      out[i] = ialloc(i, "group " + std::to_string(i) + " log alloc " + std::to_string(Each));
    });
  for (std::thread& t : runs) t.join();
  std::set<int> all;
  for (int i = 0; i < Nodes; i++) {
    const std::vector<int> got = allocated(out[i]);
    EXPECT_EQ(got.size(), size_t(Each)) << "node " << i << "\n" << out[i];
    for (int inode : got) EXPECT_TRUE(all.insert(inode).second) << "inode " << inode << " given twice";
  }
  // Read back on a node that allocated nothing since: every allocation is
  // in the map, and the counts are those of the words.
  const std::string back = ialloc(0, "count check");
  EXPECT_EQ(number(back, "free"), free0 - Nodes * Each) << back;
  EXPECT_NE(back.find("bad 0"), std::string::npos) << back;
  EXPECT_EQ(number(back, "created"), Nodes * Each) << back;
}

// An inode that another node allocated from fs1's own map is being created
// there until its creation is finished or its node fails: the manager's
// question to every node that has fs1 mounted answers 16 meanwhile, and 0
// once the only node that would not answer is a failed one.
TEST_F(ClusterInodeAllocTest, AnInodeIsInTransitWhileAnotherNodeCreatesIt) {
  using namespace std::chrono_literals;
  for (int i = 0; i < Nodes; i++)
    ASSERT_NE(vlexadm(i, {"test", "openfs fs1"}).find("openfs fs1: err 0"), std::string::npos) << i;
  const int mgr = fs1Manager(Nodes);
  ASSERT_GE(mgr, 0);
  const int creator = (mgr + 1) % Nodes;
  auto allocOn = [&](int node) {
    const std::string out = ialloc(node, "group " + std::to_string(node) + " fsalloc");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(out, m, std::regex("fsalloc (\\d+)"))) << out;
    return m.empty() ? -1 : std::stoi(m[1].str());
  };
  auto asked = [&](int node, int inode) {
    const std::string out = ialloc(node, "intransit " + std::to_string(inode));
    std::smatch m;
    EXPECT_TRUE(std::regex_search(out, m, std::regex("intransit \\d+ (-?\\d+)"))) << out;
    return m.empty() ? -1 : std::stoi(m[1].str());
  };
  const int a = allocOn(creator);
  ASSERT_GE(a, 0);
  EXPECT_EQ(asked(mgr, a), 16);
  // The creator knows without asking.
  EXPECT_EQ(asked(creator, a), 16);
  // The manager's map, which its bare open made without a log, finishes
  // nothing: the command is refused, and the daemon answers on.
  const std::string refused = iallocRefused(mgr, "fsfinish " + std::to_string(a));
  EXPECT_NE(refused.find("fsfinish: err 224"), std::string::npos) << refused;
  EXPECT_EQ(asked(mgr, a), 16);
  EXPECT_NE(ialloc(creator, "fsfinish " + std::to_string(a)).find("fsfinish: err 0"), std::string::npos);
  EXPECT_EQ(asked(mgr, a), 0);
  // Being created when its node fails.
  const int b = allocOn(creator);
  ASSERT_GE(b, 0);
  EXPECT_EQ(asked(mgr, b), 16);
  ASSERT_EQ(fx.killNode(creator), E_OK);
  EXPECT_TRUE(eventually([&] { return asked(mgr, b) == 0; }, 300000ms)) << oc.log(mgr);
}

// The manager's recovery of a failed node walks fs1's map for the inodes
// left marked: the one the failed node was creating is freed, while those
// a live node and the manager itself are creating stay theirs, and their
// creations finish. Each node's first use of fs1 is its allocation, so its
// map is opened with the log that allocation needs. The manager is the
// configuration manager's choice, not the first opener: of nodes equally
// loaded the one of the lowest address, and addresses are handed out as
// the nodes join, the group's leader first. The first allocation is made on the group's leader
// (which usually becomes the manager) or on another node (whose inode then
// exists before the manager's map is opened); the roles follow from the
// manager that allocation appointed.
class ClusterInodeAllocRecoveryTest : public ClusterInodeAllocTest,
                                      public testing::WithParamInterface<bool> {};

TEST_P(ClusterInodeAllocRecoveryTest, TheRecoveryOfAFailedNodeFreesItsHalfMadeInodeAndLeavesTheLiveNodesOnes) {
  using namespace std::chrono_literals;
  auto allocOn = [&](int node) {
    const std::string out = ialloc(node, "group " + std::to_string(node) + " fsalloc");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(out, m, std::regex("fsalloc (\\d+)"))) << out;
    return m.empty() ? -1 : std::stoi(m[1].str());
  };
  int leader = -1;
  for (int i = 0; i < Nodes; i++)
    if (oc.leads(i)) leader = i;
  ASSERT_GE(leader, 0);
  const int first = GetParam() ? leader : (leader + 1) % Nodes;
  std::map<int, int> made;  // node -> the inode it is creating
  made[first] = allocOn(first);
  ASSERT_GE(made[first], 0);
  const int mgr = fs1Manager(Nodes);
  ASSERT_GE(mgr, 0);
  if (mgr != first) {
    made[mgr] = allocOn(mgr);
    ASSERT_GE(made[mgr], 0);
  }
  // A node that made nothing yet fails; the other one lives on.
  int failed = -1;
  for (int i = 0; i < Nodes && failed < 0; i++)
    if (made.count(i) == 0) failed = i;
  int live = -1;
  for (int i = 0; i < Nodes; i++)
    if (i != mgr && i != failed) live = i;
  if (made.count(live) == 0) {
    made[live] = allocOn(live);
    ASSERT_GE(made[live], 0);
  }
  auto state = [&](int inode) {
    const std::string i = std::to_string(inode);
    const std::string out = vlexadm(mgr, {"test", "qvsopen fs1 3 inode " + i});
    const std::string head = "inode " + i + ": err 0 ";
    const size_t at = out.find(head);
    return at == std::string::npos ? out : out.substr(at + head.size(), out.find('\n', at) - at - head.size());
  };
  const int halfMade = allocOn(failed);
  ASSERT_GE(halfMade, 0);
  ASSERT_EQ(state(halfMade), "BeingCreated");
  ASSERT_EQ(fx.killNode(failed), E_OK);
  std::string now;
  EXPECT_TRUE(eventually([&] { return (now = state(halfMade)) == "InodeFree"; }, 300000ms)) << now << oc.log(mgr);
  for (const auto& [node, inode] : made) {
    SCOPED_TRACE("node " + std::to_string(node) + (node == mgr ? " (manager)" : "") + " inode " +
                 std::to_string(inode));
    EXPECT_EQ(state(inode), "BeingCreated");
    EXPECT_NE(ialloc(node, "fsfinish " + std::to_string(inode)).find("fsfinish: err 0"), std::string::npos);
    EXPECT_EQ(state(inode), "InodeUsed");
  }
}

INSTANTIATE_TEST_SUITE_P(FirstAllocation, ClusterInodeAllocRecoveryTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) {
                           return std::string(p.param ? "OnTheLeader" : "OnAnotherNode");
                         });

}  // namespace
