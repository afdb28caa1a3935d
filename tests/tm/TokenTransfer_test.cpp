// The move of a domain's token state to a new server, in one process: this
// node (node 1) holds tokens in its cached objects, the server's tables are
// discarded (phase 4) and the transfer (phase 2) reports the tokens again,
// in messages of at most 1170 records, to the new server, here this node's
// own domain; and the new server's checks of a transfer message.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "lockmgr/BRTree.h"
#include "lockmgr/LkObj.h"
#include "lockmgr/LockModes.h"
#include "lockmgr/ObjTypes.h"
#include "lockmgr/SharedHashTab.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/segment/SharedSegment.h"
#include "tests/lockmgr/LockWorld.h"
#include "tests/support/ErrorLogOn.h"
#include "tests/tm/TmWorld.h"
#include "tm/TokenTransfer.h"
#include "tm/TokenWalk.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace {

using namespace tmtest;

struct TObj : CacheObj {
  TObj() : CacheObj(ocTest), lk(this, otTest) { br.ctInit(otBR, &objMutex); br.crtTreeP = nullptr; }
  ~TObj() { br.crtCleanup(); }
  LkObj lk;
  ClientRangeToken br;
};

CacheObj* makeObj(SharedHashTab*) {
  void* p = sharedAlloc(sizeof(TObj), mdLong, muGeneral);
  return p != nullptr ? new (p) TObj() : nullptr;
}
void freeObj(SharedHashTab*, CacheObj* o) {
  static_cast<TObj*>(o)->~TObj();
  sharedFree(o, muGeneral);
}
Errno fetchNothing(SharedHashTab*, CacheObj*, uint16_t, LockModeEnum, int, void*, int) { return E_OK; }
SharedHashClassOps testOps() {
  SharedHashClassOps ops{};
  ops.fetch = fetchNothing;
  ops.new_entry = makeObj;
  ops.delete_entry = freeObj;
  return ops;
}
const SharedHashClassOps objOps = testOps();

// The transfer messages as the transport saw them, and the new server's
// codes.
struct Sent {
  int records;
  Errno code;
};
std::vector<Sent> sent;
std::vector<MultiRequest> records;

void toNewServer(TokenClass*, uint8_t type, int n, NodeAddr* dests, ZvcReply* replies, char* body,
                 int len) {
  if (type != tmMsgMultiTellServer) {
    // The objects' tokens given back when the test lets them go.
    for (int i = 0; i < n; i++) putReply(&replies[i], "\0\0\0\0", 4);
    return;
  }
  ASSERT_EQ(n, 1);
  ASSERT_EQ(len % TmMultiRequestBytes, 0);
  NodeChar nc;
  for (int i = 0; i < len / TmMultiRequestBytes; i++) {
    MultiRequest m;
    ASSERT_EQ(tmImportMultiRequest(&nc, body, i, &m), E_OK);
    records.push_back(m);
  }
  RpcContext ctx;
  ctx.hdr.sender_addr = NodeAddr(1u);
  ctx.hdr.msg_len = static_cast<uint32_t>(len);
  ctx.ccP = TmProcess::get().cc;
  const int32_t code = tmTellServerMulti(&ctx, body);
  sent.push_back({len / TmMultiRequestBytes, code});
  putReply(&replies[0], reinterpret_cast<const char*>(&code), 4);
  (void)dests;
}

class TokenTransfer : public ClientDomainTest {
 protected:
  void SetUp() override {
    ClientDomainTest::SetUp();
    sg->incrUseCount();
    header_ = new Shared{};
    savedBase_ = SharedSegmentBase;
    SharedSegmentBase = header_;
    resetObjTypeTables();
    SetLockTables(1);
    initObjTab(ocTest, otTest, offsetof(TObj, lk), 0);
    initObjTab(ocTest, otBR, offsetof(TObj, br), 1);
    SharedHashTab::setClassOps(ocTest, &objOps);
    table_ = new SharedHashTab(ocTest, 1, 101, 4, 0);
    tokenClientTransport.send = toNewServer;
    sent.clear();
    records.clear();
  }
  void TearDown() override {
    for (CacheObj* o : held_) {
      o->objMutex.acquire();
      o->cached = 0;
      o->cacheObjReleM();
    }
    deleteTableAndObjects(table_);
    SharedHashTab::setClassOps(ocTest, nullptr);
    resetObjTypeTables();
    SharedSegmentBase = savedBase_;
    delete header_;
    ClientDomainTest::TearDown();
  }

