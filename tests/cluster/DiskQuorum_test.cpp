// The disk-quorum election on real nodes: tiebreaker disks shared by every
// node and each quorum node's ballot file decide the group leader by Disk
// Paxos; a live leader answers challenges on the disks and keeps the group,
// a silent one is replaced, and of two nodes cut apart exactly one keeps
// quorum.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cfgmgr/cluster/PaxosSector.h"
#include "cluster/ClusterFixture.h"
#include "cluster/RealClusterTest.h"
#include "tests/support/Eventually.h"

namespace {

using namespace std::chrono_literals;

// Short leases. A challenger waits leaseDuration + leaseRecoveryWait (17 s);
// a leader gives up when its answer comes more than that less 10 s after its
// previous check, so the checks (every 2 s) need room for a ballot-file RPC
// to a silent node (sendTimeout 2).
const char* const PaxosCfg =
    "useDiskLease yes\nleaseDuration 5\nleaseRecoveryWait 12\npingPeriod 2\n"
    "totalPingTimeout 10\nsendTimeout 2\n";

constexpr int64_t PaxosFirstSector = 4090;

std::vector<PaxosSector> readSectors(const std::string& path, int64_t first) {
  std::vector<PaxosSector> out;
  char data[PAXOS_DATA_SIZE];
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  if (pread(fd, data, sizeof data, first * PAXOS_SECTOR_SIZE) == ssize_t(sizeof data))
    for (int k = 0; k < PAXOS_VOTERS; k++)
      out.push_back(decodePaxosSector(data + k * PAXOS_SECTOR_SIZE));
  close(fd);
  return out;
}

const PaxosSector* voter(const std::vector<PaxosSector>& s, int nn) {
  for (const PaxosSector& x : s)
    if (x.nn == nn) return &x;
  return nullptr;
}

class DiskQuorumCluster : public RealClusterTest {
 protected:
  // n nodes, `disks` tiebreaker disks with owners 1..n.
  void startAll(int n, int disks = 1, const std::string& extra = "") {
    ASSERT_EQ(fx.start(n), E_OK);
    std::string names;
    for (int d = 0; d < disks; d++) {
      std::string path;
      ASSERT_EQ(oc.addTiebreaker("tb" + std::to_string(d), n, &path), E_OK);
      tiebreakers.push_back(path);
      names += (d > 0 ? ";" : "") + path;
    }
    cfg = std::string(PaxosCfg) + "tiebreakerdisks " + names + "\n" + extra;
    const std::string list = oc.nodeList(n);
    for (int i = 0; i < n; i++) ASSERT_TRUE(oc.define(i, list, cfg));
    for (int i = 0; i < n; i++) ASSERT_EQ(oc.start(i, false), E_OK) << i;
    for (int i = 0; i < n; i++)
      ASSERT_TRUE(eventually([&] { return OrvoCluster::ready(fx, i); }, 180000ms))
          << "node " << i << "\n" << oc.log(i);
    leader = findLeader();
    ASSERT_GE(leader, 0);
  }

  int findLeader() {
    for (int i = 0; i < fx.nodeCount(); i++)
      if (fx.running(i, "vlexstart") && oc.leads(i)) return i;
    return -1;
  }
  std::string ballotFile(int node) const { return fx.nodeRoot(node) + "/var/vlex/gen/BallotFile"; }
  std::vector<PaxosSector> disk(int d = 0) const {
    return readSectors(tiebreakers[size_t(d)], PaxosFirstSector);
  }
  bool holdsQuorum(int node) {
    const std::string d = oc.liveDump(node);
    return d.find("Quorum = 1*, Quorum achieved") != std::string::npos ||
           (d.find("\nGroupleader ") != std::string::npos &&
            d.find("gpdNoQuorum") == std::string::npos);
  }

