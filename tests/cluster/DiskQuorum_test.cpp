// The disk-quorum election on real nodes: tiebreaker disks shared by every
// node and each quorum node's ballot file decide the group leader by Disk
// Paxos; a live leader answers challenges on the disks and keeps the group,
// a silent one is replaced, and of two nodes cut apart exactly one keeps
// quorum, and the other writes nothing once the first recovers it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cfgmgr/cluster/PaxosSector.h"
#include "cluster/ClusterFixture.h"
#include "cluster/HostileRun.h"
#include "cluster/RealClusterTest.h"
#include "cluster/WriteJournal.h"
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

// The sector of node number nn, by value (the vector is often a temporary).
std::optional<PaxosSector> voter(const std::vector<PaxosSector>& s, int nn) {
  for (const PaxosSector& x : s)
    if (x.nn == nn) return x;
  return std::nullopt;
}

class DiskQuorumCluster : public RealClusterTest {
 protected:
  // n nodes defined, `disks` tiebreaker disks whose sectors belong to node
  // numbers 1..owners (all nodes by default); nothing started.
  void prepare(int n, int disks = 1, int owners = -1) {
    ASSERT_EQ(fx.start(n), E_OK);
    std::string names;
    for (int d = 0; d < disks; d++) {
      std::string path;
      ASSERT_EQ(oc.addTiebreaker("tb" + std::to_string(d), owners < 0 ? n : owners, &path), E_OK);
      tiebreakers.push_back(path);
      names += (d > 0 ? ";" : "") + path;
    }
    cfg = std::string(PaxosCfg) + "tiebreakerdisks " + names + "\n";
    const std::string list = oc.nodeList(n);
    for (int i = 0; i < n; i++) ASSERT_TRUE(oc.define(i, list, cfg));
  }
  void launch(int i, const std::vector<std::string>& env = {}) {
    ASSERT_EQ(oc.start(i, false, 120000, env), E_OK) << i;
  }
  void waitReady(int i) {
    ASSERT_TRUE(eventually([&] { return OrvoCluster::ready(fx, i); }, 180000ms))
        << "node " << i << "\n" << oc.log(i);
  }
  void startAll(int n, int disks = 1) {
    prepare(n, disks);
    for (int i = 0; i < n; i++) launch(i);
    for (int i = 0; i < n; i++) waitReady(i);
    leader = findLeader();
    ASSERT_GE(leader, 0);
  }
  // Joined under another node's lead.
  bool member(int node) {
    const std::string d = oc.liveDump(node);
    return d.find(", joined\n") != std::string::npos && d.find("(other node)") != std::string::npos;
  }
  std::vector<PaxosSector> ballots(int node) const { return readSectors(ballotFile(node), 0); }
  std::string zvctl(int node, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"env", "ORVO_ROOT=" + fx.nodeRoot(node),
                                     std::string(ORVO_BUILD_DIR) + "/cfgmgr/cmds/zvctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    const int rc = fx.runInNode(node, argv, &out);
    return std::to_string(rc) + ": " + out;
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

  std::vector<std::string> tiebreakers;
  std::string cfg;
  int leader = -1;
};

TEST_F(DiskQuorumCluster, FirstElectionOnFreshDisksMakesTheProposerLeader) {
  startAll(2);
  const int nn = leader + 1;
  const std::vector<PaxosSector> s = disk();
  ASSERT_EQ(s.size(), size_t(PAXOS_VOTERS));
  const std::optional<PaxosSector> mine = voter(s, nn);
  ASSERT_TRUE(mine.has_value());
  // Instance 0 decided the proposer; the election then ran its own
  // instance 1, which decided it again.
  EXPECT_EQ(mine->committed.vote, nn);
  EXPECT_EQ(mine->committed.seq, 1);
  const std::string d = oc.liveDump(leader);
  EXPECT_NE(d.find("minQ: nQuorumDisks: 2 files + 1 disks = 3, minQuorumNodes 1\n"),
            std::string::npos)
      << d;
  EXPECT_NE(d.find("pchThread: running 1 StopReq 0 1stIterDone 1\n"), std::string::npos) << d;
  const std::string q = zvctl(leader, {"quorumstate"});
  EXPECT_NE(q.find("1*:2:2:Active\n"), std::string::npos) << q;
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
      return member(other);
    }, 120000ms)) << oc.liveDump(other) << oc.log(other);
    EXPECT_FALSE(both);
    EXPECT_TRUE(oc.leads(leader)) << oc.liveDump(leader);
  }
}

