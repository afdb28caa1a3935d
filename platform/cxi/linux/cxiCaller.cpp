// The caller of a device call, its memory, kernel thread ids, clean-up at a
// caller's death, kernel processes and time.
//
// Lock order: cleanupLock before ktidLock; neither is held while a clean-up
// routine runs.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bitset>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "classes/basic/HiResTime.h"
#include "platform/cxi/cxiKernel.h"

namespace {

thread_local CxiCaller* currentCaller = nullptr;
thread_local uint32_t myKtid = 0;

std::mutex ktidLock;
std::bitset<CXI_MAX_KTID + 1> ktidUsed;
uint32_t ktidNext = 1;

std::atomic<int> moduleCount{0};

bool processAlive(int pidfd) {
  if (pidfd < 0) return true;
  pollfd p{pidfd, POLLIN, 0};
  return poll(&p, 1, 0) == 0;
}

Errno vmRead(int pid, const void* from, void* to, size_t len) {
  if (len == 0) return E_OK;
  if (pid < 0) return E_FAULT;
  iovec local{to, len};
  iovec remote{const_cast<void*>(from), len};
  ssize_t n = process_vm_readv(pid, &local, 1, &remote, 1, 0);
  return n == static_cast<ssize_t>(len) ? E_OK : E_FAULT;
}

Errno vmWrite(int pid, const void* from, void* to, size_t len) {
  if (len == 0) return E_OK;
  if (pid < 0) return E_FAULT;
  iovec local{const_cast<void*>(from), len};
  iovec remote{to, len};
  ssize_t n = process_vm_writev(pid, &local, 1, &remote, 1, 0);
  return n == static_cast<ssize_t>(len) ? E_OK : E_FAULT;
}

// ---- The pinned daemon. Its pidfd's identity tells its process from any
// other that has, or later gets, the same pid.
std::mutex pinLock;
int pinnedPid = -1;
uint64_t pinnedIdentity = 0;

uint64_t identityOf(CxiCaller* c) {
  if (c->pidIdentity == 0 && c->pidfd >= 0) {
    struct stat st;
    if (fstat(c->pidfd, &st) == 0) c->pidIdentity = (uint64_t(st.st_dev) << 40) ^ st.st_ino;
  }
  return c->pidIdentity;
}

bool pinnedDaemon(CxiCaller* c) {
  if (c->uid != 0 || c->pidfd < 0) return false;
  const uint64_t id = identityOf(c);
  std::lock_guard<std::mutex> g(pinLock);
  return pinnedPid == c->pid && pinnedIdentity == id && id != 0;
}

// Where a copy of the current call goes: this process's own memory (a
// kernel thread, or the in-process mode), the pinned daemon's memory
// directly (-1 once its process has ended), or the caller's side (-2).
constexpr int COPY_BY_CALLER = -2;
int copyTarget() {
  CxiCaller* c = currentCaller;
  if (!c || c->connFd < 0) return getpid();
  if (!pinnedDaemon(c)) return COPY_BY_CALLER;
  return processAlive(c->pidfd) ? c->pid : -1;
}

Errno copyIn(int target, const void* from, void* to, size_t len) {
  if (target != COPY_BY_CALLER) return vmRead(target, from, to, len);
  return cxiCopyThroughCaller(currentCaller, false, reinterpret_cast<uint64_t>(from), to, len);
}

// ---- Copies served by the data pieces of the call (cxiDevProto.h).

bool within(const DevDataPiece& p, uint64_t addr, size_t len) {
  return addr >= p.addr && addr - p.addr <= p.len && len <= p.len - (addr - p.addr);
}

// What the call has written into [addr, addr + len) already, laid over to:
// a read after a write sees the write.
void overlayWrites(const CxiCaller* c, uint64_t addr, size_t len, void* to) {
  devWalkPieces(c->repData, c->repDataLen, true, [&](const DevDataPiece& p, const unsigned char* bytes) {
    const uint64_t lo = addr > p.addr ? addr : p.addr;
    const uint64_t hi = addr + len < p.addr + p.len ? addr + len : p.addr + p.len;
    if (lo < hi) memcpy(static_cast<char*>(to) + (lo - addr), bytes + (lo - p.addr), hi - lo);
  });
}

// The IN piece of the request that holds [addr, addr + len): its bytes there.
const unsigned char* inPiece(const CxiCaller* c, uint64_t addr, size_t len, uint64_t* endP = nullptr) {
  const unsigned char* found = nullptr;
  if (c == nullptr || c->reqData == nullptr) return nullptr;
  devWalkPieces(c->reqData, c->reqDataLen, false, [&](const DevDataPiece& p, const unsigned char* bytes) {
    if (found == nullptr && p.kind == DEV_PIECE_IN && within(p, addr, len)) {
      found = bytes + (addr - p.addr);
      if (endP) *endP = p.addr + p.len;
    }
  });
  return found;
}

bool readFromPieces(const CxiCaller* c, const void* from, void* to, size_t len) {
  const uint64_t addr = reinterpret_cast<uint64_t>(from);
  const unsigned char* bytes = len > 0 ? inPiece(c, addr, len) : nullptr;
  if (bytes == nullptr) return false;
  memcpy(to, bytes, len);
  overlayWrites(c, addr, len, to);
  return true;
}

// A write that an OUT piece of the request allows goes back in the reply.
bool writeIntoReply(CxiCaller* c, const void* from, void* toAddr, size_t len) {
  const uint64_t addr = reinterpret_cast<uint64_t>(toAddr);
  if (c == nullptr || c->reqData == nullptr || c->repData == nullptr || len == 0) return false;
  bool allowed = false;
  devWalkPieces(c->reqData, c->reqDataLen, false, [&](const DevDataPiece& p, const unsigned char*) {
    allowed = allowed || (p.kind == DEV_PIECE_OUT && within(p, addr, len));
  });
  const size_t padded = (len + 7) & ~size_t{7};
  int pieces = 0;
  devWalkPieces(c->repData, c->repDataLen, true, [&](const DevDataPiece&, const unsigned char*) { pieces++; });
  if (!allowed || pieces == DEV_PIECES_MAX || sizeof(DevDataPiece) + padded > c->repDataMax - c->repDataLen)
    return false;
  const DevDataPiece p{addr, static_cast<uint32_t>(len), DEV_PIECE_OUT};
  memcpy(c->repData + c->repDataLen, &p, sizeof p);
  memcpy(c->repData + c->repDataLen + sizeof p, from, len);
  memset(c->repData + c->repDataLen + sizeof p + len, 0, padded - len);
  c->repDataLen += static_cast<uint32_t>(sizeof p + padded);
  return true;
}

// ---- Clean-up when a registered process ends.
// Entries are found by their own id, never by descriptor number: a pidfd
// closed by one path may already be reused when another looks for it.
struct CleanupEntry {
  uint64_t id;
  int pidfd;
  int cookie;
  void (*fn)(int);
};
// The list, its lock and condition are kept for the life of the process:
// the detached watcher may still use them while exit runs the destructors.
std::mutex& cleanupLock = *new std::mutex;
std::vector<CleanupEntry>& cleanups = *new std::vector<CleanupEntry>;
uint64_t nextCleanupId = 1;
int watchEpoll = -1;
// Clean-ups taken off the list and still running, so that a caller who
// needs every ended process cleaned up waits for the watcher's too.
int cleanupsRunning = 0;
std::condition_variable& cleanupsDone = *new std::condition_variable;

// Runs and forgets the clean-up of entry id, once, whichever path sees the
// end of its process first.
void runCleanup(uint64_t id) {
  CleanupEntry due{};
  {
    std::lock_guard<std::mutex> g(cleanupLock);
    size_t k = 0;
    while (k < cleanups.size() && cleanups[k].id != id) k++;
    if (k == cleanups.size()) return;
    due = cleanups[k];
    cleanups.erase(cleanups.begin() + static_cast<long>(k));
    epoll_ctl(watchEpoll, EPOLL_CTL_DEL, due.pidfd, nullptr);
    cleanupsRunning++;
  }
  {
    // A clean-up calls the module as a call does: under the tables' shared
    // hold, which every call takes before the module's own locks (a daemon's
    // registration runs the ended ones under its call's hold).
    std::optional<cxiTablesShared> tables;
    if (!cxiTablesShared::heldHere()) tables.emplace();
    due.fn(due.cookie);
  }
  close(due.pidfd);
  std::lock_guard<std::mutex> g(cleanupLock);
  if (--cleanupsRunning == 0) cleanupsDone.notify_all();
}

void deathWatcher() {
  cxiSetKernelThreadId();
  for (;;) {
    epoll_event ev[8];
    int n = epoll_wait(watchEpoll, ev, 8, -1);
    for (int i = 0; i < n; i++) runCleanup(ev[i].data.u64);
  }
}

}  // namespace

