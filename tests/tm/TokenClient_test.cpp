// The whole-object token client against the token server of the test's
// own domain (node 1 serves it and is this node): cached acquires, tells,
// copyset passes and their pauses, server changes, relinquish answers, and
// the revoke requests this node keeps until it answers them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "classes/basic/EnumNames.h"
#include "lockmgr/CacheObj.h"
#include "lockmgr/LkObj.h"
#include "lockmgr/SharedHashTab.h"
#include "stripe/StripeGroupCfg.h"
#include "tm/Copyset.h"
#include "tm/FsDomain.h"
#include "tm/RevokeReq.h"
#include "tm/TellRequest.h"
#include "tm/TmWorld.h"
#include "tm/TokenClient.h"

namespace {

using namespace tmtest;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
struct ClientObj : CacheObj {
  ClientObj() : CacheObj(ocTest), inode(this, otInode), mnode(this, otMnode) {
    br.ctInit(otBR, &objMutex);
    br.crtTreeP = nullptr;
  }
  ~ClientObj() { br.crtCleanup(); }
  LkObj inode;
  LkObj mnode;
  ClientRangeToken br;
};
#pragma GCC diagnostic pop

// One message the client sent.
struct Sent {
  uint8_t type;
  std::vector<NodeAddr> dests;
  Request req;
  int len;
  int pausesBefore;
  std::vector<char> body;
};

// A holder's answer to a revoke: a ReturnableSeq with its mode, an error
// code alone, or no answer at all.
struct HolderAnswer {
  enum Kind { Seq, Code, None } kind;
  int value;
};
HolderAnswer seqAnswer(int mode) { return {HolderAnswer::Seq, mode}; }
HolderAnswer code(int c) { return {HolderAnswer::Code, c}; }
HolderAnswer noAnswer() { return {HolderAnswer::None, 0}; }

struct Wire {
  std::vector<Sent> sent;
  std::vector<std::vector<char>> answers;  // relinquish and late revoke answers
  int pauses = 0;
  // Each pause: the text its wait reason has in the name table, and the text given.
  std::vector<std::pair<std::string, std::string>> pauseTexts;
  // Called for each revoke with its pass number (from 1); answers per holder.
  std::function<std::vector<HolderAnswer>(int pass)> holders;
  // A tell to another node than the server of the test domain.
  std::function<ReturnableObject(const Request&)> otherServer;
  // Canned answers to the next tells, before the server sees them.
  std::deque<std::function<void(ZvcReply*)>> tellOverride;
  int revokes = 0;
  DomainTest* server = nullptr;  // the test's domain, which serves the tells
};
Wire* wire = nullptr;

void fakeSend(TokenClass*, uint8_t type, int n, NodeAddr* dests, ZvcReply* replies, char* body,
              int len) {
  Sent s{type, std::vector<NodeAddr>(dests, dests + n), {}, len, wire->pauses,
         std::vector<char>(body, body + len)};
  memcpy(&s.req, body, sizeof s.req);
  wire->sent.push_back(s);
  if (type == tmMsgRevoke) {
    const std::vector<HolderAnswer> a = wire->holders(++wire->revokes);
    for (int i = 0; i < n; i++) {
      const HolderAnswer h = i < static_cast<int>(a.size()) ? a[i] : noAnswer();
      if (h.kind == HolderAnswer::None) {
        replies[i].status = zvc_node_failed;
        replies[i].error = E_NODE_FAILED;
      } else if (h.kind == HolderAnswer::Code) {
        const int32_t c = h.value;
        putReply(&replies[i], reinterpret_cast<const char*>(&c), 4);
      } else {
        ReturnableSeq rs;
        rs.err = CtSeqAnswer;
        rs.retObjType = RETURNABLE_SEQ;
        rs.mode = static_cast<int16_t>(h.value);
        char out[ReturnableSeq::WireBytes];
        putReply(&replies[i], out, rs.rsExport(out));
      }
    }
    return;
  }
  if (!wire->tellOverride.empty()) {
    auto f = wire->tellOverride.front();
    wire->tellOverride.pop_front();
    f(&replies[0]);
    return;
  }
  if (dests[0] != NodeAddr(1u)) {
    char out[RoWireBytes];
    putReply(&replies[0], out, wire->otherServer(s.req).roExport(out));
    return;
  }
  std::vector<char> reply;
  const int got = wire->server->serverTell(1, s.req, body, len, &reply);
  ASSERT_GT(got, 0);
  putReply(&replies[0], reply.data(), got);
}

void fakeReply(RpcContext*, const char* data, int len) {
  wire->answers.emplace_back(data, data + len);
}

void fakePause(int reason, const char* text) {
  wire->pauses++;
  wire->pauseTexts.emplace_back(reasonToString(reason), text);
}

class TokenClient : public ClientDomainTest {
 protected:
  void SetUp() override {
    ClientDomainTest::SetUp();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
    static bool registered = [] {
      initObjTab(ocTest, otInode, offsetof(ClientObj, inode), 0);
      initObjTab(ocTest, otMnode, offsetof(ClientObj, mnode), 0);
      initObjTab(ocTest, otBR, offsetof(ClientObj, br), 1);
      return true;
    }();
#pragma GCC diagnostic pop
    (void)registered;
    tokenClientTransport = TokenClientTransport{fakeSend, fakeReply, fakePause};
    wire = &w;
    w.server = this;
    w.holders = [](int) { return std::vector<HolderAnswer>{seqAnswer(lmNL)}; };
    placeObject(&obj, 7);
  }
  void TearDown() override {
    wire = nullptr;
    ClientDomainTest::TearDown();
  }

