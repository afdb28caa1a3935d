#include "tasking/sync/ThCond.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <new>
#include <string_view>

#include "classes/basic/DumpOutput.h"
#include "classes/basic/LogAssert.h"
#include "classes/basic/NameTable.h"
#include "kernext/KernelSync.h"
#ifndef _KERNEL
#include "tasking/threads/Thread.h"
#include "platform/cxi/cxiDevice.h"
#include "tasking/linux/kxCalls.h"
#endif

// Shared with the module (see ThMutex.cpp): the module's build has the
// kernel paths only; timed waits, the time-out watcher and the dump are the
// daemon's.

constexpr const char* CondvarNameTable[CondvarNameTableSize] = {
    /* 0 */ "Unknown",
    /* 1 */ "Thread suspend/resume",
    /* 2 */ "Inode scan stat",
    /* 3 */ "Cluster configuration mgr",
    /* 4 */ "Cluster configuration client",
    /* 5 */ "SG management mgr data",
    /* 6 */ "SG management client data",
    /* 7 */ "OpenInstance req seq",
    /* 8 */ "",
    /* 9 */ "Receiver Thread Ready",
    /* 10 */ "",
    /* 11 */ "LL range lock",
    /* 12 */ "Repair SG",
    /* 13 */ "SharedHashTabCond",
    /* 14 */ "Prefetch worker",
    /* 15 */ "Quota entry get share",
    /* 16 */ "MsgRecord",
    /* 17 */ "TcpConn connect",
    /* 18 */ "RcvWorker",
    /* 19 */ "Disk quiesce",
    /* 20 */ "",
    /* 21 */ "",
    /* 22 */ "BRL revoke",
    /* 23 */ "Revoke Table",
    /* 24 */ "LkObj",
    /* 25 */ "",
    /* 26 */ "",
    /* 27 */ "StripeGroupTable",
    /* 28 */ "ZV cmd conflict",
    /* 29 */ "Disk open",
    /* 30 */ "",
    /* 31 */ "CFS mount list",
    /* 32 */ "",
    /* 33 */ "Log write",
    /* 34 */ "LogFile buffer state",
    /* 35 */ "Physical log IO inactive",
    /* 36 */ "Log not full",
    /* 37 */ "",
    /* 38 */ "Log migrate",
    /* 39 */ "",
    /* 40 */ "wait for compute share",
    /* 41 */ "wait for pending SGMount RPC",
    /* 42 */ "wait for buffer desc reservation",
    /* 43 */ "wait for quorum change",
    /* 44 */ "wait for access to indirect block",
    /* 45 */ "wait for inodeFlushFlag",
    /* 46 */ "",
    /* 47 */ "Buffer memState changing",
    /* 48 */ "Initialized SSI",
    /* 49 */ "wait for Parallel Work",
    /* 50 */ "",
    /* 51 */ "Open/close SG FS",
    /* 52 */ "aTokenClassThCond",
    /* 53 */ "aClassTableThCond",
    /* 54 */ "aGlobalClassTableThCond",
    /* 55 */ "ClientToken condvar",
    /* 56 */ "wait for inode files expansion to finish",
    /* 57 */ "byte range lock",
    /* 58 */ "sync FS",
    /* 59 */ "",
    /* 60 */ "",
    /* 61 */ "UpdateLoggerInstanceCondVar",
    /* 62 */ "InodeUpdateLoggerInstanceCondVar",
    /* 63 */ "",
    /* 64 */ "test condvar",
    /* 65 */ "wait on quota client initialization",
    /* 66 */ "wait for more events to be exported",
    /* 67 */ "Updating quota manager",
    /* 68 */ "wait while DMAPI Event queue is empty",
    /* 69 */ "transitioning to newVfsUser threads",
    /* 70 */ "GPDFailurNotifyCondvar",
    /* 71 */ "SuspendIOCond",
    /* 72 */ "Fetch flow control",
    /* 73 */ "Data Shipping State ",
    /* 74 */ "SGInfoCondvar",
    /* 75 */ "Data Shipping buffer space waiters",
    /* 76 */ "DMAPI session resume in progress",
    /* 77 */ "InodePrefetchCondvar",
    /* 78 */ "wait for ind block desc reservation",
    /* 79 */ "wait for worker threads",
    /* 80 */ "wait for pending vfs mount",
    /* 81 */ "flush dealloc queue",
    /* 82 */ "SigChildNotify client condvar",
    /* 83 */ "wait for LogWrap to ask for help",
    /* 84 */ "ClusterConfigurationBCHCond",
    /* 85 */ "",
    /* 86 */ "",
    /* 87 */ "QuotaHashTabCond",
    /* 88 */ "BRLock free list",
    /* 89 */ "Dealloc queue condvar",
    /* 90 */ "ThdTwoNodeActState condvar",
    /* 91 */ "Mailbox worker wait",
    /* 92 */ "Free mailbox",
    /* 93 */ "Mailbox reply",
    /* 94 */ "Tarvel command",
    /* 95 */ "NSD queue",
    /* 96 */ "Fsck class pointer",
    /* 97 */ "",
    /* 98 */ "",
    /* 99 */ "Refresh QRX Cond",
    /* 100 */ "NSD config",
    /* 101 */ "Start disk lease condvar",
    /* 102 */ "",
    /* 103 */ "NSD server",
    /* 104 */ "Subpool",
    /* 105 */ "Fcntl Acquire condvar",
    /* 106 */ "Pyxolon Open File State condvar",
    /* 107 */ "Pyxolon MDC Config condvar",
    /* 108 */ "Page Array condvar",
    /* 109 */ "Pyxolon Metanode Command condvar",
    /* 110 */ "SigChildNotify Table condvar",
    /* 111 */ "LLLockSyncCond",
    /* 112 */ "",
    /* 113 */ "InodeScanInstanceCond",
    /* 114 */ "Pointer array alloc condvar",
    /* 115 */ "TcpConn use",
    /* 116 */ "Token condvar",
    /* 117 */ "OpenSnapFileCond",
    /* 118 */ "",
    /* 119 */ "Wait for disk lease condvar",
    /* 120 */ "SGAllocMapAcquireRegionCondVar",
    /* 121 */ "SGAllocMapAllocInUseCondVar",
    /* 122 */ "SGAllocMapRegionWaitCondVar",
    /* 123 */ "fiduClassPointerCondVar",
    /* 124 */ "DescUpdateCond",
    /* 125 */ "PingerCond",
    /* 126 */ "SGAllocMapClientCondVar",
    /* 127 */ "SGAllocMapAcquirePendingCondVar",
    /* 128 */ "SGAllocMapAcquireFreeInfoCondVar",
    /* 129 */ "GroupLeaderCondvar",
    /* 130 */ "GPDMsgHandlerCondvar",
    /* 131 */ "PaxosThCondvar",
    /* 132 */ "TimeoutWatcherCondvar",
    /* 133 */ "SGAllocMapCursorCondVar",
    /* 134 */ "UID Domain Condvar",
    /* 135 */ "SGAllocMapRegionFreeInfoCondVar",
    /* 136 */ "Lease Wait condvar",
    /* 137 */ "AuthCondvar",
    /* 138 */ "AllocCursorSearchCondVar",
    /* 139 */ "Last condvar",
};

