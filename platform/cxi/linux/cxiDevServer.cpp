#include "platform/cxi/cxiDevServer.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/cxi/cxiKernel.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace {

// ---- Interrupts. While a call is served, one watcher thread for all
// connections reads what the caller sends on the connection: an interrupt
// frame for the call (or the caller's end) marks the call interrupted and
// signals the serving thread, so that whatever sleep it is in ends with EINTR.
// A connection's watch fires once per arming: whatever else it reads, the
// watcher arms it again, or the call's own interrupts would go unread.
//
// Lock order: watchLock before a Watch's lock.

struct Watch {
  std::mutex lock;
  CxiCaller* caller;
  pthread_t thread;
  bool inCall = false;
  bool armed = false;
  bool copying = false;  // in a copy exchange with the caller
};

// Never destroyed: serving threads may outlive the program's exit handlers.
std::mutex& watchLock = *new std::mutex;
std::unordered_map<uint64_t, Watch*>& watches = *new std::unordered_map<uint64_t, Watch*>;
uint64_t nextWatchId = 1;
int watchEpoll = -1;

void onInterruptSignal(int) {}

// Reads what waits on fd for the call in progress; whether to watch on.
// Nothing waiting (a copy exchange of the serving thread took it meanwhile),
// a doorbell the page made late, an interrupt of an earlier call, a read cut
// short: watch on. This call's interrupt or the caller's end marks the call,
// which needs no watch after that; so does a frame that has no place in a
// call, whose caller no longer speaks the protocol: as in a copy exchange,
// its connection ends.
bool takeInterruptM(Watch& w, int fd) {
  DevInterrupt f{};
  const ssize_t n = recv(fd, &f, sizeof f, MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  if (n == static_cast<ssize_t>(sizeof f) && (f.kind == DEV_INTERRUPT || f.kind == DEV_DOORBELL)) {
    if (recv(fd, &f, sizeof f, MSG_DONTWAIT) != static_cast<ssize_t>(sizeof f)) return true;
    if (f.kind == DEV_DOORBELL || f.seq != w.caller->seq) return true;
  } else if (n > 0) {
    shutdown(fd, SHUT_RDWR);
  }
  w.caller->sigPending.store(true);
  pthread_kill(w.thread, CXI_INTERRUPT_SIGNAL);
  return false;
}

void armM(Watch& w, uint64_t id) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = id;
  epoll_ctl(watchEpoll, EPOLL_CTL_MOD, w.caller->connFd, &ev);
  w.armed = true;
}

// A signal that reaches the serving thread just before it goes to sleep ends
// nothing: while an interrupted call goes on, its thread is signalled again.
constexpr int ResendMs = 10;

// Signals the threads of interrupted calls; whether any call was one.
bool resendInterrupts() {
  bool any = false;
  std::lock_guard<std::mutex> g(watchLock);
  for (auto& [id, w] : watches) {
    std::lock_guard<std::mutex> wg(w->lock);
    if (!w->inCall || !w->caller->sigPending.load()) continue;
    pthread_kill(w->thread, CXI_INTERRUPT_SIGNAL);
    any = true;
  }
  return any;
}

void watchLoop() {
  bool resend = false;
  for (;;) {
    epoll_event ev[16];
    int n = epoll_wait(watchEpoll, ev, 16, resend ? ResendMs : -1);
    for (int i = 0; i < n; i++) {
      std::lock_guard<std::mutex> g(watchLock);
      auto it = watches.find(ev[i].data.u64);
      if (it == watches.end()) continue;
      Watch& w = *it->second;
      std::lock_guard<std::mutex> wg(w.lock);
      w.armed = false;
      if (w.inCall && takeInterruptM(w, w.caller->connFd)) armM(w, it->first);
    }
    resend = resendInterrupts();
  }
}

Errno startWatcher() {
  std::lock_guard<std::mutex> g(watchLock);
  if (watchEpoll >= 0) return E_OK;
  struct sigaction sa {};
  sa.sa_handler = onInterruptSignal;  // no SA_RESTART: sleeps end with EINTR
  sigemptyset(&sa.sa_mask);
  if (sigaction(CXI_INTERRUPT_SIGNAL, &sa, nullptr) != 0) return errno;
  watchEpoll = epoll_create1(EPOLL_CLOEXEC);
  if (watchEpoll < 0) return errno;
  std::thread(watchLoop).detach();
  return E_OK;
}

