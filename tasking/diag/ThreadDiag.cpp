/*
 * Walks the thread list in TH and reports what the descriptors say about their threads, through
 * the dump output. One group of functions maps an id or an address to a thread; another prints the
 * whole thread system or the stack use. LongWaiters and freezeIfLongWait apply the same age test
 * to the start of a wait, but the first prints the threads it finds and the second runs a site
 * script for one of them. Times come from one replaceable clock, read once per report so that the
 * threads in it are measured against the same instant. Only the two wait checks take
 * threadStateMutex, LongWaiters just on request; the other walks use no lock.
 */
#include "tasking/diag/ThreadDiag.h"

#include <signal.h>
#include <spawn.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "classes/basic/DumpOutput.h"
#include "classes/basic/Environment.h"
#include "classes/basic/LogAssert.h"
#include "classes/basic/MajorMinor.h"
#include "classes/basic/NodeAddr.h"
#include "classes/basic/SysPaths.h"
#include "tasking/threads/Thread.h"
#include "tasking/diag/linux/Traceback.h"
#include "tasking/linux/kxCalls.h"

extern char** environ;

// The descriptors' wait records are written by their own threads without a
// lock and read here as they stand; the race checker is told so.
#define UNLOCKED_READS __attribute__((no_sanitize("thread")))

namespace {

constexpr int PageSize = 4096;
// At 4096 bytes a page this limits a scan to 252K of stack.
constexpr int StackPagesToScan = 63;

// Never null: setThreadDiagClock replaces null with the default, so diagNow calls it without a
// test.
ThreadDiagClock diagClock = kxGetTimeOfDay;

HiResTime diagNow() {
  HiResTime now;
  diagClock(&now);
  return now;
}

// The value at neverP in a thread's delayEnd means that the thread is not delaying.
bool isNever(const HiResTime& t) {
  return t.seconds == HiResTime::neverP->seconds && t.nanoseconds == HiResTime::neverP->nanoseconds;
}

// Seconds decide and nanoseconds break a tie: 5 s 900 ns is earlier than 6 s 100 ns. Equal times
// are not earlier.
bool earlier(const HiResTime& a, const HiResTime& b) {
  return a.seconds < b.seconds || (a.seconds == b.seconds && a.nanoseconds < b.nanoseconds);
}

// Printing a null pointer with %s is undefined, and a reason may be null.
const char* text(const char* s) { return s != nullptr ? s : ""; }

unsigned long ul(const void* p) { return reinterpret_cast<unsigned long>(p); }

UNLOCKED_READS const char* nameOf(const Thread* t, char* buf) {
  return t != nullptr ? ThreadName2String(t->name, buf) : ThreadName2String(ThNameUnknown, buf);
}

// What a thread's non-lock wait is for, after its waitingFor text.
UNLOCKED_READS void printWaitTarget(const Thread* t) {
  char buf[128];
  switch (t->waitTargetKind) {
    case WaitTargetDisk:
      // The precision stops the print at the end of the array, so a name that fills it needs no
      // terminator.
      dprintf(" on disk %.*s", static_cast<int>(sizeof t->waitTarget.diskName),
              t->waitTarget.diskName);
      break;
    case WaitTargetDevices:
      for (uint64_t dev : t->waitTarget.devices) {
        // A zero entry is an unused place in the array and may stand between used ones, so the
        // loop goes on.
        if (dev == 0) continue;
        // A device number without a name is still shown, in hex.
        if (MajorMinor::toName(buf, sizeof buf, dev) != E_OK)
          snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(dev));
        dprintf(" on disk %s", buf);
      }
      break;
    case WaitTargetNode:
      dprintf(" on node %s", NodeAddr(t->waitTarget.node).tostring(buf));
      break;
    default:
      break;
  }
}

// A thread that is only delaying does not count here, so freezeIfLongWait passes it over although
// LongWaiters reports it.
UNLOCKED_READS bool waitsOnSomething(const Thread* t) {
  return t->waitCond != nullptr || t->waitMutex != nullptr || t->waitingFor != nullptr;
}

