#include "vlexd/Signals.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sched.h>
#include <string>

#include "classes/basic/Console.h"
#include "classes/basic/ParkDeferral.h"
#include "classes/basic/DumpOutput.h"
#include "classes/basic/SysPaths.h"
#include "classes/basic/Trace.h"
#include "kernext/KernelSync.h"
#include "logger/ErrorLog.h"
#include "tasking/ipc/MsgQueue.h"
#include "tasking/threads/Thread.h"
#include "tasking/diag/linux/Traceback.h"
#include "tasking/linux/kxCalls.h"
#include "vlexd/Cleanup.h"
#include "tasking/segment/SharedSegment.h"
#include "tasking/config/ConfigKeys.h"
#include "vlexd/InternalDump.h"
#include "vlexd/SegWords.h"
#include "vlexd/Startup.h"
#include "vlexd/TestHooks.h"

std::atomic<int> DaemonPrecleaning{0};
std::atomic<int> HaveEnteredShutdownHandler{0};
std::atomic<int> ShutdownOrderedByMaster{0};
std::atomic<int> ShutdownOrderedByNonMaster{0};
std::atomic<int> TracebackPrinted{0};
pthread_t MainThreadID;

namespace {

constexpr int ParkStepSeconds = 5;
// A parked thread outlives the teardown's time by this much: a mutex that
// holds the teardown up is reported, and stops the daemon, first.
constexpr int64_t ParkGraceNs = 10 * 1000000000LL;
constexpr int ThreadListLockTries = 1000;

// Signal handlers hand their events to the initial thread through this pipe.
int eventPipe[2] = {-1, -1};
std::atomic<bool> mainWaitRunning{false};
std::atomic<int> stopSendDone{0};
constexpr int StopSendWaitSteps = 1000;  // of 100 microseconds

// Text built without the C library's formatter, for signal context.
class SafeText {
 public:
  SafeText& s(const char* t) {
    while (*t != '\0' && n_ < sizeof buf_ - 1) buf_[n_++] = *t++;
    buf_[n_] = '\0';
    return *this;
  }
  SafeText& dec(long v) {
    char d[24];
    int i = 0;
    unsigned long u = v < 0 ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
    do {
      d[i++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0);
    if (v < 0) d[i++] = '-';
    return rev(d, i);
  }
  SafeText& hex(unsigned long u) {
    char d[24];
    int i = 0;
    do {
      d[i++] = "0123456789ABCDEF"[u & 15];
      u >>= 4;
    } while (u != 0);
    return rev(d, i);
  }
  const char* text() const { return buf_; }
  void write(int fd) const {
    ssize_t r = ::write(fd, buf_, n_);
    (void)r;
  }

 private:
  SafeText& rev(const char* d, int i) {
    while (i > 0 && n_ < sizeof buf_ - 1) buf_[n_++] = d[--i];
    buf_[n_] = '\0';
    return *this;
  }
  char buf_[256] = {};
  size_t n_ = 0;
};

void postEvent(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  ssize_t r = write(eventPipe[1], &b, 1);
  (void)r;
  errno = saved;
}

bool onMainThread() { return pthread_equal(pthread_self(), MainThreadID) != 0; }

// Threads stopped for good in the fault handler: whatever they hold (the
// allocator's lock, a stream's, the thread list's) they never give back.
constexpr int StoppedMax = 8;
std::atomic<pthread_t> stoppedThreads[StoppedMax];

void noteStopped() {
  for (std::atomic<pthread_t>& slot : stoppedThreads) {
    pthread_t none{};
    if (slot.compare_exchange_strong(none, pthread_self())) return;
  }
}

bool stoppedForGood(pthread_t t) {
  for (const std::atomic<pthread_t>& slot : stoppedThreads)
    if (pthread_equal(slot.load(), t)) return true;
  return false;
}

// The data-structure dump of a worker's fault, written in its handler while
// the initial thread waits: 0 none, 1 running, 2 written.
enum : int { FaultDumpNone, FaultDumpRunning, FaultDumpWritten };
std::atomic<int> faultDump{FaultDumpNone};
constexpr int FaultDumpIdleSteps = 3000;  // of 10 ms without a line written
constexpr long FaultDumpStepNs = 10000000;

// The dump waits for the initial thread's PreClean, as a dump after a fault
// expects: the other threads parked where they stood, and the daemon's locks
// passed by when their holder does not let go. Bounded: the dump is written
// also when the initial thread does not come.
constexpr int PreCleanWaitSteps = 1000;  // of 10 ms

void awaitPreClean() {
  for (int i = 0; i < PreCleanWaitSteps && DaemonShuttingDown.load() == 0; i++) {
    timespec step{0, FaultDumpStepNs};
    nanosleep(&step, nullptr);
  }
}

// Waited for while it writes: a dump that stops (its thread holds a lock the
// dump needs) must not keep the daemon from ending.
void awaitFaultDump() {
  uint64_t seen = dumpFdWrites();
  for (int idle = 0; faultDump.load() == FaultDumpRunning && idle < FaultDumpIdleSteps;) {
    timespec step{0, FaultDumpStepNs};
    nanosleep(&step, nullptr);
    const uint64_t now = dumpFdWrites();
    idle = now != seen ? 0 : idle + 1;
    seen = now;
  }
}

[[noreturn]] void parkForever() {
  BaseMutexClass::noteParkedForGood();
  sigset_t all;
  sigfillset(&all);
  for (;;) sigsuspend(&all);
}

void resetSignalActions() {
  for (int s : {SIGINT, SIGTERM, SIGUSR2, SIGUSR1, SIGQUIT, SIGILL, SIGABRT, SIGFPE, SIGSEGV,
                SIGSYS, SIGHUP, SIGPIPE, SIGCHLD}) {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    if (sigaction(s, &sa, nullptr) != 0) SignalError(s);
  }
}

// The stop after a fault or a quit request. From here on nothing allocates
// or takes a lock that a stopped thread may hold: what the cleanup prints
// goes out with write(2), its children start without fork's handlers, and
// the exit runs no exit handlers.
[[noreturn]] void fatalStop() {
  PreClean(0);
  awaitFaultDump();
  CleanupState("Signal handler entered");
  daemonExit(ExitSignal);
}

void install(int sig, void (*action)(int, siginfo_t*, void*), void (*handler)(int)) {
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGUSR1);
  if (action != nullptr) {
    sa.sa_sigaction = action;
    sa.sa_flags = SA_SIGINFO;
  } else {
    sa.sa_handler = handler;
  }
  if (sigaction(sig, &sa, nullptr) != 0) SignalError(sig);
}

sigset_t stopSignals() {
  sigset_t stops;
  sigemptyset(&stops);
  for (int s : {SIGINT, SIGTERM, SIGUSR2}) sigaddset(&stops, s);
  return stops;
}

}  // namespace

