// A node's log replayed by the file system's manager after the node failed:
// on three nodes with disk leases, a node writes log group 0 of fs1 through
// the log self-test and is killed with -9 once its log has forced sectors on
// the disks. The manager waits for the node's lease, then replays the group
// through the self-test's checking routines, which it traces: what it
// replays is what the log held, record by record, and the replayed log is
// available again.

#include <signal.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "cluster/Fs1ClusterTest.h"
#include "cluster/WriteJournal.h"
#include "log/LogOnDisk.h"
#include "platform/trace/TraceDevice.h"
#include "tests/support/Eventually.h"

namespace {

using namespace std::chrono_literals;
using logtest::DiskReplica;
using logtest::TestRecord;

constexpr int Nodes = 3;
constexpr int LeaseRecoveryWait = 10;
const char* const LeaseCfg =
    "useDiskLease yes\nleaseDuration 5\nleaseRecoveryWait 10\npingPeriod 2\ntotalPingTimeout 10\n";
constexpr uint32_t TraceTestRecord = 0x3C7E0001u;  // the self-test's replayed record

class ClusterLogReplayTest : public Fs1ClusterTest {
 protected:
  void SetUp() override {
    RealClusterTest::SetUp();
    if (IsSkipped()) return;
    startWithFs1(Nodes, 3, LeaseCfg);
  }

  std::string run(int node, const std::vector<std::string>& argv) {
    std::string out;
    EXPECT_EQ(fx.runInNode(node, argv, &out), 0) << out;
    return out;
  }
  std::string adm(int node, const std::string& line) {
    std::vector<std::string> argv = {std::string(ORVO_BUILD_DIR) + "/cfgmgr/vlexadm/vlexadm"};
    std::istringstream words(line);
    for (std::string w; words >> w;) argv.push_back(w);
    return run(node, argv);
  }

  // Log group 0 of the descriptor: its replicas on the disk files, and the
  // command-line form of their addresses.
  void findGroup0() {
    const std::string desc = adm(0, "test readdesc " + disks_[0]);
    const std::regex row("group +0, addr (\\d+):(\\d+),");
    int n = 0;
    for (auto it = std::sregex_iterator(desc.begin(), desc.end(), row);
         it != std::sregex_iterator() && n < 2; ++it, ++n) {
      const int disk = std::stoi((*it)[1].str());
      group0_[n] = DiskReplica{disks_[size_t(disk - 1)], std::stoll((*it)[2].str())};
      where_ += " " + (*it)[1].str() + " " + (*it)[2].str();
    }
    ASSERT_EQ(n, 2) << desc;
  }

  LogFileDescriptor descriptor() {
    LogFileDescriptor d{};
    EXPECT_TRUE(logtest::readDescriptor(group0_[0], &d));
    return d;
  }

  // The test records the manager's replay traced: pass 1 reads the whole
  // log, pass 2 starts again at its tail and applies the complete records.
  std::vector<std::vector<TestRecord>> tracedPasses(int node) {
    std::vector<TraceRecord> recs;
    traceDecodeFile(fx.nodeRoot(node) + "/dev/trace0", &recs);
    const std::regex text("LSN=0x([0-9A-F]+) (?:compound )?p=(-?\\d+) i=(-?\\d+)");
    std::vector<std::vector<TestRecord>> passes;
    uint32_t last = 0;
    for (const TraceRecord& r : recs) {
      std::smatch m;
      if (r.id != TraceTestRecord || !std::regex_search(r.text, m, text)) continue;
      const uint32_t lsn = uint32_t(std::stoul(m[1].str(), nullptr, 16));
      if (passes.empty() || lsn <= last) passes.emplace_back();
      last = lsn;
      passes.back().push_back(TestRecord{lsn, 0, 0, std::stoi(m[2].str()), std::stoi(m[3].str())});
    }
    return passes;
  }

  int managerOf(const std::string& fs) {
    for (int i = 0; i < Nodes; i++)
      if (adm(i, "dump sgmgr").find("\"" + fs + "\" id") != std::string::npos) return i;
    return -1;
  }

