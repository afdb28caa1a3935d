// Tokens between the daemons of a real cluster: every node that opens fs1
// gets its token domain served by fs1's manager; locks of the test class's
// objects taken on different nodes ("test token") acquire, revoke and
// grant the objects' tokens through that server; "test tokenperf" runs on
// every node; random locking from all nodes keeps every pair of nodes'
// tokens compatible and covered by what the server records.

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "cluster/Fs1ClusterTest.h"
#include "cluster/HostileRun.h"
#include "cluster/RangeTrees.h"
#include "lockmgr/LockModes.h"
#include "tests/support/Eventually.h"

namespace {

using namespace std::chrono_literals;

constexpr int Nodes = 3;
constexpr int Disks = 3;

std::string vlexadmPath() { return std::string(ORVO_BUILD_DIR) + "/cfgmgr/vlexadm/vlexadm"; }

// One test object's state on a node, from "dump lock Test".
struct NodeToken {
  int effToken = lmNL;  // what local locks rely on
  int ctMode = lmNL;    // held from the server
};

int modeOf(const std::string& name) {
  for (int m = lmNL; m < LockModeCount; m++)
    if (name == lmName(m)) return m;
  return -1;
}

class ClusterTokensTest : public Fs1ClusterTest {
 protected:
  void SetUp() override {
    RealClusterTest::SetUp();
    if (IsSkipped()) return;
    startWithFs1(Nodes, Disks);
  }

  // "test token fs1 key mode action" on node; its result line's error.
  int token(int node, unsigned key, const std::string& mode, const std::string& action) {
    const std::string out =
        vlexadm(node, {"test", "token", "fs1 " + std::to_string(key) + " " + mode + " " + action});
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(": err (-?[0-9]+)\n"))) {
      ADD_FAILURE() << "node " << node << ": " << out;
      return -1;
    }
    return std::stoi(m[1]);
  }
  // The same, left running in the background under name.
  void tokenInBackground(int node, const std::string& name, unsigned key, const std::string& mode) {
    NodeProgram p;
    p.name = name;
    p.argv = {vlexadmPath(), "test", "token", "fs1 " + std::to_string(key) + " " + mode + " hold"};
    ASSERT_EQ(fx.startProgram(node, p), E_OK);
  }
  bool finished(int node, const std::string& name) { return fx.exitStatus(node, name) != -1; }

  // The node's test objects by key word 2: eff token and client token.
  std::map<unsigned, NodeToken> clientTokens(int node) {
    std::map<unsigned, NodeToken> out;
    const std::string d = vlexadm(node, {"dump", "lock", "Test"});
    static const std::regex obj(
        "CacheObj 0x[0-9A-F]+ key [0-9A-F]+:[0-9A-F]+:([0-9A-F]+):[0-9A-F]+\n"
        "(?:.*\n){2}"
        "  +Test: status \\w+, eff token (\\w+),.*\n"
        ".*\n(?:.*waiting revoke:\n(?:       .*\n)*)?"
        " +client token (?:\\[(\\w+)(?: 0x[0-9A-F]+)?\\]|-), ");
    for (auto it = std::sregex_iterator(d.begin(), d.end(), obj); it != std::sregex_iterator();
         ++it) {
      NodeToken t;
      t.effToken = modeOf((*it)[2]);
      t.ctMode = (*it)[3].matched ? modeOf((*it)[3]) : lmNL;
      out[unsigned(std::stoul((*it)[1], nullptr, 16))] = t;
    }
    return out;
  }

  // The server's tokens, read under their locks: its handlers still run
  // while the test reads.
  std::string serverDump(int mgr) { return vlexadm(mgr, {"saferdump", "tokenmgr"}); }

  // The modes the server (the manager) records per object (key word 2) and
  // node, from its token dump; the inode-map segments' tokens (lock type
  // 11) of an open file system are not read.
  std::map<unsigned, std::map<int, int>> serverModes(int mgr) {
    std::map<unsigned, std::map<int, int>> out;
    const std::string d = serverDump(mgr);
    static const std::regex tokenLine("^    token 0x[0-9A-F]+ key ([0-9A-F]+):[0-9A-F]+ [0-9]+:(?!11 )[0-9]+ ");
    static const std::regex nodeLine("^      node <([0-9]+)>");
    static const std::regex modeLine("^        \\[0\\] mode ([0-9]+) ");
    unsigned key = 0;
    int node = -1;
    bool inToken = false;
    std::istringstream in(d);
    for (std::string l; std::getline(in, l);) {
      std::smatch m;
      if (l.rfind("    token 0x", 0) == 0) {
        inToken = std::regex_search(l, m, tokenLine);
        if (inToken) key = unsigned(std::stoul(m[1], nullptr, 16));
        node = -1;
      } else if (inToken && std::regex_search(l, m, nodeLine)) {
        node = std::stoi(m[1]);
      } else if (inToken && node >= 0 && std::regex_search(l, m, modeLine)) {
        out[key][node] = std::stoi(m[1]);
      } else if (l.rfind("  Domain:", 0) == 0 || l.rfind("\n  Domain:", 0) == 0) {
        inToken = false;
      }
    }
    return out;
  }

  // Every node's lock and token-manager dumps, for a failure's message.
  std::string allDumps() {
    std::string all;
    for (int i = 0; i < Nodes; i++)
      all += "\n===== node " + std::to_string(i) + "\n" + vlexadm(i, {"dump", "lock", "Test"}) +
             vlexadm(i, {"dump", "lock", "File"}) + vlexadm(i, {"dump", "tokenmgr"}) +
             vlexadm(i, {"dump", "brt"});
    return all;
  }

  void openEverywhere() {
    for (int i = 0; i < Nodes; i++) {
      const std::string out = vlexadm(i, {"test", "openfs", "fs1"});
      ASSERT_NE(out.find("openfs fs1: err 0\n"), std::string::npos) << "node " << i << ": " << out << oc.log(i);
    }
  }

  // Any two nodes' tokens of each key are compatible, and the server's
  // record of each node covers the token the node holds.
  void expectCoherent(const std::vector<unsigned>& keys) {
    const int mgr = manager();
    ASSERT_NE(mgr, -1);
    std::map<unsigned, NodeToken> held[Nodes];
    for (int i = 0; i < Nodes; i++) held[i] = clientTokens(i);
    const auto server = serverModes(mgr);
    for (unsigned k : keys) {
      for (int a = 0; a < Nodes; a++) {
        const int ma = held[a].count(k) ? held[a][k].ctMode : lmNL;
        EXPECT_TRUE(TokenPermits1[ma][held[a].count(k) ? held[a][k].effToken : lmNL])
            << "key " << k << " node " << a << ": eff token beyond the token held";
        int recorded = lmNL;
        const int id = nodeId(a);
        if (server.count(k) && server.at(k).count(id)) recorded = server.at(k).at(id);
        EXPECT_TRUE(lmStrictlyStrongerOrEqual1[recorded][ma])
            << "key " << k << " node " << a << " holds " << lmName(ma) << ", server records "
            << lmName(recorded) << "\n" << serverDump(mgr);
        for (int b = a + 1; b < Nodes; b++) {
          const int mb = held[b].count(k) ? held[b][k].ctMode : lmNL;
          EXPECT_TRUE(lmCompatible1[ma][mb]) << "key " << k << ": node " << a << " holds "
                                             << lmName(ma) << ", node " << b << " " << lmName(mb);
        }
      }
    }
  }

  // Each node's client trees of the File class's BR tokens by key word 2.
  rangetrees::Trees clientTrees(int node) {
    return rangetrees::clientTrees(vlexadm(node, {"saferdump", "lock", "File"}), "BR");
  }
  // The server's BR trees by key word 2.
  rangetrees::Trees serverTrees(int mgr) { return rangetrees::serverTrees(serverDump(mgr), 7); }

  // Byte ranges of the File class agree between the nodes and the server.
  void expectRangesCoherent() {
    const int mgr = manager();
    ASSERT_NE(mgr, -1);
    std::vector<rangetrees::Trees> held;
    std::vector<int> ids;
    for (int i = 0; i < Nodes; i++) {
      held.push_back(clientTrees(i));
      ids.push_back(nodeId(i));
    }
    rangetrees::expectCoherent(held, ids, serverTrees(mgr), serverDump(mgr));
  }

  // "test tokenperf 2 fs1 n type kind" on every node at once; each run
  // acquired all its tokens.
  void tokenperfEverywhere(int n, const std::string& type, const std::string& kind) {
    const std::string name = "perf-" + type + "-" + kind;
    for (int i = 0; i < Nodes; i++) {
      NodeProgram p;
      p.name = name;
      p.argv = {vlexadmPath(), "test",
                "tokenperf 2 fs1 " + std::to_string(n) + " " + type + " " + kind};
      ASSERT_EQ(fx.startProgram(i, p), E_OK);
    }
    for (int i = 0; i < Nodes; i++) {
      ASSERT_TRUE(eventually([&] { return finished(i, name); }, 300000ms))
          << fx.readLog(i, name) << allDumps();
      const std::string log = fx.readLog(i, name);
      EXPECT_NE(log.find("Time to acquire " + std::to_string(n) + " tokens using 2 threads is "),
                std::string::npos)
          << log;
      EXPECT_EQ(log.find("token.Acquire"), std::string::npos) << log;
    }
  }

  // Tokens held before fs1's token server moves: xw of key k and ro of
  // k + 1 on a, ro of k + 1 on b, xw of k + 2 on the manager.
  void holdTokensOnEveryNode(int mgr, int a, int b, unsigned k) {
    ASSERT_EQ(token(a, k, "xw", "once"), 0);
    ASSERT_EQ(token(a, k + 1, "ro", "once"), 0);
    ASSERT_EQ(token(b, k + 1, "ro", "once"), 0);
    ASSERT_EQ(token(mgr, k + 2, "xw", "once"), 0);
  }
  // After the move: a and b still hold theirs, and the new server records them.
  void expectTokensAt(int server, int a, int b, unsigned k) {
    auto modes = serverModes(server);
    EXPECT_EQ(modes[k][nodeId(a)], lmXW) << serverDump(server);
    EXPECT_EQ(modes[k + 1][nodeId(a)], lmRO) << serverDump(server);
    EXPECT_EQ(modes[k + 1][nodeId(b)], lmRO) << serverDump(server);
    EXPECT_EQ(clientTokens(a)[k].ctMode, lmXW);
    EXPECT_EQ(clientTokens(a)[k + 1].ctMode, lmRO);
    EXPECT_EQ(clientTokens(b)[k + 1].ctMode, lmRO);
  }

  // The manager of fs1 by the stripe dump, -1 when no node manages it.
  int manager() { return fs1Manager(Nodes); }

  // The one of nodes that manages fs1, once one does (-1 when none came).
  int managerAmong(const std::vector<int>& nodes) {
    int now = -1;
    EXPECT_TRUE(eventually([&] {
      for (int n : nodes)
        if (vlexadm(n, {"dump", "stripe"}).find(" (this node), mgrChangeCount") != std::string::npos)
          now = n;
      return now != -1;
    }, 300000ms));
    return now;
  }
  // A lock of key in mode held on node by a program in the background,
  // which is granted (why: what keeps it waiting otherwise).
  void expectGrantedInBackground(int node, const std::string& name, unsigned key,
                                 const std::string& mode, const std::string& why) {
    tokenInBackground(node, name, key, mode);
    ASSERT_TRUE(eventually([&] { return finished(node, name); }, 300000ms)) << why << "\n" << allDumps();
    EXPECT_NE(fx.readLog(node, name).find(" hold: err 0\n"), std::string::npos) << fx.readLog(node, name);
  }

  // The node's file cache holds the file of inode (the File class's object).
  bool cachesFile(int node, unsigned inode) {
    const std::string d = vlexadm(node, {"dump", "lock", "File"});
    static const std::regex obj("CacheObj 0x[0-9A-F]+ key [0-9A-F]+:[0-9A-F]+:([0-9A-F]+):");
    for (auto it = std::sregex_iterator(d.begin(), d.end(), obj); it != std::sregex_iterator(); ++it)
      if (std::stoul((*it)[1], nullptr, 16) == inode) return true;
    return false;
  }

  void useFs1OnTwoNodes(int* mgr, int* user, int* idle, unsigned k);
  void expectServedBy(const std::vector<int>& nodes, int server);
};

