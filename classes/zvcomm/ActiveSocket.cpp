#include "classes/zvcomm/ActiveSocket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "classes/basic/Catalog.h"
#include "classes/basic/Console.h"
#include "classes/basic/DumpOutput.h"
#include "classes/basic/Trace.h"
#include "classes/zvcomm/ConnMsg.h"
#include "classes/zvcomm/NodeDirectory.h"
#include "classes/zvcomm/RcvMsg.h"
#include "classes/zvcomm/RcvPool.h"
#include "classes/zvcomm/SecurityImp.h"
#include "classes/zvcomm/ServiceRegister.h"
#include "classes/zvcomm/TcpConn.h"
#include "classes/zvcomm/ZvcMsgHeader.h"
#include "classes/zvcomm/ZvcRpc.h"

std::atomic<uint32_t> ActiveSocket::nextSerial{0};

namespace {
constexpr int CONN_MSG_BUF = 1028;
constexpr int CONN_EXT_ROOM = 1000;
}  // namespace

ActiveSocket::ActiveSocket(int s, IpAddr peer, TcpConn* c)
    : peerIP(peer),
      serial(nextSerial.fetch_add(1)),
      accepted(c == nullptr),
      conn(c),
      state(c != nullptr ? idle : connWait) {
  key = static_cast<uint32_t>(s);
}

ActiveSocket::~ActiveSocket() { RcvPool::freeMsg(msgP); }

const char* ActiveSocket::stateName(int s) {
  static const char* const names[] = {"conn wait",
                                      "reading conn msg",
                                      "reading attachment",
                                      "got conn msg",
                                      "connecting",
                                      "error in conn msg",
                                      "ignoring everything",
                                      "authenticating",
                                      "??",
                                      "idle",
                                      "reading header",
                                      "reading data"};
  static_assert(sizeof names / sizeof names[0] == readingData + 1);
  return s >= 0 && s <= readingData ? names[s] : "??";
}

void ActiveSocket::makeReady(TcpConn* c) {
  conn = c;
  bufP = nullptr;
  received = 0;
  expected = 0;
  handshakeDeadline = 0;
  state = authenticating;
}

Errno ActiveSocket::receiveMsg(RcvMsg** out) {
  for (;;) {
    while (received < expected) {
      ssize_t r = readPiece(expected - received);
      if (r == 0) return E_CONNRESET;
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          // Between messages nothing is kept: the next readiness starts anew.
          if (received == 0 && state == readingHeader) {
            RcvPool::freeMsg(msgP);
            msgP = nullptr;
            bufP = nullptr;
            expected = 0;
            state = idle;
          }
          return E_OK;
        }
        return errno;
      }
      bufP += r;
      received += static_cast<int32_t>(r);
      if (received < expected) return E_AGAIN_MSG;
    }
    received = 0;
    Errno rc = pieceComplete(out);
    // Bytes that one receive took in with the connect request were sent
    // before the reply, as much as any that come later.
    if (rc == E_OK && *out != nullptr && state == connectingS && stagePos_ < stageLen_)
      return E_INVAL;
    if (rc != E_OK || *out != nullptr) return rc;
    if (state == connectingS) return E_OK;
  }
}

// Up to need bytes of the current piece into bufP. Short pieces come out of
// a staging buffer that one receive fills with as much as the socket holds,
// so that a small message costs one system call, not one per piece; long
// ones are received in place.
ssize_t ActiveSocket::readPiece(int32_t need) {
  for (;;) {
    if (stagePos_ < stageLen_) {
      const int32_t n = need < stageLen_ - stagePos_ ? need : stageLen_ - stagePos_;
      memcpy(bufP, stage_ + stagePos_, size_t(n));
      stagePos_ += n;
      return n;
    }
    if (need >= StageSize) return ::recv(sock(), bufP, size_t(need), MSG_DONTWAIT);
    const ssize_t r = ::recv(sock(), stage_, StageSize, MSG_DONTWAIT);
    if (r <= 0) return r;
    stageLen_ = int32_t(r);
    stagePos_ = 0;
  }
}