void SignalError(int sig) { TRACE(TRC_TASKING, 1, TRC_SIG_ERROR, static_cast<uint32_t>(sig), static_cast<uint32_t>(errno)); }

void BlockStopSignals() {
  const sigset_t stops = stopSignals();
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
}

void EstablishSignals() {
  MainThreadID = pthread_self();
  if (eventPipe[0] < 0) {
    int rc = pipe2(eventPipe, O_CLOEXEC);
    LOGASSERT(rc == 0);
    fcntl(eventPipe[1], F_SETFL, O_NONBLOCK);
  }
  for (int s : {SIGINT, SIGTERM, SIGUSR2}) install(s, ShutdownHandler, nullptr);
  install(SIGUSR1, SigUsr1Handler, nullptr);
  KernelSynch::parkHook = ParkThread;
  ParkDeferral::hook = ParkThread;
  for (int s : {SIGQUIT, SIGILL, SIGABRT, SIGFPE, SIGSEGV, SIGSYS})
    install(s, SignalHandler, nullptr);
  for (int s : {SIGHUP, SIGPIPE}) install(s, nullptr, NoopDDA);
  // A stop that came during the start-up so far is handled from here on.
  const sigset_t stops = stopSignals();
  pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
}

void ShutdownHandler(int sig, siginfo_t*, void*) { postEvent(sig); }