// Every node that opens fs1 has its domain, and all of them name one server:
// fs1's manager, whatever node opened it first.
TEST_F(ClusterTokensTest, EveryNodeThatOpensTheFileSystemHasItsDomainServedByTheManager) {
  for (int i : {1, 2, 0})
    EXPECT_NE(vlexadm(i, {"test", "openfs", "fs1"}).find("openfs fs1: err 0\n"), std::string::npos);
  const int mgr = manager();
  ASSERT_NE(mgr, -1);
  const std::regex line("Domain: (\\S+) id: (\\S+), server: (\\S+) ");
  std::set<std::string> servers, ids;
  for (int i = 0; i < Nodes; i++) {
    const std::string d = vlexadm(i, {"dump", "domains"});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(d, m, line)) << "node " << i << "\n" << d;
    EXPECT_NE(m[1].str().find("fs1"), std::string::npos) << d;
    ids.insert(m[2]);
    servers.insert(m[3]);
  }
  EXPECT_EQ(ids.size(), 1u);
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(*servers.begin(), "<" + std::to_string(nodeId(mgr)) + ">") << "manager " << fx.address(mgr);
}

// A token is granted and stays cached after its lock goes; a conflicting
// lock on another node revokes it from the holder, and the server's record
// follows both.
TEST_F(ClusterTokensTest, AConflictingLockRevokesTheTokenFromItsHolder) {
  openEverywhere();
  EXPECT_EQ(token(1, 1, "xw", "once"), 0);
  EXPECT_EQ(clientTokens(1)[1].ctMode, lmXW) << "cached after the lock went";
  const int mgr = manager();
  EXPECT_EQ(serverModes(mgr)[1][nodeId(1)], lmXW);
  expectCoherent({1});

  EXPECT_EQ(token(2, 1, "ro", "once"), 0);
  EXPECT_EQ(clientTokens(2)[1].ctMode, lmRO);
  EXPECT_TRUE(lmCompatible1[clientTokens(1)[1].ctMode][lmRO]) << "revoked on node 1";
  EXPECT_NE(vlexadm(1, {"dump", "domains"}).find("revokes 1 "), std::string::npos)
      << vlexadm(1, {"dump", "domains"});
  expectCoherent({1});

  // Both in ro: no revoke, the server records both.
  EXPECT_EQ(token(0, 1, "ro", "once"), 0);
  const auto server = serverModes(mgr);
  EXPECT_EQ(server.at(1).at(nodeId(0)), lmRO);
  EXPECT_EQ(server.at(1).at(nodeId(2)), lmRO);
  expectCoherent({1});
}

// A holder whose lock is still held locally parks the revoke: the other
// node's lock waits until the holder lets its lock go.
TEST_F(ClusterTokensTest, ALocalHolderParksTheRevokeUntilItUnlocks) {
  openEverywhere();
  ASSERT_EQ(token(1, 2, "ro", "hold"), 0);
  tokenInBackground(2, "xw2", 2, "xw");
  ASSERT_TRUE(eventually([&] {
    return vlexadm(1, {"dump", "lock", "Test"}).find("waiting revoke:") != std::string::npos;
  })) << vlexadm(1, {"dump", "lock", "Test"});
  EXPECT_FALSE(finished(2, "xw2")) << fx.readLog(2, "xw2");
  EXPECT_EQ(clientTokens(1)[2].effToken, lmRO);

  EXPECT_EQ(token(1, 2, "ro", "release"), 0);
  ASSERT_TRUE(eventually([&] { return finished(2, "xw2"); })) << fx.readLog(2, "xw2");
  EXPECT_NE(fx.readLog(2, "xw2").find("token fs1 2 xw hold: err 0\n"), std::string::npos)
      << fx.readLog(2, "xw2");
  EXPECT_EQ(clientTokens(2)[2].ctMode, lmXW);
  EXPECT_EQ(clientTokens(1)[2].ctMode, lmNL);
  expectCoherent({2});
  EXPECT_EQ(token(2, 2, "xw", "release"), 0);
}

// The benchmark runs on all three nodes at once, on one object and on new
// objects; its refusals are the usage text and an unknown file system.
TEST_F(ClusterTokensTest, TokenperfRunsOnEveryNode) {
  openEverywhere();
  for (const char* kind : {"same", "new"}) tokenperfEverywhere(40, "i", kind);
  std::string out;
  const struct {
    std::string rest;
    std::string text;
    int status;
  } cases[] = {
      {"tokenperf 2 fs1 40",
       "missing or invalid parameters. 3 parameters out of 5\nSyntax:\n"
       "vlexadm test tokenperf nThreads sgname nTokens tokenType (same|new)\n",
       22},
      {"tokenperf 2 nosuch 40 i same", "stripe group \"nosuch\" not found.\n", 0},
      {"tokenperf 2 fs1 40 i new cache", "cache keeps byte range tokens only.\n", 22},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fx.runInNode(0, {vlexadmPath(), "test", c.rest}, &out), c.status) << out;
    EXPECT_NE(out.find(c.text), std::string::npos) << c.rest << "\n" << out;
  }
  expectCoherent({});
}

// The byte-range kind runs on all three nodes at once: whole-file xw locks
// of one file and of new files, each taking the token from the node that
// held it last; afterwards the nodes' trees and the server's agree, and a
// file let go has given its ranges back.
TEST_F(ClusterTokensTest, ByteRangeTokenperfRunsOnEveryNodeAndTheTreesAgree) {
  openEverywhere();
  for (const char* kind : {"same", "new"}) {
    tokenperfEverywhere(30, "b", kind);
    expectRangesCoherent();
  }
  for (int i = 0; i < Nodes; i++) {
    for (const auto& [key, tree] : clientTrees(i))
      EXPECT_TRUE(tree.second.empty()) << "node " << i << " key " << key << allDumps();
    const std::string brt = vlexadm(i, {"dump", "brt"});
    EXPECT_NE(brt.find("Pending revoke requests:\n  (none)\n"), std::string::npos) << brt;
    EXPECT_NE(brt.find("\nByte range lock statistics:\n"), std::string::npos) << brt;
  }
  for (const auto& [key, tree] : serverTrees(manager()))
    EXPECT_TRUE(tree.second.empty()) << "key " << key << allDumps();
}

