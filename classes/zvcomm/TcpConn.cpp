#include "classes/zvcomm/TcpConn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "cfgmgr/ClusterConfiguration.h"
#include "classes/basic/Catalog.h"
#include "classes/basic/Console.h"
#include "classes/basic/Trace.h"
#include "classes/zvcomm/ActiveSocket.h"
#include "classes/zvcomm/ConnMsg.h"
#include "classes/zvcomm/LlcAddrs.h"
#include "classes/zvcomm/RcvMsg.h"
#include "classes/zvcomm/RcvPool.h"
#include "classes/zvcomm/TcpConnReceiver.h"
#include "logger/ErrorLog.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/threads/Thread.h"

namespace {

constexpr MutexName MutexNameTcpConn = 35;
constexpr CondvarName CondvarNameTcpConnect = 17;
constexpr CondvarName CondvarNameTcpUse = 115;
constexpr uint32_t ELOG_NETWORK_ERROR = 0xE699CB8Au;

uint32_t hostOrder(IpAddr a) { return ntohl(a.addr); }

}  // namespace

TcpConn::TcpConn(ClusterConfiguration* cc, NodeAddr a)
    : connMutex(MutexNameTcpConn), ccP(cc), naddrCopy(a) {
  key = a;
  connCond.init(&connMutex, CondvarNameTcpConnect);
  useCond.init(&connMutex, CondvarNameTcpUse);
  nodeChar.clusterIndex = cc != nullptr ? cc->clusterIndex : 0;
}

void TcpConn::begin_use() {
  while (in_use) useCond.wait(5122, "waiting for exclusive use of connection for sending msg");
  in_use = 1;
}

void TcpConn::end_use() {
  in_use = 0;
  useCond.signal();
}

void TcpConn::begin_handler(bool mutexHeld) {
  if (!mutexHeld) connMutex.acquire();
  nHandlers++;
  if (!mutexHeld) connMutex.release();
}

void TcpConn::end_handler(bool mutexHeld) {
  if (!mutexHeld) connMutex.acquire();
  if (--nHandlers == 0) connCond.broadcast(0);
  if (!mutexHeld) connMutex.release();
}

const char* TcpConn::status_id2name(int s) {
  static const char* const names[] = {"init", "connecting", "connected", "broken"};
  return s >= 0 && s <= broken ? names[s] : "???";
}

char* TcpConn::toaddrnamestring(char* buf) const {
  const NodeInfo* ni = ccP != nullptr ? ccP->addr2NodeInfo(naddr()) : nullptr;
  IpAddr a = peerIP != INADDR_NONE_IP ? peerIP : ni != nullptr ? ni->iaddr : INADDR_NONE_IP;
  char text[IPADDR_STRLEN];
  IpAddr::tostring(a, text);
  // The node's name is cut so that the whole text fits in 63 characters.
  if (ni != nullptr && ni->name[0] != 0)
    snprintf(buf, 64, "%s %.46s", text, ni->name);
  else
    snprintf(buf, 64, "%s", text);
  return buf;
}

void TcpConn::connShutdown(Errno e) {
  connstatus = broken;
  if (err == E_OK) err = e;
  if (tcSock < 0) return;
  const bool notify = ccP != nullptr && ccP->getNodeStatus(naddr()) == NodeUp && !wasBroken;
  sslConn = nullptr;
  int sock = tcSock;
  tcSock = -1;
  char text[64];
  if (theReceiver->shutSock(sock, false) && notify)
    consprintf(stdout, CatGets(5, 22, "Close connection to %s\n"), toaddrnamestring(text));
  if (theRcvPool != nullptr) theRcvPool->purgeQueuedMessages(this);
  if (!llcIsExpectedError(err) && failDeadline == 0) {
    char msg[256];
    snprintf(msg, sizeof msg, CatGets(5, 6, "Network error on %s, Check connectivity"),
             toaddrnamestring(text));
    consprintf(stderr, "%s\n", msg);
    LOGSPECIFIC(ELOG_FLAG_FAILURE, ELOG_NETWORK_ERROR, logGetTag(), "Reason Code %d,  %200s", err,
                msg);
    llcFatalStopP(err, text);
  }
  if (dummy || !notify) return;
  failDeadline =
      HiResTime::now().seconds + 2 * uint32_t(ccP->leaseDuration) + uint32_t(random() % 5);
  brokenReport = 1;
  ccP->ConnectionBroke(naddr());
}