  TObj* object(uint32_t w2) {
    CacheObj* o = nullptr;
    ObjKey k{};
    k.w[0] = sg->id.words[0];
    k.w[1] = sg->id.words[1];
    k.w[2] = w2;
    EXPECT_EQ(table_->lookupAndHold(&o, k, sg, LO_CREAT), E_OK);
    o->cached = 1;
    o->objMutex.release();
    held_.push_back(o);
    return static_cast<TObj*>(o);
  }
  // Object w2's whole-object token held in mode, as the server granted it.
  void holdWhole(uint32_t w2, int mode, int64_t seq) {
    ASSERT_EQ(tellCode(1, mode, seq, w2, otTest), E_OK);
    TObj* o = object(w2);
    ThMutexHolder h(&o->objMutex);
    o->lk.ctMode = o->lk.effToken = static_cast<uint8_t>(mode);
    o->lk.ctSeqNum = seq;
  }
  // Object w2's byte ranges held, each granted by the server.
  void holdRanges(uint32_t w2, const std::vector<std::pair<ByteRange, int>>& ranges) {
    TObj* o = object(w2);
    int64_t seq = 1;
    for (const auto& [r, m] : ranges) {
      RangeRequest rr = request(1, m, 0, seq++, w2, otBR);
      rr.required = rr.desired = {static_cast<int64_t>(r.start), static_cast<int64_t>(r.end)};
      std::vector<char> body(TmRangeRequestBytes), reply;
      tmExportRequest(rr, body.data());
      ASSERT_GT(serverTell(1, rr.req, body.data(), static_cast<int>(body.size()), &reply), 0);
      ASSERT_EQ(replyCode(reply), E_OK);
    }
    ThMutexHolder h(&o->objMutex);
    o->br.crtTreeP = BRTree::make(1);
    ASSERT_NE(o->br.crtTreeP, nullptr);
    for (const auto& [r, m] : ranges)
      ASSERT_EQ(o->br.crtTreeP->btInsertRange(r.start, r.end, m, 1, nullptr), E_OK);
    o->br.ctSeqNum = seq;
  }

  // The server's tables: per token, each node's mode of every sub-token and
  // its byte ranges.
  std::map<std::string, std::string> tables() {
    std::map<std::string, std::string> out;
    TokenClassLock l(tc);
    forEachToken(tc, [&](Token* t) {
      std::ostringstream key, v;
      for (int i = 0; i < 12; i++) key << int(t->key[i]) << '.';
      for (int16_t n = 1; n <= 4; n++) {
        const ClientNode* cn = t->clients.clLocate(n);
        if (cn == nullptr) continue;
        v << "node " << n << ":";
        for (int i = 0; i < t->nSubTokens(); i++) v << ' ' << int(cn->mode[i]);
        v << ';';
      }
      if (t->isSuper() && static_cast<SuperToken*>(t)->br.tree != nullptr) {
        static_cast<SuperToken*>(t)->br.tree->btTraverse(
            0, ByteRangeInf,
            [](BRTreeNode* n, void* arg, int) {
              auto* s = static_cast<std::ostringstream*>(arg);
              for (int16_t node = 1; node <= 4; node++)
                if (int m = n->btnGetMode(node))
                  *s << " [" << n->btnStart << "," << n->btnEnd << "]=" << node << ":" << m;
            },
            &v, 0);
      }
      out[key.str()] = v.str();
      return 0;
    });
    return out;
  }
  Errno phase(int p, std::vector<uint32_t> nodes) {
    std::vector<NodeAddr> a;
    for (uint32_t n : nodes) a.push_back(NodeAddr(n));
    return tc->FailureCleanup(p, a.data(), static_cast<int>(a.size()));
  }
  std::vector<int> messageSizes() const {
    std::vector<int> v;
    for (const Sent& s : sent) v.push_back(s.records);
    return v;
  }

  SharedHashTab* table_ = nullptr;
  std::vector<CacheObj*> held_;
  Shared* header_ = nullptr;
  Shared* savedBase_ = nullptr;
};

