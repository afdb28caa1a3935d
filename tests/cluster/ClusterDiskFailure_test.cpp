// A disk that fails under a replicated write on one node is marked down in
// the descriptor of every node: the writer reports it to the file system's
// manager, which marks it down, writes the descriptor and sends it to the
// others. Three real nodes on shared disk files; the writes of one sector
// range of disk 1 fail on every node, so only the replica on disk 2 takes a
// write, and a node that reads disk 1 first reads the old contents.

#include <sys/stat.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "cluster/Fs1ClusterTest.h"

namespace {

using namespace std::chrono_literals;

constexpr int Nodes = 3;
// Far past the descriptor, the logs and the maps of the 16 MiB disks.
constexpr long long FailedSector = 32000;

class ClusterDiskFailureTest : public Fs1ClusterTest {
 protected:
  // armed: a node whose daemon also gets ORVO_TEST_FAIL_ALLOC=alloc.
  void start(int armed = -1, const std::string& alloc = "") {
    ASSERT_EQ(fx.start(Nodes), E_OK);
    ASSERT_EQ(oc.addFileSystem("fs1", 3, &disks_), E_OK);
    struct stat st;
    ASSERT_EQ(stat(disks_[0].c_str(), &st), 0);
    const std::string fault = "ORVO_TEST_DISK_FAULT=ioerror write " +
                              std::to_string(FailedSector) + " 8 dev=" +
                              std::to_string(st.st_ino);
    const std::string list = oc.nodeList(Nodes, "quorum,manager");
    for (int i = 0; i < Nodes; i++) {
      ASSERT_TRUE(oc.define(i, list, ""));
      ASSERT_TRUE(oc.defineFileSystem(i, "fs1", disks_));
    }
    for (int i = 0; i < Nodes; i++) {
      std::vector<std::string> env = {fault};
      if (i == armed) env.push_back("ORVO_TEST_FAIL_ALLOC=" + alloc);
      ASSERT_EQ(oc.start(i, false, 120000, env), E_OK);
    }
    for (int i = 0; i < Nodes; i++)
      ASSERT_TRUE(eventually([&] { return OrvoCluster::ready(fx, i); }, 180000ms)) << oc.log(i);
  }

  // The node that says it manages fs1, skip aside; a node whose daemon is
  // gone manages nothing.
  int managerOf(int skip = -1) {
    for (int i = 0; i < Nodes; i++) {
      std::string out;
      if (i != skip &&
          fx.runInNode(i, {std::string(ORVO_BUILD_DIR) + "/cfgmgr/vlexadm/vlexadm", "dump", "sgmgr"},
                       &out) == 0 &&
          out.find("\"fs1\" id") != std::string::npos)
        return i;
    }
    return -1;
  }