Errno TcpConn::transferEnd(Errno rc, int sock) {
  if ((connstatus == connecting || connstatus == connected) && tcSock == sock) {
    if (rc == E_OK) return E_OK;
    TRACE(TRC_ZV, 1, 0x30510501u, uint32_t(naddr()), uint32_t(rc));
    connShutdown(rc);
  }
  if (err != E_OK) return err;
  return rc;
}

Errno TcpConn::read(char* buf, int len, HiResTime* deadline) {
  if (!((connstatus == connecting || connstatus == connected) && tcSock >= 0)) return err;
  int sock = tcSock;
  ioCount++;
  connMutex.release();
  int got = Thread::read(sock, buf, len, deadline);
  Errno rc = got == len ? E_OK : got < 0 ? (errno != 0 ? errno : ZE_CONNRESET) : ZE_CONNRESET;
  connMutex.acquire();
  ioCount--;
  return transferEnd(rc, sock);
}

Errno TcpConn::write(char* buf, int len, HiResTime* deadline) {
  if (!((connstatus == connecting || connstatus == connected) && tcSock >= 0)) return err;
  int sock = tcSock;
  ioCount++;
  connMutex.release();
  int retries = 0;
  int put = Thread::write(sock, buf, len, &retries, deadline);
  Errno rc = put == len ? E_OK : put < 0 ? (errno != 0 ? errno : ZE_CONNRESET) : ZE_CONNRESET;
  connMutex.acquire();
  nRetry += retries;
  ioCount--;
  return transferEnd(rc, sock);
}

Errno TcpConn::writev(iovec* pieces, int n, HiResTime* deadline) {
  if (!((connstatus == connecting || connstatus == connected) && tcSock >= 0)) return err;
  int sock = tcSock;
  ioCount++;
  connMutex.release();
  __atomic_fetch_add(&nTcpWrite[n < 6 ? n : 6], 1u, __ATOMIC_RELAXED);
  int retries = 0;
  Errno rc = Thread::writev(sock, pieces, n, &retries, deadline);
  connMutex.acquire();
  nRetry += retries;
  ioCount--;
  return transferEnd(rc, sock);
}

namespace {

int32_t statusError(int32_t status, bool* refused) {
  static const int32_t errs[] = {0, 673, 694, 673, 0, 717, 718, 720, 720, 719, 698, 699, 720};
  *refused = status == 1 || status == 2 || status == 3 || status == 5 || status == 7 ||
             status == 8 || status == 9 || status == 10 || status == 12;
  return status >= 0 && status <= 12 ? errs[status] : E_INVAL;
}

void printVersionLines(const char* who, int32_t version, int32_t compat, int32_t maxV) {
  consprintf(stdout, "This node is at version [%d]. [%d]\n", ZVC_COMM_VERSION, ZVC_COMM_VERSION);
  consprintf(stdout, "  This node accepts minimum version [%d]. [%d]\n",
             COMPATIBLE_DAEMON_VERSION_NO, COMPATIBLE_DAEMON_VERSION_NO);
  consprintf(stdout, "Node %s is at version [%d]. [%d]\n", who, version, version);
  consprintf(stdout, "  Node %s accepts minimum version [%d]. [%d]\n", who, compat, compat);
  if (maxV != 0 && maxV != MAX_COMPATIBLE_DAEMON_VERSION_NO)
    consprintf(stdout, "  Node %s accepts maximum version [%d]. [%d]\n", who, maxV, maxV);
  if (maxV != 0 && maxV < ZVC_COMM_VERSION)
    consprintf(stderr,
               CatGets(5, 2,
                       "Node %s is incompatible because its maximum compatible version (%s) "
                       "is less than the version of this node (%s). [%d/%d]\n"),
               who, "", "", maxV, ZVC_COMM_VERSION);
  if (compat > ZVC_COMM_VERSION)
    consprintf(stderr,
               CatGets(5, 3,
                       "Node %s is incompatible because its minimum compatible version (%s) "
                       "is greater than the version of this node (%s). [%d/%d]\n"),
               who, "", "", compat, ZVC_COMM_VERSION);
  if (version < COMPATIBLE_DAEMON_VERSION_NO)
    consprintf(stderr,
               CatGets(5, 4,
                       "Node %s is incompatible because its version (%s) is less than the "
                       "minimum compatible version of this node (%s). [%d/%d]\n"),
               who, "", "", version, COMPATIBLE_DAEMON_VERSION_NO);
  if (version > MAX_COMPATIBLE_DAEMON_VERSION_NO)
    consprintf(stderr,
               CatGets(5, 5,
                       "Node %s is incompatible because its version (%s) is greater than "
                       "the maximum compatible version of this node (%s). [%d/%d]\n"),
               who, "", "", version, MAX_COMPATIBLE_DAEMON_VERSION_NO);
}

}  // namespace

