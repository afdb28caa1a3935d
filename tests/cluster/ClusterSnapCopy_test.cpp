// Inode blocks copied into fs1's snapshots across three real daemons: a
// node that is not fs1's manager asks the manager (message 5), which copies
// the block and sends the new pointer to every node, so that each node's
// cached snapshot inode file names the same new block; and when the
// manager is killed as a node asks, the request goes to the next manager.
// A file's inode copied before its change on a node that is not the
// manager is copied the same way.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "cluster/Fs1ClusterTest.h"
#include "tests/support/Eventually.h"

namespace {

using namespace std::chrono_literals;

constexpr int Nodes = 3;
constexpr int Disks = 3;

class ClusterSnapCopyTest : public Fs1ClusterTest {
 protected:
  void SetUp() override {
    RealClusterTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(fx.start(Nodes), E_OK);
    ASSERT_EQ(oc.addFileSystem("fs1", Disks, &disks_, 16u << 20, {"-s"}), E_OK);
    ASSERT_NO_FATAL_FAILURE(startNodes(Nodes, disks_));
    holdAndOpenFs1(Nodes);
  }
  std::string llfile(int node, const std::string& ops) {
    return vlexadm(node, {"test", "llfile fs1 9 " + ops});
  }
  // Node's view of snapshot 2's block of inode ("NULL" for none, "?" when
  // the line is missing).
  std::string addrOf(int node, int inode) {
    const std::string op = "snapaddr 2 " + std::to_string(inode);
    const std::string out = llfile(node, op);
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(op + ": err \\d+ ([^\n]*)\n"))) return "?";
    return m[1].str();
  }
};

TEST_F(ClusterSnapCopyTest, ACopyAskedByAnotherNodeIsMadeByTheManagerAndSeenEverywhere) {
  const int mgr = fs1Manager(Nodes);
  ASSERT_GE(mgr, 0);
  const int asker = (mgr + 1) % Nodes;
  for (int i = 0; i < Nodes; i++) ASSERT_EQ(addrOf(i, 600), "NULL") << i;
  const std::string out = llfile(asker, "snapcopy 600");
  ASSERT_NE(out.find("snapcopy 600: err 0\n"), std::string::npos) << out << oc.log(mgr);
  const std::string copied = addrOf(mgr, 600);
  EXPECT_NE(copied, "NULL");
  EXPECT_NE(copied, "?");
  for (int i = 0; i < Nodes; i++) EXPECT_EQ(addrOf(i, 600), copied) << "node " << i;
  // Asked again, the block is there: nothing changes.
  EXPECT_NE(llfile(asker, "snapcopy 600").find("snapcopy 600: err 0\n"), std::string::npos);
  EXPECT_EQ(addrOf(asker, 600), copied);
  // The manager's check for a node.
  const std::string check = llfile(asker, "snapcheck 2 600 snapcheck 1 600 snapcheck 1 5000");
  // An inode past the inode file is refused: no node asks for it.
  for (const char* l : {"snapcheck 2 600: err 0\n", "snapcheck 1 600: err 238\n",
                        "snapcheck 1 5000: err 22\n"})
    EXPECT_NE(check.find(l), std::string::npos) << check;
  // A move asked by a node: the block goes to snapshot 1 on every node.
  EXPECT_NE(llfile(asker, "snapmove 2 600").find("snapmove 2 600: err 0\n"), std::string::npos);
  for (int i = 0; i < Nodes; i++) {
    EXPECT_EQ(addrOf(i, 600), "NULL") << i;
    EXPECT_NE(llfile(i, "snapaddr 1 600").find("snapaddr 1 600: err 0 " + copied + "\n"),
              std::string::npos)
        << i;
  }
  for (int i = 0; i < Nodes; i++) {
    EXPECT_EQ(oc.log(i).find("*** Assert"), std::string::npos) << oc.log(i);
    EXPECT_EQ(oc.log(i).find("anic"), std::string::npos) << oc.log(i);
  }
}

// A file's inode made sure of in the newest snapshot before it changes, on
// a node that is not the manager: the node finds the block missing and the
// manager copies it; asked again, the node finds it there.
TEST_F(ClusterSnapCopyTest, AnInodeCopiedBeforeItsChangeOnAnotherNodeIsCopiedByTheManager) {
  const int mgr = fs1Manager(Nodes);
  ASSERT_GE(mgr, 0);
  const int asker = (mgr + 1) % Nodes;
  const std::string made = vlexadm(mgr, {"test", "snapdata fs1 700 new file"});
  ASSERT_NE(made.find("new file: err 0\n"), std::string::npos) << made << oc.log(mgr);
  ASSERT_EQ(addrOf(asker, 700), "NULL");
  const std::string out = vlexadm(asker, {"test", "snapdata fs1 700 inoverify 0 inocopy 0 inoverify 0"});
  for (const char* l : {"inoverify 0: copied -?\\d+ valid 0 err 238\n", "inocopy 0: copied 2 valid 1 err 0\n",
                        "inoverify 0: copied 2 valid 1 err 0\n"})
    EXPECT_TRUE(std::regex_search(out, std::regex(l))) << l << " in\n" << out << oc.log(asker);
  const std::string copied = addrOf(mgr, 700);
  EXPECT_NE(copied, "NULL");
  EXPECT_NE(copied, "?");
  for (int i = 0; i < Nodes; i++) EXPECT_EQ(addrOf(i, 700), copied) << "node " << i;
  for (int i = 0; i < Nodes; i++) EXPECT_EQ(oc.log(i).find("*** Assert"), std::string::npos) << oc.log(i);
}