// Pages from top downwards, at most StackPagesToScan, that hold a nonzero
// word. The pages are copied by the kernel: a page that is not mapped ends
// the scan instead of faulting, and another thread's live stack is read
// without racing its writes.
int stackPagesUsed(uintptr_t topPage) {
  static thread_local uint64_t page[PageSize / sizeof(uint64_t)];
  int used = 0;
  // The lower bound on p keeps the unsigned subtraction from wrapping below zero.
  for (uintptr_t p = topPage; used < StackPagesToScan && p >= PageSize; p -= PageSize) {
    iovec local{page, PageSize};
    iovec remote{reinterpret_cast<void*>(p), PageSize};
    if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != PageSize) break;
    bool any = false;
    for (uint64_t w : page) any |= w != 0;
    // The first page of zeros is taken as the end of the used part. Nonzero pages further down are
    // not counted.
    if (!any) break;
    used++;
  }
  return used;
}

UNLOCKED_READS void dumpOneThread(Thread* t, const HiResTime& now) {
  char nameBuf[ThreadNameBufSize];
  char timeBuf[32];
  dprintf("    %s: desc 0x%lX handle 0x%08X parm 0x%lX highStackP 0x%lX\n", nameOf(t, nameBuf),
          ul(t), t->handle, ul(t->parm), ul(t->highStackP));
  dprintf("      pthread 0x%X kernel thread id %d (slot %d) pool %d\n",
          static_cast<unsigned>(t->pthread), t->kernelThreadId, -1, static_cast<int>(t->pool));
  if (t->suspendCount > 0)
    dprintf("      suspended, reason '%s'\n", text(t->reason));
  else if (t->suspendCount < 0)
    dprintf("      resumed but not yet suspended\n");
  if (t->selectFd >= 0) dprintf("      waiting in select on fd %d\n", t->selectFd);

  dprintf("      per-thread gbls:\n");
  for (int i = 0; i < ThreadGlobalWords; i++) {
    if (i % 8 == 0) dprintf("       ");
    dprintf(" %d:0x%lX", i, static_cast<unsigned long>(t->perThreadGlobals[i]));
    // Eight words make a row, and the last word ends its row even when that is short: 10 words
    // would print as rows of 8 and 2.
    if (i % 8 == 7 || i == ThreadGlobalWords - 1) dprintf("\n");
  }

  // Copied into locals so that the null tests and the prints below speak of the same wait, even if
  // the thread moves on meanwhile.
  const ThCond* c = t->waitCond;
  const BaseMutexClass* m = t->waitMutex;
  const char* wf = t->waitingFor;
  if (c != nullptr)
    dprintf("      waiting on ThCond 0x%lX (0x%lX) (%s), reason '%s'\n", ul(c), ul(c),
            condvarNameText(c->name), text(t->reason));
  if (m != nullptr)
    dprintf("      waiting on ThMutex 0x%lX (0x%lX) (%s)\n", ul(m), ul(&m->lockWord),
            mutexNameText(m->name));
  if (wf != nullptr) {
    dprintf("      waiting for %s", wf);
    printWaitTarget(t);
    dprintf("\n");
  }
  // The three kinds of wait share one start time, so the elapsed time is printed once, after
  // whichever of them apply.
  if (c != nullptr || m != nullptr || wf != nullptr)
    dprintf("      waiting for %s seconds\n", (now - t->waitStart).asString(timeBuf, sizeof timeBuf));
  const HiResTime delayEnd = t->delayEnd;
  if (!isNever(delayEnd))
    dprintf("      delaying until %s, reason '%s'\n", delayEnd.asString(timeBuf, sizeof timeBuf),
            text(t->reason));
}

}  // namespace

void setThreadDiagClock(ThreadDiagClock clock) {
  diagClock = clock != nullptr ? clock : kxGetTimeOfDay;
}

UNLOCKED_READS Thread* Thread::tid2ThP(int id) {
  for (Thread* t = TH.threadList; t != nullptr; t = t->next)
    if (t->kernelThreadId == id) return t;
  return nullptr;
}

// Picks the thread whose highStackP is nearest below p. With marks at 0x1000 and 0x5000, address
// 0x6000 gives the second thread, at distance 0x1000 against 0x5000. There is no upper bound on
// the distance, so a result does not prove that p lies in that thread's stack. Null when no mark
// lies below p.
UNLOCKED_READS Thread* Thread::ptr2ThP(char* p) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  Thread* best = nullptr;
  uintptr_t bestDist = 0;
  for (Thread* t = TH.threadList; t != nullptr; t = t->next) {
    const uintptr_t top = reinterpret_cast<uintptr_t>(t->highStackP);
    if (top != 0 && top < a && (best == nullptr || a - top < bestDist)) {
      best = t;
      bestDist = a - top;
    }
  }
  return best;
}

