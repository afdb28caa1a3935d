#pragma once
// The token manager started inside the test process: the shared and the
// token-memory pools over mapped memory of the test's own, TMInit once per
// process (its subpools, class table and service registration), a cluster
// of four nodes in which this node is node 1, and file systems to make
// domains for.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cfgmgr/ClusterConfiguration.h"
#include "classes/zvcomm/RpcContext.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "lockmgr/BRTree.h"
#include "lockmgr/SharedHashTab.h"
#include "pagemgr/MappedRange.h"
#include "pagemgr/StoragePool.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupCfg.h"
#include "tasking/threads/Thread.h"
#include "tm/FsDomain.h"
#include "tm/Returnables.h"
#include "tm/RevokeReq.h"
#include "tm/TellRequest.h"
#include "tm/TokenClass.h"
#include "tm/TokenClient.h"
#include "tm/TokenServer.h"

namespace tmtest {

class TmProcess {
 public:
  static TmProcess& get() {
    static TmProcess p;
    return p;
  }
  ClusterConfiguration* cc;

 private:
  TmProcess() {
    registerStoragePool(&shared_.pool);
    registerStoragePool(&token_.pool);
    cc = new ClusterConfiguration;
    cc->initLocks();
    cc->clusterIndex = 0;
    for (uint32_t n = 1; n <= 4; n++)
      cc->addNode(NodeAddr(n), IpAddr(inet_addr("127.0.0.1")), ("node" + std::to_string(n)).c_str());
    cc->myAddr = NodeAddr(1u);
    myClusterCfg = cc;
    myNodeAddr = NodeAddr(1u);
    // TMInit starts the storage monitor from the start-up pool.
    Thread::changeThreadPoolSize(ThPoolDaemonStartup, 8);
    EXPECT_EQ(TMInit(), E_OK);
  }
  MappedPool shared_{SharedPoolId, 512u << 20, 1 << 20};
  MappedPool token_{TokenPoolId, 512u << 20, 1 << 20};
};

// A file system with a uid of its own.
inline StripeGroup* makeFS(const char* name, uint32_t uidWord) {
  Errno err = E_OK;
  auto* sg = new StripeGroup(name, TmProcess::get().cc, &err);
  EXPECT_EQ(err, E_OK);
  sg->id.words[0] = 0xF5000000u;
  sg->id.words[1] = uidWord;
  return sg;
}

// A token id of a file (words 2 and 3 of its key) and a type.
inline TokenID_t tokenId(const StripeGroup* sg, uint32_t w2, uint32_t w3, uint8_t type) {
  TokenID_t id{};
  id.key[0] = sg->id.words[0];
  id.key[1] = sg->id.words[1];
  id.key[2] = w2;
  id.key[3] = w3;
  id.tokType = type;
  tmSetTokenTypes(&id);
  return id;
}

// A reply of len bytes of data, as the transport hands it to a sender.
inline void putReply(ZvcReply* r, const char* data, int len) {
  r->status = zvc_success;
  r->error = E_OK;
  r->replyP = static_cast<char*>(malloc(len));
  memcpy(r->replyP, data, len);
  r->replyLen = len;
}

// A byte-range message as a test's transport takes it: its request and,
// for a revoke, its entries.
struct SentRange {
  uint8_t type;
  RangeRequest req;
  std::vector<revokeEntry> entries;
  std::vector<NodeAddr> dests;
};
inline SentRange takeSent(uint8_t type, int n, const NodeAddr* dests, const char* body, int len) {
  SentRange s{type, {}, {}, std::vector<NodeAddr>(dests, dests + n)};
  NodeChar nc;
  int used = 0;
  EXPECT_EQ(tmImportRequest(&nc, body, len, &s.req, &used), E_OK);
  if (type == tmMsgRevoke) {
    s.entries.resize(s.req.req.nRevokes);
    EXPECT_EQ(tmImportRevokeEntries(&nc, body, len, used, s.req.req.nRevokes, s.entries.data()), E_OK);
  }
  return s;
}

// A domain of a fresh file system, served by this node.
class DomainTest : public testing::Test {
 protected:
  void SetUp() override {
    TmProcess::get();
    static uint32_t next = 1;
    sg = makeFS(("fs" + std::to_string(next)).c_str(), next);
    next++;
    tc = AddNewDomain(sg, NodeAddr(1u));
    ASSERT_NE(tc, nullptr);
    // As the file system's open records it.
    sg->sgMgrData.tokenDomainP = tc;
  }
  void TearDown() override {
    if (tc != nullptr && tc->tcRecoveryState != tcDisabled) {
      tc->tcLock();
      // The storage monitor's checks read it without the class lock.
      __atomic_store_n(&tc->tcRecoveryState, tcDisabled, __ATOMIC_RELEASE);
      tc->tcUnlock();
    }
  }
  // A new token, held once.
  Token* make(uint32_t w2, uint8_t type) {
    TokenID_t id = tokenId(sg, w2, 0, type);
    TokenClassLock l(tc);
    return tc->tcGetToken(&id);
  }
  void release(Token* t) {
    TokenClassLock l(tc);
    t->tRelease(tc);
  }