  Errno acquire(int mode, int flags, LockModeEnum* got = nullptr, ClientToken* ct = nullptr) {
    LockModeEnum g = lmNL;
    ThMutexHolder h(&obj.objMutex);
    const Errno rc = ctAcquire(ct != nullptr ? ct : &obj.inode, &obj,
                               static_cast<LockModeEnum>(mode), &g, flags, nullptr);
    if (got != nullptr) *got = g;
    return rc;
  }
  Errno relinquish(int mode, int flags, RevokeReq* rr) {
    LockModeEnum g = lmNL;
    ThMutexHolder h(&obj.objMutex);
    return ctAcquire(&obj.inode, &obj, static_cast<LockModeEnum>(mode), &g,
                     flags | CTM_A_RELINQUISH, rr);
  }
  // Node holds mode of the object's inode token at the server.
  void serverHolds(int16_t node, int mode, int64_t seq) {
    RangeRequest rr{};
    rr.req.domain = sg->id;
    rr.req.tokenId = tokenId(sg, 7, 0, otInode);
    rr.req.mode = static_cast<int16_t>(mode);
    rr.req.node = node;
    rr.req.seqNum = seq;
    char body[TmRequestBytes];
    tmExportRequest(rr, body);
    std::vector<char> reply;
    ASSERT_GT(serverTell(node, rr.req, body, TmRequestBytes, &reply), 0);
  }
  RevokeReq* request(int mode, uint32_t flags = 0) { return revokeRequest(mode, flags); }
  RevokeReq* listHead() {
    TokenClassLock l(tc);
    return static_cast<RevokeReq*>(tc->revokeList);
  }
  int tells() const {
    int n = 0;
    for (const Sent& s : w.sent) n += s.type == tmMsgTellServer;
    return n;
  }
  static ReturnableSeq decodeSeq(const std::vector<char>& a) {
    NodeChar nc;
    ReturnableSeq rs;
    int used = 0;
    EXPECT_EQ(rs.rsImport(&nc, a.data(), static_cast<int>(a.size()), &used), E_OK);
    return rs;
  }