TEST_F(ClusterSnapCopyTest, ACopyAskedOfAKilledManagerIsMadeByTheNextOne) {
  const int mgr = fs1Manager(Nodes);
  ASSERT_GE(mgr, 0);
  const int asker = (mgr + 1) % Nodes, third = (mgr + 2) % Nodes;
  // The asker still names the killed node as fs1's manager when it asks.
  ASSERT_EQ(fx.killNode(mgr), E_OK);
  const std::string out = llfile(asker, "snapcopy 900");
  ASSERT_NE(out.find("snapcopy 900: err 0\n"), std::string::npos) << out << oc.log(asker);
  int next = -1;
  for (int i : {asker, third})
    if (vlexadm(i, {"dump", "stripe"}).find(" (this node), mgrChangeCount") != std::string::npos)
      next = i;
  ASSERT_GE(next, 0);
  const std::string copied = addrOf(next, 900);
  EXPECT_NE(copied, "NULL");
  EXPECT_NE(copied, "?");
  EXPECT_EQ(addrOf(asker, 900), copied);
  EXPECT_EQ(addrOf(third, 900), copied);
  for (int i : {asker, third})
    EXPECT_EQ(oc.log(i).find("*** Assert"), std::string::npos) << oc.log(i);
}

// With the manager and the third node killed, the asker loses quorum and
// its fs1 panics: the request ends with that instead of waiting for a
// manager that cannot come. A console that finds fs1 panicked already
// ends with the same error before it asks.
TEST_F(ClusterSnapCopyTest, ARequestEndsWhenTheAskersFileSystemPanics) {
  const int mgr = fs1Manager(Nodes);
  ASSERT_GE(mgr, 0);
  const int asker = (mgr + 1) % Nodes, third = (mgr + 2) % Nodes;
  ASSERT_EQ(fx.killNode(mgr), E_OK);
  ASSERT_EQ(fx.killNode(third), E_OK);
  const std::string out = llfile(asker, "snapcopy 900");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("(snapcopy 900|llfile fs1): err (\\d+)\n")))
      << out;
  EXPECT_TRUE(m[2].str() == "666" || m[2].str() == "212") << out;
  EXPECT_EQ(oc.log(asker).find("*** Assert"), std::string::npos) << oc.log(asker);
}

// A peer's copy request whose copy cannot open the older snapshot's inode
// file (fs1's older snapshot names none) is answered with 228, and fs1 goes
// on on the manager: no panic, the other requests served.
class ClusterSnapCopyPeerTest : public Fs1ClusterTest {
 protected:
  static constexpr int Peer = Nodes;
  void SetUp() override {
    RealClusterTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(startWithFs1AndAPeer(Nodes, Disks, {"-S"}));
    holdAndOpenFs1(Nodes);
  }
  std::string llfile(int node, const std::string& ops) {
    return vlexadm(node, {"test", "llfile fs1 9 " + ops});
  }
};

TEST_F(ClusterSnapCopyPeerTest, ACopyThatCannotOpenTheOlderSnapshotIsAnsweredAndKeepsFs1) {
  const int mgr = fs1Manager(Nodes);
  ASSERT_GE(mgr, 0);
  const std::string out = runFs1Steps(Nodes, Peer, mgr, {"llcopyolder", "llcopy"});
  EXPECT_NE(out.find("llcopyolder:" + fsId_ + ": error 228\n"), std::string::npos) << out << oc.log(mgr);
  EXPECT_NE(out.find("llcopy:" + fsId_ + ": reply -1\n"), std::string::npos) << out << oc.log(mgr);
  for (int i = 0; i < Nodes; i++) {
    EXPECT_EQ(oc.log(i).find("*** Assert"), std::string::npos) << oc.log(i);
    EXPECT_EQ(oc.log(i).find("anic"), std::string::npos) << oc.log(i);
  }
  EXPECT_NE(vlexadm(mgr, {"test", "openfs", "fs1"}).find("openfs fs1: err 0\n"), std::string::npos);
  // The manager still copies for the nodes.
  EXPECT_NE(llfile((mgr + 1) % Nodes, "snapcopy 900").find("snapcopy 900: err 0\n"), std::string::npos);
}

}  // namespace
