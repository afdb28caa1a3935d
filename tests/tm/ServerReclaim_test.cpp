// The token server's reclaim of byte ranges in one process, run by the
// storage monitor thread as "tokenmgr reclaim N" asks for it: the token
// with the most ranges (level 1) or every token (level 2) revoked in xw
// from all holders over the whole file, the sub-token STABLE -> COPYSET
// (marked as the monitor's) -> STABLE, the holders' answers told to the
// server; a failed revoke tells nothing. And the reclaim transition's
// gate in stAwaitStable: only the monitor's tell passes it.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "lockmgr/BRTree.h"
#include "pagemgr/StoragePool.h"
#include "tasking/config/ConfigKeys.h"
#include "stripe/StripeGroupCfg.h"
#include "tasking/threads/Thread.h"
#include "tests/support/Eventually.h"
#include "tests/tm/TmWorld.h"
#include "tm/Copyset.h"
#include "tm/RangeTokenClient.h"
#include "tm/TokenMemory.h"

namespace {

using namespace tmtest;

constexpr uint64_t Inf = ByteRangeInf;

using Sent = SentRange;

// What the monitor thread sent: its revokes, answered by every holder
// with nl (or with `refusal`), and its tells, run by the test's server.
struct Wire {
  std::mutex m;
  std::vector<Sent> sent;
  Errno refusal = E_OK;
  DomainTest* server = nullptr;
  std::atomic<int> offMonitor{0};
};
Wire* wire = nullptr;

void fakeSend(TokenClass*, uint8_t type, int n, NodeAddr* dests, ZvcReply* replies, char* body, int len) {
  if (!tmOnStorageMonitor()) wire->offMonitor++;
  Sent s = takeSent(type, n, dests, body, len);
  if (type == tmMsgRevoke) {
    for (int i = 0; i < n; i++) {
      ReturnableRangeRevoke rr;
      rr.err = wire->refusal != E_OK ? wire->refusal : CrtRangeAnswer;
      rr.retObjType = RETURNABLE_RANGE_REVOKE;
      rr.mode = brNL;
      rr.range = ByteRangeData{0, -1};
      rr.seqNum = s.entries[i].seqNum;
      char out[ReturnableRangeRevoke::WireBytes];
      putReply(&replies[i], out, rr.rrrExport(out));
    }
    std::lock_guard<std::mutex> l(wire->m);
    wire->sent.push_back(s);
    return;
  }
  {
    std::lock_guard<std::mutex> l(wire->m);
    wire->sent.push_back(s);
  }
  std::vector<char> copy(body, body + len);
  std::vector<char> reply;
  const int got = wire->server->serverTell(1, s.req.req, copy.data(), len, &reply);
  ASSERT_GT(got, 0);
  putReply(&replies[0], reply.data(), got);
}

void fakeReply(RpcContext*, const char*, int) {}
void fakePause(int, const char*) {}

class ServerReclaim : public ClientDomainTest {
 protected:
  void SetUp() override {
    ClientDomainTest::SetUp();
    tokenClientTransport = TokenClientTransport{fakeSend, fakeReply, fakePause};
    wire = &w;
    w.server = this;
    savedPause_ = storageMonitorPauseMs;
    __atomic_store_n(&storageMonitorPauseMs, 0, __ATOMIC_RELAXED);
    // The file system in use, as its open leaves it.
    ThMutexHolder h(&StripeGroupCfg::SGTableMutex);
    sg->incrUseCount();
    StripeGroupCfg::stripeGroupP[StripeGroupCfg::nStripeGroups++] = sg;
  }
  void TearDown() override {
    EXPECT_TRUE(eventually([] { return !reclaimInProgress(); }));
    {
      ThMutexHolder h(&StripeGroupCfg::SGTableMutex);
      for (int i = 0; i < StripeGroupCfg::nStripeGroups; i++)
        if (StripeGroupCfg::stripeGroupP[i] == sg)
          StripeGroupCfg::stripeGroupP[i] = StripeGroupCfg::stripeGroupP[--StripeGroupCfg::nStripeGroups];
    }
    __atomic_store_n(&storageMonitorPauseMs, savedPause_, __ATOMIC_RELAXED);
    wire = nullptr;
    ClientDomainTest::TearDown();
  }
  // node's tell for [r] of file in mode.
  void holds(int16_t node, uint32_t file, int mode, int64_t seq, ByteRange r) {
    RangeRequest rr = request(node, mode, 0, seq, file, otBR);
    rr.required = rr.desired = {static_cast<int64_t>(r.start), static_cast<int64_t>(r.end)};
    char body[TmRangeRequestBytes];
    tmExportRequest(rr, body);
    std::vector<char> reply;
    ASSERT_GT(serverTell(node, rr.req, body, TmRangeRequestBytes, &reply), 0);
    ASSERT_EQ(replyCode(reply), E_OK);
  }
  // "tokenmgr reclaim N" as the monitor runs it, to its end.
  void reclaim(int level) {
    ReclaimIfNeeded(level, 0);
    ASSERT_TRUE(eventually([] { return !reclaimInProgress(); }));
  }
  int sentOf(uint8_t type) {
    std::lock_guard<std::mutex> l(w.m);
    int n = 0;
    for (const Sent& s : w.sent) n += s.type == type;
    return n;
  }
  // The file's byte-range sub-token: its state and flags.
  std::pair<int, int> subToken(uint32_t file) {
    TokenID_t id = tokenId(sg, file, 0, otBR);
    Token* t;
    {
      TokenClassLock l(tc);
      t = tc->tcFindToken(&id);
    }
    if (t == nullptr) return {-1, -1};
    t->tLock();
    const auto* st = &static_cast<SuperToken*>(t)->br;
    const std::pair<int, int> r{st->state(), st->stFlags & (STF_RECLAIM | STF_LOCAL_WAIT | STF_QUEUED)};
    t->tUnlock();
    release(t);
    return r;
  }