// One attempt: the socket, the TCP connect, the request and the reply. The
// connection's socket is tcSock from its creation on; *handed tells whether
// the receiver owns it.
Errno TcpConn::connectAttempt(int port, HiResTime* deadline, bool* refused) {
  *refused = false;
  NodeInfo* ni = ccP != nullptr ? ccP->addr2NodeInfo(naddr()) : nullptr;
  IpAddr local = llc_my_addr;
  IpAddr remote = INADDR_NONE_IP;
  const bool crossing = ccP == nullptr || ccP->clusterIndex != 0 || ni == nullptr;
  if (ni != nullptr) {
    LlcDestNode d{ni->iaddr, ni->xaddrs, ni->xcount, !crossing, ccP->clusterName};
    llc_pick_dest_addr(d, &local, &remote);
  }
  peerIP = remote;
  int sock = Thread::socket(AF_INET, SOCK_STREAM, 0);
  if (sock < 0) {
    Errno e = errno;
    char text[64];
    consprintf(stderr, "Socket creation failed: %s\n", strerror(e));
    llcFatalStopP(e, toaddrnamestring(text));
    return e;
  }
  tcSock = sock;
  int on = 1;
  ::linger l{1, 0};
  if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return errno;
  if (cfgValues.socketRcvBufferSize != 0 &&
      setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &cfgValues.socketRcvBufferSize, sizeof(int)) != 0)
    return errno;
  if (cfgValues.socketSndBufferSize != 0 &&
      setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &cfgValues.socketSndBufferSize, sizeof(int)) != 0)
    return errno;
  if (setsockopt(sock, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) return errno;
  if (setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return errno;
  // Leave from the chosen local address, so that the peer sees the address
  // it checks this node's identity against.
  if (local != INADDR_NONE_IP && local != 0) {
    sockaddr_in la{};
    la.sin_family = AF_INET;
    la.sin_addr.s_addr = local.addr;
    if (bind(sock, reinterpret_cast<sockaddr*>(&la), sizeof la) != 0) return errno;
  }
  LOGASSERT(peerIP != INADDR_NONE_IP);
  char text[64];
  if (!announced) {
    consprintf(stdout, CatGets(5, 18, "Connecting to %s\n"), toaddrnamestring(text));
    announced = 1;
  }
  sockaddr_in ra{};
  ra.sin_family = AF_INET;
  ra.sin_port = htons(static_cast<uint16_t>(port));
  ra.sin_addr.s_addr = peerIP.addr;
  ioCount++;
  connMutex.release();
  Errno rc = Thread::connect(sock, reinterpret_cast<sockaddr*>(&ra), sizeof ra, 0, deadline);
  if (rc == E_OK) {
    // The connect may have completed with an error.
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &soErr, &len) == 0 && soErr != 0) rc = soErr;
  }
  connMutex.acquire();
  ioCount--;
  if (rc == E_INVAL) {
    consprintf(stderr, CatGets(5, 21, "EINVAL trap from connect call to %s (socket %d)\n"),
               toaddrnamestring(text), sock);
    rc = ZE_CONNRESET;
  }
  if (rc != E_OK) return rc;
  if (connstatus != connecting) {
    LOGASSERT(err != E_OK);
    return err;
  }
  nSent = nRecvd = 0;
  nRetry = 0;
  if (crossing && !cfgValues.allowRemoteConnections) {
    consprintf(stderr, "Remote mounts are not enabled within this cluster.\n");
    return 720;
  }

  ConnRequest req;
  req.from_addr = llc_my_addr;
  req.to_addr = ni != nullptr ? ni->iaddr : INADDR_NONE_IP;
  req.flags = (crossing ? uint32_t(CONN_FLAG_REMOTE) : 0u) |
              (ccP != nullptr && ccP->authIsRequired() ? uint32_t(CONN_FLAG_AUTH) : 0u);
  req.format = connMyFormatWord();
  req.clusterId = ccP != nullptr ? ccP->clusterId : 0;
  if (ccP != nullptr) {
    req.gid[0] = ccP->gid[0];
    req.gid[1] = ccP->gid[1];
  }
  req.incarnation = myDaemonIncarnation;
  if (req.clusterId == 0) {
    req.hasName = true;
    if (ccP != nullptr) snprintf(req.clusterName, sizeof req.clusterName, "%s", ccP->clusterName);
  }
  uint8_t out[CONN_REQ_FIXED_SIZE + 88 + CONN_NAME_REC_BASE + CONN_MAX_NAME];
  int outLen = encodeConnRequest(req, out);
  rc = write(reinterpret_cast<char*>(out), outLen, deadline);
  if (rc != E_OK) return rc;

  // Without a deadline of the caller's the reply still has connectTimeout.
  HiResTime handshakeLimit(static_cast<unsigned>(connectTimeout), 0u);
  if (deadline == nullptr) deadline = &handshakeLimit;
  uint8_t head[CONN_REPLY_HDR_SIZE];
  ioThread = Thread::currentThP();
  rc = read(reinterpret_cast<char*>(head), sizeof head, deadline);
  ConnReply rep;
  decodeConnReplyHeader(head, &rep);
  bool sawNode = false;
  uint32_t recLen = rc == E_OK ? rep.ext_len : 0;
  uint32_t total = 0;
  while (rc == E_OK && recLen != 0) {
    // A peer's lengths never stop this daemon: an oversized or impossible
    // record refuses the connection instead.
    total += recLen;
    if (recLen > MAX_MSG_LEN || total > MAX_MSG_LEN) {
      rc = ZE_MSGSIZE;
      break;
    }
    if (recLen < uint32_t(CONN_REC_HDR_SIZE)) {
      rc = ZE_BADMSG;
      break;
    }
    // The record's room grows with what arrives, at most doubling: a length
    // the peer only announced reserves nothing.
    std::unique_ptr<uint8_t[]> rec;
    uint32_t have = 0;
    while (rc == E_OK && have < recLen) {
      const uint32_t room = have == 0 ? std::min<uint32_t>(recLen, 4096)
                                      : std::min<uint32_t>(recLen, have * 2);
      std::unique_ptr<uint8_t[]> bigger(new (std::nothrow) uint8_t[room]);
      if (!bigger) {
        rc = E_NOMEM;
        break;
      }
      if (have > 0) memcpy(bigger.get(), rec.get(), have);
      rec = std::move(bigger);
      rc = read(reinterpret_cast<char*>(rec.get() + have), int(room - have), deadline);
      if (rc == E_OK) have = room;
    }
    if (rc != E_OK) break;
    if (getBE32(rec.get()) == CONN_EXT_NODE) sawNode = true;
    rc = decodeConnReplyRecord(rec.get(), int(recLen), &rep, &recLen);
  }
  ioThread = nullptr;
  if (rc != E_OK) {
    if (rc == ZE_MSGSIZE || rc == ZE_BADMSG) *refused = true;
    return rc;
  }

  if (rep.status == CONN_OK) {
    if (rep.magic != ZVCOMM_MAGIC || rep.my_version < COMPATIBLE_DAEMON_VERSION_NO ||
        rep.my_version > MAX_COMPATIBLE_DAEMON_VERSION_NO) {
      consprintf(stderr, "Incompatible daemon version. My version = %d, repl.my_version = %d\n",
                 ZVC_COMM_VERSION, rep.my_version);
      *refused = true;
      return 673;
    }
    if (sawNode)
      applyFormatWord(&nodeChar, rep.my_version, rep.format);
    else
      nodeChar.version = rep.my_version;
    consprintf(stdout, CatGets(5, 19, "Connected to %s\n"), toaddrnamestring(text));
    connstatus = connected;
    nSent = nRecvd = 0;
    nRetry = 0;
    announced = 0;
    peerIncarnation = rep.incarnation;
    theReceiver->receiverThreadWait();
    rc = theReceiver->addConn(sock, peerIP, this, 0);
    if (rc != E_OK) {
      connstatus = connecting;
      return rc;
    }
    handedToReceiver_ = true;
    theReceiver->enableConn(sock);
    return E_OK;
  }
  if (rep.status == CONN_CROSSING) {
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    tcSock = -1;
    in_conn = 0;
    connCond.broadcast(0);
    HiResTime left(static_cast<unsigned>(connectTimeout), 0u);
    while (connstatus == connecting) {
      if (connCond.waitTimed(5121, "wait for connect from other node", &left) == E_TIMEDOUT ||
          left == 0u) {
        if (connstatus == connecting) return E_TIMEDOUT;
      }
    }
    return connstatus == connected ? E_OK : (err != E_OK ? err : E_NODE_FAILED);
  }
  Errno e = statusError(rep.status, refused);
  if (rep.status == CONN_BAD_REQUEST || rep.status == CONN_VERSION) {
    consprintf(stderr, "Incompatible daemon version. My version = %d, repl.my_version = %d\n",
               ZVC_COMM_VERSION, rep.my_version);
    if (rep.status == CONN_VERSION)
      printVersionLines(toaddrnamestring(text), rep.my_version, rep.compat_version,
                        rep.max_version);
  } else if (rep.status == CONN_NOT_IN_LIST) {
    char mine[IPADDR_STRLEN];
    consprintf(stderr,
               "Remote host %s refused connection because IP address %s was not in node list "
               "file\n",
               toaddrnamestring(text), IpAddr::tostring(llc_my_addr, mine));
  } else if (rep.status == CONN_NOT_ALLOWED) {
    consprintf(stderr, "The administrator of %s has not enabled remote mounts.\n",
               toaddrnamestring(text));
  }
  return e;
}