// The leader alone holds its group on the disks, which zvctl and the
// console's dump report as the quorum state, not the one quorum node of two.
TEST_F(DiskQuorumCluster, ALeaderAloneOnDiskQuorumReportsItsQuorumActive) {
  startAll(2);
  ASSERT_EQ(fx.killNode(1 - leader), E_OK);
  std::string out;
  EXPECT_TRUE(eventuallyEvery(200ms, [&] {
    out = zvctl(leader, {"quorumState"});
    return out == "0: 1*:1:2:Active\n";
  }, 120000ms)) << out << oc.liveDump(leader);
  std::string dump;
  const std::string vlexadm = std::string(ORVO_BUILD_DIR) + "/cfgmgr/vlexadm/vlexadm";
  fx.runInNode(leader, {"env", "ORVO_ROOT=" + fx.nodeRoot(leader), vlexadm, "dump", "quorumState"},
               &dump);
  EXPECT_EQ(dump, "DiskQuorum: Active\n");
}

// A leader that stops answering: its host stopped (SIGSTOP) or its
// daemon killed (kill -9).
class SilentLeader : public DiskQuorumCluster, public testing::WithParamInterface<bool> {};

TEST_P(SilentLeader, IsReplacedByTheNextInstanceAndComesBackAsMember) {
  const bool killed = GetParam();
  startAll(2);
  const int old = leader, other = 1 - leader;
  const std::optional<PaxosSector> was = voter(disk(), old + 1);
  ASSERT_TRUE(was.has_value());
  const int instance = was->committed.seq;
  ASSERT_EQ(killed ? fx.killNode(old) : fx.pauseNode(old), E_OK);
  ASSERT_TRUE(eventuallyEvery(200ms, [&] { return oc.leads(other); }, 180000ms))
      << oc.liveDump(other) << oc.log(other);
  // The challenge went unanswered: a newer instance decided the other node.
  const std::vector<PaxosSector> now = disk();
  const std::optional<PaxosSector> won = voter(now, other + 1);
  ASSERT_TRUE(won.has_value());
  EXPECT_EQ(won->committed.vote, other + 1);
  EXPECT_GT(won->committed.seq, instance);
  EXPECT_GE(count(oc.log(other), ChallengeWaitLine), 1u) << oc.log(other);
  // Back again, the old leader sees the newer instance and joins the new one.
  ASSERT_EQ(killed ? fx.restartNode(old) : fx.resumeNode(old), E_OK);
  ASSERT_TRUE(eventuallyEvery(200ms, [&] { return member(old); }, 180000ms)) << oc.liveDump(old) << oc.log(old);
  EXPECT_TRUE(oc.leads(other));
}

INSTANTIATE_TEST_SUITE_P(Stopped, SilentLeader, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& p) {
                           return std::string(p.param ? "Killed" : "Paused");
                         });

TEST_F(DiskQuorumCluster, LeaderShutDownInOrderGivesUpLeadershipOnTheDisks) {
  startAll(2);
  const int old = leader, other = 1 - leader;
  // The other node may have challenged the leader as it joined.
  const size_t challenges = count(oc.log(other), ChallengeWaitLine);
  ASSERT_EQ(fx.signalProgram(old, "vlexstart", SIGTERM), E_OK);
  ASSERT_TRUE(eventuallyEvery(200ms, [&] { return oc.leads(other); }, 180000ms))
      << oc.liveDump(other) << oc.log(other);
  // The old leader decided an instance with no leader before it went, so
  // the other node had no one to challenge.
  const std::optional<PaxosSector> gone = voter(disk(), old + 1);
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->committed.vote, -1);
  EXPECT_EQ(count(oc.log(other), ChallengeWaitLine), challenges) << oc.log(other);
}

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