UNLOCKED_READS void Thread::LongWaiters(HiResTime minWait, unsigned lock) {
  if (lock) TH.threadStateMutex.acquire();
  // Read after the mutex is taken, so time spent waiting for the mutex is included in the ages
  // shown.
  const HiResTime now = diagNow();
  const HiResTime cutoff = now - minWait;
  char nameBuf[ThreadNameBufSize];
  char timeBuf[32];
  for (Thread* t = TH.threadList; t != nullptr; t = t->next) {
    const ThCond* c = t->waitCond;
    const BaseMutexClass* m = t->waitMutex;
    const char* wf = t->waitingFor;
    const HiResTime delayEnd = t->delayEnd;
    const bool delaying = !isNever(delayEnd);
    if (c == nullptr && m == nullptr && wf == nullptr && !delaying) continue;
    if (t->state == ThStateIdle) continue;
    const HiResTime start = t->waitStart;
    // Strict: with now at 1000 s and minWait 300 s the cutoff is 700 s, so a wait begun at 700 s
    // is left out and one begun at 699 s is shown.
    if (!earlier(start, cutoff)) continue;

    // Subtraction stops at zero, which covers a start in the future.
    dprintf("0x%lX waiting %s seconds, %s:", ul(t), (now - start).asString(timeBuf, sizeof timeBuf),
            nameOf(t, nameBuf));
    // The newline is held back while a waitingFor text is still to come; the branch for that text
    // then ends the line.
    if (c != nullptr)
      dprintf(" on ThCond 0x%lX (0x%lX) (%s), reason '%s'%s", ul(c), ul(c),
              condvarNameText(c->name), text(t->reason), wf != nullptr ? "" : "\n");
    else if (m != nullptr)
      dprintf(" on ThMutex 0x%lX (0x%lX) (%s)%s", ul(m), ul(&m->lockWord), mutexNameText(m->name),
              wf != nullptr ? "" : "\n");
    if (wf != nullptr) {
      dprintf(" for %s", wf);
      printWaitTarget(t);
      dprintf("\n");
    } else if (delaying && c == nullptr && m == nullptr) {
      dprintf(" delaying for %s more seconds, reason: %s\n",
              (delayEnd - now).asString(timeBuf, sizeof timeBuf), text(t->reason));
    }
  }
  if (lock) TH.threadStateMutex.release();
}

// Takes the first long waiter in list order, which need not be the one that has waited longest,
// and returns only when the script has ended.
UNLOCKED_READS void Thread::freezeIfLongWait(HiResTime limit) {
  TH.threadStateMutex.acquire();
  const HiResTime cutoff = diagNow() - limit;
  bool found = false;
  uint32_t handle = 0;
  for (Thread* t = TH.threadList; t != nullptr && !found; t = t->next) {
    if (!waitsOnSomething(t) || t->state == ThStateIdle) continue;
    if (!earlier(t->waitStart, cutoff)) continue;
    found = true;
    // Only the handle is kept: once the mutex is released the descriptor is not touched again.
    handle = t->handle;
  }
  // Released before the script starts, so that the mutex is not held for as long as the script
  // runs.
  TH.threadStateMutex.release();
  if (!found) return;

  // The script runs under the shell as a file: its arguments are never
  // parsed as a command line.
  char limitText[32];
  char handleText[16];
  limit.asString(limitText, sizeof limitText);
  snprintf(handleText, sizeof handleText, "%08X", handle);
  // These strings own the text that argv points to, so they must live until the spawn has
  // returned.
  std::string shell = sysPaths().shell;
  std::string script = sysPaths().etc("syncwait.scr");
  char* argv[] = {shell.data(), script.data(), limitText, handleText, nullptr};
  // Daemon threads run with signals blocked; the script must not inherit that.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Without this flag posix_spawn ignores the mask set above and the child inherits the caller's.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid;
  int rc;
  {
    // Covers just the spawn, which reads environ, and not the wait for the script.
    EnvironmentHold env;
    rc = posix_spawn(&pid, shell.c_str(), nullptr, &attr, argv, environ);
  }
  posix_spawnattr_destroy(&attr);
  if (rc == 0) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A script killed by a signal gives 128 plus the signal number, as a shell reports it: signal
    // 9 becomes 137. Spawn errors, exit codes and signals thus all reach the assertion as a
    // nonzero rc.
    rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  LOGASSERT(rc == 0);
}

