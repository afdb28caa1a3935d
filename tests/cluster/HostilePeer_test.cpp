// Real daemons under a hostile peer: a program that completes the handshake
// as a node of the cluster (listed, or of another cluster) sends every
// registered message type with its fields mutated (HostilePeer.cpp). After
// each run no daemon has stopped or asserted, no sanitizer has reported, the
// cluster still agrees on one leader and its members, and the NSD that the
// first node serves (its backup the second) is still active there and read
// through the client by the third.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <regex>
#include <string>
#include <vector>

#include "cluster/GroupView.h"
#include "cluster/HostileRun.h"
#include "cluster/HostileTypes.h"
#include "cluster/RealClusterTest.h"
#include "tests/support/Eventually.h"

namespace {

using namespace std::chrono_literals;

constexpr int Daemons = 3;

class HostilePeerTest : public RealClusterTest {
 protected:
  // Nodes 0-2 run daemons; node 3 is listed (nonquorum) and never runs one;
  // node 4 is in no list.
  void SetUp() override {
    RealClusterTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(fx.start(Daemons + 2), E_OK);
    const std::string list = oc.nodeList(Daemons + 1, "quorum", Daemons);
    // Remote connections allowed, so that a node of another cluster gets
    // through the connect request to the message handlers.
    for (int i = 0; i < Daemons; i++)
      ASSERT_TRUE(oc.define(i, list, "allowRemoteConnections yes\n"));
    std::string disk;
    ASSERT_EQ(oc.addNsd(Daemons, "disk1", 1, {0, 1}, 16u << 20, &disk), E_OK);
    // The error log of each daemon in a file of its node's folder.
    for (int i = 0; i < Daemons; i++) {
      std::vector<std::string> env = daemonEnv(i);
      env.push_back("ORVO_TEST_SYSLOG=" + syslogPath(i));
      ASSERT_EQ(oc.start(i, false, 120000, env), E_OK) << i;
    }
    ASSERT_TRUE(eventually([&] { return oneGroup(oc, members(), true); }, 180000ms))
        << allDumps(oc, members());
    ASSERT_TRUE(eventually([&] { return served(); }, 120000ms)) << nsdDump(0);
  }