uint64_t addWatch(Watch* w) {
  std::lock_guard<std::mutex> g(watchLock);
  uint64_t id = nextWatchId++;
  watches[id] = w;
  epoll_event ev{};
  ev.events = 0;  // armed at each call
  ev.data.u64 = id;
  epoll_ctl(watchEpoll, EPOLL_CTL_ADD, w->caller->connFd, &ev);
  return id;
}

void removeWatch(uint64_t id, int fd) {
  std::lock_guard<std::mutex> g(watchLock);
  watches.erase(id);
  epoll_ctl(watchEpoll, EPOLL_CTL_DEL, fd, nullptr);
}

void beginCall(Watch& w, uint64_t id, uint32_t seq) {
  std::lock_guard<std::mutex> g(w.lock);
  w.caller->seq = seq;
  w.caller->sigPending.store(false);
  w.inCall = true;
  if (!w.armed) armM(w, id);
}

void endCall(Watch& w) {
  std::lock_guard<std::mutex> g(w.lock);
  w.inCall = false;
  w.caller->sigPending.store(false);
}

// The watch of the connection this thread serves: a copy exchange reads the
// connection itself, so the watcher stands aside for it.
thread_local Watch* servingWatch = nullptr;
thread_local uint64_t servingWatchId = 0;

void pauseWatch() {
  if (!servingWatch) return;
  std::lock_guard<std::mutex> g(servingWatch->lock);
  servingWatch->inCall = false;
  servingWatch->copying = true;
}

void resumeWatch() {
  if (!servingWatch) return;
  Watch& w = *servingWatch;
  std::lock_guard<std::mutex> g(w.lock);
  w.copying = false;
  w.inCall = true;
  if (!w.armed) armM(w, servingWatchId);
}

// Logs that a caller's copy answer did not come in time, at most once a
// second: a caller may open many connections.
void logSilentCaller(const CxiCaller* c) {
  static std::atomic<int64_t> lastLogged{0};
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t last = lastLogged.load();
  if (now == last || !lastLogged.compare_exchange_strong(last, now)) return;
  fprintf(stderr,
          "vlexkernel: caller %d (uid %u) left a copy unanswered for %d ms: the call fails and "
          "its connection is dropped\n",
          c->pid, c->uid, DEV_COPY_ANSWER_MS);
}

// One piece of a copy: the frame, then the caller's answer. Interrupts that
// come meanwhile mark the call; anything else ends the connection, whose
// caller no longer speaks the protocol.
Errno copyPiece(CxiCaller* c, bool toCaller, uint64_t addr, char* buf, uint32_t len) {
  const int fd = c->connFd;
  DevCopy cp{toCaller ? DEV_COPY_OUT : DEV_COPY_IN, c->seq, addr, len, 0};
  // A caller that watches its page is sent to the socket, where the frame
  // is by the time it looks (it sets the page back before it answers).
  if (c->page) c->page->state.store(DEV_PAGE_SOCKET);
  if (!cxiSendFrame(fd, &cp, sizeof cp, buf, toCaller ? len : 0)) return E_FAULT;
  // The caller's side answers at once; one that does not is cut off, and
  // what it sends meanwhile does not extend its time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(DEV_COPY_ANSWER_MS);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd pfd{fd, POLLIN, 0};
    const int ready = left.count() > 0 ? poll(&pfd, 1, static_cast<int>(left.count()) + 1) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      logSilentCaller(c);
      shutdown(fd, SHUT_RDWR);
      return E_FAULT;
    }
    DevCopyAnswer ans{};
    iovec iov[2] = {{&ans, sizeof ans}, {buf, toCaller ? 0 : len}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    const ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return E_FAULT;
    if (n == static_cast<ssize_t>(sizeof(DevInterrupt)) && ans.kind == DEV_INTERRUPT) {
      DevInterrupt f;
      memcpy(&f, &ans, sizeof f);
      if (f.seq == c->seq) c->sigPending.store(true);
      continue;
    }
    if (n == static_cast<ssize_t>(sizeof(DevDoorbell)) && ans.kind == DEV_DOORBELL) continue;
    const bool whole = !(msg.msg_flags & MSG_TRUNC) && n >= static_cast<ssize_t>(sizeof ans) &&
                       ans.kind == DEV_COPY_ANSWER && ans.seq == c->seq;
    if (!whole) {
      shutdown(fd, SHUT_RDWR);
      return E_FAULT;
    }
    if (ans.result != 0) return ans.result > 0 && ans.result < 200 ? ans.result : E_FAULT;
    const size_t want = sizeof ans + (toCaller ? 0 : len);
    if (static_cast<size_t>(n) != want || ans.len != (toCaller ? 0 : len)) {
      shutdown(fd, SHUT_RDWR);
      return E_FAULT;
    }
    return E_OK;
  }
}

