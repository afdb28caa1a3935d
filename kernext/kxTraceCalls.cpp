// Trace levels of the module, NFS tracing, trace dumps and the VFS statistics.
// Level bytes change without a lock: single bytes a reader may see late.
// The statistics block changes under statsLock, an innermost lock: ioctls of
// different callers are served by different threads, and a point counted
// while another caller copies the block out must not tear it.

#include "kernext/kxTraceCalls.h"

#include <errno.h>
#include <time.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "classes/basic/Trace.h"
#include "kernext/vlexModule.h"
#include "platform/cxi/cxiKernel.h"
#include "tasking/sync/LockRanks.h"

namespace kext {

VFSStats vfsStats;

namespace {

constexpr int MaxLevel = 127;

std::atomic<int> nfsTraceWord{0};  // any caller may set it at any time
RankedStdMutex<RankKxVfsStats> statsLock{"VFS statistics"};
// vfsStats.enabled as last set, read without the lock by every point.
std::atomic<bool> counting{false};
Errno (*dumpNodeCache)() = nullptr;
void (*dumpRecLockQueues)() = nullptr;
int (*debugHook)(int) = nullptr;

uint64_t now() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

void zeroEntries() { memset(vfsStats.entries, 0, sizeof vfsStats.entries); }

Errno resetFacility() {
  VFSStats_reset();
  return E_OK;
}

}  // namespace

int kxSetTraceLevel(int traceClass, int level) {
  if (level < 0) level = 0;
  if (level > MaxLevel) level = MaxLevel;
  if (traceClass >= 0 && traceClass < TRC_NCLASSES)
    traceSetLevel(traceClass, level);
  bool anyOn = false;
  for (int i = 0; i < TRC_NCLASSES && !anyOn; i++) anyOn = traceOn(i, 1);
  // Records written while tracing was on reach the file before it goes quiet.
  if (!anyOn) trc_fsync();
  cxiSetErrno(0);
  return 0;
}

int kxTrace(int word) {
  nfsTraceWord.store(word);
  return 0;
}

int kxNfsTraceWord() { return nfsTraceWord.load(); }

Errno kxDoTraceDump(int what) {
  if (what == 1) return dumpNodeCache ? dumpNodeCache() : E_OK;
  if (what == 2) {
    if (dumpRecLockQueues) dumpRecLockQueues();
    return E_OK;
  }
  return E_INVAL;
}

namespace {

void enableLocked() {
  if (vfsStats.enabled) return;
  vfsStats.enabled = 1;
  vfsStats.endTime = 0;
  zeroEntries();
  vfsStats.startTime = now();
  counting.store(true, std::memory_order_relaxed);
}

void disableLocked() {
  if (!vfsStats.enabled) return;
  vfsStats.enabled = 0;
  vfsStats.endTime = now();
  counting.store(false, std::memory_order_relaxed);
}

void resetLocked() {
  zeroEntries();
  if (vfsStats.enabled) {
    vfsStats.startTime = now();
  } else {
    vfsStats.startTime = 0;
    vfsStats.endTime = 0;
  }
}

}  // namespace

void VFSStats_enable() {
  std::lock_guard g(statsLock);
  enableLocked();
}

void VFSStats_disable() {
  std::lock_guard g(statsLock);
  disableLocked();
}

void VFSStats_reset() {
  std::lock_guard g(statsLock);
  resetLocked();
}

Errno kxVFSStatCtl(int cmd, void* buf, int len) {
  if ((cmd & VFS_STAT_ENABLE) && (cmd & VFS_STAT_DISABLE)) return E_INVAL;
  const bool copy = cmd & VFS_STAT_COPY;
  const bool reset = cmd & VFS_STAT_RESET;
  // The block goes to the caller from a copy of its own, taken under the
  // lock: the caller's answer may be slow in coming, and no point may wait
  // for it.
  VFSStats taken;
  {
    std::lock_guard g(statsLock);
    if (cmd & VFS_STAT_ENABLE) enableLocked();
    if (cmd & VFS_STAT_DISABLE) disableLocked();
    if (copy) {
      if (len < static_cast<int>(sizeof vfsStats)) return E2BIG;
      taken = vfsStats;
    }
    if (reset) resetLocked();
  }
  if (copy) {
    if (Errno rc = cxiCopyOut(&taken, buf, sizeof taken)) {
      // A failed copy resets nothing: what the reset cleared is counted again.
      if (reset) {
        std::lock_guard g(statsLock);
        for (int i = 0; i < VFS_STAT_POINTS; i++) {
          vfsStats.entries[i].calls += taken.entries[i].calls;
          vfsStats.entries[i].totalTime += taken.entries[i].totalTime;
        }
        if (vfsStats.enabled == taken.enabled) {
          vfsStats.startTime = taken.startTime;
          vfsStats.endTime = taken.endTime;
        }
      }
      return rc;
    }
  }
  if ((cmd & ~0xF) != 0 || cmd == 0) return debugHook ? debugHook(cmd >> 4) : 0;
  return E_OK;
}

uint64_t VFSStatPoint_begin(int point) {
  if (!counting.load(std::memory_order_relaxed) || point < 0 || point >= VFS_STAT_POINTS) return 0;
  return now();
}

void VFSStatPoint_end(int point, uint64_t start) {
  if (!counting.load(std::memory_order_relaxed) || start == 0 || point < 0 ||
      point >= VFS_STAT_POINTS)
    return;
  const uint64_t took = now() - start;
  std::lock_guard g(statsLock);
  if (!vfsStats.enabled) return;
  VFSStatEntry& e = vfsStats.entries[point];
  e.calls++;
  e.totalTime += took;
}

void kxSetTraceDumpers(Errno (*nodeCache)(), void (*recLockQueues)()) {
  dumpNodeCache = nodeCache;
  dumpRecLockQueues = recLockQueues;
}

void kxSetDebugHook(int (*hook)(int)) { debugHook = hook; }

void kxTraceCallsLink() { kxSetFacility(KXF_VFSSTATS, resetFacility, VFSStats_reset); }

}  // namespace kext