Errno TcpConn::make_connection(int port, HiResTime* deadline) {
  LOGASSERT(connstatus == init);
  LOGASSERT(in_use);
  LOGASSERT(!in_conn);
  char text[64];
  for (int attempt = 0;; attempt++) {
    connstatus = connecting;
    in_conn = 1;
    handedToReceiver_ = false;
    bool refused = false;
    Errno rc = connectAttempt(port, deadline, &refused);
    if (rc == E_OK) {
      if (in_conn) {
        in_conn = 0;
        connCond.broadcast(0);
      }
      return E_OK;
    }
    const bool inConnAtEnd = in_conn != 0;
    const int sock = tcSock;
    connShutdown(rc);
    if (sock >= 0 && !handedToReceiver_) ::close(sock);
    if (ccP == nullptr || ccP->getNodeStatus(naddr()) != NodeUp) failDeadline = 0;
    if (in_conn) {
      in_conn = 0;
      connCond.broadcast(0);
    }
    const bool up = ccP != nullptr && ccP->getNodeStatus(naddr()) == NodeUp;
    if (rc != E_NODE_FAILED && !refused && tcSock < 0 && inConnAtEnd && attempt == 0 && up) {
      connstatus = init;
      err = E_OK;
      failDeadline = 0;
      consprintf(stdout, "Retry connection to %s\n", toaddrnamestring(text));
      continue;
    }
    if (rc == 694 || rc == 717 || rc == 673 || rc == 720 || rc == 703 || rc == 726) return 693;
    return rc;
  }
}

