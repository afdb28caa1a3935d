// The connect handshake of a connection, both sides. The connecting side
// runs on the thread that wants to send, in steps: choose the addresses,
// open the socket and connect, encode the request, exchange it for the
// reply, apply the reply. The accepting side runs on a receive worker:
// decode the request, check it against the table of statuses, then take the
// socket for the connection and answer. Every step that touches a
// connection runs with its "TcpConn" held and releases it only for socket
// I/O and waits.
//
// A connect attempt owns the socket it opened until the receiver takes it:
// whatever breaks the attempt, the attempt closes it, so that no failed
// handshake leaves a descriptor behind.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <memory>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/EnumNames.h"
#include "classes/zvcomm/NodeDirectory.h"
#include "classes/basic/Catalog.h"
#include "classes/basic/Console.h"
#include "classes/basic/Trace.h"
#include "classes/zvcomm/ActiveSocket.h"
#include "classes/zvcomm/ConnMsg.h"
#include "classes/zvcomm/LlcAddrs.h"
#include "classes/zvcomm/RcvMsg.h"
#include "classes/zvcomm/TcpConn.h"
#include "classes/zvcomm/TcpConnReceiver.h"
#include "logger/ErrorLog.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/threads/Thread.h"

namespace {

// Connect results a refusal of the accepting node gives; the sender's
// caller sees them as 693.

// The connecting node's result for a reply status. A status this system
// does not know comes from a peer that speaks another protocol: it is
// refused as incompatible, never taken for an error of this node.
Errno statusError(int32_t status, bool* refused) {
  static constexpr Errno errs[] = {
      E_OK,               E_CONN_INCOMPATIBLE, E_CONN_WRONG_TARGET, E_CONN_INCOMPATIBLE,
      E_OK,               E_CONN_NOT_IN_LIST,  E_CONN_DEADLINE,     E_SEC_CONFIG,
      E_SEC_CONFIG,       E_CONN_NO_CLUSTER,   E_CONN_WRONG_GID,    E_CONN_QUORUM_LOSS,
      E_SEC_CONFIG};
  static_assert(std::size(errs) == CONN_NOT_ALLOWED + 1);
  const bool known = status >= CONN_OK && status <= CONN_NOT_ALLOWED;
  *refused = !known || status == CONN_BAD_REQUEST || status == CONN_WRONG_TARGET ||
             status == CONN_VERSION || status == CONN_NOT_IN_LIST ||
             status == CONN_SEC_REQUIRED || status == CONN_SEC_NOT_REQUIRED ||
             status == CONN_NO_CLUSTER || status == CONN_WRONG_GID ||
             status == CONN_NOT_ALLOWED;
  return known ? errs[status] : E_CONN_INCOMPATIBLE;
}

void printVersionLines(const char* who, int32_t version, int32_t compat, int32_t maxV) {
  consprintf(stdout, "This node is at version [%d]. [%d]\n", ZVC_COMM_VERSION, ZVC_COMM_VERSION);
  consprintf(stdout, "  This node accepts minimum version [%d]. [%d]\n",
             COMPATIBLE_DAEMON_VERSION_NO, COMPATIBLE_DAEMON_VERSION_NO);
  consprintf(stdout, "Node %s is at version [%d]. [%d]\n", who, version, version);
  consprintf(stdout, "  Node %s accepts minimum version [%d]. [%d]\n", who, compat, compat);
  if (maxV != 0 && maxV != MAX_COMPATIBLE_DAEMON_VERSION_NO)
    consprintf(stdout, "  Node %s accepts maximum version [%d]. [%d]\n", who, maxV, maxV);
  // Each rule of the version window the peer breaks, in this order.
  const struct {
    bool applies;
    int number;
    const char* text;
    int32_t theirs, ours;
  } lines[] = {
      {maxV != 0 && maxV < ZVC_COMM_VERSION, 2,
       "Node %s is incompatible because its maximum compatible version (%s) is less than the "
       "version of this node (%s). [%d/%d]\n",
       maxV, ZVC_COMM_VERSION},
      {compat > ZVC_COMM_VERSION, 3,
       "Node %s is incompatible because its minimum compatible version (%s) is greater than "
       "the version of this node (%s). [%d/%d]\n",
       compat, ZVC_COMM_VERSION},
      {version < COMPATIBLE_DAEMON_VERSION_NO, 4,
       "Node %s is incompatible because its version (%s) is less than the minimum compatible "
       "version of this node (%s). [%d/%d]\n",
       version, COMPATIBLE_DAEMON_VERSION_NO},
      {version > MAX_COMPATIBLE_DAEMON_VERSION_NO, 5,
       "Node %s is incompatible because its version (%s) is greater than the maximum "
       "compatible version of this node (%s). [%d/%d]\n",
       version, MAX_COMPATIBLE_DAEMON_VERSION_NO},
  };
  for (const auto& l : lines)
    if (l.applies) consprintf(stderr, CatGets(5, l.number, l.text), who, "", "", l.theirs, l.ours);
}

void incompatibleLine(int32_t peerVersion) {
  consprintf(stderr, "Incompatible daemon version. My version = %d, repl.my_version = %d\n",
             ZVC_COMM_VERSION, peerVersion);
}

}  // namespace

