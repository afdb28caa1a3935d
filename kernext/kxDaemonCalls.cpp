// The daemon's registration and control calls. Admission is checked by the
// dispatcher from the table; the handlers here see admitted callers only.

#include "kernext/kxDaemonCalls.h"

#include <signal.h>

#include <cstdio>
#include <ctime>
#include <cstring>
#include <mutex>
#include <string>

#include "classes/basic/Trace.h"
#include "kernext/kxDiskIO.h"
#include "kernext/SegmentHold.h"
#include "kernext/kxGlobals.h"
#include "kernext/kxIoctl.h"
#include "kernext/vlexModule.h"
#include "lockmgr/LockModes.h"
#include "lockmgr/ObjTypes.h"
#include "lockmgr/RevokeQueue.h"
#include "lockmgr/RevokeTabCalls.h"
#include "tasking/sync/ThMutex.h"

namespace kext {

namespace {

constexpr size_t BUILD_TEXT_MAX = 64;   // 63 characters and the terminator
constexpr size_t DEV_NAME_MAX = 256;    // "/dev/" and 250 characters
constexpr int DMS_TIMERS = 32;
constexpr int DMS_MAX_DELAY = 3600000;

KxMountLookup mountLookup = nullptr;
std::mutex registrationLock;
// The lock tables and the object-type table change as one step each,
// whichever serving threads ask at once.
std::mutex tablesLock;

int structSizes[KX_STRUCT_TYPES] = {
    8,   // loff_t
    8,   // dev_t
    4,   // cxiDev_t
    4,   // uid_t
    4,   // cxiUid_t
    4,   // gid_t
    4,   // cxiGid_t
    4,   // mode_t
    4,   // cxiMode_t
    0, 0, 0, 0, 0, 0, 0,  // FileMetadata .. BaseCacheObj: sized by their owners
    static_cast<int>(sizeof(ThMutex)),
    0, 0, 0,  // MBCreateFileParms, MBCreateMixParms, ext_cred_t
    static_cast<int>(sizeof(cxiWaitEvent_t)),
    0,  // SharedSeg
};

int sysError(int e) {
  cxiSetErrno(e);
  return -1;
}

void daemonGone(int pid) { kxDaemonGone(pid); }

// The session and the module use count it holds belong to the process that
// last registered or ended it; generation tells that change from later ones.
std::mutex sessionLock;
int sessionGeneration = 0;
int sessionUses = 0;  // module use counts that registered sessions hold

void dropSessionUseM() {
  if (sessionUses == 0) return;
  sessionUses--;
  cxiIncModuleCounter(0);
}

void sessionOwnerGone(int generation) {
  std::lock_guard<std::mutex> g(sessionLock);
  if (generation != sessionGeneration || VLEXSessionId.load() == -1) return;
  VLEXSessionId.store(-1);
  sessionGeneration++;
  dropSessionUseM();
}

}  // namespace

Errno kxRegisterVLEXDaemon(int pid) {
  // One registration at a time: the test of DaemonPID and its setting are
  // one step, whichever serving threads register at once.
  std::lock_guard<std::mutex> g(registrationLock);
  // A daemon that has just died is gone now, not when the watcher gets to
  // it: its clean-up has run to its end, also when the watcher began it.
  if (pid > 0) cxiRunEndedCleanups();
  if (pid > 0 && DaemonPID.load() > 0) return E_BUSY;
  if (pid > 0) {
    // The end of the registering process undoes this registration.
    if (Errno rc = cxiRegisterCleanup(daemonGone, pid)) return rc;
    DaemonPID.store(pid);
    // Only a daemon that registers itself has its memory reached directly.
    if (pid == cxiGetCallerPid())
      cxiPinDaemon();
    else
      cxiUnpinDaemon(0);
    return E_OK;
  }
  DaemonPID.store(pid);
  cxiUnpinDaemon(0);
  kxRunHooks(KXH_DISABLE_MUTEX_WAITS);
  kxRunHooks(KXH_MARK_ALL_UNMOUNTED);
  return E_OK;
}

int kxRegisterVLEXSessionId(int id) {
  std::lock_guard<std::mutex> g(sessionLock);
  if (id != -1) {
    // The session is the process's that last registered or ended it: the
    // end of that process ends the session, unless another change has come
    // since.
    if (Errno rc = cxiRegisterCleanup(sessionOwnerGone, sessionGeneration + 1)) return sysError(rc);
    sessionGeneration++;
    if (id != -2) {
      sessionUses++;
      cxiIncModuleCounter(1);
    }
  } else {
    sessionGeneration++;
    dropSessionUseM();
  }
  VLEXSessionId.store(id);
  return 0;
}

int kxRegisterNodeAddr(const uint32_t* addr) {
  uint32_t a;
  if (Errno rc = cxiCopyIn(addr, &a, sizeof a)) return sysError(rc);
  myNodeAddr.store(a);
  return 0;
}

int kxSetMultiNode(int multi, int type) {
  multiNode.store(multi);
  clusterType.store(type);
  return 0;
}

Errno kxAtomvarInit(void* mutex) {
  AVP.store(mutex);
  return E_OK;
}

Errno kxGetSimpleLock(uint32_t value, uint32_t* addr) {
  return cxiCopyOut(&value, addr, sizeof value);
}

int kxGetMapCount() { return kxSegmentHoldCount(); }

int kxGetLocalSGIdCounter(const char* devName, uint64_t fsValue) {
  char name[DEV_NAME_MAX];
  size_t len = 0;
  if (Errno rc = cxiCopyInstr(devName, name, sizeof name - 5, &len)) return sysError(rc);
  if (name[0] != '/') {
    memmove(name + 5, name, len + 1);
    memcpy(name, "/dev/", 5);
  }
  if (mountLookup)
    if (int found = mountLookup(name, fsValue); found > 0) return found;
  return LocalSGIdCounter.fetch_add(1);
}

void kxSetMountLookup(KxMountLookup fn) { mountLookup = fn; }

int kxGetStructSize(int i) {
  if (i < 0 || i >= KX_STRUCT_TYPES) return sysError(E_INVAL);
  return structSizes[i];
}

void kxSetStructSize(int i, int size) {
  if (i >= 0 && i < KX_STRUCT_TYPES) structSizes[i] = size;
}

int kxNoOp() { return 0; }

Errno kxCheckBuildTime(const char* date, const char* time) {
  char d[BUILD_TEXT_MAX] = "", t[BUILD_TEXT_MAX] = "";
  Errno rc = cxiCopyInstr(date, d, sizeof d, nullptr);
  if (!rc) rc = cxiCopyInstr(time, t, sizeof t, nullptr);
  if (!rc) rc = strcmp(d, buildDate) != 0 || strcmp(t, buildTime) != 0 ? E_INVAL : E_OK;
  // Anybody may check; only the daemon's and root's checks go into the
  // node's trace, which others may not fill.
  if (kxCallerAdmitted(KX_DAEMON_OR_SU))
    _XTrace(TRC_ID_CHECK_BUILD, "kxCheckBuildTime: kernel extension built on %s %s, daemon on %s %s rc %d",
            buildDate, buildTime, d, t, rc);
  return rc;
}

Errno kxSetLockTables(int version) {
  const Errno rc = version == 1 || version == 2 ? E_OK : E_INVAL;
  if (rc == E_OK) {
    std::lock_guard<std::mutex> g(tablesLock);
    lockTableVersion.store(version);
    SetLockTables(version);
  }
  _XTrace(TRC_ID_LOCK_TABLES, "kxSetLockTables: version %d rc %d", version, rc);
  return rc;
}

namespace {

template <typename T>
bool inRegion(const T* p) {
  const uint64_t a = reinterpret_cast<uint64_t>(p);
  return a % alignof(T) == 0 && cxiRegionHolds(a, sizeof(T));
}

// The lock object's parked request, its queue and the revoke mutex are the
// daemon's words in the shared segment: followed only while they lie in a
// region still handed out.
void handBackRevoke(void* p) {
  auto* r = static_cast<RevokeQueueEntry*>(p);
  if (!inRegion(r) || !inRegion(r->queue) || !inRegion(RevokeQueue::revokeMutexP)) {
    _XTrace(TRC_ID_REVOKE_HANDBACK, "handBackRevoke: request %p outside the shared segment", p);
    return;
  }
  RevokeQueue::handBackParked(r);
}

}  // namespace

Errno kxInitializeRevokeTab(void* mutex) {
  const auto a = reinterpret_cast<uintptr_t>(mutex);
  const Errno rc = a != 0 && a % alignof(RevokeQueue::RevokeMutex) == 0 ? E_OK : E_INVAL;
  if (rc == E_OK) {
    std::lock_guard<std::mutex> g(tablesLock);
    // In one process with the daemon the mutex is already its own, and the
    // daemon's hand-back, which also starts workers, is installed after.
    auto* m = static_cast<RevokeQueue::RevokeMutex*>(mutex);
    if (RevokeQueue::revokeMutexP != m) RevokeQueue::revokeMutexP = m;
    if (revokeTabCalls.unpark == nullptr) revokeTabCalls.unpark = handBackRevoke;
  }
  _XTrace(TRC_ID_REVOKE_TAB, "kxInitializeRevokeTab: mutex %p rc %d", mutex, rc);
  return rc;
}

Errno kxRegisterObjType(uint32_t type, uint32_t oclass, int position, uint32_t isBR) {
  if (type > 0xFFFF || oclass > 0xFFFF) return E_INVAL;
  std::lock_guard<std::mutex> g(tablesLock);
  return initObjTab(static_cast<uint16_t>(oclass), static_cast<uint16_t>(type), position, isBR);
}

Errno kxOplockInit() { return cxiInitBreakQ(); }
Errno kxOplockTerm() { return cxiTermBreakQ(); }
Errno kxOplockNotify(void* msg) { return cxiSendBreakMsg(msg); }

Errno kxStartDMS(int index, int delay) {
  if (!cxiIsSuperUser()) return E_PERM;
  if (index < 0 || index >= DMS_TIMERS || delay < 0 || delay > DMS_MAX_DELAY) return E_INVAL;
  return cxiStartDMS(index, delay, kxGetNIOsInProgress);
}

Errno kxStopDMS(int index) {
  if (!cxiIsSuperUser()) return E_PERM;
  if (index < 0 || index >= DMS_TIMERS) return E_INVAL;
  cxiStopDMS(index);
  return E_OK;
}

void kxStopEveryDMS() {
  for (int i = 0; i < DMS_TIMERS; i++) cxiStopDMS(i);
}

int kxGetNIOsInProgress(int index) { return kxDiskIOInProgress(index); }

int kxStopNodeIO(const char* why) {
  kxSetIOEnabled(0);
  const int pid = DaemonPID.load();
  if (pid > 0) kill(pid, SIGKILL);
  // When, on the time of day: what the node wrote lies before this moment.
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  fprintf(stderr, "vlex: %s: disk I/O stopped, daemon %d killed at %lld.%09ld\n", why, pid,
          (long long)now.tv_sec, now.tv_nsec);
  return pid;
}

// The lease of the cluster behind index ran out with its grace: with
// transfers still in progress this node's I/O must stop at once, as a
// panicking kernel would stop it; the daemon is ended so that it restarts
// without them.
void kxDMSExpired(int index, int nIOs) {
  if (nIOs <= 0) {
    fprintf(stderr, "vlex: dead-man switch %d expired with no I/O in progress\n", index);
    return;
  }
  char why[96];
  snprintf(why, sizeof why, "dead-man switch %d expired with %d I/Os in progress", index, nIOs);
  kxStopNodeIO(why);
}

int kxGetMaxspin() { return ArchInfo[2].load(); }

Errno kxSetMaxspin(int n) {
  if (!kxCallerAdmitted(KX_DAEMON_OR_SU)) return E_PERM;
  ArchInfo[2].store(n);
  return E_OK;
}

Errno kxUIDRemapInit(int on) {
  if (!kxCallerAdmitted(KX_DAEMON_OR_SU)) return E_PERM;
  enableUIDremap.store(on);
  return E_OK;
}

Errno kxCalcMaxSharedSegment(uint32_t limit, uint32_t* outAddr) {
  uint32_t most;
  if (Errno rc = cxiCalcMaxSharedSegment(limit, &most)) return rc;
  return cxiCopyOut(&most, outAddr, sizeof most) ? E_FAULT : E_OK;
}

Errno kxGetKernelBoundary(uint32_t* outAddr) {
  uint32_t boundary = static_cast<uint32_t>(cxiGetKernelBoundary());
  return cxiCopyOut(&boundary, outAddr, sizeof boundary) ? E_FAULT : E_OK;
}

}  // namespace kext