CxiCaller* cxiCaller() { return currentCaller; }
void cxiSetCaller(CxiCaller* c) { currentCaller = c; }

int cxiGetCallerPid() { return currentCaller ? currentCaller->pid : getpid(); }

namespace {
thread_local bool kupdateThread = false;
}  // namespace
bool cxiIsKupdateThread() { return kupdateThread; }
void cxiMarkKupdateThread() { kupdateThread = true; }

bool cxiIsSuperUser() { return currentCaller ? currentCaller->uid == 0 : geteuid() == 0; }

bool cxiSigPending() { return currentCaller && currentCaller->sigPending.load(); }

void cxiSetErrno(int e) {
  if (currentCaller) currentCaller->errnoWord = e;
}

int cxiGetErrno() { return currentCaller ? currentCaller->errnoWord : 0; }

uint32_t cxiGetThreadId() {
  if (currentCaller && currentCaller->tid) return currentCaller->tid;
  return cxiKernelThreadId();
}

uint32_t cxiKernelThreadId() { return myKtid; }

void cxiSetKernelThreadId() {
  if (myKtid) return;
  std::lock_guard<std::mutex> g(ktidLock);
  for (uint32_t i = 0; i < CXI_MAX_KTID; i++) {
    uint32_t id = ktidNext;
    ktidNext = ktidNext == CXI_MAX_KTID ? 1 : ktidNext + 1;
    if (!ktidUsed[id]) {
      ktidUsed[id] = true;
      myKtid = id;
      return;
    }
  }
}

