#pragma once
// The transport's behaviour between this node and test peers; included by
// the epoll and the poll programs, which differ only in the receiver's mode.

#include "TransportFixture.h"

#include "classes/basic/DumpOutput.h"

namespace zvctest {

class TransportTest : public testing::Test {
 protected:
  void SetUp() override { fatalBefore = fatalCount(); }
  void TearDown() override { EXPECT_EQ(fatalCount(), fatalBefore) << "a fatal stop was asked for"; }
  size_t fatalBefore = 0;
};

TEST_F(TransportTest, FirstSendConnectsWithTheHandshakeAndPeerOfOtherByteOrderIsConverted) {
  Listener peer("127.0.0.21");
  ASSERT_TRUE(peer.ok);
  NodeAddr node = addNode("127.0.0.21");
  Errno result = -1;
  std::thread sender([&] { result = sendMsg(node, kPlain, "hello"); });
  int s = peer.accept();
  ASSERT_GE(s, 0);
  uint8_t req[116];
  ASSERT_TRUE(readFull(s, req, sizeof req));
  ConnRequest r;
  ASSERT_EQ(decodeConnRequest(req, sizeof req, &r), E_OK);
  EXPECT_EQ(getBE32(req), ZVCOMM_MAGIC);
  EXPECT_EQ(r.from_addr, ip(kMyIp));
  EXPECT_EQ(r.to_addr, ip("127.0.0.21"));
  EXPECT_EQ(r.my_version, 813);
  EXPECT_EQ(r.compat_version, 806);
  EXPECT_EQ(r.max_version, 99999);
  EXPECT_EQ(getBE32(req + 20), 72u);
  EXPECT_EQ(r.format, ZVC_FORMAT_BASE);
  EXPECT_EQ(r.clusterId, 0xC1u);
  EXPECT_EQ(r.incarnation, myDaemonIncarnation);
  EXPECT_EQ(r.flags, 0u);
  // The peer's integers are big-endian.
  ASSERT_TRUE(sendReply(s, 0, ZVC_FORMAT_BASE | ZVC_FORMAT_BIG_ENDIAN, 777));
  ZvcMsgHeader h;
  char data[5];
  ASSERT_TRUE(readFull(s, &h, sizeof h));
  ASSERT_TRUE(readFull(s, data, sizeof data));
  sender.join();
  EXPECT_EQ(result, E_OK);
  EXPECT_EQ(h.magic, ZVCOMM_MAGIC);  // this node's own order
  EXPECT_EQ(h.msg_type, kPlain);
  EXPECT_EQ(h.msg_len, 5u);
  EXPECT_EQ(std::string(data, 5), "hello");
  EXPECT_EQ(llc_get_incarnation(node), 777u);
  EXPECT_EQ(connState(node), TcpConn::connected);

  // A big-endian request comes in converted and is answered in this order.
  int before = seen.handledCount();
  ZvcMsgHeader in = msgHeader(kEcho, 3, 0x0A0B0C0D);
  cnvZvcMsgHeader(&in);
  ASSERT_TRUE(writeAll(s, &in, sizeof in));
  ASSERT_TRUE(writeAll(s, "abc", 3));
  ZvcMsgHeader rep;
  ASSERT_TRUE(readFull(s, &rep, sizeof rep));
  char back[3];
  ASSERT_TRUE(readFull(s, back, 3));
  EXPECT_EQ(rep.msg_type, MSGT_REPLY);
  EXPECT_EQ(rep.msg_id, 0x0A0B0C0Du);
  EXPECT_EQ(std::string(back, 3), "abc");
  ASSERT_TRUE(eventually([&] { return seen.handledCount() > before; }));
  {
    std::lock_guard<std::mutex> g(seen.m);
    EXPECT_EQ(seen.handled.back().sender_addr, uint32_t(node));
    EXPECT_EQ(seen.handled.back().service, kService);
  }

  // A window above the peer's version sends nothing.
  EXPECT_EQ(sendMsg(node, kPlain, "x", 814, 99999), E_VERSION);
  EXPECT_TRUE(silent(s));
  close(s);
}

TEST_F(TransportTest, RefusalsOfTheAcceptingNodeReachTheSender) {
  // Statuses 6 and 11 are not refusals: the attempt is made once more.
  struct Row {
    int32_t status;
    uint8_t type;
    Errno result;
    bool retried;
  } rows[] = {
      {1, kBeforeJoin, 693, false},  {2, kBeforeJoin, 693, false}, {3, kBeforeJoin, 693, false},
      {5, kBeforeJoin, 693, false},  {6, kBeforeJoin, 718, true},  {7, kBeforeJoin, 693, false},
      {9, kBeforeJoin, 719, false},  {10, kBeforeJoin, 698, false}, {11, kBeforeJoin, 699, true},
      {12, kBeforeJoin, 693, false}, {3, kPlain, E_CONN_BROKEN, false},
      // Statuses this system does not know: a peer of another protocol.
      {13, kBeforeJoin, 693, false}, {-1, kBeforeJoin, 693, false},
  };
  int i = 0;
  for (const Row& w : rows) {
    char addr[32];
    snprintf(addr, sizeof addr, "127.0.0.%d", 30 + i++);
    Listener peer(addr);
    ASSERT_TRUE(peer.ok);
    NodeAddr node = addNode(addr);
    Errno result = -1;
    std::thread sender([&] { result = sendMsg(node, w.type, "x"); });
    int s = peer.accept();
    ASSERT_GE(s, 0);
    ConnRequest r;
    ASSERT_TRUE(readRequest(s, &r));
    ASSERT_TRUE(sendReply(s, w.status));
    if (w.retried) {
      int again = peer.accept();
      ASSERT_GE(again, 0) << "status " << w.status;
      ASSERT_TRUE(readRequest(again, &r));
      ASSERT_TRUE(sendReply(again, w.status));
      close(again);
    }
    sender.join();
    EXPECT_EQ(result, w.result) << "status " << w.status;
    EXPECT_EQ(connState(node), TcpConn::broken);
    EXPECT_LT(peer.accept(100), 0) << "status " << w.status;
    EXPECT_EQ(seen.brokeCount(node), w.retried ? 2 : 1) << "status " << w.status;
    close(s);
  }
}

TEST_F(TransportTest, ImpossibleReplyLengthsRefuseTheConnectInsteadOfStopping) {
  struct Row {
    const char* what;
    uint32_t extLen;
  } rows[] = {{"over 16 MiB", MAX_MSG_LEN + 1}, {"shorter than a record head", 4}};
  int i = 0;
  for (const Row& w : rows) {
    char addr[32];
    snprintf(addr, sizeof addr, "127.0.0.%d", 45 + i++);
    Listener peer(addr);
    NodeAddr node = addNode(addr);
    Errno result = -1;
    std::thread sender([&] { result = sendMsg(node, kPlain, "x"); });
    int s = peer.accept();
    ASSERT_GE(s, 0);
    ConnRequest r;
    ASSERT_TRUE(readRequest(s, &r));
    uint8_t head[20];
    putBE32(head, ZVCOMM_MAGIC);
    putBE32(head + 4, 0);
    putBE32(head + 8, 813);
    putBE32(head + 12, w.extLen);
    putBE32(head + 16, 0);
    ASSERT_TRUE(writeAll(s, head, sizeof head));
    sender.join();
    EXPECT_EQ(result, E_CONN_BROKEN) << w.what;
    EXPECT_LT(peer.accept(100), 0) << w.what;
    close(s);
  }
}

TEST_F(TransportTest, AcceptingNodeChecksEveryRequestInOrder) {
  struct Row {
    const char* what;
    const char* from;     // the socket's source
    const char* claimed;  // from_addr; null: the source
    bool known;           // the claimed address is a node
    void (*change)(ConnRequest*);
    int32_t status;
  } rows[] = {
      {"good", "127.0.0.60", nullptr, true, [](ConnRequest*) {}, 0},
      {"to a secondary address", "127.0.0.61", nullptr, true,
       [](ConnRequest* r) { r->to_addr = ip("127.0.0.1"); }, 2},
      {"version 805", "127.0.0.62", nullptr, true, [](ConnRequest* r) { r->my_version = 805; }, 3},
      {"peer at 900 without a maximum", "127.0.0.63", nullptr, true,
       [](ConnRequest* r) { r->my_version = 900; }, 0},
      {"no cluster id", "127.0.0.64", nullptr, true, [](ConnRequest* r) { r->clusterId = 0; }, 12},
      {"not in the node list", "127.0.0.65", nullptr, false, [](ConnRequest*) {}, 5},
      {"claims another node's address", "127.0.0.66", "127.0.0.60", true, [](ConnRequest*) {}, 5},
      {"other group", "127.0.0.67", nullptr, true, [](ConnRequest* r) { r->gid[1] = 9; }, 10},
      {"security not required here", "127.0.0.68", nullptr, true,
       [](ConnRequest* r) { r->flags = CONN_FLAG_AUTH; }, 8},
  };
  for (const Row& w : rows) {
    const char* claimed = w.claimed != nullptr ? w.claimed : w.from;
    if (w.known && w.claimed == nullptr) addNode(w.from);
    int s = dialFrom(w.from);
    ASSERT_GE(s, 0) << w.what;
    ConnRequest r = peerRequest(claimed);
    // The version rules live in the versions record, which encode fills in.
    uint8_t out[512];
    int32_t version = r.my_version;
    w.change(&r);
    int n = encodeConnRequest(r, out);
    if (r.my_version != version) putBE32(out + 12, uint32_t(r.my_version));
    ASSERT_TRUE(writeAll(s, out, size_t(n)));
    uint8_t head[20];
    ASSERT_TRUE(readFull(s, head, sizeof head)) << w.what;
    EXPECT_EQ(getBE32(head), ZVCOMM_MAGIC) << w.what;
    EXPECT_EQ(int32_t(getBE32(head + 4)), w.status) << w.what;
    EXPECT_EQ(getBE32(head + 8), 813u);
    if (w.status == 0) {
      uint8_t rest[88];
      ASSERT_TRUE(readFull(s, rest, sizeof rest));
      EXPECT_EQ(getBE32(rest + 40 - 20 + 20), myDaemonIncarnation);
      EXPECT_TRUE(silent(s));
    } else {
      uint8_t rest[16];
      ASSERT_TRUE(readFull(s, rest, sizeof rest));
      EXPECT_EQ(getBE32(rest), CONN_EXT_VERSIONS);
      EXPECT_TRUE(closedByPeer(s)) << w.what;
    }
    close(s);
  }
  cc->quorumLossInProgress = true;
  addNode("127.0.0.69");
  int s = dialFrom("127.0.0.69");
  ConnRequest r = peerRequest("127.0.0.69");
  uint8_t out[512];
  ASSERT_TRUE(writeAll(s, out, size_t(encodeConnRequest(r, out))));
  uint8_t head[20];
  ASSERT_TRUE(readFull(s, head, sizeof head));
  EXPECT_EQ(getBE32(head + 4), 11u);
  cc->quorumLossInProgress = false;
  close(s);
}

TEST_F(TransportTest, GarbageBeforeTheHandshakeIsRefusedAndTheDaemonGoesOn) {
  struct Row {
    const char* what;
    std::string bytes;
  } rows[] = {
      {"text", "GET / HTTP/1.0\r\n\r\nxxxxxxxxxxxxxxxxxxxxxxxx"},
      {"length over the limit", [] {
         std::string b(28, '\0');
         uint8_t* p = reinterpret_cast<uint8_t*>(b.data());
         putBE32(p, ZVCOMM_MAGIC);
         putBE32(p + 20, MAX_MSG_LEN + 1);
         return b;
       }()},
  };
  for (const Row& w : rows) {
    int s = dialFrom("127.0.0.70");
    ASSERT_GE(s, 0);
    ASSERT_TRUE(writeAll(s, w.bytes.data(), w.bytes.size()));
    uint8_t head[20];
    ASSERT_TRUE(readFull(s, head, sizeof head)) << w.what;
    EXPECT_EQ(getBE32(head + 4), 1u) << w.what;
    EXPECT_TRUE(closedByPeer(s)) << w.what;
    close(s);
  }
  NodeAddr node;
  int s = acceptedPeer("127.0.0.71", &node);
  EXPECT_GE(s, 0);
  close(s);
}

TEST_F(TransportTest, BadFramesBreakOnlyThatConnectionAndAreReported) {
  struct Row {
    const char* what;
    uint32_t magic;
    uint32_t len;
    size_t dataSent;
  } rows[] = {
      {"bad magic", 0x12345678, 0, 0},
      {"length over the limit", ZVCOMM_MAGIC, MAX_MSG_LEN + 1, 0},
      {"data cut short", ZVCOMM_MAGIC, 100, 10},
  };
  int i = 0;
  for (const Row& w : rows) {
    char addr[32];
    snprintf(addr, sizeof addr, "127.0.0.%d", 80 + i++);
    NodeAddr node;
    int s = acceptedPeer(addr, &node);
    ASSERT_GE(s, 0);
    ASSERT_TRUE(eventually([&] { return connState(node) == TcpConn::connected; }));
    ZvcMsgHeader h = msgHeader(kPlain, w.len);
    h.magic = w.magic;
    ASSERT_TRUE(writeAll(s, &h, sizeof h));
    std::string junk(w.dataSent, 'j');
    if (w.dataSent > 0) {
      ASSERT_TRUE(writeAll(s, junk.data(), junk.size()));
      shutdown(s, SHUT_WR);
    }
    EXPECT_TRUE(closedByPeer(s)) << w.what;
    ASSERT_TRUE(eventually([&] { return connState(node) == TcpConn::broken; })) << w.what;
    EXPECT_TRUE(eventually([&] { return seen.brokeCount(node) == 1; })) << w.what;
    close(s);
  }
  // Everyone else is still served.
  NodeAddr node;
  int s = acceptedPeer("127.0.0.89", &node);
  ASSERT_GE(s, 0);
  int before = seen.handledCount();
  ZvcMsgHeader h = msgHeader(kPlain, 2);
  ASSERT_TRUE(writeAll(s, &h, sizeof h));
  ASSERT_TRUE(writeAll(s, "ok", 2));
  EXPECT_TRUE(eventually([&] { return seen.handledCount() == before + 1; }));
  close(s);
}

TEST_F(TransportTest, CrossingConnectsKeepTheOneOpenedByTheLowerAddress) {
  struct Row {
    const char* addr;
    bool peerLower;
    bool inGroup;  // this node's join committed: it has the group's id
  } rows[] = {
      {"127.0.0.90", true, true},
      {"127.0.0.150", false, true},
      // A member that committed this node's join before this node did:
      // its connection, which carries the group's id, is the one kept.
      {"127.0.0.41", true, false},
  };
  for (const Row& w : rows) {
    const char* addr = w.addr;
    const bool peerLower = w.peerLower;
    SCOPED_TRACE(addr);
    if (!w.inGroup) cc->setGid(0, 0);
    Listener peer(addr);
    ASSERT_TRUE(peer.ok);
    NodeAddr node = addNode(addr);
    Errno result = -1;
    std::thread sender([&] { result = sendMsg(node, kPlain, "cross"); });
    int ours = peer.accept();  // this node's attempt
    ASSERT_GE(ours, 0);
    ConnRequest r;
    ASSERT_TRUE(readRequest(ours, &r));
    int theirs = dialFrom(addr);  // the peer's own attempt, at the same time
    ASSERT_GE(theirs, 0);
    uint8_t out[512];
    ConnRequest pr = peerRequest(addr);
    ASSERT_TRUE(writeAll(theirs, out, size_t(encodeConnRequest(pr, out))));
    uint8_t head[20];
    if (peerLower) {
      // The peer's connection survives: this node's attempt gets status 4.
      ASSERT_TRUE(sendReply(ours, CONN_CROSSING));
      ASSERT_TRUE(readFull(theirs, head, sizeof head));
      EXPECT_EQ(getBE32(head + 4), 0u);
      uint8_t rest[88];
      ASSERT_TRUE(readFull(theirs, rest, sizeof rest));
      ZvcMsgHeader h;
      ASSERT_TRUE(readFull(theirs, &h, sizeof h));
      char d[5];
      ASSERT_TRUE(readFull(theirs, d, 5));
      EXPECT_EQ(std::string(d, 5), "cross");
    } else {
      // This node is the lower: the peer's attempt gets status 4.
      ASSERT_TRUE(readFull(theirs, head, sizeof head));
      EXPECT_EQ(getBE32(head + 4), uint32_t(CONN_CROSSING));
      EXPECT_EQ(getBE32(head + 12), 0u);
      ASSERT_TRUE(sendReply(ours, 0));
      ZvcMsgHeader h;
      ASSERT_TRUE(readFull(ours, &h, sizeof h));
      EXPECT_EQ(h.msg_len, 5u);
    }
    sender.join();
    cc->setGid(1, 2);
    EXPECT_EQ(result, E_OK) << addr;
    EXPECT_EQ(connState(node), TcpConn::connected);
    EXPECT_EQ(seen.brokeCount(node), 0);
    close(ours);
    close(theirs);
  }
}

// A group id differs only from the group this node is in: a node whose
// join is not committed here yet takes a member's connection.
TEST_F(TransportTest, ARequestsGroupIdIsCheckedAgainstTheGroupThisNodeIsIn) {
  struct Row {
    const char* what;
    const char* from;
    uint32_t ours[2];
    uint32_t theirs[2];
    int32_t status;
  } rows[] = {
      {"the same group", "127.0.0.44", {1, 2}, {1, 2}, 0},
      {"another group", "127.0.0.45", {1, 2}, {1, 9}, 10},
      {"a sender in no group", "127.0.0.46", {1, 2}, {0, 0}, 0},
      {"this node in no group yet", "127.0.0.47", {0, 0}, {1, 9}, 0},
  };
  for (const Row& w : rows) {
    SCOPED_TRACE(w.what);
    cc->setGid(w.ours[0], w.ours[1]);
    addNode(w.from);
    const int s = dialFrom(w.from);
    ASSERT_GE(s, 0);
    ConnRequest r = peerRequest(w.from);
    r.gid[0] = w.theirs[0];
    r.gid[1] = w.theirs[1];
    uint8_t out[512];
    ASSERT_TRUE(writeAll(s, out, size_t(encodeConnRequest(r, out))));
    uint8_t head[20];
    ASSERT_TRUE(readFull(s, head, sizeof head, -1));
    cc->setGid(1, 2);
    EXPECT_EQ(int32_t(getBE32(head + 4)), w.status);
    close(s);
  }
}

// This node's attempt gives way (status 4) to a connection of the peer's
// that never comes: the connection is broken and reported like any failed
// attempt, and once cluster management has dealt with the node, a send
// connects again.
TEST_F(TransportTest, AnAttemptThatGaveWayToAConnectionThatNeverCameIsReportedBroken) {
  const int saved = connectTimeout.load();
  connectTimeout = 1;
  const char* addr = "127.0.0.42";  // below this node's
  Listener peer(addr);
  ASSERT_TRUE(peer.ok);
  const NodeAddr node = addNode(addr);
  Errno result = -1;
  std::thread sender([&] { result = sendMsg(node, kPlain, "gave way"); });
  const int ours = peer.accept(-1);
  ASSERT_GE(ours, 0);
  ConnRequest r;
  ASSERT_TRUE(readRequest(ours, &r));
  ASSERT_TRUE(sendReply(ours, CONN_CROSSING));
  sender.join();
  connectTimeout = saved;
  close(ours);
  // Broken with its failure-notification deadline: the send waits for the
  // node's fate instead of taking the node for failed.
  EXPECT_EQ(result, E_CONN_BROKEN);
  EXPECT_EQ(connState(node), TcpConn::broken);
  EXPECT_EQ(seen.brokeCount(node), 1);
  NodeArray list;
  llc_get_broken_connection_list(cc, &list);
  bool found = false;
  for (int i = 0; i < list.count; i++) found = found || list.entries[i].addr == node;
  EXPECT_TRUE(found);

  llc_set_error(cc, node, E_NODE_FAILED);
  llc_clear_error(cc, node);
  std::thread again([&] { result = sendMsg(node, kPlain, "again"); });
  const int next = peer.accept(-1);
  ASSERT_GE(next, 0);
  ASSERT_TRUE(readRequest(next, &r));
  ASSERT_TRUE(sendReply(next, 0));
  ZvcMsgHeader h;
  ASSERT_TRUE(readFull(next, &h, sizeof h, -1));
  char d[5];
  ASSERT_TRUE(readFull(next, d, sizeof d, -1));
  again.join();
  EXPECT_EQ(std::string(d, sizeof d), "again");
  EXPECT_EQ(result, E_OK);
  close(next);
}

TEST_F(TransportTest, SendsToFailedNodesAndDuringQuorumLoss) {
  NodeAddr failed = addNode("127.0.0.91", NodeFailed);
  EXPECT_EQ(sendMsg(failed, kPlain, "x"), E_NODE_FAILED);
  EXPECT_EQ(connState(failed), TcpConn::broken);
  testing::internal::CaptureStdout();
  dprintfInit(1);  // the dump text goes to the console
  theConnTab->dump();
  dprintfTerm();
  std::string dump = testing::internal::GetCapturedStdout();
  EXPECT_NE(dump.find("127.0.0.91      broken     233 !    -1"), std::string::npos) << dump;
  EXPECT_NE(dump.find("TCP details:"), std::string::npos);

  // Flag 2 reconnects to a node that is down.
  Listener peer("127.0.0.92");
  NodeAddr down = addNode("127.0.0.92", NodeDown);
  EXPECT_EQ(sendMsg(down, kPlain, "x"), E_NODE_FAILED);
  Errno result = -1;
  std::thread sender([&] { result = sendMsg(down, kFailedOk, "y"); });
  int s = peer.accept();
  ASSERT_GE(s, 0);
  ConnRequest r;
  ASSERT_TRUE(readRequest(s, &r));
  ASSERT_TRUE(sendReply(s, 0));
  ZvcMsgHeader h;
  ASSERT_TRUE(readFull(s, &h, sizeof h));
  sender.join();
  EXPECT_EQ(result, E_OK);
  // A reply may use the connection, a new request may not.
  EXPECT_EQ(sendMsg(down, MSGT_REPLY, "r"), E_OK);
  EXPECT_EQ(sendMsg(down, kPlain, "q"), E_NODE_FAILED);

  cc->quorumLossInProgress = true;
  EXPECT_EQ(sendMsg(down, MSGT_REPLY, "r"), E_NODE_FAILED);
  cc->quorumLossInProgress = false;
  close(s);
}

TEST_F(TransportTest, ReceivePoolRunsDirectDropsAndHoldsMessages) {
  NodeAddr node;
  int s = acceptedPeer("127.0.0.93", &node);
  ASSERT_GE(s, 0);
  ASSERT_TRUE(eventually([&] { return connState(node) == TcpConn::connected; }));

  // A direct handler that declines runs again on a worker.
  int before = seen.handledCount();
  ZvcMsgHeader h = msgHeader(kDirect, 0);
  ASSERT_TRUE(writeAll(s, &h, sizeof h));
  ASSERT_TRUE(eventually([&] { return seen.handledCount() == before + 1; }));
  {
    std::lock_guard<std::mutex> g(seen.m);
    EXPECT_FALSE(seen.onReceiver.back());
  }

  // An early request is held until the join ends.
  cc->earlyP = [](uint32_t) { return true; };
  before = seen.handledCount();
  h = msgHeader(kPlain, 0, 50);
  h.group_seq = 5;
  ASSERT_TRUE(writeAll(s, &h, sizeof h));
  ASSERT_TRUE(eventually([] { return !theRcvPool->heldq_empty(); }));
  EXPECT_EQ(seen.handledCount(), before);
  cc->earlyP = nullptr;
  cc->seq = 5;
  llc_reprocess_early_messages();
  ASSERT_TRUE(eventually([&] { return seen.handledCount() == before + 1; }));

  // From a node that is no longer up only flag-4 messages are served.
  cc->addr2NodeInfo(node)->status = NodeDown;
  before = seen.handledCount();
  const uint32_t received = connReceived(node);
  h = msgHeader(kPlain, 0, 60);
  ASSERT_TRUE(writeAll(s, &h, sizeof h));
  h = msgHeader(kBeforeJoin, 0, 61);
  ASSERT_TRUE(writeAll(s, &h, sizeof h));
  ASSERT_TRUE(eventually([&] { return seen.handledCount() == before + 1; }));
  // The receiver decides in order: once 61 ran, 60 was dropped, not passed on.
  EXPECT_EQ(connReceived(node), received + 1);
  {
    std::lock_guard<std::mutex> g(seen.m);
    EXPECT_EQ(int(seen.handled.size()), before + 1);
    EXPECT_EQ(seen.handled.back().msg_id, 61u);
  }
  cc->addr2NodeInfo(node)->status = NodeUp;
  close(s);
}

TEST_F(TransportTest, UnexpectedErrorStopsTheDaemonOnlyWithoutAFailureDeadline) {
  NodeAddr node;
  int s = acceptedPeer("127.0.0.94", &node);
  ASSERT_GE(s, 0);
  ASSERT_TRUE(eventually([&] { return connState(node) == TcpConn::connected; }));
  llc_break_conn(cc, node, E_INVAL);
  ASSERT_EQ(fatalCount(), fatalBefore + 1);
  {
    std::lock_guard<std::mutex> g(seen.m);
    EXPECT_EQ(seen.fatal.back(), E_INVAL);
  }
  fatalBefore = fatalCount();
  close(s);

  NodeAddr other;
  s = acceptedPeer("127.0.0.95", &other);
  ASSERT_GE(s, 0);
  ASSERT_TRUE(eventually([&] { return connState(other) == TcpConn::connected; }));
  TcpConn* c;
  ASSERT_EQ(theConnTab->acquireConn(cc, &other, false, &c), E_OK);
  c->failDeadline = HiResTime::now().seconds + 100;
  c->connShutdownM(E_INVAL);
  c->connMutex.release();
  EXPECT_EQ(fatalCount(), fatalBefore);
  close(s);
}

TEST_F(TransportTest, BrokenConnectionIsReportedAgainAfterItsDeadline) {
  NodeAddr node;
  int s = acceptedPeer("127.0.0.96", &node);
  ASSERT_GE(s, 0);
  ASSERT_TRUE(eventually([&] { return connState(node) == TcpConn::connected; }));
  const uint32_t t0 = HiResTime::now().seconds;
  close(s);  // 104: expected, reported at once
  ASSERT_TRUE(eventually([&] { return seen.brokeCount(node) == 1; }));
  // The deadline counts from the report, which came between t0 and t1.
  const uint32_t t1 = HiResTime::now().seconds;
  TcpConn* c;
  ASSERT_EQ(theConnTab->acquireConn(cc, &node, false, &c), E_OK);
  const uint32_t deadline = c->failDeadline;
  EXPECT_GE(deadline, t0 + 2);
  EXPECT_LE(deadline, t1 + 2 + 4 + 1);
  c->connMutex.release();
  // A reconnect while the deadline holds is refused with status 6.
  int again = dialFrom("127.0.0.96");
  ConnRequest r = peerRequest("127.0.0.96");
  uint8_t out[512];
  ASSERT_TRUE(writeAll(again, out, size_t(encodeConnRequest(r, out))));
  uint8_t head[20];
  ASSERT_TRUE(readFull(again, head, sizeof head));
  EXPECT_EQ(getBE32(head + 4), uint32_t(CONN_DEADLINE));
  close(again);

  theConnTab->checkBrokenConnectionTimeouts(HiResTime(deadline + 1, 0u));
  EXPECT_EQ(seen.brokeCount(node), 2);
  NodeArray list;
  llc_get_broken_connection_list(cc, &list);
  bool found = false;
  for (int i = 0; i < list.count; i++)
    if (list.entries[i].addr == node) {
      found = true;
      EXPECT_FALSE(list.entries[i].flags);  // the passed deadline, not the break
    }
  EXPECT_TRUE(found);
  // Declared failed: the deadline goes, and the node may connect again.
  llc_set_error(cc, node, E_NODE_FAILED);
  llc_clear_error(cc, node);
  int third = dialFrom("127.0.0.96");
  r.incarnation = 4343;
  ASSERT_TRUE(writeAll(third, out, size_t(encodeConnRequest(r, out))));
  ASSERT_TRUE(readFull(third, head, sizeof head));
  EXPECT_EQ(getBE32(head + 4), 0u);
  EXPECT_TRUE(eventually([&] { return llc_get_incarnation(node) == 4343u; }));
  close(third);
}

TEST_F(TransportTest, AddressPairFollowsTheSubnetRules) {
  // A preferred local address on 127.0.0.0/24: a node with an extra address
  // there is reached over it, and the connection leaves from the local one.
  Listener primary("127.0.0.97");
  Listener extra("127.0.0.98");
  NodeAddr node = addNode("127.0.0.97");
  NodeInfo* ni = cc->addr2NodeInfo(node);
  ni->xaddrs[0] = ip("127.0.0.98");
  ni->xcount = 1;
  ASSERT_EQ(llc_my_addr_list.addip(ip(kMyIp), ip("255.255.255.0")), E_OK);
  Errno result = -1;
  std::thread sender([&] { result = sendMsg(node, kPlain, "x"); });
  int s = extra.accept();
  ASSERT_GE(s, 0);
  sockaddr_in from{};
  socklen_t len = sizeof from;
  getpeername(s, reinterpret_cast<sockaddr*>(&from), &len);
  EXPECT_EQ(from.sin_addr.s_addr, ip(kMyIp).addr);
  ConnRequest r;
  ASSERT_TRUE(readRequest(s, &r));
  EXPECT_EQ(r.to_addr, ip("127.0.0.97"));  // the node's primary address
  ASSERT_TRUE(sendReply(s, 0));
  ZvcMsgHeader h;
  ASSERT_TRUE(readFull(s, &h, sizeof h));
  sender.join();
  llc_my_addr_list.clear();
  EXPECT_EQ(result, E_OK);
  EXPECT_LT(primary.accept(50), 0);
  close(s);
}

TEST_F(TransportTest, AcceptedSocketThatNeverSpeaksTimesOut) {
  const int saved = connectTimeout.load();
  connectTimeout = 1;
  int s = dialFrom("127.0.0.99");
  ASSERT_GE(s, 0);
  // Checked every 5 seconds.
  EXPECT_TRUE(closedByPeer(s));
  connectTimeout = saved;
  close(s);
}

TEST_F(TransportTest, FailedHandshakesLeaveNoDescriptorsBehind) {
  std::atomic<bool> release{false};
  struct Row {
    const char* addr;
    const char* what;
    std::function<void(int)> peer;
  } rows[] = {
      {"127.0.0.101", "closes after the request",
       [](int s) {
         ConnRequest r;
         readRequest(s, &r);
       }},
      {"127.0.0.102", "resets halfway through the reply",
       [](int s) {
         ConnRequest r;
         readRequest(s, &r);
         uint8_t head[10] = {};
         putBE32(head, ZVCOMM_MAGIC);
         writeAll(s, head, sizeof head);
         ::linger l{1, 0};
         setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
       }},
      {"127.0.0.103", "closes inside an announced record",
       [](int s) {
         ConnRequest r;
         readRequest(s, &r);
         uint8_t out[108];
         ConnReply rep;
         encodeConnReply(rep, out);
         writeAll(s, out, 50);
       }},
      {"127.0.0.104", "stalls",
       [&release](int s) {
         ConnRequest r;
         readRequest(s, &r);
         while (!release) std::this_thread::sleep_for(5ms);
       }},
  };
  for (Row& w : rows) {
    release = false;
    NodeAddr node = addNode(w.addr);
    const int before = openDescriptors();
    {
      ScriptedPeer peer(w.addr, w.peer);
      ASSERT_TRUE(peer.ok());
      const Errno result = sendMsg(node, kPlain, "x", 0, 99999, 1, 1);
      EXPECT_TRUE(result == E_CONN_BROKEN || result == E_NODE_FAILED) << w.what << " " << result;
      release = true;
    }
    EXPECT_EQ(connState(node), TcpConn::broken) << w.what;
    EXPECT_EQ(openDescriptors(), before) << w.what;
  }
}

TEST_F(TransportTest, ALocalAddressThatWentAwayFailsOnlyTheSend) {
  NodeAddr node = addNode("127.0.0.105");
  NodeInfo* ni = cc->addr2NodeInfo(node);
  ni->xaddrs[0] = ip("127.0.0.105");
  ni->xcount = 1;
  // Preferred for every peer, but no interface of this host has it.
  ASSERT_EQ(llc_my_addr_list.addip(ip("192.0.2.1"), ip("0.0.0.0")), E_OK);
  const int before = openDescriptors();
  EXPECT_EQ(sendMsg(node, kPlain, "x"), E_CONN_BROKEN);
  llc_my_addr_list.clear();
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_EQ(connState(node), TcpConn::broken);
}

// True when the socket, opened to this node, is still served: garbage on it
// is answered with status 1.
inline bool stillServed(int s) {
  const char junk[28] = "not a connect request at al";
  uint8_t head[20];
  return writeAll(s, junk, sizeof junk) && readFull(s, head, sizeof head) &&
         getBE32(head + 4) == uint32_t(CONN_BAD_REQUEST);
}

TEST_F(TransportTest, StrangersWhoNeverFinishTheHandshakePushOutOnlyEachOther) {
  const int saved = llcMaxUnauthenticated.load();
  llcMaxUnauthenticated = 4;
  std::vector<int> socks;
  for (int i = 0; i < 7; i++) {
    socks.push_back(dialFrom("127.0.0.106"));
    ASSERT_GE(socks.back(), 0);
  }
  // The three that waited longest go; the four newest are still served.
  for (int i = 0; i < 3; i++) EXPECT_TRUE(closedByPeer(socks[i])) << i;
  for (int i = 3; i < 7; i++) EXPECT_TRUE(stillServed(socks[i])) << i;
  llcMaxUnauthenticated = saved;
  for (int s : socks) close(s);
  NodeAddr node;
  int s = acceptedPeer("127.0.0.107", &node);
  EXPECT_GE(s, 0);
  close(s);
}

TEST_F(TransportTest, OutOfDescriptorsPausesAcceptingAndFailsOnlySends) {
  NodeAddr node = addNode("127.0.0.108");
  // The waiting connections' own sockets exist before the descriptors run out.
  int waiting[2];
  for (int& w : waiting) {
    w = tcpSocket();
    sockaddr_in la = sockAddr("127.0.0.109", 0);
    ASSERT_EQ(bind(w, reinterpret_cast<sockaddr*>(&la), sizeof la), 0);
  }
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = rlim_t(openDescriptors() + 64);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = dup(0)) >= 0;) fillers.push_back(fd);
  ASSERT_EQ(errno, EMFILE);

  const uint32_t pauses = theConnTab->acceptPauses, calls = theConnTab->acceptCalls;
  for (int w : waiting) {
    sockaddr_in ra = sockAddr(kMyIp, port);
    ASSERT_EQ(connect(w, reinterpret_cast<sockaddr*>(&ra), sizeof ra), 0);
  }
  ASSERT_TRUE(eventually([&] { return theConnTab->acceptPauses >= pauses + 3; }));
  // One accept per pause, not a spin.
  EXPECT_LE(theConnTab->acceptCalls - calls, theConnTab->acceptPauses - pauses + 2);
  EXPECT_EQ(sendMsg(node, kPlain, "x"), E_NODE_FAILED);
  EXPECT_EQ(connState(node), TcpConn::broken);

  for (int fd : fillers) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  for (int w : waiting) {
    EXPECT_TRUE(stillServed(w));
    close(w);
  }
  llc_clear_error(cc, node);
}