  Wire w;
  ClientObj obj;
};

TEST_F(TokenClient, CachedModesAreGrantedWithoutAMessage) {
  struct Case {
    int cached;
    int want;
    int flags;
    uint8_t ctFlags;
    int got;
    uint64_t hits;
  } cases[] = {
      {lmRO, lmRO, 0, 0, lmRO, 0},
      {lmXW, lmRO, 0, CTF_PREFETCHED | CTF_PREFETCHED_MODE, lmRO, 1},
      {lmNL, lmNL, CTM_A_EXACT, 0, lmNL, 0},
  };
  for (const Case& c : cases) {
    obj.inode.ctMode = static_cast<uint8_t>(c.cached);
    obj.inode.ctFlags = c.ctFlags;
    const uint64_t hits = tc->totalHits;
    LockModeEnum got = lmLX;
    EXPECT_EQ(acquire(c.want, c.flags, &got), E_OK);
    EXPECT_EQ(got, c.got);
    EXPECT_EQ(tc->totalHits - hits, c.hits);
    EXPECT_EQ(obj.inode.ctFlags & CTF_PREFETCHED, 0);
  }
  EXPECT_TRUE(w.sent.empty());
}

TEST_F(TokenClient, AnAcquireDuringATransitionIsRefusedAtOnce) {
  obj.inode.ctState = CL_ACQUIRING;
  EXPECT_EQ(acquire(lmXW, 0), E_BUSY);
  EXPECT_TRUE(w.sent.empty());
  EXPECT_EQ(obj.inode.ctState, CL_ACQUIRING);
}

TEST_F(TokenClient, TheServerGrantsAFreeTokenInOneTell) {
  LockModeEnum got = lmNL;
  EXPECT_EQ(acquire(lmXW, 0, &got), E_OK);
  EXPECT_EQ(got, lmXW);
  EXPECT_EQ(obj.inode.ctMode, lmXW);
  EXPECT_EQ(obj.inode.ctState, CL_STABLE);
  EXPECT_EQ(obj.inode.ctSeqNum, 1);
  ASSERT_EQ(tells(), 1);
  EXPECT_EQ(w.sent[0].req.seqNum, 1);
  EXPECT_EQ(w.sent[0].req.node, 1);
  EXPECT_EQ(w.sent[0].len, TmRequestBytes);
}

TEST_F(TokenClient, AnExactGiveUpToNlHoldsEvenWhenTheServerIsGone) {
  obj.inode.ctMode = lmXW;
  // The server cannot be reached, and the domain is disabled meanwhile.
  w.tellOverride.push_back([this](ZvcReply* r) {
    EXPECT_EQ(obj.inode.ctMode, lmNL) << "lowered before the tell";
    r->status = zvc_node_failed;
    TokenClassLock l(tc);
    tc->tcRecoveryState = tcDisabled;
  });
  LockModeEnum got = lmXW;
  EXPECT_EQ(acquire(lmNL, CTM_A_EXACT, &got), E_OK);
  EXPECT_EQ(got, lmNL);
  EXPECT_EQ(obj.inode.ctMode, lmNL);
  EXPECT_EQ(obj.inode.ctState, CL_STABLE);
  EXPECT_EQ(tells(), 1) << "no reset told to a disabled domain";
}

TEST_F(TokenClient, ACopysetIsRevokedFromAllHoldersAtOnceAndToldAgain) {
  serverHolds(2, lmRO, 1);
  serverHolds(3, lmRO, 1);
  w.holders = [](int) { return std::vector<HolderAnswer>{seqAnswer(lmNL), seqAnswer(lmNL)}; };
  LockModeEnum got = lmNL;
  EXPECT_EQ(acquire(lmXW, 0, &got), E_OK);
  EXPECT_EQ(got, lmXW);
  ASSERT_EQ(w.sent.size(), 3u);
  EXPECT_EQ(w.sent[1].type, tmMsgRevoke);
  std::vector<NodeAddr> holders = w.sent[1].dests;
  std::sort(holders.begin(), holders.end());
  EXPECT_EQ(holders, (std::vector<NodeAddr>{NodeAddr(2u), NodeAddr(3u)}));
  EXPECT_EQ(w.sent[1].req.nRevokes, 2);
  EXPECT_EQ(w.sent[1].len, TmRequestBytes + 2 * TmRevokeEntryBytes);
  EXPECT_TRUE(w.sent[2].req.flags & CTM_A_SECOND_TELL_REQUEST);
  EXPECT_EQ(w.sent[2].len, TmRequestBytes + CopysetHeadBytes + 2 * CopysetRevoke::EntryBytes);
  EXPECT_EQ(w.sent[2].req.seqNum, w.sent[0].req.seqNum);
}

TEST_F(TokenClient, ABusyHolderFailsTheAcquireAndResetsTheServer) {
  serverHolds(2, lmXW, 1);
  w.holders = [](int) { return std::vector<HolderAnswer>{code(E_BUSY)}; };
  EXPECT_EQ(acquire(lmXW, 0), E_BUSY);
  EXPECT_EQ(obj.inode.ctState, CL_STABLE);
  EXPECT_EQ(obj.inode.ctMode, lmNL);
  ASSERT_EQ(w.sent.size(), 3u);
  EXPECT_EQ(w.sent[2].req.flags, static_cast<uint32_t>(CTM_A_RESET_STATE));
}

TEST_F(TokenClient, CopysetPassesPauseOnlyAfterTheTenth) {
  serverHolds(2, lmXW, 1);
  // The holder keeps its token for eleven passes.
  w.holders = [](int pass) {
    return std::vector<HolderAnswer>{seqAnswer(pass <= 11 ? lmXW : lmNL)};
  };
  EXPECT_EQ(acquire(lmXW, 0), E_OK);
  std::vector<int> pausesAtTell;
  for (const Sent& s : w.sent)
    if (s.type == tmMsgTellServer) pausesAtTell.push_back(s.pausesBefore);
  // The first tell, then one after each of the twelve passes.
  ASSERT_EQ(pausesAtTell.size(), 13u);
  for (int i = 0; i <= 10; i++) EXPECT_EQ(pausesAtTell[i], 0) << "tell " << i;
  EXPECT_EQ(pausesAtTell[11], 1);
  EXPECT_EQ(pausesAtTell[12], 2);
  for (const auto& [named, given] : w.pauseTexts) EXPECT_EQ(named, given) << "the pause's wait reason";
}

TEST_F(TokenClient, AServerChangeDuringTheRevokeDropsTheCopysetAndTellsTheNewServer) {
  serverHolds(2, lmXW, 1);
  w.holders = [this](int) {
    TokenClassLock l(tc);
    tc->server = 3;
    tc->tcServerChangeCounter++;
    return std::vector<HolderAnswer>{seqAnswer(lmNL)};
  };
  w.otherServer = [](const Request& q) {
    ReturnableObject ro;
    ro.mode = q.mode;
    return ro;
  };
  EXPECT_EQ(acquire(lmXW, 0), E_OK);
  ASSERT_EQ(w.sent.size(), 3u);
  EXPECT_EQ(w.sent[2].dests[0], NodeAddr(3u));
  EXPECT_FALSE(w.sent[2].req.flags & CTM_A_SECOND_TELL_REQUEST);
  EXPECT_EQ(w.sent[2].len, TmRequestBytes);
  EXPECT_EQ(w.sent[2].req.seqNum, w.sent[0].req.seqNum + 1);
  EXPECT_EQ(obj.inode.ctMode, lmXW);
}

TEST_F(TokenClient, BusyAndStaleServersAreAskedAgain) {
  // 301 and 11 (no memory or queue room for this node) pause and ask
  // again; 242 asks again with a new number.
  for (Errno refusal : {E_NOT_TOKEN_SERVER, E_AGAIN, E_STALE_SEQ})
    w.tellOverride.push_back([refusal](ZvcReply* r) {
      ReturnableObject ro;
      ro.err = refusal;
      char out[RoWireBytes];
      putReply(r, out, ro.roExport(out));
    });
  EXPECT_EQ(acquire(lmRO, 0), E_OK);
  ASSERT_EQ(tells(), 4);
  EXPECT_EQ(w.pauses, 2);
  for (const auto& [named, given] : w.pauseTexts) EXPECT_EQ(named, given) << "the pause's wait reason";
  EXPECT_EQ(w.sent[1].req.seqNum, w.sent[0].req.seqNum);
  EXPECT_EQ(w.sent[2].req.seqNum, w.sent[0].req.seqNum);
  EXPECT_EQ(w.sent[3].req.seqNum, w.sent[0].req.seqNum + 1);
  EXPECT_EQ(obj.inode.ctMode, lmRO);
}

// A holder short of memory answers 11 and keeps its token: the copyset
// goes back as it was and the holder is revoked again.
TEST_F(TokenClient, AHolderShortOfMemoryIsRevokedAgain) {
  serverHolds(2, lmXW, 1);
  w.holders = [](int pass) {
    return std::vector<HolderAnswer>{pass == 1 ? code(E_AGAIN) : seqAnswer(lmNL)};
  };
  LockModeEnum got = lmNL;
  EXPECT_EQ(acquire(lmXW, 0, &got), E_OK);
  EXPECT_EQ(got, lmXW);
  ASSERT_EQ(w.sent.size(), 5u);
  EXPECT_EQ(w.sent[3].type, tmMsgRevoke);
  EXPECT_TRUE(w.sent[2].req.flags & CTM_A_SECOND_TELL_REQUEST);
  EXPECT_EQ(w.revokes, 2);
}

// A grant the request does not allow (no token mode, a share mode for a
// whole-object mode, less than asked, more than an exact give-up, a
// multi-acquire entry of no mode of its token) fails the acquire: nothing
// is taken from it and the server is told to forget the request.
TEST_F(TokenClient, GrantsOutsideTheModeAskedFailTheAcquire) {
  const uint32_t read = 1u << 24;
  struct Case {
    int want;
    int flags;
    int granted;
    int mnodeEntry;  // the mnode entry of a multi-acquire answer
    bool throughLock;
  } cases[] = {
      {lmXW, 0, 9, 0, false},
      {lmRO, 0, -1, 0, false},
      {lmRO, 0, 300, 0, false},
      {lmXW, 0, 0x50, 0, false},
      {lmXW, 0, lmRO, 0, false},
      {lmXW, 0, lmNL, 0, false},
      {lmNL, CTM_A_EXACT, lmXW, 0, false},
      {lmRO, static_cast<int>(CTM_A_MULTIACQUIRE | read), lmRO, 40, false},
      {lmRO, static_cast<int>(CTM_A_MULTIACQUIRE | read), lmRO, 0x50, false},
      // Through the lock object's change of token.
      {lmXW, 0, lmRO, 0, true},
      {lmXW, 0, 200, 0, true},
  };
  const TokenClientCalls savedCalls = tokenClientCalls;
  tokenClientCalls.ctAcquire = ctAcquire;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "want " << c.want << " granted " << c.granted
                                    << " mnode entry " << c.mnodeEntry << " through lock "
                                    << c.throughLock);
    w.sent.clear();
    obj.inode.ctMode = c.want == lmNL ? lmRO : lmNL;
    obj.inode.effToken = obj.inode.ctMode;
    obj.mnode.ctMode = lmNL;
    const uint8_t before = obj.inode.ctMode;
    w.tellOverride.push_back([&c](ZvcReply* r) {
      char out[ReturnableMultiAcquire::WireBytes];
      if (c.flags & CTM_A_MULTIACQUIRE) {
        ReturnableMultiAcquire rma;
        rma.mode = static_cast<int16_t>(c.granted);
        rma.entries[0].mode = lmRF;
        rma.entries[1].mode = static_cast<uint8_t>(c.mnodeEntry);
        putReply(r, out, rma.rmaExport(out));
      } else {
        ReturnableObject ro;
        ro.mode = static_cast<int16_t>(c.granted);
        putReply(r, out, ro.roExport(out));
      }
    });
    if (c.throughLock) {
      // As a lock change calls it, with the acquire pending.
      ThMutexHolder h(&obj.objMutex);
      obj.inode.lock_state |= lsAcqPend;
      EXPECT_EQ(LkObj::change_token(&obj, &obj.inode, static_cast<LockModeEnum>(c.want), c.flags,
                                    nullptr),
                E_BADMSG);
      obj.inode.lock_state &= ~lsAcqPend;
      EXPECT_EQ(obj.inode.effToken, lmNL);
    } else {
      // A give-up to nl holds whatever the server answers.
      EXPECT_EQ(acquire(c.want, c.flags), c.want == lmNL ? E_OK : E_BADMSG);
    }
    EXPECT_EQ(obj.inode.ctMode, c.want == lmNL ? uint8_t{lmNL} : before) << "nothing taken";
    EXPECT_EQ(obj.mnode.ctMode, lmNL);
    EXPECT_EQ(obj.mnode.ctFlags & CTF_MULTIACQUIRE, 0);
    EXPECT_EQ(obj.inode.ctState, CL_STABLE);
    ASSERT_EQ(tells(), 2);
    EXPECT_EQ(w.sent[1].req.flags, static_cast<uint32_t>(CTM_A_RESET_STATE));
  }
  tokenClientCalls = savedCalls;
}

