// Byte-range coherence of several nodes in one process: each node is a file
// object of its own with the real byte-range client and locks, its threads
// locking random ranges in ro, xw and sx from a seeded generator; its tells
// go to the token server of the test's domain under its own node id, and a
// revoke reaches the holder's file, which waits for its local lockers, gives
// the range up in its tree and answers as a holder does. While a thread
// holds a lock, no other node caches a conflicting range; between rounds
// the trees agree with the server's; writers of disjoint slices send no more
// tells once each holds its own. Fetches of all nodes take turns, since
// the server answers a request that waits for a transition only through
// the message layer.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "lockmgr/BRLock.h"
#include "lockmgr/BRTree.h"
#include "lockmgr/SharedHashTab.h"
#include "stripe/StripeGroupCfg.h"
#include "tests/lockmgr/BRLockFile.h"
#include "tm/Copyset.h"
#include "tm/FsDomain.h"
#include "tm/RangeTokenClient.h"
#include "tm/Returnables.h"
#include "tm/TmMsgs.h"
#include "tm/TmWorld.h"
#include "tm/TokenClient.h"

namespace {

using namespace tmtest;

constexpr uint64_t Inf = ByteRangeInf;
constexpr int Nodes = 3;
constexpr int16_t FirstNode = 2;  // nodes 2, 3 and 4; the server is node 1
constexpr uint32_t File = 31;

struct Node {
  int16_t id;
  BRLockFile* file;
};

struct Cluster {
  DomainTest* server = nullptr;
  Node nodes[Nodes];
  std::mutex fetches;  // one fetch at a time over all nodes
  std::atomic<int> tells{0}, revokes{0};
  Node* byId(int16_t id) {
    for (Node& n : nodes)
      if (n.id == id) return &n;
    return nullptr;
  }
};
Cluster* cluster = nullptr;
thread_local int16_t currentNode = 0;  // the node whose client sends

// The holder's side of a revoke: its local lockers of the range first,
// then the range lowered in its tree to what the requester leaves it.
void giveUp(Node* h, const RangeRequest& req, const revokeEntry& e, ZvcReply* reply) {
  cluster->revokes++;
  ClientRangeToken& t = h->file->token;
  const bool sx = (req.req.flags & CTM_A_BR_SHARE_EXCL) || (t.ctFlags & CTF_SHARE_EXCL);
  const ByteRange range = sx ? zero2infinity
                             : ByteRange{static_cast<uint64_t>(req.required.start),
                                         static_cast<uint64_t>(req.required.end)};
  const int kept = sx || req.req.mode != brRO ? brNL : brRO;
  void* lock = nullptr;
  ASSERT_EQ(h->file->brl.brLock(range, sx ? brSX : (kept == brNL ? brXW : brRO), &lock,
                                BRL_FOR_REVOKE, 0, nullptr),
            E_OK);
  {
    ThMutexHolder m(&h->file->objMutex);
    if (t.crtTreeP != nullptr)
      BRTree::btDowngradeRange(t.crtTreeP, range.start, range.end, kept, 1, nullptr);
    h->file->brl.nRevokes++;
  }
  h->file->brl.brUnlock(range, sx ? brSX : (kept == brNL ? brXW : brRO), lock);
  ReturnableRangeRevoke a;
  a.err = CrtRangeAnswer;
  a.retObjType = RETURNABLE_RANGE_REVOKE;
  a.mode = static_cast<int16_t>(kept);
  a.range = ByteRangeData{static_cast<int64_t>(range.start), static_cast<int64_t>(range.end)};
  a.seqNum = e.seqNum;
  char out[ReturnableRangeRevoke::WireBytes];
  putReply(reply, out, a.rrrExport(out));
}

void fakeSend(TokenClass*, uint8_t type, int n, NodeAddr* dests, ZvcReply* replies, char* body,
              int len) {
  NodeChar nc;
  int used = 0;
  RangeRequest req;
  ASSERT_EQ(tmImportRequest(&nc, body, len, &req, &used), E_OK);
  if (type == tmMsgRevoke) {
    std::vector<revokeEntry> entries(req.req.nRevokes);
    ASSERT_EQ(tmImportRevokeEntries(&nc, body, len, used, req.req.nRevokes, entries.data()), E_OK);
    for (int i = 0; i < n; i++) {
      Node* h = cluster->byId(static_cast<int16_t>(static_cast<uint32_t>(dests[i]) & 0xFFFF));
      ASSERT_NE(h, nullptr);
      revokeEntry e{};
      for (const revokeEntry& x : entries)
        if (x.node == h->id) e = x;
      giveUp(h, req, e, &replies[i]);
    }
    return;
  }
  ASSERT_EQ(type, tmMsgTellServer);
  cluster->tells++;
  // The request goes out under the sending node's id.
  req.req.node = currentNode;
  std::vector<char> copy(body, body + len);
  tmExportRequest(req, copy.data());
  std::vector<char> reply;
  const int got = cluster->server->serverTell(currentNode, req.req, copy.data(), len, &reply);
  ASSERT_GT(got, 0);
  putReply(&replies[0], reply.data(), got);
}

void fakeReply(RpcContext*, const char*, int) {}
void fakePause(int, const char*) {}

// A lock's token fetch, as the open-file layer makes it, under the node's
// id.
Errno fetch(BRL* brl, ByteRange required, ByteRange desired, int mode, int flags) {
  Node* me = nullptr;
  for (Node& n : cluster->nodes)
    if (n.file == reinterpret_cast<BRLockFile*>(brl->file)) me = &n;
  std::lock_guard<std::mutex> turn(cluster->fetches);
  currentNode = me->id;
  ThMutexHolder h(&brl->file->objMutex);
  char got = 0;
  ByteRange granted{};
  return crtAcquire(brl->token, brl->file, mode, &got, flags, required, desired, &granted, nullptr, 0,
                    nullptr);
}

bool overlaps(ByteRange a, ByteRange b) { return a.start <= b.end && b.start <= a.end; }

// node's cached ranges, with their modes (sx trees report ro).
std::vector<std::pair<ByteRange, int>> cachedRanges(Node& n, bool* sx) {
  std::vector<std::pair<ByteRange, int>> out;
  ThMutexHolder h(&n.file->objMutex);
  *sx = (n.file->token.ctFlags & CTF_SHARE_EXCL) != 0;
  if (n.file->token.crtTreeP == nullptr) return out;
  n.file->token.crtTreeP->btTraverse(0, Inf, [](BRTreeNode* x, void* arg, int) {
    if (int m = x->btnGetMode(1))
      static_cast<std::vector<std::pair<ByteRange, int>>*>(arg)->push_back({{x->btnStart, x->btnEnd}, m});
  }, &out, 0);
  return out;
}

class RangeCoherence : public ClientDomainTest {
 protected:
  void SetUp() override {
    ClientDomainTest::SetUp();
    ASSERT_EQ(BRLock::brClassInit(), E_OK);
    tokenClientTransport = TokenClientTransport{fakeSend, fakeReply, fakePause};
    savedFetch_ = brlFileCalls;
    brlFileCalls.acquireBRT = fetch;
    c_.server = this;
    for (int i = 0; i < Nodes; i++) {
      auto* f = new BRLockFile;
      placeObject(f, File);
      f->brl.useTokens = 1;
      f->brl.localNode = 1;
      c_.nodes[i] = Node{static_cast<int16_t>(FirstNode + i), f};
    }
    cluster = &c_;
  }
  void TearDown() override {
    for (Node& n : c_.nodes) {
      n.file->token.crtCleanup();
      delete n.file;
    }
    cluster = nullptr;
    brlFileCalls = savedFetch_;
    ClientDomainTest::TearDown();
  }