TcpConn::Target TcpConn::pickTargetM() {
  NodeInfo* ni = ccP != nullptr ? ccP->addr2NodeInfo(naddr()) : nullptr;
  Target t{llc_my_addr, INADDR_NONE_IP, INADDR_NONE_IP,
           ccP == nullptr || ccP->clusterIndex != 0 || ni == nullptr};
  if (ni != nullptr) {
    t.primary = ni->iaddr;
    IpAddr xaddrs[MAX_XADDRS];
    const int nX = ni->copyXAddrs(xaddrs);
    LlcDestNode d{ni->iaddr, xaddrs, nX, !t.crossing, ccP->clusterName};
    llc_pick_dest_addr(d, &t.local, &t.remote);
  }
  return t;
}

// The socket with its options, bound to the chosen local address, and the
// TCP connect. The socket is the attempt's from its creation on.
Errno TcpConn::openSocketM(const Target& t, int port, HiResTime* deadline) {
  int sock = Thread::socket(AF_INET, SOCK_STREAM, 0);
  if (sock < 0) {
    // Out of descriptors is this node's trouble, not the peer's: the
    // attempt fails and the daemon goes on.
    Errno e = errno;
    consprintf(stderr, "Socket creation failed: %s\n", strerror(e));
    return e;
  }
  attemptSock_ = sock;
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
  if (t.local != INADDR_NONE_IP && t.local != 0) {
    sockaddr_in la{};
    la.sin_family = AF_INET;
    la.sin_addr.s_addr = t.local.addr;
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
  ra.sin_port = toBE16(static_cast<uint16_t>(port));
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
    rc = E_CONNRESET;
  }
  return rc;
}

int TcpConn::encodeRequestM(const Target& t, uint8_t* out) const {
  ConnRequest req;
  req.from_addr = llc_my_addr;
  req.to_addr = t.primary;
  req.flags = (t.crossing ? uint32_t(CONN_FLAG_REMOTE) : 0u) |
              (ccP != nullptr && ccP->authIsRequired() ? uint32_t(CONN_FLAG_AUTH) : 0u);
  req.format = connMyFormatWord();
  req.clusterId = ccP != nullptr ? ccP->clusterId : 0;
  if (ccP != nullptr) ccP->groupId(req.gid);
  req.incarnation = myDaemonIncarnation;
  if (req.clusterId == 0) {
    req.hasName = true;
    if (ccP != nullptr) snprintf(req.clusterName, sizeof req.clusterName, "%s", ccP->clusterName);
  }
  return encodeConnRequest(req, out);
}