Errno llc_send_msg(ClusterConfiguration* cc, NodeAddr node, iovec* pieces, int nPieces,
                   int minVersion, int maxVersion, HiResTime* deadline) {
  ZvcMsgHeader* h = static_cast<ZvcMsgHeader*>(pieces[0].iov_base);
  TRACE(TRC_ZV, 3, 0x30510502u, uint32_t(cc != nullptr ? cc->clusterIndex : 0), uint32_t(node),
        h->msg_id, uint32_t(h->msg_type), h->msg_len);
  LOGASSERT(h->msg_len <= MAX_MSG_LEN);
  LOGASSERT(theConnTab != nullptr);
  TcpConn* c;
  Errno rc = theConnTab->acquireConn(cc, &node, true, &c);
  if (rc != E_OK) {
    llcFatalStopP(rc, "no memory for a connection");
    return rc;
  }
  c->begin_use();
  const uint32_t flags = zvcGetMsgHandlerFlags(h);
  bool fail = cc != nullptr && cc->quorumLossInProgress;
  if (!fail && (c->connstatus == TcpConn::broken || c->wasBroken)) {
    NodeStatus st = cc != nullptr ? cc->getNodeStatus(node) : NodeUnknown;
    bool may = false;
    if ((flags & ZVC_FLAG_FAILED_OK) && st != NodeUp)
      may = true;
    else if (c->connstatus == TcpConn::connected && h->msg_type > MSGT_GETDATA)
      may = true;
    if (!may) {
      fail = true;
    } else if (c->connstatus == TcpConn::broken) {
      c->connstatus = TcpConn::init;
      c->err = E_OK;
      c->brokenReport = 0;
      c->wasBroken = 1;
    }
  }
  if (!fail && c->connstatus == TcpConn::init) {
    rc = c->make_connection(cc != nullptr ? cc->getTcpPort(node) : cfgValues.zvcTcpPort, deadline);
    if (rc != E_OK) {
      if ((flags & ZVC_FLAG_BEFORE_JOIN) &&
          (rc == 693 || rc == 719 || rc == 698 || rc == 694 || rc == 718 || rc == 699)) {
        c->end_use();
        c->connMutex.release();
        return rc;
      }
      fail = true;
    }
  }
  if (!fail) {
    LOGASSERT(c->connstatus != TcpConn::connecting);
    if (c->nodeChar.version < minVersion || c->nodeChar.version >= maxVersion) {
      c->end_use();
      c->connMutex.release();
      return E_VERSION;
    }
    rc = c->writev(pieces, nPieces, deadline);
    if (rc == E_OK) {
      c->nSent++;
    } else {
      LOGASSERT(c->connstatus == TcpConn::broken);
      fail = true;
    }
  }
  Errno result = E_OK;
  if (fail) result = c->failDeadline != 0 ? E_CONN_BROKEN : E_NODE_FAILED;
  c->end_use();
  c->connMutex.release();
  return result;
}

