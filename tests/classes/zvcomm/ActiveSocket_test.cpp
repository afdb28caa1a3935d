/*
 * Drives ActiveSocket over a local socket pair and checks how it cuts a byte stream into messages.
 * A test writes raw bytes at one end and calls receiveMsg at the other, which moves the socket's
 * state on and returns E_AGAIN_MSG while there is more to do, E_OK when it has to wait for bytes,
 * or an error. With a connection it reads 32-byte headers and their data; with a null one it
 * expects a connect request first. A delivered message belongs to the caller, who returns it with
 * RcvPool::freeMsg.
 */
#include "classes/zvcomm/ActiveSocket.h"

#include <byteswap.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "classes/zvcomm/ConnMsg.h"
#include "classes/zvcomm/RcvMsg.h"
#include "classes/zvcomm/RcvPool.h"
#include "classes/zvcomm/TcpConn.h"

namespace {

class ActiveSocketTest : public testing::Test {
 protected:
  void SetUp() override {
    // Non-blocking, so that a read with nothing to fetch returns and drive can end.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  }
  void TearDown() override {
    for (RcvMsg* m : got) RcvPool::freeMsg(m);
    close(fds[0]);
    close(fds[1]);
  }
  void send(const void* p, size_t n) { ASSERT_EQ(::send(fds[1], p, n, 0), ssize_t(n)); }

  // Calls receiveMsg until it has nothing more; the last result.
  Errno drive(ActiveSocket& s) {
    for (int i = 0; i < 10000; i++) {
      RcvMsg* m = nullptr;
      Errno rc = s.receiveMsg(&m);
      // A message may come with any result, so it is kept before the result is looked at;
      // otherwise one delivered with an error would be lost.
      if (m != nullptr) got.push_back(m);
      if (rc != E_AGAIN_MSG) return rc;
    }
    // Reached only if receiveMsg keeps asking to be called again, which the callers then see as a
    // wrong result instead of a hang.
    return -1;
  }

  static ZvcMsgHeader header(uint8_t type, uint32_t len) {
    ZvcMsgHeader h{};
    h.magic = ZVCOMM_MAGIC;
    h.service = 3;
    h.version = 1;
    h.sender_addr = 77;
    h.msg_id = 0x1234;
    h.msg_type = type;
    h.msg_len = len;
    h.group_seq = 0x01020304;
    return h;
  }

  int fds[2];
  std::vector<RcvMsg*> got;
  TcpConn conn{nullptr, NodeAddr(9)};
};

TEST_F(ActiveSocketTest, HeaderInPiecesAndEmptyDataAreAssembledAcrossReadiness) {
  ActiveSocket s(fds[0], 0, &conn);
  ZvcMsgHeader h = header(4, 0);
  // 10 of the 32 header bytes: the socket keeps them and its place between calls. The other 22
  // complete the header, and since the length is 0 the message is delivered without waiting for
  // data.
  send(&h, 10);
  EXPECT_EQ(drive(s), E_OK);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(s.state, ActiveSocket::readingHeader);
  EXPECT_EQ(s.received, 10);
  send(reinterpret_cast<char*>(&h) + 10, 22);
  EXPECT_EQ(drive(s), E_OK);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->hdr.msg_id, 0x1234u);
  EXPECT_EQ(got[0]->hdr.sender_addr, 9u);  // the connection's node, not the claim
  EXPECT_EQ(got[0]->conn, &conn);
  EXPECT_EQ(s.state, ActiveSocket::idle);
}

TEST_F(ActiveSocketTest, PeerOfTheOtherByteOrderArrivesConverted) {
  // The header must be converted before its length is used: 3 in the other byte order reads as
  // 0x03000000, and the message would not end after abc.
  conn.nodeChar.swap = 1;
  ActiveSocket s(fds[0], 0, &conn);
  ZvcMsgHeader h = header(2, 3);
  h.reply_in_buf = 1;
  cnvZvcMsgHeader(&h);  // as a big-endian sender writes it
  send(&h, sizeof h);
  send("abc", 3);
  EXPECT_EQ(drive(s), E_OK);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->hdr.magic, ZVCOMM_MAGIC);
  EXPECT_EQ(got[0]->hdr.service, 3);
  EXPECT_EQ(got[0]->hdr.version, 1);
  EXPECT_EQ(got[0]->hdr.msg_id, 0x1234u);
  EXPECT_EQ(got[0]->hdr.reply_in_buf, 1);
  EXPECT_EQ(got[0]->hdr.msg_len, 3u);
  EXPECT_EQ(got[0]->hdr.group_seq, 0x01020304u);  // as sent
  EXPECT_EQ(memcmp(got[0]->data.dataP, "abc", 3), 0);
}