// A pidfd for the connecting process. The socket's own is exact; without it
// the pid is opened and trusted only while the peer's end is still there.
int peerPidfd(int fd, int pid) {
  int pidfd = -1;
  socklen_t len = sizeof pidfd;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) == 0 && pidfd >= 0) return pidfd;
  pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return -1;
  pollfd p{fd, POLLRDHUP, 0};
  if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP))) {
    close(pidfd);
    errno = ECONNRESET;
    return -1;
  }
  return pidfd;
}

// A reply frame: the header and the OUT pieces the call wrote.
struct ReplyFrame {
  alignas(8) unsigned char bytes[DEV_FRAME_MAX];
  uint32_t len = sizeof(DevReply);
  void set(const DevReply& rep) { memcpy(bytes, &rep, sizeof rep); }
};

bool sendReply(int fd, const ReplyFrame& f, int passFd) {
  iovec iov{const_cast<unsigned char*>(f.bytes), f.len};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
  if (passFd >= 0) {
    msg.msg_control = ctl;
    msg.msg_controllen = sizeof ctl;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &passFd, sizeof passFd);
  }
  ssize_t n;
  do {
    n = sendmsg(fd, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(f.len);
}

// ---- The call page of a connection.

// A fresh page and its descriptor (to go to the caller); null when none
// can be made. Its size is sealed before the caller has it: a caller that
// could shrink the file would cut this side's mapping under it.
DevCallPage* makeCallPage(int* fdOut) {
  const int fd = cxiSizedMemoryFile("qk0-call-page", DEV_PAGE_BYTES);
  if (fd < 0) return nullptr;
  void* p = mmap(nullptr, DEV_PAGE_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    close(fd);
    return nullptr;
  }
  *fdOut = fd;
  return static_cast<DevCallPage*>(p);
}

void ring(int fd, uint32_t seq) {
  DevDoorbell d{DEV_DOORBELL, seq};
  // A caller that reads nothing loses its own wake-ups; this side never waits.
  send(fd, &d, sizeof d, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// A request frame: the header and its data pieces, in memory of this side's
// own.
struct RequestFrame {
  alignas(8) unsigned char bytes[DEV_FRAME_MAX];
  uint32_t len = 0;
  bool posted = false;  // from the page's post slot: no reply goes back
  DevRequest req;
  // The header taken out; false unless the frame is a whole call.
  bool take() {
    if (len < sizeof req) return false;
    memcpy(&req, bytes, sizeof req);
    return req.kind == DEV_CALL && req.dataLen == len - sizeof req;
  }
  const unsigned char* data() const { return bytes + sizeof req; }
};

// Counted without a lock, as the call counts are.
struct PageCounters {
  std::atomic<uint32_t> taken{0}, looks{0}, wakeups{0};
};
PageCounters otherUsersPages;

void bump(PageCounters* c, std::atomic<uint32_t> PageCounters::*which) {
  if (c) (c->*which).fetch_add(1, std::memory_order_relaxed);
}

// The next request: from the socket, or from the page once the connection
// has one, watched for first when watch is given. False when the connection
// ends or its caller does not speak the protocol. What the serving thread
// does with the page goes to counts, when given.
bool nextRequest(int fd, DevCallPage* page, DevWatch* watch, unsigned after, PageCounters* counts,
                 RequestFrame* f) {
  if (page == nullptr) {
    for (;;) {
      const ssize_t n = recv(fd, f->bytes, sizeof f->bytes, MSG_TRUNC);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || n > static_cast<ssize_t>(sizeof f->bytes)) return false;
      uint32_t kind;
      memcpy(&kind, f->bytes, sizeof kind);
      // An interrupt that arrives after its call was answered changes nothing.
      if (n == sizeof(DevInterrupt) && kind == DEV_INTERRUPT) continue;
      f->len = static_cast<uint32_t>(n);
      return f->take();
    }
  }
  auto posted = [page] { return page->postState.load(std::memory_order_acquire) == DEV_PAGE_CALL; };
  auto called = [page, posted, counts] {
    bump(counts, &PageCounters::looks);
    return posted() || page->state.load(std::memory_order_acquire) == DEV_PAGE_CALL;
  };
  for (;;) {
    // How soon a request comes depends on the call before it.
    if (watch ? (*watch)(after, called) : called()) break;
    page->sleepers.fetch_or(DEV_PAGE_SERVER_SLEEPS);
    if (called()) {
      page->sleepers.fetch_and(~DEV_PAGE_SERVER_SLEEPS);
      break;
    }
    DevDoorbell f{};
    const ssize_t n = recv(fd, &f, sizeof f, 0);
    page->sleepers.fetch_and(~DEV_PAGE_SERVER_SLEEPS);
    bump(counts, &PageCounters::wakeups);
    if (n < 0 && errno == EINTR) continue;
    // A call posted just before its caller went is served all the same.
    if (n <= 0 && posted()) break;
    if (n <= 0) return false;
    const bool wake = n == sizeof f && (f.kind == DEV_DOORBELL || f.kind == DEV_INTERRUPT);
    if (!wake) return false;
  }
  // Taken once into memory of our own: the caller may write the page at
  // any time. A posted request comes first: it was made before the other.
  f->posted = posted();
  const uint32_t len = f->posted ? page->postLen : page->requestLen;
  if (len > (f->posted ? DEV_POST_MAX : sizeof f->bytes)) return false;
  // Counted before the caller sees the post taken.
  bump(counts, &PageCounters::taken);
  memcpy(f->bytes, f->posted ? page->post : page->request, len);
  if (f->posted) page->postState.store(DEV_PAGE_IDLE);
  f->len = len;
  return f->take();
}

bool sendReplyOn(int fd, DevCallPage* page, const ReplyFrame& f, int passFd) {
  if (page == nullptr) return sendReply(fd, f, passFd);
  if (passFd >= 0) {
    // A descriptor goes on the socket; the caller is sent there first.
    page->state.store(DEV_PAGE_SOCKET);
    return sendReply(fd, f, passFd);
  }
  memcpy(page->reply, f.bytes, f.len);
  page->replyLen = f.len;
  page->state.store(DEV_PAGE_REPLY);
  DevReply rep;
  memcpy(&rep, f.bytes, sizeof rep);
  if (page->sleepers.load() & DEV_PAGE_CALLER_SLEEPS) ring(fd, rep.seq);
  return true;
}

// A reply of the layer's own: a result and an error word.
bool refuseOn(int fd, DevCallPage* page, const DevRequest& req, int errnoWord) {
  ReplyFrame f;
  f.set(DevReply{DEV_REPLY, req.seq, -1, errnoWord, 0, 0, 0, 0});
  return sendReplyOn(fd, page, f, -1);
}

// The layer's op that gives the connection its page (once, on the socket).
bool serveCallPage(int fd, const DevRequest& req, DevCallPage** pageP) {
  DevReply rep{};
  rep.kind = DEV_REPLY;
  rep.seq = req.seq;
  int pageFd = -1;
  DevCallPage* page = makeCallPage(&pageFd);
  if (page) {
    rep.flags = DEV_REP_CALL_PAGE;
  } else {
    rep.result = -1;
    rep.errnoWord = E_NOMEM;
  }
  ReplyFrame f;
  f.set(rep);
  const bool sent = sendReply(fd, f, pageFd);
  if (pageFd >= 0) close(pageFd);
  if (page && !sent) munmap(page, DEV_PAGE_BYTES);
  if (page && sent) *pageP = page;
  return sent;
}

// A posted call: served as any other, with no reply and no copy frame.
void servePosted(CxiCaller& caller, const RequestFrame& in) {
  if (in.req.op == CXI_OP_CALL_PAGE) return;
  if (!devWalkPieces(in.data(), in.req.dataLen, false, [](const DevDataPiece&, const unsigned char*) {}))
    return;
  caller.reqData = in.data();
  caller.reqDataLen = in.req.dataLen;
  caller.posted = true;
  DevReply rep;
  cxiServeRequest(in.req, rep);
  caller.posted = false;
  caller.reqData = nullptr;
  caller.reqDataLen = 0;
  if (caller.replyFd >= 0) {
    close(caller.replyFd);
    caller.replyFd = -1;
  }
}

}  // namespace

Errno cxiCopyThroughCaller(CxiCaller* c, bool toCaller, uint64_t addr, void* buf, size_t len) {
  if (len == 0) return E_OK;
  if (c == nullptr || c->connFd < 0 || c->posted) return E_FAULT;
  pauseWatch();
  Errno rc = E_OK;
  char* p = static_cast<char*>(buf);
  for (size_t done = 0; done < len && rc == E_OK;) {
    const uint32_t piece = static_cast<uint32_t>(len - done < DEV_COPY_MAX ? len - done : DEV_COPY_MAX);
    rc = copyPiece(c, toCaller, addr + done, p + done, piece);
    done += piece;
  }
  resumeWatch();
  return rc;
}

Errno DevServer::start(const std::string& path) {
  if (Errno rc = startWatcher()) return rc;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return E_NAMETOOLONG;
  memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  unlink(path.c_str());  // a socket left by an earlier vlexkernel
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 128) != 0) {
    Errno e = errno;
    close(fd);
    return e;
  }
  // Every local user may open the device; each op checks its caller.
  if (chown(path.c_str(), 0, 0) != 0 || chmod(path.c_str(), 0666) != 0) {
    Errno e = errno;
    close(fd);
    unlink(path.c_str());
    return e;
  }
  listenFd_ = fd;
  path_ = path;
  acceptor_ = std::thread([this] { acceptLoop(); });
  return E_OK;
}

