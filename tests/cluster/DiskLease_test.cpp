// Disk leases on real nodes: members renew their lease from the group
// leader, whose own lease comes from its quorum; a member that stops
// renewing is pinged and declared failed, at once when its host is silent,
// and after the most pings when only its daemon is stopped. Writers on both
// sides of a split show that no node writes once the others recover it.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "cluster/ClusterFixture.h"
#include "cluster/RealClusterTest.h"
#include "cluster/WriteJournal.h"
#include "tests/support/Eventually.h"

namespace {

using namespace std::chrono_literals;

// Short leases; a stopped daemon is kept for at most 5 pings of 2 s, and a
// silent host for 4 unanswered ones.
const char* const LeaseCfg =
    "leaseDuration 5\nleaseRecoveryWait 5\npingPeriod 2\ntotalPingTimeout 10\n";

// One node's row in a dump: the columns after the address.
struct Row {
  std::string tr, g, status, pings;
  int fail = -1;
};

std::map<std::string, Row> rows(const std::string& dump) {
  std::map<std::string, Row> out;
  std::istringstream in(dump);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string num, idx, name, ip, flags, join, sgs, word;
    Row r;
    if (!(f >> num >> idx >> name >> ip >> flags >> r.tr >> r.g >> r.status >> join >> r.fail >>
          sgs) ||
        ip.rfind("10.91.", 0) != 0)
      continue;
    while (f >> word)
      if (word.find('/') != std::string::npos) r.pings = word;
    out[ip] = r;
  }
  return out;
}

class DiskLeaseCluster : public RealClusterTest {
 protected:

  void startAll(int n, const std::string& cfg = LeaseCfg, const std::vector<std::string>& env = {}) {
    ASSERT_EQ(fx.start(n), E_OK);
    const std::string list = oc.nodeList(n);
    for (int i = 0; i < n; i++) ASSERT_TRUE(oc.define(i, list, cfg));
    for (int i = 0; i < n; i++) ASSERT_EQ(oc.start(i, false, 120000, env), E_OK) << i;
    for (int i = 0; i < n; i++)
      ASSERT_TRUE(eventually([&] { return OrvoCluster::ready(fx, i); }, 180000ms))
          << "node " << i << "\n" << oc.log(i);
    // Every member holds a lease from the leader.
    for (int i = 0; i < n; i++)
      ASSERT_TRUE(eventually([&] { return oc.liveDump(i).find("sec left (ok)") != std::string::npos; },
                             120000ms))
          << "node " << i << "\n" << oc.liveDump(i) << oc.log(i);
    leader = -1;
    for (int i = 0; i < n && leader < 0; i++)
      if (oc.leads(i)) leader = i;
    ASSERT_GE(leader, 0);
    member = leader == n - 1 ? 0 : n - 1;
  }

  Row leaderRow(int node) { return rows(oc.liveDump(leader))[fx.address(node)]; }

  int leader = -1, member = -1;
};

TEST_F(DiskLeaseCluster, MembersRenewTheirLeaseFromTheLeader) {
  startAll(3);
  const std::string d = oc.liveDump(leader);
  EXPECT_NE(d.find("useDiskLease no, leaseDuration 5 recoveryWait 5 dmsTimeout 3\n"),
            std::string::npos)
      << d;
  EXPECT_NE(d.find("leaseQuorum 2 needRedriveIO 0\n"), std::string::npos) << d;
  EXPECT_NE(d.find("renewalList 1 of 1:"), std::string::npos) << d;
  EXPECT_NE(d.find("ping timeouts: period 2 max missed 4 max sent 5\n"), std::string::npos) << d;
  EXPECT_NE(d.find("-lease-renewals--"), std::string::npos) << d;
  const std::string m = oc.liveDump(member);
  EXPECT_EQ(m.find("-lease-renewals--"), std::string::npos) << m;
  // A lease of 5 s that stays valid for longer than 5 s has been renewed.
  auto obtained = [&] {
    const std::string t = oc.liveDump(member);
    const size_t p = t.find("lastLeaseObtained");
    return p == std::string::npos ? std::string() : t.substr(p, t.find(',', p) - p);
  };
  const std::string first = obtained();
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(eventually([&] { return obtained() != first && !obtained().empty(); }, 60000ms));
}

// The durations a node's dump says it runs: "leaseDuration D recoveryWait
// W dmsTimeout T".
std::string leaseValues(const std::string& dump) {
  const size_t p = dump.find("leaseDuration ");
  return p == std::string::npos ? std::string() : dump.substr(p, dump.find('\n', p) - p);
}

