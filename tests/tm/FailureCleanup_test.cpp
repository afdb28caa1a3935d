// The token manager's recovery phases on a domain this node (node 1)
// serves: a failed node blocked (its requests 5, requests meeting its
// holdings on the recovery queue), then forgotten by the unblock (its
// records and transitions gone, its queued requests answered 5, the other
// queued requests run again).

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "classes/zvcomm/RpcContext.h"
#include "lockmgr/LockModes.h"
#include "tm/Copyset.h"
#include "tm/TMDomain.h"
#include "tm/TellRequest.h"
#include "tm/TmWorld.h"

namespace {

using namespace tmtest;

// The answers of queued requests: codes (tmReplyCodeP) and the replies of
// the requests run again (tmRunQueuedP), by sender.
std::vector<std::pair<uint32_t, Errno>> codes;
std::vector<std::pair<uint32_t, Errno>> reruns;

void recordCode(const tmMsgQElement_t* e, Errno code) { codes.emplace_back(e->header.sender_addr, code); }

Errno recordRerun(RpcContext* ctx, const char* body) {
  TellInput in{ctx, body, {}};
  memcpy(&in.req, body, sizeof in.req);
  char buf[TellReplyBytes];
  char* reply = buf;
  const int len = HandleTellRequestInterface(in, &reply);
  if (len >= 1) {
    NodeChar nc;
    int used = 0;
    ReturnableObject ro;
    EXPECT_EQ(ro.roImport(&nc, reply, len, &used), E_OK);
    reruns.emplace_back(ctx->hdr.sender_addr, ro.err);
  }
  if (reply != buf) free(reply);
  return len >= 1 ? E_OK : E_LATER2;
}

class FailureCleanup : public DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    savedCode_ = tmReplyCodeP;
    savedRun_ = tmRunQueuedP;
    tmReplyCodeP = recordCode;
    tmRunQueuedP = recordRerun;
    codes.clear();
    reruns.clear();
  }
  void TearDown() override {
    tmReplyCodeP = savedCode_;
    tmRunQueuedP = savedRun_;
    DomainTest::TearDown();
  }
  Errno tell(int16_t node, int mode, int64_t seq, uint32_t w2) {
    return tellCode(node, mode, seq, w2);
  }
  // The inode sub-token's state and transition node of object w2.
  std::pair<int, int> transition(uint32_t w2) {
    Token* t = find(w2);
    if (t == nullptr) return {-1, -1};
    t->tLock();
    const std::pair<int, int> r{t->base.state(), t->base.stTransNode};
    t->tUnlock();
    release(t);
    return r;
  }
  Token* find(uint32_t w2) {
    TokenID_t id = tokenId(sg, w2, 0, 2);
    TokenClassLock l(tc);
    return tc->tcFindToken(&id);
  }
  Errno phase(int p, std::vector<uint32_t> nodes) {
    std::vector<NodeAddr> a;
    for (uint32_t n : nodes) a.push_back(NodeAddr(n));
    return tc->FailureCleanup(p, a.data(), static_cast<int>(a.size()));
  }
  bool blocked(int16_t id) {
    TokenClassLock l(tc);
    return tc->recoveringNodes[id];
  }
  int state() {
    TokenClassLock l(tc);
    return tc->tcRecoveryState;
  }
  bool recoveryQueueEmpty() {
    TokenClassLock l(tc);
    return tc->recoveryQueue.empty();
  }

 private:
  void (*savedCode_)(const tmMsgQElement_t*, Errno) = nullptr;
  Errno (*savedRun_)(RpcContext*, const char*) = nullptr;
};

