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
  ~ThreadConn() {
    if (fd >= 0) close(fd);
  }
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

// The calling thread's connection, made on first use.
int threadConn() {
  uint32_t g = generation.load();
  if (tconn.fd >= 0 && tconn.gen == g) return tconn.fd;
  if (tconn.fd >= 0) close(tconn.fd);
  tconn.fd = connectDevice();
  tconn.gen = g;
  return tconn.fd;
}

// Carries out what the reply asks of the caller's address space.
void applyMapping(DevReply& rep, int passedFd) {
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

// One request and its reply on fd. Signals that arrive while the kernel side
// works become interrupt frames, as a signal would end an interruptible sleep;
// copy frames of the call are served as they come.
int callOn(int fd, DevRequest& req) {
  if (!cxiSendFrame(fd, &req, sizeof req, nullptr, 0)) return -1;

  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, -1) < 0) {
      if (errno != EINTR) return -1;
      DevInterrupt intr{DEV_INTERRUPT, req.seq};
      send(fd, &intr, sizeof intr, MSG_NOSIGNAL | MSG_DONTWAIT);
      continue;
    }
    alignas(8) char frame[sizeof(DevCopy) + DEV_COPY_MAX];
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
    iovec iov{frame, sizeof frame};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctl;
    msg.msg_controllen = sizeof ctl;
    ssize_t n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n == 0) errno = ENODEV;
    if (n <= 0) return -1;
    int passedFd = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
        memcpy(&passedFd, CMSG_DATA(c), sizeof passedFd);
    uint32_t kind = 0;
    if (n >= static_cast<ssize_t>(sizeof kind)) memcpy(&kind, frame, sizeof kind);
    const bool truncated = msg.msg_flags & MSG_TRUNC;
    if (!truncated && (kind == DEV_COPY_IN || kind == DEV_COPY_OUT) &&
        n >= static_cast<ssize_t>(sizeof(DevCopy))) {
      if (passedFd >= 0) close(passedFd);
      if (!answerCopy(fd, req, frame, static_cast<size_t>(n))) return -1;
      continue;
    }
    DevReply rep{};
    if (truncated || kind != DEV_REPLY || n != static_cast<ssize_t>(sizeof rep)) {
      if (passedFd >= 0) close(passedFd);
      errno = EPROTO;
      return -1;
    }
    memcpy(&rep, frame, sizeof rep);
    if (rep.seq != req.seq) {
      if (passedFd >= 0) close(passedFd);
      continue;  // a reply to an earlier, abandoned call
    }
    applyMapping(rep, passedFd);
    if (passedFd >= 0) close(passedFd);
    return finish(rep);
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
  return callOn(fd, req);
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
  if (tconn.fd >= 0) {
    close(tconn.fd);
    tconn.fd = -1;
  }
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
