/*
 * Carries messages to other nodes over one TCP connection each, and handles the connection's use,
 * transfers, breakdown and dumps. llc_send_msg takes the connection, reserves it, connects or
 * reconnects if allowed, and writes the message. Methods ending in M run with connMutex held; the
 * transfer methods give it up during the I/O and afterwards check through transferEndM whether the
 * connection is still the same. A failed transfer goes to connShutdownM, which closes the socket
 * and may report the break to the node directory.
 */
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

#include "classes/basic/DumpOutput.h"
#include "classes/basic/EnumNames.h"
#include "classes/zvcomm/NodeDirectory.h"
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

constexpr uint32_t ELOG_NETWORK_ERROR = 0xE699CB8Au;

}  // namespace

TcpConn::TcpConn(NodeDirectory* cc, NodeAddr a)
    : connMutex(MutexNameTcpConn), ccP(cc), naddrCopy(a) {
  key = a;
  // Both conditions are tied to connMutex, so a wait on either gives up the lock that guards the
  // state waited for.
  connCond.init(&connMutex, CondvarNameTcpConnect);
  useCond.init(&connMutex, CondvarNameTcpUse);
  nodeChar.clusterIndex = cc != nullptr ? cc->clusterIndex : 0;
}

// Reserves the connection for one sender. connMutex alone is not enough, since writevM releases it
// while writing and another message could then land in the middle of this one. The loop tests
// again after a wakeup because another sender may have got in first.
void TcpConn::begin_useM() {
  while (in_use) useCond.wait(WaitExclusiveConnUse, "waiting for exclusive use of connection for sending msg");
  in_use = 1;
}

void TcpConn::end_useM() {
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
  // The last handler to finish wakes every waiter on connCond, as these may be waiting for
  // different things.
  if (--nHandlers == 0) connCond.broadcast(0);
  if (!mutexHeld) connMutex.release();
}

const char* TcpConn::status_id2name(int s) {
  static const char* const names[] = {"init", "connecting", "connected", "broken"};
  return s >= 0 && s <= broken ? names[s] : "???";
}

// buf must hold 64 bytes. The address comes from the connection itself if known, otherwise from
// the node directory.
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

// Marks the connection broken and keeps the first error, so later failures cannot hide the cause.
// Without a socket that is all; a repeated call therefore neither closes nor reports again.
void TcpConn::connShutdownM(Errno e) {
  connstatus = broken;
  if (err == E_OK) err = e;
  if (tcSock < 0) return;
  const bool notify = breakNotifiesM();
  sslConn = nullptr;
  // Nobody waits any more for an authentication that cannot end.
  if (ccP != nullptr && ccP->authIsRequired()) signalAuthCompleteM();
  int sock = tcSock;
  // Cleared before the socket is shut, so that a transfer still under way finds a different tcSock
  // in transferEndM and does not shut the connection down a second time.
  tcSock = -1;
  char text[64];
  if (theReceiver->shutSock(sock, false) && notify)
    consprintf(stdout, CatGets(5, 22, "Close connection to %s\n"), toaddrnamestring(text));
  if (theRcvPool != nullptr) theRcvPool->purgeQueuedMessages(this);
  // An unexpected error is fatal only while no failure deadline is set, that is, before a break
  // has been reported.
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
  reportBrokenM();
}

// A break is news only for a node still held to be up. After a reconnect to a failed node
// wasBroken is set, and a further break stays quiet. A true result also guarantees that ccP is not
// null, which reportBrokenM relies on.
bool TcpConn::breakNotifiesM() const {
  return ccP != nullptr && ccP->getNodeStatus(naddr()) == NodeUp && !wasBroken;
}

void TcpConn::reportBrokenM() {
  // Two lease durations plus 0 to 4 random seconds: with a lease of 30 the deadline lies 60 to 64
  // seconds ahead. A nonzero value also makes llc_send_msg answer E_CONN_BROKEN instead of
  // E_NODE_FAILED.
  failDeadline =
      HiResTime::now().seconds + 2 * uint32_t(ccP->leaseDuration) + uint32_t(random() % 5);
  brokenReport = 1;
  ccP->ConnectionBroke(naddr());
}

