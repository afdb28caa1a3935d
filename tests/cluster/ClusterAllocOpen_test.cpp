// fs1 opened on every daemon of a real cluster, and service 6's question
// whether an inode is being created, sent by a joined peer: answered with
// an empty reply for a file system it knows and for one it does not,
// refused with 22 for a body other than 16 bytes, and a long run of them
// leaves every daemon serving.

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <string>
#include <vector>

#include "cluster/Fs1ClusterTest.h"
#include "cluster/GroupView.h"
#include "cluster/HostileRun.h"
#include "tests/support/Eventually.h"

namespace {

using namespace std::chrono_literals;

constexpr int Nodes = 3;
constexpr int Disks = 3;

class ClusterAllocOpenTest : public Fs1ClusterTest {
 protected:
  static constexpr int Peer = Nodes;
  void SetUp() override {
    RealClusterTest::SetUp();
    if (IsSkipped()) return;
    startWithFs1AndAPeer(Nodes, Disks);
    for (int i = 0; i < Nodes; i++) {
      const std::string out = vlexadm(i, {"test", "openfs", "fs1"});
      ASSERT_NE(out.find("openfs fs1: err 0\n"), std::string::npos) << out << oc.log(i);
    }
  }

  std::string runSteps(int target, const std::vector<std::string>& steps) {
    return runFs1Steps(Nodes, Peer, target, steps);
  }
  // fs1 opened on node and kept in use by a held token (a key of the
  // node's own), so that its open for allocation stays for what follows.
  void keepOpen(int node) {
    const std::string held =
        vlexadm(node, {"test", "token fs1 " + std::to_string(7 + node) + " xw hold"});
    ASSERT_NE(held.find("err 0"), std::string::npos) << held;
    const std::string out = vlexadm(node, {"test", "openfs", "fs1"});
    ASSERT_NE(out.find("openfs fs1: err 0\n"), std::string::npos) << out << oc.log(node);
  }
  // The open, tried while the daemon may still be on its way up.
  bool opens(int node) {
    std::string out;
    return fx.runInNode(node, {std::string(ORVO_BUILD_DIR) + "/cfgmgr/vlexadm/vlexadm", "test",
                               "openfs", "fs1"}, &out) == 0 &&
           out.find("openfs fs1: err 0\n") != std::string::npos;
  }
};

TEST_F(ClusterAllocOpenTest, QueryBeingCreatedIsBoundedAndAnsweredByEveryNode) {
  const struct Row {
    const char* step;
    const char* answer;
  } rows[] = {
      {"beingcreated", "reply -1"},
      {"beingcreatedshort", "error 22"},
      {"beingcreatedlong", "error 22"},
      {"beingcreatedunknown", "reply -1"},
      {"beingcreatedbeyond", "error 22"},
  };
  for (int target = 0; target < Nodes; target++) {
    SCOPED_TRACE("node " + std::to_string(target));
    // Asked of a node with its map open, an inode beyond the map is 22.
    keepOpen(target);
    std::vector<std::string> steps;
    for (const Row& r : rows) steps.push_back(r.step);
    // A run of the same question, one after another.
    for (int i = 0; i < 300; i++) steps.push_back("beingcreated");
    const std::string out = runSteps(target, steps);
    for (const Row& r : rows)
      EXPECT_NE(out.find(std::string(r.step) + ":" + fsId_ + ": " + r.answer + "\n"),
                std::string::npos)
          << r.step << "\n" << out;
    size_t answered = 0;
    const std::string line = "beingcreated:" + fsId_ + ": reply -1\n";
    for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1))
      answered++;
    EXPECT_EQ(answered, 301u) << out;
  }
  for (int i = 0; i < Nodes; i++) {
    EXPECT_EQ(oc.log(i).find("*** Assert"), std::string::npos) << oc.log(i);
    EXPECT_NE(vlexadm(i, {"test", "openfs", "fs1"}).find("openfs fs1: err 0\n"), std::string::npos);
  }
}

// A node's open for allocation ends with its daemon's stop and with a
// panic's cleanup, and opens again afterwards.
TEST_F(ClusterAllocOpenTest, StopAndPanicCloseTheOpenAndItOpensAgain) {
  const int mgr = fs1Manager(Nodes);
  ASSERT_GE(mgr, 0);
  const int a = (mgr + 1) % Nodes, b = (mgr + 2) % Nodes;
  vlexadm(a, {"test", "panic", "fs1"});
  EXPECT_TRUE(eventually([&] { return opens(a); }, 180000ms)) << oc.log(a);

  ASSERT_EQ(fx.signalProgram(b, "vlexstart", SIGTERM), E_OK);
  ASSERT_TRUE(eventually([&] { return fx.exitStatus(b, "vlexstart") != -1; }, 180000ms))
      << oc.log(b);
  ASSERT_EQ(fx.restartProgram(b, "vlexstart"), E_OK);
  EXPECT_TRUE(eventually([&] { return OrvoCluster::ready(fx, b) && opens(b); }, 180000ms))
      << oc.log(b);
  for (int i = 0; i < Nodes; i++)
    EXPECT_EQ(oc.log(i).find("*** Assert"), std::string::npos) << i << "\n" << oc.log(i);
}

}  // namespace

namespace {

// Every node, once fs1 is open for allocation, shows its own inode
// allocation map over the layout's geometry: the same inode count and
// shape on each, and a display of every segment at level 1.
TEST_F(ClusterAllocOpenTest, EveryNodeShowsItsInodeMap) {
  const std::regex shape("total inodes ([0-9]+) nRegions ([0-9]+) nSegmentsPerIRegion ([0-9]+)");
  std::string first;
  for (int i = 0; i < Nodes; i++) keepOpen(i);
  for (int i = 0; i < Nodes; i++) {
    SCOPED_TRACE("node " + std::to_string(i));
    const std::string out = vlexadm(i, {"dump", "ialloc all"});
    ASSERT_NE(out.find("Inode allocation dump for stripe group"), std::string::npos) << out;
    ASSERT_NE(out.find("IAlloc segment status:"), std::string::npos) << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, shape)) << out;
    const long inodes = std::stol(m[1]), regions = std::stol(m[2]), rows = std::stol(m[3]);
    EXPECT_GT(inodes, 0);
    EXPECT_GT(regions, 0);
    EXPECT_GT(rows, 0);
    if (i == 0) first = m[0];
    EXPECT_EQ(m[0], first);
    long segments = 0;
    for (size_t at = out.find("InodeAllocSegment: "); at != std::string::npos;
         at = out.find("InodeAllocSegment: ", at + 1))
      segments++;
    EXPECT_EQ(segments, regions * rows) << out;
  }
}

}  // namespace