void TcpConn::dump() {
  ThMutexHolder h(&connMutex);
  char dest[IPADDR_STRLEN];
  const NodeInfo* ni = ccP != nullptr ? ccP->addr2NodeInfo(naddr()) : nullptr;
  IpAddr::tostring(peerIP != INADDR_NONE_IP ? peerIP : ni != nullptr ? ni->iaddr : peerIP, dest);
  int snd = -1, rcv = -1;
  socklen_t len = sizeof(int);
  if (tcSock < 0 || getsockopt(tcSock, SOL_SOCKET, SO_SNDBUF, &snd, &len) != 0) snd = -1;
  len = sizeof(int);
  if (tcSock < 0 || getsockopt(tcSock, SOL_SOCKET, SO_RCVBUF, &rcv, &len) != 0) rcv = -1;
  const char* os = nodeChar.osType == 0 ? "ULMO" : nodeChar.osType == 1 ? "Linux" : "unknown";
  consprintf(stdout, "  %2d %5d %-15s %-10s %3d %c %5d %6d %6d %6d %5d  %-5s/%c %7d %7d %6s\n",
             naddr().clusterIndex(), naddr().nodeNumber(), dest, status_id2name(connstatus), err,
             wasBroken ? '!' : '-', tcSock, int(nSent), int(nRecvd), nRetry, nodeChar.version, os,
             nodeChar.swap ? 'B' : 'L', snd, rcv, secure ? "true" : "false");
  if (failDeadline != 0) {
    time_t t = failDeadline;
    char when[32];
    ctime_r(&t, when);
    when[strcspn(when, "\n")] = 0;
    consprintf(stdout, "    failure notification deadline: %s = now + %d sec\n", when,
               int(failDeadline) - int(HiResTime::now().seconds));
  }
}

