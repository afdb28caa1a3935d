// The asking side of holder queries: the holders the server reports,
// refusals made locally, a server change waited out, and the classification
// of holders for an update after a node failure, also for answers no single
// writer would leave.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "lockmgr/LockModes.h"
#include "tm/Copyset.h"
#include "tm/QueryRequest.h"
#include "tm/TmWorld.h"
#include "tm/TokenQuery.h"
#include "tests/support/Eventually.h"

namespace {

using namespace tmtest;

struct Sent {
  NodeAddr dest;
  uint8_t type;
};
std::vector<Sent> sent;
std::atomic<int> nSent{0};
// Canned answers, first to last; none left: the query goes to this
// process's server.
std::vector<std::vector<char>> canned;

void answer(TokenClass*, uint8_t type, int, NodeAddr* dests, ZvcReply* replies, char* body, int len) {
  sent.push_back({dests[0], type});
  if (!canned.empty()) {
    const std::vector<char> a = canned.front();
    canned.erase(canned.begin());
    putReply(&replies[0], a.data(), static_cast<int>(a.size()));
    nSent++;
    return;
  }
  nSent++;
  NodeChar nc;
  RangeRequest rr;
  int used = 0;
  ASSERT_EQ(tmImportRequest(&nc, body, len, &rr, &used), E_OK);
  char buf[TellReplyBytes];
  char* reply = buf;
  const int n = HandleQueryRequestInterface(rr, &reply);
  putReply(&replies[0], reply, n);
  if (reply != buf) free(reply);
}

void noPause(int, const char*) {}

std::vector<char> code(Errno err) {
  std::vector<char> b(TellReplyBytes);
  b.resize(size_t(tmWriteObject(b.data(), err, 0)));
  return b;
}

// A holder list of node ids and modes.
std::vector<char> holders(const std::vector<std::pair<int16_t, int>>& list) {
  Copyset* cs = Copyset::csNew();
  for (auto [node, mode] : list) {
    CopysetEntry& e = cs->entries[cs->csCount++];
    e = CopysetEntry{};
    e.node = node;
    e.mode = static_cast<uint8_t>(mode);
  }
  cs->err = E_COPYSET;
  std::vector<char> b(size_t(cs->csWireBytes()));
  cs->csExport(b.data());
  delete cs;
  return b;
}

class TokenQuery : public ClientDomainTest {
 protected:
  void SetUp() override {
    ClientDomainTest::SetUp();
    tokenClientTransport.send = answer;
    tokenClientTransport.pause = noPause;
    sent.clear();
    canned.clear();
  }
  ObjKey key(uint32_t w2) {
    ObjKey k{};
    k.w[0] = sg->id.words[0];
    k.w[1] = sg->id.words[1];
    k.w[2] = w2;
    return k;
  }
  std::vector<NodeAddr> dests(int n, const NodeAddr* d) { return {d, d + (n > 0 ? n : 0)}; }
};

TEST_F(TokenQuery, TheServersHoldersAndTheLocalRefusals) {
  ASSERT_EQ(tellCode(1, lmRO, 1, 100), E_OK);
  ASSERT_EQ(tellCode(3, lmRO, 1, 100), E_OK);
  NodeAddr d[HolderSet::MaxHolders];
  int n = 0;
  ASSERT_EQ(GetTokenDests(tc, key(100), 2, d, HolderSet::MaxHolders, &n, 0), E_OK);
  EXPECT_EQ(dests(n, d), (std::vector<NodeAddr>{NodeAddr(3u)})) << "this node left out";
  ASSERT_EQ(GetTokenDests(tc, key(100), 2, d, HolderSet::MaxHolders, &n, 1), E_OK);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(GetTokenDests(tc, key(100), 2, d, 1, &n, 1), E_2BIG) << "two holders, room for one";
  EXPECT_EQ(n, 0);
  ASSERT_EQ(GetTokenDests(tc, key(101), 2, d, HolderSet::MaxHolders, &n, 1), E_OK);
  EXPECT_EQ(n, 0) << "no token";
  sent.clear();
  for (uint8_t type : {uint8_t(7), uint8_t(8)}) {
    TokenID_t id = tokenId(sg, 100, 0, type);
    HolderSet set;
    EXPECT_EQ(QueryHolders(tc, &id, &set), E_INVAL) << int(type);
  }
  EXPECT_TRUE(sent.empty()) << "nothing sent for a byte-range type";
  // 5: the server recovers from this node; any other code is no list.
  for (Errno e : {E_IO, E_NOENT, E_NOMEM}) {
    canned = {code(e)};
    TokenID_t id = tokenId(sg, 100, 0, 2);
    HolderSet set;
    EXPECT_EQ(QueryHolders(tc, &id, &set), E_INVAL) << e;
    EXPECT_EQ(set.count, 0);
  }
}

// The server answers 85 and then another node serves the domain: the query
// goes again, to the new server.
TEST_F(TokenQuery, AServerChangeDuringTheQueryIsAskedAgainOfTheNewServer) {
  ASSERT_EQ(tellCode(3, lmXW, 1, 110), E_OK);
  tc->tcLock();
  tc->server = 2;
  tc->tcUnlock();
  canned = {code(E_RESTART)};
  sent.clear();
  nSent = 0;
  std::thread mover([&] {
    waitUntil([&] { return nSent.load() == 1; });
    tc->tcLock();
    tc->server = 1;
    tc->tcServerChangeCounter++;
    tc->tcUnlock();
  });
  TokenID_t id = tokenId(sg, 110, 0, 2);
  HolderSet set;
  EXPECT_EQ(QueryHolders(tc, &id, &set), E_OK);
  mover.join();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].dest, NodeAddr(2u));
  EXPECT_EQ(sent[1].dest, NodeAddr(1u));
  ASSERT_EQ(set.count, 1);
  EXPECT_EQ(set.holders[0].node, NodeAddr(3u));
  EXPECT_EQ(set.holders[0].mode, lmXW);
}

// Holders for an update after a node failure: listed, and -1 where the list
// cannot be relied on, also for server answers that once stopped the
// daemon (two holders permitting wa, a conflicting holder after one).
TEST_F(TokenQuery, RecoveryDestinationsAndAnswersNotToRelyOn) {
  const struct {
    std::vector<std::pair<int16_t, int>> holders;
    unsigned flag;
    NodeAddr failed;
    int nDests;
  } rows[] = {
      {{{2, lmXW}}, 0, NODE_NONE, 1},
      {{{2, lmWA}, {3, lmRO}}, 0, NODE_NONE, 2},
      {{{2, lmXW}, {3, lmXW}}, 0, NODE_NONE, -1},
      {{{2, lmXW}, {3, lmRF}}, 0, NODE_NONE, -1},
      {{{3, lmRO}}, 0, NODE_NONE, -1},
      {{{3, lmRO}}, 1, NODE_NONE, 1},
      {{{2, lmWA}, {3, lmRO}}, 1, NodeAddr(2u), -1},
      {{{3, lmRO}, {4, lmWO}}, 1, NodeAddr(2u), 2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << "row of " << r.holders.size() << " holders, flag " << r.flag);
    canned = {holders(r.holders)};
    NodeAddr d[HolderSet::MaxHolders];
    int n = 0;
    ASSERT_EQ(GetCURecovDests(tc, r.flag, r.failed, key(120), 2, d, &n), E_OK);
    EXPECT_EQ(n, r.nDests);
  }
}

}  // namespace