 public:
  // A tell from node (body: the request as sent) through the server's
  // interface: the reply's length (its bytes in *reply), or MSG_QUEUED.
  int serverTell(int16_t node, const Request& req, const char* body, int len,
                 std::vector<char>* reply) {
    RpcContext ctx;
    ctx.hdr.sender_addr = NodeAddr(static_cast<uint32_t>(node));
    ctx.hdr.msg_len = static_cast<uint32_t>(len);
    ctx.ccP = TmProcess::get().cc;
    TellInput in{&ctx, body, req};
    char buf[TellReplyBytes];
    char* out = buf;
    const int n = HandleTellRequestInterface(in, &out);
    if (n > 0) reply->assign(out, out + n);
    if (out != buf) free(out);
    return n;
  }
  // The server's record of node's mode of the inode sub-token, -1 for none.
  int recorded(int16_t node, uint32_t w2 = 7, int index = 0) {
    TokenID_t id = tokenId(sg, w2, 0, 2);
    Token* t;
    {
      TokenClassLock l(tc);
      t = tc->tcFindToken(&id);
    }
    if (t == nullptr) return -1;
    t->tLock();
    const ClientNode* cn = t->clients.clLocate(node);
    const int m = cn != nullptr ? cn->mode[index] : -1;
    t->tUnlock();
    release(t);
    return m;
  }
  // The head of a request from node for object w2 of type, in the domain.
  RangeRequest request(int16_t node, int mode, uint32_t flags, int64_t seq, uint32_t w2,
                       uint8_t type) {
    RangeRequest rr{};
    rr.req.domain = sg->id;
    rr.req.tokenId = tokenId(sg, w2, 0, type);
    rr.req.mode = static_cast<int16_t>(mode);
    rr.req.node = node;
    rr.req.flags = flags;
    rr.req.seqNum = seq;
    return rr;
  }
  // A whole-object tell from node for object w2 of type: the reply's
  // error (3 for a copyset), or MSG_QUEUED.
  Errno tellCode(int16_t node, int mode, int64_t seq, uint32_t w2, uint8_t type = 2,
                 uint32_t flags = 0) {
    const RangeRequest rr = request(node, mode, flags, seq, w2, type);
    std::vector<char> body(TmRequestBytes);
    tmExportRequest(rr, body.data());
    std::vector<char> reply;
    const int len = serverTell(node, rr.req, body.data(), static_cast<int>(body.size()), &reply);
    return len == MSG_QUEUED ? Errno(MSG_QUEUED) : replyCode(reply);
  }
  // The result code of a reply.
  static Errno replyCode(const std::vector<char>& reply) {
    NodeChar nc;
    int used = 0;
    ReturnableObject ro;
    EXPECT_EQ(ro.roImport(&nc, reply.data(), static_cast<int>(reply.size()), &used), E_OK);
    return ro.err;
  }
  // The server tree of a file's BR token (or of its Fcntl token, type 8):
  // each range where node holds a mode, with that mode.
  std::vector<std::pair<ByteRange, int>> serverRanges(int16_t node, uint32_t file, uint8_t type = 7) {
    std::vector<std::pair<ByteRange, int>> out;
    TokenID_t id = tokenId(sg, file, 0, type);
    Token* t;
    {
      TokenClassLock l(tc);
      t = tc->tcFindToken(&id);
    }
    if (t == nullptr) return out;
    t->tLock();
    struct Ctx {
      std::vector<std::pair<ByteRange, int>>* out;
      int16_t node;
    } c{&out, node};
    if (static_cast<SuperToken*>(t)->br.tree != nullptr)
      static_cast<SuperToken*>(t)->br.tree->btTraverse(0, ByteRangeInf, [](BRTreeNode* n, void* arg, int) {
      auto* c = static_cast<Ctx*>(arg);
      if (int m = n->btnGetMode(c->node)) c->out->push_back({ByteRange{n->btnStart, n->btnEnd}, m});
    }, &c, 0);
    t->tUnlock();
    release(t);
    return out;
  }
  // A revoke request from node 2 for mode, in the domain's list.
  RevokeReq* revokeRequest(int mode, uint32_t flags = 0) {
    auto* rr = new RevokeReq{};
    rr->ctx.hdr.sender_addr = NodeAddr(2u);
    rr->sg = sg;
    rr->mode = static_cast<uint8_t>(mode);
    rr->flags = flags;
    {
      ThMutexHolder h(&StripeGroupCfg::SGTableMutex);
      sg->incrUseCount();
    }
    rr->Insert(tc);
    return rr;
  }

 protected:
  StripeGroup* sg = nullptr;
  TokenClass* tc = nullptr;
};

// A domain whose token client this process's objects use, its messages
// through the test's transport: the objects find the domain as a file
// system's open records it.
class ClientDomainTest : public DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    savedDomainOf_ = cacheFsCalls.tokenDomain;
    cacheFsCalls.tokenDomain = sgTokenDomain;
    savedTransport_ = tokenClientTransport;
  }
  void TearDown() override {
    tokenClientTransport = savedTransport_;
    cacheFsCalls.tokenDomain = savedDomainOf_;
    DomainTest::TearDown();
  }
  // o becomes the object of key word w2 in the file system, with a use of
  // it that the revoke requests' uses never end.
  void placeObject(CacheObj* o, uint32_t w2) {
    o->key.w[0] = sg->id.words[0];
    o->key.w[1] = sg->id.words[1];
    o->key.w[2] = w2;
    o->sgP = sg;
    ThMutexHolder h(&StripeGroupCfg::SGTableMutex);
    sg->incrUseCount();
  }

 private:
  TokenClientTransport savedTransport_;
  TokenClass* (*savedDomainOf_)(StripeGroup*) = nullptr;
};

}  // namespace tmtest