  Wire w;
  int64_t savedPause_ = 0;
};

// File 21 has five ranges over nodes 2 and 3, file 22 one of node 4.
// Level 1 empties only file 21's tree, one revoke (xw over the whole file,
// each holder with the sequence number the server knows) and one tell
// with the answers; level 2 takes file 22's as well. A holder that
// refuses (16) leaves every range and no tell goes out; the sub-token is
// STABLE and unmarked after each, and all of it ran on the monitor.
TEST_F(ServerReclaim, TheRangesOfATokenComeBackFromEveryHolder) {
  holds(2, 21, brRO, 5, {0, 9});
  holds(3, 21, brRO, 6, {0, 9});
  holds(2, 21, brXW, 7, {100, 199});
  holds(3, 21, brXW, 8, {300, 399});
  holds(3, 21, brRO, 9, {500, 599});
  holds(4, 22, brXW, 3, {0, 0});
  const uint64_t reclaims = tc->ServerReclaims;

  struct Case {
    const char* name;
    int level;
    Errno refusal;
    int revokes, tells;
    bool file21Empty, file22Empty;
  } cases[] = {
      {"a refused revoke", 1, E_BUSY, 1, 0, false, false},
      {"level 1", 1, E_OK, 1, 1, true, false},
      {"level 2", 2, E_OK, 1, 1, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> l(w.m);
      w.sent.clear();
      w.refusal = c.refusal;
    }
    reclaim(c.level);
    EXPECT_EQ(sentOf(tmMsgRevoke), c.revokes);
    EXPECT_EQ(sentOf(tmMsgTellServer), c.tells);
    EXPECT_EQ(serverRanges(2, 21).empty() && serverRanges(3, 21).empty(), c.file21Empty);
    EXPECT_EQ(serverRanges(4, 22).empty(), c.file22Empty);
    EXPECT_EQ(subToken(21), (std::pair<int, int>{ST_STABLE, 0}));
    EXPECT_EQ(subToken(22), (std::pair<int, int>{ST_STABLE, 0}));
  }
  {
    std::lock_guard<std::mutex> l(w.m);
    w.sent.clear();
  }
  EXPECT_EQ(tc->ServerReclaims, reclaims + 3);
  EXPECT_EQ(w.offMonitor.load(), 0);
  EXPECT_EQ(tc->ServerRanges, 0u);
  // Nothing left: a reclaim sends nothing.
  reclaim(2);
  EXPECT_EQ(sentOf(tmMsgRevoke), 0);
}

// What the first revoke carried, and the tell after it.
TEST_F(ServerReclaim, TheRevokeAsksXwOfEachHolderWithItsSequenceNumber) {
  holds(2, 31, brRO, 5, {0, 9});
  holds(3, 31, brXW, 6, {100, 109});
  reclaim(1);
  std::lock_guard<std::mutex> l(w.m);
  ASSERT_EQ(w.sent.size(), 2u);
  const Sent& rev = w.sent[0];
  EXPECT_EQ(rev.type, tmMsgRevoke);
  EXPECT_EQ(rev.req.req.mode, brXW);
  EXPECT_EQ(rev.req.required.start, 0);
  EXPECT_EQ(rev.req.required.end, -1);
  ASSERT_EQ(rev.entries.size(), 2u);
  std::vector<std::pair<int, int64_t>> named;
  for (const revokeEntry& e : rev.entries) named.push_back({e.node, e.seqNum});
  std::sort(named.begin(), named.end());
  EXPECT_EQ(named, (std::vector<std::pair<int, int64_t>>{{2, 5}, {3, 6}}));
  const Sent& tell = w.sent[1];
  EXPECT_EQ(tell.type, tmMsgTellServer);
  EXPECT_EQ(tell.req.req.mode, brNL);
  EXPECT_EQ(tell.req.req.flags, uint32_t(CTM_A_SECOND_TELL_REQUEST));
  EXPECT_EQ(tell.req.req.node, 1);
}

// Ranges of many files fill the token-memory pool: with its maximum taken
// down until it is 87 % used, ranges and tokens together are at L (25) or
// more with ranges over L/3, so that a check asks for a heavy range reclaim
// (0x02, 0x04). The reclaim the next grant-time check schedules brings the
// ranges under L/3: the next check is without 0x02.
TEST_F(ServerReclaim, AFullPoolsRangesAreReclaimedUnderAThirdOfTheLimit) {
  const int savedL = cfgValues.pctTokenMgrStorageUse;
  cfgValues.pctTokenMgrStorageUse = 25;
  StoragePool* pool = storagePool(TokenPoolId);
  const int32_t savedMax = pool->allocator->absoluteMaxBytes;
  // The maximum at which the pool is s % used.
  auto maxFor = [&](int pct) {
    int32_t lo = 100, hi = savedMax;
    while (lo < hi) {
      const int32_t mid = lo + (hi - lo) / 2;
      pool->allocator->absoluteMaxBytes = mid;
      if (measureStorage(false).S > pct)
        lo = mid + 1;
      else
        hi = mid;
    }
    pool->allocator->absoluteMaxBytes = savedMax;
    return lo;
  };
  int64_t seq = 10;
  uint32_t file = 100;
  StorageFigures at{0, 0, 0};
  while (at.R < 24) {
    ASSERT_LT(file, 2000u) << "the ranges never reach the share";
    for (uint64_t k = 0; k < 200; k++) holds(2, file, brRO, ++seq, {k * 10, k * 10 + 4});
    file++;
    const int32_t m = maxFor(87);
    pool->allocator->absoluteMaxBytes = m;
    at = measureStorage(false);
    pool->allocator->absoluteMaxBytes = savedMax;
  }
  const uint32_t filled = tc->ServerRanges;
  pool->allocator->absoluteMaxBytes = maxFor(87);
  TokenClass* range = nullptr;
  TokenClass* token = nullptr;
  const int before = CheckThresholds(&range, &token, CtAlwaysChoose);
  EXPECT_EQ(before & (CtRanges | CtHeavyRanges), CtRanges | CtHeavyRanges) << at.S << " " << at.R << " " << at.T;
  EXPECT_EQ(range, tc);
  // The next grant checks.
  holds(3, 99, brRO, 1, {0, 0});
  EXPECT_TRUE(eventually([] { return !reclaimInProgress(); }));
  const int after = CheckThresholds(&range, &token, CtAlwaysChoose);
  const StorageFigures now = measureStorage(false);
  pool->allocator->absoluteMaxBytes = savedMax;
  cfgValues.pctTokenMgrStorageUse = savedL;
  EXPECT_EQ(after & CtRanges, 0) << now.S << " " << now.R << " " << now.T;
  EXPECT_LE(now.R, 25 / 3);
  EXPECT_LT(tc->ServerRanges, filled / 3);
  EXPECT_GE(sentOf(tmMsgRevoke), 1);
}

// A sub-token in the monitor's reclaim transition for this node (1):
// stAwaitStable's answer by caller. The monitor's tell (0x4) goes on, its
// other requests queue as node 4097; this node's other threads wait for
// the transition's end rather than pass it as its owner; another node's
// request queues.
struct Gate {
  int16_t node;
  uint32_t flags;
  bool onMonitor;
  Errno want;       // E_OK, MSG_QUEUED, or E_AGAIN for "waits"
};

TEST_F(ServerReclaim, OnlyTheMonitorsTellPassesTheReclaimTransition) {
  const Gate cases[] = {
      {1, CTM_A_SECOND_TELL_REQUEST, true, E_OK},
      {1, 0, true, MSG_QUEUED},
      {1, 0, false, E_AGAIN},
      {2, 0, false, MSG_QUEUED},
      {2, CTM_A_SECOND_TELL_REQUEST, true, MSG_QUEUED},
  };
  Token* t = make(41, otBR);
  ASSERT_NE(t, nullptr);
  auto* st = &static_cast<SuperToken*>(t)->br;
  for (const Gate& c : cases) {
    SCOPED_TRACE(testing::Message() << "node " << c.node << " flags " << c.flags << " monitor " << c.onMonitor);
    t->tLock();
    stChangeState(st, tc, t, ST_COPYSET, 1);
    st->stFlags |= STF_RECLAIM;
    t->tUnlock();
    struct Call {
      TokenClass* tc;
      Token* t;
      const Gate* c;
      std::atomic<int> rc{1000};
      std::atomic<bool> done{false};
    } call{tc, t, &c};
    auto body = [](void* arg) {
      auto* k = static_cast<Call*>(arg);
      Request r{};
      r.node = k->c->node;
      r.seqNum = 100;
      r.flags = k->c->flags;
      ZvcMsgHeader h{};
      h.sender_addr = uint32_t(k->c->node);
      h.msg_len = sizeof r;
      NodeChar nc;
      auto* st = &static_cast<SuperToken*>(k->t)->br;
      k->t->tLock();
      k->rc = stAwaitStable(st, k->t, &h, &nc, nullptr, k->c->node, &r, reinterpret_cast<const char*>(&r),
                            k->tc, static_cast<int>(k->c->flags));
      k->t->tUnlock();
      k->done = true;
    };
    if (c.onMonitor)
      ASSERT_NE(newThread(ThNameTmMonitorStorage, body, &call, ThPoolNone), nullptr);
    else
      ASSERT_NE(newThread(ThNameTestThread, body, &call, ThPoolNone), nullptr);
    if (c.want == E_AGAIN) {
      ASSERT_TRUE(eventually([&] {
        t->tLock();
        const bool waiting = (st->stFlags & STF_LOCAL_WAIT) != 0;
        t->tUnlock();
        return waiting;
      }));
      EXPECT_FALSE(call.done.load());
    }
    t->tLock();
    if (c.want != E_AGAIN) {
      t->tUnlock();
      ASSERT_TRUE(eventually([&] { return call.done.load(); }));
      EXPECT_EQ(call.rc.load(), int(c.want));
      t->tLock();
    }
    // The transition ends: queued requests go back to the wait queue,
    // a local waiter goes on.
    wakeToken(st, tc, t);
    t->tUnlock();
    ASSERT_TRUE(eventually([&] { return call.done.load(); }));
    if (c.want == E_AGAIN) {
      EXPECT_EQ(call.rc.load(), int(E_OK));
    }
    // What was queued is dropped here.
    for (;;) {
      tmMsgQElement_t* e;
      {
        ThMutexHolder h(&GlobalClassTableMutex);
        e = GlobalWaitQueue.tmDequeue();
      }
      if (e == nullptr) break;
      tmMsgQElement_t::destroy(e);
    }
  }
  release(t);
}

}  // namespace