// Files that tokenperf keeps cached hold their whole-file range in xw after
// the run: the same run on another node revokes it from the holder (its
// domain counts the revoke, its tree is empty, the taker's has the range);
// once the holder has let the file go, the next run revokes nothing.
TEST_F(ClusterTokensTest, ACachedRangeIsRevokedFromItsHolder) {
  openEverywhere();
  const int mgr = manager();
  ASSERT_NE(mgr, -1);
  const int nodes[2] = {(mgr + 1) % Nodes, (mgr + 2) % Nodes};
  const int ids[2] = {nodeId(nodes[0]), nodeId(nodes[1])};
  constexpr unsigned file = 0x40000000u;  // tokenperf's first new file
  auto revokesOf = [&](int node) {
    std::smatch m;
    const std::string d = vlexadm(node, {"dump", "domains"});
    EXPECT_TRUE(std::regex_search(d, m, std::regex(" revokes ([0-9]+) "))) << d;
    return m.empty() ? -1ll : std::stoll(m[1]);
  };
  auto rangesOf = [&](int i) {
    auto trees = clientTrees(nodes[i]);
    return trees.count(file) ? trees[file].second : std::vector<rangetrees::TreeRange>{};
  };
  auto holdsWholeFileXw = [&](int i) {
    const auto r = rangesOf(i);
    return r.size() == 1 && r[0].start == 0 && r[0].end == ~0ull && r[0].modes.count(ids[i]) &&
           r[0].modes.at(ids[i]) == 2;
  };
  // The file's entry in the node's cache: "cached C, holdCount H".
  auto entryOf = [&](int i) {
    std::smatch m;
    const std::string d = vlexadm(nodes[i], {"saferdump", "lock", "File"});
    static const std::regex entry(
        "key [0-9A-F]+:[0-9A-F]+:40000000:[0-9A-F]+\n(?:.*\n)*?.*  (cached [0-9]+, holdCount -?[0-9]+),");
    return std::regex_search(d, m, entry) ? m[1].str() : "absent";
  };
  const struct {
    int taker;
    bool stealFirst;  // the holder lets the file go before the run
    bool revokes;
  } rounds[] = {{0, false, false}, {1, false, true}, {0, false, true}, {1, true, false}};
  for (const auto& r : rounds) {
    SCOPED_TRACE(testing::Message() << "taker node " << nodes[r.taker]);
    const int holder = 1 - r.taker;
    if (r.stealFirst) {
      const std::string out =
          vlexadm(nodes[holder], {"test", "steal fs1 " + std::to_string(file)});
      ASSERT_NE(out.find("StealOpenFile returns 0.\n"), std::string::npos) << out << oc.log(nodes[holder]);
      EXPECT_EQ(entryOf(holder), "absent");
    }
    const long long before = revokesOf(nodes[holder]);
    const std::string out = vlexadm(nodes[r.taker], {"test", "tokenperf 1 fs1 1 b new cache"});
    ASSERT_NE(out.find("Time to acquire 1 tokens using 1 threads is "), std::string::npos)
        << out << oc.log(nodes[r.taker]);
    ASSERT_EQ(out.find("token.Acquire"), std::string::npos) << out;
    EXPECT_TRUE(holdsWholeFileXw(r.taker)) << allDumps();
    EXPECT_TRUE(rangesOf(holder).empty()) << allDumps();
    EXPECT_EQ(revokesOf(nodes[holder]) - before, r.revokes ? 1 : 0) << allDumps();
    // Only the cache holds the file on either node: a revoke keeps its holds.
    EXPECT_EQ(entryOf(r.taker), "cached 1, holdCount 1");
    if (r.revokes) {
      EXPECT_EQ(entryOf(holder), "cached 1, holdCount 1");
    }
    expectRangesCoherent();
  }
}

// Two nodes keep an ro lock each and both change it to xw at once, round
// after round: one gets xw, the other once the first lets its lock go. Each
// round starts with the object new on both nodes.
TEST_F(ClusterTokensTest, TwoRoHoldersUpgradingToXwAtOnceBothGetIt) {
  openEverywhere();
  constexpr unsigned key = 30;
  const int nodes[2] = {1, 2};
  for (int round = 0; round < 6; round++) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    for (int n : nodes) ASSERT_EQ(token(n, key, "ro", "hold"), 0) << n << allDumps();
    std::string names[2];
    for (int i = 0; i < 2; i++) {
      NodeProgram p;
      p.name = names[i] = "up" + std::to_string(round) + "-" + std::to_string(i);
      p.argv = {vlexadmPath(), "test", "token", "fs1 " + std::to_string(key) + " xw upgrade"};
      ASSERT_EQ(fx.startProgram(nodes[i], p), E_OK);
    }
    int first = -1;
    ASSERT_TRUE(eventually([&] {
      for (int i = 0; i < 2; i++)
        if (finished(nodes[i], names[i])) first = i;
      return first >= 0;
    }, 300000ms)) << allDumps();
    const int second = 1 - first;
    for (int i : {first, second}) {
      ASSERT_TRUE(eventually([&] { return finished(nodes[i], names[i]); }, 300000ms))
          << allDumps();
      EXPECT_NE(fx.readLog(nodes[i], names[i]).find("xw upgrade: err 0\n"), std::string::npos)
          << fx.readLog(nodes[i], names[i]);
      EXPECT_EQ(clientTokens(nodes[i])[key].ctMode, lmXW);
      ASSERT_EQ(token(nodes[i], key, "xw", "release"), 0);
    }
    // The next round's ro locks find no token cached, which a revoke of the
    // other's ro lock would have to wait for.
    expectCoherent({key});
    for (int n : nodes) ASSERT_EQ(token(n, key, "xw", "drop"), 0) << n;
  }
}

// Random locks from threads of every node on a few objects; between rounds
// the checker reads every node's and the server's dumps.
TEST_F(ClusterTokensTest, RandomLocksFromEveryNodeKeepTheTokensCoherent) {
  openEverywhere();
  const std::vector<unsigned> keys = {10, 11, 12};
  const char* const modes[] = {"ro", "xw", "wa", "rf", "wf", "ww", "rs"};
  std::mt19937 rng(testing::UnitTest::GetInstance()->random_seed());
  for (int round = 0; round < 4; round++) {
    std::vector<std::thread> threads;
    std::vector<std::vector<std::string>> plans;
    for (int t = 0; t < 2 * Nodes; t++) {
      std::vector<std::string> plan;
      for (int op = 0; op < 6; op++)
        plan.push_back("fs1 " + std::to_string(keys[rng() % keys.size()]) + " " + modes[rng() % 7] +
                       " once");
      plans.push_back(plan);
    }
    std::atomic<int> failures{0};
    for (int t = 0; t < 2 * Nodes; t++)
      threads.emplace_back([&, t] {
        for (const std::string& op : plans[size_t(t)]) {
          std::string out;
          if (fx.runInNode(t % Nodes, {vlexadmPath(), "test", "token", op}, &out) != 0 ||
              out.find(": err 0\n") == std::string::npos)
            failures++;
        }
      });
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0) << "round " << round;
    expectCoherent(keys);
  }
}

// A node's file system panics: releasing its objects then forgets their
// tokens on the node and sends nothing, so the server keeps its record of
// them until the node's tokens are cleaned up; a file system in normal use
// hands them back.
TEST_F(ClusterTokensTest, ReleasingAnObjectOfAPanickedFileSystemDropsItsTokens) {
  openEverywhere();
  const int mgr = manager();
  ASSERT_NE(mgr, -1);
  const int healthy = (mgr + 1) % Nodes, panicking = (mgr + 2) % Nodes;
  ASSERT_EQ(token(healthy, 6, "xw", "once"), 0);
  ASSERT_EQ(token(panicking, 7, "xw", "once"), 0);
  ASSERT_EQ(serverModes(mgr)[6][nodeId(healthy)], lmXW);
  ASSERT_EQ(serverModes(mgr)[7][nodeId(panicking)], lmXW);

  EXPECT_EQ(token(healthy, 6, "xw", "drop"), 0);
  EXPECT_EQ(clientTokens(healthy).count(6), 0u);
  EXPECT_EQ(serverModes(mgr)[6].count(nodeId(healthy)), 0u) << "handed back\n" << serverDump(mgr);

  vlexadm(panicking, {"test", "panic", "fs1"});
  ASSERT_NE(vlexadm(panicking, {"dump", "stripe"}).find("  State is panicked, reason 999,"),
            std::string::npos);
  EXPECT_EQ(token(panicking, 7, "xw", "drop"), 0);
  EXPECT_EQ(clientTokens(panicking).count(7), 0u) << "the object went";
  EXPECT_EQ(serverModes(mgr)[7][nodeId(panicking)], lmXW) << "nothing sent\n" << serverDump(mgr);
}

// kill -9 of a holder of a whole-object token: once the manager has
// recovered it, requests that conflict with its token are granted (from
// another node, which waited on the recovery queue, and from the server's
// own node), the other nodes keep the tokens they hold, and the holder,
// started again, is served.
TEST_F(ClusterTokensTest, AKilledHoldersTokensAreTakenBackAndItIsServedOnceItRejoins) {
  openEverywhere();
  const int mgr = manager();
  ASSERT_NE(mgr, -1);
  const int holder = (mgr + 1) % Nodes, other = (mgr + 2) % Nodes;
  ASSERT_EQ(token(holder, 3, "xw", "once"), 0);
  ASSERT_EQ(token(other, 4, "ro", "once"), 0);
  ASSERT_EQ(token(mgr, 4, "ro", "once"), 0);
  const int holderId = nodeId(holder);
  const int readyBefore = oc.readyCount(holder);
  ASSERT_EQ(fx.killNode(holder), E_OK);

  tokenInBackground(other, "ro3", 3, "ro");
  tokenInBackground(mgr, "wa3", 3, "wa");
  for (int n : {other, mgr}) {
    const std::string name = n == other ? "ro3" : "wa3";
    ASSERT_TRUE(eventually([&] { return finished(n, name); }, 300000ms))
        << "node " << n << " waits for the killed holder's token\n" << serverDump(mgr);
    EXPECT_NE(fx.readLog(n, name).find(" hold: err 0\n"), std::string::npos) << fx.readLog(n, name);
  }
  auto server = serverModes(mgr);
  EXPECT_EQ(server[3].count(holderId), 0u) << serverDump(mgr);
  EXPECT_EQ(server.at(4).at(nodeId(other)), lmRO);
  EXPECT_EQ(server.at(4).at(nodeId(mgr)), lmRO);
  EXPECT_EQ(clientTokens(other)[4].ctMode, lmRO);
  EXPECT_EQ(clientTokens(mgr)[4].ctMode, lmRO);
  EXPECT_EQ(serverDump(mgr).find("recovering nodes: <"), std::string::npos) << serverDump(mgr);
  ASSERT_EQ(token(other, 3, "ro", "release"), 0);
  ASSERT_EQ(token(mgr, 3, "wa", "release"), 0);

  ASSERT_EQ(fx.restartNode(holder), E_OK);
  ASSERT_TRUE(eventually([&] { return oc.readyCount(holder) > readyBefore; }, 240000ms));
  ASSERT_TRUE(eventually([&] {
    return vlexadm(holder, {"test", "openfs", "fs1"}).find("openfs fs1: err 0\n") != std::string::npos;
  }, 240000ms));
  EXPECT_EQ(token(holder, 3, "xw", "once"), 0) << serverDump(mgr);
  EXPECT_EQ(token(holder, 4, "ro", "once"), 0);
  expectCoherent({3, 4});
}

