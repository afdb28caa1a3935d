#include "vlexd/Cleanup.h"

#include <signal.h>
#include <spawn.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <atomic>

#include "cfgmgr/ClusterConfiguration.h"
#include "classes/basic/Catalog.h"
#include "classes/basic/Console.h"
#include "classes/basic/Environment.h"
#include "classes/basic/Trace.h"
#include "log/LogWrapHelper.h"
#include "nsd/NsdClient.h"
#include "openfile/handlers/SyncFileSystems.h"
#include "tasking/ipc/MsgQueue.h"
#include "tasking/sync/ThMutex.h"
#include "tasking/linux/kxCalls.h"
#include "vlexd/ProcessCheck.h"
#include "tasking/ipc/Mailbox.h"
#include "tasking/segment/SharedSegment.h"
#include "vlexd/SegWords.h"
#include "vlexd/Signals.h"
#include "vlexd/Startup.h"
#include "vlexd/TestHooks.h"

namespace {

constexpr int DeadManSwitches = 32;

// One cleanup at a time; a second caller (a second stop signal during a
// close, or the stop for a mutex that holds the cleanup up, on the cleanup's
// own thread) does not wait for the first, whose wait for segment users has
// no bound.
std::atomic<bool> cleanupRunning{false};
// The calling thread's last cleanup found another one running, or done.
thread_local bool cleanupLeftToAnother = false;

class CleanupTurn {
 public:
  CleanupTurn() : mine_(!cleanupRunning.exchange(true, std::memory_order_acquire)) {
    cleanupLeftToAnother = !mine_;
  }
  ~CleanupTurn() {
    if (mine_) cleanupRunning.store(false, std::memory_order_release);
  }
  bool mine() const { return mine_; }

 private:
  bool mine_;
};

bool magicValid(uint32_t m) { return m == SharedMagic; }

// The site's shutdown script runs on its own; the daemon does not wait. The
// cleanup may run after a fault, with the allocator's and the streams' locks
// held by a stopped thread: the child is spawned, as fork's handlers would
// take those locks, with an empty signal mask and default actions.
void runDownScript(const char* dir) {
  char path[1025];
  if (dir == nullptr ||
      snprintf(path, sizeof path, "%s/vlexdown.scr", dir) >= static_cast<int>(sizeof path))
    return;
  if (access(path, X_OK) != 0) return;
  char* argv[] = {path, nullptr};
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid;
  {
    EnvironmentHold env;
    posix_spawn(&pid, path, nullptr, &attr, argv, environ);
  }
  posix_spawnattr_destroy(&attr);
}

}  // namespace

void TraceCleanup(const char* text) {
  if (!traceOn(TRC_CLEANUP, 2)) return;
  const Shared* s = SharedSegmentBase;
  _XTrace(TRC_CLEANUP_STEP, "cleanup: %s valid %d magic ok %d version %u", text,
          SharedSegmentValid.load(), s != nullptr && magicValid(segGet(&s->magic)),
          s != nullptr ? segGet(&s->version) : 0u);
}

void CloseFS(void*) {
  if (Shared* s = SharedSegmentBase) segSet(&s->acceptingRequests, 0);
  // A leader going away says so on the tiebreaker disks: the next leader
  // need not wait out a challenge.
  if (ClusterConfiguration* cc = myClusterCfg; minQ && cc != nullptr && cc->isCfgMgr())
    cc->electState.stopChgThread();
  // What still frees memory or waits for other threads runs before they are
  // parked: a thread parked inside the allocator keeps its lock for good.
  if (ServerHasStarted.load()) {
    // What is mounted here is written back and unmounted first.
    QVSShutdownFS();
    LWH.classTerm();
  }
  ShutdownOrderedByMaster = 1;
  nsdTerm();
  testTeardownHoldBegin();
  if (int delay = testCloseDelay(); delay > 0) {
    consprintf(stdout, "close waits %d seconds\n", delay);
    sleep(static_cast<unsigned>(delay));
  }
  PreClean(1);
  CleanupState("Normal shutdown");
  // A stop that came meanwhile (a second stop signal) cleans up on its own
  // thread and ends the process with its own code, which an exit here would
  // cut short and replace.
  if (CleanupLeftToAnother()) ParkThread();
  daemonExit(ExitNormal);
}

bool CleanupLeftToAnother() { return cleanupLeftToAnother; }

void CleanupState(const char* reason) {
  TraceCleanup(reason);
  DaemonShuttingDown = 1;
  setpriority(PRIO_PGRP, 0, 0);

  CleanupTurn turn;
  if (!turn.mine()) {
    // The cleanup already runs on another thread; only the reason is ours.
    consprintfUnlocked(2, "Reason for shutdown: %s\n", reason);
    return;
  }
  Shared* s = SharedSegmentBase;
  if (!SharedSegmentValid.load() || s == nullptr) {
    // Done already, by a stop whose caller ends the process.
    cleanupLeftToAnother = true;
    return;
  }

  kxRegisterVLEXDaemon(-2);

  TraceCleanup("copying trace flags");
  traceLevelsFromSegment(s);

  if (segGet(&s->magic) == SharedMagic && segGet(&s->version) == SharedVersion) {
    TraceCleanup("disabling server messages");
    segSet(&s->acceptingRequests, 0);
    kxRegisterVLEXSessionId(-2);
    kxRecLockReset();

    const int pgrp = segGet(&s->daemonPgrp);
    const int pid = segGet(&s->daemonPid);
    if (pid > 0 && pgrp != getpgrp()) {
      // Only a process that still runs the daemon's program in the old
      // daemon's group is that daemon: its pid may have been reused.
      TraceCleanup("killing old daemon");
      signalVerified(pid, SIGKILL, s->errLog.programName, pgrp);
      segSet(&s->daemonPid, -3);
    }

    consprintfUnlocked(2, CatGets(18, 2, "%s is shutting down.\n"), s->errLog.programName);
    consprintfUnlocked(2, "Reason for shutdown: %s\n", reason);

    // The thread statistics live outside the segment on this platform.
    TraceCleanup("calling Mailbox::terminateAll");
    Mailbox::terminateAll();
    kxThreadInitOrTerm(1);
    Mailbox::waitForTermination();

    for (int i = 0; i < DeadManSwitches; i++) kxStopDMS(i);
    kxOplockTerm();
    kxSetDumpInfo(0, 0);
    kxRegisterVLEXSeg(0);

    runDownScript(s->configDirP);

    awaitStopSend();
    if (const int queue = segGet(MsgQueueWordsP->id); queue != -1) {
      TraceCleanup("destroying message queues");
      if (msgctl(queue, IPC_RMID, nullptr) == 0) segSet(MsgQueueWordsP->id, -1);
    }
    kxSetCommState(0);

    if (pgrp == getpgrp()) PutThreadsToSleep();
    kxMmapControl(1, 0);

    TraceCleanup("waiting for segment users");
    waitForSegmentUsers();

    kxUnpinAllKernelIOBuffers();
    kxThreadInitOrTerm(2);
    kxAtomvarInit(nullptr);
    kxFreeMailboxStorage();
    kxCleanupVinfo(0, static_cast<uint64_t>(-1));

    const int helper = segGet(&s->helperPid);
    cxiDeleteSharedMemory();
    SharedSegmentValid = 0;
    if (helper > 0) signalVerified(helper, SIGTERM, nullptr, pgrp);
  }
  kxRegisterVLEXSessionId(-1);
  TraceCleanup("done");
}