// Block, then the single-node cleanup or the unblock: the failed holder's
// record goes, the request that met it is run again and granted, the
// failed node's requests are refused only while it is blocked, and other
// tokens stay as they were. The unblock alone resets the failed node's
// figures.
TEST_F(FailureCleanup, AFailedHolderIsBlockedThenForgottenAndTheRequestsThatMetItRunAgain) {
  for (int p : {TM_PHASE_CLEANUP_NODE, TM_PHASE_UNBLOCK}) {
    SCOPED_TRACE(testing::Message() << "phase " << p);
    codes.clear();
    reruns.clear();
    const uint32_t obj = 10 + uint32_t(p), other = 20 + uint32_t(p);
    ASSERT_EQ(tell(3, lmXW, 1, obj), E_OK);
    ASSERT_EQ(tell(2, lmRO, 1, other), E_OK);
    ASSERT_EQ(tell(3, lmRO, 2, other), E_OK);
    ASSERT_EQ(phase(TM_PHASE_BLOCK, {3}), E_OK);
    EXPECT_TRUE(blocked(3));
    EXPECT_EQ(state(), tcActive) << "node 3 is not the server";

    EXPECT_EQ(tell(2, lmRO, 2, obj), MSG_QUEUED) << "meets the failed holder";
    EXPECT_EQ(tell(3, lmRO, 3, obj + 100), E_IO) << "the failed node's own request";
    EXPECT_EQ(tell(4, lmRO, 1, other), E_OK) << "no conflict with the failed node's ro";

    ASSERT_EQ(phase(p, {3}), E_OK);
    EXPECT_FALSE(blocked(3));
    EXPECT_TRUE(recoveryQueueEmpty());
    EXPECT_EQ(reruns, (std::vector<std::pair<uint32_t, Errno>>{{2u, E_OK}}));
    EXPECT_TRUE(codes.empty());
    EXPECT_EQ(recorded(3, obj), -1);
    EXPECT_EQ(recorded(3, other), -1);
    EXPECT_EQ(recorded(2, obj), lmRO);
    EXPECT_EQ(recorded(2, other), lmRO);
    EXPECT_EQ(recorded(4, other), lmRO);
    EXPECT_EQ(tc->nodeStats[3].ReqCount == 0, p == TM_PHASE_UNBLOCK);
    EXPECT_NE(tc->nodeStats[2].ReqCount, 0) << "another node's figures stay";
    EXPECT_EQ(tell(3, lmRO, 1, obj + 200), E_OK) << "served again, its sequence new";
  }
}

// A requester that got a copyset fails: its transition ends, the request
// queued behind it goes on (here: to a copyset of its own); a failed
// node's request queued behind another's transition is answered 5.
TEST_F(FailureCleanup, TheFailedNodesTransitionsEndAndItsQueuedRequestsAre5) {
  constexpr uint32_t obj = 30;
  ASSERT_EQ(tell(2, lmXW, 1, obj), E_OK);
  ASSERT_EQ(tell(4, lmXW, 1, obj), E_COPYSET);
  EXPECT_EQ(transition(obj), (std::pair<int, int>{ST_COPYSET, 4}));
  ASSERT_EQ(tell(3, lmRO, 1, obj), MSG_QUEUED) << "behind node 4's copyset";

  ASSERT_EQ(phase(TM_PHASE_BLOCK, {4}), E_OK);
  ASSERT_EQ(phase(TM_PHASE_CLEANUP_NODE, {4}), E_OK);
  EXPECT_EQ(recorded(4, obj), -1);
  EXPECT_EQ(reruns, (std::vector<std::pair<uint32_t, Errno>>{{3u, E_COPYSET}}));
  EXPECT_EQ(transition(obj), (std::pair<int, int>{ST_COPYSET, 3}));

  constexpr uint32_t obj2 = 31;
  reruns.clear();
  ASSERT_EQ(tell(2, lmXW, 2, obj2), E_OK);
  ASSERT_EQ(tell(4, lmXW, 2, obj2), E_COPYSET);
  ASSERT_EQ(tell(3, lmRO, 2, obj2), MSG_QUEUED);
  const int32_t refs = find(obj2)->tRefCount.load();
  release(find(obj2));
  ASSERT_EQ(phase(TM_PHASE_BLOCK, {3}), E_OK);
  ASSERT_EQ(phase(TM_PHASE_UNBLOCK, {3}), E_OK);
  EXPECT_EQ(codes, (std::vector<std::pair<uint32_t, Errno>>{{3u, E_IO}}));
  EXPECT_TRUE(reruns.empty());
  EXPECT_EQ(transition(obj2), (std::pair<int, int>{ST_COPYSET, 4})) << "node 4's transition stays";
  EXPECT_EQ(find(obj2)->tRefCount.load(), refs) << "the queued request's hold went back";
  release(find(obj2));
  release(find(obj2));
}

// A node that holds nothing: its queued requests are answered 5 and no
// token changes. Phases outside the table are 22; a disabled domain ignores
// every phase.
TEST_F(FailureCleanup, ANodeThatHoldsNothingAndPhasesOutsideTheTable) {
  constexpr uint32_t obj = 40;
  ASSERT_EQ(tell(2, lmXW, 1, obj), E_OK);
  ASSERT_EQ(tell(4, lmXW, 1, obj), E_COPYSET);
  ASSERT_EQ(tell(3, lmRO, 1, obj), MSG_QUEUED);
  ASSERT_EQ(phase(TM_PHASE_BLOCK, {3}), E_OK);
  ASSERT_EQ(phase(TM_PHASE_CLEANUP_NODE, {3}), E_OK);
  EXPECT_EQ(codes, (std::vector<std::pair<uint32_t, Errno>>{{3u, E_IO}}));
  EXPECT_EQ(recorded(2, obj), lmXW);
  EXPECT_EQ(recorded(4, obj), lmNL);
  EXPECT_EQ(transition(obj), (std::pair<int, int>{ST_COPYSET, 4}));

  for (int p : {-1, 6, 100}) EXPECT_EQ(phase(p, {3}), E_INVAL) << p;
  EXPECT_EQ(phase(TM_PHASE_BLOCK, {77}), E_INVAL) << "no node of the cluster";
  tc->tcLock();
  tc->tcRecoveryState = tcDisabled;
  tc->tcUnlock();
  for (int p : {TM_PHASE_BLOCK, TM_PHASE_UNBLOCK, TM_PHASE_CLEANUP_NODE})
    EXPECT_EQ(phase(p, {3}), E_OK) << p;
  EXPECT_FALSE(blocked(3));
}