// kill -9 of the token server's node (fs1's manager): a survivor becomes
// the manager and takes the token service over, each survivor reporting
// the tokens it holds; every node's domain follows the new server, no
// survivor loses a token it held, the dead node's token goes, and
// conflicting requests are served by the new server.
TEST_F(ClusterTokensTest, AKilledServersNodeLeavesANewServerWithTheSurvivorsTokens) {
  openEverywhere();
  const int mgr = manager();
  ASSERT_NE(mgr, -1);
  const int a = (mgr + 1) % Nodes, b = (mgr + 2) % Nodes;
  const int idA = nodeId(a), idB = nodeId(b), idDead = nodeId(mgr);
  holdTokensOnEveryNode(mgr, a, b, 12);
  if (HasFatalFailure()) return;
  ASSERT_EQ(fx.killNode(mgr), E_OK);

  // The dead node's xw stands in the way until the new server has taken over.
  expectGrantedInBackground(b, "ro14", 14, "ro", "no new server for the dead one's token");
  if (HasFatalFailure()) return;
  const int now = managerAmong({a, b});
  ASSERT_NE(now, -1);
  const std::regex line("Domain: \\S+ id: \\S+, server: (\\S+) ");
  for (int n : {a, b}) {
    const std::string d = vlexadm(n, {"dump", "domains"});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(d, m, line)) << d;
    EXPECT_EQ(m[1].str(), "<" + std::to_string(nodeId(now)) + ">") << "node " << n << "\n" << d;
  }
  expectTokensAt(now, a, b, 12);
  auto server = serverModes(now);
  EXPECT_EQ(server[14].count(idDead), 0u) << serverDump(now);
  EXPECT_EQ(serverDump(now).find("recovering nodes: <"), std::string::npos) << serverDump(now);

  // The survivors' tokens are served on: a conflicting request revokes the
  // holder's xw through the new server.
  EXPECT_EQ(token(b, 12, "ro", "once"), 0) << serverDump(now);
  EXPECT_EQ(token(a, 13, "xw", "once"), 0) << serverDump(now);
  server = serverModes(now);
  EXPECT_EQ(server[12][idB], lmRO) << serverDump(now);
  EXPECT_NE(server[12][idA], lmXW) << serverDump(now);
  EXPECT_EQ(server[13][idA], lmXW) << serverDump(now);
  EXPECT_EQ(clientTokens(b)[13].ctMode, lmNL);
}

// fs1's manager moves to another node (zvchmgr): the old server discards
// its tables, the new manager takes the service over, and every node,
// the old manager too, reports what it holds. Afterwards every domain
// names the new server, whose tables hold every node's tokens, the old
// one's none; a request that waited on a held lock before the move
// is granted by the new server once the holder lets go.
TEST_F(ClusterTokensTest, AMovedManagerServesEveryNodesTokensAndTheRequestThatWaitedOnOne) {
  openEverywhere();
  const int mgr = manager();
  ASSERT_NE(mgr, -1);
  const int a = (mgr + 1) % Nodes, b = (mgr + 2) % Nodes;
  const int idA = nodeId(a), idB = nodeId(b), idMgr = nodeId(mgr);
  holdTokensOnEveryNode(mgr, a, b, 31);
  if (HasFatalFailure()) return;
  ASSERT_EQ(token(a, 34, "xw", "hold"), 0);
  tokenInBackground(b, "xw34", 34, "xw");
  ASSERT_TRUE(eventually([&] {
    return vlexadm(a, {"dump", "lock", "Test"}).find("waiting revoke:") != std::string::npos;
  })) << vlexadm(a, {"dump", "lock", "Test"});

  std::string out;
  ASSERT_EQ(fx.runInNode(mgr, {std::string(ORVO_BUILD_DIR) + "/cfgmgr/cmds/zvchmgr", "fs1",
                               fx.address(a)}, &out), 0) << out;
  ASSERT_TRUE(eventually([&] { return manager() == a; }, 60000ms));
  const std::regex line("Domain: \\S+ id: \\S+, server: (\\S+) .*tcRecoveryState ([0-9]+) ");
  const std::string served = "<" + std::to_string(idA) + ">";
  for (int n = 0; n < Nodes; n++) {
    std::string d;
    EXPECT_TRUE(eventually([&] {
      d = vlexadm(n, {"dump", "domains"});
      std::smatch m;
      return std::regex_search(d, m, line) && m[1].str() == served && m[2].str() == "1";
    }, 300000ms)) << "node " << n << "\n" << d;
  }
  // A panic of fs1 on the new manager would have moved the role on.
  EXPECT_EQ(manager(), a);

  expectTokensAt(a, a, b, 31);
  auto server = serverModes(a);
  EXPECT_EQ(server[33][idMgr], lmXW) << serverDump(a);
  EXPECT_EQ(server[34][idA], lmXW) << serverDump(a);
  EXPECT_TRUE(serverModes(mgr).empty()) << serverDump(mgr);
  expectCoherent({31, 32, 33, 34});

  // The request that waited before the move is granted now.
  EXPECT_FALSE(finished(b, "xw34"));
  EXPECT_EQ(token(a, 34, "xw", "release"), 0);
  ASSERT_TRUE(eventually([&] { return finished(b, "xw34"); }, 300000ms))
      << "the request that waited before the move is not granted\n" << serverDump(a);
  EXPECT_NE(fx.readLog(b, "xw34").find(" hold: err 0\n"), std::string::npos) << fx.readLog(b, "xw34");
  EXPECT_EQ(clientTokens(b)[34].ctMode, lmXW);
  EXPECT_EQ(serverModes(a)[34][idB], lmXW) << serverDump(a);
  // And the moved tokens are served on: a conflicting request revokes the
  // old manager's xw through the new server.
  EXPECT_EQ(token(b, 33, "ro", "once"), 0) << serverDump(a);
  EXPECT_NE(clientTokens(mgr)[33].ctMode, lmXW);
  expectCoherent({31, 32, 33, 34});
}

// fs1 in use on its manager and on one other node only; the third node
// has never opened it (no domain there). In *mgr, *user and *idle; tokens
// held: xw of key k on user, ro of k + 1 on the manager and on user, xw of
// k + 2 on the manager.
void ClusterTokensTest::useFs1OnTwoNodes(int* mgr, int* user, int* idle, unsigned k) {
  ASSERT_NE(vlexadm(Nodes - 1, {"test", "openfs", "fs1"}).find("openfs fs1: err 0\n"), std::string::npos);
  *mgr = manager();
  ASSERT_NE(*mgr, -1);
  *idle = *mgr == 0 ? 1 : 0;
  *user = 3 - *mgr - *idle;
  if (*user != Nodes - 1) {
    ASSERT_NE(vlexadm(*user, {"test", "openfs", "fs1"}).find("openfs fs1: err 0\n"), std::string::npos);
  }
  ASSERT_EQ(vlexadm(*idle, {"dump", "domains"}).find("Domain: "), std::string::npos)
      << vlexadm(*idle, {"dump", "domains"});
  ASSERT_EQ(token(*user, k, "xw", "once"), 0);
  ASSERT_EQ(token(*user, k + 1, "ro", "once"), 0);
  ASSERT_EQ(token(*mgr, k + 1, "ro", "once"), 0);
  ASSERT_EQ(token(*mgr, k + 2, "xw", "once"), 0);
}

// Every node of nodes names server as its domain's server, its domain active.
void ClusterTokensTest::expectServedBy(const std::vector<int>& nodes, int server) {
  const std::regex line("Domain: \\S+ id: \\S+, server: (\\S+) .*tcRecoveryState ([0-9]+) ");
  const std::string served = "<" + std::to_string(nodeId(server)) + ">";
  for (int n : nodes) {
    std::string d;
    EXPECT_TRUE(eventually([&] {
      d = vlexadm(n, {"dump", "domains"});
      std::smatch m;
      return std::regex_search(d, m, line) && m[1].str() == served && m[2].str() == "1";
    }, 300000ms)) << "node " << n << "\n" << d;
  }
}