TEST_F(DiskQuorumCluster, BallotFilesHoldEveryQuorumNodeAndAreWrittenFromOtherNodes) {
  startAll(3);
  // The leader's vote in its own file, written locally.
  const std::optional<PaxosSector> own = voter(ballots(leader), leader + 1);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->committed.vote, leader + 1);
  // Without the leader the next election runs among the two others: the
  // new leader's ballot reaches the third node's file over the network.
  const int old = leader;
  ASSERT_EQ(fx.killNode(old), E_OK);
  int next = -1;
  ASSERT_TRUE(eventuallyEvery(200ms, [&] { return (next = findLeader()) >= 0; }, 180000ms))
      << oc.liveDump((old + 1) % 3) << oc.log((old + 1) % 3);
  const int third = 3 - old - next;
  const std::optional<PaxosSector> remote = voter(ballots(third), next + 1);
  ASSERT_TRUE(remote.has_value());
  EXPECT_EQ(remote->committed.vote, next + 1);
  EXPECT_GT(remote->committed.seq, own->committed.seq);
  const std::optional<PaxosSector> local = voter(ballots(next), next + 1);
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->committed.seq, remote->committed.seq);
  // Every file that an election read holds a sector for each quorum node.
  for (int i = 0; i < 3; i++) {
    struct stat st;
    ASSERT_EQ(stat(ballotFile(i).c_str(), &st), 0) << i;
    EXPECT_EQ(st.st_size, PAXOS_DATA_SIZE) << i;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << i;
    const std::vector<PaxosSector> b = ballots(i);
    ASSERT_EQ(b.size(), size_t(PAXOS_VOTERS));
    for (int k = 0; k < PAXOS_VOTERS; k++) {
      EXPECT_EQ(b[size_t(k)].magic, PAXOS_MAGIC) << i << " " << k;
      EXPECT_EQ(b[size_t(k)].nn, k < 3 ? k + 1 : -1) << i << " " << k;
    }
  }
}

// The group's messages carry the disk election's ballot, which names the
// decided leader. A node that has no leader yet (it owns no sector on the
// disk, so cannot lead) takes a join from no node: a listed node that is
// down sends one with a ballot that names no node, and is refused. Once the
// disk's owner leads, the node's ballot is <1:instance>.
TEST_F(DiskQuorumCluster, AJoinIsTakenOnlyFromTheLeaderItsBallotNames) {
  prepare(3, 1, 1);
  const int waiting = 1, impostor = 2;
  launch(waiting);
  ASSERT_TRUE(eventually([&] {
    return oc.liveDump(waiting).find("not yet joined") != std::string::npos;
  }, 120000ms)) << oc.liveDump(waiting) << oc.log(waiting);
  const std::vector<std::string> argv = {
      std::string(ORVO_BUILD_DIR) + "/tests/cluster/hostilepeer", fx.address(waiting),
      fx.address(impostor), "4242", std::to_string(impostor + 1), std::to_string(impostor),
      "0", "0", "-1", "0", "--steps", "join0"};
  std::string out;
  ASSERT_EQ(fx.runInNode(impostor, argv, &out, 600000), 0) << out;
  EXPECT_NE(out.find("join0: error 231\n"), std::string::npos) << out << oc.liveDump(waiting);
  EXPECT_EQ(oc.liveDump(waiting).find("Groupleader " + fx.address(impostor)), std::string::npos)
      << oc.liveDump(waiting);
  launch(0);
  waitReady(0);
  waitReady(waiting);
  unsigned hi = 0, lo = 0, seq = 0;
  int num = -1;
  ASSERT_TRUE(eventually([&] { return hostileGroupOf(oc, waiting, &hi, &lo, &num, &seq); },
                         60000ms)) << oc.dump(waiting);
  EXPECT_EQ(num, 1) << oc.dump(waiting);
}

TEST_F(DiskQuorumCluster, NodeListAndTiebreakerChangesRebuildTheSetOfPaxosDisks) {
  startAll(3);
  const int changed = (leader + 1) % 3;
  const std::string list = oc.nodeList(3, "quorum", changed);
  std::ofstream(oc.etcDir(leader) + "/nodes") << list;
  ASSERT_EQ(zvctl(leader, {"rereadnodelist"}).substr(0, 2), "0:");
  ASSERT_TRUE(eventually([&] {
    return oc.liveDump(leader).find("minQ: nQuorumDisks: 2 files + 1 disks = 3,") !=
           std::string::npos;
  }, 60000ms)) << oc.liveDump(leader);
  // The node that left the quorum loses its sector in the leader's file.
  ASSERT_TRUE(eventually([&] { return !voter(ballots(leader), changed + 1).has_value(); }, 60000ms));
  EXPECT_TRUE(voter(ballots(leader), leader + 1).has_value());
  // A second tiebreaker disk joins the set.
  std::string second;
  ASSERT_EQ(oc.addTiebreaker("tb1", 3, &second), E_OK);
  const std::string out = zvctl(leader, {"setcfgvalue", "tiebreakerdisks", tiebreakers[0] + ";" + second});
  EXPECT_EQ(out.substr(0, 2), "0:") << out;
  ASSERT_TRUE(eventually([&] {
    return oc.liveDump(leader).find("minQ: nQuorumDisks: 2 files + 2 disks = 4,") !=
           std::string::npos;
  }, 60000ms)) << oc.liveDump(leader);
  EXPECT_TRUE(eventually([&] {
    return oc.liveDump(leader).find("pchThread: running 1 StopReq 0 1stIterDone 1") !=
           std::string::npos;
  }, 60000ms)) << oc.liveDump(leader);
  EXPECT_TRUE(oc.leads(leader));
}