// Writes the request and reads the reply: its header and every extension
// record it announces. A peer's lengths never stop this daemon: an
// oversized or impossible record refuses the connection instead.
Errno TcpConn::exchangeM(const uint8_t* req, int len, HiResTime* deadline, ConnReply* rep,
                         bool* sawNode, bool* refused) {
  Errno rc = writeM(reinterpret_cast<char*>(const_cast<uint8_t*>(req)), len, deadline);
  if (rc != E_OK) return rc;
  // Without a deadline of the caller's the reply still has connectTimeout.
  HiResTime handshakeLimit(static_cast<unsigned>(connectTimeout), 0u);
  if (deadline == nullptr) deadline = &handshakeLimit;
  uint8_t head[CONN_REPLY_HDR_SIZE];
  ioThread = Thread::currentThP();
  rc = readM(reinterpret_cast<char*>(head), sizeof head, deadline);
  decodeConnReplyHeader(head, rep);
  *sawNode = false;
  uint32_t recLen = rc == E_OK ? rep->ext_len : 0;
  uint32_t total = 0;
  while (rc == E_OK && recLen != 0) {
    total += recLen;
    if (recLen > MAX_MSG_LEN || total > MAX_MSG_LEN) {
      rc = E_MSGSIZE;
      break;
    }
    if (recLen < uint32_t(CONN_REC_HDR_SIZE)) {
      rc = E_BADMSG;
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
      rc = readM(reinterpret_cast<char*>(rec.get() + have), int(room - have), deadline);
      if (rc == E_OK) have = room;
    }
    if (rc != E_OK) break;
    if (getBE32(rec.get()) == CONN_EXT_NODE) *sawNode = true;
    rc = decodeConnReplyRecord(rec.get(), int(recLen), rep, &recLen);
  }
  ioThread = nullptr;
  if (rc == E_MSGSIZE || rc == E_BADMSG) *refused = true;
  return rc;
}

// Status 4: this node's attempt gives way to the peer's connection. The
// handler that takes the peer's socket marks the connection connected
// before the peer has authenticated, and lets go of connMutex while it waits
// for that: the wait lasts until the handler is done, so that nothing is
// sent to a peer that has not proved its key. The handler's own wait is
// bounded, and it wakes this one when it ends.
Errno TcpConn::awaitCrossingM() {
  ::shutdown(attemptSock_, SHUT_RDWR);
  ::close(attemptSock_);
  attemptSock_ = -1;
  tcSock = -1;
  in_conn = 0;
  connCond.broadcast(0);
  HiResTime left(static_cast<unsigned>(connectTimeout), 0u);
  for (;;) {
    if (accepting) {
      connCond.wait(WaitConnectFromOtherNode, "wait for connect from other node");
      continue;
    }
    if (connstatus != connecting) break;
    if ((connCond.waitTimed(WaitConnectFromOtherNode, "wait for connect from other node", &left) == E_TIMEDOUT ||
         left == 0u) &&
        connstatus == connecting && !accepting) {
      // The peer's connection never came (this node may have refused it):
      // without a socket the break would go unreported, and the connection
      // would stay unusable while the node is up.
      const bool notify = breakNotifiesM();
      connShutdownM(E_TIMEDOUT);
      if (notify && !dummy && failDeadline == 0) reportBrokenM();
      return E_TIMEDOUT;
    }
  }
  return connstatus == connected ? E_OK : (err != E_OK ? err : E_NODE_FAILED);
}