// fs1's manager moves (zvchmgr) to a node that has never used fs1: the
// new manager opens it, takes the token service over and serves the
// nodes that use it, which report their tokens to it; their requests are
// granted by it afterwards.
TEST_F(ClusterTokensTest, AManagerMovedToANodeThatNeverUsedTheFileSystemServesTheOthers) {
  int mgr = -1, user = -1, idle = -1;
  useFs1OnTwoNodes(&mgr, &user, &idle, 71);
  if (HasFatalFailure()) return;
  std::string out;
  ASSERT_EQ(fx.runInNode(mgr, {std::string(ORVO_BUILD_DIR) + "/cfgmgr/cmds/zvchmgr", "fs1",
                               fx.address(idle)}, &out), 0) << out;
  ASSERT_TRUE(eventually([&] { return manager() == idle; }, 60000ms));
  expectServedBy({mgr, user, idle}, idle);
  auto server = serverModes(idle);
  EXPECT_EQ(server[71][nodeId(user)], lmXW) << serverDump(idle);
  EXPECT_EQ(server[72][nodeId(user)], lmRO) << serverDump(idle);
  EXPECT_EQ(server[72][nodeId(mgr)], lmRO) << serverDump(idle);
  EXPECT_EQ(server[73][nodeId(mgr)], lmXW) << serverDump(idle);

  // Conflicting requests of both users are granted through the new server.
  expectGrantedInBackground(user, "xw73", 73, "xw", "the request is not served by the new manager");
  if (HasFatalFailure()) return;
  expectGrantedInBackground(mgr, "ro71", 71, "ro", "the request is not served by the new manager");
  if (HasFatalFailure()) return;
  EXPECT_NE(clientTokens(mgr)[73].ctMode, lmXW);
  EXPECT_NE(clientTokens(user)[71].ctMode, lmXW);
}

// fs1 panics on its manager while the other node only has it open by
// command: the role goes to nobody, and that node's domain keeps the
// panicked node as its server. The manager appointed next, when a node new
// to fs1 opens it, takes that service over as after any manager: every
// domain names it, the panicked node's too, so that no two servers grant
// one token; the user's cached token is revoked through it for the new
// node's request.
TEST_F(ClusterTokensTest, TheManagerAfterAPanickedOneThatLeftNoSuccessorTakesItsTokenServiceOver) {
  int mgr = -1, user = -1, idle = -1;
  useFs1OnTwoNodes(&mgr, &user, &idle, 91);
  if (HasFatalFailure()) return;
  vlexadm(mgr, {"test", "panic", "fs1"});
  const auto resigned = [&] {
    for (int i = 0; i < Nodes; i++)
      if (oc.log(i).find(" resigned as manager for fs1.") != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(eventually(resigned, 300000ms)) << allDumps();
  ASSERT_NE(vlexadm(idle, {"test", "openfs", "fs1"}).find("openfs fs1: err 0\n"), std::string::npos)
      << oc.log(idle);
  const int next = managerAmong({user, idle});
  ASSERT_NE(next, -1);
  expectServedBy({mgr, user, idle}, next);
  expectGrantedInBackground(idle, "ro91", 91, "ro", "the user's token is not revoked through the new server");
}

// Three quorum nodes that may manage fs1 and a fourth that may not (the
// client), which uses fs1 with the manager: any successor of the manager
// is a node that never used fs1.
class ClusterTokensClientTest : public ClusterTokensTest {
 protected:
  static constexpr int Client = Nodes;
  void SetUp() override {
    RealClusterTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(fx.start(Client + 1), E_OK);
    ASSERT_EQ(oc.addFileSystem("fs1", Disks, &disks_), E_OK);
    startNodes(Client + 1, disks_, "", 0, Client);
  }
};

// kill -9 of fs1's manager, which the client used fs1 with: the successor,
// which has never used fs1, takes the token service over; the client's
// tokens stay, the dead node's go, and the client's request that met the
// dead node's xw is granted.
TEST_F(ClusterTokensClientTest, AKilledManagersSuccessorThatNeverUsedTheFileSystemServesTheClient) {
  ASSERT_NE(vlexadm(Client, {"test", "openfs", "fs1"}).find("openfs fs1: err 0\n"), std::string::npos);
  const int mgr = manager();
  ASSERT_NE(mgr, -1);
  ASSERT_NE(vlexadm(mgr, {"test", "openfs", "fs1"}).find("openfs fs1: err 0\n"), std::string::npos);
  const std::vector<int> others = {(mgr + 1) % Nodes, (mgr + 2) % Nodes};
  for (int n : others)
    ASSERT_EQ(vlexadm(n, {"dump", "domains"}).find("Domain: "), std::string::npos)
        << vlexadm(n, {"dump", "domains"});
  ASSERT_EQ(token(Client, 81, "xw", "once"), 0);
  ASSERT_EQ(token(Client, 82, "ro", "once"), 0);
  ASSERT_EQ(token(mgr, 82, "ro", "once"), 0);
  ASSERT_EQ(token(mgr, 83, "xw", "once"), 0);
  const int idDead = nodeId(mgr), idClient = nodeId(Client);
  ASSERT_EQ(fx.killNode(mgr), E_OK);

  expectGrantedInBackground(Client, "ro83", 83, "ro", "no new server for the dead one's token");
  if (HasFatalFailure()) return;
  const int now = managerAmong(others);
  ASSERT_NE(now, -1);
  expectServedBy({Client, now}, now);
  auto server = serverModes(now);
  EXPECT_EQ(server[81][idClient], lmXW) << serverDump(now);
  EXPECT_EQ(server[82][idClient], lmRO) << serverDump(now);
  EXPECT_EQ(server[83][idClient], lmRO) << serverDump(now);
  EXPECT_EQ(server[83].count(idDead), 0u) << serverDump(now);
  EXPECT_EQ(clientTokens(Client)[81].ctMode, lmXW);
  EXPECT_EQ(serverDump(now).find("recovering nodes: <"), std::string::npos) << serverDump(now);
}

// fs1's manager moves to a node short of token memory ("test tokenmem
// hold"): the new server answers the nodes' reports 12, the manager runs
// the phases again with a minimal transfer, for which every node first
// takes its closed, clean files out of its file cache (the root directory
// that a survivor read leaves it) and then reports what it still holds;
// the new server takes every report and serves the nodes afterwards.
TEST_F(ClusterTokensTest, AMoveToANodeShortOfTokenMemoryEndsInAMinimalTransfer) {
  openEverywhere();
  const int mgr = manager();
  ASSERT_NE(mgr, -1);
  const int a = (mgr + 1) % Nodes, b = (mgr + 2) % Nodes;
  holdTokensOnEveryNode(mgr, a, b, 91);
  if (HasFatalFailure()) return;
  const std::string read = vlexadm(b, {"test", "inode fs1 3"});
  ASSERT_NE(read.find("inode 3: err 0"), std::string::npos) << read;
  ASSERT_TRUE(cachesFile(b, 3)) << vlexadm(b, {"dump", "lock", "File"});
  const std::string held = vlexadm(a, {"test", "tokenmem hold 5"});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(held, m, std::regex("token memory free ([0-9]+)%\n"))) << held;
  ASSERT_LE(std::stoi(m[1]), 9) << held;

  std::string out;
  ASSERT_EQ(fx.runInNode(mgr, {std::string(ORVO_BUILD_DIR) + "/cfgmgr/cmds/zvchmgr", "fs1",
                               fx.address(a)}, &out), 0) << out;
  ASSERT_TRUE(eventually([&] { return manager() == a; }, 60000ms));
  expectServedBy({mgr, a, b}, a);
  EXPECT_EQ(manager(), a);
  EXPECT_FALSE(cachesFile(b, 3)) << vlexadm(b, {"dump", "lock", "File"});
  expectTokensAt(a, a, b, 91);
  EXPECT_EQ(serverModes(a)[93][nodeId(mgr)], lmXW) << serverDump(a);

  EXPECT_NE(vlexadm(a, {"test", "tokenmem release"}).find("token memory free "), std::string::npos);
  expectGrantedInBackground(b, "ro93", 93, "ro", "the request is not served by the new manager");
  EXPECT_NE(clientTokens(mgr)[93].ctMode, lmXW);
  expectCoherent({91, 92, 93});
}

// "test traverse fs1" walks the client tokens a node caches for fs1's
// domain, as a transfer to a new server does, between the walk's begin
// and end lines. A name that no file system has is not taken (22).
TEST_F(ClusterTokensTest, TraverseWalksTheTokensTheNodeCaches) {
  openEverywhere();
  const int node = 1;
  ASSERT_EQ(token(node, 51, "xw", "once"), 0);
  ASSERT_EQ(token(node, 52, "ro", "once"), 0);
  const std::string out = vlexadm(node, {"test", "traverse fs1"});
  auto count = [&](const std::string& what) {
    int n = 0;
    for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) n++;
    return n;
  };
  EXPECT_EQ(out.rfind("SharedHashTabTraversal begin ...\n", 0), 0u) << out;
  EXPECT_NE(out.find("SharedHashTabTraversal end ...\n"), std::string::npos) << out;
  EXPECT_EQ(count(" type Test\n"), int(clientTokens(node).size())) << out;
  EXPECT_GE(count(" type Test\n"), 2) << out;
  std::string none;
  EXPECT_EQ(fx.runInNode(node, {vlexadmPath(), "test", "traverse nosuchfs"}, &none), 22) << none;
  EXPECT_NE(none.find("stripe group \"nosuchfs\" not found"), std::string::npos) << none;
}

// A requester is killed after the server gave it a copyset: the failure
// cleanup ends its transition, and the next request for the token, which
// waited behind it, is granted.
TEST_F(ClusterTokensTest, ARequesterKilledWithACopysetOutLeavesTheTokenToTheNext) {
  openEverywhere();
  const int mgr = manager();
  ASSERT_NE(mgr, -1);
  const int holder = (mgr + 1) % Nodes, requester = (mgr + 2) % Nodes;
  ASSERT_EQ(token(holder, 5, "ro", "hold"), 0);
  tokenInBackground(requester, "xw5", 5, "xw");
  ASSERT_TRUE(eventually([&] {
    return vlexadm(holder, {"dump", "lock", "Test"}).find("waiting revoke:") != std::string::npos;
  })) << vlexadm(holder, {"dump", "lock", "Test"});
  const int requesterId = nodeId(requester);
  ASSERT_EQ(fx.killNode(requester), E_OK);
  EXPECT_EQ(token(holder, 5, "ro", "release"), 0);

  tokenInBackground(mgr, "xw5m", 5, "xw");
  ASSERT_TRUE(eventually([&] { return finished(mgr, "xw5m"); }, 300000ms))
      << "the dead requester's copyset still holds the token\n" << serverDump(mgr);
  EXPECT_NE(fx.readLog(mgr, "xw5m").find(" hold: err 0\n"), std::string::npos)
      << fx.readLog(mgr, "xw5m");
  EXPECT_EQ(clientTokens(mgr)[5].ctMode, lmXW);
  EXPECT_EQ(serverModes(mgr)[5].count(requesterId), 0u) << serverDump(mgr);
  EXPECT_EQ(token(mgr, 5, "xw", "release"), 0);
}

