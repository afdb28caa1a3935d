// The daemon's page pool as the kernel side holds it: memory files that the
// kernel side maps at exactly the addresses the daemon asks for, inside the
// page-pool range (reserved here as the shared window is), and hands to the
// daemon, whose side of the layer maps them at the same place. The kernel
// side thus reads and writes pool memory directly, and its pages go back
// to the system only when a hole is punched in the file (op 74) or the pool
// is dropped.
//
// Lock order: poolLock is innermost.

#include <errno.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/cxi/cxiAddrRanges.h"
#include "platform/cxi/cxiKernel.h"
#include "platform/cxi/cxiLayerCalls.h"

namespace {

constexpr uint64_t PAGE = 4096;
constexpr uint64_t MapPrivateMax = 64ull << 20;
// The advice that releases the pages of a range for good.
constexpr uint64_t AdviceRelease = 4;

struct PoolChunk {
  uint64_t addr;
  uint64_t len;
  int memfd;
  int owner;  // pid of the process that asked for it
};

std::mutex poolLock;
std::vector<PoolChunk> chunks;  // sorted by address, never overlapping
bool poolReserved = false;      // this process holds the whole range

bool overlapsM(uint64_t addr, uint64_t len) {
  for (const PoolChunk& c : chunks)
    if (addr < c.addr + c.len && c.addr < addr + len) return true;
  return false;
}

// Gives the chunk's addresses back: to the reservation, or to the process
// when there is none (the in-process mode).
void unmapChunk(const PoolChunk& c) {
  if (poolReserved)
    mmap(reinterpret_cast<void*>(c.addr), c.len, PROT_NONE,
         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
  else
    munmap(reinterpret_cast<void*>(c.addr), c.len);
  close(c.memfd);
}

}  // namespace

Errno cxiReservePagePool() {
  std::lock_guard<std::mutex> g(poolLock);
  if (poolReserved) return E_OK;
  const AddrRange& r = kAddrMap.pagePool;
  void* want = reinterpret_cast<void*>(r.base);
  void* p = mmap(want, r.size, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return errno;
  if (p != want) {
    munmap(p, r.size);  // a kernel that ignores the flag
    return E_EXIST;
  }
  poolReserved = true;
  return E_OK;
}

void cxiFreePagePool() {
  std::lock_guard<std::mutex> g(poolLock);
  for (const PoolChunk& c : chunks) unmapChunk(c);
  chunks.clear();
}

bool cxiPagePoolHolds(const void* addr, uint64_t len) {
  const auto a = reinterpret_cast<uint64_t>(addr);
  std::lock_guard<std::mutex> g(poolLock);
  for (const PoolChunk& c : chunks)
    if (a >= c.addr && len <= c.len && a - c.addr <= c.len - len) return true;
  return false;
}

int cxiPagePoolChunks() {
  std::lock_guard<std::mutex> g(poolLock);
  return static_cast<int>(chunks.size());
}

namespace kext {

int kxMapPrivate(uint64_t addr, uint64_t len, uint64_t, uint64_t gotAddr) {
  if (len == 0 || len > MapPrivateMax || (addr & (PAGE - 1)) || (len & (PAGE - 1)) ||
      !kAddrMap.pagePool.contains(addr, len))
    return cxiSysFail(E_INVAL);
  std::lock_guard<std::mutex> g(poolLock);
  if (overlapsM(addr, len)) return cxiSysFail(E_EXIST);
  const int fd = cxiSizedMemoryFile("orvo-pagepool", len);
  if (fd < 0) return cxiSysFail(errno);
  // The pool holds the daemon's cached data: root alone may map it.
  if (fchmod(fd, 0600) != 0) {
    const int e = errno;
    close(fd);
    return cxiSysFail(e);
  }
  void* want = reinterpret_cast<void*>(addr);
  void* p = mmap(want, len, PROT_READ | PROT_WRITE,
                 MAP_SHARED | (poolReserved ? MAP_FIXED : MAP_FIXED_NOREPLACE), fd, 0);
  if (p != want) {
    const int e = p == MAP_FAILED ? errno : E_EXIST;
    if (p != MAP_FAILED) munmap(p, len);
    close(fd);
    return cxiSysFail(e);
  }
  const PoolChunk c{addr, len, fd, cxiGetCallerPid()};
  uint32_t got = static_cast<uint32_t>(addr);
  if (Errno rc = cxiCopyOut(&got, reinterpret_cast<void*>(gotAddr), sizeof got)) {
    unmapChunk(c);
    return cxiSysFail(rc);
  }
  CxiCaller* caller = cxiCaller();
  if (caller && caller->connFd >= 0 && caller->rep) {
    // The caller maps the same file at the same address.
    const int dup = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) {
      const int e = errno;
      unmapChunk(c);
      return cxiSysFail(e);
    }
    if (caller->replyFd >= 0) close(caller->replyFd);
    caller->replyFd = dup;
    caller->rep->flags = DEV_REP_MAP_PRIVATE;
    caller->rep->mapAddr = addr;
    caller->rep->mapLen = len;
  }
  chunks.insert(std::upper_bound(chunks.begin(), chunks.end(), c,
                                 [](const PoolChunk& a, const PoolChunk& b) { return a.addr < b.addr; }),
                c);
  return 0;
}

int kxMadvise(uint64_t addr, uint64_t len, uint64_t advice) {
  if (advice != AdviceRelease || len == 0 || (addr & (PAGE - 1)) || (len & (PAGE - 1)) ||
      !kAddrMap.pagePool.contains(addr, len))
    return cxiSysFail(E_INVAL);
  const int caller = cxiGetCallerPid();
  std::lock_guard<std::mutex> g(poolLock);
  // The whole range must be the caller's own pool memory.
  uint64_t at = addr;
  for (const PoolChunk& c : chunks) {
    if (at >= addr + len) break;
    if (c.addr + c.len <= at) continue;
    if (c.addr > at || c.owner != caller) return cxiSysFail(E_INVAL);
    at = std::min(addr + len, c.addr + c.len);
  }
  if (at < addr + len) return cxiSysFail(E_INVAL);
  for (const PoolChunk& c : chunks) {
    const uint64_t from = std::max(addr, c.addr);
    const uint64_t to = std::min(addr + len, c.addr + c.len);
    if (from >= to) continue;
    if (fallocate(c.memfd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                  static_cast<off_t>(from - c.addr), static_cast<off_t>(to - from)) != 0)
      return cxiSysFail(errno);
  }
  return 0;
}

}  // namespace kext
