// Trace levels of the module, NFS tracing, trace dumps and the VFS statistics.
// Level bytes and the statistics block change without a lock: single bytes
// and counters that a reader may see half updated.

#include "kernext/kxTraceCalls.h"

#include <errno.h>
#include <time.h>

#include <atomic>
#include <cstring>

#include "classes/basic/Trace.h"
#include "kernext/vlexModule.h"
#include "platform/cxi/cxiKernel.h"

namespace kext {

VFSStats vfsStats;

namespace {

constexpr int MaxLevel = 127;

std::atomic<int> nfsTraceWord{0};  // any caller may set it at any time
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
    TraceFlagsP[traceClass] = static_cast<unsigned char>(level);
  bool anyOn = false;
  for (int i = 0; i < TRC_NCLASSES && !anyOn; i++) anyOn = TraceFlagsP[i] != 0;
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

void VFSStats_enable() {
  if (vfsStats.enabled) return;
  vfsStats.enabled = 1;
  vfsStats.endTime = 0;
  zeroEntries();
  vfsStats.startTime = now();
}

void VFSStats_disable() {
  if (!vfsStats.enabled) return;
  vfsStats.enabled = 0;
  vfsStats.endTime = now();
}

void VFSStats_reset() {
  zeroEntries();
  if (vfsStats.enabled) {
    vfsStats.startTime = now();
  } else {
    vfsStats.startTime = 0;
    vfsStats.endTime = 0;
  }
}

Errno kxVFSStatCtl(int cmd, void* buf, int len) {
  if ((cmd & VFS_STAT_ENABLE) && (cmd & VFS_STAT_DISABLE)) return E_INVAL;
  if (cmd & VFS_STAT_ENABLE) VFSStats_enable();
  if (cmd & VFS_STAT_DISABLE) VFSStats_disable();
  if (cmd & VFS_STAT_COPY) {
    if (len < static_cast<int>(sizeof vfsStats)) return E2BIG;
    if (Errno rc = cxiCopyOut(&vfsStats, buf, sizeof vfsStats)) return rc;
  }
  if (cmd & VFS_STAT_RESET) VFSStats_reset();
  if ((cmd & ~0xF) != 0 || cmd == 0) return debugHook ? debugHook(cmd >> 4) : 0;
  return E_OK;
}

uint64_t VFSStatPoint_begin(int point) {
  if (!vfsStats.enabled || point < 0 || point >= VFS_STAT_POINTS) return 0;
  return now();
}

void VFSStatPoint_end(int point, uint64_t start) {
  if (!vfsStats.enabled || start == 0 || point < 0 || point >= VFS_STAT_POINTS) return;
  VFSStatEntry& e = vfsStats.entries[point];
  e.calls++;
  e.totalTime += now() - start;
}

void kxSetTraceDumpers(Errno (*nodeCache)(), void (*recLockQueues)()) {
  dumpNodeCache = nodeCache;
  dumpRecLockQueues = recLockQueues;
}

void kxSetDebugHook(int (*hook)(int)) { debugHook = hook; }

void kxTraceCallsLink() { kxSetFacility(KXF_VFSSTATS, resetFacility, VFSStats_reset); }

}  // namespace kext