// kill -9 of a node in the middle of a byte-range run on one file: its
// ranges are dropped once the manager has recovered it, and another node's
// run on the same file, which conflicted with them, ends.
TEST_F(ClusterTokensTest, AKilledByteRangeHoldersRangesAreDroppedAndTheWaitingRunEnds) {
  openEverywhere();
  const int mgr = manager();
  ASSERT_NE(mgr, -1);
  const int holder = (mgr + 1) % Nodes, other = (mgr + 2) % Nodes;
  const int holderId = nodeId(holder);
  NodeProgram p;
  p.name = "brforever";
  p.argv = {vlexadmPath(), "test", "tokenperf 1 fs1 1000000000 b same"};
  ASSERT_EQ(fx.startProgram(holder, p), E_OK);
  auto holderHasRanges = [&] {
    for (const auto& [key, tree] : serverTrees(mgr))
      for (const rangetrees::TreeRange& r : tree.second)
        if (r.modes.count(holderId)) return true;
    return false;
  };
  ASSERT_TRUE(eventually(holderHasRanges, 300000ms)) << serverDump(mgr);
  ASSERT_EQ(fx.killNode(holder), E_OK);

  NodeProgram q;
  q.name = "brother";
  q.argv = {vlexadmPath(), "test", "tokenperf 1 fs1 20 b same"};
  ASSERT_EQ(fx.startProgram(other, q), E_OK);
  ASSERT_TRUE(eventually([&] { return finished(other, "brother"); }, 300000ms))
      << "the run waits for the killed holder's ranges\n" << serverDump(mgr);
  EXPECT_NE(fx.readLog(other, "brother").find("Time to acquire 20 tokens using 1 threads is "),
            std::string::npos)
      << fx.readLog(other, "brother");
  EXPECT_FALSE(holderHasRanges()) << serverDump(mgr);
}

// Three daemons with fs1 and a fourth listed node whose daemon never runs:
// a program on its host joins as that node and speaks as it (hostilepeer
// --join --steps).
class ClusterTokensPeerTest : public Fs1ClusterTest {
 protected:
  static constexpr int Peer = 3;
  void SetUp() override {
    RealClusterTest::SetUp();
    if (IsSkipped()) return;
    syslogs_ = true;
    startWithFs1AndAPeer(Nodes, Disks);
  }

  // fs1 opened on every node; *mgr is its manager.
  void openFs1Everywhere(int* mgr) {
    for (int i = 0; i < Nodes; i++) {
      ASSERT_NE(vlexadm(i, {"test", "openfs", "fs1"}).find("openfs fs1: err 0\n"), std::string::npos);
      if (vlexadm(i, {"dump", "stripe"}).find(" (this node), mgrChangeCount") != std::string::npos)
        *mgr = i;
    }
    ASSERT_GE(*mgr, 0);
  }

  // Node's domain of fs1 becomes active with server as its token server.
  void expectServedBy(int node, int server) {
    const std::regex line("Domain: \\S+ id: \\S+, server: <([0-9]+)> .*tcRecoveryState ([0-9]+) ");
    const std::string served = std::to_string(nodeId(server));
    std::string d;
    EXPECT_TRUE(eventually([&] {
      d = vlexadm(node, {"dump", "domains"});
      std::smatch m;
      return std::regex_search(d, m, line) && m[1].str() == served && m[2].str() == "1";
    }, 300000ms)) << "node " << node << "\n" << d;
  }

  // The peer joins through the group's leader as program name, with args
  // after --join, and talks to next; once it is a member fs1's manager
  // moves from mgr to next, and the peer's program ends.
  void movesManagerWithAPeer(int mgr, int next, const std::string& name, std::vector<std::string> args) {
    int leader = -1;
    for (int i = 0; i < Nodes; i++)
      if (oc.leads(i)) leader = i;
    ASSERT_GE(leader, 0);
    args.insert(args.begin(), {"--join", fx.address(leader)});
    NodeProgram p;
    p.name = name;
    p.argv = hostilePeerArgv(fx, oc, Peer, next, Peer + 1, args);
    ASSERT_FALSE(p.argv.empty()) << oc.dump(next);
    ASSERT_EQ(fx.startProgram(Peer, p), E_OK);
    ASSERT_TRUE(eventually([&] { return fx.readLog(Peer, name).find("joined\n") != std::string::npos; },
                           300000ms)) << fx.readLog(Peer, name);
    std::string out;
    ASSERT_EQ(fx.runInNode(mgr, {std::string(ORVO_BUILD_DIR) + "/cfgmgr/cmds/zvchmgr", "fs1",
                                 fx.address(next)}, &out), 0) << out;
    ASSERT_TRUE(eventually([&] { return fx.exitStatus(Peer, name) != -1; }, 600000ms));
  }

  struct StepAnswer {
    const char* step;
    const char* answer;
  };
  // Each step's answer in the peer's output out, and the target's daemon
  // still up with no assertion.
  void expectAnswersAndServing(int target, const std::string& out, const std::string& fsId,
                               std::initializer_list<StepAnswer> want) {
    for (const StepAnswer& w : want)
      EXPECT_NE(out.find(std::string(w.step) + ":" + fsId + ": " + w.answer + "\n"), std::string::npos)
          << w.step << "\n" << out << oc.log(target);
    EXPECT_EQ(oc.log(target).find("*** Assert"), std::string::npos) << oc.log(target);
    std::string pid;
    EXPECT_EQ(fx.runInNode(target, {"pidof", "vlexd"}, &pid), 0) << oc.log(target);
  }

  // The peer, joined through the group's leader, sends each step for
  // fs1's domain (its id as target reports it, in *fsId): its output.
  void runSteps(int target, const std::vector<std::string>& steps, std::string* fsId,
                std::string* out, const std::string& after = "") {
    std::smatch m;
    const std::string domains = vlexadm(target, {"dump", "domains"});
    ASSERT_TRUE(std::regex_search(domains, m, std::regex("Domain: \\S+ id: ([0-9A-F]{8}):([0-9A-F]{8})")))
        << domains;
    *fsId = "0x" + m[1].str() + m[2].str();
    // Token messages are served from members only: the peer joins first.
    int leader = -1;
    for (int i = 0; i < Nodes; i++)
      if (oc.leads(i)) leader = i;
    ASSERT_GE(leader, 0) << oc.dump(target);
    std::vector<std::string> extra = {"--join", fx.address(leader), "--steps"};
    // A step that names its own number goes as it is.
    for (const std::string& s : steps) extra.push_back(s.find(':') == std::string::npos ? s + ":" + *fsId + after : s);
    const std::vector<std::string> argv = hostilePeerArgv(fx, oc, Peer, target, Peer + 1, extra);
    ASSERT_FALSE(argv.empty()) << oc.dump(target);
    EXPECT_EQ(fx.runInNode(Peer, argv, out, 600000), 0) << *out;
  }
};

// A revoke in fs1's domain for an object whose key names another file
// system is refused: the holder answers 22, logs it and serves on.
TEST_F(ClusterTokensPeerTest, ARevokeWhoseKeyNamesAnotherFileSystemIsRefused) {
  constexpr int target = 1;
  for (int i = 0; i < Nodes; i++)
    ASSERT_NE(vlexadm(i, {"test", "openfs", "fs1"}).find("openfs fs1: err 0\n"), std::string::npos);
  // The test objects' table exists on the target.
  ASSERT_NE(vlexadm(target, {"test", "token", "fs1 5 xw once"}).find(": err 0\n"),
            std::string::npos);
  std::string fsId, out;
  runSteps(target, {"revokeotherfs"}, &fsId, &out);
  if (HasFatalFailure()) return;
  EXPECT_NE(out.find("revokeotherfs:" + fsId + ": error 22\n"), std::string::npos)
      << out << oc.log(target);
  EXPECT_EQ(oc.log(target).find("*** Assert"), std::string::npos) << oc.log(target);
  std::string pid;
  EXPECT_EQ(fx.runInNode(target, {"pidof", "vlexd"}, &pid), 0) << oc.log(target);
  EXPECT_NE(vlexadm(target, {"test", "token", "fs1 5 ro once"}).find(": err 0\n"),
            std::string::npos);
}

