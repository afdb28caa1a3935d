// Holder queries and cleanup requests on the token server (node 1): who
// holds a sub-token in a mode other than nl, which holders of a byte range
// conflict, and a node's cleanup of everything it holds.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "lockmgr/LockModes.h"
#include "tm/Copyset.h"
#include "tm/QueryRequest.h"
#include "tm/TmWorld.h"

namespace {

using namespace tmtest;

struct Holders {
  Errno err = E_OK;
  std::vector<std::pair<int16_t, int>> nodes;  // node and mode, sorted
};

class QueryRequest : public DomainTest {
 protected:
  Holders decode(const char* reply, int len) {
    Holders h;
    NodeChar nc;
    int used = 0;
    ReturnableObject ro;
    EXPECT_EQ(ro.roImport(&nc, reply, len, &used), E_OK);
    h.err = ro.err;
    if (ro.err == E_COPYSET) {
      Copyset* cs = Copyset::csNew();
      used = 0;
      EXPECT_EQ(cs->csImport(&nc, reply, len, &used), E_OK);
      for (int i = 0; i < cs->csCount; i++) h.nodes.emplace_back(cs->entries[i].node, cs->entries[i].mode);
      delete cs;
      std::sort(h.nodes.begin(), h.nodes.end());
    }
    return h;
  }
  Holders query(int16_t node, uint32_t w2, uint8_t type, int mode = lmRO, ByteRange r = {0, 0},
                uint32_t flags = 0, const DiskUID* domain = nullptr) {
    RangeRequest rr{};
    rr.req.domain = domain != nullptr ? *domain : sg->id;
    rr.req.tokenId = tokenId(sg, w2, 0, type);
    rr.req.node = node;
    rr.req.mode = static_cast<int16_t>(mode);
    rr.req.flags = flags;
    rr.required = {static_cast<int64_t>(r.start), static_cast<int64_t>(r.end)};
    char buf[TellReplyBytes];
    char* reply = buf;
    const int len = HandleQueryRequestInterface(rr, &reply);
    Holders h = decode(reply, len);
    if (reply != buf) free(reply);
    return h;
  }
  Errno rangeTell(int16_t node, int mode, int64_t seq, ByteRange r, uint32_t flags, uint32_t file) {
    RangeRequest rr = request(node, mode, flags, seq, file, 7);
    rr.required = rr.desired = {static_cast<int64_t>(r.start), static_cast<int64_t>(r.end)};
    std::vector<char> body(TmRangeRequestBytes);
    tmExportRequest(rr, body.data());
    std::vector<char> reply;
    serverTell(node, rr.req, body.data(), static_cast<int>(body.size()), &reply);
    return replyCode(reply);
  }
  Errno cleanup(int16_t node, const DiskUID& domain) {
    Request q{};
    q.domain = domain;
    q.node = node;
    char reply[RoWireBytes];
    const int len = HandleCleanupRequestInterface(q, reply);
    return decode(reply, len).err;
  }
  using Nodes = std::vector<std::pair<int16_t, int>>;
};

TEST_F(QueryRequest, WholeObjectHoldersByTheAskedType) {
  ASSERT_EQ(tellCode(2, lmRO, 1, 60), E_OK);
  ASSERT_EQ(tellCode(3, lmRO, 1, 60), E_OK);
  ASSERT_EQ(tellCode(4, lmXW, 1, 60, 3), E_OK) << "the Mnode sub-token of the same file";
  ASSERT_EQ(tellCode(2, lmNL, 2, 61, 2, CTM_A_EXACT), E_OK);
  ASSERT_EQ(tellCode(3, lmRO, 1, 61, 3), E_OK);
  ASSERT_EQ(tellCode(3, lmNL, 2, 61, 3, CTM_A_EXACT), E_OK);
  const struct {
    uint32_t w2;
    uint8_t type;
    Errno err;
    Nodes nodes;
  } rows[] = {
      {60, 2, E_COPYSET, {{2, lmRO}, {3, lmRO}}},
      {60, 3, E_COPYSET, {{4, lmXW}}},
      {61, 3, E_OK, {}},  // a token whose holders are all nl
      {62, 2, E_OK, {}},  // no token
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << "object " << r.w2 << " type " << int(r.type));
    const Holders h = query(2, r.w2, r.type);
    EXPECT_EQ(h.err, r.err);
    EXPECT_EQ(h.nodes, r.nodes);
  }
}