// Each node's file names other lease durations. A member that takes the
// group over runs the group's, and hands those out to the node that joins
// next, not the ones of its own file.
TEST_F(DiskLeaseCluster, AJoinerGetsTheLeaseValuesInForce) {
  ASSERT_EQ(fx.start(3), E_OK);
  const std::string list = oc.nodeList(3);
  for (int i = 0; i < 3; i++)
    ASSERT_TRUE(oc.define(i, list, "leaseDuration " + std::to_string(6 + 2 * i) +
                                       "\nleaseRecoveryWait 5\npingPeriod 2\ntotalPingTimeout 10\n"));
  for (int i = 0; i < 3; i++) ASSERT_EQ(oc.start(i, false), E_OK) << i;
  for (int i = 0; i < 3; i++)
    ASSERT_TRUE(eventually([&] { return OrvoCluster::ready(fx, i); }, 180000ms)) << oc.log(i);
  for (int i = 0; i < 3 && leader < 0; i++)
    if (oc.leads(i)) leader = i;
  ASSERT_GE(leader, 0);
  const std::string inForce = leaseValues(oc.liveDump(leader));
  ASSERT_FALSE(inForce.empty()) << oc.liveDump(leader);
  ASSERT_EQ(fx.killNode(leader), E_OK);
  int next = -1;
  ASSERT_TRUE(eventually([&] {
    for (int i = 0; i < 3; i++)
      if (i != leader && oc.leads(i)) next = i;
    return next >= 0;
  }, 180000ms)) << oc.liveDump((leader + 1) % 3) << oc.liveDump((leader + 2) % 3);
  EXPECT_EQ(leaseValues(oc.liveDump(next)), inForce);
  ASSERT_EQ(fx.restartNode(leader), E_OK);
  ASSERT_TRUE(eventually([&] {
    const std::string d = oc.liveDump(leader);
    return d.find(", joined\n") != std::string::npos && d.find("sec left (ok)") != std::string::npos;
  }, 180000ms)) << oc.liveDump(leader) << oc.log(leader);
  EXPECT_EQ(leaseValues(oc.liveDump(leader)), inForce) << oc.liveDump(next);
}

TEST_F(DiskLeaseCluster, SilentMemberIsPingedAndDeclaredFailed) {
  startAll(3);
  ASSERT_EQ(fx.cutOff(member), E_OK);
  std::string seenPings;
  ASSERT_TRUE(eventually(
      [&] {
        const Row r = leaderRow(member);
        if (!r.pings.empty()) seenPings = r.pings;
        return r.fail >= 1;
      },
      120000ms))
      << oc.liveDump(leader) << oc.log(leader);
  EXPECT_FALSE(seenPings.empty()) << "the leader pinged before it gave up";
  const std::string d = oc.liveDump(leader);
  EXPECT_NE(d.find("nPinging 1"), std::string::npos) << d;
}

TEST_F(DiskLeaseCluster, StoppedDaemonIsKeptWhileItsHostAnswersThenFailed) {
  startAll(3);
  ASSERT_EQ(fx.pauseNode(member), E_OK);
  // Answered pings: none missed, counted sends.
  ASSERT_TRUE(eventually(
      [&] {
        const Row r = leaderRow(member);
        return r.status == "up" && r.pings.rfind("0/", 0) == 0 && r.pings != "0/1";
      },
      120000ms))
      << oc.liveDump(leader) << oc.log(leader);
  ASSERT_TRUE(eventually([&] { return leaderRow(member).fail >= 1; }, 120000ms))
      << oc.liveDump(leader) << oc.log(leader);
  EXPECT_EQ(fx.resumeNode(member), E_OK);
}

TEST_F(DiskLeaseCluster, AdministratorSuspendsResumesAndExpiresTheLease) {
  startAll(3);
  auto adm = [&](const std::string& line, std::string* out = nullptr) {
    return fx.runInNode(member, {std::string(ORVO_BUILD_DIR) + "/cfgmgr/vlexadm/vlexadm", line},
                        out);
  };
  ASSERT_EQ(adm("test lease suspend"), 0);
  std::string d = oc.liveDump(member);
  EXPECT_NE(d.find("holding unlimited lease\nlastLeaseReplyReceived"), std::string::npos) << d;
  EXPECT_NE(d.find("leasing is suspended\n"), std::string::npos) << d;
  ASSERT_EQ(adm("test lease resume 0"), 0);
  EXPECT_TRUE(eventually([&] {
    d = oc.liveDump(member);
    return d.find("sec left (ok)") != std::string::npos &&
           d.find("leasing is suspended") == std::string::npos;
  })) << d;
  ASSERT_EQ(adm("test lease expire all"), 0);
  // The next renewal finds the lease run out.
  EXPECT_TRUE(eventually([&] {
    d = oc.liveDump(member);
    return d.find("nTemporaryLeaseLoss 0") == std::string::npos &&
           d.find("sec left (ok)") != std::string::npos;
  })) << d;
  std::string out;
  adm("test lease expire 7", &out);
  EXPECT_NE(out.find("cluster index 7 is invalid\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Unrecognized"), std::string::npos) << out;
}