  std::string vlexadm(int node, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {std::string(ORVO_BUILD_DIR) + "/cfgmgr/vlexadm/vlexadm"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    // A read after an attack may wait out the client's retries on a loaded
    // machine: the limit only keeps a hung command from hanging the test.
    const int rc = fx.runInNode(node, argv, &out, 600000);
    if (rc != 0) out += "(vlexadm ended with " + std::to_string(rc) + ")\n";
    return out;
  }
  std::string nsdDump(int node) { return vlexadm(node, {"dump", "nsd"}); }
  // The first node serves the NSD, the second stands by.
  bool served() {
    return std::regex_search(nsdDump(0), std::regex("\\n  disk1 +[0-9A-F:]+ +active ")) &&
           std::regex_search(nsdDump(1), std::regex("\\n  disk1 +[0-9A-F:]+ +ready "));
  }

  static std::vector<int> members() { return {0, 1, 2}; }
  // More of daemon i's environment.
  virtual std::vector<std::string> daemonEnv(int) const { return {}; }

  std::string syslogPath(int node) const { return oc.syslogPath(node); }
  std::string syslog(int node) const { return oc.syslog(node); }
  // The peer, run in node `from` as its own listed node, sends the named
  // steps to `target`; extra: its options before them. Its output.
  std::string steps(int from, int target, std::vector<std::string> extra,
                    const std::vector<std::string>& names) {
    extra.push_back("--steps");
    extra.insert(extra.end(), names.begin(), names.end());
    const std::vector<std::string> argv = hostilePeerArgv(fx, oc, from, target, from + 1, extra);
    EXPECT_FALSE(argv.empty()) << oc.dump(target);
    std::string out;
    if (!argv.empty()) {
      EXPECT_EQ(fx.runInNode(from, argv, &out, 600000), 0) << out;
    }
    return out;
  }
  int leader() {
    for (int i = 0; i < Daemons; i++)
      if (oc.leads(i)) return i;
    return -1;
  }

  // Runs the peer inside node `from` against daemon `target`; flood: the
  // count of its --flood, 0 for the mutations.
  // joinVia: the daemon a member joins through first (the leader), or -1.
  // extra: more options after those.
  int attack(int from, int target, bool foreign, std::string* out, int flood = 0,
             int joinVia = -1, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> more;
    if (joinVia >= 0) more = {"--join", fx.address(joinVia)};
    if (foreign) more.push_back("--foreign");
    if (flood > 0) more = {"--flood", std::to_string(flood)};
    more.insert(more.end(), extra.begin(), extra.end());
    const std::vector<std::string> argv = hostilePeerArgv(fx, oc, from, target, from + 1, more);
    EXPECT_FALSE(argv.empty()) << oc.dump(target);
    return argv.empty() ? -1 : fx.runInNode(from, argv, out, 600000);
  }

  // Every daemon runs and asserted nothing, and the members agree on one
  // leader and on themselves.
  void expectClusterHolds(const std::string& what) {
    for (int i = 0; i < Daemons; i++) {
      std::string pid;
      EXPECT_EQ(fx.runInNode(i, {"pidof", "vlexd"}, &pid), 0) << what << ": node " << i << "\n"
                                                              << oc.log(i);
      EXPECT_EQ(oc.log(i).find("*** Assert"), std::string::npos) << what << "\n" << oc.log(i);
    }
    const bool grouped = eventually([&] { return oneGroup(oc, members(), false); }, 180000ms);
    EXPECT_TRUE(grouped) << what << "\n" << allDumps(oc, members());
    if (!grouped)
      for (int i = 0; i < Daemons; i++)
        ADD_FAILURE() << "node " << i << " waits:\n" << vlexadm(i, {"dump", "waiters"});
    // No message of a node that does not serve the NSD moved it.
    EXPECT_TRUE(served()) << what << "\n" << nsdDump(0) << nsdDump(1);
    const std::string out = vlexadm(2, {"test", "nsdio disk1 read 32 8 /tmp/got"});
    EXPECT_NE(out.find("read 8 sectors"), std::string::npos)
        << what << "\n" << out << nsdDump(0) << nsdDump(1) << oc.log(0) << oc.log(2);
  }
};

TEST_F(HostilePeerTest, EveryMessageTypeMutatedLeavesEveryDaemonAndTheGroupStanding) {
  struct Run {
    const char* what;
    int from;
    bool foreign;
  } runs[] = {
      {"a listed node", Daemons, false},
      {"a node of another cluster", Daemons + 1, true},
  };
  for (const Run& r : runs)
    for (int target = 0; target < Daemons; target++) {
      const std::string what =
          std::string(r.what) + " against node " + std::to_string(target);
      SCOPED_TRACE(what);
      std::string out;
      EXPECT_EQ(attack(r.from, target, r.foreign, &out), 0) << out;
      expectClusterHolds(what);
      if (HasFailure()) return;
    }
}

// The listed node joins the group first, through the leader, and sends as
// a member: to the leader, then to a member. A member's well-formed
// assertion would stop its target, as it may: that type is left out.
TEST_F(HostilePeerTest, EveryMessageTypeMutatedByAJoinedMemberLeavesTheGroupStanding) {
#ifdef __SANITIZE_THREAD__
  // Every byte of every seed at both edges, twice, runs past the test's
  // limit under the thread sanitizer: there the member sends the word
  // mutations of every type, to the leader and to a member.
  const std::vector<std::string> pace = {"--word-rows"};
#else
  const std::vector<std::string> pace;
#endif
  int leader = -1;
  for (int i = 0; i < Daemons; i++)
    if (oc.leads(i)) leader = i;
  ASSERT_GE(leader, 0) << allDumps(oc, members());
  for (int target : {leader, (leader + 1) % Daemons}) {
    const std::string what = "a joined member against node " + std::to_string(target);
    SCOPED_TRACE(what);
    std::string out;
    EXPECT_EQ(attack(Daemons, target, false, &out, 0, leader, pace), 0) << out << oc.log(leader);
    expectClusterHolds(what);
    if (HasFailure()) return;
  }
}

// The listed node answers the leader's first phase 0 with an error: its
// join ends there, no member commits it, and it joins with the next
// protocol after it asks again.
TEST_F(HostilePeerTest, AJoinerThatRefusesPhase0IsNotCommittedAndJoinsAgain) {
  int leader = -1;
  for (int i = 0; i < Daemons; i++)
    if (oc.leads(i)) leader = i;
  ASSERT_GE(leader, 0) << allDumps(oc, members());
  const std::vector<std::string> argv =
      hostilePeerArgv(fx, oc, Daemons, leader, Daemons + 1,
                      {"--join", fx.address(leader), "--refuse-join", "--steps", "lease"});
  ASSERT_FALSE(argv.empty()) << oc.dump(leader);
  std::string out;
  EXPECT_EQ(fx.runInNode(Daemons, argv, &out, 600000), 0) << out << oc.log(leader);
  // The commit came with the second phase 0, not with the refused one.
  EXPECT_NE(out.find("phase0 2\n"), std::string::npos) << out << oc.log(leader);
  EXPECT_NE(out.find("lease: reply"), std::string::npos) << out;
  expectClusterHolds("after the refused join");
}

// A joined member that names another node in an expel notice, or sets
// the cluster's Pyxolon export on a node other than the configuration
// manager, is refused with a log line: the console says nothing and the
// setting stays. It may still speak for itself.
TEST_F(HostilePeerTest, AMemberSpeaksForNoOtherNodeAndSetsNoSettingItself) {
  const int l = leader();
  ASSERT_GE(l, 0) << allDumps(oc, members());
  const int target = (l + 1) % Daemons;
  // Node indexes are the fixture's: the peer's is its own node's.
  const std::string other = std::to_string(l);
  const std::string self = std::to_string(Daemons);
  const std::string out = steps(Daemons, target, {"--join", fx.address(l)},
                                {"expelnotice:" + other, "pyxexport:1", "expelnotice:" + self});
  EXPECT_NE(out.find("expelnotice:" + other + ": error 231\n"), std::string::npos) << out;
  EXPECT_NE(out.find("pyxexport:1: error 231\n"), std::string::npos) << out;
  EXPECT_NE(out.find("expelnotice:" + self + ": reply 0\n"), std::string::npos) << out;
  const std::string console = oc.log(target);
  EXPECT_EQ(console.find("due to expel msg from " + fx.address(l)), std::string::npos) << console;
  EXPECT_NE(console.find("due to expel msg from " + fx.address(Daemons)), std::string::npos)
      << console;
  EXPECT_NE(oc.dump(target).find("ccPyxolonExport no\n"), std::string::npos) << oc.dump(target);
  const std::string log = syslog(target);
  EXPECT_NE(log.find("refused ccMsgExpelPrintMsg (service 1) from " + fx.address(Daemons)),
            std::string::npos) << log;
  EXPECT_NE(log.find("refused ccMsgSetPyxolonExport (service 1) from " + fx.address(Daemons)),
            std::string::npos) << log;
  expectClusterHolds("after the member's notices");
}

// A joined member sends 100,000 messages that the target refuses, all of
// one cause: the target's error log gets the first and, once the minute is
// over, one summary that counts the rest; its log grows by a handful of
// entries, not by one per message.
TEST_F(HostilePeerTest, ARefusalFloodLeavesTheErrorLogBounded) {
  constexpr long Refusals = 100000;
  const int l = leader();
  ASSERT_GE(l, 0) << allDumps(oc, members());
  const int target = (l + 1) % Daemons;
  auto written = [&] {
    std::smatch m;
    const std::string q = vlexadm(target, {"errlog", "query"});
    return std::regex_search(q, m, std::regex("(\\d+) error log records written")) ? std::stol(m[1])
                                                                                   : -1L;
  };
  const long before = written();
  ASSERT_GE(before, 0);
  const std::vector<std::string> argv = hostilePeerArgv(
      fx, oc, Daemons, target, Daemons + 1,
      {"--join", fx.address(l), "--refusals", std::to_string(Refusals)});
  ASSERT_FALSE(argv.empty()) << oc.dump(target);
  std::string out;
  EXPECT_EQ(fx.runInNode(Daemons, argv, &out, 900000), 0) << out;
  std::smatch r;
  ASSERT_TRUE(std::regex_search(
      out, r, std::regex("refusals " + std::to_string(Refusals) + " answered; refused (\\d+)\n")))
      << out;
  const long refused = std::stol(r[1]);
  EXPECT_GT(refused, 0) << out;
  // Every refusal the peer was told of is accounted for: a first entry of
  // a minute, or counted in that minute's summary.
  const std::string cause = "(service 1) from " + fx.address(Daemons);
  long accounted = 0;
  ASSERT_TRUE(eventually([&] {
    accounted = 0;
    std::istringstream in(syslog(target));
    for (std::string line; std::getline(in, line);) {
      if (line.find("short remote command") == std::string::npos || line.find(cause) == std::string::npos)
        continue;
      std::smatch m;
      if (std::regex_search(line, m, std::regex("refused (\\d+) more ccMsgQERemote")))
        accounted += std::stol(m[1]);
      else if (line.find("refused ccMsgQERemote") != std::string::npos)
        accounted += 1;
    }
    return accounted >= refused;
  }, 240000ms)) << accounted << " of " << refused << "\n" << syslog(target);
  EXPECT_LE(accounted, Refusals);
  EXPECT_LT(written() - before, 100) << syslog(target);
  expectClusterHolds("after the refusals");
}

// A remote command from a listed node outside the group, or from a node
// of another cluster, runs nothing: neither is an up member, whose
// messages alone the transport hands to the handler (which refuses any
// other sender with a log line, ManagerRoles.ARemoteCommandFromOutside...).
TEST_F(HostilePeerTest, ARemoteCommandFromANodeOutsideTheClusterRunsNothing) {
  const int target = 1;
  const std::string mark = fx.nodeDir(target) + "/tmp/remotecmd-ran";
  for (const auto& [from, extra] :
       {std::pair<int, std::vector<std::string>>{Daemons, {}}, {Daemons + 1, {"--foreign"}}}) {
    const std::string out = steps(from, target, extra, {"remotecmd"});
    EXPECT_TRUE(out.find("remotecmd: none\n") != std::string::npos ||
                out.find("remotecmd: error 1\n") != std::string::npos)
        << from << ": " << out;
  }
  EXPECT_FALSE(std::ifstream(mark).good()) << mark;
  // A joined member's is run.
  const int l = leader();
  ASSERT_GE(l, 0) << allDumps(oc, members());
  const std::string out = steps(Daemons, target, {"--join", fx.address(l)}, {"remotecmd"});
  EXPECT_NE(out.find("remotecmd: reply 0\n"), std::string::npos) << out;
  EXPECT_TRUE(std::ifstream(mark).good()) << mark;
  expectClusterHolds("after the remote commands");
}

// One node floods the NSD server with Writes that carry their data and
// with Reads: the server takes them all and goes on serving the others.
TEST_F(HostilePeerTest, AFloodOfNsdRequestsFromOneNodeLeavesTheServerServing) {
  std::string out;
  EXPECT_EQ(attack(Daemons, 0, false, &out, 4000), 0) << out;
  EXPECT_NE(out.find(", taken"), std::string::npos) << out;
  // Every request was taken off the queue.
  EXPECT_TRUE(eventually(
      [&] { return nsdDump(0).find("Requests: pending 0,") != std::string::npos; }, 180000ms))
      << nsdDump(0);
  expectClusterHolds("after the flood");
}

}  // namespace

namespace {

// The NSD server's device holds every read of the sectors the peer's Reads
// ask for: they stay with the server.
class HostileNsdQueueTest : public HostilePeerTest {
 protected:
  std::vector<std::string> daemonEnv(int i) const override {
    if (i != 0) return {};
    return {"ORVO_TEST_DISK_FAULT=hold read 16 8"};
  }
};

// A joined member floods the server with Reads that its device holds: the
// server's workers take the node's share, its queue holds the node's share
// of the queue and no more, every Read beyond that is answered 11 at once,
// and another client is served meanwhile.
TEST_F(HostileNsdQueueTest, AMembersFloodIsQueuedUpToItsShareAndAnswered11Beyond) {
  constexpr int Reads = 1500;
  constexpr int NodeShare = 1024;  // a quarter of the server's queue
  int leader = -1;
  for (int i = 0; i < Daemons; i++)
    if (oc.leads(i)) leader = i;
  ASSERT_GE(leader, 0) << allDumps(oc, members());
  // The peer stays, with its requests, until the test is done.
  const std::vector<std::string> argv = hostilePeerArgv(
      fx, oc, Daemons, 0, Daemons + 1,
      {"--join", fx.address(leader), "--flood-reads", std::to_string(Reads), "--stay-until",
       "/tmp/flood-done"});
  ASSERT_FALSE(argv.empty()) << oc.dump(0);
  NodeProgram p;
  p.name = "flood";
  p.argv = argv;
  ASSERT_EQ(fx.startProgram(Daemons, p), E_OK);
  ASSERT_TRUE(eventually([&] {
    return fx.readLog(Daemons, "flood").find("flooded") != std::string::npos ||
           !fx.running(Daemons, "flood");
  }, 600000ms)) << nsdDump(0);
  const std::string out = fx.readLog(Daemons, "flood");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("flooded (\\d+) messages, taken;")))
      << out;
  EXPECT_EQ(std::stoi(m[1]), Reads + 1) << "the Reads and a lease request\n" << out;
  // The server's workers take the Reads in parallel: the queue fills up to
  // the node's share as they go.
  const std::string pending = "Requests: pending " + std::to_string(NodeShare) + ",";
  std::string d;
  EXPECT_TRUE(eventually([&] { return (d = nsdDump(0)).find(pending) != std::string::npos; },
                         120000ms)) << d;
  // The held Reads the workers took, and the queue of the rest.
  const size_t from = d.find("\nActive requests:\n");
  const std::string activeSection =
      from == std::string::npos ? "" : d.substr(from, d.find("\n\n", from + 1) - from);
  int taken = 0;
  for (size_t at = activeSection.find("sector 16, nBytes 4096"); at != std::string::npos;
       at = activeSection.find("sector 16, nBytes 4096", at + 1))
    taken++;
  EXPECT_GT(taken, 0) << d;
  // Every Read beyond them is answered 11.
  const std::string refused = " error 11: " + std::to_string(Reads - NodeShare - taken) + "\n";
  EXPECT_TRUE(eventually([&] {
    return fx.readLog(Daemons, "flood").find(refused) != std::string::npos;
  }, 120000ms)) << fx.readLog(Daemons, "flood") << d;
  // Another node's client is served beside the queued share.
  const std::string other = vlexadm(2, {"test", "nsdio disk1 read 32 8 /tmp/got"});
  EXPECT_NE(other.find("read 8 sectors"), std::string::npos) << other << nsdDump(0);
  std::ofstream(fx.nodeDir(Daemons) + "/tmp/flood-done") << "done\n";
  EXPECT_TRUE(eventually([&] { return !fx.running(Daemons, "flood"); }, 120000ms));
  EXPECT_EQ(fx.exitStatus(Daemons, "flood"), 0) << fx.readLog(Daemons, "flood");
  // No answer came for the queued and held Reads.
  EXPECT_NE(fx.readLog(Daemons, "flood").find("finally answered;" + refused), std::string::npos)
      << fx.readLog(Daemons, "flood");
}

}  // namespace