// Batches of 1170: none for no token, one full message for exactly 1170
// and no empty one after it, a second one for the token past them.
TEST_F(TokenTransfer, TheTokensGoInBatchesOf1170AndNoEmptyMessage) {
  struct Case {
    int tokens;
    std::vector<int> messages;
  };
  const Case cases[] = {{0, {}}, {1, {1}}, {1170, {1170}}, {1171, {1170, 1}}};
  uint32_t next = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tokens << " tokens");
    for (int i = 0; i < c.tokens; i++) holdWhole(next++, lmRO, 1);
    // An object whose token this node does not hold sends nothing.
    object(next++);
    const auto before = tables();
    ASSERT_EQ(phase(TM_PHASE_MIGRATE, {}), E_OK);
    EXPECT_TRUE(tables().empty());
    sent.clear();
    records.clear();
    ASSERT_EQ(phase(TM_PHASE_TRANSFER, {1}), E_OK);
    EXPECT_EQ(messageSizes(), c.messages);
    for (const Sent& s : sent) EXPECT_EQ(s.code, E_OK);
    EXPECT_EQ(tables(), before);
    ASSERT_EQ(phase(TM_PHASE_UNBLOCK, {}), E_OK);
    // The next case starts from no token.
    for (CacheObj* o : held_) {
      ThMutexHolder h(&o->objMutex);
      static_cast<TObj*>(o)->lk.ctMode = lmNL;
    }
    ASSERT_EQ(phase(TM_PHASE_MIGRATE, {}), E_OK);
    ASSERT_EQ(phase(TM_PHASE_UNBLOCK, {}), E_OK);
  }
}

// Whole-object tokens of several modes and a file whose ranges fill more
// than two messages: after the discard and the transfer the new server's
// tables equal the old one's, each range sent once.
TEST_F(TokenTransfer, TheNewServersTablesEqualTheOldOnesAndNoRangeIsLostOrSentTwice) {
  holdWhole(1, lmRO, 3);
  holdWhole(2, lmXW, 4);
  holdWhole(3, lmWW, 5);
  std::vector<std::pair<ByteRange, int>> ranges;
  for (uint64_t i = 0; i < 2600; i++)
    ranges.push_back({ByteRange{i * 16, i * 16 + 9}, i % 3 == 0 ? brXW : brRO});
  holdRanges(4, ranges);
  holdWhole(5, lmRO, 6);
  const auto before = tables();
  ASSERT_EQ(before.size(), 5u);

  ASSERT_EQ(phase(TM_PHASE_MIGRATE, {}), E_OK);
  EXPECT_TRUE(tables().empty());
  ASSERT_EQ(phase(TM_PHASE_TRANSFER, {1}), E_OK);
  EXPECT_EQ(messageSizes(), (std::vector<int>{1170, 1170, 2600 + 4 - 2340}));
  for (const Sent& s : sent) EXPECT_EQ(s.code, E_OK);
  EXPECT_EQ(tables(), before);

  std::set<std::tuple<uint32_t, int, int64_t>> seen;
  for (const MultiRequest& m : records) {
    EXPECT_EQ(m.node, 1);
    EXPECT_TRUE(seen.insert({m.tokenId.key[2], m.tokenId.tokType, m.range.start}).second)
        << "sent twice: object " << m.tokenId.key[2] << " at " << m.range.start;
  }
  EXPECT_EQ(seen.size(), ranges.size() + 4);
  ASSERT_EQ(phase(TM_PHASE_UNBLOCK, {}), E_OK);
  EXPECT_EQ(tellCode(2, lmRO, 1, 1, otTest), E_OK) << "served again";
}

// A phase that names no single new server is refused.
TEST_F(TokenTransfer, ATransferNamesExactlyOneNewServer) {
  EXPECT_EQ(phase(TM_PHASE_TRANSFER, {}), E_INVAL);
  EXPECT_EQ(phase(TM_PHASE_TRANSFER, {1, 2}), E_INVAL);
  EXPECT_EQ(phase(TM_PHASE_MIN_TRANSFER, {77}), E_INVAL) << "no node of the cluster";
  EXPECT_TRUE(sent.empty());
}

