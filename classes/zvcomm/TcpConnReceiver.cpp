// The receiver thread. Lock order: CommLocks.h.

#include "classes/zvcomm/TcpConnReceiver.h"

#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <new>
#include <vector>

#include "classes/basic/Catalog.h"
#include "classes/basic/Console.h"
#include "classes/basic/DumpOutput.h"
#include "classes/basic/EnumNames.h"
#include "classes/basic/TickTime.h"
#include "classes/basic/Trace.h"
#include "classes/zvcomm/ActiveSocket.h"
#include "classes/zvcomm/MsgTable.h"
#include "classes/zvcomm/SecurityImp.h"
#include "classes/zvcomm/NodeDirectory.h"
#include "classes/zvcomm/RcvMsg.h"
#include "classes/zvcomm/RcvPool.h"
#include "classes/zvcomm/TcpConn.h"
#include "logger/ErrorLog.h"
#include "tasking/threads/Thread.h"

// Receives on TCP sockets with one thread, which waits in epoll or poll, reads messages from the
// ready sockets and hands them to theRcvPool. Sockets live in a hash table keyed by descriptor
// number; other threads change their state under rcvMutex or sockMutex and write to an eventfd to
// end the wait. Closing takes three steps: shutSock marks the socket, removeShutM unregisters it,
// and closeDoneM closes and deletes it once it is no longer in use. ReceiverLevel is 0 until the
// thread has chosen its method, then 1 for epoll or 2 for poll. With epoll a socket added by
// addConn is not watched until enableConn is called.
std::atomic<int> ReceiverLevel{0};
// A value above 1 forces poll; otherwise epoll is tried first, and poll is used if no epoll
// instance can be created.
int socketMethod = 0;

namespace {

constexpr int RECEIVE_CHECK_SECONDS = 5;
// Longest busy look for new events before the thread sleeps in epoll.
constexpr int ReadySpinMicros = 250;

using EpCreateFn = int (*)(int);
using EpCtlFn = int (*)(int, int, int, epoll_event*);
using EpWaitFn = int (*)(int, epoll_event*, int, int);
// Null until kxEpollCreate has run, so it must come before the other kxEpoll functions.
EpCreateFn epCreate = nullptr;
EpCtlFn epCtl = nullptr;
EpWaitFn epWait = nullptr;

int Epoll_Create24(int size) { return static_cast<int>(syscall(SYS_epoll_create, size)); }
int Epoll_Ctl24(int ep, int op, int fd, epoll_event* ev) {
  return static_cast<int>(syscall(SYS_epoll_ctl, ep, op, fd, ev));
}
// With a null signal mask epoll_pwait waits just as epoll_wait does; the last argument is the size
// of a kernel signal mask in bytes.
int Epoll_Wait24(int ep, epoll_event* ev, int max, int ms) {
  return static_cast<int>(syscall(SYS_epoll_pwait, ep, ev, max, ms, nullptr, 8));
}

}  // namespace

// The three functions are taken from the loaded C library together or not at all; if one is
// missing, all three go through raw system calls. A size of 0 or less becomes 1 because
// epoll_create rejects it. Returns a negative value on failure.
int kxEpollCreate(int size) {
  void* h = dlopen(nullptr, RTLD_NOW);
  void* c = h != nullptr ? dlsym(h, "epoll_create") : nullptr;
  void* t = h != nullptr ? dlsym(h, "epoll_ctl") : nullptr;
  void* w = h != nullptr ? dlsym(h, "epoll_wait") : nullptr;
  if (c != nullptr && t != nullptr && w != nullptr) {
    epCreate = reinterpret_cast<EpCreateFn>(c);
    epCtl = reinterpret_cast<EpCtlFn>(t);
    epWait = reinterpret_cast<EpWaitFn>(w);
  } else {
    epCreate = Epoll_Create24;
    epCtl = Epoll_Ctl24;
    epWait = Epoll_Wait24;
    if (h != nullptr) dlclose(h);
  }
  int ep = epCreate(size > 0 ? size : 1);
  if (ep < 0) TRACE(TRC_ZV, 1, 0x30310301u, uint32_t(errno));
  return ep;
}