// Settles a transfer after connMutex is held again. If the connection still has the same socket,
// the transfer's own result counts, and an error shuts the connection down. If it was shut
// meanwhile, its recorded error wins even over a transfer that succeeded.
Errno TcpConn::transferEndM(Errno rc, int sock) {
  if ((connstatus == connecting || connstatus == connected) && tcSock == sock) {
    if (rc == E_OK) return E_OK;
    TRACE(TRC_ZV, 1, 0x30510501u, uint32_t(naddr()), uint32_t(rc));
    connShutdownM(rc);
  }
  if (err != E_OK) return err;
  return rc;
}

Errno TcpConn::readM(char* buf, int len, HiResTime* deadline) {
  if (!((connstatus == connecting || connstatus == connected) && tcSock >= 0)) return err;
  int sock = tcSock;
  ioCount++;
  connMutex.release();
  int got = Thread::read(sock, buf, len, deadline);
  // A short count means the stream ended early: 40 of 100 bytes gives E_CONNRESET. errno is read
  // before connMutex is acquired, which could change it.
  Errno rc = got == len ? E_OK : got < 0 ? (errno != 0 ? errno : E_CONNRESET) : E_CONNRESET;
  connMutex.acquire();
  ioCount--;
  return transferEndM(rc, sock);
}

Errno TcpConn::writeM(char* buf, int len, HiResTime* deadline) {
  if (!((connstatus == connecting || connstatus == connected) && tcSock >= 0)) return err;
  int sock = tcSock;
  ioCount++;
  connMutex.release();
  int retries = 0;
  int put = Thread::write(sock, buf, len, &retries, deadline);
  Errno rc = put == len ? E_OK : put < 0 ? (errno != 0 ? errno : E_CONNRESET) : E_CONNRESET;
  connMutex.acquire();
  nRetry += retries;
  ioCount--;
  return transferEndM(rc, sock);
}

Errno TcpConn::writevM(iovec* pieces, int n, HiResTime* deadline) {
  if (!((connstatus == connecting || connstatus == connected) && tcSock >= 0)) return err;
  int sock = tcSock;
  ioCount++;
  connMutex.release();
  // Counts writes by number of pieces, with 6 and more sharing the last slot, so 8 pieces count in
  // slot 6. The addition is atomic because connMutex is not held here.
  __atomic_fetch_add(&nTcpWrite[n < 6 ? n : 6], 1u, __ATOMIC_RELAXED);
  int retries = 0;
  Errno rc = Thread::writev(sock, pieces, n, &retries, deadline);
  connMutex.acquire();
  nRetry += retries;
  ioCount--;
  return transferEndM(rc, sock);
}