// The file service from a member: a mapping query and a sync of a file of
// fs1, cached on the target (inode 3) or not (inode 5), or of a file system
// no node knows, are answered (not mapped, as fs1 is not mounted; success:
// the cached file locked and flushed); keys of another length, or whose
// inode number fills 64 bits, are refused with 22, a flood of them query
// by query, and the daemon serves on.
TEST_F(ClusterTokensPeerTest, TheFileServiceAnswersForFilesNotCachedAndRefusesWhatIsNoKey) {
  constexpr int target = 1;
  int mgr = -1;
  openFs1Everywhere(&mgr);
  if (HasFatalFailure()) return;
  ASSERT_NE(vlexadm(target, {"test", "inode fs1 3"}).find("inode 3: err 0"), std::string::npos);
  const std::vector<std::string> steps = {
      "checkmapping", "checkmappingshort", "checkmappinglong",  "checkmappingwide", "checkmappingother",
      "checkmappingunknownfs", "syncfile", "syncfileshort",     "syncfilewide",     "syncfileother",
      "syncfileunknownfs", "shortkeyflood:0:2000"};
  std::string fsId, out;
  runSteps(target, steps, &fsId, &out);
  if (HasFatalFailure()) return;
  expectAnswersAndServing(target, out, fsId,
                          {
                              {"checkmapping", "reply 0"},       {"checkmappingshort", "error 22"},
                              {"checkmappinglong", "error 22"},  {"checkmappingwide", "error 22"},
                              {"checkmappingother", "reply 0"},  {"checkmappingunknownfs", "reply 0"},
                              {"syncfile", "reply -1"},          {"syncfileshort", "error 22"},
                              {"syncfilewide", "error 22"},      {"syncfileother", "reply -1"},
                              {"syncfileunknownfs", "reply -1"},
                          });
  EXPECT_NE(out.find("shortkeyflood:0:2000: queries 2000 refused 2000 other 0"), std::string::npos) << out;
  EXPECT_NE(vlexadm(target, {"test", "token", "fs1 5 ro once"}).find(": err 0\n"), std::string::npos);
}

// The metanode service from a member: an inode put of another length than
// a key and an image, or whose key's inode number fills 64 bits, is refused
// with 22; the put of a file the target does not cache (inode 5) or of a
// file system no node knows gets 235 (not its metanode); an empty image of
// inode 3, cached there, is no image of it (22, or 235 where the target is
// not its metanode). The daemon serves on.
TEST_F(ClusterTokensPeerTest, TheMetanodeServiceRefusesAnInodePutThatIsNotOfAFileItServes) {
  constexpr int target = 1;
  int mgr = -1;
  openFs1Everywhere(&mgr);
  if (HasFatalFailure()) return;
  ASSERT_NE(vlexadm(target, {"test", "inode fs1 3"}).find("inode 3: err 0"), std::string::npos);
  const std::vector<std::string> steps = {"putinode",     "putinodeshort", "putinodekeyonly",   "putinodelong",
                                          "putinodewide", "putinodeother", "putinodeunknownfs", "getinode"};
  std::string fsId, out;
  runSteps(target, steps, &fsId, &out);
  if (HasFatalFailure()) return;
  expectAnswersAndServing(target, out, fsId,
                          {
                              {"putinodeshort", "error 22"},   {"putinodekeyonly", "error 22"},
                              {"putinodelong", "error 22"},    {"putinodewide", "error 22"},
                              {"putinodeother", "error 235"},  {"putinodeunknownfs", "error 235"},
                              {"getinode", "error 95"},
                          });
  const std::string own = "putinode:" + fsId + ": ";
  EXPECT_TRUE(out.find(own + "error 22\n") != std::string::npos || out.find(own + "error 235\n") != std::string::npos)
      << out;
  EXPECT_NE(vlexadm(target, {"test", "inode fs1 3"}).find("inode 3: err 0"), std::string::npos);
}

// Block addresses from a member that no batch carries are refused with 22
// and logged: a header cut short, a count above the bound of a batch or
// below 0, records that do not fill the count or overfill it; a block far
// beyond inode 3's end is no block of it (22, or 235 where the target is
// not its metanode), a batch for a file system no node knows gets 235, an
// empty batch of inode 3 is answered (or 235). The daemon serves on.
TEST_F(ClusterTokensPeerTest, TheMetanodeServiceRefusesBlockAddressesThatNoBatchCarries) {
  constexpr int target = 1;
  int mgr = -1;
  openFs1Everywhere(&mgr);
  if (HasFatalFailure()) return;
  ASSERT_NE(vlexadm(target, {"test", "inode fs1 3"}).find("inode 3: err 0"), std::string::npos);
  const std::vector<std::string> steps = {"updateaddrs",       "updateaddrsbeyond", "updateaddrsshort",
                                          "updateaddrsmany",   "updateaddrsnegative", "updateaddrsfewer",
                                          "updateaddrsmore",   "updateaddrsunknownfs"};
  std::string fsId, out;
  runSteps(target, steps, &fsId, &out);
  if (HasFatalFailure()) return;
  expectAnswersAndServing(target, out, fsId,
                          {
                              {"updateaddrsshort", "error 22"},
                              {"updateaddrsmany", "error 22"},
                              {"updateaddrsnegative", "error 22"},
                              {"updateaddrsfewer", "error 22"},
                              {"updateaddrsmore", "error 22"},
                              {"updateaddrsunknownfs", "error 235"},
                          });
  const auto answer = [&](const std::string& step) {
    std::smatch m;
    const std::regex line("(^|\n)" + step + ":" + fsId + ": ([^\n]*)\n");
    return std::regex_search(out, m, line) ? m[2].str() : std::string();
  };
  const std::string empty = answer("updateaddrs");
  EXPECT_TRUE(empty.rfind("reply ", 0) == 0 || empty == "error 235") << out;
  const std::string beyond = answer("updateaddrsbeyond");
  EXPECT_TRUE(beyond == "error 22" || beyond == "error 235") << out;
  const std::string log = syslog(target);
  EXPECT_NE(log.find("refused mnMsgUpdateDataBlockDiskAddrs (service 7) from "), std::string::npos) << log;
  for (const char* why : {"block addresses without a header", "block addresses of a count no batch has",
                          "block addresses of another length than their count"})
    EXPECT_NE(log.find(why), std::string::npos) << why << "\n" << log;
  EXPECT_NE(vlexadm(target, {"test", "inode fs1 3"}).find("inode 3: err 0"), std::string::npos);
}

// Byte-range tells and revokes that no peer may send are refused with 22
// (logged as refusals of the peer's message), and the daemon serves on:
// among them a share-exclusive tell (mode 3, which travels as ro or xw
// with its flag) over the whole-file range another node holds, whose range
// stays as it was.
TEST_F(ClusterTokensPeerTest, ByteRangeRequestsOutsideTheProtocolAreRefused) {
  int mgr = -1;
  openFs1Everywhere(&mgr);
  if (HasFatalFailure()) return;
  const int holder = (mgr + 1) % Nodes;
  ASSERT_NE(vlexadm(holder, {"test", "tokenperf 1 fs1 1 b new cache"}).find("Time to acquire 1 tokens"),
            std::string::npos);
  const std::vector<std::string> steps = {"brtellexact", "brtellmode", "brtellsx", "brrevokemode",
                                          "brrevokeseq"};
  std::string fsId, out;
  runSteps(mgr, steps, &fsId, &out);
  if (HasFatalFailure()) return;
  for (const std::string& s : steps)
    EXPECT_NE(out.find(s + ":" + fsId + ": error 22\n"), std::string::npos) << s << "\n" << out;
  const std::string log = oc.log(mgr);
  EXPECT_EQ(log.find("*** Assert"), std::string::npos) << log;
  const rangetrees::Trees trees = rangetrees::serverTrees(vlexadm(mgr, {"saferdump", "tokenmgr"}), 7);
  ASSERT_TRUE(trees.count(0x40000000u)) << vlexadm(mgr, {"saferdump", "tokenmgr"});
  const std::vector<rangetrees::TreeRange>& held = trees.at(0x40000000u).second;
  ASSERT_EQ(held.size(), 1u) << vlexadm(mgr, {"saferdump", "tokenmgr"});
  EXPECT_EQ(held[0].modes, (std::map<int, int>{{nodeId(holder), 2}}))
      << vlexadm(mgr, {"saferdump", "tokenmgr"});
  EXPECT_NE(vlexadm(mgr, {"test", "tokenperf 1 fs1 3 b same"}).find("Time to acquire 3 tokens"),
            std::string::npos);
}

// Holder queries and cleanups act for their sender only: a query or a
// cleanup in another node's name is refused (1, logged as a refusal of the
// peer's message) and that node's token stays; the peer's own query reports
// the holder, its own cleanup answers 0.
TEST_F(ClusterTokensPeerTest, QueriesAndCleanupsActOnlyForTheSendersNode) {
  int mgr = -1;
  openFs1Everywhere(&mgr);
  if (HasFatalFailure()) return;
  const int holder = (mgr + 1) % Nodes;
  ASSERT_NE(vlexadm(holder, {"test", "token", "fs1 9 xw once"}).find(": err 0\n"), std::string::npos);
  const int id0 = nodeId(0);
  ASSERT_GE(id0, 0);
  const std::string node0 = "node <" + std::to_string(id0) + ">";
  ASSERT_NE(vlexadm(0, {"test", "token", "fs1 10 ro once"}).find(": err 0\n"), std::string::npos);
  const std::vector<std::string> steps = {"query9for0", "cleanupfor0", "query9", "cleanup"};
  std::string fsId, out;
  runSteps(mgr, steps, &fsId, &out);
  if (HasFatalFailure()) return;
  const std::string answers[] = {"error 1", "error 1", "reply 3", "reply 0"};
  for (size_t i = 0; i < steps.size(); i++)
    EXPECT_NE(out.find(steps[i] + ":" + fsId + ": " + answers[i] + "\n"), std::string::npos)
        << steps[i] << "\n" << out;
  const std::string log = oc.log(mgr);
  EXPECT_EQ(log.find("*** Assert"), std::string::npos) << log;
  const std::string dump = vlexadm(mgr, {"saferdump", "tokenmgr"});
  EXPECT_NE(dump.find(node0), std::string::npos) << "node 0's token stays\n" << dump;
}

