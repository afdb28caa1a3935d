// Failure handling without a network: the leader's expel decision, failure
// notices and protocol messages from peers that carry bad fields, the node
// names of the recovery message and the failed-lease age that leave and
// failure messages carry.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/CCMsgs.h"
#include "cfgmgr/cluster/DiskLease.h"
#include "cfgmgr/cluster/NodeFailure.h"
#include "classes/zvcomm/RpcContext.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "tests/cfgmgr/cluster/LocalNodes.h"

namespace {

// A node as the decision sees it.
struct Peer {
  uint8_t quorum, local;
  uint32_t joinSeq;
  int32_t gpnStatus = NodeInfo::gpsJoined;
  int32_t gpnTrans = NodeInfo::TransNone;
  void fill(NodeInfo* ni) const {
    ni->quorum = quorum;
    ni->local = local;
    ni->joinSeqNo = joinSeq;
    ni->gpnStatus = gpnStatus;
    ni->gpnTrans = gpnTrans;
  }
};

TEST(FailureHandling, ExpelDecisionTable) {
  const HiResTime none;
  const HiResTime fresh(1000u, 0u), stale(100u, 0u);
  struct Case {
    const char* what;
    Peer node, requester;
    uint32_t seq;
    HiResTime renewed;
    ExpelChoice want;
    int reason;
  };
  const Peer leaving{1, 1, 1, NodeInfo::gpsJoined, NodeInfo::LeaveWait};
  const Peer joining{1, 1, 1, NodeInfo::gpsJoining};
  const Case cases[] = {
      {"a report older than the node's admission", {1, 1, 9}, {1, 1, 1}, 5, fresh,
       ExpelChoice::Ignore, 1},
      {"a node already leaving", leaving, {1, 1, 1}, 5, fresh, ExpelChoice::Ignore, 2},
      {"a node not yet joined", joining, {1, 1, 1}, 5, fresh, ExpelChoice::Ignore, 2},
      {"a lapsed lease fails the node", {1, 1, 1}, {0, 1, 2}, 5, stale, ExpelChoice::Node, 3},
      {"the quorum node stays: requester goes", {1, 1, 3}, {0, 1, 1}, 5, fresh,
       ExpelChoice::Requester, 4},
      {"the quorum node stays: node goes", {0, 1, 1}, {1, 1, 3}, 5, none, ExpelChoice::Node, 4},
      {"the local node stays", {1, 1, 3}, {1, 0, 1}, 5, fresh, ExpelChoice::Requester, 5},
      {"the other cluster's node goes", {1, 0, 1}, {1, 1, 3}, 5, fresh, ExpelChoice::Node, 5},
      {"the later-joined requester goes", {1, 1, 1}, {1, 1, 3}, 5, fresh, ExpelChoice::Requester,
       6},
      {"the later-joined node goes", {1, 1, 3}, {1, 1, 1}, 5, fresh, ExpelChoice::Node, 6},
      {"equal admission: the named node goes", {1, 1, 2}, {1, 1, 2}, 5, fresh, ExpelChoice::Node,
       6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NodeInfo node, requester;
    c.node.fill(&node);
    c.requester.fill(&requester);
    int reason = 0;
    EXPECT_EQ(chooseExpelled(node, requester, c.seq, c.renewed, 500, &reason), c.want);
    EXPECT_EQ(reason, c.reason);
  }
}

// A protocol message's head as a confused peer might fill it.
struct BadFields {
  const char* what;
  int32_t phase, nSame, nChange;
  int nAddrs;
};

class PeerMessages : public testing::Test {
 protected:
  void SetUp() override {
    addLocalNodes(cc, 3, names);
    for (NodeInfo* ni = cc.nodeList; ni != nullptr; ni = ni->next) ni->gpnStatus = NodeInfo::gpsJoined;
    // Node 1 (number 2) won the current ballot.
    cc.electState.gid = cc.electState.maxGid = BallotNum{2, 7};
    ctx.ccP = &cc;
    ctx.hdr.sender_addr = 1;
    ctx.nodeChar.clusterIndex = 0;
    // Replies go to this process's own pending table, which has none.
    ctx.incarnation.addr = myNodeAddr.get();
  }
  // The message as a peer sends it: age, GroupChange, addresses.
  std::vector<char> message(int32_t phase, int32_t nSame, int32_t nChange, int nAddrs) {
    std::vector<char> m(4 + sizeof(GroupChange) + 4 * size_t(nAddrs));
    GroupChange gc{};
    gc.ballot = cc.electState.getGid();
    gc.phase = phase;
    gc.nSame = nSame;
    gc.nChange = nChange;
    wr32(m.data(), 3);
    memcpy(m.data() + 4, &gc, sizeof gc);
    for (int i = 0; i < nAddrs; i++) wr32(m.data() + 4 + sizeof gc + 4 * i, 2);
    ctx.hdr.msg_len = uint32_t(m.size());
    return m;
  }
  bool unchanged() {
    NodeInfo* ni = cc.addr2NodeInfo(2);
    return ni->status == NodeUp && ni->gpnTrans == NodeInfo::TransNone &&
           ni->gpnStatus == NodeInfo::gpsJoined && cc.gpdStatus == gpdNoQuorum;
  }
  const char* names[3] = {"alpha", "beta", "gamma"};
  ClusterConfiguration cc;
  RpcContext ctx;
};

TEST_F(PeerMessages, FailureNoticesWithBadFieldsAreRefusedAndChangeNothing) {
  const BadFields cases[] = {
      {"phase 2 is not a notice phase", 2, 0, 1, 1},
      {"a negative phase", -1, 0, 1, 1},
      {"members listed", 0, 1, 1, 2},
      {"more nodes than sent", 0, 0, 3, 1},
      {"a negative count", 1, 0, -4, 0},
      {"more nodes than a cluster holds", 0, 0, MAX_NODES + 1, 0},
  };
  for (const BadFields& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<char> m = message(c.phase, c.nSame, c.nChange, c.nAddrs);
    EXPECT_EQ(ClusterConfiguration::CCHandleFailureNotify(&ctx, m.data()), E_INVAL);
    EXPECT_TRUE(unchanged());
  }
  std::vector<char> shortOne = message(0, 0, 0, 0);
  ctx.hdr.msg_len = 10;
  EXPECT_EQ(ClusterConfiguration::CCHandleFailureNotify(&ctx, shortOne.data()), E_INVAL);
}

TEST_F(PeerMessages, FailureNoticeOfAnotherBallotChangesNothing) {
  GroupChange gc{};
  gc.ballot = BallotNum{7, 99};
  gc.nChange = 1;
  NodeAddr failed(2u);
  EXPECT_EQ(cc.handleFailureNotify(&gc, &failed, 3), E_OK);
  EXPECT_TRUE(unchanged());
  // The latest ballot marks the node: phase 0 for the leave, phase 1 failed.
  gc.ballot = cc.electState.getGid();
  EXPECT_EQ(cc.handleFailureNotify(&gc, &failed, 3), E_OK);
  EXPECT_EQ(cc.addr2NodeInfo(2)->gpnTrans, NodeInfo::LeaveWait);
  gc.phase = 1;
  EXPECT_EQ(cc.handleFailureNotify(&gc, &failed, 3), E_OK);
  EXPECT_EQ(cc.addr2NodeInfo(2)->status, NodeStatus::NodeFailed);
  EXPECT_EQ(cc.addr2NodeInfo(2)->failureCount, 1u);
}

// During a quorum loss a peer's protocol message is left unanswered (the
// loss fails the peer, which ends its wait), while this node's own fails at
// once: its sender is the group protocol driver the loss waits for.
TEST_F(PeerMessages, DuringAQuorumLossOnlyThisNodesOwnMessageIsAnsweredAtOnce) {
  cc.quorumLossInProgress = true;
  std::vector<char> m = message(2, 0, 0, 0);
  EXPECT_EQ(ClusterConfiguration::CCHandleGroupLeave(&ctx, m.data()), E_LATER);
  ctx.hdr.sender_addr = cc.myAddr.get();
  EXPECT_EQ(ClusterConfiguration::CCHandleGroupLeave(&ctx, m.data()), E_NO_QUORUM);
  EXPECT_TRUE(unchanged());
}

TEST_F(PeerMessages, LeaveAndNullMessagesWithBadFieldsAreRefused) {
  const BadFields leaves[] = {
      {"phase 5", 5, 0, 0, 0},
      {"phase 0 without leaving nodes", 0, 0, 0, 0},
      {"a commit phase listing nodes", 3, 0, 1, 1},
      {"fewer addresses than counted", 0, 0, 2, 1},
      {"a negative count", 0, -1, 2, 1},
      {"counts whose sum wraps, in 40 bytes", 0, INT32_MAX, INT32_MAX, 0},
  };
  for (const BadFields& c : leaves) {
    SCOPED_TRACE(c.what);
    std::vector<char> m = message(c.phase, c.nSame, c.nChange, c.nAddrs);
    EXPECT_EQ(ClusterConfiguration::CCHandleGroupLeave(&ctx, m.data()), E_INVAL);
    EXPECT_TRUE(unchanged());
  }
  // A null message is the GroupChange alone, with phase and counts 0.
  std::vector<char> m = message(0, 0, 1, 0);
  ctx.hdr.msg_len = sizeof(GroupChange);
  EXPECT_EQ(ClusterConfiguration::CCHandleGroupNull(&ctx, m.data() + 4), E_INVAL);
  ctx.hdr.msg_len = 8;
  EXPECT_EQ(ClusterConfiguration::CCHandleGroupNull(&ctx, m.data() + 4), E_INVAL);
  EXPECT_TRUE(unchanged());
}

// The current ballot names its leader: the same message from another
// member, or from a node that is down, is refused and leaves the group as
// it was.
// The disk election's ballot names no node: only the group's leader sends
// it while that leader is up.
class LeaderBallots : public PeerMessages, public testing::WithParamInterface<BallotNum> {};

TEST_P(LeaderBallots, GroupMessagesAreTakenOnlyFromTheLeaderTheirBallotNames) {
  cc.electState.gid = cc.electState.maxGid = GetParam();
  cc.joined = true;
  cc.groupLeader = NodeAddr(1u);
  cc.addr2NodeInfo(2)->status = NodeDown;
  const NodeAddr impostors[] = {NodeAddr(2u), NodeAddr(9u)};
  for (NodeAddr from : impostors) {
    SCOPED_TRACE(uint32_t(from));
    ctx.hdr.sender_addr = from;
    std::vector<char> leave = message(0, 1, 1, 2);
    EXPECT_EQ(ClusterConfiguration::CCHandleGroupLeave(&ctx, leave.data()), E_NOT_LEADER);
    std::vector<char> null = message(0, 0, 0, 0);
    ctx.hdr.msg_len = sizeof(GroupChange);
    EXPECT_EQ(ClusterConfiguration::CCHandleGroupNull(&ctx, null.data() + 4), E_NOT_LEADER);
    EXPECT_EQ(cc.groupLeader.load(), NodeAddr(1u));
    EXPECT_EQ(cc.gpdStatus, gpdNoQuorum);
    EXPECT_EQ(cc.addr2NodeInfo(2)->gpnStatus, NodeInfo::gpsJoined);
  }
  // The leader's own leave is taken.
  ctx.hdr.sender_addr = 1;
  std::vector<char> leave = message(0, 1, 1, 2);
  EXPECT_EQ(ClusterConfiguration::CCHandleGroupLeave(&ctx, leave.data()), E_OK);
  EXPECT_EQ(cc.gpdStatus, gpdLeave);
  EXPECT_EQ(cc.addr2NodeInfo(2)->gpnStatus, NodeInfo::gpsLeaving);
}

INSTANTIATE_TEST_SUITE_P(NetworkAndDisk, LeaderBallots,
                         testing::Values(BallotNum{2, 7}, BallotNum{}));

TEST_F(PeerMessages, ExpelRequestsThatAreShortOrMiscountedAreDropped) {
  char m[20] = {};
  wr32(m + 12, 2);  // two nodes, one sent
  ctx.hdr.msg_len = sizeof m;
  EXPECT_EQ(ClusterConfiguration::CCHandleExpelRequest(&ctx, m), E_LATER);
  ctx.hdr.msg_len = 12;
  EXPECT_EQ(ClusterConfiguration::CCHandleExpelRequest(&ctx, m), E_LATER);
  // A well-formed request to a node that does not lead is dropped as well.
  wr32(m + 12, 1);
  wr32(m + 16, 2);
  ctx.hdr.msg_len = sizeof m;
  EXPECT_EQ(ClusterConfiguration::CCHandleExpelRequest(&ctx, m), E_LATER);
  EXPECT_TRUE(unchanged());
}

TEST_F(PeerMessages, NodeChangesTakeEffectOnlyFromTheLeader) {
  char entries[8];
  wr32(entries, 2);
  wr32(entries + 4, 0);  // node 2 is no longer a quorum node
  cc.groupLeader = NodeAddr(2u);
  EXPECT_EQ(cc.updateNodeAttrs(&ctx, 1, entries), E_OK);
  EXPECT_EQ(cc.addr2NodeInfo(2)->quorum, 1);
  cc.groupLeader = NodeAddr(1u);
  EXPECT_EQ(cc.updateNodeAttrs(&ctx, 1, entries), E_OK);
  EXPECT_EQ(cc.addr2NodeInfo(2)->quorum, 0);
  EXPECT_EQ(cc.nQuorumNodes, 2);
  wr32(entries + 4, 4);
  EXPECT_EQ(cc.updateNodeAttrs(&ctx, 1, entries), E_OK);
  EXPECT_EQ(cc.addr2NodeInfo(2)->quorum, 1);
  // A count beyond the message is refused before anything is read.
  char m[12];
  wr32(m, 5);
  memcpy(m + 4, entries, 8);
  ctx.hdr.msg_type = ccMsgNodeChange;
  ctx.hdr.msg_len = sizeof m;
  EXPECT_EQ(ClusterConfiguration::CCHandleMsg(&ctx, m), E_INVAL);
}

// Messages that act for the group or for a node are taken only from the
// nodes whose role they claim.
TEST_F(PeerMessages, ALeaseSettingIsTakenOnlyFromAMemberThatIsUp) {
  MyLeaseState::startDMSP = [](int, int) { return 0; };
  MyLeaseState::stopDMSP = [](int) { return 0; };
  MyLeaseState ls(0);
  ls.setLeaseCfg(false, 5, 5, -1);
  cc.leaseState = &ls;
  cc.addr2NodeInfo(2)->status = NodeDown;
  cc.addr2NodeInfo(1)->status = NodeUp;
  char on[4];
  wr32(on, 1);
  ctx.hdr.msg_len = 4;
  const NodeAddr refused[] = {NodeAddr(2u), NodeAddr(9u)};
  for (NodeAddr from : refused) {
    SCOPED_TRACE(uint32_t(from));
    ctx.hdr.sender_addr = from;
    EXPECT_EQ(ClusterConfiguration::CCHandleChangeDiskLease(&ctx, on), E_NOT_A_MEMBER);
    EXPECT_FALSE(ls.useDiskLease);
  }
  ctx.hdr.sender_addr = 1;
  EXPECT_EQ(ClusterConfiguration::CCHandleChangeDiskLease(&ctx, on), E_OK);
  EXPECT_TRUE(ls.useDiskLease);
  cc.leaseState = nullptr;
}

TEST_F(PeerMessages, AnElectionProposalIsTakenOnlyFromAndForAQuorumNode) {
  cc.electState.ccP = &cc;
  cc.electState.initLocks();
  cc.addr2NodeInfo(2)->quorum = 0;
  cc.updateCountsM();
  const BallotNum before = cc.electState.maxGid;
  struct Case {
    const char* what;
    uint32_t sender;
    BallotNum ballot;
    int32_t proposer;
  } cases[] = {
      {"from a node that is no quorum node", 2, {2, 900}, 2},
      {"from an unknown node", 9, {2, 900}, 2},
      {"for a node that is no quorum node", 1, {3, 900}, 3},
      {"for a node of no known number", 1, {8, 900}, 8},
      {"a ballot of another node than its proposer", 1, {2, 900}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ctx.hdr.sender_addr = c.sender;
    cc.electState.startHandler(&ctx, c.ballot, c.proposer);
    EXPECT_TRUE(cc.electState.maxGid == before);
    EXPECT_EQ(cc.electState.winningNum, -1);
  }
}

// Node numbers are a cluster's own: a node of another cluster that carries
// the proposer's number neither stands for it nor hides it.
TEST_F(PeerMessages, AProposalNamesAQuorumNodeOfThisClusterBesideAForeignNodeOfItsNumber) {
  NodeInfo* other = cc.addNode(NodeAddr(5u), IpAddr(50u), "other");
  other->nodeNumber = 2;
  other->clusterId = 77;
  other->quorum = 1;
  cc.updateCountsM();
  EXPECT_TRUE(proposalFromQuorum(cc, 1, BallotNum{2, 900}, 2));
  EXPECT_FALSE(proposalFromQuorum(cc, 5, BallotNum{2, 900}, 2));
}

TEST_F(PeerMessages, RecoveryMessageNamesTheNodes) {
  NodeArray nodes;
  nodes.add(NodeAddr(1u));
  nodes.add(NodeAddr(2u));
  nodes.add(NodeAddr(7u));  // no such node: its index
  EXPECT_EQ(FormatNodeNames(&cc, nodes), "beta gamma 7");
  cc.addr2NodeInfo(2)->clusterId = 77;
  NodeArray one;
  one.add(NodeAddr(2u));
  EXPECT_EQ(FormatNodeNames(&cc, one), "gamma (in 77)");
}

}  // namespace