Errno TcpConn::applyReplyM(const ConnReply& rep, bool sawNode, bool* refused,
                           HiResTime* deadline) {
  char text[64];
  if (rep.status == CONN_OK) {
    if (rep.magic != ZVCOMM_MAGIC || rep.my_version < COMPATIBLE_DAEMON_VERSION_NO ||
        rep.my_version > MAX_COMPATIBLE_DAEMON_VERSION_NO) {
      incompatibleLine(rep.my_version);
      *refused = true;
      return E_CONN_INCOMPATIBLE;
    }
    if (sawNode)
      applyFormatWord(&nodeChar, rep.my_version, rep.format);
    else
      nodeChar.version = rep.my_version;
    if (ccP != nullptr && ccP->authIsRequired()) {
      Errno rc = authenticateM(deadline);
      if (rc != E_OK) return rc;
    }
    consprintf(stdout, CatGets(5, 19, "Connected to %s\n"), toaddrnamestring(text));
    connstatus = connected;
    nSent = nRecvd = 0;
    nRetry = 0;
    announced = 0;
    peerIncarnation = rep.incarnation;
    theReceiver->receiverThreadWait();
    Errno rc = theReceiver->addConn(attemptSock_, peerIP, this, 0);
    if (rc != E_OK) {
      connstatus = connecting;
      return rc;
    }
    const int sock = attemptSock_;
    attemptSock_ = -1;  // the receiver's from now on
    theReceiver->enableConn(sock);
    return E_OK;
  }
  if (rep.status == CONN_CROSSING) return awaitCrossingM();
  Errno e = statusError(rep.status, refused);
  if (rep.status == CONN_BAD_REQUEST || rep.status == CONN_VERSION ||
      e == E_CONN_INCOMPATIBLE) {
    incompatibleLine(rep.my_version);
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

// One attempt: the socket, the TCP connect, the request and the reply.
Errno TcpConn::connectAttemptM(int port, HiResTime* deadline, bool* refused) {
  *refused = false;
  const Target t = pickTargetM();
  peerIP = t.remote;
  Errno rc = openSocketM(t, port, deadline);
  if (rc != E_OK) return rc;
  if (connstatus != connecting) {
    LOGASSERT(err != E_OK);
    return err;
  }
  nSent = nRecvd = 0;
  nRetry = 0;
  if (t.crossing && !cfgValues.allowRemoteConnections) {
    consprintf(stderr, "Remote mounts are not enabled within this cluster.\n");
    return E_SEC_CONFIG;
  }
  uint8_t out[CONN_REQ_FIXED_SIZE + CONN_NODE_REC_SIZE + CONN_VERSION_REC_SIZE +
              CONN_NAME_REC_BASE + CONN_MAX_NAME];
  const int len = encodeRequestM(t, out);
  ConnReply rep;
  bool sawNode = false;
  rc = exchangeM(out, len, deadline, &rep, &sawNode, refused);
  if (rc != E_OK) return rc;
  return applyReplyM(rep, sawNode, refused, deadline);
}

// The end of an attempt: a failed one breaks the connection and closes the
// attempt's socket, whoever broke the connection first.
void TcpConn::endAttemptM(Errno rc) {
  if (rc != E_OK) {
    connShutdownM(rc);
    if (attemptSock_ >= 0) ::close(attemptSock_);
    if (ccP == nullptr || ccP->getNodeStatus(naddr()) != NodeUp) failDeadline = 0;
  }
  attemptSock_ = -1;
  if (in_conn) {
    in_conn = 0;
    connCond.broadcast(0);
  }
}

Errno TcpConn::make_connectionM(int port, HiResTime* deadline) {
  LOGASSERT(connstatus == init);
  LOGASSERT(in_use);
  LOGASSERT(!in_conn);
  char text[64];
  for (int attempt = 0;; attempt++) {
    connstatus = connecting;
    in_conn = 1;
    bool refused = false;
    Errno rc = connectAttemptM(port, deadline, &refused);
    const bool inConnAtEnd = in_conn != 0;
    endAttemptM(rc);
    if (rc == E_OK) return E_OK;
    const bool up = ccP != nullptr && ccP->getNodeStatus(naddr()) == NodeUp;
    if (rc != E_NODE_FAILED && !refused && tcSock < 0 && inConnAtEnd && attempt == 0 && up) {
      connstatus = init;
      err = E_OK;
      failDeadline = 0;
      consprintf(stdout, "Retry connection to %s\n", toaddrnamestring(text));
      continue;
    }
    if (rc == E_CONN_WRONG_TARGET || rc == E_CONN_NOT_IN_LIST || rc == E_CONN_INCOMPATIBLE ||
        rc == E_SEC_CONFIG || rc == E_SEC_HANDSHAKE || rc == E_SEC_NOT_AUTHORIZED)
      return E_CONN_REFUSED;
    return rc;
  }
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
  IpAddr xaddrs[MAX_XADDRS];
  const int nX = ni->copyXAddrs(xaddrs);
  for (int i = 0; i < nX; i++)
    if (xaddrs[i] == peer) return true;
  return false;
}

// What the accepting node makes of a request: the configuration and node
// it names, and the first status of the table that applies.
struct ConnCheck {
  NodeDirectory* cc = nullptr;
  NodeAddr naddr = NODE_NONE;
  int32_t status = CONN_OK;
  // The request claims an address that is not the socket's: it never
  // speaks for that node, crossing clusters or not.
  bool spoofed = false;
};

ConnCheck checkConnRequest(const ConnRequest& req, Errno decodeErr, IpAddr peer) {
  ConnCheck k;
  const bool dummyNode = (req.flags & CONN_FLAG_DUMMY) != 0;
  const bool crossing = (req.flags & CONN_FLAG_REMOTE) != 0;
  NodeDirectory* local = NodeDirectory::findClusterByIndex(0);
  // A node without its node list knows neither its own address nor its
  // cluster's id: every node of its cluster is one it does not know.
  const bool haveNodeList = local != nullptr;
  const uint64_t myClusterId = haveNodeList ? local->clusterId : 0;

  bool allowed;
  if (decodeErr != E_OK)
    allowed = false;
  else if (dummyNode)
    // A dummy node is of the local cluster: one that claims to cross
    // clusters as well would be recorded as a foreign node.
    allowed = cfgValues.allowDummyConnections != 0 && !crossing;
  else if (crossing)
    // A node of another cluster, whatever cluster id it sends: only a node
    // that allows remote connections takes it.
    allowed = cfgValues.allowRemoteConnections != 0;
  else if (req.clusterId == myClusterId || !haveNodeList)
    allowed = true;
  else
    allowed = cfgValues.allowRemoteConnections != 0;

  if (allowed && haveNodeList) {
    if (dummyNode)
      k.cc = local;
    else if (req.clusterId != 0)
      k.cc = NodeDirectory::findClusterByID(req.clusterId);
    else if (req.hasName && strcmp(req.clusterName, local->clusterName) == 0)
      k.cc = local;
    if (k.cc != nullptr) {
      k.naddr = k.cc->findIpAddr(req.from_addr);
      // Only a request from the address it claims may make the list be
      // read again.
      if (k.naddr == NODE_NONE && !crossing && k.cc == local && req.from_addr == peer) {
        k.cc->rereadForUnknownPeer();
        k.naddr = k.cc->findIpAddr(req.from_addr);
      }
      if (k.naddr != NODE_NONE && !peerMatchesNode(k.cc->addr2NodeInfo(k.naddr), peer)) {
        TRACE(TRC_ZV, 1, 0x30210201u, req.from_addr.addr, peer.addr);
        k.naddr = NODE_NONE;
        k.spoofed = true;
      }
      // A node of another cluster is recorded by the address it speaks from.
      if (k.naddr == NODE_NONE && crossing && req.from_addr != peer) k.spoofed = true;
    }
  }

  NodeDirectory* cc = k.cc;
  uint32_t ourGid[2] = {};
  if (cc != nullptr) cc->groupId(ourGid);
  if (decodeErr != E_OK || req.magic != ZVCOMM_MAGIC)
    k.status = CONN_BAD_REQUEST;
  else if (haveNodeList && req.to_addr != llc_my_addr)
    k.status = CONN_WRONG_TARGET;
  else if (connVersionStatus(req.my_version, req.compat_version, req.max_version) != CONN_OK)
    k.status = CONN_VERSION;
  else if (!allowed)
    k.status = CONN_NOT_ALLOWED;
  else if ((!crossing || k.spoofed) && k.naddr == NODE_NONE)
    k.status = CONN_NOT_IN_LIST;
  else if (req.clusterId != 0 && (req.gid[0] != 0 || req.gid[1] != 0) &&
           (cc == nullptr || ((ourGid[0] != 0 || ourGid[1] != 0) &&
                              (ourGid[0] != req.gid[0] || ourGid[1] != req.gid[1]))))
    // A node in no group yet (its join not committed here) takes the
    // group's members: theirs is the group it is joining. Without a group
    // of its own there is none for the request to differ from.
    k.status = CONN_WRONG_GID;
  else if (cc != nullptr && cc->authIsRequired() && !(req.flags & CONN_FLAG_AUTH))
    // A dummy node proves its key like any other: the connection it gets
    // is the listed node's own.
    k.status = CONN_SEC_REQUIRED;
  else if (cc != nullptr && !cc->authIsRequired() && (req.flags & CONN_FLAG_AUTH))
    k.status = CONN_SEC_NOT_REQUIRED;
  else if (cc != nullptr && cc->quorumLossInProgress)
    k.status = CONN_QUORUM_LOSS;
  else if (cc == nullptr)
    k.status = CONN_NO_CLUSTER;
  return k;
}

}  // namespace

// Step 11: the accepted socket becomes the connection's.
void TcpConn::bindAcceptedM(ActiveSocket* as, int sock, IpAddr peer, const ConnRequest& req) {
  applyFormatWord(&nodeChar, req.my_version, req.format);
  LOGASSERT(tcSock == -1);
  tcSock = sock;
  peerIP = peer;
  wasBroken = connstatus == broken ? 1 : 0;
  connstatus = connected;
  err = E_OK;
  nRetry = 0;
  nRecvd = nSent = 0;
  announced = 0;
  authDone = 0;
  peerIncarnation = req.incarnation;
  theReceiver->makeReady(as, this);
}

// Step 12: the success reply. A failed write has broken the connection and
// handed the socket on.
Errno TcpConn::replyAcceptedM() {
  ConnReply rep;
  rep.status = CONN_OK;
  rep.format = connMyFormatWord();
  rep.clusterId = ccP->clusterId;
  ccP->groupId(rep.gid);
  rep.incarnation = myDaemonIncarnation;
  uint8_t out[CONN_REPLY_HDR_SIZE + CONN_NODE_REC_SIZE + CONN_VERSION_REC_SIZE];
  const int n = encodeConnReply(rep, out);
  writeM(reinterpret_cast<char*>(out), n, nullptr);
  return E_OK;
}

// Steps 7 to 14 on this connection; the error kills the accepted socket.
Errno TcpConn::acceptM(ActiveSocket* as, int sock, IpAddr peer, const ConnRequest& req,
                       bool* linger, bool* onTrial) {
  if (accepting) {  // another handler takes a socket for it
    *onTrial = false;
    return E_CONNRESET;
  }
  // The record this request was found by went meanwhile (a node on trial
  // that failed): nothing may connect to its address any more.
  const NodeInfo* ni = ccP->addr2NodeInfo(naddr());
  if (ni == nullptr || ni->iaddr != req.from_addr) {
    *onTrial = false;
    return E_CONNRESET;
  }
  accepting = 1;
  const bool dummyNode = (req.flags & CONN_FLAG_DUMMY) != 0;
  dummy = dummyNode ? 1 : 0;
  if (dummyNode) wasBroken = 0;
  Errno e = E_OK;
  bool completing = false;
  bool ourUse = false;
  // A request of another incarnation does not shut a live connection: any
  // process on the node's host may send one, and nothing has proven it the
  // node's daemon yet. A daemon that restarted left its old connection
  // dead, which breaks by itself; its requests get through then.
  if (connstatus == connected && peerIncarnation != 0 && peerIncarnation != req.incarnation) {
    TRACE(TRC_ZV, 2, 0x30210203u, uint32_t(naddr()), req.incarnation);
    e = E_CONNRESET;
  } else if ((connstatus == connecting || connstatus == connected) &&
             llc_my_addr.hostOrder() < req.from_addr.hostOrder()) {
    sendRaw(sock, CONN_CROSSING);
    *linger = true;
    e = E_INPROGRESS;
  } else if (connstatus == connected) {
    e = E_CONNRESET;
  } else if (connstatus == connecting) {
    while (in_conn) connCond.wait(WaitConnectFromOtherNode, "wait for connect from other node");
    completing = connstatus == connecting;
  }
  if (e == E_OK && !completing) {
    if (connstatus == broken && failDeadline != 0) {
      sendRaw(sock, CONN_DEADLINE);
      *linger = true;
      e = E_CANCELED;
    } else if (connstatus == connected || in_use) {
      e = E_CANCELED;
    } else {
      in_use = 1;
      ourUse = true;
    }
  }
  if (e == E_OK) {
    bindAcceptedM(as, sock, peer, req);
    replyAcceptedM();
    if (ccP->authIsRequired()) {
      connMutex.release();
      if (const int hold = llcAcceptHold.load(); hold > 0)
        Thread::delayFor(HiResTime(unsigned(hold), 0u), 0, "accept held for a test");
      waitForAuthComplete();
      connMutex.acquire();
    }
  }
  if (ourUse) end_useM();
  if (*onTrial) return e;
  accepting = 0;
  // A connecting thread that gave way waits for this handler to end.
  connCond.broadcast(0);
  return e;
}

namespace {

// Handlers that wait for the authentication of a node their own request
// recorded. A stranger may send such requests from as many addresses as it
// has and never start TLS: these hold no more than half of the receive
// workers, so the others go on serving the nodes that are known.
std::atomic<int> unprovenWaits{0};

struct UnprovenSlot {
  bool held = false;
  bool refused = false;
  bool recorded = false;
  // Without authentication the handler does not wait: nothing to bound.
  bool take(bool authenticates) {
    if (!authenticates) return true;
    const int limit = std::max(1, cfgValues.zvcWorkerPool.load() / 2);
    if (unprovenWaits.fetch_add(1) >= limit) {
      unprovenWaits.fetch_sub(1);
      refused = true;
      return false;
    }
    held = true;
    return true;
  }
  ~UnprovenSlot() {
    if (held) unprovenWaits.fetch_sub(1);
  }
};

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

  ConnCheck k = checkConnRequest(req, decodeErr, peer);
  // A node of another cluster that nobody knows yet is recorded for its
  // connection; until its peer has authenticated, the record is on trial.
  UnprovenSlot trial;
  if (k.status == CONN_OK && k.naddr == NODE_NONE && (req.flags & CONN_FLAG_REMOTE) &&
      k.cc != nullptr && trial.take(k.cc->authIsRequired()) &&
      k.cc->addForeignNode(req.from_addr, cfgValues.zvcTcpPort, 0, 0, nullptr) == E_OK) {
    k.naddr = k.cc->findIpAddr(req.from_addr);
    trial.recorded = k.naddr != NODE_NONE;
  }

  Errno e = E_OK;
  bool linger = false;
  if (k.status == CONN_OK && k.naddr == NODE_NONE) {
    // A node that could not be recorded, or one too many on trial: the
    // socket goes without a reply.
    e = trial.refused ? E_AGAIN : E_NOMEM;
  } else if (k.status != CONN_OK) {
    sendRaw(sock, k.status);
    linger = true;
    e = E_BADMSG;
  } else {
    if (req.my_version != ZVC_COMM_VERSION) TRACE(TRC_ZV, 2, 0x30210202u, uint32_t(req.my_version));
    NodeAddr naddr = k.naddr;
    TcpConn* c = nullptr;
    e = theConnTab->acquireConn(k.cc, &naddr, true, &c);
    if (e == E_OK) {
      bool onTrial = trial.recorded;
      e = c->acceptM(as, sock, peer, req, &linger, &onTrial);
      const bool proven = e == E_OK && c->connstatus == TcpConn::connected;
      c->connMutex.release();
      if (onTrial) {
        // Still `accepting`: no other request takes the connection before
        // the record of a node that did not authenticate is gone.
        if (!proven) k.cc->dropUnprovenNode(naddr, req.from_addr);
        ThMutexHolder h(&c->connMutex);
        c->accepting = 0;
        c->connCond.broadcast(0);
      }
    } else if (trial.recorded) {
      k.cc->dropUnprovenNode(naddr, req.from_addr);
    }
  }
  // A refusal is this handler's own and always logged, even when the peer
  // closed on reading the reply before the socket was shut here.
  const bool shutHere = e != E_OK && theReceiver->shutSock(sock, linger);
  if (e != E_OK && e != E_INPROGRESS && (shutHere || k.status != CONN_OK)) {
    char text[IPADDR_STRLEN];
    IpAddr::tostring(req.from_addr, text);
    const char* why = refusalReason(k.status);
    if (why != nullptr)
      consprintf(stdout, "Kill accepted connection from %s because %s, err %d\n", text, why, e);
    else
      consprintf(stdout, "Kill accepted connection from %s, err %d\n%s\n", text, e, strerror(e));
    if (k.status == CONN_VERSION)
      printVersionLines(text, req.my_version, req.compat_version, req.max_version);
  }
  theReceiver->releaseSock(as);
}