  std::vector<std::string> tiebreakers;
  std::string cfg;
  int leader = -1;
};

TEST_F(DiskQuorumCluster, FirstElectionOnFreshDisksMakesTheProposerLeader) {
  startAll(2);
  const int nn = leader + 1;
  const std::vector<PaxosSector> s = disk();
  ASSERT_EQ(s.size(), size_t(PAXOS_VOTERS));
  const PaxosSector* mine = voter(s, nn);
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(mine->committed.vote, nn);
  EXPECT_GE(mine->committed.seq, 0);
  const std::string d = oc.liveDump(leader);
  EXPECT_NE(d.find("minQ: nQuorumDisks: 2 files + 1 disks = 3, minQuorumNodes 1\n"),
            std::string::npos)
      << d;
  EXPECT_NE(d.find("pchThread: running 1 StopReq 0 1stIterDone 1\n"), std::string::npos) << d;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

const char* const ChallengeWaitLine = "Waiting for challenge to be responded during disk election";

TEST_F(DiskQuorumCluster, OfTwoNodesCutApartExactlyOneKeepsQuorumEveryTime) {
  startAll(2);
  for (int round = 0; round < 10; round++) {
    SCOPED_TRACE("cut " + std::to_string(round + 1));
    const int other = 1 - leader;
    const size_t challenges = count(oc.log(other), ChallengeWaitLine);
    ASSERT_EQ(fx.cutBetween(0, 1), E_OK);
    bool both = false;
    // The other node loses its lease, challenges the leader on the disk and
    // is answered.
    ASSERT_TRUE(eventuallyEvery(200ms, [&] {
      both = both || (oc.leads(other) && oc.leads(leader));
      return count(oc.log(other), ChallengeWaitLine) > challenges && !oc.leads(other);
    }, 120000ms)) << oc.liveDump(other) << oc.log(other);
    ASSERT_EQ(fx.healBetween(0, 1), E_OK);
    ASSERT_TRUE(eventuallyEvery(200ms, [&] {
      both = both || (oc.leads(other) && oc.leads(leader));
      const std::string d = oc.liveDump(other);
      return d.find(", joined\n") != std::string::npos && d.find("(other node)") != std::string::npos;
    }, 120000ms)) << oc.liveDump(other) << oc.log(other);
    EXPECT_FALSE(both);
    EXPECT_TRUE(oc.leads(leader)) << oc.liveDump(leader);
  }
}

// A leader that stops answering: its host stopped (SIGSTOP) or its
// daemon killed (kill -9).
class SilentLeader : public DiskQuorumCluster, public testing::WithParamInterface<bool> {};

TEST_P(SilentLeader, IsReplacedByTheNextInstanceAndComesBackAsMember) {
  const bool killed = GetParam();
  startAll(2);
  const int old = leader, other = 1 - leader;
  const PaxosSector* was = voter(disk(), old + 1);
  ASSERT_NE(was, nullptr);
  const int instance = was->committed.seq;
  ASSERT_EQ(killed ? fx.killNode(old) : fx.pauseNode(old), E_OK);
  ASSERT_TRUE(eventuallyEvery(200ms, [&] { return oc.leads(other); }, 180000ms))
      << oc.liveDump(other) << oc.log(other);
  // The challenge went unanswered: a newer instance decided the other node.
  const std::vector<PaxosSector> now = disk();
  const PaxosSector* won = voter(now, other + 1);
  ASSERT_NE(won, nullptr);
  EXPECT_EQ(won->committed.vote, other + 1);
  EXPECT_GT(won->committed.seq, instance);
  EXPECT_GE(count(oc.log(other), ChallengeWaitLine), 1u) << oc.log(other);
  // Back again, the old leader sees the newer instance and joins the new one.
  ASSERT_EQ(killed ? fx.restartNode(old) : fx.resumeNode(old), E_OK);
  ASSERT_TRUE(eventuallyEvery(200ms, [&] {
    const std::string d = oc.liveDump(old);
    return d.find(", joined\n") != std::string::npos && d.find("(other node)") != std::string::npos;
  }, 180000ms)) << oc.liveDump(old) << oc.log(old);
  EXPECT_TRUE(oc.leads(other));
}

INSTANTIATE_TEST_SUITE_P(Stopped, SilentLeader, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& p) {
                           return std::string(p.param ? "Killed" : "Paused");
                         });

TEST_F(DiskQuorumCluster, LeaderThatCannotReadADiskQuorumStepsDown) {
  startAll(2);
  const int other = 1 - leader;
  ASSERT_EQ(fx.cutBetween(0, 1), E_OK);
  // The disk loses its sectors: neither node reads a disk quorum now.
  ASSERT_EQ(truncate(tiebreakers[0].c_str(), 0), 0);
  ASSERT_TRUE(eventuallyEvery(200ms, [&] { return !oc.leads(leader); }, 120000ms))
      << oc.liveDump(leader) << oc.log(leader);
  const std::string d = oc.liveDump(leader);
  EXPECT_NE(d.find("gpdNoQuorum"), std::string::npos) << d;
  EXPECT_FALSE(oc.leads(other)) << oc.liveDump(other);
  // A disk prepared again and the network healed: a group again.
  std::string path;
  ASSERT_EQ(unlink(tiebreakers[0].c_str()), 0);
  ASSERT_EQ(oc.addTiebreaker("tb0", 2, &path), E_OK);
  ASSERT_EQ(fx.healBetween(0, 1), E_OK);
  ASSERT_TRUE(eventuallyEvery(200ms, [&] { return findLeader() >= 0; }, 180000ms))
      << oc.liveDump(0) << oc.log(0) << oc.liveDump(1) << oc.log(1);
}

}  // namespace