TEST_F(ActiveSocketTest, BadFramesStopReadingWithTheirError) {
  struct Row {
    const char* what;
    uint32_t magic;
    uint32_t len;
    Errno rc;
  } rows[] = {
      {"bad magic", 0xDEADBEEF, 0, E_BADMSG},
      {"length over the limit", ZVCOMM_MAGIC, MAX_MSG_LEN + 1, E_MSGSIZE},
  };
  for (const Row& w : rows) {
    // Each row gets its own pair, because a socket that has gone to ignoring does not take up
    // reading again.
    int p[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, p), 0);
    ActiveSocket s(p[0], 0, &conn);
    ZvcMsgHeader h = header(1, w.len);
    h.magic = w.magic;
    ASSERT_EQ(::send(p[1], &h, sizeof h, 0), 32);
    // These bytes are already waiting when the header is refused, and must not be taken for the
    // next message.
    ASSERT_EQ(::send(p[1], "more", 4, 0), 4);
    RcvMsg* m = nullptr;
    Errno rc = E_AGAIN_MSG;
    for (int i = 0; i < 10 && rc == E_AGAIN_MSG; i++) rc = s.receiveMsg(&m);
    EXPECT_EQ(rc, w.rc) << w.what;
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(s.state, ActiveSocket::ignoring) << w.what;
    close(p[0]);
    close(p[1]);
  }
}

TEST_F(ActiveSocketTest, TruncatedDataIsThePeerClosing) {
  ActiveSocket s(fds[0], 0, &conn);
  ZvcMsgHeader h = header(1, 100);
  send(&h, sizeof h);
  // 11 of the 100 announced bytes leave the socket waiting, which is no error. Only the end of the
  // stream turns that into E_CONNRESET, and the partial message is not delivered.
  send("only a part", 11);
  EXPECT_EQ(drive(s), E_OK);
  EXPECT_EQ(s.state, ActiveSocket::readingData);
  shutdown(fds[1], SHUT_WR);
  EXPECT_EQ(drive(s), E_CONNRESET);
  EXPECT_TRUE(got.empty());
}

// The connect request of an accepted socket.
std::vector<uint8_t> request(int extraRecords) {
  ConnRequest r;
  r.from_addr = 0x0100007F;
  r.to_addr = 0x0200007F;
  uint8_t out[512];
  int n = encodeConnRequest(r, out);
  std::vector<uint8_t> v(out, out + n);
  // A record's head holds its kind and then the length of the record after it. The versions record
  // at offset 100 therefore has to announce the first added one, and the last added one carries 0
  // to end the chain.
  if (extraRecords > 0) {
    // Chain unknown 100-byte records after the versions record.
    putBE32(v.data() + 100 + 4, 100);
    for (int i = 0; i < extraRecords; i++) {
      std::vector<uint8_t> rec(100, 0xAB);
      putBE32(rec.data(), 99);
      putBE32(rec.data() + 4, i + 1 < extraRecords ? 100 : 0);
      v.insert(v.end(), rec.begin(), rec.end());
    }
  }
  return v;
}

TEST_F(ActiveSocketTest, ConnectRequestIsDeliveredWholeAlsoPastTheFirstBuffer) {
  ActiveSocket s(fds[0], 0x0100007F, nullptr);
  std::vector<uint8_t> v = request(15);  // 1616 bytes of records
  send(v.data(), v.size());
  EXPECT_EQ(drive(s), E_OK);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->hdr.msg_type, MSGT_CONNECT);
  EXPECT_EQ(got[0]->err, E_OK);
  EXPECT_EQ(got[0]->sock, fds[0]);
  EXPECT_EQ(got[0]->serial, s.serial);
  ASSERT_EQ(got[0]->hdr.msg_len, v.size());
  EXPECT_EQ(memcmp(got[0]->data.dataP, v.data(), v.size()), 0);
  // The unknown records of kind 99 do not stop the decoder.
  ConnRequest r;
  EXPECT_EQ(decodeConnRequest(reinterpret_cast<uint8_t*>(got[0]->data.dataP),
                              int(got[0]->hdr.msg_len), &r),
            E_OK);
  EXPECT_EQ(s.state, ActiveSocket::connectingS);
  // Data before the handshake handler has answered.
  send("x", 1);
  // The socket stays in connectingS until the request is answered, and in that state even one byte
  // is an error.
  EXPECT_EQ(drive(s), E_INVAL);
}