void TcpConn::dumpDetails() {
  ThMutexHolder h(&connMutex);
  tcp_info ti{};
  socklen_t len = sizeof ti;
  if (tcSock < 0 || getsockopt(tcSock, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) return;
  char text[64];
  static const char* const ca[] = {"open", "disorder", "cwr", "recovery", "loss"};
  consprintf(stdout, "  %s\n", toaddrnamestring(text));
  consprintf(stdout, "    state %u %s snd_wscale %u rcv_wscale %u rto %u ato %u \n", ti.tcpi_state,
             ti.tcpi_state == 1 ? "established" : "??", ti.tcpi_snd_wscale, ti.tcpi_rcv_wscale,
             ti.tcpi_rto, ti.tcpi_ato);
  consprintf(stdout, "    retransmits %u probes %u backoff %u options: %s%s%s%s\n",
             ti.tcpi_retransmits, ti.tcpi_probes, ti.tcpi_backoff,
             ti.tcpi_options & 1 ? "TSTAMP " : "", ti.tcpi_options & 2 ? "SACK " : "",
             ti.tcpi_options & 4 ? "WSCALE " : "", ti.tcpi_options & 8 ? "ECN " : "");
  consprintf(stdout, "    rtt %u rttvar %u snd_ssthresh %u snd_cwnd %u unacked %u\n", ti.tcpi_rtt,
             ti.tcpi_rttvar, ti.tcpi_snd_ssthresh, ti.tcpi_snd_cwnd, ti.tcpi_unacked);
  consprintf(stdout, "    snd_mss %u rcv_mss %u pmtu %u advmss %u rcv_ssthresh %u\n",
             ti.tcpi_snd_mss, ti.tcpi_rcv_mss, ti.tcpi_pmtu, ti.tcpi_advmss, ti.tcpi_rcv_ssthresh);
  consprintf(stdout, "    sacked %u lost %u retrans %u fackets %u reordering %u ca_state '%s'\n",
             ti.tcpi_sacked, ti.tcpi_lost, ti.tcpi_retrans, ti.tcpi_fackets, ti.tcpi_reordering,
             ti.tcpi_ca_state < 5 ? ca[ti.tcpi_ca_state] : "??");
}

namespace {

const char* refusalReason(int32_t status) {
  switch (status) {
    case CONN_VERSION:
      return "daemon versions were not compatible";
    case CONN_NOT_ALLOWED:
      return "remote connections are not allowed";
    case CONN_SEC_REQUIRED:
      return "security is required";
    case CONN_SEC_NOT_REQUIRED:
      return "security is not required";
    case CONN_NO_CLUSTER:
      return "cluster names do not match";
    default:
      return nullptr;
  }
}

void sendRaw(int sock, int32_t status) {
  ConnReply r;
  r.status = status;
  uint8_t out[CONN_REPLY_HDR_SIZE + CONN_NODE_REC_SIZE + CONN_VERSION_REC_SIZE];
  int n = encodeConnReply(r, out);
  ssize_t w = ::send(sock, out, size_t(n), MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)w;
}

// The socket's real peer is the claimed node: its daemon address or one of
// its extra addresses. A node may not speak for another.
bool peerMatchesNode(const NodeInfo* ni, IpAddr peer) {
  if (ni == nullptr) return false;
  if (ni->iaddr == peer) return true;
  for (int i = 0; i < ni->xcount && i < 8; i++)
    if (ni->xaddrs[i] == peer) return true;
  return false;
}

}  // namespace

void handleConnMsg(int sock, uint32_t serial, IpAddr peer, ZvcMsgHeader* hdr, MsgDataBuf* data,
                   Errno recvErr) {
  ActiveSocket* as = theReceiver->acquireSock(sock, serial);
  if (as == nullptr) return;
  ConnRequest req;
  Errno decodeErr = recvErr;
  if (decodeErr == E_OK)
    decodeErr =
        decodeConnRequest(reinterpret_cast<const uint8_t*>(data->dataP), int(hdr->msg_len), &req);
  const bool dummyNode = (req.flags & CONN_FLAG_DUMMY) != 0;
  const bool crossing = (req.flags & CONN_FLAG_REMOTE) != 0;
  ClusterConfiguration* local = ClusterConfiguration::findClusterByIndex(0);
  const uint64_t myClusterId = local != nullptr ? local->clusterId : 0;

  bool allowed;
  if (decodeErr != E_OK)
    allowed = false;
  else if (dummyNode)
    allowed = cfgValues.allowDummyConnections != 0;
  else if (req.clusterId == myClusterId)
    allowed = true;
  else
    allowed = cfgValues.allowRemoteConnections != 0;

  ClusterConfiguration* cc = nullptr;
  NodeAddr naddr = NODE_NONE;
  if (allowed) {
    if (dummyNode)
      cc = local;
    else if (req.clusterId != 0)
      cc = ClusterConfiguration::findClusterByID(req.clusterId);
    else if (local != nullptr && req.hasName && strcmp(req.clusterName, local->clusterName) == 0)
      cc = local;
    if (cc != nullptr) {
      naddr = cc->findIpAddr(req.from_addr);
      if (naddr == NODE_NONE && !crossing && cc == local) {
        cc->refresh_clustfile();
        naddr = cc->findIpAddr(req.from_addr);
      }
      if (naddr != NODE_NONE && !peerMatchesNode(cc->addr2NodeInfo(naddr), peer)) {
        TRACE(TRC_ZV, 1, 0x30210201u, req.from_addr.addr, peer.addr);
        naddr = NODE_NONE;
      }
    }
  }

  int32_t status = CONN_OK;
  if (decodeErr != E_OK || req.magic != ZVCOMM_MAGIC)
    status = CONN_BAD_REQUEST;
  else if (req.to_addr != llc_my_addr)
    status = CONN_WRONG_TARGET;
  else if (connVersionStatus(req.my_version, req.compat_version, req.max_version) != CONN_OK)
    status = CONN_VERSION;
  else if (!allowed)
    status = CONN_NOT_ALLOWED;
  else if (!crossing && naddr == NODE_NONE)
    status = CONN_NOT_IN_LIST;
  else if (req.clusterId != 0 && (req.gid[0] != 0 || req.gid[1] != 0) &&
           (cc == nullptr || cc->gid[0] != req.gid[0] || cc->gid[1] != req.gid[1]))
    status = CONN_WRONG_GID;
  else if (cc != nullptr && cc->authIsRequired() && !(req.flags & CONN_FLAG_AUTH) && !dummyNode)
    status = CONN_SEC_REQUIRED;
  else if (cc != nullptr && !cc->authIsRequired() && (req.flags & CONN_FLAG_AUTH))
    status = CONN_SEC_NOT_REQUIRED;
  else if (cc != nullptr && cc->quorumLossInProgress)
    status = CONN_QUORUM_LOSS;
  else if (cc == nullptr)
    status = CONN_NO_CLUSTER;

  Errno e = E_OK;
  bool linger = false;
  TcpConn* c = nullptr;
  bool setAccepting = false;
  if (status == CONN_OK && naddr == NODE_NONE) {
    // Foreign nodes are not kept yet: the socket goes without a reply.
    e = E_NOMEM;
  } else if (status != CONN_OK) {
    sendRaw(sock, status);
    linger = true;
    e = ZE_BADMSG;
  } else {
    if (req.my_version != ZVC_COMM_VERSION) TRACE(TRC_ZV, 2, 0x30210202u, uint32_t(req.my_version));
    e = theConnTab->acquireConn(cc, &naddr, true, &c);
    if (e != E_OK) c = nullptr;
  }
  if (c != nullptr) {
    bool completing = false;
    bool ourUse = false;
    if (c->accepting) {
      e = ZE_CONNRESET;
    } else {
      c->accepting = 1;
      setAccepting = true;
      c->dummy = dummyNode ? 1 : 0;
      if (dummyNode) c->wasBroken = 0;
    }
    if (e == E_OK && c->connstatus == TcpConn::connected && c->peerIncarnation != 0 &&
        c->peerIncarnation != req.incarnation)
      c->connShutdown(E_NODE_FAILED);
    if (e == E_OK &&
        (c->connstatus == TcpConn::connecting || c->connstatus == TcpConn::connected) &&
        hostOrder(llc_my_addr) < hostOrder(req.from_addr)) {
      sendRaw(sock, CONN_CROSSING);
      linger = true;
      e = ZE_INPROGRESS;
    } else if (e == E_OK && c->connstatus == TcpConn::connected) {
      e = ZE_CONNRESET;
    } else if (e == E_OK && c->connstatus == TcpConn::connecting) {
      while (c->in_conn) c->connCond.wait(5121, "wait for connect from other node");
      completing = c->connstatus == TcpConn::connecting;
    }
    if (e == E_OK && !completing) {
      if (c->connstatus == TcpConn::broken && c->failDeadline != 0) {
        sendRaw(sock, CONN_DEADLINE);
        linger = true;
        e = ZE_CANCELED;
      } else if (c->connstatus == TcpConn::connected || c->in_use) {
        e = ZE_CANCELED;
      } else {
        c->in_use = 1;
        ourUse = true;
      }
    }
    if (e == E_OK) {
      applyFormatWord(&c->nodeChar, req.my_version, req.format);
      LOGASSERT(c->tcSock == -1);
      c->tcSock = sock;
      c->peerIP = peer;
      c->wasBroken = c->connstatus == TcpConn::broken ? 1 : 0;
      c->connstatus = TcpConn::connected;
      c->err = E_OK;
      c->nRetry = 0;
      c->nRecvd = c->nSent = 0;
      c->announced = 0;
      c->authDone = 0;
      c->peerIncarnation = req.incarnation;
      theReceiver->makeReady(as, c);
      ConnReply rep;
      rep.status = CONN_OK;
      rep.format = connMyFormatWord();
      rep.clusterId = cc->clusterId;
      rep.gid[0] = cc->gid[0];
      rep.gid[1] = cc->gid[1];
      rep.incarnation = myDaemonIncarnation;
      uint8_t out[CONN_REPLY_HDR_SIZE + CONN_NODE_REC_SIZE + CONN_VERSION_REC_SIZE];
      int n = encodeConnReply(rep, out);
      // A failed write has broken the connection and handed the socket on.
      c->write(reinterpret_cast<char*>(out), n, nullptr);
    }
    if (completing && e == E_OK) c->connCond.broadcast(0);
    if (ourUse) c->end_use();
    if (setAccepting) c->accepting = 0;
    c->connMutex.release();
  }
  if (e != E_OK && theReceiver->shutSock(sock, linger) && e != ZE_INPROGRESS) {
    char text[IPADDR_STRLEN];
    IpAddr::tostring(req.from_addr, text);
    const char* why = refusalReason(status);
    if (why != nullptr)
      consprintf(stdout, "Kill accepted connection from %s because %s, err %d\n", text, why, e);
    else
      consprintf(stdout, "Kill accepted connection from %s, err %d\n%s\n", text, e, strerror(e));
    if (status == CONN_VERSION)
      printVersionLines(text, req.my_version, req.compat_version, req.max_version);
  }
  theReceiver->releaseSock(as);
}