void cxiReleaseKernelThreadId() {
  if (!myKtid) return;
  std::lock_guard<std::mutex> g(ktidLock);
  ktidUsed[myKtid] = false;
  myKtid = 0;
}

Errno cxiRegisterCleanup(void (*fn)(int cookie), int cookie) {
  int pid = cxiGetCallerPid();
  int src = currentCaller ? currentCaller->pidfd : -1;
  int fd = src >= 0 ? fcntl(src, F_DUPFD_CLOEXEC, 0)
                    : static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno;
  std::lock_guard<std::mutex> g(cleanupLock);
  if (watchEpoll < 0) {
    watchEpoll = epoll_create1(EPOLL_CLOEXEC);
    if (watchEpoll < 0) {
      close(fd);
      return errno;
    }
    std::thread(deathWatcher).detach();
  }
  const uint64_t id = nextCleanupId++;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = id;
  if (epoll_ctl(watchEpoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
    Errno e = errno;
    close(fd);
    return e;
  }
  cleanups.push_back({id, fd, cookie, fn});
  return E_OK;
}

void cxiRunEndedCleanups() {
  std::vector<uint64_t> ended;
  {
    std::lock_guard<std::mutex> g(cleanupLock);
    for (const CleanupEntry& e : cleanups) {
      pollfd p{e.pidfd, POLLIN, 0};
      if (poll(&p, 1, 0) > 0) ended.push_back(e.id);
    }
  }
  for (uint64_t id : ended) runCleanup(id);
  std::unique_lock<std::mutex> g(cleanupLock);
  cleanupsDone.wait(g, [] { return cleanupsRunning == 0; });
}

void cxiIncModuleCounter(int up) { moduleCount.fetch_add(up ? 1 : -1); }
int cxiModuleCount() { return moduleCount.load(); }

void cxiPinDaemon() {
  CxiCaller* c = currentCaller;
  std::lock_guard<std::mutex> g(pinLock);
  pinnedPid = -1;
  pinnedIdentity = 0;
  if (!c || c->uid != 0 || c->pidfd < 0 || c->connFd < 0) return;
  pinnedIdentity = identityOf(c);
  if (pinnedIdentity != 0) pinnedPid = c->pid;
}

void cxiUnpinDaemon(int pid) {
  std::lock_guard<std::mutex> g(pinLock);
  if (pid > 0 && pid != pinnedPid) return;
  pinnedPid = -1;
  pinnedIdentity = 0;
}

Errno cxiCopyIn(const void* userAddr, void* kernelBuf, size_t len) {
  if (readFromPieces(currentCaller, userAddr, kernelBuf, len)) return E_OK;
  return copyIn(copyTarget(), userAddr, kernelBuf, len);
}

Errno cxiCopyOut(const void* kernelBuf, void* userAddr, size_t len) {
  if (writeIntoReply(currentCaller, kernelBuf, userAddr, len)) return E_OK;
  const int target = copyTarget();
  if (target != COPY_BY_CALLER) return vmWrite(target, kernelBuf, userAddr, len);
  return cxiCopyThroughCaller(currentCaller, true, reinterpret_cast<uint64_t>(userAddr),
                              const_cast<void*>(kernelBuf), len);
}

Errno cxiCopyInstr(const void* userAddr, char* kernelBuf, size_t maxLen, size_t* lenP) {
  if (maxLen == 0) return E_RANGE;
  // A string that came with the request, to its NUL, needs no copy.
  uint64_t end = 0;
  const uint64_t at = reinterpret_cast<uint64_t>(userAddr);
  if (const unsigned char* bytes = inPiece(currentCaller, at, 1, &end)) {
    const size_t have = end - at < maxLen ? end - at : maxLen;
    if (const void* nul = memchr(bytes, 0, have)) {
      const size_t n = static_cast<const unsigned char*>(nul) - bytes;
      memcpy(kernelBuf, bytes, n + 1);
      if (lenP) *lenP = n;
      return E_OK;
    }
  }
  const int target = copyTarget();
  size_t got = 0;
  auto addr = reinterpret_cast<uintptr_t>(userAddr);
  // Page by page, so that a string ending just before a bad page is read.
  while (got < maxLen) {
    size_t inPage = 4096 - ((addr + got) & 4095);
    size_t chunk = inPage < maxLen - got ? inPage : maxLen - got;
    Errno rc = copyIn(target, reinterpret_cast<const void*>(addr + got), kernelBuf + got, chunk);
    if (rc) return rc;
    if (void* nul = memchr(kernelBuf + got, 0, chunk)) {
      if (lenP) *lenP = static_cast<char*>(nul) - kernelBuf;
      return E_OK;
    }
    got += chunk;
  }
  kernelBuf[maxLen - 1] = 0;
  return E_NAMETOOLONG;
}

Errno cxiCopyInArgBlock(uint64_t arg, DevArgBlock* block) {
  const CxiCaller* c = currentCaller;
  if (c && c->req && (c->req->flags & DEV_REQ_BLOCK) && c->req->arg == arg) {
    *block = c->req->block;
    return E_OK;
  }
  if (c && c->req && c->earlyBlock && c->req->arg == arg) {
    if (c->earlyBlockRc == E_OK) *block = *c->earlyBlock;
    return c->earlyBlockRc;
  }
  return cxiCopyIn(reinterpret_cast<const void*>(arg), block, sizeof *block);
}

Errno cxiSafeGetInt(const int* p, int* out) { return vmRead(getpid(), p, out, sizeof *out); }
Errno cxiSafeGetLong(const long* p, long* out) { return vmRead(getpid(), p, out, sizeof *out); }
Errno cxiSafePutLong(long* p, long v) { return vmWrite(getpid(), &v, p, sizeof v); }

void* cxiMallocPinned(size_t len) { return malloc(len); }
void cxiFreePinned(void* p) { free(p); }

namespace {
std::atomic<size_t> bigMallocLimit{0};

// A kernel's large allocations fail beyond what the machine can back; a
// user process's malloc would promise any size and the first touch of it
// would exhaust memory. A sixty-fourth of physical memory at most.
size_t machineBigMallocLimit() {
  static const size_t most = [] {
    const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGESIZE);
    return pages > 0 && size > 0 ? static_cast<size_t>(pages) * static_cast<size_t>(size) / 64 : size_t(1) << 28;
  }();
  return most;
}
}  // namespace

