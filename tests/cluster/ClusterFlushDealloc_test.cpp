// The flush of every node's dealloc queues of fs1, run on fs1's manager in
// a real cluster: each node that has fs1 open, and the manager itself, is
// asked and answers; a node with fs1 closed and one that fails meanwhile
// leave the flush a success; any other answer panics fs1 on the manager.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cluster/Fs1ClusterTest.h"
#include "tests/support/Eventually.h"

namespace {

using namespace std::chrono_literals;

constexpr int Nodes = 3;
constexpr int Disks = 3;
const char* const FlushAll = "allocmap fs1 8 create open format log grant 0 flushall close";

// A node's "alloc stats" of fs1: the allocation messages its handler
// served, and those it did not carry out.
struct Served {
  int total = -1, notReady = -1, stale = -1, panic = -1, errors = -1;
};

class ClusterFlushDeallocTest : public Fs1ClusterTest {
 protected:
  void SetUp() override {
    RealClusterTest::SetUp();
    if (IsSkipped()) return;
    if (withPeer_)
      ASSERT_NO_FATAL_FAILURE(startWithFs1AndAPeer(Nodes, Disks));
    else
      ASSERT_NO_FATAL_FAILURE(startWithFs1(Nodes, Disks));
    // The first open names fs1's manager.
    ASSERT_NE(vlexadm(0, {"test", "openfs", "fs1"}).find("openfs fs1: err 0\n"), std::string::npos);
    mgr_ = fs1Manager(Nodes);
    ASSERT_GE(mgr_, 0);
  }
  // fs1 opened on node, and kept open there by a held lock of its own.
  void keepOpen(int node) {
    const std::string held = vlexadm(node, {"test", "token fs1 " + std::to_string(7 + node) + " xw hold"});
    ASSERT_NE(held.find("err 0"), std::string::npos) << held;
    ASSERT_NE(vlexadm(node, {"test", "openfs", "fs1"}).find("openfs fs1: err 0\n"), std::string::npos);
  }
  Served served(int node) {
    const std::string d = vlexadm(node, {"dump", "alloc stats"});
    std::smatch m;
    Served s;
    if (std::regex_search(d, m, std::regex("Stats for AllocClient for \\S*fs1 [^\n]*\n  totalRequests received "
                                           "(-?\\d+) reply notReady (-?\\d+) zombie (-?\\d+) panic "
                                           "(-?\\d+) errors (-?\\d+)\n"))) {
      s.total = std::stoi(m[1]);
      s.notReady = std::stoi(m[2]);
      s.stale = std::stoi(m[3]);
      s.panic = std::stoi(m[4]);
      s.errors = std::stoi(m[5]);
    }
    return s;
  }
  // Waits for every node asked, a failed one until the group has found it
  // failed.
  std::string flushAll() {
    std::string out;
    EXPECT_EQ(fx.runInNode(mgr_, {std::string(ORVO_BUILD_DIR) + "/cfgmgr/vlexadm/vlexadm", "test", FlushAll},
                           &out, 600000),
              0)
        << out;
    return out;
  }
  // fs1 is its only file system: its state is the dump's (fs1 open).
  bool panicked(int node) {
    const std::string d = vlexadm(node, {"dump", "stripe"});
    EXPECT_NE(d.find("StripeGroup \"fs1\""), std::string::npos) << d;
    return d.find("  State is not panicked") == std::string::npos;
  }
  void expectNoAssert() {
    for (int i = 0; i < Nodes; i++) EXPECT_EQ(oc.log(i).find("*** Assert"), std::string::npos) << oc.log(i);
  }
  int mgr_ = -1;
  // A listed node more, whose daemon never runs, for the hostile peer; it
  // counts for quorum, so no test with it stops a node.
  bool withPeer_ = false;
};

class ClusterFlushDeallocPeerTest : public ClusterFlushDeallocTest {
 protected:
  static constexpr int Peer = Nodes;
  ClusterFlushDeallocPeerTest() { withPeer_ = true; }