void DevServer::cutOffCopiesOfOtherUsers() {
  std::lock_guard<std::mutex> g(watchLock);
  for (auto& [id, w] : watches) {
    std::lock_guard<std::mutex> wg(w->lock);
    if (w->copying && w->caller->uid != 0) shutdown(w->caller->connFd, SHUT_RDWR);
  }
}

DevPageCounts DevServer::pageCountsOfOtherUsers() {
  DevPageCounts c;
  c.taken = otherUsersPages.taken.load(std::memory_order_relaxed);
  c.looks = otherUsersPages.looks.load(std::memory_order_relaxed);
  c.wakeups = otherUsersPages.wakeups.load(std::memory_order_relaxed);
  return c;
}

void DevServer::stop() {
  if (listenFd_ < 0) return;
  stopping_.store(true);
  shutdown(listenFd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  close(listenFd_);
  listenFd_ = -1;
  unlink(path_.c_str());
}

void DevServer::acceptLoop() {
  while (!stopping_.load()) {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
        if (errno == EMFILE || errno == ENFILE) usleep(10000);
        continue;
      }
      break;
    }
    if (stopping_.load()) {
      close(fd);
      break;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || !admitConnection(cred.uid)) {
      close(fd);
      continue;
    }
    live_.fetch_add(1);
    try {
      std::thread([this, fd] { serve(fd); }).detach();
    } catch (...) {
      fprintf(stderr, "vlexkernel: a connection of pid %d closed: no thread to serve it\n", cred.pid);
      close(fd);
      connectionEnded(cred.uid);
      live_.fetch_sub(1);
    }
  }
}