// The new server's checks of a transfer message: records are taken only
// for the sender's own node, of the first record's file system, while the
// domain recovers with this node as its server; a record the tables refuse
// is 22, no stop. A file system with no domain here is 666.
TEST_F(TokenTransfer, TheNewServerTakesOnlyTheSendersOwnRecordsWhileItRecovers) {
  auto rec = [&](int16_t node, uint32_t w2, int mode) {
    MultiRequest m{};
    m.node = node;
    m.mode = static_cast<uint8_t>(mode);
    m.spare = 255;
    m.seqNum = 1;
    m.tokenId = tokenId(sg, w2, 0, otTest);
    return m;
  };
  auto handle = [&](uint32_t sender, std::vector<MultiRequest> recs) {
    RpcContext ctx;
    ctx.hdr.sender_addr = NodeAddr(sender);
    ctx.ccP = TmProcess::get().cc;
    return HandleTellRequestMultiInterface(&ctx, recs.data(), static_cast<int>(recs.size()));
  };
  EXPECT_EQ(handle(3, {rec(3, 10, lmRO)}), E_INVAL) << "active: no transfer runs";
  EXPECT_EQ(recorded(3, 10), -1);
  tc->tcLock();
  tc->tcRecoveryState = tcRecovering;
  tc->tcUnlock();

  EXPECT_EQ(handle(3, {rec(3, 10, lmRO), rec(2, 11, lmXW)}), E_INVAL) << "node 2's record from 3";
  EXPECT_EQ(recorded(3, 10), lmRO) << "the records before it stand";
  EXPECT_EQ(recorded(2, 11), -1);
  MultiRequest other = rec(3, 12, lmRO);
  other.tokenId.key[1] ^= 1;
  EXPECT_EQ(handle(3, {rec(3, 13, lmRO), other}), E_INVAL) << "another file system";
  EXPECT_EQ(handle(3, {rec(3, 14, lmXW)}), E_OK);
  EXPECT_EQ(handle(2, {rec(2, 14, lmXW)}), E_INVAL) << "a conflicting holding: refused, no stop";
  EXPECT_EQ(recorded(2, 14), -1);
  EXPECT_EQ(recorded(3, 14), lmXW);

  MultiRequest gone = rec(3, 15, lmRO);
  gone.tokenId.key[0] = 0x0BADF00Du;
  EXPECT_EQ(handle(3, {gone}), E_PANIC) << "no domain of that file system here";

  tc->tcLock();
  tc->server = 2;
  tc->tcUnlock();
  EXPECT_EQ(handle(3, {rec(3, 16, lmRO)}), E_INVAL) << "recovering towards another server";
  tc->tcLock();
  tc->server = 1;
  tc->tcUnlock();

  // Modes the tables have no row for: a whole-object mode between xw and
  // the share modes, a byte-range mode above xw; 22 and a log line,
  // nothing recorded.
  ErrorLogOn log;
  EXPECT_EQ(handle(3, {rec(3, 18, 0x20)}), E_INVAL);
  EXPECT_EQ(log.count({"unexpected rc from token transfer: rc 22"}), 1);
  EXPECT_EQ(recorded(3, 18), -1);
  for (int mode : {9, 0x3F, 0x80, 0xFF}) {
    EXPECT_EQ(handle(3, {rec(3, 18, mode)}), E_INVAL) << mode;
    EXPECT_EQ(recorded(3, 18), -1) << mode;
  }
  for (int mode : {int(brSX), 5, 0xFF}) {
    MultiRequest br = rec(3, 19, mode);
    br.tokenId = tokenId(sg, 19, 0, otBR);
    br.range = {0, 4095};
    EXPECT_EQ(handle(3, {br}), E_INVAL) << mode;
    EXPECT_EQ(recorded(3, 19, 5), -1) << mode;
  }
  MultiRequest br = rec(3, 19, brXW);
  br.tokenId = tokenId(sg, 19, 0, otBR);
  br.range = {0, 4095};
  EXPECT_EQ(handle(3, {br}), E_OK) << "xw is a byte-range mode";
  EXPECT_EQ(recorded(3, 19, 5), 1);

  // Through the message: no record, and a reversed range.
  RpcContext ctx;
  ctx.hdr.sender_addr = NodeAddr(3u);
  ctx.ccP = TmProcess::get().cc;
  char body[TmMultiRequestBytes + 8] = {};
  ctx.hdr.msg_len = TmMultiRequestBytes - 1;
  EXPECT_EQ(tmTellServerMulti(&ctx, body), E_INVAL);
  MultiRequest reversed = rec(3, 17, brRO);
  reversed.tokenId = tokenId(sg, 17, 0, otBR);
  reversed.range = {100, 50};
  wirePut(MultiRequestLayout, &reversed, body);
  ctx.hdr.msg_len = TmMultiRequestBytes + 8;
  EXPECT_EQ(tmTellServerMulti(&ctx, body), E_BADMSG);
}

}  // namespace

#pragma GCC diagnostic pop