// Bytes sent in one go with the request, which a single receive takes in
// with it: they too come before the reply, and would otherwise be read as
// the first message (or TLS record) once the connection is taken.
TEST_F(ActiveSocketTest, BytesSentWithTheConnectRequestFailTheSocket) {
  for (size_t extra : {size_t(1), sizeof(ZvcMsgHeader)}) {
    SCOPED_TRACE(extra);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    ActiveSocket s(pair[0], 0x0100007F, nullptr);
    std::vector<uint8_t> v = request(0);
    v.insert(v.end(), extra, 0x11);
    ASSERT_EQ(::send(pair[1], v.data(), v.size(), 0), ssize_t(v.size()));
    EXPECT_EQ(drive(s), E_INVAL);
    // The request itself is still delivered before the error. It is freed and dropped from got
    // here, so TearDown does not free it a second time.
    ASSERT_EQ(got.size(), 1u);
    RcvPool::freeMsg(got.back());
    got.clear();
    close(pair[0]);
    close(pair[1]);
  }
}

// A stranger's announced lengths reserve nothing it has not sent: the buffer
// grows with the bytes that came, and a long record still arrives whole.
TEST_F(ActiveSocketTest, AnnouncedRecordLengthReservesOnlyWhatArrives) {
  constexpr uint32_t Announced = 8u << 20;
  for (int at : {20, 100 + 4}) {  // the first record's length, a later record's
    SCOPED_TRACE(at);
    int p[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, p), 0);
    ActiveSocket s(p[0], 0, nullptr);
    std::vector<uint8_t> v = request(0);
    // 8 MB are announced but only about 3000 bytes of them sent, so no message can be complete.
    putBE32(v.data() + at, Announced);
    v.resize(v.size() + 3000, 0xCD);  // a start of the announced record
    ASSERT_EQ(::send(p[1], v.data(), v.size(), 0), ssize_t(v.size()));
    RcvMsg* m = nullptr;
    for (int i = 0; i < 100 && m == nullptr; i++)
      if (s.receiveMsg(&m) != E_AGAIN_MSG) break;
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(s.state, ActiveSocket::readingAttachment);
    // The limit follows the bytes sent, some thousands here, and not the 8 MB announced.
    EXPECT_LE(s.bufSize, 2 * static_cast<int32_t>(v.size()));
    close(p[0]);
    close(p[1]);
  }

  // The same path with a record that does arrive in full: 100000 bytes in pieces of at most 7000,
  // read after each piece so that the buffer has to grow many times.
  ActiveSocket s(fds[0], 0, nullptr);
  std::vector<uint8_t> v = request(0);
  constexpr uint32_t Long = 100000;
  putBE32(v.data() + 100 + 4, Long);
  std::vector<uint8_t> rec(Long, 0xEE);
  putBE32(rec.data(), 99);
  putBE32(rec.data() + 4, 0);
  v.insert(v.end(), rec.begin(), rec.end());
  size_t sent = 0;
  while (sent < v.size()) {
    const size_t n = std::min<size_t>(7000, v.size() - sent);
    send(v.data() + sent, n);
    sent += n;
    drive(s);
    // The extra 1000 leaves room for the first buffer while little has been sent.
    EXPECT_LE(s.bufSize, 2 * static_cast<int32_t>(sent) + 1000);
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->err, E_OK);
  ASSERT_EQ(got[0]->hdr.msg_len, v.size());
  EXPECT_EQ(memcmp(got[0]->data.dataP, v.data(), v.size()), 0);
}

// Offset 20 holds the first record's length. That record starts at 28, so 28 + 4 is where it
// announces the next one. A length that is too large or shorter than a record's head is refused in
// either place.
TEST_F(ActiveSocketTest, FaultyConnectRequestsAreDeliveredWithTheirError) {
  struct Row {
    const char* what;
    int offset;
    uint32_t value;
  } rows[] = {
      {"garbage before any handshake", 0, 0x47455420},
      {"first length over the limit", 20, MAX_MSG_LEN + 1},
      {"record shorter than its head", 20, 3},
      {"next length over the limit", 28 + 4, 0x7FFFFFFF},
      {"next record shorter than its head", 28 + 4, 2},
  };
  for (const Row& w : rows) {
    int p[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, p), 0);
    ActiveSocket s(p[0], 0, nullptr);
    std::vector<uint8_t> v = request(0);
    putBE32(v.data() + w.offset, w.value);
    ASSERT_EQ(::send(p[1], v.data(), v.size(), 0), ssize_t(v.size()));
    RcvMsg* m = nullptr;
    Errno rc = E_AGAIN_MSG;
    for (int i = 0; i < 100 && m == nullptr && rc != E_OK; i++) rc = s.receiveMsg(&m);
    for (int i = 0; i < 100 && m == nullptr && rc == E_AGAIN_MSG; i++) rc = s.receiveMsg(&m);
    ASSERT_NE(m, nullptr) << w.what;
    // The fault travels in the message, so whoever handles the request learns of it. The socket
    // itself stops reading.
    EXPECT_EQ(m->err, E_BADMSG) << w.what;
    EXPECT_EQ(s.state, ActiveSocket::ignoring) << w.what;
    RcvPool::freeMsg(m);
    close(p[0]);
    close(p[1]);
  }
}

}  // namespace