  // The peer answers the flush with 22 and leaves; with failureFirst the
  // manager's panic handler waits until the manager has blocked the peer.
  void panicByAnAnswer(bool failureFirst) {
    if (failureFirst) {
      const std::string armed = vlexadm(mgr_, {"test", "panic fs1 hold"});
      ASSERT_NE(armed.find("panic fs1: hold 1"), std::string::npos) << armed;
    }
    ASSERT_NO_FATAL_FAILURE(keepOpen(mgr_));
    std::string peerOut;
    std::thread peer([&] { peerOut = runFs1Steps(Nodes, Peer, mgr_, {"sgmount", "awaitflush"}, false); });
    // Flushes before the peer's registration pass it by.
    std::string out;
    EXPECT_TRUE(eventually([&] {
      out.clear();
      fx.runInNode(mgr_, {std::string(ORVO_BUILD_DIR) + "/cfgmgr/vlexadm/vlexadm", "test", FlushAll}, &out,
                   600000);
      return out.find("flushall: err 0\n") == std::string::npos;
    }, 300000ms)) << out;
    peer.join();
    EXPECT_NE(out.find("flushall: err 666\n"), std::string::npos) << out;
    EXPECT_NE(peerOut.find("sgmount:" + fsId_ + ": reply -1\n"), std::string::npos) << peerOut;
    EXPECT_NE(peerOut.find("awaitflush:" + fsId_ + ": flush refused\n"), std::string::npos) << peerOut;
    EXPECT_TRUE(panicked(mgr_));
    if (failureFirst) {
      const std::string blocked = "recovering nodes: <" + std::to_string(Peer) + ">";
      EXPECT_TRUE(eventually([&] {
        return vlexadm(mgr_, {"saferdump", "tokenmgr"}).find(blocked) != std::string::npos;
      }, 300000ms)) << vlexadm(mgr_, {"saferdump", "tokenmgr"});
      const std::string released = vlexadm(mgr_, {"test", "panic fs1 release"});
      EXPECT_NE(released.find("panic fs1: release 1"), std::string::npos) << released;
    }
    awaitPeerRecovered(Nodes, Peer);
    expectNoAssert();
  }
};

TEST_F(ClusterFlushDeallocTest, EveryNodeWithFs1OpenAndTheManagerServeTheFlush) {
  for (int i = 0; i < Nodes; i++) ASSERT_NO_FATAL_FAILURE(keepOpen(i));
  Served before[Nodes];
  for (int i = 0; i < Nodes; i++) {
    before[i] = served(i);
    ASSERT_GE(before[i].total, 0) << vlexadm(i, {"dump", "alloc stats"});
  }
  // The manager's own flush is answered by the command's map: the command
  // succeeds only when that answer and every other node's do.
  const std::string out = flushAll();
  EXPECT_NE(out.find("flushall: err 0\n"), std::string::npos) << out;
  // Each other node's handler carried the flush out: one more message
  // served, none refused or failed.
  for (int i = 0; i < Nodes; i++) {
    if (i == mgr_) continue;
    SCOPED_TRACE("node " + std::to_string(i));
    const Served after = served(i);
    EXPECT_GT(after.total, before[i].total);
    EXPECT_EQ(after.notReady, before[i].notReady);
    EXPECT_EQ(after.stale, before[i].stale);
    EXPECT_EQ(after.panic, before[i].panic);
    EXPECT_EQ(after.errors, before[i].errors);
  }
  // The command's scratch map gave fs1 its own block map back on the
  // manager: its client is listed again.
  EXPECT_GE(served(mgr_).total, before[mgr_].total) << vlexadm(mgr_, {"dump", "alloc stats"});
  for (int i = 0; i < Nodes; i++) EXPECT_FALSE(panicked(i)) << "node " << i;
  expectNoAssert();
}

TEST_F(ClusterFlushDeallocTest, ANodeWithFs1ClosedAndAFailingNodeLeaveTheFlushASuccess) {
  // All three registered as mounting fs1; the closed node has no block
  // allocation map for it and answers 125. The killed one never answers:
  // the send to it ends as a node failure, or the group has already found
  // it failed and it is not asked.
  const int closed = (mgr_ + 1) % Nodes, failing = (mgr_ + 2) % Nodes;
  ASSERT_NO_FATAL_FAILURE(keepOpen(mgr_));
  ASSERT_NE(vlexadm(closed, {"test", "openfs", "fs1"}).find("openfs fs1: err 0\n"), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(keepOpen(failing));
  const std::string first = flushAll();
  EXPECT_NE(first.find("flushall: err 0\n"), std::string::npos) << first;

  ASSERT_EQ(fx.killNode(failing), E_OK);
  const std::string out = flushAll();
  EXPECT_NE(out.find("flushall: err 0\n"), std::string::npos) << out;
  // The sender's fs1 is not panicked.
  EXPECT_FALSE(panicked(mgr_));
  for (int i : {mgr_, closed}) EXPECT_EQ(oc.log(i).find("*** Assert"), std::string::npos) << oc.log(i);
}

// A peer registered with the manager as mounting fs1 answers the flush
// with 22: the frees it may hold stay queued, so the manager's fs1 panics
// and the command reports it. The peer leaves right after its answer; its
// failure comes before the panic's resignation or after it. Before (the
// panic's handler held on the manager until the manager has blocked the
// peer), the peer mounts fs1 nowhere any more, yet its log waits for a
// manager's replay: the role goes to another node all the same, whose
// take-over recovers the peer on every node while the panicked manager
// still holds fs1.
TEST_F(ClusterFlushDeallocPeerTest, AnAnswerOtherThanDoneOrClosedPanicsTheSender) {
  ASSERT_NO_FATAL_FAILURE(panicByAnAnswer(false));
}

TEST_F(ClusterFlushDeallocPeerTest, APeerFailedBeforeThePanicsResignationIsRecoveredByTheNextManager) {
  ASSERT_NO_FATAL_FAILURE(panicByAnAnswer(true));
}

}  // namespace
