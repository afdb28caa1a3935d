// Transfers on the daemon's disk descriptors, the device-number registry of
// its block devices, and their geometry.
//
// Lock order: registryLock is a leaf.

#include "platform/cxi/cxiDiskIO.h"

#include <errno.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "platform/cxi/cxiDiskFaults.h"
#include "platform/cxi/cxiDiskFence.h"

namespace {

std::shared_mutex registryLock;
std::vector<std::pair<uint64_t, int>> registry;

bool writes(CxiXfer op) { return op != CxiXfer::Read; }

ssize_t move(int fd, CxiXfer op, char* data, size_t len, int64_t off) {
  switch (op) {
    case CxiXfer::Read:
      return pread(fd, data, len, off);
    case CxiXfer::Write:
      return pwrite(fd, data, len, off);
    case CxiXfer::DurableWrite: {
      iovec v{data, len};
      return pwritev2(fd, &v, 1, off, RWF_DSYNC);
    }
  }
  return -1;
}

// The whole length, or what was there before the end of the file; -errno.
int64_t rawXfer(int fd, CxiXfer op, char* data, int64_t len, int64_t off) {
  int64_t done = 0;
  while (done < len) {
    const ssize_t n = move(fd, op, data + done, static_cast<size_t>(len - done), off + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (n == 0) break;
    done += n;
  }
  return done;
}

char* alignedCopy(int64_t len) {
  return static_cast<char*>(aligned_alloc(CXI_DIO_ALIGN, static_cast<size_t>(
                                                             (len + CXI_DIO_ALIGN - 1) & ~int64_t{CXI_DIO_ALIGN - 1})));
}

// A length or offset off the block grid: the blocks around it are read,
// changed and written whole. Such transfers are not atomic against others
// on the same blocks; the disk layer itself moves whole sectors only.
int64_t partialBlockXfer(int fd, CxiXfer op, char* data, int64_t len, int64_t off) {
  const int64_t first = off & ~int64_t{CXI_DIO_BLOCK - 1};
  const int64_t end = (off + len + CXI_DIO_BLOCK - 1) & ~int64_t{CXI_DIO_BLOCK - 1};
  char* copy = alignedCopy(end - first);
  if (copy == nullptr) return -ENOMEM;
  const int64_t head = off - first;
  int64_t rc = rawXfer(fd, CxiXfer::Read, copy, end - first, first);
  if (rc >= 0 && writes(op)) {
    if (rc < end - first) memset(copy + rc, 0, static_cast<size_t>(end - first - rc));
    memcpy(copy + head, data, static_cast<size_t>(len));
    rc = rawXfer(fd, op, copy, end - first, first);
  }
  if (rc >= 0) {
    rc = rc > head ? rc - head : 0;
    if (rc > len) rc = len;
    if (!writes(op)) memcpy(data, copy + head, static_cast<size_t>(rc));
  }
  free(copy);
  return rc;
}

int64_t alignedXfer(int fd, CxiXfer op, char* data, int64_t len, int64_t off) {
  if (((static_cast<uint64_t>(len) | static_cast<uint64_t>(off)) & (CXI_DIO_BLOCK - 1)) != 0)
    return partialBlockXfer(fd, op, data, len, off);
  if ((reinterpret_cast<uintptr_t>(data) & (CXI_DIO_ALIGN - 1)) == 0)
    return rawXfer(fd, op, data, len, off);
  char* copy = alignedCopy(len);
  if (copy == nullptr) return -ENOMEM;
  if (writes(op)) memcpy(copy, data, static_cast<size_t>(len));
  const int64_t rc = rawXfer(fd, op, copy, len, off);
  if (!writes(op) && rc > 0) memcpy(data, copy, static_cast<size_t>(rc));
  free(copy);
  return rc;
}

// A torn write: the sectors of the torn range keep all but their first
// tornBytes, so the old contents are read in under the new ones.
int64_t tornXfer(int fd, uint64_t devId, CxiXfer op, char* data, int64_t len, int64_t off,
                 const DiskXferPlan& p, const std::string& before) {
  char* merged = alignedCopy(len);
  if (merged == nullptr) return -ENOMEM;
  int64_t rc = alignedXfer(fd, CxiXfer::Read, merged, len, off);
  if (rc >= 0) {
    if (rc < len) memset(merged + rc, 0, static_cast<size_t>(len - rc));
    for (int64_t b = 0; b < len; b++) {
      const int64_t at = off + b;
      const bool lost =
          at >= p.tornFirst && at < p.tornEnd && (at - p.tornFirst) % p.sectorSize >= p.tornBytes;
      if (!lost) merged[b] = data[b];
    }
    rc = alignedXfer(fd, op, merged, len, off);
    if (rc > 0)
      cxiDiskRecordWrite(devId, off, merged, rc, op == CxiXfer::DurableWrite,
                         before.empty() ? nullptr : before.data());
  }
  free(merged);
  return rc;
}

// The bytes a recorded write is about to replace (the end of the disk reads
// as zeros); empty when the write is not recorded.
std::string recordedBefore(int fd, uint64_t devId, int64_t len, int64_t off) {
  if (!cxiDiskRecording(devId)) return std::string();
  std::string old(static_cast<size_t>(len), '\0');
  if (alignedXfer(fd, CxiXfer::Read, old.data(), len, off) < 0) return std::string();
  return old;
}

}  // namespace

Errno cxiDiskRegister(uint64_t dev, int fd) {
  if (fd < 0) return E_INVAL;
  std::unique_lock<std::shared_mutex> g(registryLock);
  registry.emplace_back(dev, fd);
  return E_OK;
}

void cxiDiskUnregister(uint64_t dev, int fd) {
  std::unique_lock<std::shared_mutex> g(registryLock);
  for (auto it = registry.begin(); it != registry.end(); ++it)
    if (it->first == dev && it->second == fd) {
      registry.erase(it);
      return;
    }
}

int cxiDiskFd(uint64_t dev) {
  std::shared_lock<std::shared_mutex> g(registryLock);
  for (const auto& e : registry)
    if (e.first == dev) return e.second;
  return -1;
}

int64_t cxiDiskXfer(int fd, uint64_t devId, CxiXfer op, char* data, int64_t len, int64_t off) {
  if (len < 0 || off < 0 || off > INT64_MAX - len) return -EINVAL;
  // A fenced node's writes never reach the disk.
  std::optional<CxiFenceGate> gate;
  if (writes(op)) {
    gate.emplace(devId);
    if (!gate->admitted()) return -EIO;
  }
  if (cxiDiskFaultsActive()) {
    const bool write = writes(op);
    DiskXferPlan plan;
    cxiDiskFaultPlan(devId, write, off, len, &plan);
    if (plan.error) return -plan.error;
    if (write && plan.drop) return len;
    const std::string before = write ? recordedBefore(fd, devId, len, off) : std::string();
    if (write && plan.tornBytes >= 0) return tornXfer(fd, devId, op, data, len, off, plan, before);
    const int64_t rc = alignedXfer(fd, op, data, len, off);
    if (write && rc > 0)
      cxiDiskRecordWrite(devId, off, data, rc, op == CxiXfer::DurableWrite,
                         before.empty() ? nullptr : before.data());
    return rc;
  }
  return alignedXfer(fd, op, data, len, off);
}

int cxiKDoIO(char* data, CxiXfer op, uint64_t dev, int64_t sector, int nSectors, int sectorSize,
             int offset, uint32_t* residualP) {
  const int64_t len = int64_t{nSectors} * sectorSize;
  *residualP = len > 0 && len <= INT32_MAX ? static_cast<uint32_t>(len) : 0;
  int64_t off = 0;
  // A transfer holds at most what a request's 32-bit byte count describes,
  // and a sector far enough out would wrap its byte offset onto the label.
  if (nSectors <= 0 || len > INT32_MAX || !cxiSectorOffset(sector, sectorSize, len, &off))
    return -EINVAL;
  const int fd = cxiDiskFd(dev);
  if (fd < 0) return -ENXIO;
  const int64_t rc = cxiDiskXfer(fd, dev, op, data + offset, len, off);
  if (rc < 0) return static_cast<int>(rc);
  *residualP = static_cast<uint32_t>(len - rc);
  return 0;
}

int cxiGetDiskInfoX(uint64_t dev, cxiDiskInfo_t* out) {
  const int fd = cxiDiskFd(dev);
  if (fd < 0) return -ENXIO;
  uint64_t bytes = 0;
  int sectorSize = 0;
  if (ioctl(fd, BLKGETSIZE64, &bytes) != 0 || ioctl(fd, BLKSSZGET, &sectorSize) != 0) return -errno;
  if (sectorSize <= 0) return -EINVAL;
  out->totalSectors = bytes / static_cast<uint64_t>(sectorSize);
  out->sectorSize = static_cast<uint32_t>(sectorSize);
  return 0;
}
