// Fencing on real nodes: when the cluster expels a node, the manager of a
// file system fences it off the file system's disks before it recovers the
// node, and a write the expelled node sends after that never reaches the
// disk file. On network shared disks the fence is the server's: it refuses
// every transfer of a node that the disk's fence table marks, and admits the
// node again when it rejoins.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "cluster/Fs1ClusterTest.h"
#include "cluster/WriteJournal.h"
#include "tests/support/Eventually.h"

namespace {

using namespace std::chrono_literals;

constexpr int Nodes = 3;
// Sectors of the third disk that nothing of the file system uses.
constexpr int WriterFirst = 30000;

// Timeouts short enough that a cut-off node is expelled soon.
const char* const QuickFailure = "pingPeriod 2\ntotalPingTimeout 10\nsendTimeout 2\n";

// What both fixtures read of their nodes and of the writer's sectors of the
// third disk (disks_[2], as the test sees it).
class FenceFs1Test : public Fs1ClusterTest {
 protected:
  std::string adm(int node, const std::string& line) {
    std::string out;
    fx.runInNode(node, {std::string(ORVO_BUILD_DIR) + "/cfgmgr/vlexadm/vlexadm", line}, &out);
    return out;
  }
  // The node that the configuration manager's table names as fs1's manager.
  int managerOf(int leader, int nodes) {
    const std::string d = adm(leader, "dump cfgmgr");
    std::smatch m;
    if (!std::regex_search(d, m, std::regex("\"fs1\"  id \\S+  cond \\S+  sgiHold \\d+  SG mgr (\\S+)")))
      return -1;
    for (int i = 0; i < nodes; i++)
      if (fx.address(i) == m[1].str()) return i;
    return -1;
  }
  // The writer's sectors of the disk as they stand.
  std::string writerSectors() const {
    std::ifstream in(disks_[2], std::ios::binary);
    in.seekg(int64_t{WriterFirst} * 512);
    std::string s(8 * 512, '\0');
    in.read(s.data(), std::streamsize(s.size()));
    return s;
  }
  // The highest sequence number of node's writes in those sectors.
  unsigned long long highestSeqOnDisk(int nodeNumber) const {
    const std::string s = writerSectors();
    unsigned long long best = 0;
    for (int k = 0; k < 8; k++) {
      int n = 0;
      unsigned long long seq = 0;
      if (sscanf(s.c_str() + k * 512, "node %d seq %llu", &n, &seq) == 2 && n == nodeNumber)
        best = std::max(best, seq);
    }
    return best;
  }
};

class ClusterFenceTest : public FenceFs1Test {
 protected:
  void SetUp() override {
    RealClusterTest::SetUp();
    if (IsSkipped()) return;
    startWithFs1(Nodes, 3, QuickFailure);
  }
};

TEST_F(ClusterFenceTest, AnExpelledNodesLaterWritesNeverReachTheDisk) {
  int leader = -1;
  for (int i = 0; i < Nodes && leader < 0; i++)
    if (oc.leads(i)) leader = i;
  ASSERT_GE(leader, 0);
  // A command that routes to fs1's manager has one appointed; the manager
  // reads the descriptor when it opens the file system.
  fx.runInNode(leader, {std::string(ORVO_BUILD_DIR) + "/cfgmgr/cmds/zvlsdisk", "fs1"});
  int mgr = -1;
  ASSERT_TRUE(eventually([&] { return (mgr = managerOf(leader, Nodes)) >= 0; }, 60000ms))
      << adm(leader, "dump cfgmgr");
  ASSERT_NE(adm(mgr, "test openfs fs1").find("openfs fs1: err 0\n"), std::string::npos) << oc.log(mgr);
  int writer = 0;
  while (writer == leader || writer == mgr) writer++;
  const int writerNumber = writer + 1;

  NodeWriters writers(fx);
  const std::string journal = writers.journal(writer);
  ASSERT_NE(adm(writer, "test diskwrite " + disks_[2] + " " + std::to_string(WriterFirst) + " 8 " +
                            journal)
                .find("writing sectors"),
            std::string::npos);
  ASSERT_TRUE(eventually([&] { return writers.succeeded(writer) >= 3; }, 60000ms)) << oc.log(writer);

  // Cut off, and expelled at once by the leader.
  for (int i = 0; i < Nodes; i++) {
    if (i == writer) continue;
    ASSERT_EQ(fx.cutBetween(writer, i), E_OK);
  }
  adm(leader, "test breakconn " + fx.address(writer));
  ASSERT_TRUE(eventually([&] { return fencedIn(disks_[2], writerNumber); }, 180000ms))
      << oc.log(mgr) << oc.log(leader);
  for (const std::string& d : disks_) EXPECT_TRUE(fencedIn(d, writerNumber)) << d;

  // The node keeps writing, and no write of it lands any more.
  const std::string fenced = writerSectors();
  const size_t before = readJournal(journal).size();
  ASSERT_TRUE(eventually([&] {
    const std::vector<JournalWrite> w = readJournal(journal);
    int failed = 0;
    for (size_t k = before; k < w.size(); k++) failed += w[k].done && w[k].rc != E_OK;
    return failed >= 2;
  }, 120000ms)) << oc.log(writer);
  EXPECT_EQ(writerSectors(), fenced);
  unsigned long long lastOk = 0;
  for (const JournalWrite& w : readJournal(journal))
    if (w.done && w.rc == E_OK) lastOk = std::max(lastOk, w.seq);
  EXPECT_LE(highestSeqOnDisk(writerNumber), lastOk);
  EXPECT_GT(highestSeqOnDisk(writerNumber), 0u);
  adm(writer, "test diskwrite stop");
}

// Marks or clears a node's byte of a disk's fence table, as a fence does.
void setFenceByte(const std::string& disk, int node, bool fenced) {
  const int fd = open((disk + ".fence").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  const char b = fenced ? 1 : 0;
  EXPECT_EQ(pwrite(fd, &b, 1, node), 1);
  close(fd);
}

// fs1 on three NSDs that node 0 alone sees and serves; the
// fourth node keeps a majority of quorum nodes up while one is expelled.
class ClusterFenceNsdTest : public FenceFs1Test {
 protected:
  static constexpr int NsdNodes = 4;

  void SetUp() override {
    RealClusterTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(fx.start(NsdNodes), E_OK);
    std::vector<std::string> clauses;
    ASSERT_EQ(oc.addNsdFileSystem("fs1", NsdNodes, 3, {0}, &clauses, &disks_), E_OK);
    // The server's link to each disk file, beside which its fence table lies.
    for (int k = 1; k <= 3; k++)
      tables_.push_back(fx.nodeDir(0) + ClusterFixture::attachedDiskPath("nsd" + std::to_string(k)));
    startNodes(NsdNodes, clauses, QuickFailure);
    ASSERT_TRUE(eventually([&] {
      const std::string d = adm(0, "dump nsd");
      for (int k = 1; k <= 3; k++)
        if (!std::regex_search(d, std::regex("\\n  nsd" + std::to_string(k) + " +[0-9A-F:]+ +active ")))
          return false;
      return true;
    }, 120000ms)) << adm(0, "dump nsd");
  }

  // Starts node's disk writer on nsd3 and waits for its first writes.
  void startWriter(NodeWriters& writers, int node) {
    ASSERT_NE(adm(node, "test diskwrite nsd3 " + std::to_string(WriterFirst) + " 8 " +
                            writers.journal(node))
                  .find("writing sectors"),
              std::string::npos);
    ASSERT_TRUE(eventually([&] { return writers.succeeded(node) >= 3; }, 60000ms)) << oc.log(node);
  }
  // The writes from journal entry `from` on that succeeded (ok) or failed.
  static int doneSince(const std::string& journal, size_t from, bool ok) {
    const std::vector<JournalWrite> w = readJournal(journal);
    int n = 0;
    for (size_t k = from; k < w.size(); k++) n += w[k].done && (w[k].rc == E_OK) == ok;
    return n;
  }

  // Every write of the node that the disk holds was one the server took.
  // The sectors are read first: the writer goes on, and a write that has
  // landed is judged once its journal says how it ended. Writes up to
  // sequence `unknownUpTo` may have been in flight when the node's link was
  // cut: the server may have taken one whose answer was lost.
  void expectOnlyTakenWritesOnDisk(const std::string& journal, int nodeNumber,
                                   unsigned long long unknownUpTo = 0) {
    const std::string s = writerSectors();
    std::vector<unsigned long long> onDisk;
    for (int k = 0; k < 8; k++) {
      int n = 0;
      unsigned long long seq = 0;
      if (sscanf(s.c_str() + k * 512, "node %d seq %llu", &n, &seq) == 2 && n == nodeNumber)
        onDisk.push_back(seq);
    }
    auto ended = [&](unsigned long long seq, const std::vector<JournalWrite>& w) {
      for (const JournalWrite& j : w)
        if (j.seq == seq) return j.done;
      return false;
    };
    std::vector<JournalWrite> w;
    EXPECT_TRUE(eventually([&] {
      w = readJournal(journal);
      for (unsigned long long seq : onDisk)
        if (!ended(seq, w)) return false;
      return true;
    }, 120000ms));
    for (unsigned long long seq : onDisk) {
      if (seq <= unknownUpTo) continue;
      bool taken = false;
      for (const JournalWrite& j : w) taken |= j.seq == seq && j.done && j.rc == E_OK;
      EXPECT_TRUE(taken) << "write " << seq << " landed though it failed";
    }
  }

  std::vector<std::string> tables_;
};

TEST_F(ClusterFenceNsdTest, TheServerRefusesTheTransfersOfANodeTheDiskFences) {
  const int writer = 2;
  NodeWriters writers(fx);
  const std::string journal = writers.journal(writer);
  startWriter(writers, writer);

  setFenceByte(tables_[2], writer + 1, true);
  const size_t before = readJournal(journal).size();
  ASSERT_TRUE(eventually([&] { return doneSince(journal, before, false) >= 2; }, 120000ms)) << oc.log(writer);
  const std::string fenced = writerSectors();
  const size_t fencedAt = readJournal(journal).size();
  ASSERT_TRUE(eventually([&] { return doneSince(journal, fencedAt, false) >= 2; }, 120000ms));
  EXPECT_EQ(writerSectors(), fenced);
  EXPECT_EQ(doneSince(journal, fencedAt, true), 0);
  EXPECT_NE(oc.log(0).find("I/O of node " + fx.address(writer) + " refused: the node is fenced"),
            std::string::npos) << oc.log(0);

  setFenceByte(tables_[2], writer + 1, false);
  const size_t admitted = readJournal(journal).size();
  EXPECT_TRUE(eventually([&] { return doneSince(journal, admitted, true) >= 2; }, 120000ms)) << oc.log(writer);
  expectOnlyTakenWritesOnDisk(journal, writer + 1);
  adm(writer, "test diskwrite stop");
}

TEST_F(ClusterFenceNsdTest, AnExpelledNodeIsFencedAtTheServerAndWritesAgainOnceItRejoins) {
  int leader = -1;
  for (int i = 0; i < NsdNodes && leader < 0; i++)
    if (oc.leads(i)) leader = i;
  ASSERT_GE(leader, 0);
  fx.runInNode(leader, {std::string(ORVO_BUILD_DIR) + "/cfgmgr/cmds/zvlsdisk", "fs1"});
  int mgr = -1;
  ASSERT_TRUE(eventually([&] { return (mgr = managerOf(leader, NsdNodes)) >= 0; }, 60000ms))
      << adm(leader, "dump cfgmgr");
  ASSERT_NE(adm(mgr, "test openfs fs1").find("openfs fs1: err 0\n"), std::string::npos) << oc.log(mgr);
  int writer = 1;
  while (writer == leader || writer == mgr) writer++;
  const int writerNumber = writer + 1;
  NodeWriters writers(fx);
  const std::string journal = writers.journal(writer);
  startWriter(writers, writer);

  ASSERT_EQ(fx.cutOff(writer), E_OK);
  // Writes issued from here on find the link cut; the ones before may have
  // reached the server with their answers lost.
  unsigned long long inFlightAtCut = 0;
  for (const JournalWrite& w : readJournal(journal)) inFlightAtCut = std::max(inFlightAtCut, w.seq);
  adm(leader, "test breakconn " + fx.address(writer));
  for (const std::string& d : tables_)
    ASSERT_TRUE(eventually([&] { return fencedIn(d, writerNumber); }, 180000ms))
        << d << oc.log(mgr) << oc.log(0);

  // Fenced, the node's writes fail and none lands.
  const std::string fenced = writerSectors();
  const size_t fencedAt = readJournal(journal).size();
  ASSERT_TRUE(eventually([&] { return doneSince(journal, fencedAt, false) >= 2; }, 120000ms)) << oc.log(writer);
  EXPECT_EQ(writerSectors(), fenced);

  // Back in the cluster, the server admits it again.
  ASSERT_EQ(fx.heal(writer), E_OK);
  ASSERT_TRUE(eventually([&] { return OrvoCluster::ready(fx, writer); }, 240000ms)) << oc.log(writer);
  for (const std::string& d : tables_)
    EXPECT_TRUE(eventually([&] { return !fencedIn(d, writerNumber); }, 120000ms)) << d << oc.log(0);
  const size_t rejoined = readJournal(journal).size();
  EXPECT_TRUE(eventually([&] { return doneSince(journal, rejoined, true) >= 2; }, 120000ms)) << oc.log(writer);
  expectOnlyTakenWritesOnDisk(journal, writerNumber, inFlightAtCut);
  adm(writer, "test diskwrite stop");
}

// fs1 on three NSDs that nodes 1 (primary) and 2 (backup) serve, a manager
// that serves none, and a fourth node. The primary is no quorum node: it
// never leads, and its death leaves the quorum whole.
class ClusterFenceBackupTest : public FenceFs1Test {
 protected:
  static constexpr int NsdNodes = 4;
  static constexpr int Primary = 1, Backup = 2, Manager = 3, Other = 0;

  void SetUp() override {
    RealClusterTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(fx.start(NsdNodes), E_OK);
    std::vector<std::string> clauses;
    ASSERT_EQ(oc.addNsdFileSystem("fs1", NsdNodes, 3, {Primary, Backup}, &clauses, &disks_), E_OK);
    startNodes(NsdNodes, clauses, QuickFailure, 0, Primary, late_);
  }
  bool opens(int node) {
    return adm(node, "test openfs fs1").find("openfs fs1: err 0\n") != std::string::npos;
  }
  // A node started once the others are ready (-1: none).
  int late_ = -1;
};

// The primary server dies: the manager's recovery cannot ask it, and the
// backup fences the failed node off every disk. Nothing is left unfenced,
// so the recovery succeeds and fs1 stays usable everywhere.
TEST_F(ClusterFenceBackupTest, ADeadPrimaryServerLeavesTheFenceToTheBackup) {
  int leader = -1;
  for (int i = 0; i < NsdNodes && leader < 0; i++)
    if (oc.leads(i)) leader = i;
  ASSERT_GE(leader, 0);
  // The group goes on under the same leader.
  ASSERT_NE(leader, Primary);
  fx.runInNode(Other, {std::string(ORVO_BUILD_DIR) + "/cfgmgr/cmds/zvlsdisk", "fs1"});
  int mgr = -1;
  ASSERT_TRUE(eventually([&] { return (mgr = managerOf(leader, NsdNodes)) >= 0; }, 60000ms))
      << adm(leader, "dump cfgmgr");
  if (mgr != Manager) {
    std::string out;
    ASSERT_EQ(fx.runInNode(mgr, {std::string(ORVO_BUILD_DIR) + "/cfgmgr/cmds/zvchmgr", "fs1",
                                 fx.address(Manager)}, &out), 0) << out;
    ASSERT_TRUE(eventually([&] { return managerOf(leader, NsdNodes) == Manager; }, 60000ms));
  }
  ASSERT_TRUE(opens(Manager)) << oc.log(Manager);
  ASSERT_TRUE(opens(Other)) << oc.log(Other);

  ASSERT_EQ(fx.killNode(Primary), E_OK);
  const std::string recovered = "Recovered 1 nodes.";
  ASSERT_TRUE(eventually([&] { return oc.log(Manager).find(recovered) != std::string::npos; },
                         240000ms)) << oc.log(Manager);
  // The backup's fence tables mark the failed primary.
  for (int k = 1; k <= 3; k++)
    EXPECT_TRUE(fencedIn(fx.nodeDir(Backup) + ClusterFixture::attachedDiskPath("nsd" + std::to_string(k)),
                         Primary + 1)) << k;
  EXPECT_EQ(oc.log(Manager).find("unmounted by the system"), std::string::npos) << oc.log(Manager);
  EXPECT_TRUE(opens(Manager)) << oc.log(Manager);
  EXPECT_TRUE(opens(Other)) << oc.log(Other);
}

// The primary server joins the group after its backup, and the backup, a
// member already, commits that join only once a request of the primary came
// before the commit: the primary, whose join committed first, opens its
// disks meanwhile and tells the backup of each. Held until the backup's
// commit, not dropped, the message is answered, the primary's disks open,
// and the fences that file systems' managers send it are served.
class ClusterFenceLateCommitTest : public ClusterFenceBackupTest {
 protected:
  void SetUp() override {
    late_ = Primary;
    nodeEnv_[Backup] = {"ORVO_TEST_JOIN_COMMIT_WAIT=" + fx.address(Primary)};
    ClusterFenceBackupTest::SetUp();
  }
};

TEST_F(ClusterFenceLateCommitTest, APrimaryJoinedBeforeItsBackupCommitsTheJoinServesTheFence) {
  EXPECT_TRUE(opens(Other)) << oc.log(Primary);
  EXPECT_TRUE(opens(Manager)) << oc.log(Primary);
}

}  // namespace