TEST_F(DiskLeaseCluster, SwitchingLeasesOnReachesEveryNode) {
  startAll(3);
  const int rc = fx.runInNode(member, {std::string(ORVO_BUILD_DIR) + "/cfgmgr/cmds/zvctl",
                                       "setCfgValue", "useDiskLease", "yes"});
  EXPECT_EQ(rc, 0);
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(eventually([&] {
      return oc.log(i).find("useDiskLease new value: yes\n") != std::string::npos;
    })) << oc.log(i);
    EXPECT_NE(oc.liveDump(i).find("useDiskLease yes,"), std::string::npos) << oc.liveDump(i);
  }
  // A node that joins afterwards takes the group's setting, not its file's.
  ASSERT_EQ(fx.restartNode(member), E_OK);
  ASSERT_TRUE(eventually([&] {
    return fx.runLog(member, "vlexstart").find("vlexd ready") != std::string::npos;
  }, 180000ms)) << fx.runLog(member, "vlexstart");
  EXPECT_TRUE(eventually([&] {
    const std::string d = oc.liveDump(member);
    return d.find("useDiskLease yes,") != std::string::npos &&
           d.find("sec left (ok)") != std::string::npos;
  }, 120000ms)) << oc.liveDump(member);
}

// Nodes with disk writers ("test diskwrite").
class WritingCluster : public DiskLeaseCluster {
 protected:
  NodeWriters writers{fx};
};

// With leases on, each renewal arms the node's dead-man switch in
// vlexkernel; a daemon that stops renewing is fenced when a write is in
// progress, and only noted when none is.
class DeadManSwitch : public WritingCluster {
 protected:
  void SetUp() override {
    WritingCluster::SetUp();
    if (IsSkipped()) return;
    startAll(3, std::string(LeaseCfg) + "useDiskLease yes\n", {heldWrites()});
  }
};

TEST_F(DeadManSwitch, StoppedDaemonWithAWriteInProgressIsKilledAndItsDiskPathClosed) {
  EXPECT_NE(oc.liveDump(member).find("useDiskLease yes"), std::string::npos);
  ASSERT_EQ(writers.start(member, HeldFirst), 0);
  ASSERT_TRUE(eventually([&] { return writers.held(member); })) << oc.log(member);
  const pid_t pid = writers.daemonPid(member);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  // The daemon's pid as its own pid namespace numbers it follows.
  const std::string fenced =
      "vlex: dead-man switch 0 expired with 1 I/Os in progress: disk I/O stopped, daemon ";
  ASSERT_TRUE(eventually([&] { return writers.kernelLog(member).find(fenced) != std::string::npos; },
                         120000ms))
      << writers.kernelLog(member);
  EXPECT_TRUE(eventually(
      [&] {
        const std::string log = oc.log(member);
        return log.find("Killed") != std::string::npos &&
               log.find("vlexd ended with") != std::string::npos;
      },
      60000ms))
      << oc.log(member);
  // The write in progress never reached the disk.
  const std::vector<JournalWrite> w = writers.writes(member);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_FALSE(w[0].done);
  std::ifstream in(writers.data());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.find(" seq "), std::string::npos);
}

TEST_F(DeadManSwitch, StoppedDaemonWithoutIOIsOnlyNoted) {
  const pid_t pid = writers.daemonPid(member);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  ASSERT_TRUE(eventually([&] {
    return writers.kernelLog(member).find("dead-man switch 0 expired with no I/O in progress") !=
           std::string::npos;
  }, 120000ms)) << writers.kernelLog(member);
  EXPECT_EQ(kill(pid, 0), 0) << "the daemon still exists";
  EXPECT_EQ(kill(pid, SIGCONT), 0);
}

// Five nodes split three to two, with a writer on every node: the node
// that led the group is in the minority, or in the majority, where it either
// finds the minority silent or, told at once that its connections to them
// broke, expels them before their leases have run out.
const char* const SplitCfg =
    "useDiskLease yes\nleaseDuration 5\nleaseRecoveryWait 10\npingPeriod 2\n"
    "totalPingTimeout 10\nsendTimeout 2\n";

enum class Split { LeaderInMinority, LeaderInMajority, LeaderExpelsAtOnce };