// A multi-acquire of the read row marks the byte-range token while nothing
// is cached and brings the whole file into its tree in ro, counted as a
// prefetch; a tree of ranges already is left out. An answer's byte-range
// entry without a sequence number is skipped and logged; a mode that is no
// byte-range mode fails the acquire.
TEST_F(TokenClient, AMultiAcquireBringsTheWholeFileIntoTheByteRangeTree) {
  const uint32_t read = 1u << 24;
  const auto wholeRO = [&] {
    ThMutexHolder h(&obj.objMutex);
    return obj.br.crtGetTreeState() == TREE_WHOLE_RO && obj.br.crtGetNRanges() == 1;
  };
  const uint32_t prefetches = tc->typePrefetches[otBR];
  ASSERT_EQ(acquire(lmRO, CTM_A_MULTIACQUIRE | read), E_OK);
  EXPECT_TRUE(wholeRO());
  EXPECT_EQ(tc->typePrefetches[otBR], prefetches + 1);
  EXPECT_EQ(obj.br.ctFlags & (CTF_MULTIACQUIRE | CTF_PREFETCHED_MODE), CTF_PREFETCHED_MODE);
  EXPECT_EQ(serverRanges(1, 7).size(), 1u);
  // Its first read use is a hit; later ones are not.
  const uint32_t hits = tc->typeHits[otBR];
  for (int i = 0; i < 2; i++) {
    ThMutexHolder h(&obj.objMutex);
    EXPECT_EQ(obj.br.crtTestRange(&obj, {0, 4095}, brRO, 1), E_OK);
  }
  EXPECT_EQ(tc->typeHits[otBR], hits + 1);
  EXPECT_EQ(obj.br.ctFlags & CTF_PREFETCHED_MODE, 0);

  // With ranges of its own the byte-range token stays out of a multi-acquire.
  ASSERT_EQ(acquire(lmNL, CTM_A_EXACT), E_OK);
  {
    ThMutexHolder h(&obj.objMutex);
    obj.br.crtCleanup();
    obj.br.crtTreeP = BRTree::make(1);
    ASSERT_EQ(obj.br.crtTreeP->btInsertRange(0, 4095, brRO, 1, nullptr), E_OK);
  }
  w.sent.clear();
  ASSERT_EQ(acquire(lmRO, CTM_A_MULTIACQUIRE | read), E_OK);
  ASSERT_GE(w.sent[0].len, TmRequestBytes + TmPrefetchBytes);
  prefetchRequest pr{};
  wireGet(prefetchRequestLayout, w.sent[0].body.data() + TmRequestBytes, false, &pr);
  EXPECT_GT(pr.seqNum[0], 0);
  EXPECT_EQ(pr.seqNum[5], 0) << "the byte-range token is not marked";
  EXPECT_EQ(obj.br.crtGetNRanges(), 1);
  EXPECT_FALSE(wholeRO());

  struct Case {
    int entryMode;
    int64_t entrySeq;
    Errno rc;
    bool cached;
  } cases[] = {
      {brRO, 0, E_OK, false},   // no sequence number: skipped
      {brRO, -3, E_OK, false},  // likewise
      {5, 1, E_BADMSG, false},  // no byte-range mode
      {brRO, 2, E_OK, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "entry mode " << c.entryMode << " seq " << c.entrySeq);
    ASSERT_EQ(acquire(lmNL, CTM_A_EXACT), E_OK);
    {
      ThMutexHolder h(&obj.objMutex);
      obj.br.crtCleanup();
    }
    w.tellOverride.push_back([&c](ZvcReply* r) {
      ReturnableMultiAcquire rma;
      rma.mode = lmRO;
      rma.entries[5].mode = static_cast<uint8_t>(c.entryMode);
      rma.entries[5].seqNum = c.entrySeq;
      char out[ReturnableMultiAcquire::WireBytes];
      putReply(r, out, rma.rmaExport(out));
    });
    EXPECT_EQ(acquire(lmRO, CTM_A_MULTIACQUIRE | read), c.rc);
    EXPECT_EQ(wholeRO(), c.cached);
    EXPECT_EQ(obj.br.ctFlags & CTF_MULTIACQUIRE, 0);
  }
}