void NoopDDA(int sig) { postEvent(sig); }

void shutdownRequested(int sig) {
  TRACE(TRC_TASKING, 0, TRC_SIG_STOP, static_cast<uint32_t>(sig));
  if (HaveEnteredShutdownHandler.load() || DaemonShuttingDown.load()) {
    CleanupState("Shutdown signal handler entered again");
    daemonExit(ExitShutdownAgain);
  }
  HaveEnteredShutdownHandler = 1;
  MessageHeader msg{MsgKindShutdown, 0, 0, 0};
  const Errno rc = testFailStep("SendMessage") ? 43 : SendMessage(&msg, sizeof msg);
  stopSendDone.store(1, std::memory_order_release);
  if (rc != E_OK) {
    CleanupState("Error in shutdown");
    daemonExit(ExitShutdownError);
  }
  if (Shared* s = SharedSegmentBase) segSet(&s->acceptingRequests, 0);
}

void awaitStopSend() {
  if (!HaveEnteredShutdownHandler.load()) return;
  for (int i = 0; i < StopSendWaitSteps && stopSendDone.load(std::memory_order_acquire) == 0; i++)
    usleep(100);
}

void SignalHandler(int sig, siginfo_t*, void* context) {
  ucontext_t* uc = static_cast<ucontext_t*>(context);
  unsigned long ia = 0, lr = 0;
  GetIARegisters(uc, &ia, &lr);
  SafeText line;
  line.s("Signal ").dec(sig).s(" at location 0x").hex(ia).s(" in process ").dec(getpid());
  line.s(", link reg 0x").hex(lr).s(".\n");
  line.write(2);
  SafeText banner;
  banner.s("Signal ").dec(sig).s(" at location 0x").hex(ia).s(", link reg 0x").hex(lr).s("\n");
  DumpBannerSetFirst(banner.text());

  const bool stopSet = ShutdownOrderedByMaster.load() || ShutdownOrderedByNonMaster.load();
  const bool fault =
      sig == SIGILL || sig == SIGFPE || sig == SIGSEGV || sig == SIGSYS ||
      (sig == SIGABRT && !stopSet);
  // The threads are parked by the initial thread, after it has told the
  // module: parked first, one of them could hold a wait record the module's
  // deregistration must take.
  const bool first = fault && TracebackPrinted.exchange(1) == 0;
  if (first) {
    PrintRegisters(uc);
    PrintTraceback(uc, nullptr, 0);
    fsync(2);
    fsync(1);
  }
  const bool dump = first && cfgValues.dataStructureDump;

  if (!onMainThread()) {
    noteStopped();
    // The initial thread hears of the fault before the dump, which may stop
    // on a lock this thread held when it faulted.
    if (dump) faultDump.store(FaultDumpRunning);
    if (!stopSet) {
      ShutdownOrderedByNonMaster = 1;
      pthread_kill(MainThreadID, SIGABRT);
    }
    if (dump) {
      awaitPreClean();
      PrintInternalDataStructures(uc, "signal");
      faultDump.store(FaultDumpWritten);
    }
    // The initial thread stops the process; this thread never returns to
    // the code that faulted.
    parkForever();
  }
  // The initial thread's own fault: the same order, on this thread.
  if (dump) {
    PreClean(0);
    PrintInternalDataStructures(uc, "signal");
  }

  // A fault forwarded by another thread, or a quit request, while the
  // initial thread waits: its wait loop runs the stop outside this handler.
  const bool forwarded = sig == SIGABRT && ShutdownOrderedByNonMaster.load();
  if (!stopSet) ShutdownOrderedByMaster = 1;
  if (mainWaitRunning.load() && (forwarded || sig == SIGQUIT)) {
    postEvent(SIGABRT);
    return;
  }
  // The initial thread faulted itself: there is nobody else to stop.
  fatalStop();
}