// Token transfer messages (type 4) to fs1's server while its domain is
// active are refused, the daemon serving on: a record in another node's
// name and one in the peer's own (22), a reversed range (74).
TEST_F(ClusterTokensPeerTest, TokenTransfersOutsideARecoveryAreRefused) {
  int mgr = -1;
  openFs1Everywhere(&mgr);
  if (HasFatalFailure()) return;
  const std::vector<std::string> steps = {"transferfor0", "transfer", "transferreversed"};
  std::string fsId, out;
  runSteps(mgr, steps, &fsId, &out);
  if (HasFatalFailure()) return;
  const std::string answers[] = {"reply 22", "reply 22", "reply 74"};
  for (size_t i = 0; i < steps.size(); i++)
    EXPECT_NE(out.find(steps[i] + ":" + fsId + ": " + answers[i] + "\n"), std::string::npos)
        << steps[i] << "\n" << out;
  const std::string log = oc.log(mgr);
  EXPECT_EQ(log.find("*** Assert"), std::string::npos) << log;
  EXPECT_NE(vlexadm(mgr, {"test", "token", "fs1 11 ro once"}).find(": err 0\n"), std::string::npos)
      << "served on";
}

// Token recovery phases (service 2 message 18) from a node that is not
// fs1's manager are refused: a block by its sender (231), phase 3 and a
// phase past 5 (22), a transfer naming another server than the sender
// (22); the daemon serves on.
TEST_F(ClusterTokensPeerTest, TokenRecoveryPhasesFromANodeThatIsNotTheManagerAreRefused) {
  int mgr = -1;
  openFs1Everywhere(&mgr);
  if (HasFatalFailure()) return;
  const int target = (mgr + 1) % Nodes;
  const std::vector<std::string> steps = {"tmphase0", "tmphase3", "tmphase6", "tmtransferother"};
  std::string fsId, out;
  runSteps(target, steps, &fsId, &out);
  if (HasFatalFailure()) return;
  const std::string answers[] = {"error 231", "error 22", "error 22", "error 22"};
  for (size_t i = 0; i < steps.size(); i++)
    EXPECT_NE(out.find(steps[i] + ":" + fsId + ": " + answers[i] + "\n"), std::string::npos)
        << steps[i] << "\n" << out;
  // The peer's leaving is a node failure: the manager blocks it on every
  // node and unblocks it once recovered.
  EXPECT_TRUE(eventually([&] {
    return vlexadm(target, {"saferdump", "tokenmgr"}).find("recovering nodes: <") ==
           std::string::npos;
  }, 300000ms)) << vlexadm(target, {"saferdump", "tokenmgr"});
  EXPECT_NE(vlexadm(target, {"test", "token", "fs1 11 xw once"}).find(": err 0\n"), std::string::npos);
}

// fs1's manager moves while the peer is a member: the new manager's first
// transfer meets a node that found the server changed again (the peer
// answers 85), so it runs the phases again instead of panicking fs1; the
// second transfer goes through and every domain is served by the new
// manager with the tokens held before the move.
TEST_F(ClusterTokensPeerTest, ATransferThatMetAnotherServerChangeIsRunAgain) {
  int mgr = -1;
  openFs1Everywhere(&mgr);
  if (HasFatalFailure()) return;
  const int next = (mgr + 1) % Nodes, holder = (mgr + 2) % Nodes;
  ASSERT_NE(vlexadm(holder, {"test", "token", "fs1 41 xw once"}).find(": err 0\n"),
            std::string::npos);
  movesManagerWithAPeer(mgr, next, "again", {"--transfer-again", "--steps", "awaittransfers"});
  if (HasFatalFailure()) return;
  EXPECT_NE(fx.readLog(Peer, "again").find("awaittransfers: transfers 2, unblocks 1\n"),
            std::string::npos) << fx.readLog(Peer, "again");
  // The new manager kept fs1: a panic would have moved it on.
  EXPECT_EQ(fs1Manager(Nodes), next) << vlexadm(next, {"dump", "stripe"});
  for (int n = 0; n < Nodes; n++) expectServedBy(n, next);
  EXPECT_NE(vlexadm(next, {"saferdump", "tokenmgr"}).find("key 00000029:"), std::string::npos)
      << vlexadm(next, {"saferdump", "tokenmgr"});
  EXPECT_NE(vlexadm(mgr, {"test", "token", "fs1 41 ro once"}).find(": err 0\n"), std::string::npos);
}

// Transfer records of modes the server's tables have no row for, sent by a
// member in its own name while fs1's token service moves to a new manager
// (a whole-object mode 0x20, a byte-range mode 5): the new server answers
// 22 and logs it, records neither, keeps fs1 and ends the takeover; the
// domains go on at the new server.
TEST_F(ClusterTokensPeerTest, ATakeoverRefusesTransferRecordsOfNoMode) {
  int mgr = -1;
  openFs1Everywhere(&mgr);
  if (HasFatalFailure()) return;
  const int next = (mgr + 1) % Nodes;
  std::smatch m;
  const std::string domains = vlexadm(next, {"dump", "domains"});
  ASSERT_TRUE(std::regex_search(domains, m, std::regex("Domain: \\S+ id: ([0-9A-F]{8}):([0-9A-F]{8})")))
      << domains;
  const std::string fsId = "0x" + m[1].str() + m[2].str();
  movesManagerWithAPeer(mgr, next, "seeds", {"--transfer-seeds", "--steps", "transferseeds:" + fsId});
  if (HasFatalFailure()) return;
  EXPECT_NE(fx.readLog(Peer, "seeds")
                .find("transferseeds:" + fsId + ": transfermode20 reply 22, transferbrmode5 reply 22\n"),
            std::string::npos) << fx.readLog(Peer, "seeds") << oc.log(next);
  const std::string log = oc.log(next);
  EXPECT_EQ(log.find("*** Assert"), std::string::npos) << log;
  EXPECT_EQ(fs1Manager(Nodes), next) << vlexadm(next, {"dump", "stripe"});
  for (int n = 0; n < Nodes; n++) expectServedBy(n, next);
  const std::string dump = vlexadm(next, {"saferdump", "tokenmgr"});
  EXPECT_EQ(dump.find("key 00000009:"), std::string::npos) << "nothing of object 9 recorded\n" << dump;
  EXPECT_NE(vlexadm(mgr, {"test", "token", "fs1 9 xw once"}).find(": err 0\n"), std::string::npos);
}

// A member's 10,000 waiting Fcntl revokes with ever new words on one range
// that a process of the holder keeps locked: each is answered busy, but at
// most 1024 proxy sleepers stand for that member's waiters (the rest are
// told 11 to ask again); the holder serves on, and once its lock goes
// every proxy sleeper is gone.
TEST_F(ClusterTokensPeerTest, OneMembersWaitingFcntlRevokesGetABoundedNumberOfProxySleepers) {
  int mgr = -1;
  openFs1Everywhere(&mgr);
  if (HasFatalFailure()) return;
  const int target = (mgr + 1) % Nodes;
  std::string sg, uid;
  fs1Address(target, &sg, &uid);
  if (HasFatalFailure()) return;
  NodeProgram h;
  h.name = "holder";
  h.argv = {std::string(ORVO_BUILD_DIR) + "/tests/cluster/reclocktool", sg, uid, "9", "setlk:w:0:100", "wait"};
  ASSERT_EQ(fx.startProgram(target, h), E_OK);
  ASSERT_TRUE(eventually([&] { return fx.readLog(target, "holder").find("setlk:w:0:100: rc 0\n") != std::string::npos; }))
      << fx.readLog(target, "holder");
  auto proxies = [&] {
    std::smatch m;
    const std::string d = vlexadm(target, {"dump", "reclock"});
    return std::regex_search(d, m, std::regex("proxy sleepers (\\d+);")) ? std::stoi(m[1]) : -1;
  };
  std::string fsId, out;
  runSteps(target, {"fcntlwaiters"}, &fsId, &out, ":10000");
  if (HasFatalFailure()) return;
  EXPECT_NE(out.find("fcntlwaiters:" + fsId + ":10000: revokes 10000 busy 10000 other 0 "), std::string::npos)
      << out;
  EXPECT_EQ(proxies(), 1024) << vlexadm(target, {"dump", "reclock"});
  EXPECT_EQ(oc.log(target).find("*** Assert"), std::string::npos) << oc.log(target);
  ASSERT_EQ(fx.signalProgram(target, "holder", SIGUSR1), E_OK);
  EXPECT_TRUE(eventually([&] { return proxies() == 0; }, 300000ms)) << vlexadm(target, {"dump", "reclock"});
  EXPECT_NE(vlexadm(target, {"test", "token", "fs1 11 xw once"}).find(": err 0\n"), std::string::npos);
}

// Record-lock answers from a member that no revoke of the receiver went to
// are refused (1), reaching no kernel; a Fcntl revoke in nl is answered
// 22; the daemon serves on and its dump shows the record-lock
// revokes.
TEST_F(ClusterTokensPeerTest, RecordLockAnswersFromANodeNoRevokeWentToAreRefused) {
  int mgr = -1;
  openFs1Everywhere(&mgr);
  if (HasFatalFailure()) return;
  struct Step {
    const char* name;
    const char* error;
  } steps[] = {{"reclockflock", "error 1\n"}, {"reclockretry", "error 1\n"}, {"fcntlrevokenl", "reply 22\n"}};
  std::vector<std::string> names;
  for (const Step& s : steps) names.push_back(s.name);
  std::string fsId, out;
  runSteps(mgr, names, &fsId, &out);
  if (HasFatalFailure()) return;
  for (const Step& s : steps)
    EXPECT_NE(out.find(std::string(s.name) + ":" + fsId + ": " + s.error), std::string::npos) << s.name << "\n"
                                                                                              << out;
  const std::string log = oc.log(mgr);
  EXPECT_EQ(log.find("*** Assert"), std::string::npos) << log;
  const std::string dump = vlexadm(mgr, {"dump", "reclock"});
  EXPECT_NE(dump.find("Pending revoke requests:\n  (none)\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("revoke workers: "), std::string::npos) << dump;
  EXPECT_NE(dump.find("max 10)"), std::string::npos) << dump;
}

}  // namespace