// Queries of a byte range: an sx query against an ro/xw tree reports every
// holder that overlaps it; an ro query only the conflicting ones.
TEST_F(QueryRequest, ByteRangeHoldersOfTheRange) {
  ASSERT_EQ(rangeTell(2, brRO, 1, {0, 99}, 0, 70), E_OK);
  ASSERT_EQ(rangeTell(3, brXW, 1, {200, 299}, 0, 70), E_OK);
  ASSERT_EQ(rangeTell(4, brRO, 1, {1000, 1099}, 0, 70), E_OK);
  const struct {
    int mode;
    uint32_t flags;
    Nodes nodes;
  } rows[] = {
      {brSX, CTM_A_BR_SHARE_EXCL, {{2, brRO}, {3, brXW}}},
      {brRO, 0, {{3, brXW}}},
      {brXW, 0, {{2, brRO}, {3, brXW}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << "mode " << r.mode);
    const Holders h = query(5, 70, 7, r.mode, {50, 250}, r.flags);
    EXPECT_EQ(h.err, r.nodes.empty() ? E_OK : E_COPYSET);
    std::vector<int16_t> got, want;
    for (auto [n, m] : h.nodes) got.push_back(n);
    for (auto [n, m] : r.nodes) want.push_back(n);
    EXPECT_EQ(got, want);
  }
  EXPECT_EQ(query(5, 70, 7, brXW, {300, 999}).err, E_OK) << "no holder in between";
}

// The domain's answers before the holders: 5 to a node it recovers from,
// 2 for no domain, 85 for a disabled one, 301 when another node serves it.
TEST_F(QueryRequest, AnswersOfTheDomainBeforeTheHolders) {
  ASSERT_EQ(tellCode(2, lmRO, 1, 80), E_OK);
  NodeAddr three(3u);
  ASSERT_EQ(tc->FailureCleanup(TM_PHASE_BLOCK, &three, 1), E_OK);
  EXPECT_EQ(query(3, 80, 2).err, E_IO);
  EXPECT_EQ(query(4, 80, 2).err, E_COPYSET);
  DiskUID none{};
  none.words[0] = 0xF5000000u;
  none.words[1] = 0xDEAD;
  EXPECT_EQ(query(2, 80, 2, lmRO, {0, 0}, 0, &none).err, E_NOENT);
  EXPECT_EQ(cleanup(2, none), E_NOENT);
  tc->tcLock();
  tc->server = 2;
  tc->tcUnlock();
  EXPECT_EQ(query(4, 80, 2).err, E_NOT_TOKEN_SERVER);
  EXPECT_EQ(cleanup(4, sg->id), E_NOENT) << "nothing of node 4 is recorded here";
  tc->tcLock();
  tc->server = 1;
  tc->tcRecoveryState = tcDisabled;
  tc->tcUnlock();
  EXPECT_EQ(query(4, 80, 2).err, E_RESTART);
  EXPECT_EQ(cleanup(4, sg->id), E_RESTART);
}

// A cleanup takes the node's records away and lets the requests waiting
// behind its transitions go on; other nodes keep theirs.
TEST_F(QueryRequest, ACleanupForgetsTheNodesTokens) {
  ASSERT_EQ(tellCode(2, lmXW, 1, 90), E_OK);
  ASSERT_EQ(tellCode(3, lmRO, 1, 91), E_OK);
  ASSERT_EQ(tellCode(2, lmRO, 2, 91), E_OK);
  ASSERT_EQ(rangeTell(2, brXW, 1, {0, 9}, 0, 92), E_OK);
  EXPECT_EQ(cleanup(2, sg->id), E_OK);
  EXPECT_EQ(query(4, 90, 2).err, E_OK);
  EXPECT_EQ(query(4, 91, 2).nodes, (Nodes{{3, lmRO}}));
  EXPECT_EQ(query(4, 92, 7, brXW, {0, ByteRangeInf}).err, E_OK);
  EXPECT_FALSE(tc->recoveringNodes[2]);
  EXPECT_EQ(tellCode(2, lmXW, 1, 90), E_OK) << "served again";
}

}  // namespace
