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
  // fs1's disks: with one, every log group has one replica.
  virtual int fsDisks() const { return 3; }
  void SetUp() override {
    RealClusterTest::SetUp();
    if (IsSkipped()) return;
    startWithLaidOutFs1(Nodes, fsDisks(), LeaseCfg);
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
  // command-line form of their addresses (one replica named twice), and
  // where group 1 begins on group 0's first disk.
  void findGroup0() {
    const std::string desc = adm(0, "test readdesc " + disks_[0]);
    const std::regex row("group +(\\d+), addr (\\d+):(\\d+),");
    int n = 0;
    for (auto it = std::sregex_iterator(desc.begin(), desc.end(), row);
         it != std::sregex_iterator(); ++it) {
      const int group = std::stoi((*it)[1].str()), disk = std::stoi((*it)[2].str());
      const DiskReplica r{disks_[size_t(disk - 1)], std::stoll((*it)[3].str())};
      if (group == 1 && n > 0 && r.file == group0_[0].file && group1At_ < 0) group1At_ = r.sector;
      if (group != 0 || n == 2) continue;
      group0_[n++] = r;
      where_ += " " + (*it)[2].str() + " " + (*it)[3].str();
    }
    ASSERT_GE(n, 1) << desc;
    if (n == 1) {
      group0_[1] = group0_[0];
      where_ += where_.substr(where_.find(' ', 1));
    }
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

  // The node's traced replay is the forced state left: pass 1 read every
  // record the log held, pass 2 applied the complete ones, in order.
  void expectReplayed(int node, const std::vector<TestRecord>& left) {
    const std::vector<std::vector<TestRecord>> passes = tracedPasses(node);
    ASSERT_EQ(passes.size(), 2u) << "one replay of two passes";
    auto asTraced = [](std::vector<TestRecord> recs) {
      for (TestRecord& r : recs) r = TestRecord{int64_t(uint32_t(r.lsn)), 0, 0, r.p, r.i};
      return recs;
    };
    EXPECT_EQ(passes[0], asTraced(left));
    EXPECT_EQ(passes[1], asTraced(logtest::completeRecords(left)));
  }

  // The node that says it manages fs; a node whose daemon is gone manages
  // nothing.
  int managerOf(const std::string& fs) {
    for (int i = 0; i < Nodes; i++) {
      std::string out;
      if (fx.runInNode(i, {std::string(ORVO_BUILD_DIR) + "/cfgmgr/vlexadm/vlexadm", "dump", "sgmgr"},
                       &out) != 0)
        continue;
      if (out.find("\"" + fs + "\" id") != std::string::npos) return i;
    }
    return -1;
  }

  // The manager of fs1 once a command named it, and a node that neither
  // manages it nor leads the group.
  void appointManager(int* mgr, int* victim) {
    fx.runInNode(0, {std::string(ORVO_BUILD_DIR) + "/cfgmgr/cmds/zvlsdisk", "fs1"});
    ASSERT_TRUE(eventually([&] { return (*mgr = managerOf("fs1")) >= 0; }, 60000ms));
    *victim = -1;
    for (int i = 0; i < Nodes && *victim < 0; i++)
      if (i != *mgr && !oc.leads(i)) *victim = i;
    ASSERT_GE(*victim, 0);
  }

  // kill -9 of the node's daemon; returns once it is gone, with the time
  // of the kill.
  long long killDaemon(int node) {
    std::string pid;
    EXPECT_EQ(fx.runInNode(node, {"pidof", "vlexd"}, &pid), 0);
    const long long killed = time(nullptr);
    pid = pid.substr(0, pid.find_first_of(" \n"));
    EXPECT_EQ(fx.runInNode(node, {"kill", "-9", pid}), 0);
    EXPECT_TRUE(eventually([&] { return fx.runInNode(node, {"kill", "-0", pid}) != 0; }));
    return killed;
  }

  std::vector<std::string> logCommand(const std::string& cmd) {
    std::vector<std::string> argv = {std::string(ORVO_BUILD_DIR) + "/cfgmgr/vlexadm/vlexadm",
                                     "test", "log", cmd};
    for (std::istringstream w(where_); w;) {
      std::string word;
      if (w >> word) argv.push_back(word);
    }
    return argv;
  }

  // Group 0 found, fs1's manager appointed and the victim chosen; the
  // manager's replay runs the self-test's routines, which a test run
  // registers; the empty log needs no replay.
  void startOnGroup0(int* mgr, int* victim) {
    findGroup0();
    // A command that names fs1 has the configuration manager appoint its
    // manager, which holds fs1 from then on.
    appointManager(mgr, victim);
    if (HasFatalFailure()) return;
    EXPECT_NE(adm(*mgr, "test log recover" + where_).find("RC from recovery = 0\n"),
              std::string::npos);
  }

  // The node writes group 0 through the self-test until its log is
  // appended and forced: the log names the node's group and user, and its
  // first sectors are on the disks.
  void writeGroup0On(int node) {
    ASSERT_NE(adm(node, "test openfs fs1").find("openfs fs1: err 0\n"), std::string::npos);
    NodeProgram writer;
    writer.name = "logwriter";
    writer.argv = logCommand("write");
    writer.argv.push_back("100000000");
    ASSERT_EQ(fx.startProgram(node, writer), E_OK);
    ASSERT_TRUE(eventually([&] {
      const LogFileDescriptor d = descriptor();
      return d.getStatus() == LogNeedsRecovery && d.getGroup() == 0 &&
             logtest::readTestRecords(group0_).size() > 20;
    }, 120000ms)) << fx.readLog(node, "logwriter") << oc.log(node);
  }

  // The victim writes group 0 and is killed with -9; the time of the
  // kill, once it is gone and nothing writes the log any more. The
  // manager traces the log layer, its replay's records too.
  long long victimWritesGroup0AndDies(int* mgr, int* victim) {
    startOnGroup0(mgr, victim);
    if (HasFatalFailure()) return 0;
    adm(*mgr, "trace log 4");
    EXPECT_EQ(descriptor().getStatus(), LogAvailable);
    writeGroup0On(*victim);
    if (HasFatalFailure()) return 0;
    return killDaemon(*victim);
  }

  // A log replica's inode copy overwritten: the replica cannot be read.
  static void spoilInodeCopy(const DiskReplica& r) {
    const int fd = open(r.file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string junk(logtest::DiskSector, '\x5A');
    EXPECT_EQ(pwrite(fd, junk.data(), junk.size(), off_t(r.sector) * logtest::DiskSector),
              ssize_t(junk.size()));
    close(fd);
  }

  DiskReplica group0_[2];
  int64_t group1At_ = -1;
  std::string where_ = " fs1";
};

TEST_F(ClusterLogReplayTest, TheManagerReplaysAKilledNodesLogAfterItsLease) {
  int mgr = -1, victim = -1;
  const long long killed = victimWritesGroup0AndDies(&mgr, &victim);
  if (HasFailure()) return;
  // What the victim left.
  const std::vector<TestRecord> left = logtest::readTestRecords(group0_);
  ASSERT_FALSE(left.empty());

  ASSERT_TRUE(eventually([&] { return descriptor().getStatus() == LogAvailable; }, 240000ms))
      << oc.log(mgr);
  // Recovery of the victim began once its lease had run out.
  const long long began = recoveryBegan(oc.log(mgr), fx.hostName(victim), killed);
  ASSERT_GE(began, 0) << oc.log(mgr);
  EXPECT_GE(began, killed + LeaseRecoveryWait - 1);
  EXPECT_TRUE(OrvoCluster::ready(fx, mgr));

  expectReplayed(mgr, left);
  // The manager survives with fs1 still managed here.
  EXPECT_EQ(managerOf("fs1"), mgr);
}

// A failed node's log whose replicas the manager cannot read: the
// recovery ends with the error, which panics fs1 on the manager, and the
// log still awaits its replay.
TEST_F(ClusterLogReplayTest, AFailedNodesLogThatCannotBeReadEndsTheRecoveryAndStaysMarked) {
  int mgr = -1, victim = -1;
  victimWritesGroup0AndDies(&mgr, &victim);
  if (HasFailure()) return;
  // Both replicas' inode copies overwritten before the lease runs out and
  // the manager looks at the log.
  for (const DiskReplica& r : group0_) spoilInodeCopy(r);
  const std::string panic = "unmounted by the system with return code " +
                            std::to_string(int(E_TOO_MANY_UNAVAIL));
  ASSERT_TRUE(eventually([&] { return oc.log(mgr).find(panic) != std::string::npos; }, 240000ms))
      << oc.log(mgr);
  const LogFileDescriptor d = descriptor();
  EXPECT_EQ(d.getStatus(), LogNeedsRecovery);
  EXPECT_EQ(d.getGroup(), 0);
}

// A failed node's log of which one replica cannot be read: the manager
// replays the other, marks it available and keeps the group, which it
// cannot dissolve; fs1 goes on.
TEST_F(ClusterLogReplayTest, AReplayThatDroppedAnUnreadableReplicaKeepsTheFileSystem) {
  int mgr = -1, victim = -1;
  victimWritesGroup0AndDies(&mgr, &victim);
  if (HasFailure()) return;
  // The second replica's inode copy overwritten before the manager looks.
  spoilInodeCopy(group0_[1]);
  ASSERT_TRUE(eventually([&] { return oc.log(mgr).find("Recovered 1 nodes.\n") != std::string::npos; },
                         240000ms))
      << oc.log(mgr);
  EXPECT_EQ(descriptor().getStatus(), LogAvailable);
  const std::string log = oc.log(mgr);
  EXPECT_EQ(log.find("unmounted by the system"), std::string::npos) << log;
  EXPECT_NE(log.find("Log group 0 of "), std::string::npos) << log;
  EXPECT_TRUE(OrvoCluster::ready(fx, mgr));
  // fs1 still opens on the manager.
  EXPECT_NE(adm(mgr, "test openfs fs1").find("openfs fs1: err 0\n"), std::string::npos);
}

// The manager itself fails with its log awaiting replay. The node appointed
// in its place has never opened fs1; its recovery opens it, fences the
// failed manager off the disks and replays the log before it reports the
// recovery done.
TEST_F(ClusterLogReplayTest, AManagerAppointedAfterTheManagerFailedReplaysItsLog) {
  findGroup0();
  fx.runInNode(0, {std::string(ORVO_BUILD_DIR) + "/cfgmgr/cmds/zvlsdisk", "fs1"});
  int mgr = -1;
  ASSERT_TRUE(eventually([&] { return (mgr = managerOf("fs1")) >= 0; }, 60000ms));
  // The failing manager does not lead the group.
  if (oc.leads(mgr)) {
    const int next = (mgr + 1) % Nodes;
    std::string out;
    ASSERT_EQ(fx.runInNode(mgr, {std::string(ORVO_BUILD_DIR) + "/cfgmgr/cmds/zvchmgr", "fs1",
                                 fx.address(next)}, &out), 0) << out;
    ASSERT_TRUE(eventually([&] { return managerOf("fs1") == next; }, 60000ms));
    mgr = next;
  }
  // Either other node may take over: each registers the self-test's
  // routines and traces them; fs1 is closed again on it when each command
  // ends.
  for (int i = 0; i < Nodes; i++) {
    if (i == mgr) continue;
    ASSERT_NE(adm(i, "test openfs fs1").find("openfs fs1: err 0\n"), std::string::npos);
    const std::string out = adm(i, "test log recover" + where_);
    EXPECT_NE(out.find("RC from recovery = 0\n"), std::string::npos) << i << out << oc.log(i);
    adm(i, "trace log 4");
  }
  ASSERT_EQ(descriptor().getStatus(), LogAvailable);
  writeGroup0On(mgr);
  if (HasFatalFailure()) return;
  killDaemon(mgr);
  if (HasFailure()) return;
  const std::vector<TestRecord> left = logtest::readTestRecords(group0_);
  ASSERT_FALSE(left.empty());

  // The new manager says the recovery is done once it has run it.
  int next = -1;
  ASSERT_TRUE(eventually([&] {
    next = managerOf("fs1");
    return next >= 0 && oc.log(next).find("Recovered 1 nodes.") != std::string::npos;
  }, 240000ms)) << oc.log((mgr + 1) % Nodes) << oc.log((mgr + 2) % Nodes);
  // Recovered means fenced and replayed: the failed manager is off every
  // disk, the log is available again, and what the new manager replayed is
  // what the failed one forced.
  for (const std::string& d : disks_) EXPECT_TRUE(fencedIn(d, mgr + 1)) << d;
  EXPECT_EQ(descriptor().getStatus(), LogAvailable) << oc.log(next);
  expectReplayed(next, left);
  EXPECT_TRUE(OrvoCluster::ready(fx, next));
}

// fs1 on one disk: every log has one replica, whose newest forced sector
// may stand in a slot only.
class ClusterOneReplicaLogTest : public ClusterLogReplayTest {
 protected:
  int fsDisks() const override { return 1; }

  // The log's bytes on its disk, up to where group 1 begins.
  std::string logBytes() {
    std::string out(size_t(group1At_ - group0_[0].sector) * logtest::DiskSector, '\0');
    const int fd = open(group0_[0].file.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pread(fd, out.data(), out.size(), off_t(group0_[0].sector) * logtest::DiskSector),
              ssize_t(out.size()));
    close(fd);
    return out;
  }

  // A slot holds a sector past the tail that is newer than the one at its
  // place: what a replay would copy there.
  bool slotAheadOfItsPlace() {
    LogFileDescriptor d = descriptor();
    if (d.getInUse() <= 0) return false;
    for (int slot = 0; slot < 2; slot++) {
      char s[logtest::DiskSector], p[logtest::DiskSector];
      if (!logtest::readSectorOf(group0_[0], logtest::DescSector + 2 + slot, s)) continue;
      const LogSectorHeader* h = logSectorHeaderAt(s);
      const int64_t lsn = h->sectorLsn.geti();
      if (h->validLen.get() == 0 || lsn < d.getTailLsn() / logtest::DiskSector * logtest::DiskSector)
        continue;
      const int64_t at = logtest::DataSector0 +
                         logDataSectorIndex(lsn, logtest::DiskSector, d.getTailLsn(),
                                            d.getTailOffset(), d.getInUse());
      if (logtest::readSectorOf(group0_[0], at, p) && logSectorHeaderAt(p)->sectorLsn.geti() < lsn)
        return true;
    }
    return false;
  }
};

// A live node's log is never written by the manager's recovery of another
// node: its one replica keeps every byte, slots and places alike.
TEST_F(ClusterOneReplicaLogTest, TheRecoveryOfAnotherNodeLeavesALiveNodesLogAlone) {
  int mgr = -1, victim = -1;
  startOnGroup0(&mgr, &victim);
  if (HasFatalFailure()) return;
  ASSERT_EQ(group0_[0].sector, group0_[1].sector) << "one replica";
  ASSERT_GT(group1At_, group0_[0].sector);
  const int live = 3 - mgr - victim;
  ASSERT_NE(adm(live, "test openfs fs1").find("openfs fs1: err 0\n"), std::string::npos);
  // The live node writes its log until the last force left the newest
  // sector in a slot only; between the rounds it replays its own log.
  bool ahead = false;
  for (int round = 0; round < 30 && !ahead; round++) {
    std::vector<std::string> argv = logCommand("write");
    argv.push_back("60");
    std::string out;
    ASSERT_EQ(fx.runInNode(live, argv, &out), 0) << out;
    ASSERT_NE(out.find("RC from openForAppend = 0\n"), std::string::npos) << out;
    ahead = slotAheadOfItsPlace();
    if (!ahead) run(live, logCommand("recover"));
  }
  ASSERT_TRUE(ahead);
  const LogFileDescriptor before = descriptor();
  ASSERT_EQ(before.getStatus(), LogNeedsRecovery);
  const std::string bytes = logBytes();

  killDaemon(victim);
  if (HasFailure()) return;
  ASSERT_TRUE(eventually([&] { return oc.log(mgr).find("Recovered 1 nodes.\n") != std::string::npos; },
                         240000ms))
      << oc.log(mgr);
  EXPECT_EQ(oc.log(mgr).find("unmounted by the system"), std::string::npos) << oc.log(mgr);
  EXPECT_TRUE(logBytes() == bytes) << "the live node's log was written";
  EXPECT_EQ(descriptor().getStatus(), LogNeedsRecovery);
  // Its own node replays it, as it would after a restart.
  EXPECT_NE(adm(live, "test log recover" + where_).find("RC from recovery = 0\n"), std::string::npos);
}

}  // namespace