TEST_F(TokenClient, HolderAnswersFoldIntoOnePassResult) {
  struct Case {
    std::vector<HolderAnswer> answers;
    Errno result;
  } cases[] = {
      {{seqAnswer(lmNL)}, E_OK},
      {{noAnswer()}, E_OK},
      {{code(E_RESTART)}, E_OK},
      {{code(E_NOENT)}, E_OK},
      {{code(E_BUSY), seqAnswer(lmNL)}, E_BUSY},
      {{code(E_AGAIN), seqAnswer(lmNL)}, E_AGAIN},
      {{code(E_AGAIN), code(E_BUSY)}, E_BUSY},
      {{code(708), code(E_BUSY)}, 708},
      {{code(E_ACCES), code(E_BUSY)}, E_ACCES},
      {{code(E_INVAL), seqAnswer(lmNL)}, E_OK},
      {{seqAnswer(lmNL), code(E_INVAL)}, E_INVAL},
  };
  for (const Case& c : cases) {
    w.holders = [&c](int) { return c.answers; };
    CopysetRevoke* csr = CopysetRevoke::csrNew();
    for (size_t i = 0; i < c.answers.size(); i++) {
      CopysetRevokeEntry& e = csr->entries[csr->csCount++];
      e = CopysetRevokeEntry{};
      e.node = static_cast<int16_t>(2 + i);
      e.mode = lmXW;
      e.seqNum[0] = 5;
    }
    ThMutexHolder h(&obj.objMutex);
    EXPECT_EQ(ctRevokeFromClients(&obj.inode, &obj, lmXW, 1, &csr, 0), c.result);
    // A holder that answers 2 holds nothing.
    for (size_t i = 0; i < c.answers.size(); i++)
      if (c.answers[i].kind == HolderAnswer::Code && c.answers[i].value == E_NOENT) {
        EXPECT_EQ(csr->entries[i].mode, lmNL);
      }
    delete csr;
  }
  ASSERT_FALSE(w.sent.empty());
  EXPECT_EQ(w.sent.back().req.nRevokes, 2);
}