  // While node i holds mode over r: no other node caches what conflicts.
  void expectExcluded(int i, ByteRange r, int mode) {
    for (int j = 0; j < Nodes; j++) {
      if (j == i) continue;
      bool sx = false;
      for (const auto& [range, m] : cachedRanges(c_.nodes[j], &sx)) {
        if (mode == brSX) {
          EXPECT_TRUE(sx) << "node " << c_.nodes[j].id << " caches ordinary ranges beside sx";
          continue;
        }
        EXPECT_FALSE(sx) << "node " << c_.nodes[j].id << " caches sx beside an ordinary lock";
        if (!overlaps(range, r)) continue;
        EXPECT_TRUE(mode == brRO && m == brRO)
            << "node " << c_.nodes[i].id << " locks " << brModeName(mode) << " [" << r.start
            << ", " << r.end << "], node " << c_.nodes[j].id << " caches " << brModeName(m) << " ["
            << range.start << ", " << range.end << "]";
      }
    }
  }

  // Between rounds: overlapping ranges of two nodes are both ro, sx and
  // ordinary trees never meet, and the server's tree covers each node's.
  void expectTreesAgree() {
    std::vector<std::pair<ByteRange, int>> trees[Nodes];
    bool sx[Nodes];
    for (int i = 0; i < Nodes; i++) trees[i] = cachedRanges(c_.nodes[i], &sx[i]);
    for (int i = 0; i < Nodes; i++) {
      for (int j = i + 1; j < Nodes; j++) {
        if (!trees[i].empty() && !trees[j].empty()) {
          EXPECT_EQ(sx[i], sx[j]);
        }
        for (const auto& [a, ma] : trees[i])
          for (const auto& [b, mb] : trees[j])
            if (overlaps(a, b)) {
              EXPECT_TRUE(ma == brRO && mb == brRO);
            }
      }
      const auto server = serverRanges(c_.nodes[i].id, File);
      for (const auto& [a, m] : trees[i]) {
        uint64_t at = a.start;
        for (const auto& [s, sm] : server)
          if (s.start <= at && s.end >= at && sm >= m) at = s.end == Inf ? Inf : s.end + 1;
        EXPECT_TRUE(at > a.end || at == Inf) << "node " << c_.nodes[i].id << " caches ["
                                             << a.start << ", " << a.end << "] beyond the server's";
      }
    }
  }

