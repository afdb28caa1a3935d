// Token memory between the daemons of a real cluster: fs1's manager keeps
// the list of the nodes that have fs1 open (an open puts a node on it; its
// close, its stop or its failure takes it off); a change of the file-cache
// shares reaches the nodes on that list only, and only the manager's
// changes are taken; the configuration manager's query answers with the
// node's figures; a reclaim takes cached ranges back from their holders.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cluster/Fs1ClusterTest.h"
#include "cluster/GroupView.h"
#include "cluster/HostileRun.h"
#include "tests/support/Eventually.h"

namespace {

using namespace std::chrono_literals;

constexpr int Nodes = 3;
constexpr int Disks = 3;

// Three daemons with fs1.
class ClusterMountListTest : public Fs1ClusterTest {
 protected:
  static constexpr int Peer = 3;
  void SetUp() override {
    RealClusterTest::SetUp();
    if (IsSkipped()) return;
    startWithFs1(Nodes, Disks);
  }

  // fs1 opened on node and kept in use there by a held token: the node
  // leaves the manager's list when its last use ends.
  void openfs(int node) {
    if (held_.insert(node).second) {
      const std::string h = vlexadm(node, {"test", "token fs1 " + std::to_string(7 + node) + " xw hold"});
      ASSERT_NE(h.find("err 0"), std::string::npos) << h;
    }
    ASSERT_NE(vlexadm(node, {"test", "openfs", "fs1"}).find("openfs fs1: err 0\n"), std::string::npos);
  }
  // The node's held token dropped: its last use of fs1 ends.
  void letGo(int node) {
    for (const char* step : {" xw release", " xw drop"}) {
      const std::string d = vlexadm(node, {"test", "token fs1 " + std::to_string(7 + node) + step});
      EXPECT_NE(d.find("err 0"), std::string::npos) << d;
    }
    held_.erase(node);
  }
  std::set<int> held_;
  int manager() {
    for (int i = 0; i < Nodes; i++)
      if (vlexadm(i, {"dump", "stripe"}).find(" (this node), mgrChangeCount") != std::string::npos)
        return i;
    return -1;
  }
  // The nodes the manager lists as registered, by fixture index.
  std::set<int> listed(int mgr) {
    std::set<int> out;
    const std::string d = vlexadm(mgr, {"dump", "sgmgr"});
    std::smatch m;
    if (!std::regex_search(d, m, std::regex("mounts: ([^\n]*)\n"))) return {-1};
    const std::string line = m[1];
    for (int i = 0; i < Nodes; i++)
      if (line.find(" " + fx.address(i) + " (") != std::string::npos) out.insert(i);
    return out;
  }
  // The manager's record of the share that node id last reported, -1 when
  // it has none.
  int reportedShare(int mgr, int id) {
    std::smatch m;
    const std::string d = vlexadm(mgr, {"dump", "domains"});
    if (!std::regex_search(d, m, std::regex("node <" + std::to_string(id) +
                                            "> ReqCount -?[0-9]+ StealCount [0-9]+ "
                                            "cliMaxFilesToCache ([0-9]+)\n")))
      return -1;
    return std::stoi(m[1]);
  }

