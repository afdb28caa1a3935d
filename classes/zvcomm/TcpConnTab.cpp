// The transport's table of connections. Lock order: CommLocks.h.

#include "classes/basic/ByteOrder.h"
#include "classes/basic/DumpOutput.h"
#include "classes/zvcomm/TcpConn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "classes/basic/Console.h"
#include "classes/basic/EnumNames.h"
#include "classes/basic/Trace.h"
#include "classes/zvcomm/LlcAddrs.h"
#include "classes/zvcomm/NodeDirectory.h"
#include "classes/zvcomm/RcvPool.h"
#include "classes/zvcomm/RpcContext.h"
#include "classes/zvcomm/TcpConnReceiver.h"
#include "logger/ErrorLog.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/threads/Thread.h"

// Keeps the daemon's connections to other nodes in a hash table keyed by node address, accepts new
// sockets on a listening thread, and offers the llc_ functions through which the rest of the
// program reaches that table. llc_initialize builds the receiver, the table and the worker pool.
// llc_complete_init must follow it, since only then is the port bound and are the threads started.
// An accepted socket goes to the receiver with no connection attached. The table's tabMutex is
// taken before a connection's connMutex, and acquireConn hands its caller a connection whose
// connMutex is still held.
TcpConnTab* theConnTab = nullptr;
TcpConnReceiver* theReceiver = nullptr;
RcvPool* theRcvPool = nullptr;
uint32_t myDaemonIncarnation = 0;
std::atomic<int> connectTimeout{60};
std::atomic<int> llcMaxUnauthenticated{64};
std::atomic<int> llcAcceptHold{0};
// Indexed from 1 to 6 by zvcDump, which neither adds nor prints element 0.
uint32_t nTcpWrite[7];
RankedMutex<RankAuth> authMutexStorage;
// Bound to authMutexStorage in llc_initialize, so both must be initialised there, the mutex first,
// before a thread uses either.
StaticThCond authCondStorage;

namespace {


// The process ends inside logShutdownCalled. The reason is set beforehand so that it is already in
// place when the shutdown is logged.
[[noreturn]] void fatalStop(Errno rc, const char* reason) {
  DumpBannerSetFirst(reason);
  logShutdownCalled(ELOG_FLAG_FAILURE, __FILE__, __LINE__, rc, 0, 0);
}

void listenBody(void* parm) { static_cast<TcpConnTab*>(parm)->listen_accept(); }

void setBufferSizes(int sock) {
  // Zero leaves the kernel's own size in force. A failing setsockopt is ignored, because the
  // socket works with the default buffers too.
  if (cfgValues.socketRcvBufferSize != 0)
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &cfgValues.socketRcvBufferSize, sizeof(int));
  if (cfgValues.socketSndBufferSize != 0)
    setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &cfgValues.socketSndBufferSize, sizeof(int));
}

}  // namespace

// Called through a pointer, so another handler can be put in its place. The pointer's type does
// not carry the noreturn promise of fatalStop.
void (*llcFatalStopP)(Errno rc, const char* reason) = fatalStop;

bool llcIsExpectedError(Errno e) {
  // 74 and 90 are what a peer's bad frame gives: that peer's connection
  // breaks, but outside input never stops the daemon. 99: the local address
  // a connection was to leave from went away, which is no worse than an
  // unreachable network (101).
  static const Errno expected[] = {0,   32,  74,  90,  99,  100, 101, 102, 104, 110, 111, 112,
                                   113, 233, 673, 694, 698, 699, 703, 717, 718, 719, 720, 726,
                                   727, 729};
  // Zero is in the list, so success counts as expected and a caller need not test for it first.
  for (Errno x : expected)
    if (x == e) return true;
  return false;
}

