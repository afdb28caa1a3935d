// The transport between real nodes: each node runs zvcnode in its own
// namespaces on the fixture's bridge, on port 1191.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <thread>

#include "cluster/ClusterFixture.h"
#include "tests/support/LogWait.h"

namespace {

using namespace std::chrono_literals;

class ZvcClusterTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string why = ClusterFixture::unavailableReason();
    if (!why.empty()) GTEST_SKIP() << why;
  }

  // Starts zvcnode on every node; they send once go() is called.
  void startNodes(int n, int count) {
    ASSERT_EQ(fx.start(n), E_OK);
    for (int i = 0; i < n; i++) {
      NodeProgram p;
      p.name = "zvcnode";
      p.argv = {ORVO_BUILD_DIR "/tests/classes/zvcomm/zvcnode", std::to_string(i),
                std::to_string(count)};
      for (int j = 0; j < n; j++) p.argv.push_back(fx.address(j));
      p.ready = [](const ClusterFixture& f, int node) {
        return f.readLog(node, "zvcnode").find("serving") != std::string::npos;
      };
      ASSERT_EQ(fx.startProgram(i, p), E_OK) << "node " << i;
    }
  }

  void go() {
    for (int i = 0; i < fx.nodeCount(); i++) {
      FILE* f = fopen((fx.nodeDir(i) + "/tmp/zvcgo").c_str(), "w");
      ASSERT_NE(f, nullptr) << fx.nodeDir(i);
      fclose(f);
    }
  }

  bool waitLog(int node, const std::string& text, std::chrono::seconds limit = 30s) {
    return waitForLogText(fx.logPath(node, "zvcnode"), text,
                          int(std::chrono::milliseconds(limit).count()));
  }

  // A node prints its "pair" lines after its "echo" line: each peer's is
  // waited for before the lines are read.
  bool waitPairs(int node) {
    for (int p = 0; p < fx.nodeCount(); p++)
      if (p != node && !waitLog(node, "pair " + std::to_string(p) + " ")) return false;
    return true;
  }

  // "pair <peer> <status> <local port> <remote port>" lines of a node.
  std::map<int, std::pair<int, int>> pairs(int node) {
    std::map<int, std::pair<int, int>> out;
    std::istringstream in(fx.readLog(node, "zvcnode"));
    std::string line;
    while (std::getline(in, line)) {
      size_t at = line.find("pair ");
      if (at == std::string::npos) continue;
      std::istringstream f(line.substr(at + 5));
      int peer, l, r;
      std::string st;
      if (f >> peer >> st >> l >> r && st == "connected") out[peer] = {l, r};
    }
    return out;
  }

  ClusterFixture fx;
};

TEST_F(ZvcClusterTest, EveryNodeConnectsOnFirstSendAndGetsItsEchoes) {
  startNodes(3, 20);
  go();
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(waitLog(i, "echo ok 40")) << fx.readLog(i, "zvcnode");
    EXPECT_EQ(fx.readLog(i, "zvcnode").find("failed"), std::string::npos);
  }
  for (int i = 0; i < 3; i++) ASSERT_TRUE(waitPairs(i)) << fx.readLog(i, "zvcnode");
  // One connection per pair: both ends name the same ports.
  for (int i = 0; i < 3; i++)
    for (auto [peer, ports] : pairs(i)) {
      auto other = pairs(peer);
      ASSERT_TRUE(other.count(i)) << i << "-" << peer;
      EXPECT_EQ(other[i].first, ports.second);
      EXPECT_EQ(other[i].second, ports.first);
    }
}

TEST_F(ZvcClusterTest, SimultaneousConnectsLeaveTheLowerAddressesConnection) {
  // Both connects wait behind a cut, then go out together.
  startNodes(2, 1);
  ASSERT_EQ(fx.cutOff(0), E_OK);
  go();
  // Both connects are out, each waiting behind the cut.
  for (int i = 0; i < 2; i++)
    ASSERT_TRUE(waitLog(i, "Connecting to " + fx.address(1 - i))) << fx.readLog(i, "zvcnode");
  ASSERT_EQ(fx.heal(0), E_OK);
  for (int i = 0; i < 2; i++) EXPECT_TRUE(waitLog(i, "echo ok 1")) << fx.readLog(i, "zvcnode");
  for (int i = 0; i < 2; i++) ASSERT_TRUE(waitPairs(i)) << fx.readLog(i, "zvcnode");
  auto low = pairs(0), high = pairs(1);
  ASSERT_TRUE(low.count(1)) << fx.readLog(0, "zvcnode");
  ASSERT_TRUE(high.count(0)) << fx.readLog(1, "zvcnode");
  // Node 0 (the lower address) opened it: its far end is the listening port.
  EXPECT_EQ(low[1].second, 1191);
  EXPECT_EQ(high[0].first, 1191);
  EXPECT_EQ(high[0].second, low[1].first);
  // Node 1 tried too, and gave way without a refusal.
  std::string log1 = fx.readLog(1, "zvcnode");
  EXPECT_NE(log1.find("Connecting to " + fx.address(0)), std::string::npos) << log1;
  EXPECT_EQ(log1.find("failed"), std::string::npos) << log1;
}

}  // namespace