TEST_F(TokenClient, RelinquishAnswersTheRequest) {
  // Mode 9 is no target; without a request nothing happens.
  RevokeReq* rr = request(lmXW);
  obj.inode.ctMode = lmXW;
  EXPECT_EQ(relinquish(lmLX, 0, rr), E_INVAL);
  EXPECT_EQ(relinquish(lmNL, 0, nullptr), E_OK);
  EXPECT_EQ(obj.inode.ctMode, lmXW);
  EXPECT_TRUE(w.answers.empty());

  // Down to ro still conflicts with the xw wanted: 16 in the answer.
  EXPECT_EQ(relinquish(lmRO, 0, rr), E_OK);
  ASSERT_EQ(w.answers.size(), 1u);
  EXPECT_EQ(decodeSeq(w.answers[0]).err, E_BUSY);
  EXPECT_EQ(obj.inode.ctMode, lmRO);
  EXPECT_EQ(obj.inode.ctState, CL_STABLE);
  EXPECT_EQ(listHead(), nullptr) << "answered and freed";

  // Down to nl: the sequence answer.
  rr = request(lmXW);
  obj.inode.ctSeqNum = 4;
  EXPECT_EQ(relinquish(lmNL, 0, rr), E_OK);
  ASSERT_EQ(w.answers.size(), 2u);
  const ReturnableSeq rs = decodeSeq(w.answers[1]);
  EXPECT_EQ(rs.err, CtSeqAnswer);
  EXPECT_EQ(rs.mode, lmNL);
}