// The first piece must start with the message header. acquireConn hands the connection over with
// connMutex held, so every return after it has to end the use and release the mutex.
Errno llc_send_msg(NodeDirectory* cc, NodeAddr node, iovec* pieces, int nPieces,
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
  c->begin_useM();
  const uint32_t flags = zvcGetMsgHandlerFlags(h);
  bool fail = cc != nullptr && cc->quorumLossInProgress;
  if (!fail && (c->connstatus == TcpConn::broken || c->wasBroken)) {
    NodeStatus st = cc != nullptr ? cc->getNodeStatus(node) : NodeUnknown;
    bool may = false;
    // A broken or once broken connection serves two cases: messages flagged ZVC_FLAG_FAILED_OK
    // while the node is not up, and types above MSGT_GETDATA while it is connected.
    if ((flags & ZVC_FLAG_FAILED_OK) && st != NodeUp)
      may = true;
    else if (c->connstatus == TcpConn::connected && h->msg_type > MSGT_GETDATA)
      may = true;
    if (!may) {
      fail = true;
    } else if (c->connstatus == TcpConn::broken) {
      // Back to init, so the step below connects anew; wasBroken remembers that this is a
      // reconnect.
      c->connstatus = TcpConn::init;
      c->err = E_OK;
      c->brokenReport = 0;
      c->wasBroken = 1;
    }
  }
  if (!fail && c->connstatus == TcpConn::init) {
    rc = c->make_connectionM(cc != nullptr ? cc->getTcpPort(node) : cfgValues.zvcTcpPort, deadline);
    if (rc != E_OK) {
      // A sender that may run before the join gets the precise refusal; others see only the
      // general failure chosen at the end.
      if ((flags & ZVC_FLAG_BEFORE_JOIN) &&
          (rc == E_CONN_REFUSED || rc == E_CONN_NO_CLUSTER || rc == E_CONN_WRONG_GID ||
           rc == E_CONN_WRONG_TARGET || rc == E_CONN_DEADLINE || rc == E_CONN_QUORUM_LOSS)) {
        c->end_useM();
        c->connMutex.release();
        return rc;
      }
      fail = true;
    }
  }
  if (!fail) {
    LOGASSERT(c->connstatus != TcpConn::connecting);
    // The upper bound is exclusive: with 5 and 7, peers of version 5 and 6 are accepted.
    if (c->nodeChar.version < minVersion || c->nodeChar.version >= maxVersion) {
      c->end_useM();
      c->connMutex.release();
      return E_VERSION;
    }
    rc = c->writevM(pieces, nPieces, deadline);
    if (rc == E_OK) {
      c->nSent++;
    } else {
      // transferEndM breaks the connection on any write error, a missed deadline included, since a
      // partly written message would leave the stream out of step.
      LOGASSERT(c->connstatus == TcpConn::broken);
      fail = true;
    }
  }
  Errno result = E_OK;
  if (fail) result = c->failDeadline != 0 ? E_CONN_BROKEN : E_NODE_FAILED;
  c->end_useM();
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
  // getsockopt overwrites len, so it is set again for the second call.
  len = sizeof(int);
  if (tcSock < 0 || getsockopt(tcSock, SOL_SOCKET, SO_RCVBUF, &rcv, &len) != 0) rcv = -1;
  const char* os = nodeChar.osType == 0 ? "ULMO" : nodeChar.osType == 1 ? "Linux" : "unknown";
  dprintf("  %2d %5d %-15s %-10s %3d %c %5d %6d %6d %6d %5d  %-5s/%c %7d %7d %6s\n",
          naddr().clusterIndex(), naddr().nodeNumber(), dest, status_id2name(connstatus), err,
          wasBroken ? '!' : '-', tcSock, int(nSent), int(nRecvd), nRetry, nodeChar.version.load(), os,
          nodeChar.swap ? 'B' : 'L', snd, rcv, secure ? "true" : "false");
  if (failDeadline != 0) {
    time_t t = failDeadline;
    char when[32];
    ctime_r(&t, when);
    when[strcspn(when, "\n")] = 0;
    // Both times are converted to signed values first, so a deadline already past shows as
    // negative seconds.
    dprintf("    failure notification deadline: %s = now + %d sec\n", when,
            int(failDeadline) - int(HiResTime::now().seconds));
  }
}

void TcpConn::dumpDetails() {
  ThMutexHolder h(&connMutex);
  // Zeroed first, because a kernel that knows fewer fields fills only part of the structure.
  tcp_info ti{};
  socklen_t len = sizeof ti;
  if (tcSock < 0 || getsockopt(tcSock, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) return;
  char text[64];
  static const char* const ca[] = {"open", "disorder", "cwr", "recovery", "loss"};
  dprintf("  %s\n", toaddrnamestring(text));
  dprintf("    state %u %s snd_wscale %u rcv_wscale %u rto %u ato %u \n", ti.tcpi_state,
          ti.tcpi_state == 1 ? "established" : "??", ti.tcpi_snd_wscale, ti.tcpi_rcv_wscale,
          ti.tcpi_rto, ti.tcpi_ato);
  dprintf("    retransmits %u probes %u backoff %u options: %s%s%s%s\n", ti.tcpi_retransmits,
          ti.tcpi_probes, ti.tcpi_backoff, ti.tcpi_options & 1 ? "TSTAMP " : "",
          ti.tcpi_options & 2 ? "SACK " : "", ti.tcpi_options & 4 ? "WSCALE " : "",
          ti.tcpi_options & 8 ? "ECN " : "");
  dprintf("    rtt %u rttvar %u snd_ssthresh %u snd_cwnd %u unacked %u\n", ti.tcpi_rtt,
          ti.tcpi_rttvar, ti.tcpi_snd_ssthresh, ti.tcpi_snd_cwnd, ti.tcpi_unacked);
  dprintf("    snd_mss %u rcv_mss %u pmtu %u advmss %u rcv_ssthresh %u\n", ti.tcpi_snd_mss,
          ti.tcpi_rcv_mss, ti.tcpi_pmtu, ti.tcpi_advmss, ti.tcpi_rcv_ssthresh);
  dprintf("    sacked %u lost %u retrans %u fackets %u reordering %u ca_state '%s'\n",
          ti.tcpi_sacked, ti.tcpi_lost, ti.tcpi_retrans, ti.tcpi_fackets, ti.tcpi_reordering,
          ti.tcpi_ca_state < 5 ? ca[ti.tcpi_ca_state] : "??");
}