TEST_F(DiskQuorumCluster, TwoNodesProposingAtOnceDecideOneLeader) {
  prepare(2);
  // Apart from the start, each node elects on its own.
  ASSERT_EQ(fx.cutBetween(0, 1), E_OK);
  launch(0);
  launch(1);
  int winner = -1;
  bool both = false;
  ASSERT_TRUE(eventuallyEvery(200ms, [&] {
    both = both || (oc.leads(0) && oc.leads(1));
    winner = findLeader();
    return winner >= 0 && count(oc.log(1 - winner), ChallengeWaitLine) > 0;
  }, 180000ms)) << oc.liveDump(0) << oc.log(0) << oc.liveDump(1) << oc.log(1);
  const int loser = 1 - winner;
  // The loser decided the same leader in an instance of the winner's.
  const std::vector<PaxosSector> d = disk();
  const std::optional<PaxosSector> lost = voter(d, loser + 1);
  const std::optional<PaxosSector> won = voter(d, winner + 1);
  ASSERT_TRUE(lost.has_value());
  ASSERT_TRUE(won.has_value());
  EXPECT_EQ(lost->committed.vote, winner + 1);
  EXPECT_GE(lost->committed.seq, 0);
  EXPECT_LE(lost->committed.seq, won->committed.seq);
  EXPECT_EQ(won->committed.vote, winner + 1);
  ASSERT_EQ(fx.healBetween(0, 1), E_OK);
  ASSERT_TRUE(eventuallyEvery(200ms, [&] {
    both = both || (oc.leads(0) && oc.leads(1));
    return member(loser);
  }, 180000ms)) << oc.liveDump(loser) << oc.log(loser);
  EXPECT_FALSE(both);
  EXPECT_TRUE(oc.leads(winner));
}

TEST_F(DiskQuorumCluster, NodeWithoutASectorOnTheDiskCannotLeadButJoins) {
  // The disk has sectors for node 1 only.
  prepare(2, 1, 1);
  launch(1);
  ASSERT_TRUE(eventually([&] { return oc.log(1).find("vlexd initializing") != std::string::npos; },
                         60000ms));
  // Alone, node 2 cannot read a disk quorum with a sector of its own: it
  // keeps probing and answers its dump, never leading.
  // Its election created its ballot file and ended with its challenge
  // thread, which found no disk quorum; no ballot was written.
  ASSERT_TRUE(eventuallyEvery(500ms, [&] {
    struct stat st;
    return stat(ballotFile(1).c_str(), &st) == 0 &&
           oc.liveDump(1).find("pchThread: running 0") != std::string::npos &&
           oc.liveDump(1).find("minQ: nQuorumDisks: 2 files + 1 disks = 3") != std::string::npos;
  }, 120000ms)) << oc.liveDump(1) << oc.log(1);
  EXPECT_FALSE(oc.leads(1));
  const std::optional<PaxosSector> mine = voter(ballots(1), 2);
  ASSERT_TRUE(mine.has_value());
  EXPECT_EQ(mine->pending.seq, -1);
  EXPECT_FALSE(voter(disk(), 2).has_value());
  EXPECT_TRUE(fx.running(1, "vlexstart"));
  launch(0);
  waitReady(0);
  waitReady(1);
  EXPECT_TRUE(oc.leads(0));
  EXPECT_TRUE(member(1));
}

// Faults of node 1's tiebreaker transfers while the nodes are apart: its
// ballots never count, so only node 2 can be decided.
class FaultyDisk : public DiskQuorumCluster, public testing::WithParamInterface<const char*> {};

TEST_P(FaultyDisk, NeverLetsTwoLeadersBeDecided) {
  prepare(2);
  ASSERT_EQ(fx.cutBetween(0, 1), E_OK);
  launch(0, {std::string("ORVO_TEST_DISK_FAULT=") + GetParam() + " 4090 8"});
  launch(1);
  bool both = false;
  ASSERT_TRUE(eventuallyEvery(200ms, [&] {
    both = both || (oc.leads(0) && oc.leads(1));
    return oc.leads(1) && oc.log(0).find("vlexd initializing") != std::string::npos &&
           oc.liveDump(0).find("minQ: nQuorumDisks: 2 files + 1 disks = 3") != std::string::npos;
  }, 180000ms)) << oc.liveDump(0) << oc.log(0) << oc.liveDump(1) << oc.log(1);
  const std::optional<PaxosSector> s = voter(disk(), 1);
  ASSERT_TRUE(s.has_value());
  EXPECT_NE(s->committed.vote, 1);
  ASSERT_EQ(fx.healBetween(0, 1), E_OK);
  ASSERT_TRUE(eventuallyEvery(200ms, [&] {
    both = both || (oc.leads(0) && oc.leads(1));
    return member(0);
  }, 180000ms)) << oc.liveDump(0) << oc.log(0);
  EXPECT_FALSE(both);
  EXPECT_TRUE(oc.leads(1));
}