// The next piece of the connect request's current record. The buffer grows
// with what has come, at most doubling, never to a length that a peer only
// announced: a stranger reserves nothing it has not sent.
Errno ActiveSocket::nextRecordPiece() {
  if (dataOff == bufSize) {
    int32_t room = bufSize * 2;
    if (room - dataOff > recordLeft_) room = dataOff + recordLeft_;
    Errno e = msgP->data.reallocBuf(CONN_REQ_FIXED_SIZE + dataOff, room + CONN_MSG_BUF);
    if (e != E_OK) return connMsgFailed(e);
    bufSize = room;
  }
  const int32_t piece = recordLeft_ < bufSize - dataOff ? recordLeft_ : bufSize - dataOff;
  bufP = msgP->data.dataP + CONN_REQ_FIXED_SIZE + dataOff;
  expected = piece;
  recordLeft_ -= piece;
  return E_OK;
}

// The request goes to its handler with the error, which refuses it.
Errno ActiveSocket::connMsgFailed(Errno e) {
  msgP->err = e;
  expected = 0;
  state = errorInConnMsg;
  return E_OK;
}

// One piece is in (or nothing was expected): act on the state. E_OK with
// nothing delivered reads on.
Errno ActiveSocket::pieceComplete(RcvMsg** out) {
  switch (state) {
    case connWait:
    case readingConnMsg:
    case readingAttachment:
    case gotConnMsg:
    case connectingS:
    case errorInConnMsg:
    case ignoring:
      return connRequestPiece(out);
    case authenticating:
      return authenticateStep();
    case tlsShutdown:
      return tlsShutdownStep();
    case idle:
    case readingHeader:
    case readingData:
      return messagePiece(out);
    default:
      return E_INVAL;
  }
}

// The buffer of a connect request, its fixed part read first.
Errno ActiveSocket::startConnRequest() {
  RcvMsg* m = RcvMsg::make();
  m->sock = sock();
  m->serial = serial;
  m->peerIP = peerIP;
  m->incarnation.addr = NODE_NONE;
  m->hdr.msg_type = MSGT_CONNECT;
  m->hdr.sender_addr = NODE_NONE;
  m->hdr.msg_len = CONN_MSG_BUF;
  m->msgClass = static_cast<int32_t>(zvcClassify(&m->hdr));
  Errno e = m->data.allocBuf(&m->hdr);
  if (e != E_OK) {
    delete m;
    return e;
  }
  msgP = m;
  dataOff = 0;
  bufSize = CONN_EXT_ROOM;
  bufP = m->data.dataP;
  expected = CONN_REQ_FIXED_SIZE;
  state = readingConnMsg;
  return E_OK;
}

