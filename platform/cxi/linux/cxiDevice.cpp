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

struct ThreadConn {
  int fd = -1;
  uint32_t gen = 0;
  uint32_t seq = 0;
  uint32_t tid = 0;
  DevCallPage* page = nullptr;  // the connection's call page; null: calls on the socket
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

int callOn(int fd, DevRequest& req);
DevRequest makeRequest(unsigned op, uint64_t arg, const DevArgBlock* block);

// The calling thread's connection, made on first use, with its call page
// when the kernel side hands one out (the calls go on the socket otherwise).
int threadConn() {
  uint32_t g = generation.load();
  if (tconn.fd >= 0 && tconn.gen == g) return tconn.fd;
  tconn.drop();
  tconn.fd = connectDevice();
  tconn.gen = g;
  if (tconn.fd >= 0) {
    DevRequest req = makeRequest(CXI_OP_CALL_PAGE, 0, nullptr);
    req.seq = ++tconn.seq;
    const int e = errno;
    callOn(tconn.fd, req);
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
    void* p = kAddrMap.pagePool.contains(rep.mapAddr, rep.mapLen)
                  ? mmap(reinterpret_cast<void*>(rep.mapAddr), rep.mapLen, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0)
                  : MAP_FAILED;
    if (p == MAP_FAILED) {
      rep.result = -1;
      rep.errnoWord = E_NOMEM;
    }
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

// The reply frame f ends the call: its result, or -1 with errno. 1 more
// when it answers an earlier, abandoned call (the caller waits on).
int takeReply(SocketFrame* f, const DevRequest& req, bool* earlier) {
  DevReply rep{};
  *earlier = false;
  if (f->truncated || f->kind() != DEV_REPLY || f->n != static_cast<ssize_t>(sizeof rep)) {
    f->closeFd();
    errno = EPROTO;
    return -1;
  }
  memcpy(&rep, f->data, sizeof rep);
  if (rep.seq != req.seq) {
    f->closeFd();
    *earlier = true;
    return 0;
  }
  applyMapping(rep, f->passedFd);
  f->closeFd();
  return finish(rep);
}

// One request and its reply on the socket fd; copy frames of the call are
// served as they come.
int callOn(int fd, DevRequest& req) {
  if (!cxiSendFrame(fd, &req, sizeof req, nullptr, 0)) return -1;
  for (;;) {
    SocketFrame f;
    if (!nextFrame(fd, req, &f)) return -1;
    if (f.isCopy()) {
      f.closeFd();
      if (!answerCopy(fd, req, f.data, static_cast<size_t>(f.n))) return -1;
      continue;
    }
    bool earlier;
    const int rc = takeReply(&f, req, &earlier);
    if (!earlier) return rc;
  }
}

// Until the call's state on the page is no longer CALL: watched first, then
// slept for on the socket, where the kernel side rings when it answers.
// False when the connection is gone.
bool awaitPage(int fd, DevCallPage* pg, const DevRequest& req) {
  auto answered = [pg] { return pg->state.load(std::memory_order_acquire) != DEV_PAGE_CALL; };
  if (devWatch(answered)) return true;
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
int callOnPage(int fd, DevCallPage* pg, DevRequest& req) {
  memcpy(pg->request, &req, sizeof req);
  pg->requestLen = sizeof req;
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
      memcpy(&rep, pg->reply, sizeof rep);
      pg->state.store(DEV_PAGE_IDLE);
      if (rep.kind != DEV_REPLY || rep.seq != req.seq) {
        errno = EPROTO;
        return -1;
      }
      applyMapping(rep, -1);
      return finish(rep);
    }
    SocketFrame f;
    if (st != DEV_PAGE_SOCKET || !nextFrame(fd, req, &f)) {
      if (st != DEV_PAGE_SOCKET) errno = EPROTO;
      return -1;
    }
    if (f.isCopy()) {
      f.closeFd();
      // Back to the page before the answer: the kernel side may announce
      // its next frame there as soon as it has it.
      pg->state.store(DEV_PAGE_CALL);
      if (!answerCopy(fd, req, f.data, static_cast<size_t>(f.n))) return -1;
      continue;
    }
    pg->state.store(DEV_PAGE_IDLE);
    bool earlier;
    const int rc = takeReply(&f, req, &earlier);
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

int call(unsigned op, uint64_t arg, const DevArgBlock* block) {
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
  return tconn.page ? callOnPage(fd, tconn.page, req) : callOn(fd, req);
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

int cxiDevCall(unsigned op, uint64_t arg) { return call(op, arg, nullptr); }

int cxiDevCallBlock(unsigned op, const DevArgBlock& block) {
  return call(op, reinterpret_cast<uint64_t>(&block), &block);
}

int cxiDevCallOnce(unsigned op, const DevArgBlock& block) {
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
  int rc = callOn(fd, req);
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
    if (call(CXI_OP_KERNEL_REGION, 0, nullptr) != 0) return nullptr;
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