// Edge-triggered: new data is reported when it arrives, not for as long as it stays unread. A
// reader that stops early gets no reminder, which is why serviceReadyM repeats receiveMsg while it
// returns E_AGAIN_MSG.
int kxEpollAdd(int ep, int sock) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.fd = sock;
  return epCtl(ep, EPOLL_CTL_ADD, sock, &ev);
}

// The event has no meaning for a delete, but old kernels demand a non-null pointer.
int kxEpollDel(int ep, int sock) {
  epoll_event ev{};
  return epCtl(ep, EPOLL_CTL_DEL, sock, &ev);
}

// Replaces the whole event mask, so edge triggering is lost unless the caller passes EPOLLET
// again.
int kxEpollMod(int ep, int sock, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = sock;
  return epCtl(ep, EPOLL_CTL_MOD, sock, &ev);
}

// Fills socks with the ready descriptors and ends them with -1 if there is room: 3 events fill
// socks[0] to socks[2] and put -1 in socks[3]. The array needs EP_READY_MAX entries even for a
// smaller max, since the -1 can land at socks[max]. On failure socks is left unchanged.
int kxEpollWait(int ep, int* socks, int max, int ms) {
  epoll_event evs[EP_READY_MAX];
  if (max > EP_READY_MAX) max = EP_READY_MAX;
  int n = epWait(ep, evs, max, ms);
  for (int i = 0; i < n; i++) socks[i] = evs[i].data.fd;
  if (n >= 0 && n < EP_READY_MAX) socks[n] = -1;
  return n;
}

TcpConnReceiver::TcpConnReceiver(Errno& err)
    : table(256, &err), rcvMutex(MutexNameTcpReceiver), sockMutex(MutexNameUnknown) {
  readyCond.init(&rcvMutex, CondvarNameReceiverReady);
  for (int& e : epReady) e = -1;
  if (err != E_OK) return;
  // Non-blocking, so reading it with no wake pending returns at once instead of stalling the
  // receiver.
  wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd < 0) err = errno;
}

// Callers hold sockMutex. The key is the descriptor number, which the kernel reuses, so an entry
// must leave the table before its descriptor is closed.
ActiveSocket* TcpConnReceiver::findSockM(int sock) {
  return static_cast<ActiveSocket*>(table.find(static_cast<unsigned>(sock)));
}

// The eventfd counts, so several wakes before the next read merge into one. The result can be
// ignored: a write that fails because the counter is full leaves it readable anyway.
void TcpConnReceiver::wake() {
  uint64_t one = 1;
  ssize_t r = ::write(wakeFd, &one, sizeof one);
  (void)r;
}

Errno TcpConnReceiver::startReceive() {
  ThMutexHolder h(&rcvMutex);
  // A second call finds the thread and succeeds; after a failed start rcvThread is still null, so
  // a later call tries again.
  if (rcvThread != nullptr) return E_OK;
  rcvThread = newThread(ThNameTcpConnTabReceive, receive_thread, this, ThPoolDaemonStartup);
  return rcvThread != nullptr ? E_OK : E_NOMEM;
}

void TcpConnReceiver::receiverThreadWait() {
  ThMutexHolder h(&rcvMutex);
  while (ReceiverLevel == 0) readyCond.wait(WaitJoinGroup, "wait to join group");
}