// The connect request of a socket that accepted: its fixed part, then the
// records attached to it, each announcing the next.
Errno ActiveSocket::connRequestPiece(RcvMsg** out) {
  switch (state) {
    case connWait:
      return startConnRequest();
    case readingConnMsg: {
      uint8_t* d = reinterpret_cast<uint8_t*>(msgP->data.dataP);
      uint32_t extLen = getBE32(d + 20);
      // A record shorter than its own head could never announce the next.
      bool good = getBE32(d) == ZVCOMM_MAGIC && extLen <= MAX_MSG_LEN &&
                  (extLen == 0 || extLen >= uint32_t(CONN_REC_HDR_SIZE));
      if (good && extLen == 0) {
        state = gotConnMsg;
        expected = 0;
        return E_OK;
      }
      recordStart_ = 0;
      recordLeft_ = int32_t(extLen);
      state = readingAttachment;
      return good ? nextRecordPiece() : connMsgFailed(E_BADMSG);
    }
    case readingAttachment: {
      dataOff += expected;
      if (recordLeft_ > 0) return nextRecordPiece();
      uint8_t* rec = reinterpret_cast<uint8_t*>(msgP->data.dataP) + CONN_REQ_FIXED_SIZE + recordStart_;
      uint32_t next = getBE32(rec + 4);
      if (next == 0) {
        state = gotConnMsg;
        expected = 0;
        return E_OK;
      }
      // The whole request stays within one message's limit, and every record
      // holds at least its own head.
      if (next < uint32_t(CONN_REC_HDR_SIZE) || next > MAX_MSG_LEN - uint32_t(dataOff))
        return connMsgFailed(E_BADMSG);
      recordStart_ = dataOff;
      recordLeft_ = int32_t(next);
      return nextRecordPiece();
    }
    case gotConnMsg:
      // The handler learns the request's length from msg_len.
      msgP->hdr.msg_len = uint32_t(CONN_REQ_FIXED_SIZE + dataOff);
      *out = msgP;
      msgP = nullptr;
      bufP = &scrap_;
      expected = 1;
      state = connectingS;
      return E_OK;
    case connectingS:
      bufP = &scrap_;
      expected = 1;
      return E_INVAL;
    case errorInConnMsg:
      msgP->hdr.msg_len = uint32_t(CONN_REQ_FIXED_SIZE + dataOff);
      *out = msgP;
      msgP = nullptr;
      state = ignoring;
      return E_OK;
    case ignoring:
      bufP = &scrap_;
      expected = 1;
      return E_OK;
    default:
      return E_INVAL;
  }
}

// The messages of an established connection: header, then data.
Errno ActiveSocket::messagePiece(RcvMsg** out) {
  switch (state) {
    case idle: {
      RcvMsg* m = RcvMsg::make();
      m->conn = conn;
      m->incarnation.init(conn->ccP, conn->naddr());
      memset(&m->hdr, 0x11, sizeof m->hdr);
      msgP = m;
      bufP = reinterpret_cast<char*>(&m->hdr);
      expected = sizeof(ZvcMsgHeader);
      state = readingHeader;
      return E_OK;
    }
    case readingHeader: {
      ZvcMsgHeader* h = &msgP->hdr;
      if (conn->nodeChar.swap) cnvZvcMsgHeader(h);
      h->sender_addr = conn->naddr();
      if (h->magic != ZVCOMM_MAGIC || h->msg_len > MAX_MSG_LEN) {
        TRACE(TRC_ZV, 1, 0x30810801u, h->magic, h->msg_len, uint32_t(sock()));
        if (h->magic != ZVCOMM_MAGIC) analyzeBadMagic(h, conn, sock());
        bufP = nullptr;
        expected = 0;
        state = ignoring;
        return h->magic != ZVCOMM_MAGIC ? E_BADMSG : E_MSGSIZE;
      }
      msgP->msgClass = static_cast<int32_t>(zvcClassify(h));
      expected = int32_t(h->msg_len);
      if (h->msg_len > 0) {
        // A reply whose sender waits with a buffer of its own comes in there.
        MsgRecord* rec = nullptr;
        if (char* dst = thePendMsgTab != nullptr ? thePendMsgTab->claimReplyBuffer(h, &rec) : nullptr) {
          msgP->data.setdataP(dst, false);
          msgP->data.claimP = rec;
        } else if (Errno e = msgP->data.allocBuf(h)) {
          return e;
        }
        bufP = msgP->data.dataP;
      }
      state = readingData;
      return E_OK;
    }
    case readingData:
      *out = msgP;
      msgP = nullptr;
      bufP = nullptr;
      received = 0;
      expected = 0;
      state = idle;
      return E_AGAIN_MSG;
    default:
      return E_INVAL;
  }
}

