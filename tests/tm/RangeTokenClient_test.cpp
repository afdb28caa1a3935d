// The byte-range token client against the token server of the test's own
// domain (node 1 serves it and is this node), other nodes' ranges set up by
// their tells to it: checks of a request, grants into the client tree,
// share-exclusive acquires, releases, copyset passes with their revokes
// and answers, the query acquire, one-by-one revokes, refused give-ups,
// the fcntl range limit and the pause of long revoke passes.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "classes/zvcomm/RpcContext.h"
#include "lockmgr/BRTree.h"
#include "lockmgr/CacheObj.h"
#include "lockmgr/SharedHashTab.h"
#include "stripe/StripeGroupCfg.h"
#include "tasking/config/ConfigKeys.h"
#include "tm/Copyset.h"
#include "tm/FsDomain.h"
#include "tm/RangeStateTransfer.h"
#include "tm/RangeTokenClient.h"
#include "tm/RevokeReq.h"
#include "tm/TellRequest.h"
#include "tm/TmWorld.h"
#include "tm/TokenClient.h"

namespace {

using namespace tmtest;

constexpr uint64_t Inf = ByteRangeInf;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
struct RangeObj : CacheObj {
  RangeObj() : CacheObj(ocTest) {
    br.ctInit(otBR, &objMutex);
    br.crtTreeP = nullptr;
    fc.ctInit(otFcntl, &objMutex);
    fc.crtTreeP = nullptr;
  }
  ~RangeObj() {
    br.crtCleanup();
    fc.crtCleanup();
  }
  ClientRangeToken br;
  ClientRangeToken fc;
};
#pragma GCC diagnostic pop

using Sent = SentRange;

// A holder's answer: its range given up to a mode, or a code alone.
struct Holder {
  bool code;
  int value;  // the code, or the mode kept
};
Holder keeps(int mode) { return {false, mode}; }
Holder answers(int c) { return {true, c}; }

struct Wire {
  std::vector<Sent> sent;
  std::vector<std::vector<char>> lateAnswers;
  int pauses = 0;
  // Per revoke message (from 1): each holder's answer.
  std::function<std::vector<Holder>(int)> holders;
  int revokes = 0;
  DomainTest* server = nullptr;  // the test's domain, which serves the tells
};
Wire* wire = nullptr;

void fakeSend(TokenClass*, uint8_t type, int n, NodeAddr* dests, ZvcReply* replies, char* body,
              int len) {
  Sent s = takeSent(type, n, dests, body, len);
  if (type == tmMsgRevoke) {
    wire->sent.push_back(s);
    const std::vector<Holder> a = wire->holders(++wire->revokes);
    for (int i = 0; i < n; i++) {
      const Holder h = i < static_cast<int>(a.size()) ? a[i] : answers(E_OK);
      if (h.code) {
        const int32_t c = h.value;
        putReply(&replies[i], reinterpret_cast<const char*>(&c), 4);
        continue;
      }
      ReturnableRangeRevoke rr;
      rr.err = CrtRangeAnswer;
      rr.retObjType = RETURNABLE_RANGE_REVOKE;
      rr.mode = static_cast<int16_t>(h.value);
      // What a holder gives up covers the range asked; here the whole file.
      rr.range = ByteRangeData{0, -1};
      rr.seqNum = s.entries[i].seqNum;
      char out[ReturnableRangeRevoke::WireBytes];
      putReply(&replies[i], out, rr.rrrExport(out));
    }
    return;
  }
  wire->sent.push_back(s);
  std::vector<char> copy(body, body + len);
  tmExportRequest(s.req, copy.data());
  std::vector<char> reply;
  const int got = wire->server->serverTell(1, s.req.req, copy.data(), len, &reply);
  ASSERT_GT(got, 0);
  putReply(&replies[0], reply.data(), got);
}

void fakeReply(RpcContext*, const char* data, int len) {
  wire->lateAnswers.emplace_back(data, data + len);
}

void fakePause(int, const char*) { wire->pauses++; }

class RangeClient : public ClientDomainTest {
 protected:
  void SetUp() override {
    ClientDomainTest::SetUp();
    tokenClientTransport = TokenClientTransport{fakeSend, fakeReply, fakePause};
    wire = &w;
    w.server = this;
    w.holders = [](int) { return std::vector<Holder>{keeps(brNL)}; };
    placeObject(&obj, 9);
  }
  void TearDown() override {
    wire = nullptr;
    ClientDomainTest::TearDown();
  }
  Errno acquire(int mode, int flags, ByteRange required, ByteRange desired, ByteRange* granted = nullptr,
                char* got = nullptr, ClientRangeToken* t = nullptr, RevokeReq* rr = nullptr,
                int extraLen = 0) {
    char g = -1;
    ByteRange gr{};
    char extra[40] = {};
    ThMutexHolder h(&obj.objMutex);
    const Errno rc = crtAcquire(t != nullptr ? t : &obj.br, &obj, mode, &g, flags, required, desired,
                                &gr, extraLen > 0 ? extra : nullptr, extraLen, rr);
    if (granted != nullptr) *granted = gr;
    if (got != nullptr) *got = g;
    return rc;
  }
  // Another node's tell for the object's BR token.
  Errno serverHolds(int16_t node, int mode, int64_t seq, ByteRange r, uint8_t type = otBR) {
    RangeRequest rr{};
    rr.req.domain = sg->id;
    rr.req.tokenId = tokenId(sg, 9, 0, type);
    rr.req.mode = static_cast<int16_t>(mode);
    rr.req.node = node;
    rr.req.seqNum = seq;
    rr.required = rr.desired = {static_cast<int64_t>(r.start), static_cast<int64_t>(r.end)};
    char body[TmRangeRequestBytes];
    tmExportRequest(rr, body);
    std::vector<char> reply;
    const int n = serverTell(node, rr.req, body, TmRangeRequestBytes, &reply);
    ReturnableObject ro;
    NodeChar nc;
    int used = 0;
    ro.roImport(&nc, reply.data(), n, &used);
    return ro.err;
  }
  RevokeReq* request(int mode, uint32_t flags = 0) { return revokeRequest(mode, flags); }
  int count(uint8_t type) const {
    int n = 0;
    for (const Sent& s : w.sent) n += s.type == type;
    return n;
  }
  bool cached(ByteRange r, int mode, ClientRangeToken* t = nullptr) {
    ThMutexHolder h(&obj.objMutex);
    return (t != nullptr ? t : &obj.br)->crtTestRange(&obj, r, mode, 1) == E_OK;
  }

