// A new group after a failed join: a node elected while a join of a failed
// leader was pending forms its group from a clean state, and a leader whose
// join was refused tries it again with itself among the nodes.

#include <gtest/gtest.h>

#include "cfgmgr/ClusterConfiguration.h"
#include "tests/cfgmgr/cluster/LocalNodes.h"

namespace {

class GroupForming : public testing::Test {
 protected:
  void SetUp() override { addLocalNodes(cc, 3, names); }
  NodeInfo* node(int i) { return cc.addr2NodeInfo(NodeAddr(uint32_t(i))); }
  const char* names[3] = {"alpha", "beta", "gamma"};
  ClusterConfiguration cc;
};

TEST_F(GroupForming, AnElectionWonWhileAFailedLeadersJoinWasPendingFormsTheGroup) {
  // Phase 0 of another leader's join reached this node; its phase 1 never came.
  cc.gpdStatus = gpdJoin;
  cc.phase = 0;
  cc.pendingSeq = cc.seq + 1;
  for (int i = 0; i < 3; i++) node(i)->gpnStatus = NodeInfo::gpsJoining;
  // The driver is held off: only the group's state is looked at.
  cc.gpdThread1Running = true;
  NodeArray probed;
  for (int i = 0; i < 3; i++) probed.add(NodeAddr(uint32_t(i)));
  EXPECT_EQ(cc.newLeaderElected(probed), E_OK);
  EXPECT_EQ(cc.gpdStatus, gpdIdle);
  EXPECT_TRUE(cc.iAmGroupLeader);
  EXPECT_EQ(cc.groupLeader.load(), cc.myAddr);
  EXPECT_EQ(cc.pendingSeq, cc.seq.load());
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(node(i)->gpnStatus, NodeInfo::gpsNone);
    EXPECT_EQ(node(i)->gpnTrans, NodeInfo::JoinWait) << "joins the new group";
  }
}

TEST_F(GroupForming, ARefusedJoinIsTriedAgainWithTheLeaderAmongItsNodes) {
  struct Case {
    const char* what;
    bool joining[3];
    int32_t trans[3];
    int32_t transAfter[3];
  } cases[] = {
      {"a new group: the leader and two others",
       {true, true, true},
       {NodeInfo::TransNone, NodeInfo::TransNone, NodeInfo::TransNone},
       {NodeInfo::JoinWait, NodeInfo::JoinWait, NodeInfo::JoinWait}},
      {"the leader alone is not tried again",
       {true, false, false},
       {NodeInfo::TransNone, NodeInfo::TransNone, NodeInfo::TransNone},
       {NodeInfo::TransNone, NodeInfo::TransNone, NodeInfo::TransNone}},
      {"a node that failed meanwhile is not tried again",
       {true, true, true},
       {NodeInfo::TransNone, NodeInfo::LeaveWait, NodeInfo::TransNone},
       {NodeInfo::JoinWait, NodeInfo::TransNone, NodeInfo::JoinWait}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int i = 0; i < 3; i++) {
      node(i)->gpnStatus = c.joining[i] ? NodeInfo::gpsJoining : NodeInfo::gpsNone;
      node(i)->gpnTrans = c.trans[i];
    }
    {
      ThMutexHolder g(&cc.gpdMutex);
      cc.requeueFailedJoinM();
    }
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(node(i)->gpnStatus, NodeInfo::gpsNone) << names[i];
      EXPECT_EQ(node(i)->gpnTrans, c.transAfter[i]) << names[i];
    }
  }
}

}  // namespace
