// A file system laid out on shared disk files opens on every node of a real
// cluster: each node's daemon finds the descriptor through the disks its
// fsoptions name, by the same paths, and opens every disk. A command that
// names the file system opens it at its manager. One laid out on network
// shared disks that a single node serves opens on the others through the
// NSD client.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

#include "cluster/Fs1ClusterTest.h"
#include "tests/support/Eventually.h"

namespace {

using namespace std::chrono_literals;

constexpr int Nodes = 3;
constexpr int Disks = 3;

class ClusterOpenTest : public Fs1ClusterTest {
 protected:
  void SetUp() override {
    RealClusterTest::SetUp();
    if (IsSkipped()) return;
    startWithFs1(Nodes, Disks);
  }

  // The node opens fs1 and every one of its disks.
  void expectOpen(int node) {
    const std::string out = vlexadm(node, {"test", "openfs", "fs1"});
    EXPECT_NE(out.find("openfs fs1: err 0\n"), std::string::npos) << out << oc.log(node);
    for (int k = 0; k < Disks; k++)
      EXPECT_NE(out.find("  disk " + std::to_string(k + 1) + " " + disks_[size_t(k)] + " open\n"),
                std::string::npos)
          << out;
  }

};

TEST_F(ClusterOpenTest, EveryNodeOpensTheFileSystemAndEachOfItsDisks) {
  for (int i = 0; i < Nodes; i++) {
    SCOPED_TRACE(i);
    expectOpen(i);
    // Open already: the second command finds it so.
    EXPECT_NE(vlexadm(i, {"test", "openfs", "fs1"}).find("openfs fs1: err 0\n"), std::string::npos);
  }
}

// The mapping query of a file that each node reads in turn asks the nodes
// that read it before (the holders of its metanode token): none for the
// first. A node that marks the file mapped answers 1 without asking; the
// others ask it and hear 0, as fs1 is not mounted there (a file of a file
// system that is not mounted is mapped nowhere). Unmarked, it asks again;
// a holder that fails meanwhile counts as not mapping it.
TEST_F(ClusterOpenTest, TheMappingQueryAsksTheFilesHoldersAndSettlesAMappedFileLocally) {
  for (int i = 0; i < Nodes; i++) expectOpen(i);
  auto query = [&](int node, const std::string& mark) {
    return vlexadm(node, {"test", "ismapped fs1 3" + mark});
  };
  for (int i = 0; i < Nodes; i++)
    EXPECT_EQ(query(i, ""), "ismapped 3: err 0 mapped 0 asked " + std::to_string(i) + "\n") << i;
  EXPECT_EQ(query(1, " map"), "ismapped 3: err 0 mapped 1 asked 0\n");
  for (int i : {0, 2}) EXPECT_EQ(query(i, ""), "ismapped 3: err 0 mapped 0 asked 2\n") << i;
  EXPECT_EQ(query(1, ""), "ismapped 3: err 0 mapped 1 asked 0\n") << "the mark stays with the cached file";
  EXPECT_EQ(query(1, " unmap"), "ismapped 3: err 0 mapped 0 asked 2\n");
  for (int i = 0; i < Nodes; i++) EXPECT_EQ(oc.log(i).find("*** Assert"), std::string::npos) << oc.log(i);
  // A holder that fails is not asked or, failing as it is asked, counts
  // as not mapping the file.
  ASSERT_EQ(fx.killNode(2), E_OK);
  const std::string after = query(1, "");
  EXPECT_TRUE(std::regex_match(after, std::regex("ismapped 3: err 0 mapped 0 asked [12]\n"))) << after;
}

// Where fs1 is mounted, a holder that has the file mapped answers the
// query 1, and 0 once it has unmapped it.
TEST_F(ClusterOpenTest, AHolderWithTheFileSystemMountedAnswersThatItMapsTheFile) {
  const std::string point = "/tmp/fs1";
  for (int i : {0, 1}) ASSERT_EQ(mountFs1At(i, point), 0) << oc.log(i);
  auto query = [&](int node, const std::string& mark) {
    return vlexadm(node, {"test", "ismapped fs1 3" + mark});
  };
  // The mounts may have left node 1 a holder already.
  const std::string first = query(0, "");
  EXPECT_TRUE(std::regex_match(first, std::regex("ismapped 3: err 0 mapped 0 asked [01]\n"))) << first;
  EXPECT_EQ(query(1, " map"), "ismapped 3: err 0 mapped 1 asked 0\n");
  EXPECT_EQ(query(0, ""), "ismapped 3: err 0 mapped 1 asked 1\n") << oc.log(0) << oc.log(1);
  EXPECT_EQ(query(1, " unmap"), "ismapped 3: err 0 mapped 0 asked 1\n");
  EXPECT_EQ(query(0, ""), "ismapped 3: err 0 mapped 0 asked 1\n");
  for (int i : {0, 1}) EXPECT_EQ(unmountFs1At(i, point), 0) << oc.log(i);
}

// The command reaches the manager, which opens fs1 before it looks for the
// command's handler (none here: 22); no other node opens it.
TEST_F(ClusterOpenTest, ACommandThatNamesTheFileSystemOpensItAtItsManager) {
  const std::string program = std::string(ORVO_BUILD_DIR) + "/cfgmgr/cmds/zvlsdisk";
  std::string out;
  EXPECT_EQ(fx.runInNode(1, {program, "fs1"}, &out), 22) << out;
  int mgr = -1;
  for (int i = 0; i < Nodes; i++) {
    const std::string d = vlexadm(i, {"dump", "stripe"});
    const bool managing = d.find(" (this node), mgrChangeCount") != std::string::npos;
    if (managing) mgr = i;
    EXPECT_EQ(d.find("  Stripe group is online,") != std::string::npos, managing)
        << "node " << i << "\n" << d;
  }
  ASSERT_NE(mgr, -1);
  expectOpen(mgr);

  // fs2's one disk is missing: its manager cannot read the descriptor, and
  // the command fails with the reason before any handler is looked for.
  for (int i = 0; i < Nodes; i++) {
    std::ofstream f(fx.nodeRoot(i) + "/var/vlex/etc/fsoptions", std::ios::app);
    f << "fs2 rw,disks=/tmp/nosuchdisk:file\n";
  }
  EXPECT_EQ(fx.runInNode(1, {program, "fs2"}, &out), E_IO) << out;
  EXPECT_NE(out.find("Input/output error"), std::string::npos) << out;
}

// A node that still knows the manager fs1 had before it moved sends its
// command there; the old manager hands it back untouched, and the command
// runs at the new manager and says so to its program.
TEST_F(ClusterOpenTest, ACommandSentToAFormerManagerRunsAtTheNewOne) {
  const std::string zvlsdisk = std::string(ORVO_BUILD_DIR) + "/cfgmgr/cmds/zvlsdisk";
  const std::string zvchmgr = std::string(ORVO_BUILD_DIR) + "/cfgmgr/cmds/zvchmgr";
  const std::string unserved = "The zvlsdisk command is not available on this system.\n";
  std::string out;
  ASSERT_EQ(fx.runInNode(0, {zvlsdisk, "fs1"}, &out), 22) << out;
  int mgr = -1;
  for (int i = 0; i < Nodes; i++)
    if (vlexadm(i, {"dump", "stripe"}).find(" (this node), mgrChangeCount") != std::string::npos)
      mgr = i;
  ASSERT_NE(mgr, -1);
  const int asker = (mgr + 1) % Nodes, next = (mgr + 2) % Nodes;
  // The asker learns the manager, which then moves away from it.
  ASSERT_EQ(fx.runInNode(asker, {zvlsdisk, "fs1"}, &out), 22) << out;
  ASSERT_EQ(fx.runInNode(mgr, {zvchmgr, "fs1", fx.address(next)}, &out), 0) << out;
  ASSERT_NE(vlexadm(asker, {"dump", "stripe"}).find("manager is " + fx.address(mgr) + " "),
            std::string::npos)
      << "the asker no longer names the former manager";
  std::string moved;
  EXPECT_EQ(fx.runInNode(asker, {zvlsdisk, "fs1"}, &moved), 22) << moved;
  EXPECT_EQ(moved, unserved);
  EXPECT_NE(vlexadm(next, {"dump", "stripe"}).find("  Stripe group is online,"),
            std::string::npos);
}

// The state dump prints fs1 while commands open it and their last use
// closes it again: it reads the descriptor the open and the cleanup
// replace under their mutexes (a sanitizer build of the daemon reports the
// race otherwise, which the node's log shows).
TEST_F(ClusterOpenTest, TheStateDumpRunsBesideOpensAndClosesOfTheFileSystem) {
  std::atomic<bool> done{false};
  std::atomic<int> dumps{0};
  std::thread dumper([&] {
    while (!done.load()) {
      std::string out;
      if (fx.runInNode(1, {std::string(ORVO_BUILD_DIR) + "/cfgmgr/vlexadm/vlexadm", "dump",
                           "stripe"}, &out) != 0)
        break;
      dumps++;
    }
  });
  for (int k = 0; k < 20; k++) {
    const std::string out = vlexadm(1, {"test", "openfs", "fs1"});
    EXPECT_NE(out.find("openfs fs1: err 0\n"), std::string::npos) << out;
  }
  const int before = dumps.load();
  EXPECT_TRUE(eventually([&] { return dumps.load() > before; }));
  done = true;
  dumper.join();
  EXPECT_GT(dumps.load(), 1);
  EXPECT_NE(vlexadm(1, {"dump", "stripe"}).find("State of StripeGroup \"fs1\""), std::string::npos);
}

TEST_F(ClusterOpenTest, AFileSystemWithoutItsDeviceSpecialFileDoesNotOpen) {
  ASSERT_EQ(unlink((fx.nodeRoot(1) + "/dev/fs1").c_str()), 0);
  const std::string out = vlexadm(1, {"test", "openfs", "fs1"});
  EXPECT_NE(out.find("openfs fs1: err 2\n"), std::string::npos) << out;
  EXPECT_TRUE(eventually([&] { return oc.log(1).find("Unable to find /dev/fs1 device.") != std::string::npos; }))
      << oc.log(1);
  EXPECT_NE(vlexadm(0, {"test", "openfs", "fs1"}).find("openfs fs1: err 0\n"), std::string::npos);
}

// fs1 on three NSDs that node 0 alone sees and serves; the fsoptions name
// them without a driver type, which the NSD configuration makes "nsd".
class ClusterOpenNsdTest : public ClusterOpenTest {
 protected:
  void SetUp() override {
    RealClusterTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(fx.start(Nodes), E_OK);
    std::vector<std::string> clauses, hostPaths;
    ASSERT_EQ(oc.addNsdFileSystem("fs1", Nodes, Disks, {0}, &clauses, &hostPaths), E_OK);
    for (int k = 1; k <= Disks; k++) disks_.push_back("nsd" + std::to_string(k));
    startNodes(Nodes, clauses);
  }