// The server side of the TLS handshake, one non-blocking step per call, then
// the check of the peer's key; without authentication the socket goes on to
// its messages at once.
Errno ActiveSocket::authenticateStep() {
  char text[64];
  const bool tls = conn->ccP != nullptr && conn->ccP->authIsRequired();
  if (tls) {
    secureConn_t* sc = static_cast<secureConn_t*>(sslConn);
    Errno rc = sc == nullptr ? conn->ccP->openTlsSession(sock(), &sc) : E_OK;
    if (rc == E_OK) rc = secImp->accept(sock(), nullptr, &sc);
    sslConn = sc;
    conn->sslConn = sc;
    if (rc == E_SEC_WANT_READ || rc == E_SEC_WANT_WRITE) return rc;
    if (rc != E_OK) {
      consprintf(stderr, "Connection from %s refused, authentication failed\n",
                 conn->toaddrnamestring(text));
      return E_SEC_HANDSHAKE;
    }
    if (!conn->ccP->isAuthorized(sc, conn->peerIP)) {
      consprintf(stderr, "Connection from %s refused, authorization failed\n",
                 conn->toaddrnamestring(text));
      return E_SEC_NOT_AUTHORIZED;
    }
  }
  consprintf(stderr, CatGets(5, 17, "Accepted and connected to %s\n"),
             conn->toaddrnamestring(text));
  state = tls ? tlsShutdown : idle;
  return E_AGAIN_MSG;
}

Errno ActiveSocket::tlsShutdownStep() {
  secureConn_t* sc = static_cast<secureConn_t*>(sslConn);
  const Errno rc = sc != nullptr ? secImp->close(&sc, false) : E_INVAL;
  sslConn = sc;
  conn->sslConn = sc;
  if (rc == E_OK) {
    conn->signalAuthCompleteM();
    state = idle;
    return E_AGAIN_MSG;
  }
  if (rc == E_SEC_WANT_READ || rc == E_SEC_WANT_WRITE) return rc;
  if (rc == E_AGAIN) return E_AGAIN_MSG;
  return E_SEC_SHUTDOWN;
}

void ActiveSocket::dumpDataBlobInMemoryOrder(const uint8_t* p, int n) {
  for (int i = 0; i < n; i += 16) {
    char line[80];
    int len = snprintf(line, sizeof line, "  %04x:", i);
    for (int j = i; j < n && j < i + 16; j++)
      len += snprintf(line + len, sizeof line - len, " %02x", p[j]);
    consprintf(stdout, "%s\n", line);
  }
}

void ActiveSocket::analyzeBadMagic(const ZvcMsgHeader* h, const TcpConn* c, int s) {
  if (h->magic == 0x11111111u) TRACE(TRC_ZV, 1, 0x30810802u, uint32_t(s));
  consprintf(stdout,
             "Unexpected data in message. Header dump: %08x %04x %04x %08x %08x %02x %02x %04x "
             "%08x %08x %08x\n",
             h->magic, h->service, h->version, h->sender_addr, h->msg_id, h->msg_flags, h->msg_type,
             h->reply_in_buf, h->msg_len, h->group_seq, h->reserved);
  dumpDataBlobInMemoryOrder(reinterpret_cast<const uint8_t*>(h), sizeof *h);
  uint8_t more[512];
  memset(more, 0x11, sizeof more);
  ssize_t r = ::recv(s, more, sizeof more, MSG_DONTWAIT);
  if (r >= 0) {
    consprintf(stdout, "[%d/%d] %d more bytes were available:\n",
               c != nullptr ? c->nodeChar.swap.load() : 0, 0, int(r));
    dumpDataBlobInMemoryOrder(more, int(r));
  }
}

void ActiveSocket::dump() const {
  if (expected == 0 || (state == readingHeader && received == 0)) return;
  const char* type = "not yet known";
  uint32_t id = 0;
  if (msgP != nullptr && (state == readingData || (state == readingHeader && received > 17))) {
    type = zvcMsgName(msgP->hdr.service, msgP->hdr.msg_type);
  }
  if (msgP != nullptr && (state == readingData || (state == readingHeader && received >= 16)))
    id = msgP->hdr.msg_id;
  dprintf("  sock %d %s: expecting %d bytes, received %d, type %s, msg_id %d\n", sock(),
          stateName(state), expected, received, type, int(id));
}