bool DevServer::admitConnection(uint32_t uid) {
  if (uid == 0) return true;
  std::lock_guard<std::mutex> g(usersLock_);
  UserConns& u = users_[uid];
  if (u.open < DEV_CONNS_PER_UID) {
    u.open++;
    u.refusalLogged = false;
    return true;
  }
  if (!u.refusalLogged) {
    fprintf(stderr, "vlexkernel: connections of uid %u refused beyond %d\n", uid, DEV_CONNS_PER_UID);
    u.refusalLogged = true;
  }
  return false;
}

void DevServer::connectionEnded(uint32_t uid) {
  if (uid == 0) return;
  std::lock_guard<std::mutex> g(usersLock_);
  auto it = users_.find(uid);
  if (it != users_.end() && --it->second.open <= 0) users_.erase(it);
}

void DevServer::serve(int fd) {
  cxiSetKernelThreadId();
  CxiCaller caller;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
    caller.pid = cred.pid;
    caller.uid = cred.uid;
    caller.gid = cred.gid;
    caller.pidfd = peerPidfd(fd, cred.pid);
  }
  const int unwatched = caller.pidfd < 0 ? errno : 0;
  caller.connFd = fd;
  caller.watched = true;
  if (caller.pidfd >= 0) {
    cxiSetCaller(&caller);
    Watch watch;
    watch.caller = &caller;
    watch.thread = pthread_self();
    uint64_t watchId = addWatch(&watch);
    servingWatch = &watch;
    servingWatchId = watchId;
    DevWatch watchPage;
    // A watch holds a processor that the caller never waits on: one caller
    // posting round many pages would keep as many watching.
    DevWatch* const watching = caller.uid == 0 ? &watchPage : nullptr;
    PageCounters* const counts = caller.uid == 0 ? nullptr : &otherUsersPages;
    unsigned lastOp = 0;
    for (;;) {
      RequestFrame in;
      if (!nextRequest(fd, caller.page, watching, lastOp, counts, &in)) break;
      const DevRequest& req = in.req;
      lastOp = req.op;
      if (in.posted) {
        servePosted(caller, in);
        continue;
      }
      if (req.op == CXI_OP_CALL_PAGE) {
        if (caller.page == nullptr ? !serveCallPage(fd, req, &caller.page)
                                   : !refuseOn(fd, caller.page, req, E_BUSY))
          break;
        continue;
      }
      // Pieces that are no list of pieces: the call is refused, unserved.
      if (!devWalkPieces(in.data(), req.dataLen, false, [](const DevDataPiece&, const unsigned char*) {})) {
        if (!refuseOn(fd, caller.page, req, E_INVAL)) break;
        continue;
      }
      ReplyFrame out;
      caller.reqData = in.data();
      caller.reqDataLen = req.dataLen;
      caller.repData = out.bytes + sizeof(DevReply);
      caller.repDataLen = 0;
      caller.repDataMax = DEV_FRAME_MAX - sizeof(DevReply);
      DevReply rep;
      beginCall(watch, watchId, req.seq);
      cxiServeRequest(req, rep);
      endCall(watch);
      rep.dataLen = caller.repDataLen;
      out.set(rep);
      out.len = sizeof rep + caller.repDataLen;
      caller.reqData = caller.repData = nullptr;
      caller.reqDataLen = caller.repDataLen = 0;
      bool sent = sendReplyOn(fd, caller.page, out, caller.replyFd);
      if (caller.replyFd >= 0) {
        close(caller.replyFd);
        caller.replyFd = -1;
      }
      if (!sent) break;
    }
    if (caller.page) munmap(caller.page, DEV_PAGE_BYTES);
    servingWatch = nullptr;
    removeWatch(watchId, fd);
    cxiSetCaller(nullptr);
    close(caller.pidfd);
  } else if (unwatched != ECONNRESET) {
    // A caller whose process cannot be watched could leave a call unended.
    fprintf(stderr, "vlexkernel: a connection of pid %d closed: its process cannot be watched: %s\n",
            caller.pid, strerror(unwatched));
  }
  close(fd);
  cxiReleaseKernelThreadId();
  connectionEnded(cred.uid);
  live_.fetch_sub(1);
}