void* cxiBigMalloc(size_t len) {
  const size_t set = bigMallocLimit.load();
  const size_t most = set != 0 ? std::min(set, machineBigMallocLimit()) : machineBigMallocLimit();
  if (len > most) return nullptr;
  return malloc(len);
}
void cxiBigFree(void* p) { free(p); }
void cxiSetBigMallocLimit(size_t most) { bigMallocLimit.store(most); }

int cxiStartKProc(const char* name, void (*fn)(void*), void* arg) {
  std::mutex m;
  std::condition_variable cv;
  int id = 0;
  try {
    std::thread([&, fn, arg] {
      cxiSetKernelThreadId();
      pthread_setname_np(pthread_self(), name);
      {
        // Notified under the lock: the starter's m and cv live on its stack.
        std::lock_guard<std::mutex> g(m);
        id = myKtid ? static_cast<int>(myKtid) : -1;
        cv.notify_one();
      }
      fn(arg);
      cxiReleaseKernelThreadId();
    }).detach();
  } catch (...) {
    return -1;
  }
  std::unique_lock<std::mutex> g(m);
  cv.wait(g, [&] { return id != 0; });
  return id;
}

void cxiPanic(const char* message) {
  fprintf(stderr, "vlex: panic: %s\n", message);
  fflush(stderr);
  _exit(CXI_PANIC_EXIT);
}

void cxiSleep(int milliseconds) {
  timespec ts{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void cxiGetTOD(HiResTime* t) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  *t = HiResTime(static_cast<unsigned>(ts.tv_sec), static_cast<unsigned>(ts.tv_nsec));
}

// The kernel's FUSE mounts serve every offset a file position can hold.
int64_t cxiGetMaxFileSize() { return std::numeric_limits<off_t>::max(); }
