// The RPC layer between real nodes: each node runs rpcnode in its own
// namespaces on the fixture's bridge and prints "R <key> <value>" results.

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

class ZvcRpcClusterTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string why = ClusterFixture::unavailableReason();
    if (!why.empty()) GTEST_SKIP() << why;
  }

  // Sanitizer builds: a report in any node's log fails the test.
  void TearDown() override {
    for (int i = 0; i < fx.nodeCount(); i++) {
      std::string log = fx.readLog(i, "rpcnode");
      EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << "node " << i << "\n" << log;
    }
  }

  // scenarios[i] runs on node i; "serve" only answers.
  void startNodes(const std::vector<std::string>& scenarios) {
    const int n = int(scenarios.size());
    ASSERT_EQ(fx.start(n), E_OK);
    for (int i = 0; i < n; i++) {
      NodeProgram p;
      p.name = "rpcnode";
      p.argv = {ORVO_BUILD_DIR "/tests/classes/zvcomm/rpcnode", std::to_string(i), scenarios[i]};
      for (int j = 0; j < n; j++) p.argv.push_back(fx.address(j));
      p.ready = [](const ClusterFixture& f, int node) {
        return f.readLog(node, "rpcnode").find("serving") != std::string::npos;
      };
      ASSERT_EQ(fx.startProgram(i, p), E_OK) << "node " << i;
    }
  }

  void touch(int node, const char* name) {
    FILE* f = fopen((fx.nodeDir(node) + "/tmp/" + name).c_str(), "w");
    ASSERT_NE(f, nullptr) << fx.nodeDir(node);
    fclose(f);
  }

  bool waitLog(int node, const std::string& text, std::chrono::seconds limit = 60s) {
    return waitForLogText(fx.logPath(node, "rpcnode"), text,
                          int(std::chrono::milliseconds(limit).count()));
  }

  std::map<std::string, std::string> results(int node) {
    std::map<std::string, std::string> out;
    std::istringstream in(fx.readLog(node, "rpcnode"));
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("R ", 0) != 0) continue;
      size_t sp = line.find(' ', 2);
      if (sp != std::string::npos) out[line.substr(2, sp - 2)] = line.substr(sp + 1);
    }
    return out;
  }

  ClusterFixture fx;
};

TEST_F(ZvcRpcClusterTest, SlotsAndFailureCountsOfEveryKindOfResult) {
  startNodes({"basic", "serve", "serve"});
  touch(0, "rpcgo");
  ASSERT_TRUE(waitLog(0, "done", 120s)) << fx.readLog(0, "rpcnode");
  auto r = results(0);
  // status/error/length (and data where it matters); failure count first.
  const std::pair<const char*, const char*> want[] = {
      {"echo3.rc", "0"},
      {"echo3.0", "success/0/3/hi"},
      {"echo3.1", "success/0/3/hi"},
      {"echo3.2", "success/0/3/hi"},
      {"upper", "success/0/4/ABC"},
      {"bad.remote", "65536/handler_error/666/0"},
      {"bad.local", "65536/handler_error/666/0/writes0"},
      {"none", "0/success/0/0"},
      {"nosvc", "131072/handler_error/93/0/internal_error/93/0"},
      {"badvers", "65536/handler_error/93/0"},
      {"notype", "65536/handler_error/95/0"},
      {"direct", "65536/handler_error/22/0"},
      {"direct.runs", "2"},
      {"window.low", "131072/ver_mismatch/232/0/ver_mismatch/232/0"},
      {"window.ok", "0/success/0/2/success/0/2"},
      {"resend.none", "0"},
      {"resend.again", "0/success/0/2/success/0/2"},
      {"later", "0/success/0/6/success/0/6"},
      {"limit", "131072/send_failed/110/0/send_failed/110/0/timely"},
      {"preset.small", "recv_failed/27/4096"},
      {"preset.large", "success/0/5000/inbuf"},
      {"preset.local", "recv_failed/27/4096"},
      {"pull", "0/same/same"},
      {"pull.past", "handler_error/22/0"},
      {"inline", "same"},
      {"oneway", "0/0"},
      {"nomem", "196608/send_failed/12/0/send_failed/12/0"},
  };
  for (auto [key, value] : want) EXPECT_EQ(r[key], value) << key;
  std::string log = fx.readLog(0, "rpcnode");
  EXPECT_NE(log.find("  text: \"pulled text\""), std::string::npos) << log;
  EXPECT_NE(log.find("  text: \"<BEGIN OF MESSAGE>ABC<END OF MESSAGE>\""), std::string::npos);
  EXPECT_NE(log.find("  reply: status handler_error, errno 666, len 0"), std::string::npos);
  EXPECT_NE(log.find("  reply: \"<begin of message>mixed<end of message>\""), std::string::npos);
  // The receiving side printed what it got.
  EXPECT_NE(fx.readLog(1, "rpcnode").find("testsvc mgs_handler: received msg:"),
            std::string::npos);
}