TEST_F(TokenClient, TheRelinquishAnswerCarriesTheReleaseRowsSequenceNumbers) {
  req_list table{};
  for (auto& row : table.kind)
    for (auto& p : row) p = ReleasePair{0, ReleaseKeep};
  table.kind[2][0] = ReleasePair{otInode, lmNL};
  table.kind[2][1] = ReleasePair{otMnode, lmNL};
  table.kind[2][2] = ReleasePair{otMnode, lmRO};
  req_list* saved = tc->releaseTable;
  tc->releaseTable = &table;
  struct Case {
    uint8_t state;
    uint8_t flags;
    int64_t slot1;
  } cases[] = {
      {CL_STABLE, 0, 5},
      {CL_ACQUIRING, 0, 4},
      {CL_STABLE, CTF_MULTIACQUIRE, 4},
      {CL_RELINQUISHING, 0, 0},
  };
  for (const Case& c : cases) {
    w.answers.clear();
    obj.inode.ctSeqNum = 9;
    obj.mnode.ctMode = lmNL;
    obj.mnode.ctSeqNum = 5;
    obj.mnode.ctState = c.state;
    obj.mnode.ctFlags = c.flags;
    EXPECT_EQ(relinquish(lmNL, 2 << 24, request(lmXW)), E_OK);
    ASSERT_EQ(w.answers.size(), 1u);
    const ReturnableSeq rs = decodeSeq(w.answers[0]);
    EXPECT_EQ(rs.releaseRow, 2);
    EXPECT_EQ(rs.seqNum[0], 9) << "this token's own";
    EXPECT_EQ(rs.seqNum[1], c.slot1);
    EXPECT_EQ(rs.seqNum[2], 0) << "not at that target";
  }
  tc->releaseTable = saved;
}

TEST_F(TokenClient, PackedTokensPrintAsTheDumpsShowThem) {
  struct Case {
    int packed;
    const char* text;
  } cases[] = {
      {0, "-"},
      {0x0800, "[xw]"},
      {0x0130, "[ro 0x30]"},
      {0x0A00, "[??]"},
  };
  for (const Case& c : cases) {
    char buf[CtTextSize];
    EXPECT_EQ(ClientToken::ctToString(buf, c.packed), static_cast<int>(strlen(c.text)));
    EXPECT_STREQ(buf, c.text);
  }
  obj.inode.ctMode = lmXW;
  obj.inode.ctFlags = CTF_PREFETCHED;
  const int packed = obj.inode.ctCompact(&obj);
  EXPECT_EQ(packed, lmXW << 8 | CTF_PREFETCHED);
  EXPECT_EQ(obj.inode.ctMode, lmNL);
  obj.inode.ctExpand(&obj, packed);
  EXPECT_EQ(obj.inode.ctMode, lmXW);
  EXPECT_EQ(obj.inode.ctFlags, CTF_PREFETCHED);
}

TEST_F(TokenClient, RevokeRequestsLeaveTheListFromAnyPlace) {
  RevokeReq* a = request(lmRO);
  RevokeReq* b = request(lmRO);
  RevokeReq* c = request(lmRO);  // the head: c, b, a
  ASSERT_EQ(listHead(), c);
  c->Remove(tc);
  EXPECT_EQ(listHead(), b);
  EXPECT_EQ(b->prev, nullptr);
  RevokeReq* d = request(lmRO);  // d, b, a
  b->Remove(tc);
  EXPECT_EQ(d->next, a);
  EXPECT_EQ(a->prev, d);
  EXPECT_EQ(replyRevokeReq(d, E_OK), E_OK);
  EXPECT_EQ(replyRevokeReq(a, E_OK), E_OK);
  EXPECT_EQ(listHead(), nullptr);
  EXPECT_EQ(w.answers.size(), 2u);
  delete b;
  delete c;
}

TEST_F(TokenClient, APanicHoldsTheAnswerBackUntilTheDomainGoes) {
  RevokeReq* rr = request(lmXW);
  EXPECT_EQ(replyRevokeReq(rr, E_PANIC), E_OK);
  EXPECT_TRUE(w.answers.empty());
  ASSERT_EQ(listHead(), rr);
  EXPECT_EQ(rr->rc, E_PANIC);
  EXPECT_EQ(tc->Trash_Domain(TrashQuiesce), E_OK);
  ASSERT_EQ(w.answers.size(), 1u);
  int32_t answer = 0;
  memcpy(&answer, w.answers[0].data(), sizeof answer);
  EXPECT_EQ(answer, E_PANIC);
  EXPECT_EQ(listHead(), nullptr);
}