// Two nodes cut apart, each writing the data disk: the leader keeps the
// group on the tiebreaker and recovers the other, which wrote nothing once
// that began; with a write in progress when its lease ran out it was
// stopped by its dead-man switch first. The leader finds the other silent,
// or is told at once that its connection to it broke and expels it while
// its lease still runs.
struct TiebreakerCase {
  const char* name;
  bool held;       // the other node's write never ends
  bool expelled;   // the leader's connection breaks at the cut
};

void PrintTo(const TiebreakerCase& c, std::ostream* os) { *os << c.name; }

class TiebreakerSplit : public DiskQuorumCluster, public testing::WithParamInterface<TiebreakerCase> {
 protected:
  NodeWriters writers{fx};
};

TEST_P(TiebreakerSplit, TheNodeCutOffWritesNothingOnceTheOtherRecoversIt) {
  const bool held = GetParam().held;
  prepare(2);
  for (int i = 0; i < 2; i++) launch(i, {heldWrites()});
  for (int i = 0; i < 2; i++) waitReady(i);
  leader = findLeader();
  ASSERT_GE(leader, 0);
  const int other = 1 - leader;
  ASSERT_TRUE(eventually([&] { return member(other); }, 60000ms)) << oc.liveDump(other);
  ASSERT_EQ(writers.start(leader, 10), 0);
  ASSERT_EQ(writers.start(other, held ? HeldFirst : 18), 0);
  ASSERT_TRUE(eventually([&] {
    return writers.succeeded(leader) >= 2 && (held ? writers.held(other) : writers.succeeded(other) >= 2);
  }, 60000ms)) << oc.log(other);

  const long long cut = nextSecond();
  ASSERT_EQ(fx.cutBetween(0, 1), E_OK);
  if (GetParam().expelled) {
    ASSERT_EQ(writers.adm(leader, "test breakconn " + fx.address(other)), 0);
  }
  long long began = -1;
  ASSERT_TRUE(eventuallyEvery(500ms, [&] {
    return (began = recoveryBegan(oc.log(leader), fx.hostName(other), cut)) >= 0;
  }, 180000ms)) << oc.log(leader);
  ASSERT_TRUE(eventually([&] {
    return writers.kernelLog(other).find("dead-man switch 0 expired") != std::string::npos;
  }, 120000ms)) << writers.kernelLog(other);

  const long long recovery = began * 1000000000LL;
  const WritesAgainstRecovery r = againstRecovery(writers.writes(other), recovery);
  EXPECT_EQ(r.late, 0) << r.firstLate;
  // Its last lease, and the dead-man grace after it (8 s), had run out.
  EXPECT_GT(recovery, r.leaseEndNs + 8000000000LL) << (recovery - r.leaseEndNs) / 1e9;
  if (held) {
    EXPECT_EQ(r.inFlight, 1);
    const long long killed = deadManKill(writers.kernelLog(other));
    EXPECT_GT(killed, 0) << writers.kernelLog(other);
    EXPECT_LT(killed, recovery) << "stopped before its recovery began";
  }
  EXPECT_TRUE(eventually([&] { return writers.wroteAfter(leader, recovery + 1000000000LL); }, 60000ms))
      << oc.log(leader);
}

INSTANTIATE_TEST_SUITE_P(Writes, TiebreakerSplit,
                         testing::Values(TiebreakerCase{"Silent", false, false},
                                         TiebreakerCase{"ExpelledAtOnce", false, true},
                                         TiebreakerCase{"OneInProgressExpelledAtOnce", true, true}),
                         [](const testing::TestParamInfo<TiebreakerCase>& p) {
                           return std::string(p.param.name);
                         });

INSTANTIATE_TEST_SUITE_P(Faults, FaultyDisk,
                         testing::Values("drop write", "ioerror write", "ioerror any"),
                         [](const testing::TestParamInfo<const char*>& p) {
                           std::string n = p.param;
                           for (char& c : n)
                             if (c == ' ') c = '_';
                           return n;
                         });

}  // namespace
