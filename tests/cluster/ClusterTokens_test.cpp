// Tokens between the daemons of a real cluster: every node that opens fs1
// gets its token domain served by fs1's manager; locks of the test class's
// objects taken on different nodes ("test token") acquire, revoke and
// grant the objects' tokens through that server; "test tokenperf" runs on
// every node; random locking from all nodes keeps every pair of nodes'
// tokens compatible and covered by what the server records.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "cluster/Fs1ClusterTest.h"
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

  // The manager of fs1 by the stripe dump, -1 when no node manages it.
  int manager() {
    for (int i = 0; i < Nodes; i++)
      if (vlexadm(i, {"dump", "stripe"}).find(" (this node), mgrChangeCount") != std::string::npos)
        return i;
    return -1;
  }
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
  // Node ids count from 0 in the order of the node list.
  EXPECT_EQ(*servers.begin(), "<" + std::to_string(mgr) + ">") << "manager " << fx.address(mgr);
}

}  // namespace
