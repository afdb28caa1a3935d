// Placement of fs1's manager on real daemons through the console's
// "test sgmop": the configuration manager moves the manager to a named
// node or to the best node by the figures its token manager fills for fs1,
// through the change-manager path, and refuses what cannot move.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "cluster/Fs1ClusterTest.h"
#include "tests/support/Eventually.h"

namespace {

using namespace std::chrono_literals;

constexpr int Nodes = 3;

class ClusterMgrPlacementTest : public Fs1ClusterTest {
 protected:
  void SetUp() override {
    RealClusterTest::SetUp();
    if (IsSkipped()) return;
    startWithFs1(Nodes, 3);
  }
  void openfs(int node) {
    ASSERT_NE(vlexadm(node, {"test", "openfs", "fs1"}).find("openfs fs1: err 0\n"), std::string::npos);
  }
  int leader() {
    for (int i = 0; i < Nodes; i++)
      if (oc.leads(i)) return i;
    return -1;
  }
  // "test sgmop TEXT" on node; what its thread printed up to its last line,
  // which is the end line or a refusal.
  std::string sgmop(int node, const std::string& text, const std::string& last) {
    const size_t before = oc.log(node).size();
    vlexadm(node, {"test", "sgmop " + text});
    std::string printed;
    EXPECT_TRUE(eventually([&] {
      const std::string log = oc.log(node);
      printed = log.size() > before ? log.substr(before) : "";
      return printed.find(last) != std::string::npos;
    }, 120000ms)) << text << "\n" << printed;
    return printed;
  }
  std::string chmgr(int node, int target) {
    std::string out;
    EXPECT_EQ(fx.runInNode(node, {std::string(ORVO_BUILD_DIR) + "/cfgmgr/cmds/zvchmgr", "fs1",
                                  fx.address(target)}, &out), 0) << out;
    return out;
  }
};

// On the configuration manager, which manages fs1: "migrate" fills fs1's
// figures from this node's token manager and moves the manager to the best
// node; with the nodes idle their figures are alike, and the node of the
// lowest index that manages nothing wins. "migrate NODE" moves it there, and
// each migration ends: the next one and the change-manager command work.
TEST_F(ClusterMgrPlacementTest, TheManagerMovesToTheBestOrTheNamedNode) {
  const int cm = leader();
  ASSERT_GE(cm, 0);
  openfs(cm);
  if (fs1Manager(Nodes) != cm) {
    chmgr(cm, cm);
    ASSERT_TRUE(eventually([&] { return fs1Manager(Nodes) == cm; }, 300000ms));
  }
  for (int i = 0; i < Nodes; i++) openfs(i);
  // A token that another node keeps cached: fs1's server holds token state.
  const std::string once = vlexadm((cm + 1) % Nodes, {"test", "token fs1 7 ro once"});
  std::string sg, uid;
  fs1Address(cm, &sg, &uid);
  ASSERT_TRUE(eventually([&] {
    return vlexadm(cm, {"dump", "cfgmgr"}).find("\"fs1\"  id " + uid) != std::string::npos;
  })) << vlexadm(cm, {"dump", "cfgmgr"});

  // Of the nodes that manage nothing, the one of the lowest index.
  int best = -1;
  for (int i = 0; i < Nodes; i++)
    if (i != cm && (best < 0 || nodeId(i) < nodeId(best))) best = i;
  EXPECT_NE(sgmop(cm, "fs1 migrate", "sgmop thread ended, err = ").find("starting sgmop thread\n"),
            std::string::npos);
  EXPECT_NE(oc.log(cm).rfind("sgmop thread ended, err = 0\n"), std::string::npos) << oc.log(cm);
  EXPECT_TRUE(eventually([&] { return fs1Manager(Nodes) == best; }, 300000ms))
      << fs1Manager(Nodes) << vlexadm(cm, {"dump", "cfgmgr"}) << oc.log(cm);
  // The record the configuration manager keeps is the one its token
  // manager filled: the free token memory of this node.
  std::smatch m;
  const std::string d = vlexadm(cm, {"dump", "cfgmgr"});
  ASSERT_TRUE(std::regex_search(d, m, std::regex("sgStats: tmSpace ([0-9]+) freeSpace ([0-9]+) ")))
      << d;
  EXPECT_GT(std::stoll(m[1]), 0) << d << once << vlexadm(cm, {"dump", "domains"});
  EXPECT_GT(std::stoll(m[2]), 0) << d;

  const int other = 3 - cm - best;
  const std::string toOther =
      sgmop(cm, "fs1 migrate " + fx.address(other), "sgmop thread ended, err = ");
  EXPECT_NE(toOther.find("sgmop thread ended, err = 0\n"), std::string::npos) << toOther;
  EXPECT_TRUE(eventually([&] { return fs1Manager(Nodes) == other; }, 300000ms));
  // Nothing of that migration is left pending.
  const std::string back = sgmop(cm, "fs1 migrate " + fx.address(cm), "sgmop thread ended, err = ");
  EXPECT_NE(back.find("sgmop thread ended, err = 0\n"), std::string::npos) << back;
  EXPECT_TRUE(eventually([&] { return fs1Manager(Nodes) == cm; }, 300000ms));
  chmgr(cm, best);
  EXPECT_TRUE(eventually([&] { return fs1Manager(Nodes) == best; }, 300000ms));
}

// What cannot move is refused, and the manager stays: a node that is not
// the configuration manager (231), an unknown file system or node, a text
// of no form.
TEST_F(ClusterMgrPlacementTest, WhatCannotMoveIsRefused) {
  const int cm = leader();
  ASSERT_GE(cm, 0);
  for (int i = 0; i < Nodes; i++) openfs(i);
  const int mgr = fs1Manager(Nodes);
  ASSERT_NE(mgr, -1);
  const int notCm = (cm + 1) % Nodes;
  struct Case {
    int node;
    std::string text, printed;
    bool starts;  // whether the migration itself ran
  } cases[] = {
      {notCm, "fs1 migrate", "sgmop thread ended, err = 231\n", true},
      {cm, "fs9 migrate", "stripe group \"fs9\" not found.\n", false},
      {cm, "fs1 migrate 10.91.0.99", "unknown node \"10.91.0.99\"\n", false},
      {cm, "fs1 elsewhere", "invalid sgmop parameters \"sgmop fs1 elsewhere\"\n", false},
  };
  for (const Case& c : cases) {
    const std::string out = sgmop(c.node, c.text, c.printed);
    EXPECT_EQ(out.find("starting sgmop thread") != std::string::npos, c.starts)
        << c.text << "\n" << out;
  }
  EXPECT_EQ(fs1Manager(Nodes), mgr);
}

}  // namespace
