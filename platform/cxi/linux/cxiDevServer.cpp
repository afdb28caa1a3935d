#include "platform/cxi/cxiDevServer.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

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
//
// Lock order: watchLock before a Watch's lock.

struct Watch {
  std::mutex lock;
  CxiCaller* caller;
  pthread_t thread;
  bool inCall = false;
  bool armed = false;
};

// Never destroyed: serving threads may outlive the program's exit handlers.
std::mutex& watchLock = *new std::mutex;
std::unordered_map<uint64_t, Watch*>& watches = *new std::unordered_map<uint64_t, Watch*>;
uint64_t nextWatchId = 1;
int watchEpoll = -1;

void onInterruptSignal(int) {}

// Consumes the frame waiting on fd when it interrupts the call in progress.
// True when nothing was waiting: the event was one that a copy exchange of
// the serving thread has consumed meanwhile.
bool takeInterruptM(Watch& w, int fd) {
  DevInterrupt f{};
  ssize_t n = recv(fd, &f, sizeof f, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0 && errno == EAGAIN) return true;
  bool interrupts = n == 0 || (n < 0 && errno != EINTR);
  if (n == static_cast<ssize_t>(sizeof f) && f.kind == DEV_INTERRUPT) {
    if (recv(fd, &f, sizeof f, MSG_DONTWAIT) != static_cast<ssize_t>(sizeof f)) return false;
    interrupts = f.seq == w.caller->seq;
  }
  if (!interrupts) return false;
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
}

void resumeWatch() {
  if (!servingWatch) return;
  Watch& w = *servingWatch;
  std::lock_guard<std::mutex> g(w.lock);
  w.inCall = true;
  if (!w.armed) armM(w, servingWatchId);
}

// One piece of a copy: the frame, then the caller's answer. Interrupts that
// come meanwhile mark the call; anything else ends the connection, whose
// caller no longer speaks the protocol.
Errno copyPiece(CxiCaller* c, bool toCaller, uint64_t addr, char* buf, uint32_t len) {
  const int fd = c->connFd;
  DevCopy cp{toCaller ? DEV_COPY_OUT : DEV_COPY_IN, c->seq, addr, len, 0};
  if (!cxiSendFrame(fd, &cp, sizeof cp, buf, toCaller ? len : 0)) return E_FAULT;
  for (;;) {
    DevCopyAnswer ans{};
    iovec iov[2] = {{&ans, sizeof ans}, {buf, toCaller ? 0 : len}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    const ssize_t n = recvmsg(fd, &msg, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return E_FAULT;
    if (n == static_cast<ssize_t>(sizeof(DevInterrupt)) && ans.kind == DEV_INTERRUPT) {
      DevInterrupt f;
      memcpy(&f, &ans, sizeof f);
      if (f.seq == c->seq) c->sigPending.store(true);
      continue;
    }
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
    return -1;
  }
  return pidfd;
}

bool sendReply(int fd, const DevReply& rep, int passFd) {
  iovec iov{const_cast<DevReply*>(&rep), sizeof rep};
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
  return n == static_cast<ssize_t>(sizeof rep);
}

}  // namespace

Errno cxiCopyThroughCaller(CxiCaller* c, bool toCaller, uint64_t addr, void* buf, size_t len) {
  if (len == 0) return E_OK;
  if (c == nullptr || c->connFd < 0) return E_FAULT;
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
  if (path.size() >= sizeof sa.sun_path) return 36;  // ENAMETOOLONG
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
    for (;;) {
      DevRequest req;
      ssize_t n = recv(fd, &req, sizeof req, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // An interrupt that arrives after its call was answered changes nothing.
      if (n == sizeof(DevInterrupt) && req.kind == DEV_INTERRUPT) continue;
      if (n != sizeof req || req.kind != DEV_CALL) break;  // not one of our clients
      DevReply rep;
      beginCall(watch, watchId, req.seq);
      cxiServeRequest(req, rep);
      endCall(watch);
      bool sent = sendReply(fd, rep, caller.replyFd);
      if (caller.replyFd >= 0) {
        close(caller.replyFd);
        caller.replyFd = -1;
      }
      if (!sent) break;
    }
    servingWatch = nullptr;
    removeWatch(watchId, fd);
    cxiSetCaller(nullptr);
    close(caller.pidfd);
  }
  close(fd);
  cxiReleaseKernelThreadId();
  connectionEnded(cred.uid);
  live_.fetch_sub(1);
}