// In poll mode the socket gets its slot here, or E_MFILE if none is free; in epoll mode it is only
// entered in the table.
Errno TcpConnReceiver::addConn(int sock, IpAddr peer, TcpConn* conn, int timeoutSeconds) {
  ActiveSocket* s = new (std::nothrow) ActiveSocket(sock, peer, conn);
  if (s == nullptr) {
    llcFatalStopP(E_NOMEM, "no memory for a socket object");
    return E_NOMEM;
  }
  if (timeoutSeconds > 0)
    s->handshakeDeadline = HiResTime::now().seconds + static_cast<uint32_t>(timeoutSeconds);
  int victim = -1;
  IpAddr victimPeer;
  {
    ThMutexHolder h(&rcvMutex);
    if (ReceiverLevel == 2) {
      // The poll array has a fixed size; a socket beyond it is refused.
      if (nFDs >= MAX_POLLFD_NUM) {
        delete s;
        return E_MFILE;
      }
      // The slot number is kept in the socket so that its events can be changed later; removeShutM
      // corrects it when entries move.
      pollArray[nFDs] = {sock, POLLIN, 0};
      s->pollIndex = nFDs++;
    }
    ThMutexHolder sh(&sockMutex);
    LOGASSERT(findSockM(sock) == nullptr);
    if (s->accepted) {
      // victim first receives the number of waiting sockets, then becomes the descriptor to shut,
      // or -1 for none. The new socket is not in the table yet: with a limit of 10 and 10 waiting,
      // the oldest goes and the new one makes 10 again.
      const ActiveSocket* oldest = oldestUnauthenticatedM(&victim);
      if (oldest != nullptr && victim >= llcMaxUnauthenticated.load()) {
        victim = oldest->sock();
        // Copied because the receiver may delete the object once the mutexes are free.
        victimPeer = oldest->peerIP;
      } else {
        victim = -1;
      }
    }
    table.insert(s);
    // The receiver polls a private copy of the array, which lacks the new entry. If it is not
    // waiting, it copies the array again before its next wait.
    if (ReceiverLevel == 2 && rcvWaiting) wake();
  }
  // Strangers cannot hold every descriptor by never finishing a handshake.
  if (victim >= 0 && shutSock(victim, false)) {
    // Reported only if this call did the shutting; shutSock returns false when the socket was
    // already shut.
    char text[IPADDR_STRLEN];
    consprintf(stdout, "Connection from %s closed: too many connections without a handshake\n",
               IpAddr::tostring(victimPeer, text));
  }
  return E_OK;
}

// rcvMutex and sockMutex held: the accepted socket that has waited longest
// for its handshake, and in *count how many wait.
const ActiveSocket* TcpConnReceiver::oldestUnauthenticatedM(int* count) const {
  const ActiveSocket* oldest = nullptr;
  *count = 0;
  for (unsigned b = 0; b < table.nBuckets; b++)
    for (HashObj* o = table.buckets[b]; o != nullptr; o = o->next) {
      const ActiveSocket* a = static_cast<const ActiveSocket*>(o);
      // Sockets already on their way out do not count towards the limit.
      if (!a->unauthenticated() || a->shut || a->closed) continue;
      ++*count;
      // The signed difference keeps the order right when serials wrap: 0xFFFFFFFE minus 1 is -3 as
      // a signed number, so 0xFFFFFFFE counts as older than 1.
      if (oldest == nullptr || int32_t(a->serial - oldest->serial) < 0) oldest = a;
    }
  return oldest;
}

void TcpConnReceiver::enableConn(int sock) {
  if (ReceiverLevel != 1) return;
  // Held to the end: table entries are removed and deleted under rcvMutex, so s stays valid after
  // sockMutex is dropped.
  ThMutexHolder h(&rcvMutex);
  ActiveSocket* s;
  {
    ThMutexHolder sh(&sockMutex);
    s = findSockM(sock);
  }
  if (s == nullptr) return;
  s->enabled = true;
  if (kxEpollAdd(epollFd, sock) != 0) llcFatalStopP(E_NOMEM, "epoll registration failed");
  // Queued without waiting for an event, so the next pass already tries to read from it.
  if (!s->onReadyList) {
    s->onReadyList = true;
    s->readyNext = readyList;
    readyList = s;
  }
  wake();
}