  std::string runSteps(int target, const std::vector<std::string>& steps) {
    return runFs1Steps(Nodes, Peer, target, steps);
  }
  // A node's file-cache limits as its console shows them (after the share
  // pct of fs1's token domain when pct >= 0): the share answer's line,
  // then the limits' line.
  std::string fileCache(int node, int pct = -1) {
    std::string cmd = "filecache fs1";
    if (pct >= 0) cmd += " " + std::to_string(pct);
    return vlexadm(node, {"test", cmd});
  }
  static std::string limits(int limit, int compact) {
    return "file cache: limit " + std::to_string(limit) + " max 1000 min 10, stat cache 4000, compact limit " +
           std::to_string(compact) + ", cached ";
  }
  // Ready since the daemon's latest start: a restart appends to its log.
  bool readyAgain(int node) { return fx.runLog(node, "vlexstart").find("vlexd ready") != std::string::npos; }
};

// And a fourth listed node whose daemon never runs: a program on its host
// joins as that node (hostilepeer --join --steps).
class ClusterTokenMemoryTest : public ClusterMountListTest {
 protected:
  void SetUp() override {
    RealClusterTest::SetUp();
    if (IsSkipped()) return;
    startWithFs1AndAPeer(Nodes, Disks);
  }
};

// Nodes that opened fs1 are on its manager's list and a node that did not
// is not; a space request to the manager shrinks the shares of the nodes on
// the list by 5 and reaches no other node, down to 10, where the domain is
// left alone.
TEST_F(ClusterTokenMemoryTest, AShareChangeReachesTheNodesThatOpenedTheFileSystemOnly) {
  openfs(0);
  const int mgr = manager();
  ASSERT_NE(mgr, -1);
  std::set<int> on = {0, mgr};
  if (mgr == 0) on.insert(1);
  for (int i : on) openfs(i);
  int off = 0;
  while (on.count(off)) off++;
  std::set<int> others = on;
  others.erase(mgr);
  EXPECT_EQ(listed(mgr), others);

  const std::string out = runSteps(mgr, {"newhomespace"});
  EXPECT_NE(out.find("newhomespace:" + fsId_ + ": reply "), std::string::npos) << out;
  for (int i : on)
    EXPECT_TRUE(eventually([&] { return reportedShare(mgr, nodeId(i)) == 95; }))
        << "node " << i << vlexadm(mgr, {"dump", "domains"});
  EXPECT_EQ(reportedShare(mgr, nodeId(off)), -1) << vlexadm(mgr, {"dump", "domains"});
  EXPECT_NE(vlexadm(mgr, {"dump", "domains"}).find("tcPctMaxFilesToCache 95 "), std::string::npos);
  // The 5% cut of 1000 files and 4000 stat entries comes out of the stat
  // cache; the node off the list keeps its whole cache.
  for (int i : on) EXPECT_NE(fileCache(i).find(limits(1000, 3750)), std::string::npos) << "node " << i;
  EXPECT_NE(fileCache(off).find(limits(1000, 4000)), std::string::npos);

  // Down to 10 in steps of 5; a domain at 10 is left alone.
  const std::vector<std::string> more(18, "newhomespace");
  runSteps(mgr, more);
  for (int i : on)
    EXPECT_TRUE(eventually([&] { return reportedShare(mgr, nodeId(i)) == 10; }))
        << "node " << i << vlexadm(mgr, {"dump", "domains"});
  EXPECT_NE(vlexadm(mgr, {"dump", "domains"}).find("tcPctMaxFilesToCache 10 "), std::string::npos);
  EXPECT_EQ(reportedShare(mgr, nodeId(off)), -1);
  // At 10% the stat cache is gone and half the files with it.
  for (int i : on) EXPECT_NE(fileCache(i).find(limits(500, 0)), std::string::npos) << "node " << i;
  EXPECT_NE(fileCache(off).find(limits(1000, 4000)), std::string::npos);
}

// A node's share of its file cache, as the token server's change sets it:
// bounded to 10..100, the cut taken from the stat cache before the files,
// and the whole cache back at 100; a node with no token domain for fs1
// answers 2 and keeps its limits.
TEST_F(ClusterMountListTest, AShareScalesTheFileCacheStatCacheFirst) {
  openfs(0);
  ASSERT_NE(fileCache(0).find(limits(1000, 4000)), std::string::npos) << fileCache(0);
  struct Case {
    int pct, share, limit, compact;
  };
  const Case cases[] = {
      {95, 95, 1000, 3750},  // the cut (250) comes from the stat cache alone
      {9, 10, 500, 0},       // below 10 taken as 10: 4500 cut, 500 of it from the files
      {20, 20, 1000, 0},     // a cut of exactly the stat cache leaves the files whole
      {15, 15, 750, 0},
      {101, 100, 1000, 4000},  // above 100 taken as 100: everything back
      {50, 50, 1000, 1500},
      {100, 100, 1000, 4000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pct);
    const std::string out = fileCache(0, c.pct);
    EXPECT_NE(out.find("changeMaxFilesToCache returns 0, steals 0, lowest share " + std::to_string(c.share) +
                       "\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(limits(c.limit, c.compact)), std::string::npos) << out;
  }
  // A node that never opened fs1 (nor manages it) has no token domain for it.
  const int mgr = manager();
  ASSERT_NE(mgr, -1);
  const int other = mgr == 1 ? 2 : 1;
  const std::string none = fileCache(other, 50);
  EXPECT_NE(none.find("changeMaxFilesToCache returns 2,"), std::string::npos) << none;
  EXPECT_NE(none.find(limits(1000, 4000)), std::string::npos) << none;
}

// A node's close takes it off the list, the end of its last use leaves
// it off, and its open puts it back; a node's stop takes it off; a failure takes it off, and the node stays off
// when it comes back without opening fs1.
TEST_F(ClusterMountListTest, CloseFailureAndStopTakeANodeOffTheManagersList) {
  // The group's leader manages fs1, so that the nodes that go away take
  // neither role with them.
  int leader = -1;
  for (int i = 0; i < Nodes; i++)
    if (oc.leads(i)) leader = i;
  ASSERT_GE(leader, 0);
  openfs(leader);
  int mgr = manager();
  ASSERT_NE(mgr, -1);
  if (mgr != leader) {
    std::string out;
    ASSERT_EQ(fx.runInNode(mgr, {std::string(ORVO_BUILD_DIR) + "/cfgmgr/cmds/zvchmgr", "fs1",
                                 fx.address(leader)}, &out), 0) << out;
    ASSERT_TRUE(eventually([&] { return manager() == leader; }, 60000ms));
    mgr = leader;
    openfs(mgr);
  }
  for (int i = 0; i < Nodes; i++) openfs(i);
  const int a = (mgr + 1) % Nodes, b = (mgr + 2) % Nodes;
  ASSERT_EQ(listed(mgr), (std::set<int>{a, b}));

  EXPECT_NE(vlexadm(a, {"test", "closefs", "fs1"}).find("closefs fs1: err 0\n"), std::string::npos);
  EXPECT_EQ(listed(mgr), (std::set<int>{b}));
  letGo(a);
  EXPECT_EQ(listed(mgr), (std::set<int>{b}));
  openfs(a);
  EXPECT_EQ(listed(mgr), (std::set<int>{a, b}));

  ASSERT_EQ(fx.signalProgram(b, "vlexstart", SIGTERM), E_OK);
  ASSERT_TRUE(eventually([&] { return listed(mgr) == std::set<int>{a}; }, 180000ms))
      << vlexadm(mgr, {"dump", "stripe"}) << oc.log(mgr);
  // Back, so that the group keeps its quorum without a: once the script
  // has ended, its kernel side unloaded, which a start beside it would meet.
  ASSERT_TRUE(eventually([&] { return fx.exitStatus(b, "vlexstart") != -1; }, 180000ms)) << oc.log(b);
  ASSERT_EQ(fx.restartProgram(b, "vlexstart"), E_OK);
  ASSERT_TRUE(eventually([&] { return readyAgain(b); }, 180000ms)) << oc.log(b);

  ASSERT_EQ(fx.killNode(a), E_OK);
  ASSERT_TRUE(eventually([&] { return listed(mgr).empty(); }, 180000ms))
      << vlexadm(mgr, {"dump", "stripe"}) << oc.log(mgr);
  ASSERT_EQ(fx.restartNode(a), E_OK);
  ASSERT_TRUE(eventually([&] { return readyAgain(a); }, 180000ms)) << oc.log(a);
  EXPECT_TRUE(listed(mgr).empty());
}

// Cache-size changes that no peer may send are refused with their errors
// (each refusal is logged), and the node serves on: a count past the body (74), a node
// id out of range (22), no entry for the receiver (2), and a well-formed
// change from a node that is not fs1's manager (231).
TEST_F(ClusterTokenMemoryTest, CacheSizeChangesOutsideTheProtocolAreRefused) {
  for (int i = 0; i < Nodes; i++) openfs(i);
  const int mgr = manager();
  ASSERT_NE(mgr, -1);
  const int target = (mgr + 1) % Nodes;
  struct Step {
    const char* name;
    const char* error;
  } steps[] = {
      {"ccsizecount", "error 74\n"},
      {"ccsizenode", "error 22\n"},
      {"ccsizenotme", "error 2\n"},
      {"ccsizepeer", "error 231\n"},
  };
  std::vector<std::string> names;
  for (const Step& s : steps) names.push_back(s.name);
  const std::string out = runSteps(target, names);
  const std::string log = oc.log(target);
  for (const Step& s : steps) {
    EXPECT_NE(out.find(std::string(s.name) + ":" + fsId_ + ": " + s.error), std::string::npos)
        << s.name << "\n" << out;
  }
  EXPECT_EQ(log.find("*** Assert"), std::string::npos) << log;
  EXPECT_EQ(reportedShare(mgr, nodeId(target)), -1);
  openfs(target);
}

// The configuration manager takes a file system's figures and a request to
// move its manager only from the node that manages it: the peer's are
// refused with 231, the stored figures stay and the manager stays.
TEST_F(ClusterTokenMemoryTest, FiguresAndNewHomeRequestsOfAFileSystemComeOnlyFromItsManager) {
  for (int i = 0; i < Nodes; i++) openfs(i);
  const int mgr = manager();
  ASSERT_NE(mgr, -1);
  int leader = -1;
  for (int i = 0; i < Nodes; i++)
    if (oc.leads(i)) leader = i;
  ASSERT_GE(leader, 0);
  std::string sg, uid;
  fs1Address(mgr, &sg, &uid);
  // The manager's open told the configuration manager fs1's id.
  ASSERT_TRUE(eventually([&] {
    return vlexadm(leader, {"dump", "cfgmgr"}).find("\"fs1\"  id " + uid) != std::string::npos;
  })) << vlexadm(leader, {"dump", "cfgmgr"});

  const std::string out = runSteps(leader, {"sgstatsfs", "newhomefor"});
  EXPECT_NE(out.find("sgstatsfs:" + fsId_ + ": error 231\n"), std::string::npos) << out;
  EXPECT_NE(out.find("newhomefor:" + fsId_ + ": error 231\n"), std::string::npos) << out;
  const std::string d = vlexadm(leader, {"dump", "cfgmgr"});
  EXPECT_EQ(d.find("sgStats: tmSpace 4242 "), std::string::npos) << d;
  EXPECT_EQ(manager(), mgr);
}

// Fcntl ranges of fs1's files cached on the nodes by record-lock programs
// that stay (reclocktool's wait), fs1's address and id read from each node.
class ClusterReclaimTest : public ClusterMountListTest {
 protected:
  void SetUp() override {
    ClusterMountListTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (int i = 0; i < Nodes; i++) {
      openfs(i);
      fs1Address(i, &sg_[i], &uid_);
    }
  }
  // The steps, from file 9 on, left running in node as "locks".
  void lockInBackground(int node, const std::vector<std::string>& steps) {
    NodeProgram p;
    p.name = "locks";
    p.argv = {std::string(ORVO_BUILD_DIR) + "/tests/cluster/reclocktool", sg_[node], uid_, "9"};
    p.argv.insert(p.argv.end(), steps.begin(), steps.end());
    ASSERT_EQ(fx.startProgram(node, p), E_OK);
  }
  bool logHas(int node, const std::string& text) {
    return fx.readLog(node, "locks").find(text) != std::string::npos;
  }
  // The ranges in the server tree of the file's Fcntl token on mgr (by
  // the locking dump); 0 without one.
  int serverRanges(int mgr, unsigned file) {
    char key[64];
    snprintf(key, sizeof key, " key %08X:00000000 1:8 ", file);
    return rangesAfter(vlexadm(mgr, {"saferdump", "tokenmgr"}), key, "      server tree ");
  }
  // The ranges in node's client tree of the file's Fcntl token.
  int clientRanges(int node, unsigned file) {
    char key[64];
    snprintf(key, sizeof key, ":%08X:00000000\n", file);
    const std::string d = vlexadm(node, {"saferdump", "lock"});
    const size_t at = d.find(key);
    if (at == std::string::npos) return 0;
    const size_t fcntl = d.find("      Fcntl: byte-range token", at);
    return fcntl == std::string::npos ? 0 : rangesAfter(d.substr(fcntl), "Fcntl", "        client tree ");
  }
  // "ranges N" of the tree line that follows the block starting at `head`
  // within its next lines, 0 when the block has no tree.
  static int rangesAfter(const std::string& d, const std::string& head, const std::string& treeLine) {
    size_t at = d.find(head);
    if (at == std::string::npos) return 0;
    for (int line = 0; line < 8; line++) {
      at = d.find('\n', at);
      if (at == std::string::npos) return 0;
      at++;
      if (d.compare(at, treeLine.size(), treeLine) == 0) {
        std::smatch m;
        const std::string rest = d.substr(at, d.find('\n', at) - at);
        return std::regex_search(rest, m, std::regex("ranges ([0-9]+)")) ? std::stoi(m[1]) : -1;
      }
    }
    return 0;
  }
  std::string sg_[Nodes];
  std::string uid_;
};

// Every node caches two Fcntl ranges of file 9 (a read and a write lock
// set and let go); node a also one of file 10. "tokenmgr reclaim 1" on
// fs1's manager takes file 9's ranges back from every holder, the
// manager's own included: its server tree and every node's client tree
// of it empty, file 10 untouched. "tokenmgr client 2" on node a then
// gives up file 10's range, which leaves the server's tree too.
TEST_F(ClusterReclaimTest, AReclaimTakesTheFileWithTheMostRangesBackFromEveryHolder) {
  const int mgr = manager();
  ASSERT_NE(mgr, -1);
  const int a = (mgr + 1) % Nodes;
  for (int i = 0; i < Nodes; i++) {
    const std::string r = std::to_string(100 * i) + ":10", w = std::to_string(100 * i + 50) + ":5";
    std::vector<std::string> steps = {"setlk:r:" + r, "setlk:u:" + r, "setlk:w:" + w, "setlk:u:" + w};
    if (i == a) steps.insert(steps.end(), {"file:10", "setlk:w:0:10", "setlk:u:0:10"});
    steps.push_back("wait");
    lockInBackground(i, steps);
  }
  for (int i = 0; i < Nodes; i++)
    ASSERT_TRUE(eventually([&] { return logHas(i, "waiting\n"); })) << fx.readLog(i, "locks") << oc.log(i);
  ASSERT_EQ(serverRanges(mgr, 9), 2 * Nodes) << vlexadm(mgr, {"saferdump", "tokenmgr"});
  ASSERT_EQ(serverRanges(mgr, 10), 1);
  for (int i = 0; i < Nodes; i++) ASSERT_EQ(clientRanges(i, 9), 2) << i;
  ASSERT_EQ(clientRanges(a, 10), 1);

  vlexadm(mgr, {"tokenmgr", "reclaim", "1"});
  EXPECT_TRUE(eventually([&] {
    if (serverRanges(mgr, 9) != 0) return false;
    for (int i = 0; i < Nodes; i++)
      if (clientRanges(i, 9) != 0) return false;
    return true;
  })) << vlexadm(mgr, {"saferdump", "tokenmgr"}) << oc.log(mgr);
  EXPECT_EQ(serverRanges(mgr, 10), 1);
  EXPECT_EQ(clientRanges(a, 10), 1);

  vlexadm(a, {"tokenmgr", "client", "2"});
  EXPECT_TRUE(eventually([&] { return clientRanges(a, 10) == 0 && serverRanges(mgr, 10) == 0; }))
      << vlexadm(a, {"saferdump", "lock"}) << vlexadm(mgr, {"saferdump", "tokenmgr"});
  for (int i = 0; i < Nodes; i++) {
    ASSERT_EQ(fx.signalProgram(i, "locks", SIGUSR1), E_OK);
    EXPECT_TRUE(eventually([&] { return logHas(i, "done\n"); })) << fx.readLog(i, "locks");
    EXPECT_EQ(oc.log(i).find("*** Assert"), std::string::npos) << oc.log(i);
  }
}

}  // namespace
