#include "platform/cxi/cxiDevice.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>

#include "classes/basic/SysPaths.h"
#include "platform/cxi/cxiAddrRanges.h"

namespace {

std::atomic<DevInProcessEntry> inProcessEntry{nullptr};
std::atomic<DevInProcessRegions> inProcessRegions{nullptr};
std::atomic<bool> deviceOpen{false};
// Bumped by every close and in a forked child: a thread whose connection
// carries an older generation drops it and connects again.
std::atomic<uint32_t> generation{1};
std::atomic<bool> windowReserved{false};

// The page-pool pieces this process mapped: appended once mapped, never
// taken back while the process lives (the pool is never unmapped). Readers
// take the count, then the pieces below it.
constexpr int MaxPoolPieces = 256;
struct PoolPiece {
  uint64_t addr;
  uint64_t len;
};
PoolPiece poolPieces[MaxPoolPieces];
std::atomic<int> poolPieceCount{0};
std::mutex poolPieceLock;

void notePoolPiece(uint64_t addr, uint64_t len) {
  std::lock_guard<std::mutex> g(poolPieceLock);
  const int n = poolPieceCount.load(std::memory_order_relaxed);
  if (n == MaxPoolPieces) return;  // its pins then go through the kernel side
  poolPieces[n] = PoolPiece{addr, len};
  poolPieceCount.store(n + 1, std::memory_order_release);
}

struct ThreadConn {
  int fd = -1;
  uint32_t gen = 0;
  uint32_t seq = 0;
  uint32_t tid = 0;
  DevCallPage* page = nullptr;  // the connection's call page; null: calls on the socket
  DevWatch watch;               // how long this thread watches for its replies
  void drop() {
    if (fd >= 0) close(fd);
    fd = -1;
    // In a forked child the page is still its parent's: only the mapping goes.
    if (page) munmap(page, DEV_PAGE_BYTES);
    page = nullptr;
  }
  ~ThreadConn() { drop(); }
};
thread_local ThreadConn tconn;

void onForkChild() {
  generation.fetch_add(1);
  tconn.tid = 0;
}

struct AtForkOnce {
  AtForkOnce() { pthread_atfork(nullptr, nullptr, onForkChild); }
} atForkOnce;

uint32_t myTid() {
  if (tconn.tid == 0) tconn.tid = static_cast<uint32_t>(gettid());
  return tconn.tid;
}

int connectDevice() {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const std::string& path = sysPaths().device;
  if (path.size() >= sizeof sa.sun_path) {
    close(fd);
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

struct CallFrame;
int callOn(int fd, CallFrame& f);
DevRequest makeRequest(unsigned op, uint64_t arg, const DevArgBlock* block);

// ---- The caller's own memory, read and written through the kernel, so that
// a bad address is an error and never a fault.

bool readOwn(const void* addr, void* to, size_t len) {
  iovec local{to, len};
  iovec remote{const_cast<void*>(addr), len};
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(len);
}

bool writeOwn(void* addr, const void* from, size_t len) {
  iovec local{const_cast<void*>(from), len};
  iovec remote{addr, len};
  return process_vm_writev(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(len);
}

// Whether the call may be told it can write there: the bytes are read and
// written back as they were, so that a place that takes no write is never
// offered (the kernel side then copies as it would have, with its own error).
// The place is the call's output, which nothing else writes meanwhile.
bool writableOwn(void* addr, size_t len) {
  unsigned char buf[DEV_FRAME_MAX];
  return len <= sizeof buf && readOwn(addr, buf, len) && writeOwn(addr, buf, len);
}

// A request frame: the header and the pieces of the caller's memory that
// the call will read and may write, and what its reply brings back.
struct CallFrame {
  DevRequest req;
  alignas(8) unsigned char bytes[DEV_FRAME_MAX];
  uint32_t len = sizeof(DevRequest);
  DevData outs[DEV_PIECES_MAX];
  int nOuts = 0;

  CallFrame(const DevRequest& r, DevDataList data) : req(r) {
    int pieces = 0;
    uint32_t replyRoom = DEV_FRAME_MAX - sizeof(DevReply);
    for (const DevData& d : data) {
      if (pieces == DEV_PIECES_MAX || d.len == 0 || d.len > DEV_FRAME_MAX) continue;
      if (len + sizeof(DevDataPiece) > DEV_FRAME_MAX) continue;
      const uint32_t padded = (d.len + 7) & ~7u;
      const uint32_t room = DEV_FRAME_MAX - len - static_cast<uint32_t>(sizeof(DevDataPiece));
      const DevDataPiece p{reinterpret_cast<uint64_t>(d.addr), d.len, d.out ? DEV_PIECE_OUT : DEV_PIECE_IN};
      if (!d.out) {
        // What cannot be read here the kernel side asks for, and hears EFAULT.
        if (padded > room || !readOwn(d.addr, bytes + len + sizeof p, d.len)) continue;
        memset(bytes + len + sizeof p + d.len, 0, padded - d.len);
      } else {
        if (sizeof p + padded > replyRoom || !writableOwn(const_cast<void*>(d.addr), d.len)) continue;
        replyRoom -= static_cast<uint32_t>(sizeof p) + padded;
        outs[nOuts++] = d;
      }
      memcpy(bytes + len, &p, sizeof p);
      len += static_cast<uint32_t>(sizeof p) + (d.out ? 0 : padded);
      pieces++;
    }
    req.dataLen = len - static_cast<uint32_t>(sizeof req);
  }
  // The whole frame, its header as it stands.
  const unsigned char* frame() {
    memcpy(bytes, &req, sizeof req);
    return bytes;
  }
  // Puts the reply's pieces in place, only where this call allowed writes;
  // false when the reply's data is no list of pieces or a write failed.
  bool apply(const unsigned char* data, uint32_t dataLen) {
    bool ok = true;
    const bool whole = devWalkPieces(data, dataLen, true, [&](const DevDataPiece& p, const unsigned char* b) {
      for (int i = 0; i < nOuts; i++) {
        const uint64_t a = reinterpret_cast<uint64_t>(outs[i].addr);
        if (p.addr >= a && p.addr - a <= outs[i].len && p.len <= outs[i].len - (p.addr - a)) {
          ok = writeOwn(reinterpret_cast<void*>(p.addr), b, p.len) && ok;
          return;
        }
      }
    });
    return whole && ok;
  }
};

// The calling thread's connection, made on first use, with its call page
// when the kernel side hands one out (the calls go on the socket otherwise).
int threadConn() {
  uint32_t g = generation.load();
  if (tconn.fd >= 0 && tconn.gen == g) return tconn.fd;
  tconn.drop();
  tconn.fd = connectDevice();
  tconn.gen = g;
  if (tconn.fd >= 0) {
    CallFrame f(makeRequest(CXI_OP_CALL_PAGE, 0, nullptr), {});
    f.req.seq = ++tconn.seq;
    const int e = errno;
    callOn(tconn.fd, f);
    errno = e;
  }
  return tconn.fd;
}

// Carries out what the reply asks of the caller's address space.
void applyMapping(DevReply& rep, int passedFd) {
  if (rep.flags & DEV_REP_CALL_PAGE) {
    void* p = passedFd >= 0 && tconn.page == nullptr
                  ? mmap(nullptr, DEV_PAGE_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, passedFd, 0)
                  : MAP_FAILED;
    if (p != MAP_FAILED) tconn.page = static_cast<DevCallPage*>(p);
    return;
  }
  if (rep.flags & DEV_REP_UNMAP) {
    if (windowReserved.load() && kAddrMap.sharedWindow.contains(rep.mapAddr, rep.mapLen))
      mmap(reinterpret_cast<void*>(rep.mapAddr), rep.mapLen, PROT_NONE,
           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
  }
  if (rep.flags & DEV_REP_MAP_PRIVATE) {
    // Page-pool memory: the kernel side's file, at the same address, never
    // over anything this process has there.
    void* want = reinterpret_cast<void*>(rep.mapAddr);
    void* p = passedFd >= 0 && kAddrMap.pagePool.contains(rep.mapAddr, rep.mapLen)
                  ? mmap(want, rep.mapLen, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE,
                         passedFd, 0)
                  : MAP_FAILED;
    if (p != want) {
      if (p != MAP_FAILED) munmap(p, rep.mapLen);
      rep.result = -1;
      rep.errnoWord = E_NOMEM;
    } else {
      notePoolPiece(rep.mapAddr, rep.mapLen);
    }
    return;
  }
  if (!(rep.flags & DEV_REP_MAP)) return;
  bool ro = rep.flags & DEV_REP_MAP_RO;
  const AddrRange& range = ro ? kAddrMap.kernelRegion : kAddrMap.sharedWindow;
  // A mapping is placed only inside our own reservation, never over memory
  // that this process uses for something else.
  bool ok = passedFd >= 0 && windowReserved.load() && range.contains(rep.mapAddr, rep.mapLen);
  if (ok) {
    void* p = mmap(reinterpret_cast<void*>(rep.mapAddr), rep.mapLen,
                   ro ? PROT_READ : PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, passedFd, 0);
    ok = p != MAP_FAILED;
  }
  if (!ok && rep.result == 0) rep.result = E_NOMEM;
}

int finish(const DevReply& rep) {
  if (rep.result == -1) errno = rep.errnoWord;
  return rep.result;
}

// The reply of f's call, with the data behind its header: its result once
// its pieces are in place.
int finishWithData(CallFrame& f, const DevReply& rep, const unsigned char* data) {
  if (!f.apply(data, rep.dataLen)) {
    errno = E_FAULT;
    return -1;
  }
  return finish(rep);
}

// Serves a copy frame of the kernel side on this process's own memory. A
// frame of another call, or one that is not whole, is answered EFAULT.
bool answerCopy(int fd, const DevRequest& req, const char* frame, size_t n) {
  DevCopy cp;
  memcpy(&cp, frame, sizeof cp);
  DevCopyAnswer ans{DEV_COPY_ANSWER, cp.seq, E_FAULT, 0};
  static thread_local char data[DEV_COPY_MAX];
  const bool mine = cp.seq == req.seq && cp.len <= DEV_COPY_MAX;
  iovec local{data, cp.len};
  iovec remote{reinterpret_cast<void*>(cp.addr), cp.len};
  if (cp.kind == DEV_COPY_IN && mine && n == sizeof cp) {
    // Through the kernel, so that a bad address is an error here too.
    if (cp.len == 0 || process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(cp.len)) {
      ans.result = 0;
      ans.len = cp.len;
    }
    return cxiSendFrame(fd, &ans, sizeof ans, data, ans.len);
  }
  if (cp.kind == DEV_COPY_OUT && mine && n == sizeof cp + cp.len) {
    local.iov_base = const_cast<char*>(frame + sizeof cp);
    if (cp.len == 0 || process_vm_writev(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(cp.len))
      ans.result = 0;
  }
  return cxiSendFrame(fd, &ans, sizeof ans, nullptr, 0);
}

void sendInterrupt(int fd, const DevRequest& req) {
  DevInterrupt intr{DEV_INTERRUPT, req.seq};
  send(fd, &intr, sizeof intr, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// One frame that the kernel side sent on the socket during a call, with the
// descriptor it passed (-1: none).
struct SocketFrame {
  alignas(8) char data[sizeof(DevCopy) + DEV_COPY_MAX];
  ssize_t n = 0;
  bool truncated = false;
  int passedFd = -1;
  uint32_t kind() const {
    uint32_t k = 0;
    if (n >= static_cast<ssize_t>(sizeof k)) memcpy(&k, data, sizeof k);
    return k;
  }
  bool isCopy() const {
    return !truncated && (kind() == DEV_COPY_IN || kind() == DEV_COPY_OUT) &&
           n >= static_cast<ssize_t>(sizeof(DevCopy));
  }
  void closeFd() {
    if (passedFd >= 0) close(passedFd);
    passedFd = -1;
  }
};

// Waits for the call's next frame on the socket. Signals that arrive
// meanwhile become interrupt frames, as a signal would end an interruptible
// sleep; late doorbells of the page are dropped. False when the connection
// is gone.
bool nextFrame(int fd, const DevRequest& req, SocketFrame* f) {
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, -1) < 0) {
      if (errno != EINTR) return false;
      sendInterrupt(fd, req);
      continue;
    }
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
    iovec iov{f->data, sizeof f->data};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctl;
    msg.msg_controllen = sizeof ctl;
    f->n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (f->n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (f->n == 0) errno = ENODEV;
    if (f->n <= 0) return false;
    f->passedFd = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
        memcpy(&f->passedFd, CMSG_DATA(c), sizeof f->passedFd);
    f->truncated = msg.msg_flags & MSG_TRUNC;
    if (f->kind() == DEV_DOORBELL && f->n == static_cast<ssize_t>(sizeof(DevDoorbell))) {
      f->closeFd();
      continue;
    }
    return true;
  }
}

// The reply frame r ends the call: its result, or -1 with errno. earlier
// when it answers an earlier, abandoned call (the caller waits on).
int takeReply(SocketFrame* r, CallFrame& f, bool* earlier) {
  DevReply rep{};
  *earlier = false;
  if (r->n >= static_cast<ssize_t>(sizeof rep)) memcpy(&rep, r->data, sizeof rep);
  if (r->truncated || r->kind() != DEV_REPLY || r->n < static_cast<ssize_t>(sizeof rep) ||
      r->n != static_cast<ssize_t>(sizeof rep + rep.dataLen)) {
    r->closeFd();
    errno = EPROTO;
    return -1;
  }
  if (rep.seq != f.req.seq) {
    r->closeFd();
    *earlier = true;
    return 0;
  }
  applyMapping(rep, r->passedFd);
  r->closeFd();
  return finishWithData(f, rep, reinterpret_cast<const unsigned char*>(r->data) + sizeof rep);
}

// One request and its reply on the socket fd; copy frames of the call are
// served as they come.
int callOn(int fd, CallFrame& f) {
  if (!cxiSendFrame(fd, f.frame(), f.len, nullptr, 0)) return -1;
  for (;;) {
    SocketFrame r;
    if (!nextFrame(fd, f.req, &r)) return -1;
    if (r.isCopy()) {
      r.closeFd();
      if (!answerCopy(fd, f.req, r.data, static_cast<size_t>(r.n))) return -1;
      continue;
    }
    bool earlier;
    const int rc = takeReply(&r, f, &earlier);
    if (!earlier) return rc;
  }
}

// Until the call's state on the page is no longer CALL: watched first, then
// slept for on the socket, where the kernel side rings when it answers.
// False when the connection is gone.
bool awaitPage(int fd, DevCallPage* pg, const DevRequest& req) {
  auto answered = [pg] { return pg->state.load(std::memory_order_acquire) != DEV_PAGE_CALL; };
  if (tconn.watch(req.op, answered)) return true;
  pg->sleepers.fetch_or(DEV_PAGE_CALLER_SLEEPS);
  bool up = true;
  while (up && !answered()) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, -1) < 0) {
      if (errno == EINTR)
        sendInterrupt(fd, req);
      else
        up = false;
      continue;
    }
    DevDoorbell d{};
    const ssize_t n = recv(fd, &d, sizeof d, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) {
      errno = ENODEV;
      up = false;
    } else if (n == static_cast<ssize_t>(sizeof d) && d.kind == DEV_DOORBELL) {
      recv(fd, &d, sizeof d, MSG_DONTWAIT);
    } else if (n > 0) {
      break;  // the call's own frame, which the page announces
    }
  }
  pg->sleepers.fetch_and(~DEV_PAGE_CALLER_SLEEPS);
  return up;
}

// One call through the page: the request goes in, and the reply comes back
// there or, when the state says so, on the socket along with the copy
// frames of the call.
int callOnPage(int fd, DevCallPage* pg, CallFrame& f) {
  const DevRequest& req = f.req;
  memcpy(pg->request, f.frame(), f.len);
  pg->requestLen = f.len;
  pg->state.store(DEV_PAGE_CALL);
  if (pg->sleepers.load() & DEV_PAGE_SERVER_SLEEPS) {
    DevDoorbell d{DEV_DOORBELL, req.seq};
    send(fd, &d, sizeof d, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  for (;;) {
    if (!awaitPage(fd, pg, req)) return -1;
    const uint32_t st = pg->state.load(std::memory_order_acquire);
    if (st == DEV_PAGE_REPLY) {
      DevReply rep;
      alignas(8) unsigned char data[DEV_FRAME_MAX];
      const uint32_t len = pg->replyLen;
      memcpy(&rep, pg->reply, sizeof rep);
      const bool whole = len >= sizeof rep && len <= DEV_FRAME_MAX && rep.dataLen == len - sizeof rep;
      if (whole) memcpy(data, pg->reply + sizeof rep, rep.dataLen);
      pg->state.store(DEV_PAGE_IDLE);
      if (!whole || rep.kind != DEV_REPLY || rep.seq != req.seq) {
        errno = EPROTO;
        return -1;
      }
      applyMapping(rep, -1);
      return finishWithData(f, rep, data);
    }
    SocketFrame r;
    if (st != DEV_PAGE_SOCKET || !nextFrame(fd, req, &r)) {
      if (st != DEV_PAGE_SOCKET) errno = EPROTO;
      return -1;
    }
    if (r.isCopy()) {
      r.closeFd();
      // Back to the page before the answer: the kernel side may announce
      // its next frame there as soon as it has it.
      pg->state.store(DEV_PAGE_CALL);
      if (!answerCopy(fd, req, r.data, static_cast<size_t>(r.n))) return -1;
      continue;
    }
    pg->state.store(DEV_PAGE_IDLE);
    bool earlier;
    const int rc = takeReply(&r, f, &earlier);
    if (!earlier) return rc;
    pg->state.store(DEV_PAGE_SOCKET);  // the call's own reply is still to come
  }
}

// Op 120 without a round trip: the same clock the kernel side would read,
// written into this process's own memory, where a bad address is EFAULT.
int localTimeOfDay(uint64_t addr) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  uint32_t words[2] = {static_cast<uint32_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec)};
  iovec local{words, sizeof words};
  iovec remote{reinterpret_cast<void*>(addr), sizeof words};
  return process_vm_writev(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(sizeof words)
             ? 0
             : E_FAULT;
}

DevRequest makeRequest(unsigned op, uint64_t arg, const DevArgBlock* block) {
  DevRequest req{};
  req.kind = DEV_CALL;
  req.op = op;
  req.tid = myTid();
  req.arg = arg;
  if (block) {
    req.flags = DEV_REQ_BLOCK;
    req.block = *block;
  }
  return req;
}

int call(unsigned op, uint64_t arg, const DevArgBlock* block, DevDataList data) {
  DevRequest req = makeRequest(op, arg, block);
  if (DevInProcessEntry e = inProcessEntry.load()) {
    DevReply rep{};
    e(req, rep);
    return finish(rep);
  }
  if (!deviceOpen.load()) {
    errno = ENODEV;
    return -1;
  }
  if (op == CXI_OP_TIME_OF_DAY) return localTimeOfDay(arg);
  int fd = threadConn();
  if (fd < 0) return -1;
  req.seq = ++tconn.seq;
  CallFrame f(req, data);
  return tconn.page ? callOnPage(fd, tconn.page, f) : callOn(fd, f);
}

}  // namespace

bool cxiSendFrame(int fd, const void* head, size_t headLen, const void* data, size_t dataLen) {
  iovec iov[2] = {{const_cast<void*>(head), headLen}, {const_cast<void*>(data), dataLen}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = dataLen > 0 ? 2 : 1;
  ssize_t n;
  do {
    n = sendmsg(fd, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(headLen + dataLen);
}

void cxiSetInProcessEntry(DevInProcessEntry entry, DevInProcessRegions regions) {
  inProcessRegions.store(regions);
  inProcessEntry.store(entry);
}

bool cxiInProcess() { return inProcessEntry.load() != nullptr; }

Errno cxiReserveAddressSpace() {
  if (windowReserved.load()) return E_OK;
  static std::mutex reserving;
  std::lock_guard<std::mutex> g(reserving);
  Errno rc = E_OK;
  if (!windowReserved.load()) {
    const AddrRange& w = kAddrMap.sharedWindow;
    const AddrRange& k = kAddrMap.kernelRegion;
    // One reservation from the window's base to the kernel region's end.
    void* p = mmap(reinterpret_cast<void*>(w.base), k.end() - w.base, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
      rc = errno;
    else if (p != reinterpret_cast<void*>(w.base)) {
      munmap(p, k.end() - w.base);  // an old kernel that ignores the flag
      rc = E_EXIST;
    } else
      windowReserved.store(true);
  }
  return rc;
}

int cxiDevOpen() {
  cxiReserveAddressSpace();
  if (cxiInProcess()) {
    deviceOpen.store(true);
    if (tconn.fd < 0) tconn.fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    tconn.gen = generation.load();
    return tconn.fd;
  }
  deviceOpen.store(true);
  int fd = threadConn();
  if (fd < 0) {
    int e = errno;
    deviceOpen.store(false);
    errno = e;
  }
  return fd;
}

void cxiDevClose() {
  deviceOpen.store(false);
  generation.fetch_add(1);
  tconn.drop();
}

bool cxiDevIsOpen() { return deviceOpen.load(); }

bool cxiReadOwn(const void* addr, void* to, size_t len) { return readOwn(addr, to, len); }

int cxiDevPostBlock(unsigned op, const DevArgBlock& block) {
  DevRequest req = makeRequest(op, reinterpret_cast<uint64_t>(&block), &block);
  if (inProcessEntry.load() || !deviceOpen.load()) return call(op, req.arg, &block, {});
  const int fd = threadConn();
  DevCallPage* pg = tconn.page;
  // Without a page, or with the last post not taken yet, the call is made
  // and waited for; its answer then follows every call made before it.
  if (fd < 0 || pg == nullptr || pg->postState.load(std::memory_order_acquire) != DEV_PAGE_IDLE)
    return call(op, req.arg, &block, {});
  req.seq = ++tconn.seq;
  memcpy(pg->post, &req, sizeof req);
  pg->postLen = sizeof req;
  pg->postState.store(DEV_PAGE_CALL);
  if (pg->sleepers.load() & DEV_PAGE_SERVER_SLEEPS) {
    DevDoorbell d{DEV_DOORBELL, req.seq};
    send(fd, &d, sizeof d, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  return 0;
}

int cxiDevCall(unsigned op, uint64_t arg, DevDataList data) { return call(op, arg, nullptr, data); }

int cxiDevCallBlock(unsigned op, const DevArgBlock& block, DevDataList data) {
  return call(op, reinterpret_cast<uint64_t>(&block), &block, data);
}

int cxiDevCallOnce(unsigned op, const DevArgBlock& block, DevDataList data) {
  DevRequest req = makeRequest(op, reinterpret_cast<uint64_t>(&block), &block);
  if (DevInProcessEntry e = inProcessEntry.load()) {
    DevReply rep{};
    e(req, rep);
    return finish(rep);
  }
  int fd = connectDevice();
  if (fd < 0) {
    errno = ENOSYS;
    return -1;
  }
  req.seq = 1;
  CallFrame f(req, data);
  int rc = callOn(fd, f);
  int e = errno;
  close(fd);
  errno = e;
  return rc;
}

const CxiRegionList* cxiMapKernelRegion() {
  if (cxiInProcess()) {
    DevInProcessRegions regions = inProcessRegions.load();
    if (regions != nullptr) return regions();
    errno = ENOENT;
    return nullptr;
  }
  static std::atomic<bool> mapped{false};
  if (!mapped.load()) {
    if (call(CXI_OP_KERNEL_REGION, 0, nullptr, {}) != 0) return nullptr;
    mapped.store(true);
  }
  return reinterpret_cast<const CxiRegionList*>(kAddrMap.kernelRegion.base);
}

Errno cxiLookupRegion(uint64_t addr, uint64_t* baseP, uint64_t* lenP) {
  const CxiRegionList* list = cxiMapKernelRegion();
  if (!list) return errno ? errno : E_NOENT;
  if (list->magic != CXI_REGION_LIST_MAGIC) return E_NOENT;
  for (;;) {
    uint32_t g = list->generation.load(std::memory_order_acquire);
    if (g & 1) continue;
    bool found = false;
    uint64_t base = 0, len = 0;
    uint32_t n = list->count;
    for (uint32_t i = 0; i < n && i < CXI_MAX_REGIONS && !found; i++) {
      const CxiRegionEntry& e = list->entries[i];
      if (addr >= e.addr && addr - e.addr < e.len) {
        found = true;
        base = e.addr;
        len = e.len;
      }
    }
    if (list->generation.load(std::memory_order_acquire) != g) continue;
    if (!found) return E_NOENT;
    *baseP = base;
    *lenP = len;
    return E_OK;
  }
}

bool cxiOwnPoolMemory(const void* addr, uint64_t len) {
  const uint64_t a = reinterpret_cast<uint64_t>(addr);
  const int n = poolPieceCount.load(std::memory_order_acquire);
  for (int i = 0; i < n; i++) {
    const PoolPiece& p = poolPieces[i];
    if (a >= p.addr && len <= p.len && a - p.addr <= p.len - len) return true;
  }
  return false;
}