// The server's node fails: the domain recovers, every ordinary request is
// answered 85, and the unblock makes it active again without touching the
// records (the new server has them).
TEST_F(FailureCleanup, BlockingTheServerMakesTheDomainRecoverUntilTheUnblock) {
  constexpr uint32_t obj = 50;
  ASSERT_EQ(tell(3, lmXW, 1, obj), E_OK);
  tc->tcLock();
  tc->server = 2;
  tc->tcUnlock();
  ASSERT_EQ(phase(TM_PHASE_BLOCK, {2}), E_OK);
  EXPECT_EQ(state(), tcRecovering);
  EXPECT_EQ(tell(4, lmRO, 1, obj), E_RESTART);
  tc->tcLock();
  tc->server = 1;
  tc->tcUnlock();
  ASSERT_EQ(phase(TM_PHASE_UNBLOCK, {2}), E_OK);
  EXPECT_EQ(state(), tcActive);
  EXPECT_EQ(recorded(3, obj), lmXW);
}

// The file system gives the domain up while a failed node is blocked: no
// manager's unblock reaches it any more, so the disable forgets the node,
// and the request held behind its holding is ready to run again; run, it
// is refused (85).
TEST_F(FailureCleanup, DisablingForgetsTheBlockedNodesAndReleasesTheirHeldRequests) {
  constexpr uint32_t obj = 55;
  ASSERT_EQ(tell(3, lmXW, 1, obj), E_OK);
  ASSERT_EQ(phase(TM_PHASE_BLOCK, {3}), E_OK);
  ASSERT_EQ(tell(2, lmRO, 1, obj), MSG_QUEUED);
  DisableTMDomain(tc);
  EXPECT_FALSE(blocked(3));
  EXPECT_TRUE(recoveryQueueEmpty());
  EmptyGlobalWaitQueue();
  EXPECT_EQ(reruns, (std::vector<std::pair<uint32_t, Errno>>{{2u, E_RESTART}}));
  EXPECT_TRUE(codes.empty());
}

// Phase 4 off the server only marks the domain recovering. On the server
// every token goes, the request waiting on a transition runs and is refused
// (85), and the domain stays recovering until the unblock.
TEST_F(FailureCleanup, MigrationDiscardsTheServersTablesOnlyOnTheServer) {
  ASSERT_EQ(tell(2, lmXW, 1, 60), E_OK);
  tc->tcLock();
  tc->server = 2;
  tc->tcUnlock();
  ASSERT_EQ(phase(TM_PHASE_MIGRATE, {}), E_OK);
  EXPECT_EQ(state(), tcRecovering);
  EXPECT_EQ(recorded(2, 60), lmXW) << "not the server: no token changes";
  tc->tcLock();
  tc->server = 1;
  tc->tcRecoveryState = tcActive;
  tc->tcUnlock();

  ASSERT_EQ(tell(4, lmXW, 1, 60), E_COPYSET);
  ASSERT_EQ(tell(3, lmRO, 1, 60), MSG_QUEUED);
  ASSERT_EQ(tell(3, lmRO, 1, 61), E_OK);
  ASSERT_EQ(phase(TM_PHASE_MIGRATE, {}), E_OK);
  EXPECT_EQ(state(), tcRecovering);
  EXPECT_EQ(find(60), nullptr);
  EXPECT_EQ(find(61), nullptr);
  EXPECT_EQ(reruns, (std::vector<std::pair<uint32_t, Errno>>{{3u, E_RESTART}}));
  EXPECT_EQ(tell(2, lmRO, 2, 62), E_RESTART);
  EXPECT_EQ(phase(TM_PHASE_MIGRATE, {}), E_OK) << "recovering already: nothing to do";
  ASSERT_EQ(phase(TM_PHASE_UNBLOCK, {}), E_OK);
  EXPECT_EQ(state(), tcActive);
  EXPECT_EQ(tell(2, lmRO, 3, 62), E_OK);
}

}  // namespace