namespace {
constexpr bool rowIs(CondvarName n, std::string_view text) { return CondvarNameTable[n] == text; }
}  // namespace
ORVO_CONDVAR_NAMES(ORVO_NAMED_ROW_PIN)
static_assert(everyNameGiven(CondvarNameTable),
              "CondvarNameTable has fewer rows than CondvarNameTableSize");

namespace {

#define Int16(x) static_cast<int16_t>(x)

#ifndef _KERNEL
// One timed wait in progress.
struct WaitTimeoutEntry {
  ThCond* cond;
  HiResTime deadline;
  int fired;  // the watcher has broadcast this entry
  int busy;   // hand-back count between the watcher and the waiter
  WaitTimeoutEntry* next;
  WaitTimeoutEntry* prev;
};

StaticThMutex TimeoutWatcherMutex;
StaticThCond TimeoutWatcherCond;
// Bumped when a timed waiter joins the list: it ends the watcher's sleep, so
// that a deadline sooner than the one the watcher sleeps for is kept.
std::atomic<uint32_t> TimeoutWatcherWake{0};

void watcherSleep(const HiResTime& interval, uint32_t seen) {
  timespec ts{static_cast<time_t>(interval.seconds), static_cast<long>(interval.nanoseconds)};
  syscall(SYS_futex, &TimeoutWatcherWake, FUTEX_WAIT_PRIVATE, seen, &ts, nullptr, 0);
}

void wakeWatcher() {
  TimeoutWatcherWake.fetch_add(1);
  syscall(SYS_futex, &TimeoutWatcherWake, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}
WaitTimeoutEntry WaitTimeoutList = {nullptr, {}, 0, 0, &WaitTimeoutList, &WaitTimeoutList};
int TimeoutWatcherStarted;
int TimeoutWatcherLeave;
int nTimedWaits;

bool isNever(const HiResTime* t) {
  return t->seconds == HiResTime::neverP->seconds && t->nanoseconds == HiResTime::neverP->nanoseconds;
}

bool notBefore(const HiResTime& a, const HiResTime& b) {
  return a.seconds > b.seconds || (a.seconds == b.seconds && a.nanoseconds >= b.nanoseconds);
}

void recordCondWait(ThCond* c, const char* reason) {
  if (Thread* t = Thread::currentThP()) {
    t->waitStart = HiResTime::now();
    t->reason = reason;
    __atomic_store_n(&t->waitCond, c, __ATOMIC_SEQ_CST);
  }
}

// The record is cleared before the pins are read, and a pin is taken
// before the record is read again (signalWaitedUpon): one of the two sides
// sees the other.
void clearCondWait() {
  if (Thread* t = Thread::currentThP()) {
    __atomic_store_n(&t->waitCond, nullptr, __ATOMIC_SEQ_CST);
    while (t->waitPins.load() != 0) sched_yield();
    t->reason = "";
  }
}

void setThreadState(uint32_t state) {
  if (Thread* t = Thread::currentThP()) t->state = state;
}

// Broadcasts 110 to every waiter of the entry's condition variable. Called
// and returns with the watcher mutex held, but drops it meanwhile: a waiter
// holds its bound mutex while it takes the watcher mutex.
void fireM(WaitTimeoutEntry* e) {
  e->busy += 1;
  e->fired = 1;
  TimeoutWatcherMutex.release();
  ThMutex* m = e->cond->mutex;
  m->acquire();
  e->cond->broadcast(E_TIMEDOUT);
  m->release();
  TimeoutWatcherMutex.acquire();
  if (e->busy == 1) {
    e->busy = 0;
  } else {
    e->busy -= 1;
    TimeoutWatcherCond.signal();
  }
}

void timeoutWatcherBody(void*) {
  TimeoutWatcherMutex.acquire();
  for (;;) {
    HiResTime nextSleep(5u, 0u);
    bool haveDeadline = false;
    bool rescan;
    do {
      rescan = false;
      nextSleep = HiResTime(5u, 0u);
      haveDeadline = false;
      for (WaitTimeoutEntry* e = WaitTimeoutList.next; e != &WaitTimeoutList; e = e->next) {
        if (e->fired) continue;
        if (TimeoutWatcherLeave) {
          TimeoutWatcherMutex.release();
          return;
        }
        const HiResTime now = HiResTime::now();
        if (notBefore(now, e->deadline)) {
          fireM(e);
          rescan = true;
          break;
        }
        haveDeadline = true;
        const HiResTime left = e->deadline - now;
        if (!notBefore(left, nextSleep)) nextSleep = left;
      }
    } while (rescan);

    if (TimeoutWatcherLeave) {
      TimeoutWatcherMutex.release();
      return;
    }
    setThreadState(ThStateIdle);
    if (haveDeadline) {
      const uint32_t seen = TimeoutWatcherWake.load();
      TimeoutWatcherMutex.release();
      watcherSleep(nextSleep, seen);
      TimeoutWatcherMutex.acquire();
    } else {
      TimeoutWatcherCond.wait(0, "Waiting for timeout waiter signal");
    }
    setThreadState(ThStateRunning);
  }
}

// The dump follows addresses that the module lists; one that is not mapped
// here is skipped rather than read.
bool readable(const void* p, size_t len) {
  const uintptr_t first = reinterpret_cast<uintptr_t>(p) & ~uintptr_t{4095};
  const uintptr_t last = (reinterpret_cast<uintptr_t>(p) + len - 1) & ~uintptr_t{4095};
  unsigned char vec[2];
  return p != nullptr && mincore(reinterpret_cast<void*>(first), last - first + 4096, vec) == 0;
}
#endif

}  // namespace

const char* condvarNameText(CondvarName n) {
  return n < CondvarNameTableSize ? CondvarNameTable[n] : CondvarNameTable[0];
}

#ifndef _KERNEL
Errno ThCond::wait(int reasonCode, const char* reason) {
  if (onKernelThread()) return kWait(reasonCode, reason);
  if (DaemonShuttingDown.load(std::memory_order_relaxed))
    BaseMutexClass::waitForShutdown(this, E_DAEMON_DEATH);
  waitCount += 1;
  recordCondWait(this, reason);
  Errno rc;
  if (synchViaDevice(mutex)) {
    publishBeforeRemoteRelease(mutex);
    rc = kxWaitCondvar(this);
  } else {
    rc = KernelSynch::kxWaitCondvar(this);
  }
  // An interrupted wait is a spurious wake-up; callers re-test in a loop.
  if (rc == E_INTR) rc = E_OK;
  if (rc == E_DAEMON_DEATH) BaseMutexClass::waitForShutdown(this, rc);
  clearCondWait();
  mutex->acquire();
  waitCount -= 1;
  LOGASSERT(Int16(waitCount) >= 0);
  return rc;
}
#endif

Errno ThCond::kWait([[maybe_unused]] int reasonCode, [[maybe_unused]] const char* reason) {
#ifndef _KERNEL
  if (!onKernelThread()) return wait(reasonCode, reason);
#endif
  return kernelWait(false);
}

Errno ThCond::kInterruptibleWait([[maybe_unused]] int reasonCode,
                                 [[maybe_unused]] const char* reason) {
#ifndef _KERNEL
  if (!onKernelThread()) return wait(reasonCode, reason);
#endif
  return kernelWait(true);
}

Errno ThCond::kernelWait(bool interruptible) {
  waitCount += 1;
  const Errno rc = KernelSynch::waitCondvar(this, interruptible);
  if (rc == E_DAEMON_DEATH) {
    // The caller unwinds without the mutex; the count is undone under it
    // when it can be had without waiting, as it can while waits are off.
    if (mutex->kAcquire() == E_OK) {
      waitCount -= 1;
      mutex->release();
    }
    return rc;
  }
  const Errno arc = mutex->kAcquire();
  if (arc != E_OK) return arc;
  waitCount -= 1;
  LOGASSERT(Int16(waitCount) >= 0);
  return rc;
}

void ThCond::wake(int which, Errno err) {
  if (!onKernelThread() && DaemonShuttingDown.load(std::memory_order_relaxed)) return;
  // The caller holds the mutex, so the count is exact.
  if (waitCount == 0) return;
#ifndef _KERNEL
  // Nobody reads the module's answer: the thread goes on at once, and the
  // wake is given before its next call (its wait, as a rule). A kernel
  // thread wakes in place, as it waits and releases: the sleepers are its
  // own module's, even when its process also calls the device.
  if (!onKernelThread() && synchViaDevice(mutex))
    kxPostSignalOrBroadcastCondvar(this, which, err);
  else
#endif
    KernelSynch::kxSignalOrBroadcastCondvar(this, which, err);
}

void ThCond::signal() { wake(0, E_OK); }

void ThCond::broadcast(Errno err) { wake(1, err); }

#ifndef _KERNEL
Errno ThCond::waitTimed(int reasonCode, const char* reason, HiResTime* timeout) {
  if (timeout == nullptr || isNever(timeout)) return wait(reasonCode, reason);

  const HiResTime deadline = HiResTime::now() + *timeout;
  auto* e = new (std::nothrow) WaitTimeoutEntry{this, deadline, 0, 0, nullptr, nullptr};
  LOGASSERT_RC(e != nullptr, E_NOMEM, 0);

  TimeoutWatcherMutex.acquire();
  e->next = WaitTimeoutList.next;
  e->prev = &WaitTimeoutList;
  WaitTimeoutList.next->prev = e;
  WaitTimeoutList.next = e;
  nTimedWaits++;
  TimeoutWatcherCond.signal();
  TimeoutWatcherMutex.release();
  wakeWatcher();

  Errno rc = wait(reasonCode, reason);

  const HiResTime now = HiResTime::now();
  *timeout = notBefore(now, deadline) ? HiResTime(0) : deadline - now;

  // The watcher may be firing this entry, and its broadcast needs the bound
  // mutex: the entry is handed back without it. A dying kernel wait came
  // back without it already.
  const bool held = rc != E_DAEMON_DEATH || !onKernelThread();
  if (held) mutex->release();
  TimeoutWatcherMutex.acquire();
  e->busy += 1;
  while (e->busy > 1) TimeoutWatcherCond.wait(0, "Waiting for timeout waiter signal");
  e->prev->next = e->next;
  e->next->prev = e->prev;
  nTimedWaits--;
  TimeoutWatcherMutex.release();
  delete e;
  if (held) {
    const Errno arc = mutex->kAcquire();
    if (arc != E_OK) rc = arc;
  }
  return rc;
}

int timedWaitsInProgress() {
  ThMutexHolder h(&TimeoutWatcherMutex);
  return nTimedWaits;
}

void StartTimeoutWatcherThread() {
  TimeoutWatcherMutex.init(MutexNameTimeoutWatcher);
  TimeoutWatcherCond.init(&TimeoutWatcherMutex, CondvarNameTimeoutWatcher);
  WaitTimeoutList.next = WaitTimeoutList.prev = &WaitTimeoutList;
  nTimedWaits = 0;
  TimeoutWatcherStarted = 1;
  TimeoutWatcherLeave = 0;
  Thread* t = newThread(ThNameTimeoutWatcher, timeoutWatcherBody, nullptr, ThPoolNone);
  LOGASSERT_RC(t != nullptr, E_NOMEM, 0);
}

void StopTimeoutWatcherThread() {
  TimeoutWatcherMutex.acquire();
  TimeoutWatcherStarted = 0;
  TimeoutWatcherLeave = 1;
  TimeoutWatcherCond.signal();
  TimeoutWatcherMutex.release();
  wakeWatcher();
}

namespace {

// Calls fn(block, waiters, owners) for each event block with waiters: the
// module's blocks first, then those of this process's own instance. fn
// returns false to stop the walk.
template <class Fn>
void forEachWaitedBlock(Fn fn) {
  void* owners[SYNCH_EVENTS_PER_BLOCK];
  const bool viaDevice = cxiDevIsOpen() && !cxiInProcess();
  int deviceBlocks = viaDevice ? -1 : 0;
  for (int block = 0;; block++) {
    int n = -1;
    if (deviceBlocks < 0) {
      n = kxGetCondWaiters(block, owners);
      if (n < 0) deviceBlocks = block;
    }
    if (deviceBlocks >= 0)
      n = KernelSynch::kxGetCondWaiters(block - deviceBlocks, owners, SYNCH_EVENTS_PER_BLOCK);
    if (n < 0) break;
    if (n != 0 && !fn(block, n, owners)) break;
  }
}

// The condition variables are read as they stand, without their mutexes;
// the race checker is told so.
__attribute__((no_sanitize("thread"))) bool dumpBlock(int block, int n, void* const* owners) {
  dprintf("event block %d (%d waiters)\n", block, n);
  for (int i = 0; i < n; i++) {
    auto* c = static_cast<ThCond*>(owners[i]);
    if (!readable(c, sizeof *c)) continue;
    ThMutex* m = readable(c->mutex, sizeof(ThMutex)) ? c->mutex : nullptr;
    dprintf("  '%s' at 0x%lX (0x%lX)\n    (mutex '%s' at 0x%lX (0x%lX))\n",
            condvarNameText(c->name), reinterpret_cast<unsigned long>(c),
            reinterpret_cast<unsigned long>(c), m ? mutexNameText(m->name) : "",
            reinterpret_cast<unsigned long>(c->mutex), reinterpret_cast<unsigned long>(c->mutex));
    dprintf("    waitCount %d condvarEventWordP 0x%08lX\n", static_cast<int>(c->waitCount),
            reinterpret_cast<unsigned long>(c->condvarEventWordP));
  }
  return true;
}

}  // namespace

void ThCond::dumpState() {
  dprintf("\nDump of all condition variables that are waited upon:\n");
  forEachWaitedBlock(dumpBlock);
}

ThCond::ConsoleSignal ThCond::signalWaitedUpon(const void* addr, ThMutex** mutexP) {
  *mutexP = nullptr;
  Thread* pinned = nullptr;
  {
    // The list's lock keeps every record on it alive while it is read; the
    // pin keeps the waiter in its wait once the lock is gone.
    ThMutexHolder h(&TH.threadStateMutex);
    for (Thread* t = TH.threadList; t != nullptr && pinned == nullptr; t = t->next) {
      if (__atomic_load_n(&t->waitCond, __ATOMIC_SEQ_CST) != addr) continue;
      t->waitPins.fetch_add(1);
      if (__atomic_load_n(&t->waitCond, __ATOMIC_SEQ_CST) == addr)
        pinned = t;
      else
        t->waitPins.fetch_sub(1);
    }
  }
  if (pinned == nullptr) return ConsoleSignal::NotWaited;
  auto* c = static_cast<ThCond*>(const_cast<void*>(addr));
  ThMutex* m = c->mutex;
  *mutexP = m;
  ConsoleSignal r = ConsoleSignal::MutexBusy;
  if (m != nullptr && m->tryAcquire()) {
    c->signal();
    m->release();
    r = ConsoleSignal::Signalled;
  }
  pinned->waitPins.fetch_sub(1);
  return r;
}
#endif