TEST_F(TransportTest, AReceiveBufferThatCannotBeHadIsWaitedFor) {
  NodeAddr node;
  int s = acceptedPeer("127.0.0.110", &node);
  ASSERT_GE(s, 0);
  ASSERT_TRUE(eventually([&] { return connState(node) == TcpConn::connected; }));
  const int before = seen.handledCount();
  zvcFailBufferAllocs = 2;
  ZvcMsgHeader h = msgHeader(kPlain, 3);
  ASSERT_TRUE(writeAll(s, &h, sizeof h));
  ASSERT_TRUE(writeAll(s, "abc", 3));
  ASSERT_TRUE(eventually([&] { return seen.handledCount() == before + 1; }));
  EXPECT_EQ(zvcFailBufferAllocs.load(), 0);
  {
    std::lock_guard<std::mutex> g(seen.m);
    EXPECT_EQ(seen.data.back(), "abc");
  }
  EXPECT_EQ(connState(node), TcpConn::connected);
  close(s);
}

inline Errno replyWithData(RpcContext* ctx, char* data) {
  zvcSendReplyVa(ctx, nullptr, int(ctx->hdr.msg_len), data, -1);
  return E_OK;
}
inline ZvcMsgDesc localTable[1] = {{replyWithData, "replyWithData", 0}};

TEST_F(TransportTest, ALocalReplyWaitsForItsBufferAndReachesTheSender) {
  PendMsgTab* saved = thePendMsgTab;
  Errno e = E_OK;
  thePendMsgTab = new PendMsgTab(e);
  ASSERT_EQ(e, E_OK);
  ASSERT_EQ(zvcRegisterService(5, 1, 1, localTable), E_OK);
  NodeAddr self = myNodeAddr;
  ZvcReply r;
  zvcFailBufferAllocs = 2;
  char data[] = "abc";
  EXPECT_EQ(zvcSendVa(cc, zvcServiceVersion(5, 1), 0, 1, &self, &r, nullptr, 3, data, -1), 0);
  EXPECT_EQ(r.status, zvc_success);
  ASSERT_EQ(r.replyLen, 3);
  EXPECT_EQ(std::string(r.replyP, 3), "abc");
  zvcFreeReplyData(1, &r);
  thePendMsgTab = saved;
}

}  // namespace zvctest