  DiskReplica group0_[2];
  std::string where_ = " fs1";
};

TEST_F(ClusterLogReplayTest, TheManagerReplaysAKilledNodesLogAfterItsLease) {
  findGroup0();
  // A command that names fs1 has the configuration manager appoint its
  // manager, which holds fs1 from then on.
  fx.runInNode(0, {std::string(ORVO_BUILD_DIR) + "/cfgmgr/cmds/zvlsdisk", "fs1"});
  int mgr = -1;
  ASSERT_TRUE(eventually([&] { return (mgr = managerOf("fs1")) >= 0; }, 60000ms));
  // The victim neither manages fs1 nor leads the group.
  int victim = -1;
  for (int i = 0; i < Nodes && victim < 0; i++)
    if (i != mgr && !oc.leads(i)) victim = i;
  ASSERT_GE(victim, 0);
  // The manager's replay runs the self-test's routines, which a test run
  // registers; the empty log needs no replay.
  EXPECT_NE(adm(mgr, "test log recover" + where_).find("RC from recovery = 0\n"), std::string::npos);
  adm(mgr, "trace log 4");
  ASSERT_EQ(descriptor().getStatus(), LogAvailable);

  ASSERT_NE(adm(victim, "test openfs fs1").find("openfs fs1: err 0\n"), std::string::npos);
  NodeProgram writer;
  writer.name = "logwriter";
  writer.argv = {std::string(ORVO_BUILD_DIR) + "/cfgmgr/vlexadm/vlexadm", "test", "log", "write"};
  for (std::istringstream w(where_); w;) {
    std::string word;
    if (w >> word) writer.argv.push_back(word);
  }
  writer.argv.push_back("100000000");
  ASSERT_EQ(fx.startProgram(victim, writer), E_OK);
  // Appended and forced: the log names the victim's group and user, and its
  // first sectors are on the disks.
  ASSERT_TRUE(eventually([&] {
    const LogFileDescriptor d = descriptor();
    return d.getStatus() == LogNeedsRecovery && d.getGroup() == 0 &&
           logtest::readTestRecords(group0_).size() > 20;
  }, 120000ms)) << fx.readLog(victim, "logwriter") << oc.log(victim);

  std::string pid;
  ASSERT_EQ(fx.runInNode(victim, {"pidof", "vlexd"}, &pid), 0);
  const long long killed = time(nullptr);
  pid = pid.substr(0, pid.find_first_of(" \n"));
  ASSERT_EQ(fx.runInNode(victim, {"kill", "-9", pid}), 0);
  // What the victim left, once it is gone: nothing writes the log any more.
  ASSERT_TRUE(eventually([&] { return fx.runInNode(victim, {"kill", "-0", pid}) != 0; }));
  const std::vector<TestRecord> left = logtest::readTestRecords(group0_);
  ASSERT_FALSE(left.empty());

  ASSERT_TRUE(eventually([&] { return descriptor().getStatus() == LogAvailable; }, 240000ms))
      << oc.log(mgr);
  // Recovery of the victim began once its lease had run out.
  const long long began = recoveryBegan(oc.log(mgr), fx.hostName(victim), killed);
  ASSERT_GE(began, 0) << oc.log(mgr);
  EXPECT_GE(began, killed + LeaseRecoveryWait - 1);
  EXPECT_TRUE(OrvoCluster::ready(fx, mgr));

  // The replayed state is the forced one: pass 1 read every record the log
  // held, pass 2 applied the complete ones, in order.
  const std::vector<std::vector<TestRecord>> passes = tracedPasses(mgr);
  ASSERT_EQ(passes.size(), 2u) << "one replay of two passes";
  auto asTraced = [](std::vector<TestRecord> recs) {
    for (TestRecord& r : recs) r = TestRecord{int64_t(uint32_t(r.lsn)), 0, 0, r.p, r.i};
    return recs;
  };
  EXPECT_EQ(passes[0], asTraced(left));
  EXPECT_EQ(passes[1], asTraced(logtest::completeRecords(left)));
  // The manager survives with fs1 still managed here.
  EXPECT_EQ(managerOf("fs1"), mgr);
}

}  // namespace
