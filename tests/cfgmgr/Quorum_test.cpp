// Node-quorum arithmetic: the array test, the joined test, and overrides.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "cfgmgr/ClusterConfiguration.h"

namespace {

struct QuorumCase {
  const char* what;
  int quorumNodes;   // nodes 0.. are quorum nodes, the rest clients
  int newQuorum;     // of them, the last this many are new
  int override_;     // -1 none
  int inArray;       // the first this many nodes are in the array
  int joined;        // the first this many are joined (no pending transition)
  int leaveWait;     // of the joined, the first this many wait to leave
  int wantQ;
  bool wantIsQuorum;
  bool wantJoined;
};

TEST(Quorum, ArithmeticTable) {
  const QuorumCase cases[] = {
      {"0 quorum nodes need 1", 0, 0, -1, 0, 0, 0, 1, false, false},
      {"4 need 3: three joined are a quorum", 4, 0, -1, 3, 3, 0, 3, true, true},
      {"4 need 3: two are not", 4, 0, -1, 2, 2, 0, 3, false, false},
      {"5 need 3", 5, 0, -1, 3, 3, 0, 3, true, true},
      {"override 5 of 5: the array needs all, joined a majority", 5, 0, 5, 3, 3, 0, 5, false, true},
      {"override 2 of 5: two satisfy both", 5, 0, 2, 2, 2, 0, 2, true, true},
      {"a new quorum node is not counted by the array", 4, 1, -1, 4, 0, 0, 2, true, false},
      {"a leaving member is not active", 3, 0, -1, 3, 2, 1, 2, true, false},
  };
  for (const QuorumCase& c : cases) {
    SCOPED_TRACE(c.what);
    ClusterConfiguration cc;
    NodeArray arr;
    for (int i = 0; i < 6; i++) {
      NodeInfo* ni = cc.addNode(NodeAddr(uint32_t(i)), IpAddr(uint32_t(i + 1)), nullptr);
      ni->quorum = i < c.quorumNodes;
      ni->newNode = i < c.quorumNodes && i >= c.quorumNodes - c.newQuorum;
      ni->local = 1;
      if (i < c.joined) ni->gpnStatus = NodeInfo::gpsJoined;
      if (i < c.leaveWait) ni->gpnTrans = NodeInfo::LeaveWait;
      if (i < c.inArray) arr.add(ni->naddr);
    }
    cc.updateCountsM();
    cc.quorumOverride = c.override_;
    EXPECT_EQ(cc.quorumNeeded(), c.wantQ);
    EXPECT_EQ(cc.isQuorum(arr, false), c.wantIsQuorum);
    EXPECT_EQ(cc.isNodeQuorumJoined(nullptr), c.wantJoined);
  }
}

TEST(Quorum, NodeArrayAddRemove) {
  NodeArray a;
  int idx = -1;
  ASSERT_EQ(a.add(5, 1, false, &idx), E_OK);
  EXPECT_EQ(idx, 0);
  EXPECT_EQ(a.add(5, 9, false), 114);
  EXPECT_EQ(a.entries[0].flags, 1u);
  for (uint32_t i = 6; i < 70; i++) ASSERT_EQ(a.add(i, 2), E_OK);  // grows past 64
  EXPECT_EQ(a.count, 65);
  EXPECT_EQ(a.getNByFlag(2), 64);
  EXPECT_EQ(a.rm(69), E_OK);  // the last one
  EXPECT_EQ(a.count, 64);
  EXPECT_EQ(a.entries[64].addr, NODE_NONE);
  EXPECT_EQ(a.rm(1000), E_NOENT);
  EXPECT_EQ(a.rm(1000, true), E_OK);
}

TEST(Quorum, ReportCountsJoinedNodesAndSaysWhetherQuorumHolds) {
  ClusterConfiguration cc;
  for (int i = 0; i < 3; i++) {
    NodeInfo* ni = cc.addNode(NodeAddr(uint32_t(i)), IpAddr(uint32_t(i + 1)), nullptr);
    ni->quorum = ni->local = 1;
  }
  cc.updateCountsM();
  testing::internal::CaptureStdout();
  EXPECT_EQ(cc.printClusterNodeInfo(1), E_BUSY);  // no local node joined
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Quorum = 2, Quorum not achieved\n"), std::string::npos) << out;
  cc.addr2NodeInfo(0)->gpnStatus = NodeInfo::gpsJoined;
  cc.addr2NodeInfo(1)->gpnStatus = NodeInfo::gpsJoined;
  testing::internal::CaptureStdout();
  EXPECT_EQ(cc.printClusterNodeInfo(1), E_OK);
  out = testing::internal::GetCapturedStdout();
  // The console stamps each line with the time; the text follows it.
  for (const char* line : {"Number of nodes defined in the cluster:            3\n",
                           "Number of local nodes active in the cluster:       2\n",
                           "Number of remote nodes joined in this cluster:     0\n",
                           "Number of quorum nodes defined in the cluster:     3\n",
                           "Number of quorum nodes active in the cluster:      2\n",
                           "Quorum = 2, Quorum achieved\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << out;
}

// Nodes of another cluster join the table while the lease checks read the
// quorum without ccMutex: the count they read is never a part-way one.
TEST(Quorum, AddingForeignNodesNeverShowsAPartCount) {
  ClusterConfiguration cc;
  for (int i = 0; i < 5; i++) {
    NodeInfo* ni = cc.addNode(NodeAddr(uint32_t(i)), IpAddr(uint32_t(i + 1)), nullptr);
    ni->quorum = ni->local = 1;
  }
  cc.updateCountsM();
  ASSERT_EQ(cc.quorumNeeded(), 3);
  std::atomic<bool> done{false};
  int lowest = 3;
  std::thread reader([&] {
    while (!done) lowest = std::min(lowest, cc.quorumNeeded());
  });
  for (uint32_t i = 0; i < 2000; i++)
    ASSERT_EQ(cc.addForeignNode(IpAddr(0x0A630000u + i), 1191, 0, 99, nullptr), E_OK) << i;
  done = true;
  reader.join();
  EXPECT_EQ(lowest, 3);
  EXPECT_EQ(cc.nQuorumNodes, 5);
}

}  // namespace