  Wire w;
  RangeObj obj;
};

TEST_F(RangeClient, InvalidRequestsAre22BeforeAnyMessage) {
  struct Case {
    int mode;
    ByteRange required, desired;
    int extraLen;
  } cases[] = {
      {brRO, {50, 150}, {100, 199}, 0},  // desired must contain required
      {4, {0, 9}, {0, 9}, 0},
      {brXW, {9, 0}, {0, 9}, 0},
      {brXW, {0, 9}, {9, 0}, 0},
      {brXW, {0, 9}, {0, 8}, 0},
      {brXW, {0, 9}, {0, 9}, 33},
  };
  for (const Case& c : cases)
    EXPECT_EQ(acquire(c.mode, 0, c.required, c.desired, nullptr, nullptr, nullptr, nullptr, c.extraLen),
              E_INVAL)
        << c.mode << " " << c.required.start << "-" << c.required.end;
  EXPECT_TRUE(w.sent.empty());
}

TEST_F(RangeClient, AGrantGoesIntoTheTreeAndShareExclusiveIsReportedAsSx) {
  ByteRange g;
  char got;
  ASSERT_EQ(acquire(brXW, 0, {100, 199}, {0, Inf}, &g, &got), E_OK);
  EXPECT_EQ(got, brXW);
  EXPECT_EQ(g.start, 0u);
  EXPECT_EQ(g.end, Inf);
  EXPECT_TRUE(cached({5000, 6000}, brXW));
  EXPECT_EQ(count(tmMsgTellServer), 1);

  ASSERT_EQ(acquire(brSX, 0, {0, 9}, {0, Inf}, &g, &got, &obj.fc), E_OK);
  EXPECT_EQ(got, brSX);
  EXPECT_TRUE(obj.fc.ctFlags & CTF_SHARE_EXCL);
  EXPECT_TRUE(cached({0, 9}, brSX, &obj.fc));
  EXPECT_FALSE(cached({0, 9}, brRO, &obj.fc));
  ASSERT_EQ(acquire(brRO, 0, {0, 9}, {0, 9}, &g, &got, &obj.fc), E_OK);
  EXPECT_EQ(got, brRO);
  EXPECT_FALSE(obj.fc.ctFlags & CTF_SHARE_EXCL);
}

TEST_F(RangeClient, AnExactReleaseTellsTheServerOnlyOfWhatIsCached) {
  EXPECT_EQ(acquire(brNL, CTM_A_EXACT, {0, 99}, {0, 99}), E_OK);
  EXPECT_TRUE(w.sent.empty());
  ASSERT_EQ(acquire(brXW, 0, {0, 99}, {0, 99}), E_OK);
  EXPECT_EQ(acquire(brNL, CTM_A_EXACT, {0, 49}, {0, 49}), E_OK);
  EXPECT_EQ(count(tmMsgTellServer), 2);
  EXPECT_FALSE(cached({0, 0}, brRO));
  EXPECT_TRUE(cached({50, 99}, brXW));
  // Fcntl to nl while the domain recovers with bit 0: nothing is sent.
  ASSERT_EQ(acquire(brXW, 0, {0, 99}, {0, 99}, nullptr, nullptr, &obj.fc), E_OK);
  const size_t before = w.sent.size();
  tc->tcLock();
  tc->tcRecoveryState = tcRecovering;
  tc->tcFlags |= 1;
  tc->tcUnlock();
  EXPECT_EQ(acquire(brNL, CTM_A_EXACT, {0, 99}, {0, 99}, nullptr, nullptr, &obj.fc), E_OK);
  EXPECT_EQ(w.sent.size(), before);
  tc->tcLock();
  tc->tcRecoveryState = tcActive;
  tc->tcFlags &= ~1u;
  tc->tcUnlock();
}

// Node 2 holds [0, 99] xw: an ro acquire of [50, 60] revokes it from node
// 2 with the sequence number the server knows, and the second tell grants.
TEST_F(RangeClient, ACopysetIsRevokedAndTheSecondTellGrants) {
  ASSERT_EQ(serverHolds(2, brXW, 7, {0, 99}), E_OK);
  ByteRange g;
  ASSERT_EQ(acquire(brRO, 0, {50, 60}, {0, 199}, &g), E_OK);
  ASSERT_EQ(count(tmMsgRevoke), 1);
  const Sent& rev = w.sent[1];
  EXPECT_EQ(rev.req.req.mode, brRO);
  ASSERT_EQ(rev.entries.size(), 1u);
  EXPECT_EQ(rev.entries[0].node, 2);
  EXPECT_EQ(rev.entries[0].seqNum, 7);
  EXPECT_EQ(rev.dests, (std::vector<NodeAddr>{NodeAddr(2u)}));
  EXPECT_EQ(count(tmMsgTellServer), 2);
  EXPECT_TRUE(w.sent.back().req.req.flags & CTM_A_SECOND_TELL_REQUEST);
  EXPECT_TRUE(cached({50, 60}, brRO));
  // A holder that does not know the file system (2) holds nothing.
  ASSERT_EQ(serverHolds(3, brXW, 1, {1000, 1099}), E_OK);
  w.holders = [](int) { return std::vector<Holder>{answers(E_NOENT)}; };
  EXPECT_EQ(acquire(brXW, 0, {1000, 1000}, {1000, 1000}), E_OK);
  EXPECT_TRUE(cached({1000, 1000}, brXW));
}

// A query acquire revokes and resets the server's state, caching nothing.
TEST_F(RangeClient, AQueryAcquireClearsTheHoldersAndEndsWithAReset) {
  ASSERT_EQ(serverHolds(2, brXW, 1, {0, 99}), E_OK);
  EXPECT_EQ(acquire(brXW, CTM_A_QUERY, {0, 9}, {0, 9}), E_OK);
  EXPECT_EQ(count(tmMsgRevoke), 1);
  EXPECT_TRUE(w.sent.back().req.req.flags & CTM_A_RESET_STATE);
  EXPECT_FALSE(cached({0, 9}, brRO));
}

// One by one: each holder its own revoke with its own sequence number; the
// first busy holder ends the pass with 16.
TEST_F(RangeClient, OneByOneRevokesEndAtTheFirstBusyHolder) {
  ASSERT_EQ(serverHolds(2, brRO, 4, {0, 99}), E_OK);
  ASSERT_EQ(serverHolds(3, brRO, 5, {0, 99}), E_OK);
  w.holders = [](int) { return std::vector<Holder>{answers(E_BUSY)}; };
  EXPECT_EQ(acquire(brXW, CTM_A_DONT_MULTICAST, {0, 9}, {0, 9}), E_BUSY);
  ASSERT_EQ(count(tmMsgRevoke), 1);
  EXPECT_EQ(w.sent[1].req.req.nRevokes, 1);
  EXPECT_EQ(w.sent[1].req.req.seqNum, w.sent[1].entries[0].seqNum);
  EXPECT_TRUE(w.sent.back().req.req.flags & CTM_A_RESET_STATE);
}

// A give-up for a revoke answers it: with the range given up and the
// token's sequence number, or 16 when refused.
TEST_F(RangeClient, AGiveUpAnswersTheRevokeAndARefusalAnswers16) {
  ASSERT_EQ(acquire(brXW, 0, {0, 99}, {0, 99}), E_OK);
  RevokeReq* rr = request(brXW);
  EXPECT_EQ(acquire(brNL, CTM_A_RELINQUISH, {0, 49}, {0, 49}, nullptr, nullptr, nullptr, rr), E_OK);
  ASSERT_EQ(w.lateAnswers.size(), 1u);
  ReturnableRangeRevoke a;
  NodeChar nc;
  int used = 0;
  ASSERT_EQ(a.rrrImport(&nc, w.lateAnswers[0].data(), static_cast<int>(w.lateAnswers[0].size()), &used),
            E_OK);
  EXPECT_EQ(a.err, CrtRangeAnswer);
  EXPECT_EQ(a.mode, brNL);
  EXPECT_EQ(a.range.start, 0);
  EXPECT_EQ(a.range.end, 49);
  EXPECT_EQ(a.seqNum, obj.br.ctSeqNum);
  EXPECT_FALSE(cached({0, 0}, brRO));
  EXPECT_TRUE(cached({50, 99}, brXW));

  rr = request(brXW);
  EXPECT_EQ(acquire(brNL, CTM_A_NO_RELINQUISH, {50, 99}, {50, 99}, nullptr, nullptr, nullptr, rr), E_OK);
  ASSERT_EQ(w.lateAnswers.size(), 2u);
  int32_t code;
  memcpy(&code, w.lateAnswers[1].data(), 4);
  EXPECT_EQ(code, E_BUSY);
  EXPECT_TRUE(cached({50, 99}, brXW));
}

// Past maxFcntlRangesPerFile the new fcntl range goes back: 37.
TEST_F(RangeClient, AnFcntlRangePastTheLimitIsGivenBackWith37) {
  const int saved = cfgValues.maxFcntlRangesPerFile.load();
  cfgValues.maxFcntlRangesPerFile = 10;
  for (int i = 0; i < 10; i++)
    ASSERT_EQ(acquire(brXW, 0, {uint64_t(i) * 10, uint64_t(i) * 10}, {uint64_t(i) * 10, uint64_t(i) * 10},
                      nullptr, nullptr, &obj.fc),
              E_OK);
  EXPECT_EQ(obj.fc.crtGetNRanges(), 10);
  char got = -1;
  EXPECT_EQ(acquire(brXW, 0, {1000, 1000}, {1000, 1000}, nullptr, &got, &obj.fc), E_NOLCK);
  EXPECT_EQ(got, brNL);
  EXPECT_EQ(obj.fc.crtGetNRanges(), 10);
  EXPECT_FALSE(cached({1000, 1000}, brXW, &obj.fc));
  cfgValues.maxFcntlRangesPerFile = saved;
}

// A holder that keeps its range has the pass made again; from the eleventh
// pass on each pass pauses first.
TEST_F(RangeClient, LongRevokePassesPauseFromTheEleventh) {
  ASSERT_EQ(serverHolds(2, brXW, 1, {0, 99}), E_OK);
  w.holders = [](int pass) { return std::vector<Holder>{keeps(pass < 13 ? brXW : brNL)}; };
  EXPECT_EQ(acquire(brXW, 0, {0, 9}, {0, 9}), E_OK);
  EXPECT_EQ(count(tmMsgRevoke), 13);
  EXPECT_EQ(w.pauses, 3);
  EXPECT_TRUE(cached({0, 9}, brXW));
}

}  // namespace