  // Node 0 serves each disk once it has opened it.
  void waitServed() {
    ASSERT_TRUE(eventually([&] {
      const std::string d = vlexadm(0, {"dump", "nsd"});
      for (const std::string& name : disks_)
        if (!std::regex_search(d, std::regex("\\n  " + name + " +[0-9A-F:]+ +active "))) return false;
      return true;
    }, 120000ms)) << vlexadm(0, {"dump", "nsd"});
  }

  // The buffers of a type on the pool's no-steal queue of the node, by its
  // dump's total line; 0 when it has none.
  long noSteal(int node, const std::string& type) {
    const std::string d = vlexadm(node, {"dump", "pgalloc"});
    std::smatch m;
    if (!std::regex_search(d, m, std::regex("\\n  noSteal queue:\\n(?:  0x.*\\n)*  Total: ((?:.*\\n)(?:   +[^ \\n].*\\n)*)")))
      return 0;
    std::smatch n;
    const std::string totals = m[1].str();
    if (!std::regex_search(totals, n, std::regex("  " + type + " \\(([0-9]+)\\)"))) return 0;
    return atol(n[1].str().c_str());
  }
};

TEST_F(ClusterOpenNsdTest, NodesWithoutTheDisksOpenThemThroughTheirServer) {
  EXPECT_NE(fx.runInNode(1, {"/bin/test", "-f", ClusterFixture::attachedDiskPath("nsd1")}), 0);
  ASSERT_NO_FATAL_FAILURE(waitServed());
  for (int i : {1, 2, 0}) {
    SCOPED_TRACE(i);
    expectOpen(i);
  }
}

// The server's transfer buffers are buffers of its page pool, never
// stolen: the four it keeps, of the largest block size, and any it makes
// for one transfer, which go back once it is done. The clients' descriptor
// buffers are their pools' too.
TEST_F(ClusterOpenNsdTest, TheServersAndTheClientsBuffersComeFromTheirPools) {
  ASSERT_NO_FATAL_FAILURE(waitServed());
  EXPECT_EQ(noSteal(0, "data"), 4) << vlexadm(0, {"dump", "pgalloc"});
  for (int i : {1, 2}) {
    SCOPED_TRACE(i);
    expectOpen(i);
    EXPECT_EQ(noSteal(i, "sg desc"), 1) << vlexadm(i, {"dump", "pgalloc"});
    EXPECT_EQ(noSteal(i, "data"), 0);
  }
  EXPECT_EQ(noSteal(0, "data"), 4) << vlexadm(0, {"dump", "pgalloc"});
}

}  // namespace

