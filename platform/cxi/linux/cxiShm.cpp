// Shared memory regions: memory files that vlexkernel maps inside its shared
// window and hands to its callers over the socket, so that every process maps
// each region at the same address.
//
// Lock order: regionLock is innermost.

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/cxi/cxiAddrRanges.h"
#include "platform/cxi/cxiDevice.h"
#include "platform/cxi/cxiKernel.h"

namespace {

constexpr uint64_t PAGE = 4096;

struct Region {
  uint64_t addr;
  uint64_t len;
  int memfd;
};

std::mutex regionLock;
// Sorted by address. Never destroyed: the watch of dead callers runs their
// cleanups, which ask for regions, until the process is gone. Set up before
// any code runs, as a plain vector is.
union RegionList {
  constexpr RegionList() : list() {}
  ~RegionList() {}
  std::vector<Region> list;
};
constinit RegionList regionStore;
std::vector<Region>& regions = regionStore.list;
void unmapLocal(uint64_t addr, uint64_t len);

int kernelRegionFd = -1;
CxiRegionList* regionList = nullptr;

// vlexkernel's own region: a memory file mapped writable here and sealed
// against every later writable mapping, so that others can only read it.
void makeKernelRegionM() {
  if (regionList || cxiReserveAddressSpace() != E_OK) return;
  const AddrRange& k = kAddrMap.kernelRegion;
  const int fd = memfd_create("orvo-kernel", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return;
  void* p = MAP_FAILED;
  if (ftruncate(fd, static_cast<off_t>(k.size)) == 0)
    p = mmap(reinterpret_cast<void*>(k.base), k.size, PROT_READ | PROT_WRITE,
             MAP_SHARED | MAP_FIXED, fd, 0);
  // Sealed once this side's own writable mapping is in place.
  if (p == MAP_FAILED ||
      fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL) != 0) {
    if (p != MAP_FAILED) unmapLocal(k.base, k.size);
    close(fd);
    return;
  }
  kernelRegionFd = fd;
  regionList = static_cast<CxiRegionList*>(p);
  regionList->magic = CXI_REGION_LIST_MAGIC;
}

// Rewrites the list from regions; readers retry while the generation is odd.
void publishM() {
  makeKernelRegionM();
  if (!regionList) return;
  regionList->generation.fetch_add(1, std::memory_order_acq_rel);
  size_t n = std::min<size_t>(regions.size(), CXI_MAX_REGIONS);
  for (size_t i = 0; i < n; i++) regionList->entries[i] = {regions[i].addr, regions[i].len};
  regionList->count = static_cast<uint32_t>(n);
  regionList->generation.fetch_add(1, std::memory_order_release);
}

// Gives a range back to the reservation, so that no other mapping lands there.
void unmapLocal(uint64_t addr, uint64_t len) {
  mmap(reinterpret_cast<void*>(addr), len, PROT_NONE,
       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
}

uint64_t bytesOf(uint32_t kBytes) { return (uint64_t(kBytes) * 1024 + PAGE - 1) & ~(PAGE - 1); }

// First fit inside the window; 0 when nothing fits.
uint64_t findGapM(uint64_t len) {
  uint64_t at = kAddrMap.sharedWindow.base;
  for (const Region& r : regions) {
    if (r.addr - at >= len) return at;
    at = r.addr + r.len;
  }
  return kAddrMap.sharedWindow.end() - at >= len ? at : 0;
}

uint64_t largestGapM() {
  uint64_t at = kAddrMap.sharedWindow.base, best = 0;
  for (const Region& r : regions) {
    best = std::max(best, r.addr - at);
    at = r.addr + r.len;
  }
  return std::max(best, kAddrMap.sharedWindow.end() - at);
}

Region* findM(uint64_t addr) {
  for (Region& r : regions)
    if (r.addr == addr) return &r;
  return nullptr;
}


bool remoteCaller() {
  const CxiCaller* c = cxiCaller();
  return c && c->connFd >= 0;
}

// Has the caller map the region too (a caller in this process already does).
Errno replyMap(const Region& r) {
  CxiCaller* c = cxiCaller();
  if (!remoteCaller() || !c->rep) return E_OK;
  int fd = fcntl(r.memfd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return errno;
  if (c->replyFd >= 0) close(c->replyFd);
  c->replyFd = fd;
  c->rep->flags = (c->rep->flags & ~DEV_REP_UNMAP) | DEV_REP_MAP;
  c->rep->mapAddr = r.addr;
  c->rep->mapLen = r.len;
  return E_OK;
}

void replyUnmap(uint64_t addr, uint64_t len) {
  CxiCaller* c = cxiCaller();
  if (!remoteCaller() || !c->rep) return;
  if (c->replyFd >= 0) {
    close(c->replyFd);
    c->replyFd = -1;
  }
  c->rep->flags = DEV_REP_UNMAP;
  c->rep->mapAddr = addr;
  c->rep->mapLen = len;
}

void freeRegionM(std::vector<Region>::iterator it) {
  unmapLocal(it->addr, it->len);
  close(it->memfd);
  regions.erase(it);
  publishM();
}

}  // namespace

int cxiSizedMemoryFile(const char* name, uint64_t len) {
  const int fd = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  if (ftruncate(fd, static_cast<off_t>(len)) != 0 ||
      fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    const int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

Errno cxiAllocSharedMemory(cxiMemoryMapping_t* rec, int) {
  if (rec->kBytes == 0) return E_INVAL;
  Errno rc = cxiReserveAddressSpace();
  if (rc) return rc;
  uint64_t len = bytesOf(rec->kBytes);
  std::lock_guard<std::mutex> g(regionLock);
  // Every region is listed for all processes, and each holds a descriptor.
  if (regions.size() >= static_cast<size_t>(CXI_MAX_REGIONS)) return E_NOSPC;
  uint64_t addr = findGapM(len);
  if (!addr) return E_NOMEM;
  int fd = cxiSizedMemoryFile("orvo-region", len);
  if (fd < 0) return errno;
  // Regions hold the daemon's state: root alone reads or writes them.
  if (fchmod(fd, 0600) != 0) {
    rc = errno;
    close(fd);
    return rc;
  }
  void* p = mmap(reinterpret_cast<void*>(addr), len, PROT_READ | PROT_WRITE,
                 MAP_SHARED | MAP_FIXED, fd, 0);
  if (p == MAP_FAILED) {
    rc = errno;
    close(fd);
    return rc;
  }
  Region r{addr, len, fd};
  rc = replyMap(r);
  if (rc) {
    unmapLocal(addr, len);
    close(fd);
    return rc;
  }
  regions.insert(std::upper_bound(regions.begin(), regions.end(), r,
                                  [](const Region& a, const Region& b) { return a.addr < b.addr; }),
                 r);
  publishM();
  rec->vaddr = reinterpret_cast<char*>(addr);
  return E_OK;
}

Errno cxiFreeSharedMemory(cxiMemoryMapping_t* rec, int) {
  uint64_t addr = reinterpret_cast<uint64_t>(rec->vaddr);
  std::lock_guard<std::mutex> g(regionLock);
  Region* r = findM(addr);
  if (!r || r->len != bytesOf(rec->kBytes)) return E_INVAL;
  uint64_t len = r->len;
  freeRegionM(regions.begin() + (r - regions.data()));
  replyUnmap(addr, len);
  rec->kBytes = 0;
  return E_OK;
}

Errno cxiAttachSharedMemory(cxiMemoryMapping_t* rec, int) {
  std::lock_guard<std::mutex> g(regionLock);
  Region* r = findM(reinterpret_cast<uint64_t>(rec->vaddr));
  if (!r || r->len != bytesOf(rec->kBytes)) return E_INVAL;
  return replyMap(*r);
}

Errno cxiDetachSharedMemory(cxiMemoryMapping_t* rec, int) {
  std::lock_guard<std::mutex> g(regionLock);
  Region* r = findM(reinterpret_cast<uint64_t>(rec->vaddr));
  if (!r || r->len != bytesOf(rec->kBytes)) return E_INVAL;
  replyUnmap(r->addr, r->len);
  return E_OK;
}

void cxiFreeAllSharedMemory() {
  std::lock_guard<std::mutex> g(regionLock);
  while (!regions.empty()) freeRegionM(regions.end() - 1);
}

bool cxiRegionHolds(uint64_t addr, uint64_t len, uint64_t* baseP, uint64_t* lenP) {
  std::lock_guard<std::mutex> g(regionLock);
  auto it = std::upper_bound(regions.begin(), regions.end(), addr,
                             [](uint64_t a, const Region& r) { return a < r.addr; });
  if (it == regions.begin()) return false;
  --it;
  if (len > it->len || addr - it->addr > it->len - len) return false;
  if (baseP) *baseP = it->addr;
  if (lenP) *lenP = it->len;
  return true;
}

CxiRegionList* cxiKernelRegionList() {
  std::lock_guard<std::mutex> g(regionLock);
  makeKernelRegionM();
  return regionList;
}

// Hands the kernel region to the caller, read-only.
Errno cxiReplyKernelRegion() {
  std::lock_guard<std::mutex> g(regionLock);
  makeKernelRegionM();
  CxiCaller* c = cxiCaller();
  if (!regionList) return E_NOMEM;
  if (!remoteCaller() || !c->rep) return E_OK;
  int fd = fcntl(kernelRegionFd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return errno;
  if (c->replyFd >= 0) close(c->replyFd);
  c->replyFd = fd;
  c->rep->flags = DEV_REP_MAP | DEV_REP_MAP_RO;
  c->rep->mapAddr = kAddrMap.kernelRegion.base;
  c->rep->mapLen = kAddrMap.kernelRegion.size;
  return E_OK;
}

int cxiSharedRegionCount() {
  std::lock_guard<std::mutex> g(regionLock);
  return static_cast<int>(regions.size());
}

Errno cxiCalcMaxSharedSegment(uint32_t limit, uint32_t* maxP) {
  std::lock_guard<std::mutex> g(regionLock);
  uint64_t most = largestGapM();
  *maxP = static_cast<uint32_t>(std::min<uint64_t>(limit, most) & ~(PAGE - 1));
  return E_OK;
}

uint64_t cxiGetKernelBoundary() { return kAddrMap.kernelRegion.base; }

Errno cxiXmemXfer(char*, int, char*, uint32_t*, int) {
  // Cross-memory descriptors come with network shared disk requests, which
  // this node never hands out.
  return E_NOSYS;
}