UNLOCKED_READS void Thread::dumpState(int level, ucontext_t* uc) {
  static const char* const poolNames[] = {
      nullptr,
      "ThPoolNonCritical",
      "ThPoolDaemonStartup",
      "ThPoolMBHandler",
      "ThPoolRcvWorkers",
      "ThPoolRevokeWorkers",
      "ThPoolRangeRevokeWorkers",
      "ThPoolRecLockRevokeWorkers",
      "ThPoolPrefetchWorkers",
      "ThPoolSGException",
  };
  // Ties the table to the pool numbers: if the last number moves without a matching name, the
  // build stops instead of the loop reading a wrong entry. Entry 0 has no name, and the loop
  // starts at ThPoolNonCritical.
  static_assert(sizeof poolNames / sizeof poolNames[0] == ThPoolSGException + 1);
  char nameBuf[ThreadNameBufSize];
  Thread* me = currentThP();
  const HiResTime now = diagNow();

  dprintf("Dump of thread system: TH at 0x%lX\n", ul(&TH));
  dprintf("  Running thread 0x%lX (%s)\n", ul(me), nameOf(me, nameBuf));
  dprintf("  nThreads %d sequenceNum %d\n", TH.nThreads,
          static_cast<int>(TH.sequenceNum.load(std::memory_order_relaxed)));
  dprintf("  Thread pool utilization (current/highest/maximum):\n");
  for (int p = ThPoolNonCritical; p <= static_cast<int>(ThPoolSGException); p++)
    dprintf("    %s: %d/%d/%d\n", poolNames[p], TH.currentPoolSizeP[p], TH.highestPoolSizeP[p],
            TH.maxPoolSizeP[p]);

  dprintf("  All non-idle threads:\n");
  for (Thread* t = TH.threadList; t != nullptr; t = t->next) {
    if (t->state == ThStateIdle) continue;
    dumpOneThread(t, now);
    // For the calling thread this prints a traceback only when uc is given; another thread is
    // signalled and held while its stack is walked.
    cxiThreadTraceDump(t, uc);
  }
  if (level < 1) return;
  dprintf("  All idle threads:\n");
  for (Thread* t = TH.threadList; t != nullptr; t = t->next) {
    if (t->state != ThStateIdle) continue;
    dumpOneThread(t, now);
    // Idle threads get no traceback, except the calling thread when its context is at hand.
    if (t == me && uc != nullptr) cxiThreadTraceDump(t, uc);
  }
}

UNLOCKED_READS void Thread::dumpStackUsage() {
  char nameBuf[ThreadNameBufSize];
  dprintf("  Thread stack usage:\n");
  for (Thread* t = TH.threadList; t != nullptr; t = t->next) {
    // Stays 0 when the descriptor has neither stack address; nothing is scanned then. A highStackP
    // is rounded down to the start of its page, 0x12345 to 0x12000.
    uintptr_t topPage = 0;
    if (t->stackLowP != nullptr)
      topPage = reinterpret_cast<uintptr_t>(t->stackLowP) + ThreadStackFrameSize - PageSize;
    else if (t->highStackP != nullptr)
      topPage = reinterpret_cast<uintptr_t>(t->highStackP) & ~uintptr_t{PageSize - 1};
    const int used = topPage != 0 ? stackPagesUsed(topPage) : 0;
    // With 5 pages used, 58 are left and the line shows 20K. At 0 left the scan hit its limit, so
    // the real use may be higher than the 252K shown.
    const int left = StackPagesToScan - used;
    dprintf("    thP 0x%lX: %s\n    nPagesLeftToScan %d highStackP 0x%lX stack usage %dK %s\n",
            ul(t), nameOf(t, nameBuf), left, ul(t->highStackP), used * (PageSize / 1024),
            left == 0 ? "(LAST PAGE WAS USED)" : "");
  }
}