namespace {

// Three quorum nodes, of which node1 and node2 form the group and node3
// joins it after them: each gets the lowest free node index as it joins.
class ClusterOpenRejoinTest : public Fs1ClusterTest {
 protected:
  void SetUp() override {
    RealClusterTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(fx.start(Nodes), E_OK);
    ASSERT_EQ(oc.addFileSystem("fs1", 2, &disks_), E_OK);
    startNodes(Nodes, disks_, "", 0, -1, 2);
  }
  // fs1's object in the node's daemon: its address and the node address it holds.
  struct Fs1Object {
    std::string at, myAddr;
  };
  Fs1Object fs1Object(int node) {
    const std::string d = vlexadm(node, {"dump", "stripe"});
    std::smatch m;
    Fs1Object o;
    if (std::regex_search(d, m, std::regex("StripeGroup \"fs1\"  @0x([0-9A-F]+)"))) o.at = m[1];
    if (std::regex_search(d, m, std::regex("  homeCluster myAddr \\S+ <(\\d+:\\d+)>"))) o.myAddr = m[1];
    return o;
  }
};

// node3 keeps fs1's object with no use; it loses quorum when node1 and
// node2 go, and forms a new group with node1 when node1 comes back: the
// group gives it another node index.
// The kept object takes the new address at its next use, without being
// made anew, and fs1 opens and serves a token there.
TEST_F(ClusterOpenRejoinTest, AKeptObjectTakesTheNodesNewAddressAfterARejoin) {
  constexpr int Back = 2;
  ASSERT_EQ(nodeId(Back), 2) << vlexadm(Back, {"dump", "cfgmgr"});
  std::string out = vlexadm(Back, {"test", "openfs", "fs1"});
  ASSERT_NE(out.find("openfs fs1: err 0\n"), std::string::npos) << out << oc.log(Back);
  const Fs1Object before = fs1Object(Back);
  ASSERT_FALSE(before.at.empty()) << vlexadm(Back, {"dump", "stripe"});
  EXPECT_EQ(before.myAddr, "0:2");

  ASSERT_EQ(fx.killNode(1), E_OK);
  ASSERT_EQ(fx.killNode(0), E_OK);
  ASSERT_TRUE(eventually([&] {
    return oc.log(Back).find("Lost membership in cluster") != std::string::npos;
  }, 240000ms)) << oc.log(Back);
  const int readyBefore = oc.readyCount(0);
  ASSERT_EQ(fx.restartNode(0), E_OK);
  ASSERT_TRUE(eventually([&] { return oc.readyCount(0) > readyBefore; }, 240000ms)) << oc.log(0);
  int now = -1;
  ASSERT_TRUE(eventually([&] {
    now = nodeId(Back);
    return now == 0 || now == 1;
  }, 240000ms)) << vlexadm(Back, {"dump", "cfgmgr"}) << oc.log(Back);

  out = vlexadm(Back, {"test", "openfs", "fs1"});
  EXPECT_NE(out.find("openfs fs1: err 0\n"), std::string::npos) << out << oc.log(Back);
  const Fs1Object after = fs1Object(Back);
  EXPECT_EQ(after.at, before.at) << "the kept object, not a new one";
  EXPECT_EQ(after.myAddr, "0:" + std::to_string(now));
  EXPECT_EQ(oc.log(Back).find("address changed"), std::string::npos) << oc.log(Back);
  out = vlexadm(Back, {"test", "token", "fs1 9 xw once"});
  EXPECT_NE(out.find("token fs1 9 xw once: err 0\n"), std::string::npos) << out << oc.log(Back);
}

}  // namespace