TEST_F(TokenClient, ARevokeCarriesThisNodesOwnSequenceNumber) {
  Request q{};
  q.seqNum = 11;
  revokeEntry holders[3] = {{2, lmRO, {}, 21}, {1, lmRO, {}, 31}, {3, lmRO, {}, 0}};
  struct Case {
    int n;
    int16_t me;
    Errno rc;
    int64_t seq;
  } cases[] = {
      {0, 1, E_OK, 11},     // no holder list: the request's own
      {3, 1, E_OK, 31},     // this node's entry, not the request's number
      {1, 1, E_INVAL, 0},   // listed holders without this node
      {3, 3, E_INVAL, 0},   // its entry without a number
  };
  for (const Case& c : cases) {
    q.nRevokes = c.n;
    int64_t seq = 0;
    EXPECT_EQ(revokeSeqNum(q, holders, c.me, &seq), c.rc) << c.n << " " << c.me;
    if (c.rc == E_OK) {
      EXPECT_EQ(seq, c.seq);
    }
  }
}

// A revoke in this domain for an object whose key names another file
// system is refused before any lookup: no request is kept, nothing counted.
TEST_F(TokenClient, ARevokeWhoseKeyNamesAnotherFileSystemIsRefused) {
  RangeRequest rr{};
  rr.req.domain = sg->id;
  rr.req.tokenId = tokenId(sg, 7, 0, otInode);
  rr.req.tokenId.key[1] = sg->id.words[1] + 1000;
  rr.req.mode = lmXW;
  rr.req.node = 2;
  rr.req.seqNum = 3;
  char body[TmRequestBytes];
  tmExportRequest(rr, body);
  RpcContext ctx;
  ctx.hdr.sender_addr = NodeAddr(2u);
  ctx.hdr.msg_len = TmRequestBytes;
  ctx.ccP = TmProcess::get().cc;
  const uint64_t revokes = tc->revokes;
  EXPECT_EQ(tmHandleRevoke(&ctx, body), E_INVAL);
  EXPECT_EQ(tc->revokes, revokes);
  EXPECT_EQ(listHead(), nullptr);
  EXPECT_TRUE(w.answers.empty());
}

TEST_F(TokenClient, ARevokeForAnUnknownFileSystemIsAnswered2) {
  Request q{};
  q.domain.words[0] = 0xF5000000u;
  q.domain.words[1] = 0xDEAD;
  q.node = 2;
  q.mode = lmXW;
  RpcContext ctx;
  ctx.hdr.sender_addr = NodeAddr(2u);
  char reply[RoWireBytes];
  const int len = HandleRevokeRequest(&ctx, &q, 5, reply);
  ASSERT_GT(len, 0);
  NodeChar nc;
  ReturnableObject ro;
  int used = 0;
  ASSERT_EQ(ro.roImport(&nc, reply, len, &used), E_OK);
  EXPECT_EQ(ro.err, E_NOENT);
}

}  // namespace

namespace {

struct MnodeGrant {
  int calls = 0;
  int granted = -1;
  NodeAddr node;
} mnodeGrant;

TEST_F(TokenClient, AMetanodeAcquireHandsTheGrantAndTheNamedMetanodeToTheFileLayer) {
  auto* saved = ctMetanodeGranted;
  ctMetanodeGranted = [](CacheObj*, int granted, NodeAddr node) {
    mnodeGrant.calls++;
    mnodeGrant.granted = granted;
    mnodeGrant.node = node;
  };
  mnodeGrant = MnodeGrant{};
  // The server's answer names node 3 as the metanode.
  w.tellOverride.push_back([](ZvcReply* r) {
    ReturnableObject ro;
    ro.mode = lmRO;
    ro.node = NodeAddr(3u);
    char out[RoWireBytes];
    putReply(r, out, ro.roExport(out));
  });
  LockModeEnum got = lmNL;
  EXPECT_EQ(acquire(lmRO, CTM_A_METANODE_ACQUIRE, &got, &obj.mnode), E_OK);
  EXPECT_EQ(mnodeGrant.calls, 1);
  EXPECT_EQ(mnodeGrant.granted, lmRO);
  EXPECT_EQ(mnodeGrant.node, NodeAddr(3u));
  // Cached: no message, no address.
  EXPECT_EQ(acquire(lmRO, CTM_A_METANODE_ACQUIRE, &got, &obj.mnode), E_OK);
  EXPECT_EQ(mnodeGrant.calls, 2);
  EXPECT_EQ(mnodeGrant.node, NodeAddr(NODE_NONE));
  // Other acquires do not reach it.
  EXPECT_EQ(acquire(lmRO, 0), E_OK);
  EXPECT_EQ(mnodeGrant.calls, 2);
  ctMetanodeGranted = saved;
}

}  // namespace