TcpConnTab::TcpConnTab(Errno& err) : table(256, &err), tabMutex(MutexNameTcpConnTab) {
  // The table reports a failed allocation through err. No socket is opened in that case, and
  // listenSock is not set here.
  if (err != E_OK) return;
  listenSock = Thread::socket(AF_INET, SOCK_STREAM, 0);
  if (listenSock < 0) {
    err = errno;
    return;
  }
  int on = 1;
  ::linger l{1, 0};
  // SO_REUSEADDR lets a restarted daemon bind the port while old connections linger in TIME_WAIT.
  // Linger on with a time of zero makes a close reset the connection at once instead of waiting
  // for unsent data.
  if (setsockopt(listenSock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      setsockopt(listenSock, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) {
    err = errno;
    return;
  }
  // Done before listen, because accepted sockets inherit the sizes and TCP settles its window
  // scale during the handshake.
  setBufferSizes(listenSock);
  Thread::cede(0, "ceded processor");
}

// Binds, listens and starts the accepting thread, in that order, so the thread never sees a socket
// that is not listening. The port is converted to network order here, while llc_my_addr.addr is
// used as it stands.
Errno TcpConnTab::completeInit() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = toBE16(static_cast<uint16_t>(cfgValues.zvcTcpPort));
  a.sin_addr.s_addr = cfgValues.listenOnAllInterfaces ? toBE32(INADDR_ANY) : llc_my_addr.addr;
  if (bind(listenSock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return errno;
  if (listen(listenSock, 128) != 0) return errno;
  listenThread = newThread(ThNameTcpConnTabListen, listenBody, this, ThPoolDaemonStartup);
  return listenThread != nullptr ? E_OK : E_NOMEM;
}

// On E_OK the connection is returned with its connMutex held, and the caller must release it. On
// an error connP is not written and no lock stays held. naddr may be rewritten, so the caller
// should go on with the value it finds there afterwards.
Errno TcpConnTab::acquireConn(NodeDirectory* cc, NodeAddr* naddr, bool create,
                              TcpConn** connP) {
  ThMutexHolder h(&tabMutex);
  LOGASSERT(!naddr->isSpecial());
  TcpConn* c = static_cast<TcpConn*>(table.find(*naddr));
  // A provisional address may belong to a node that has since got its permanent one. The lookup is
  // then repeated under the permanent address, which keeps one node from getting two connections.
  if (c == nullptr && naddr->isProvisional() && cc != nullptr) {
    NodeInfo* ni = cc->addr2NodeInfo(*naddr);
    if (ni != nullptr && !ni->naddr.isProvisional()) {
      *naddr = ni->naddr;
      c = static_cast<TcpConn*>(table.find(*naddr));
    }
  }
  if (c == nullptr) {
    if (!create) return E_NOENT;
    c = new (std::nothrow) TcpConn(cc, *naddr);
    if (c == nullptr) return E_NOMEM;
    NodeStatus st = cc != nullptr ? cc->getNodeStatus(*naddr) : NodeUnknown;
    // A connection created for a node already known to be down starts out broken, so a sender gets
    // E_NODE_FAILED and does not try to connect.
    if (st == NodeDown || st == NodeFailed) {
      c->connstatus = TcpConn::broken;
      c->err = E_NODE_FAILED;
    }
    // Also true for NodeUnknown, which is the status assumed when there is no directory.
    c->wasBroken = st != NodeUp;
    table.insert(c);
  }
  // Taken while tabMutex is still held, so changeAddr cannot move the entry between the lookup and
  // the lock.
  c->connMutex.acquire();
  LOGASSERT(c->ccP == cc);
  *connP = c;
  return E_OK;
}

void TcpConnTab::changeAddr(NodeAddr oldA, NodeAddr newA) {
  ThMutexHolder h(&tabMutex);
  TcpConn* c = static_cast<TcpConn*>(table.find(oldA));
  if (c == nullptr) return;
  ThMutexHolder ch(&c->connMutex);
  // The bucket follows from the key, so the entry must leave the table under the old key before
  // the key changes. Changed in place, it would sit in the wrong bucket and no longer be found.
  table.remove(oldA);
  __atomic_store_n(&c->key, uint32_t(newA), __ATOMIC_RELEASE);
  c->naddrCopy = newA;
  table.insert(c);
}

// Zero means that there is no connection or that the peer's incarnation is not known yet.
uint32_t TcpConnTab::getIncarnation(NodeAddr a) {
  ThMutexHolder h(&tabMutex);
  TcpConn* c = static_cast<TcpConn*>(table.find(a));
  if (c == nullptr) return 0;
  ThMutexHolder ch(&c->connMutex);
  return c->peerIncarnation;
}

void TcpConnTab::cleanOldConn(NodeAddr a, uint32_t incarnation) {
  ThMutexHolder h(&tabMutex);
  TcpConn* c = static_cast<TcpConn*>(table.find(a));
  if (c == nullptr) return;
  ThMutexHolder ch(&c->connMutex);
  // An incarnation of zero is not known yet and proves nothing, so that connection is kept. With
  // 1000 recorded, a call with 1500 shuts the connection down and a call with 1000 leaves it
  // alone.
  if (c->peerIncarnation != 0 && c->peerIncarnation != incarnation) {
    TRACE(TRC_ZV, 1, 0x30110101u, uint32_t(a), c->peerIncarnation, incarnation);
    c->connShutdownM(E_NODE_FAILED);
  }
}

// Returns once each connection of cc has been seen with no handler running. It does not keep new
// handlers from starting, so the caller has to see to that.
void TcpConnTab::waitHandlers(NodeDirectory* cc) {
  tabMutex.acquire();
  for (unsigned b = 0; b < table.nBuckets; b++) {
    bool rescan = true;
    while (rescan) {
      rescan = false;
      for (HashObj* o = table.buckets[b]; o != nullptr; o = o->next) {
        TcpConn* c = static_cast<TcpConn*>(o);
        if (c->ccP != cc) continue;
        c->connMutex.acquire();
        if (c->nHandlers > 0) {
          // The wait must not hold tabMutex, or every lookup would stall until the handlers
          // finish. The chain may change meanwhile, so the pointer o is stale afterwards and the
          // bucket is scanned again from its head.
          tabMutex.release();
          while (c->nHandlers > 0) c->connCond.wait(WaitMsgHandlersFinish, "waiting for message handlers to finish");
          c->connMutex.release();
          tabMutex.acquire();
          rescan = true;
          break;
        }
        c->connMutex.release();
      }
    }
  }
  tabMutex.release();
}

void TcpConnTab::checkBrokenConnectionTimeouts(const HiResTime& now) {
  ThMutexHolder h(&tabMutex);
  for (unsigned b = 0; b < table.nBuckets; b++)
    for (HashObj* o = table.buckets[b]; o != nullptr; o = o->next) {
      TcpConn* c = static_cast<TcpConn*>(o);
      ThMutexHolder ch(&c->connMutex);
      // A deadline of zero means that none is set. One that has passed is moved on by 15 seconds,
      // so a connection that stays broken is reported again and again, not just once.
      if (c->connstatus == TcpConn::broken && c->failDeadline != 0 &&
          c->failDeadline < now.seconds) {
        // The value 2 marks a report raised by the deadline; getBrokenConnectionList passes on
        // whether the value was 1.
        c->brokenReport = 2;
        c->failDeadline = now.seconds + 15;
        if (c->ccP != nullptr) c->ccP->ConnectionBroke(c->naddr());
      }
    }
}

void TcpConnTab::getBrokenConnectionList(NodeDirectory* cc, NodeArray* out) {
  ThMutexHolder h(&tabMutex);
  for (unsigned b = 0; b < table.nBuckets; b++)
    for (HashObj* o = table.buckets[b]; o != nullptr; o = o->next) {
      TcpConn* c = static_cast<TcpConn*>(o);
      ThMutexHolder ch(&c->connMutex);
      if (c->ccP == cc && c->connstatus == TcpConn::broken && c->brokenReport != 0) {
        out->add(c->naddr(), c->brokenReport == 1);
        // Reading the list uses up the report: a second call leaves the node out until
        // brokenReport is set again.
        c->brokenReport = 0;
      }
    }
}

void TcpConnTab::dump() {
  bool any = false;
  consprintf(stdout,
             "  cl  nidx destination     status     err b  sock   sent  recvd  retry   ver  "
             "ostype   sndbuf  rcvbuf secure\n");
  forEach([&](TcpConn* c) {
    any = true;
    c->dump();
  });
  if (!any) {
    dprintf("  (none)\n");
    return;
  }
  dprintf("TCP details:\n");
  forEach([](TcpConn* c) { c->dumpDetails(); });
}

void TcpConnTab::listen_accept() {
  // Accepted sockets are handed to the receiver, so none is accepted before its thread is there to
  // serve them.
  theReceiver->receiverThreadWait();
  while (!DaemonShuttingDown.load()) {
    sockaddr_in peer{};
    unsigned len = sizeof peer;
    acceptCalls++;
    int s = Thread::coAccept(listenSock, reinterpret_cast<sockaddr*>(&peer), &len);
    if (s >= 0) {
      newConn(s);
    } else if (errno == EBADF || errno == EINVAL) {
      // A listening socket that went away: no busy loop on it.
      Thread::delayFor(HiResTime(0u, 100000000u), 0, "listen socket gone");
    } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // The connection stays in the backlog and the socket stays readable:
      // accepting again at once would only spin until a descriptor is free.
      acceptPauses++;
      Thread::delayFor(HiResTime(0u, 200000000u), 0, "accept paused: no descriptor");
    }
  }
}

// Takes ownership of an accepted socket: either the receiver gets it or it is closed here. The
// peer's address serves the receiver and the message below, so a failing getpeername is no reason
// to refuse the socket.
void TcpConnTab::newConn(int sock) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  IpAddr peerIP = getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len) == 0
                      ? IpAddr(peer.sin_addr.s_addr)
                      : INADDR_NONE_IP;
  int on = 1;
  ::linger l{1, 0};
  int rc = 0;
  Errno e = E_OK;
  // Non-blocking mode is needed because one receiver thread reads all sockets. The rc values tell
  // in the message which step failed: -2 to -4 for these three, -1 for addConn.
  if (ioctl(sock, FIONBIO, &on) != 0) rc = -2;
  else if (setsockopt(sock, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) rc = -3;
  else if (setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) rc = -4;
  // Saved at once, since later calls may overwrite errno.
  if (rc != 0) e = errno;
  if (rc == 0) {
    // No connection is given, as the peer's node is not known before the handshake; makeReady
    // binds the two later.
    e = theReceiver->addConn(sock, peerIP, nullptr, connectTimeout);
    if (e == E_OK) {
      theReceiver->enableConn(sock);
      return;
    }
    rc = -1;
  }
  // The receiver never took the socket: it is closed here.
  char text[IPADDR_STRLEN];
  theReceiver->shutSock(sock, false);
  consprintf(stdout, "Kill accepted connection from %s, err %d rc %d\n",
             IpAddr::tostring(peerIP, text), e, rc);
  consprintf(stdout, "%s\n", strerror(e));
  ::close(sock);
}

Errno llc_initialize() {
  // A single-node cluster gets no transport, so theConnTab stays null. That is why the llc_
  // functions below test the pointer before they use it.
  if (cfgValues.clusterType == CLUSTER_SINGLE) return E_OK;
  if (cfgValues.zvcWorkerPool < 1) {
    consprintf(stderr, "Invalid value %d for %s\n", cfgValues.zvcWorkerPool.load(),
               "zvcWorkerPool");
    return E_INVAL;
  }
  if (llc_my_interfaces.count == 0) {
    Errno e = llc_init_interfaces();
    if (e != E_OK) return e;
  }
  Thread::changeThreadPoolSize(ThPoolRcvWorkers, cfgValues.zvcWorkerPool + 128);
  authMutexStorage.init(MutexNameAuth);
  authCondStorage.init(&authMutexStorage, CondvarNameAuth);
  Errno e = E_OK;
  theReceiver = new (std::nothrow) TcpConnReceiver(e);
  if (theReceiver == nullptr) return E_NOMEM;
  if (e != E_OK) return e;
  theConnTab = new (std::nothrow) TcpConnTab(e);
  if (theConnTab == nullptr) return E_NOMEM;
  if (e != E_OK) return e;
  theRcvPool = new (std::nothrow) RcvPool(0, cfgValues.zvcWorkerPool, &e);
  if (theRcvPool == nullptr) return E_NOMEM;
  if (e != E_OK) return e;
  // The start time in seconds serves as this daemon's incarnation, so a restarted daemon shows a
  // different number from its earlier run.
  myDaemonIncarnation = HiResTime::now().seconds;
  return E_OK;
}

Errno llc_complete_init() {
  // The receiver is started even when the listening side failed, and the listening side's error is
  // the one returned.
  Errno e = theConnTab->completeInit();
  Errno e2 = theReceiver->startReceive();
  return e != E_OK ? e : e2;
}

void llc_set_error(NodeDirectory* cc, NodeAddr a, Errno e) {
  if (theConnTab == nullptr) return;
  TcpConn* c;
  if (theConnTab->acquireConn(cc, &a, false, &c) != E_OK) return;
  // The error and the deadline are written after the shutdown so that these values stand. With the
  // deadline at zero, checkBrokenConnectionTimeouts raises no further report for a node already
  // declared failed.
  c->connShutdownM(e);
  c->err = e;
  c->failDeadline = 0;
  c->connCond.broadcast(0);
  c->connMutex.release();
}

Errno llc_clear_error(NodeDirectory* cc, NodeAddr a) {
  if (theConnTab == nullptr) return E_NETDOWN;
  TcpConn* c;
  // No connection means no error to clear, so this is a success.
  if (theConnTab->acquireConn(cc, &a, false, &c) != E_OK) return E_OK;
  if (c->connstatus == TcpConn::broken) {
    c->connstatus = TcpConn::init;
    c->err = E_OK;
    c->brokenReport = 0;
  }
  // acquireConn may have replaced a provisional address in a, so the status is asked for the
  // address the connection is filed under.
  c->wasBroken = cc != nullptr && cc->getNodeStatus(a) != NodeUp;
  c->connCond.broadcast(0);
  c->connMutex.release();
  return E_OK;
}

void llc_break_conn(NodeDirectory* cc, NodeAddr a, Errno e) {
  if (theConnTab == nullptr) return;
  TcpConn* c;
  if (theConnTab->acquireConn(cc, &a, false, &c) != E_OK) return;
  // An already broken connection keeps its first error. Without a socket there is nothing to shut
  // down, but waiters are still woken to see the error.
  if (c->connstatus != TcpConn::broken) {
    c->err = e;
    if (c->tcSock >= 0) c->connShutdownM(e);
    c->connCond.broadcast(0);
  }
  c->connMutex.release();
}

void llc_change_addr(NodeAddr oldA, NodeAddr newA) {
  if (theConnTab != nullptr) theConnTab->changeAddr(oldA, newA);
  if (theRcvPool != nullptr) theRcvPool->changeAddr(oldA, newA);
}

uint32_t llc_get_incarnation(NodeAddr a) {
  if (a == myNodeAddr) return myDaemonIncarnation;
  return theConnTab != nullptr ? theConnTab->getIncarnation(a) : 0;
}

void llc_clean_oldconn(NodeAddr a, uint32_t incarnation) {
  if (theConnTab != nullptr) theConnTab->cleanOldConn(a, incarnation);
}

void llc_wait_handlers(NodeDirectory* cc) {
  if (theConnTab != nullptr) theConnTab->waitHandlers(cc);
}

void llc_get_broken_connection_list(NodeDirectory* cc, NodeArray* out) {
  if (theConnTab != nullptr) theConnTab->getBrokenConnectionList(cc, out);
}

void llc_reprocess_early_messages() {
  if (theRcvPool != nullptr) theRcvPool->service_again();
}