  // "D S D S" of the block: disk 1 and disk 2 at the failing sector.
  static std::string block() {
    const std::string s = std::to_string(FailedSector);
    return " 1 " + s + " 2 " + s;
  }
};

TEST_F(ClusterDiskFailureTest, AReplicaWriteThatFailsOnOneNodeMarksTheDiskDownOnEveryNode) {
  ASSERT_NO_FATAL_FAILURE(start());
  // The manager is appointed by the first command that names fs1.
  fx.runInNode(0, {std::string(ORVO_BUILD_DIR) + "/cfgmgr/cmds/zvlsdisk", "fs1"});
  int mgr = -1;
  ASSERT_TRUE(eventually([&] { return (mgr = managerOf()) >= 0; }, 60000ms));
  const int writer = (mgr + 1) % Nodes, reader = (mgr + 2) % Nodes;
  for (int i : {mgr, writer, reader}) {
    const std::string out = vlexadm(i, {"test", "openfs fs1"});
    ASSERT_EQ(out.find("rror"), std::string::npos) << out;
  }
  // Nothing was written there yet: both replicas read as zeros.
  EXPECT_NE(vlexadm(reader, {"test", "repio fs1 read" + block()}).find("rc 0 byte 0\n"),
            std::string::npos);

  const std::string wrote = vlexadm(writer, {"test", "repio fs1 write" + block() + " 9"});
  // One replica written, the other's disk reported down.
  EXPECT_NE(wrote.find("repio write rc 217\n"), std::string::npos) << wrote;

  // The manager wrote the descriptor with disk 1 down...
  const std::string desc = vlexadm(reader, {"test", "readdesc", disks_[1]});
  EXPECT_TRUE(std::regex_search(desc, std::regex(disks_[0] + ":[^\n]*availability Unavailable")))
      << desc;
  // ... and the reader, which had fs1 open, took it: it reads the replica
  // that took the write, not the stale one on disk 1.
  const std::string read = vlexadm(reader, {"test", "repio fs1 read" + block()});
  EXPECT_NE(read.find("repio read rc 0 byte 9\n"), std::string::npos) << read;
  // The manager's own copy has it too.
  const std::string atMgr = vlexadm(mgr, {"test", "repio fs1 read" + block()});
  EXPECT_NE(atMgr.find("repio read rc 0 byte 9\n"), std::string::npos) << atMgr;
  for (int i = 0; i < Nodes; i++)
    EXPECT_EQ(oc.log(i).find("not merged"), std::string::npos) << oc.log(i);
}

// The reader is short of memory for every descriptor update it is sent:
// its k-th update fails its allocation k + 1 (the first fails the first),
// so the manager's sending again of the one update steps through every
// allocation of its merge. Each answer 12 leaves the reader's copy as it
// was, the manager sends it again, and the reader takes it in the end:
// nothing panics, and the reader reads the replica that took the write.
TEST_F(ClusterDiskFailureTest, ANodeShortOfMemoryTakesTheDescriptorWhenItIsSentAgain) {
  // The reader is the node the manager is not: node 0 asks first, and the
  // configuration manager appoints one of the others when node 0 leads.
  constexpr int Armed = 2;
  ASSERT_NO_FATAL_FAILURE(start(Armed, "descupdate 1"));
  fx.runInNode(0, {std::string(ORVO_BUILD_DIR) + "/cfgmgr/cmds/zvlsdisk", "fs1"});
  int mgr = -1;
  ASSERT_TRUE(eventually([&] { return (mgr = managerOf()) >= 0; }, 60000ms));
  if (mgr == Armed) {
    std::string out;
    ASSERT_EQ(fx.runInNode(0, {std::string(ORVO_BUILD_DIR) + "/cfgmgr/cmds/zvchmgr", "fs1",
                               fx.address(0)}, &out), 0) << out;
    ASSERT_TRUE(eventually([&] { return managerOf() == 0; }, 60000ms));
    mgr = 0;
  }
  const int writer = 3 - mgr - Armed;
  for (int i : {mgr, writer, Armed}) {
    const std::string out = vlexadm(i, {"test", "openfs fs1"});
    ASSERT_NE(out.find("openfs fs1: err 0\n"), std::string::npos) << out;
  }
  // A held token keeps fs1 in use, and so open, on the armed node: the
  // update is merged there, not read from the disks at the next open.
  const std::string held = vlexadm(Armed, {"test", "token fs1 9 xw hold"});
  ASSERT_NE(held.find("err 0"), std::string::npos) << held;
  const std::string wrote = vlexadm(writer, {"test", "repio fs1 write" + block() + " 9"});
  EXPECT_NE(wrote.find("repio write rc 217\n"), std::string::npos) << wrote << oc.log(mgr);
  const std::string read = vlexadm(Armed, {"test", "repio fs1 read" + block()});
  EXPECT_NE(read.find("repio read rc 0 byte 9\n"), std::string::npos) << read << oc.log(Armed);
  const std::string log = oc.log(Armed);
  EXPECT_NE(log.find("vlexd test: allocation 1 of descupdate fails"), std::string::npos) << log;
  EXPECT_NE(log.find("vlexd test: allocation 2 of descupdate fails"), std::string::npos) << log;
  EXPECT_NE(log.find("vlexd test: descupdate made "), std::string::npos) << log;
  for (int i = 0; i < Nodes; i++) {
    EXPECT_EQ(oc.log(i).find("did not take descriptor"), std::string::npos) << oc.log(i);
    EXPECT_EQ(oc.log(i).find("not merged"), std::string::npos) << oc.log(i);
    EXPECT_EQ(vlexadm(i, {"dump", "stripe"}).find("State is panicked"), std::string::npos) << i;
  }
}

// How a node leaves the cluster and comes back.
enum class Away { KilledAndRestarted, CutOffAndHealed };

// fs1's manager fails while disk 1 is still up; its successor marks the
// disk down when a write fails on another node, and the failed node, back
// in the cluster, reads the replica that took the write: it opens fs1 from
// the descriptor the successor wrote, not from what it knew before. Cut
// off, its daemon goes on and drops fs1 when it loses its membership.
class ClusterDiskFailureRejoinTest : public ClusterDiskFailureTest,
                                     public testing::WithParamInterface<Away> {};

TEST_P(ClusterDiskFailureRejoinTest, ANodeBackAfterTheDiskWasMarkedDownReadsTheWrittenReplica) {
  ASSERT_NO_FATAL_FAILURE(start());
  fx.runInNode(0, {std::string(ORVO_BUILD_DIR) + "/cfgmgr/cmds/zvlsdisk", "fs1"});
  int mgr = -1;
  ASSERT_TRUE(eventually([&] { return (mgr = managerOf()) >= 0; }, 60000ms));
  // The failing manager does not lead the group.
  if (oc.leads(mgr)) {
    const int next = (mgr + 1) % Nodes;
    std::string out;
    ASSERT_EQ(fx.runInNode(mgr, {std::string(ORVO_BUILD_DIR) + "/cfgmgr/cmds/zvchmgr", "fs1",
                                 fx.address(next)}, &out), 0) << out;
    ASSERT_TRUE(eventually([&] { return managerOf() == next; }, 60000ms));
    mgr = next;
  }
  for (int i = 0; i < Nodes; i++) {
    const std::string out = vlexadm(i, {"test", "openfs fs1"});
    ASSERT_NE(out.find("openfs fs1: err 0\n"), std::string::npos) << out;
  }
  EXPECT_NE(vlexadm(mgr, {"test", "repio fs1 read" + block()}).find("rc 0 byte 0\n"),
            std::string::npos);

  const int readyBefore = oc.readyCount(mgr);
  ASSERT_EQ(GetParam() == Away::KilledAndRestarted ? fx.killNode(mgr) : fx.cutOff(mgr), E_OK);
  std::vector<int> rest;
  for (int i = 0; i < Nodes; i++)
    if (i != mgr) rest.push_back(i);
  for (int i : rest)
    ASSERT_TRUE(eventually([&] { return oc.log(i).find("Recovered 1 nodes.") != std::string::npos; },
                           240000ms))
        << oc.log(i);
  // A command that names fs1 appoints the successor. The node cut off
  // still answers inside its namespace: it is not asked.
  fx.runInNode(rest[0], {std::string(ORVO_BUILD_DIR) + "/cfgmgr/cmds/zvlsdisk", "fs1"});
  int next = -1;
  ASSERT_TRUE(eventually([&] { return (next = managerOf(mgr)) >= 0; }, 60000ms));
  const int writer = next == rest[0] ? rest[1] : rest[0];
  const std::string wrote = vlexadm(writer, {"test", "repio fs1 write" + block() + " 9"});
  ASSERT_NE(wrote.find("repio write rc 217\n"), std::string::npos) << wrote << oc.log(writer);

  ASSERT_EQ(GetParam() == Away::KilledAndRestarted ? fx.restartNode(mgr) : fx.heal(mgr), E_OK);
  ASSERT_TRUE(eventually([&] { return oc.readyCount(mgr) > readyBefore; }, 240000ms)) << oc.log(mgr);
  const std::string opened = vlexadm(mgr, {"test", "openfs fs1"});
  ASSERT_NE(opened.find("openfs fs1: err 0\n"), std::string::npos) << opened << oc.log(mgr);
  const std::string desc = vlexadm(mgr, {"test", "readdesc", disks_[1]});
  EXPECT_TRUE(std::regex_search(desc, std::regex(disks_[0] + ":[^\n]*availability Unavailable")))
      << desc;
  const std::string read = vlexadm(mgr, {"test", "repio fs1 read" + block()});
  EXPECT_NE(read.find("repio read rc 0 byte 9\n"), std::string::npos) << read << oc.log(mgr);
  const std::string atNext = vlexadm(next, {"test", "repio fs1 read" + block()});
  EXPECT_NE(atNext.find("repio read rc 0 byte 9\n"), std::string::npos) << atNext;
  for (int i = 0; i < Nodes; i++)
    EXPECT_EQ(oc.log(i).find("not merged"), std::string::npos) << oc.log(i);
}

INSTANTIATE_TEST_SUITE_P(Away, ClusterDiskFailureRejoinTest,
                         testing::Values(Away::KilledAndRestarted, Away::CutOffAndHealed),
                         [](const testing::TestParamInfo<Away>& i) {
                           return i.param == Away::KilledAndRestarted ? "KilledAndRestarted"
                                                                      : "CutOffAndHealed";
                         });

}  // namespace