// Marks the socket but leaves the descriptor open, so its number cannot be reused while other
// threads still hold it. Returns false if the socket was already shut; a descriptor not in the
// table is still acted on and gives true. It takes sockMutex itself, so the caller must not hold
// it.
bool TcpConnReceiver::shutSock(int sock, bool linger) {
  bool known;
  {
    ThMutexHolder sh(&sockMutex);
    ActiveSocket* s = findSockM(sock);
    known = s != nullptr;
    if (s != nullptr) {
      if (s->shut || s->closed) return false;
      s->shut = true;
      s->shutNext = shutList;
      shutList = s;
    }
  }
  // With linger the connection is not shut down here; the later close waits up to 10 seconds for
  // unsent data. Otherwise both directions end now, which also releases a thread blocked on the
  // socket.
  if (linger) {
    ::linger l{1, 10};
    setsockopt(sock, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  } else {
    ::shutdown(sock, SHUT_RDWR);
  }
  if (known) wake();
  return true;
}

// The serial tells a connection from a later one with the same number: a caller holding socket 12,
// serial 40, gets null if 12 now has serial 57. A non-null result keeps closeDoneM from deleting
// the object until releaseSock.
ActiveSocket* TcpConnReceiver::acquireSock(int sock, uint32_t serial) {
  ThMutexHolder h(&rcvMutex);
  ThMutexHolder sh(&sockMutex);
  ActiveSocket* s = findSockM(sock);
  if (s == nullptr || s->serial != serial || s->shut || s->closed) return nullptr;
  s->acquired = true;
  return s;
}

void TcpConnReceiver::releaseSock(ActiveSocket* s) {
  ThMutexHolder h(&rcvMutex);
  s->acquired = false;
  // The socket may be waiting on closeList for this release. The caller must not use s afterwards.
  wake();
}

void TcpConnReceiver::makeReady(ActiveSocket* s, TcpConn* c) {
  ThMutexHolder h(&rcvMutex);
  s->makeReady(c);
  // Linking a socket that is already listed would overwrite its readyNext and corrupt the list.
  if (!s->onReadyList && !s->shut && !s->closed) {
    s->onReadyList = true;
    s->readyNext = readyList;
    readyList = s;
  }
  wake();
}

int TcpConnReceiver::getPollType() {
  NodeDirectory* cc = NodeDirectory::findClusterByIndex(0);
  epollFd = kxEpollCreate(cc != nullptr && cc->nNodes > 0 ? cc->nNodes : 1);
  if (epollFd < 0) return 2;
  epoll_event ev{};
  // Level-triggered, unlike the sockets: the eventfd is reported until collectReadyM reads it.
  ev.events = EPOLLIN;
  ev.data.fd = wakeFd;
  epCtl(epollFd, EPOLL_CTL_ADD, wakeFd, &ev);
  return 1;
}

// Hands out one descriptor per call from the last batch and fetches a new batch when that is used
// up. It may sleep only while rcvWaiting is set; otherwise it just looks, so it can be called with
// the mutexes held. Returns -1 when nothing is ready, on timeout and on error.
int TcpConnReceiver::socket_dequeue_next() {
  if (epNext >= EP_READY_MAX) {
    int n = 0;
    if (rcvWaiting) {
      // Replies and the rest of a long message often follow within
      // microseconds: look again a little before sleeping.
      const auto end =
          std::chrono::steady_clock::now() + std::chrono::microseconds(ReadySpinMicros);
      while ((n = kxEpollWait(epollFd, epReady, EP_READY_MAX, 0)) == 0 &&
             std::chrono::steady_clock::now() < end)
        __builtin_ia32_pause();
    }
    if (n == 0) n = kxEpollWait(epollFd, epReady, EP_READY_MAX, rcvWaiting ? 5000 : 0);
    if (n == 0 && rcvWaiting) return -1;
    if (n < 0) {
      if (errno != EINTR) TRACE(TRC_ZV, 1, 0x30310302u, uint32_t(errno));
      return -1;
    }
    if (n == 0) return -1;
    epNext = 0;
  }
  int s = epReady[epNext];
  epReady[epNext] = -1;
  // The -1 that ends a short batch also marks it as used up. With 7, 9, -1 in epReady, three calls
  // return 7, 9 and -1, and the fourth fetches again.
  epNext = s >= 0 && epNext + 1 < EP_READY_MAX ? epNext + 1 : EP_READY_MAX;
  return s;
}

// Shuts one socket per round, because sockMutex must be free before shutSock is called. A deadline
// of 0 means none; a deadline of 100 expires when the clock reads 101.
void TcpConnReceiver::checkConnectionTimeouts(const HiResTime& now) {
  for (int rounds = 0; rounds < 100000; rounds++) {
    int sock = -1;
    IpAddr peer;
    {
      ThMutexHolder sh(&sockMutex);
      for (unsigned b = 0; b < table.nBuckets && sock < 0; b++)
        for (HashObj* o = table.buckets[b]; o != nullptr; o = o->next) {
          ActiveSocket* s = static_cast<ActiveSocket*>(o);
          if (s->handshakeDeadline > 0 && s->handshakeDeadline < now.seconds && !s->shut &&
              !s->closed) {
            sock = s->sock();
            peer = s->peerIP;
            // Cleared so that the next round does not find the same socket again.
            s->handshakeDeadline = 0;
            break;
          }
        }
    }
    if (sock < 0) return;
    if (shutSock(sock, false)) {
      char text[IPADDR_STRLEN];
      consprintf(stdout, "Connection from %s timed out\n", IpAddr::tostring(peer, text));
    }
  }
}

void TcpConnReceiver::receive_thread(void* parm) {
  static_cast<TcpConnReceiver*>(parm)->receiver();
}

// Called with rcvMutex held and rcvWaiting 0, so draining the remaining events does not sleep.
void TcpConnReceiver::collectReadyM(int first) {
  auto take = [this](int sock) {
    if (sock == wakeFd) {
      uint64_t v;
      ssize_t r = ::read(wakeFd, &v, sizeof v);
      (void)r;
      return;
    }
    ActiveSocket* s = findSockM(sock);
    if (s == nullptr || s->shut || s->closed || s->onReadyList) return;
    // Nothing is lost by skipping it, since enableConn queues the socket itself.
    if (ReceiverLevel == 1 && !s->enabled) return;
    s->onReadyList = true;
    s->readyNext = readyList;
    readyList = s;
  };
  ThMutexHolder sh(&sockMutex);
  if (ReceiverLevel == 1) {
    for (int s = first; s >= 0; s = socket_dequeue_next()) take(s);
  }
}

void TcpConnReceiver::serviceReadyM() {
  int n = 0;
  while (readyList != nullptr) {
    ActiveSocket* s = readyList;
    readyList = s->readyNext;
    s->readyNext = nullptr;
    // Cleared before the read, so the socket can be queued again if rcvMutex is released below;
    // the loop then picks it up in this same pass.
    s->onReadyList = false;
    if (s->shut || s->closed) continue;
    s->recvWantsRead = 0;
    s->recvWantsWrite = 0;
    Errno rc;
    for (int calls = 0;; calls++) {
      RcvMsg* m = nullptr;
      rc = s->receiveMsg(&m);
      if (m != nullptr && theRcvPool != nullptr)
        theRcvPool->service_messageM(m);
      else if (m != nullptr)
        RcvPool::freeMsg(m);
      if (rc == E_AGAIN_MSG) {
        n++;
        continue;
      }
      if (rc == E_SEC_WANT_READ) s->recvWantsRead = 1;
      if (rc == E_SEC_WANT_WRITE) s->recvWantsWrite = 1;
      // TLS waiting for the socket is not an error, and the connection stays up.
      if (rc == E_SEC_WANT_WRITE || rc == E_SEC_WANT_READ) rc = E_OK;
      break;
    }
    // A TLS read may first have to write, so the socket is then polled for writability instead of
    // input.
    if (ReceiverLevel == 2 && s->pollIndex >= 0)
      pollArray[s->pollIndex].events = s->recvWantsWrite ? POLLOUT : POLLIN;
    if (rc != E_OK) {
      TRACE(TRC_ZV, 1, 0x30310303u, uint32_t(s->sock()), uint32_t(rc));
      int sock = s->sock();
      TcpConn* c = s->conn;
      // rcvMutex is given up before connMutex is taken, as in closeDoneM.
      rcvMutex.release();
      if (c != nullptr) {
        ThMutexHolder ch(&c->connMutex);
        // The socket may have been replaced while rcvMutex was free.
        if (c->tcSock == sock)
          c->connShutdownM(rc);
        else
          shutSock(sock, false);
      } else {
        shutSock(sock, false);
      }
      rcvMutex.acquire();
    }
  }
  // The last bucket collects every pass with MAX_POLLFD_NUM or more.
  histogram[n < MAX_POLLFD_NUM ? n : MAX_POLLFD_NUM]++;
}

// Moves shut sockets to closeList, reusing the shutNext link. They leave the table and the epoll
// set or poll array before the descriptor is closed, so no later lookup finds them.
void TcpConnReceiver::removeShutM() {
  ThMutexHolder sh(&sockMutex);
  while (shutList != nullptr) {
    ActiveSocket* s = shutList;
    shutList = s->shutNext;
    s->shutNext = nullptr;
    table.remove(static_cast<unsigned>(s->sock()));
    s->shut = false;
    s->closed = true;
    if (ReceiverLevel == 1 && s->enabled) kxEpollDel(epollFd, s->sock());
    if (ReceiverLevel == 2 && s->pollIndex >= 0) pollArray[s->pollIndex].fd = -1;
    s->shutNext = closeList;
    closeList = s;
  }
  if (ReceiverLevel != 2) return;
  // Closes the gaps by moving the last entry into each. The index stays put after a move because
  // that entry may be a gap too: 5, -1, 8, -1 becomes 5, -1, 8 and then 5, 8, with the pollIndex
  // of 8 set to 1.
  for (int i = 0; i < nFDs;) {
    if (pollArray[i].fd != -1) {
      i++;
      continue;
    }
    nFDs--;
    if (i == nFDs) break;
    pollArray[i] = pollArray[nFDs];
    ActiveSocket* moved = findSockM(pollArray[i].fd);
    if (moved != nullptr) moved->pollIndex = i;
  }
}

// Detaches the whole list first, because rcvMutex is released along the way. Sockets still in use
// go back on closeList and are tried again in the next pass.
void TcpConnReceiver::closeDoneM() {
  ActiveSocket* list = closeList;
  closeList = nullptr;
  while (list != nullptr) {
    ActiveSocket* s = list;
    list = s->shutNext;
    bool busy = s->acquired;
    if (!busy && s->conn != nullptr) {
      rcvMutex.release();
      {
        ThMutexHolder ch(&s->conn->connMutex);
        // A thread in I/O may still use the socket's number.
        busy = s->conn->ioCount > 0;
      }
      rcvMutex.acquire();
      busy = busy || s->acquired;
    }
    if (busy) {
      s->shutNext = closeList;
      closeList = s;
      continue;
    }
    // The TLS session ends before its descriptor is closed.
    if (s->sslConn != nullptr) {
      secureConn_t* sc = static_cast<secureConn_t*>(s->sslConn);
      secImp->close(&sc, true);
      s->sslConn = nullptr;
    }
    ::close(s->sock());
    delete s;
  }
}

void TcpConnReceiver::receiver() {
  const int level = socketMethod > 1 ? 2 : getPollType();
  HiResTime nextCheck = HiResTime::now();
  rcvMutex.acquire();
  // Set under rcvMutex before the broadcast, so a thread in receiverThreadWait cannot miss the
  // change.
  ReceiverLevel = level;
  readyCond.broadcast(0);
  for (;;) {
    rcvWaiting = 1;
    // addConn may append entries during the wait, so this pass handles only those copied here. The
    // eventfd takes the slot after them.
    const int polled = nFDs;
    if (ReceiverLevel == 2) {
      for (int i = 0; i < polled; i++) pollWork[i] = pollArray[i];
      pollWork[polled] = {wakeFd, POLLIN, 0};
    }
    rcvMutex.release();
    int first = -1;
    int pollCount = 0;
    if (ReceiverLevel == 1)
      first = socket_dequeue_next();
    else
      pollCount = ::poll(pollWork, polled + 1, 5000);
    // Saved at once, since taking the mutex may change errno.
    Errno pollErr = pollCount < 0 ? errno : 0;
    rcvMutex.acquire();
    rcvWaiting = 0;
    if (DaemonShuttingDown.load()) break;
    if (ReceiverLevel == 1) {
      collectReadyM(first);
    } else if (pollCount < 0) {
      if (pollErr == E_DAEMON_DEATH) break;
      LOGASSERT(pollErr == E_INTR || pollErr == 9);
      continue;
    } else {
      ThMutexHolder sh(&sockMutex);
      if (pollWork[polled].revents & POLLIN) {
        uint64_t v;
        ssize_t r = ::read(wakeFd, &v, sizeof v);
        (void)r;
        // poll counted the eventfd too; without this the loop below could not stop at the last
        // ready socket.
        pollCount--;
      }
      // Entries below polled are still the same sockets: only this thread
      // removes entries.
      for (int i = 0; i < polled; i++) pollArray[i].revents = pollWork[i].revents;
      for (int i = 0; i < polled && pollCount > 0; i++) {
        if (pollArray[i].revents == 0) continue;
        pollCount--;
        if (!(pollArray[i].revents & (POLLIN | POLLOUT | POLLHUP | POLLERR))) continue;
        ActiveSocket* s = findSockM(pollArray[i].fd);
        if (s == nullptr || s->shut || s->closed || s->onReadyList) continue;
        s->onReadyList = true;
        s->readyNext = readyList;
        readyList = s;
      }
    }
    // The order lets a socket that fails while being read be unregistered and closed in the same
    // pass.
    serviceReadyM();
    removeShutM();
    closeDoneM();
    HiResTime now = HiResTime::now();
    if (now.seconds > nextCheck.seconds ||
        (now.seconds == nextCheck.seconds && now.nanoseconds > nextCheck.nanoseconds)) {
      // Advances from the planned time, not from now, so missed checks are made up: planned for
      // 100 and reached at 112, the check runs in three passes, until the next is due at 115.
      nextCheck.seconds += RECEIVE_CHECK_SECONDS;
      checkConnectionTimeouts(now);
      rcvMutex.release();
      if (theConnTab != nullptr) theConnTab->checkBrokenConnectionTimeouts(now);
      NodeDirectory::CheckLeaseLoss(cxiGetTicks());
      zvcRefusalSummaries();
      rcvMutex.acquire();
    }
    if (theRcvPool != nullptr && !theRcvPool->heldq_empty()) {
      rcvMutex.release();
      theRcvPool->service_again();
      rcvMutex.acquire();
    }
  }
  rcvMutex.release();
}

// The socket table is printed under sockMutex; the rest is copied first.
void TcpConnReceiver::dump() {
  if (ReceiverLevel == 0) {
    dprintf("Message receiving is not yet enabled.\n");
    return;
  }
  {
    ThMutexHolder sh(&sockMutex);
    for (unsigned b = 0; b < table.nBuckets; b++)
      for (HashObj* o = table.buckets[b]; o != nullptr; o = o->next)
        static_cast<ActiveSocket*>(o)->dump();
  }
  // A copy taken under rcvMutex, printed without it: the receiver changes
  // this state under the mutex and is not kept waiting for the output.
  uint32_t waiting;
  int ready[EP_READY_MAX] = {};
  // This value means there are no slots to print, and it stays so if the receiver is waiting.
  int first = EP_READY_MAX;
  std::vector<pollfd> polled;
  std::vector<uint32_t> counts;
  {
    ThMutexHolder h(&rcvMutex);
    waiting = rcvWaiting;
    // While it waits, the receiver alone uses the ready list, which it
    // emptied before the wait.
    if (!waiting) {
      first = epNext;
      for (int i = 0; i < EP_READY_MAX; i++) ready[i] = epReady[i];
    }
    if (ReceiverLevel != 1) polled.assign(pollArray, pollArray + nFDs);
    counts.assign(histogram, histogram + MAX_POLLFD_NUM + 1);
  }
  if (ReceiverLevel == 1) {
    dprintf("  rcvWaiting %d\n", int(waiting));
    if (first < EP_READY_MAX) {
      dprintf("  slot     fd   \n");
      for (int i = first; i < EP_READY_MAX && ready[i] >= 0; i++)
        dprintf(" %5d  %5d\n", i, ready[i]);
    }
  } else {
    dprintf("  rcvWaiting %d nFDs %d\n", int(waiting), int(polled.size()));
    dprintf("  slot     fd      events    revents\n");
    for (size_t i = 0; i < polled.size(); i++)
      dprintf(" %5d  %5d        %04X       %04X\n", int(i), polled[i].fd,
              unsigned(polled[i].events), unsigned(polled[i].revents));
  }
  dprintf("  Histogram: messages processed upon return from %s\n",
          ReceiverLevel == 1 ? "sigwait" : "kxPoll");
  for (int i = 0; i <= MAX_POLLFD_NUM; i++)
    if (counts[i] != 0) dprintf("    %d messages processed %d times\n", i, int(counts[i]));
}