void SigUsr1Handler(int, siginfo_t*, void*) {
  if (!DaemonShuttingDown.load() && !DaemonPrecleaning.load()) return;
  if (Thread::currentThP() == nullptr) return;
  // Inside a wait record's lock the park waits until the thread leaves it.
  if (KernelSynch::deferPark()) return;
  // Inside a console line or a disk transfer it waits until that is done.
  if (ParkDeferral::defer()) return;
  ParkThread();
}

void ParkThread() {
  // As waitForShutdown parks: the cleanup takes over the mutexes a parked
  // thread holds and reads what it wrote.
  BaseMutexClass::noteParkedForGood();
  while (teardownNsLeft() > -ParkGraceNs) {
    timespec left{ParkStepSeconds, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }
  // The cleanup should have ended the process long ago; a plain status 0
  // would report an unfinished cleanup as a normal stop.
  resetSignalActions();
  _exit(ExitCleanupTimeout);
}

void TeardownStuck(const char*) {
  // A second mutex that holds up this stop's own cleanup ends it at once.
  static std::atomic<int> entered{0};
  if (entered.exchange(1) == 0) {
    PreClean(0);
    CleanupState("Mutex held past the teardown's time");
  }
  daemonExit(ExitCleanupTimeout);
}

void PreClean(int flag) {
  static std::atomic<int> entered{0};
  if (entered.exchange(1) != 0) return;
  // Nothing parks before the module has let go: a thread parked inside the
  // module's wait records would block the deregistration.
  kxRegisterVLEXDaemon(-2);
  DaemonPrecleaning = 1;
  if (!DaemonShuttingDown.load() && (!HaveEnteredShutdownHandler.load() || flag != 0))
    PutThreadsToSleep();
  DaemonShuttingDown = 1;
  kxMmapControl(2, 0);
}

void PutThreadsToSleep() {
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
  // The list is walked under the thread-state mutex when it can be had, and
  // without it otherwise: once the daemon is shutting down (the mutex then
  // refuses), or when a parked thread holds it.
  bool locked = false;
  for (int i = 0; i < ThreadListLockTries && !locked && !DaemonShuttingDown.load(); i++) {
    locked = TH.threadStateMutex.tryAcquire() != 0;
    if (!locked) sched_yield();
  }
  // The links under their own lock, which works during the shutdown too and
  // whose holder is never parked.
  sigset_t beforeLinks;
  const bool linked = Thread::lockListLinksUnless(stoppedForGood, &beforeLinks);
  const pthread_t self = pthread_self();
  // Daemon threads never end (one that starts during the shutdown stays
  // listed and parks), so every listed thread can take the signal.
  for (Thread* t = TH.threadList; t != nullptr; t = t->next) {
    if (pthread_equal(t->pthread, self)) continue;
    t->wakeup();
  }
  if (linked) Thread::unlockListLinks(beforeLinks);
  if (locked) TH.threadStateMutex.release();
}

void linux_exit(int status) {
  resetSignalActions();
  daemonExit(status);
}

void ShutdownNoRestart(int flag) {
  std::string path = sysPaths().bin(flag != 0 ? "qeremote" : "qeshutdown");
  if (path.size() < 256 && access(path.c_str(), X_OK) == 0) {
    char arg[] = "cleanupDaemon";
    char* argv[] = {path.data(), flag != 0 ? arg : nullptr, nullptr};
    const pid_t pid = fork();
    if (pid == 0) {
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execv(path.c_str(), argv);
      _exit(errno);
    }
    if (pid > 0) {
      if (Thread* t = Thread::currentThP()) t->waitingFor = "qeshutdown to finish";
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  unlink(sysPaths().gen("rerunvlexFile").c_str());
  logShutdownCalled(6, __FILE__, __LINE__, 0, 0, 0);
}

void MainThreadWait() {
  mainWaitRunning = true;
  for (;;) {
    unsigned char ev = 0;
    const ssize_t n = read(eventPipe[0], &ev, 1);
    if (n != 1) continue;
    switch (ev) {
      case SIGINT:
      case SIGTERM:
      case SIGUSR2:
        shutdownRequested(ev);
        break;
      case SIGABRT:
        fatalStop();
      default:
        TRACE(TRC_TASKING, 1, TRC_SIG_NOOP, ev);
        break;
    }
  }
}