const char* splitName(Split s) {
  return s == Split::LeaderInMinority   ? "InTheMinority"
         : s == Split::LeaderInMajority ? "InTheMajority"
                                        : "ExpellingAtOnce";
}
void PrintTo(Split s, std::ostream* os) { *os << splitName(s); }

class SplitWriters : public WritingCluster, public testing::WithParamInterface<Split> {};

// Checked at every write, not only at the end: each node of the minority
// wrote nothing after the majority began recovering it, and the one whose
// lease ran out with a write in progress was stopped by its dead-man switch
// before that.
TEST_P(SplitWriters, NoNodeWritesOnceTheMajorityRecoversIt) {
  const bool leaderInMinority = GetParam() == Split::LeaderInMinority;
  startAll(5, SplitCfg, {heldWrites()});
  std::vector<int> minority, majority;
  if (leaderInMinority) minority.push_back(leader);
  for (int i = 0; i < 5; i++)
    if (i != leader && minority.size() < 2) minority.push_back(i);
  for (int i = 0; i < 5; i++)
    if (std::find(minority.begin(), minority.end(), i) == minority.end()) majority.push_back(i);
  const int held = minority[0];
  // Which node saw what, when the majority's recovery never shows.
  const auto everyLog = [&] {
    std::string all;
    for (int i = 0; i < 5; i++) all += "=== node " + fx.hostName(i) + "\n" + oc.log(i);
    return all;
  };
  for (int i = 0; i < 5; i++) {
    ASSERT_EQ(writers.start(i, i == held ? HeldFirst : 10 + 8 * i), 0);
    ASSERT_TRUE(eventually([&] { return i == held ? writers.held(i) : writers.succeeded(i) >= 2; },
                           60000ms))
        << "node " << i << "\n" << oc.log(i);
  }

  const long long cut = nextSecond();
  for (int a : minority)
    for (int b : majority) {
      ASSERT_EQ(fx.cutBetween(a, b), E_OK);
    }
  if (GetParam() == Split::LeaderExpelsAtOnce)
    for (int n : minority) {
      ASSERT_EQ(writers.adm(leader, "test breakconn " + fx.address(n)), 0);
    }
  // When the majority began recovering each node of the minority.
  std::map<int, long long> began;
  ASSERT_TRUE(eventuallyEvery(500ms, [&] {
    for (int n : minority) {
      long long first = -1;
      for (int m : majority) {
        const long long s = recoveryBegan(oc.log(m), fx.hostName(n), cut);
        if (s >= 0 && (first < 0 || s < first)) first = s;
      }
      if (first < 0) return false;
      began[n] = first;
    }
    return true;
  }, 240000ms)) << everyLog();
  // The minority cannot write any more: the held node was stopped, the
  // other's lease ran out (its dead-man switch says so) with no node left to
  // renew it.
  ASSERT_TRUE(eventually([&] { return deadManKill(writers.kernelLog(held)) > 0; }, 120000ms))
      << writers.kernelLog(held) << oc.log(held);
  for (int n : minority) {
    ASSERT_TRUE(eventually([&] {
      return writers.kernelLog(n).find("dead-man switch 0 expired") != std::string::npos;
    }, 120000ms)) << writers.kernelLog(n);
  }

  for (int n : minority) {
    SCOPED_TRACE("node " + fx.hostName(n));
    const long long recovery = began[n] * 1000000000LL;  // the whole second: no later
    const WritesAgainstRecovery r = againstRecovery(writers.writes(n), recovery);
    EXPECT_EQ(r.late, 0) << r.firstLate;
    // Its last lease, and the dead-man grace after it (6 s), had run out.
    EXPECT_GT(recovery, r.leaseEndNs + 6000000000LL) << (recovery - r.leaseEndNs) / 1e9;
    if (n == held) {
      EXPECT_EQ(r.inFlight, 1);
      EXPECT_LT(deadManKill(writers.kernelLog(n)), recovery) << "stopped before its recovery began";
    }
  }
  // The majority goes on writing.
  long long last = 0;
  for (const auto& [n, s] : began) last = std::max(last, s);
  for (int m : majority)
    EXPECT_TRUE(eventually([&] { return writers.wroteAfter(m, (last + 1) * 1000000000LL); }, 60000ms))
        << "node " << m << "\n" << oc.log(m);
}

INSTANTIATE_TEST_SUITE_P(Leader, SplitWriters,
                         testing::Values(Split::LeaderInMinority, Split::LeaderInMajority,
                                         Split::LeaderExpelsAtOnce),
                         [](const testing::TestParamInfo<Split>& p) {
                           return std::string(splitName(p.param));
                         });

}  // namespace