  Cluster c_;
  BRLFileCalls savedFetch_;
};

TEST_F(RangeCoherence, RandomLocksOfSeveralNodesKeepTheirRangesCoherent) {
  constexpr int Rounds = 8, ThreadsPerNode = 2, OpsPerThread = 40;
  for (int round = 0; round < Rounds; round++) {
    std::vector<std::thread> threads;
    for (int i = 0; i < Nodes; i++)
      for (int k = 0; k < ThreadsPerNode; k++)
        threads.emplace_back([this, i, k, round] {
          std::mt19937 rnd(static_cast<uint32_t>(1000 * round + 10 * i + k));
          BRL& brl = c_.nodes[i].file->brl;
          for (int op = 0; op < OpsPerThread; op++) {
            // sx now and then, in a round of its own for all nodes.
            const int mode = round % 4 == 3 ? brSX : (rnd() % 3 == 0 ? brXW : brRO);
            const uint64_t start = rnd() % 64 * 4096 + rnd() % 4096;
            const ByteRange r{start, start + rnd() % 20000};
            void* lock = nullptr;
            ASSERT_EQ(brl.brLock(r, mode, &lock, 0, 0, nullptr), E_OK);
            expectExcluded(i, r, mode);
            brl.brUnlock(r, mode, lock);
          }
        });
    for (std::thread& t : threads) t.join();
    expectTreesAgree();
  }
  // The work was done: ranges moved between nodes.
  EXPECT_GT(c_.revokes.load(), Rounds);
  EXPECT_GT(c_.tells.load(), c_.revokes.load());
}

TEST_F(RangeCoherence, WritersOfDisjointPartsStopTellingOnceEachHoldsItsPart) {
  constexpr uint64_t Slice = 1u << 20;
  auto write = [this](int i, bool whole, int ops) {
    std::mt19937 rnd(static_cast<uint32_t>(7 + i));
    BRL& brl = c_.nodes[i].file->brl;
    for (int op = 0; op < ops; op++) {
      const uint64_t base = static_cast<uint64_t>(i) * Slice;
      const uint64_t start = whole ? base : base + rnd() % (Slice - 8192);
      const ByteRange r{start, whole ? base + Slice - 1 : start + rnd() % 8192};
      void* lock = nullptr;
      ASSERT_EQ(brl.brLock(r, brXW, &lock, 0, 0, nullptr), E_OK);
      expectExcluded(i, r, brXW);
      brl.brUnlock(r, brXW, lock);
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < Nodes; i++) threads.emplace_back([&, i] { write(i, true, 1); });
  for (std::thread& t : threads) t.join();
  threads.clear();
  const int tells = c_.tells.load();
  for (int i = 0; i < Nodes; i++) threads.emplace_back([&, i] { write(i, false, 200); });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(c_.tells.load(), tells) << "a writer inside its own slice asked the server again";
  expectTreesAgree();
}

}  // namespace
