// Fencing on real nodes: when the cluster expels a node, the manager of a
// file system fences it off the file system's disks before it recovers the
// node, and a write the expelled node sends after that never reaches the
// disk file.

#include <gtest/gtest.h>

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

// Whether the fence table beside the disk file marks the node number.
bool fencedIn(const std::string& disk, int node) {
  std::ifstream in(disk + ".fence", std::ios::binary);
  in.seekg(node);
  char b = 0;
  return in.get(b) && b == 1;
}

class ClusterFenceTest : public Fs1ClusterTest {
 protected:
  void SetUp() override {
    RealClusterTest::SetUp();
    if (IsSkipped()) return;
    startWithFs1(Nodes, 3, "pingPeriod 2\ntotalPingTimeout 10\nsendTimeout 2\n");
  }

  std::string adm(int node, const std::string& line) {
    std::string out;
    fx.runInNode(node, {std::string(ORVO_BUILD_DIR) + "/cfgmgr/vlexadm/vlexadm", line}, &out);
    return out;
  }
  // The node that the configuration manager's table names as fs1's manager.
  int managerOf(int leader) {
    const std::string d = adm(leader, "dump cfgmgr");
    std::smatch m;
    if (!std::regex_search(d, m, std::regex("\"fs1\"  id \\S+  cond \\S+  sgiHold \\d+  SG mgr (\\S+)")))
      return -1;
    for (int i = 0; i < Nodes; i++)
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

TEST_F(ClusterFenceTest, AnExpelledNodesLaterWritesNeverReachTheDisk) {
  int leader = -1;
  for (int i = 0; i < Nodes && leader < 0; i++)
    if (oc.leads(i)) leader = i;
  ASSERT_GE(leader, 0);
  // A command that routes to fs1's manager has one appointed; the manager
  // reads the descriptor when it opens the file system.
  fx.runInNode(leader, {std::string(ORVO_BUILD_DIR) + "/cfgmgr/cmds/zvlsdisk", "fs1"});
  int mgr = -1;
  ASSERT_TRUE(eventually([&] { return (mgr = managerOf(leader)) >= 0; }, 60000ms))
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

}  // namespace