namespace {

// The state transfer writes this node's ranges into as many entries as
// each message has room for: the resume offset is the start of the first
// range left out, 0 once all are written (also when the last entry filled
// the message), so that no range is written twice or skipped; a range
// inserted in nl takes no entry.
TEST_F(RangeClient, TheStateTransferWritesEachRangeOnceAcrossMessages) {
  struct Case {
    std::vector<std::pair<ByteRange, int>> tree;
    int room;                      // entries per message
    std::vector<uint64_t> resumes;  // after each call
  } cases[] = {
      {{{{0, 99}, brRO}, {{200, 299}, brXW}, {{400, 499}, brRO}, {{600, 699}, brXW}, {{800, 899}, brRO}},
       2,
       {400, 800, 0}},
      {{{{0, 99}, brRO}, {{100, 199}, brXW}, {{300, 399}, brRO}, {{400, Inf}, brXW}}, 2, {300, 0}},
      {{{{0, 99}, brRO}, {{100, 199}, brNL}, {{300, Inf}, brRO}}, 1, {100, 0}},
      {{}, 3, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tree.size() << " ranges, room " << c.room);
    ThMutexHolder h(&obj.objMutex);
    obj.br.crtCleanup();
    obj.br.crtTreeP = BRTree::make(1);
    ASSERT_NE(obj.br.crtTreeP, nullptr);
    for (const auto& [r, m] : c.tree)
      ASSERT_EQ(obj.br.crtTreeP->btInsertRange(r.start, r.end, m, 1, nullptr), E_OK);
    obj.br.ctSeqNum = 17;
    obj.br.ctFlags = CTF_PREFETCHED;
    uint64_t resume = 0;
    std::vector<MultiRequest> written;
    for (size_t call = 0; call < c.resumes.size(); call++) {
      std::vector<MultiRequest> msg(c.room);
      MultiRequest* cursor = msg.data();
      int remaining = c.room;
      EXPECT_EQ(crtTransferStateBR(&obj.br, &obj, tc, &resume, &cursor, &remaining), 0);
      EXPECT_EQ(resume, c.resumes[call]) << "call " << call;
      EXPECT_EQ(cursor - msg.data(), c.room - remaining);
      written.insert(written.end(), msg.begin(), msg.begin() + (c.room - remaining));
    }
    std::vector<std::pair<ByteRange, int>> held;
    for (const auto& r : c.tree)
      if (r.second != brNL) held.push_back(r);
    ASSERT_EQ(written.size(), held.size());
    for (size_t i = 0; i < held.size(); i++) {
      const MultiRequest& e = written[i];
      EXPECT_EQ(static_cast<uint64_t>(e.range.start), held[i].first.start);
      EXPECT_EQ(static_cast<uint64_t>(e.range.end), held[i].first.end);
      EXPECT_EQ(e.mode, held[i].second);
      EXPECT_EQ(e.node, 1);
      EXPECT_EQ(e.spare, 255);
      EXPECT_EQ(e.flags, CTF_PREFETCHED);
      EXPECT_EQ(e.seqNum, 17);
      EXPECT_EQ(e.tokenId.key[2], 9u);
      EXPECT_EQ(e.tokenId.tokType, otBR);
      EXPECT_EQ(e.tokenId.majType, 1);
      EXPECT_EQ(e.tokenId.minType, otBR);
    }
  }
}

}  // namespace