TEST_F(ZvcRpcClusterTest, NodeFailureCompletesWaitersAndRunsCallbacksOnTheCallbackThread) {
  startNodes({"nodefail", "serve", "serve"});
  touch(0, "rpcgo");
  // Connected first: a stopped node would hold the connect, not the RPC.
  ASSERT_TRUE(waitLog(0, "R warm 0")) << fx.readLog(0, "rpcnode");
  ASSERT_EQ(fx.pauseNode(2), E_OK);
  touch(0, "rpcpaused");
  ASSERT_TRUE(waitLog(0, "R sent"));
  // The paused node cannot answer: nothing completes before the failure.
  EXPECT_EQ(results(0).count("cb.done"), 0u) << "completed before the failure";
  touch(0, "rpcfail");
  ASSERT_TRUE(waitLog(0, "done")) << fx.readLog(0, "rpcnode");
  auto r = results(0);
  EXPECT_EQ(r["wait.rc"], "1/success/0/2/node_failed/233/0");
  EXPECT_EQ(r["cb.slots"], "node_failed/233/0;");
  EXPECT_EQ(r["cb.thread"], "ZvcCallbackThread");
  EXPECT_EQ(r["cb.done"], "1");
  fx.resumeNode(2);
}

TEST_F(ZvcRpcClusterTest, ThroughputTestToOneAndToEveryNode) {
  startNodes({"perf", "serve", "serve"});
  touch(0, "rpcgo");
  ASSERT_TRUE(waitLog(0, "done", 120s)) << fx.readLog(0, "rpcnode");
  std::string log = fx.readLog(0, "rpcnode");
  EXPECT_NE(log.find("Sent 2000 messages of 0 bytes using 4 threads in "), std::string::npos)
      << log;
  EXPECT_NE(log.find("Sent 200 messages of 65536 bytes to 2 dests using 2 threads in "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Invalid data length 16000001. Max length 16000000"), std::string::npos);
  EXPECT_EQ(log.find("  reply: rc"), std::string::npos) << log;
}

TEST_F(ZvcRpcClusterTest, StormFromEveryNodeAccountsForEveryReply) {
  startNodes({"storm", "storm", "storm", "storm"});
  for (int i = 0; i < 4; i++) touch(i, "rpcgo");
  for (int i = 0; i < 4; i++) {
    ASSERT_TRUE(waitLog(i, "done", 120s)) << fx.readLog(i, "rpcnode");
    // 8 threads x 100 RPCs x 3 destinations, all answered.
    EXPECT_EQ(results(i)["storm"], "2400/2400/0/0") << i;
  }
}

TEST_F(ZvcRpcClusterTest, KillingANodeMidStormGivesNodeFailedSlotsNotAHang) {
  startNodes({"longstorm", "longstorm", "longstorm", "serve"});
  for (int i = 0; i < 3; i++) touch(i, "rpcgo");
  for (int i = 0; i < 3; i++) ASSERT_TRUE(waitLog(i, "R stormbegun 1")) << fx.readLog(i, "rpcnode");
  ASSERT_EQ(fx.killNode(3), E_OK);
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(waitLog(i, "done", 120s)) << fx.readLog(i, "rpcnode");
    std::istringstream f(results(i)["storm"]);
    long total, ok, failed, other;
    char c;
    ASSERT_TRUE(f >> total >> c >> ok >> c >> failed >> c >> other) << results(i)["storm"];
    EXPECT_EQ(total, 9600);
    EXPECT_EQ(other, 0) << i;
    EXPECT_EQ(ok + failed, total);
    EXPECT_GE(ok, 6400) << "every reply from the nodes that stayed";
    EXPECT_GT(failed, 0);
  }
}

}  // namespace
