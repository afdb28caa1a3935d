// Signals and the orderly close of the real daemon against a real
// vlexkernel.

#include <dirent.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "tests/support/Eventually.h"
#include "vlexd/VlexdNode.h"

namespace {


// The text of the data-structure dump that daemon wrote into dir.
std::string internalDump(const std::string& dir, pid_t daemon) {
  const std::string tag = ".signal." + std::to_string(daemon) + ".";
  std::string text;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (strncmp(e->d_name, "internaldump.", 13) == 0 && strstr(e->d_name, tag.c_str()))
        text = readFile(dir + "/" + e->d_name);
    closedir(d);
  }
  return text;
}

class VlexdShutdown : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(node.startKernel()); }
  void startReady(const std::map<std::string, std::string>& env = {}) {
    node.startDaemon({}, env);
    ASSERT_TRUE(node.waitForLog("vlexd ready\n", ProcessStartMs)) << node.log();
  }
  VlexdNode node;
};

TEST_F(VlexdShutdown, StopSignalsCloseInOrderAndRunTheDownScript) {
  const std::string marker = node.root() + "/down.out";
  VlexdNode::writeFile(node.etc("vlexdown.scr"), "#!/bin/ksh\necho down >> " + marker + "\n",
                       0755);
  for (int sig : {SIGTERM, SIGINT, SIGUSR2}) {
    SCOPED_TRACE(sig);
    unlink(marker.c_str());
    startReady();
    // Traced and otherwise ignored: they come before the stop signal, so a
    // daemon they ended would not exit 0.
    node.signal(SIGHUP);
    node.signal(SIGPIPE);
    node.signal(sig);
    EXPECT_EQ(node.waitDaemon(ProcessStartMs), 0) << node.log();
    const std::string log = node.log();
    EXPECT_NE(log.find("vlexd is shutting down.\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Reason for shutdown: Normal shutdown\n"), std::string::npos) << log;
    EXPECT_TRUE(waitForFile(marker, ProcessStartMs));
  }
  // Every close left the module able to unload.
  EXPECT_EQ(node.kernel.signalAndWait(SIGTERM, ProcessStartMs), 0) << node.kernel.log();
}

TEST_F(VlexdShutdown, SecondStopSignalDuringTheCloseExits108) {
  startReady({{"ORVO_TEST_CLOSE_DELAY", "5"}});
  node.signal(SIGTERM);
  // The second signal comes while the close runs.
  ASSERT_TRUE(node.waitForLog("close waits 5 seconds\n", ProcessStartMs)) << node.log();
  node.signal(SIGTERM);
  EXPECT_EQ(node.waitDaemon(ProcessStartMs), 108) << node.log();
  EXPECT_NE(node.log().find("Reason for shutdown: Shutdown signal handler entered again\n"),
            std::string::npos)
      << node.log();
  // The next daemon starts on the same kernel.
  startReady();
  node.signal(SIGTERM);
  EXPECT_EQ(node.waitDaemon(ProcessStartMs), 0) << node.log();
}

// The second stop's cleanup outlasts the close's wait (a mutex it needs is
// held meanwhile): the close leaves the end to it, which still is 108.
TEST_F(VlexdShutdown, ASecondStopWhoseCleanupOutlastsTheCloseStillExits108) {
  startReady({{"ORVO_TEST_CLOSE_DELAY", "1"}, {"ORVO_TEST_TEARDOWN_HOLD", "8"}});
  node.signal(SIGTERM);
  ASSERT_TRUE(node.waitForLog("close waits 1 seconds\n", ProcessStartMs)) << node.log();
  node.signal(SIGTERM);
  EXPECT_EQ(node.waitDaemon(ProcessStartMs), 108) << node.log();
  EXPECT_NE(node.log().find("Reason for shutdown: Shutdown signal handler entered again\n"),
            std::string::npos)
      << node.log();
}

TEST_F(VlexdShutdown, ShutdownMessageThatCannotBeQueuedExits123) {
  startReady({{"ORVO_TEST_FAIL_STEP", "SendMessage"}});
  node.signal(SIGTERM);
  EXPECT_EQ(node.waitDaemon(ProcessStartMs), 123) << node.log();
  EXPECT_NE(node.log().find("Reason for shutdown: Error in shutdown\n"), std::string::npos)
      << node.log();
}

TEST_F(VlexdShutdown, SegvOnAWorkerPrintsOneTracebackAndExits109) {
#ifdef __SANITIZE_THREAD__
  // The thread sanitizer holds a signal sent to a thread that waits inside
  // the C library until the wait ends, which this one never does; the
  // release and address-sanitizer builds run the test.
  GTEST_SKIP() << "signals to a waiting thread are deferred under the thread sanitizer";
#endif
  startReady();
  // A thread known to run its body; the signal comes once it waits inside
  // the C library (in the futex of its wait), where the walk has no frame
  // pointer to start from.
  pid_t tid = VlexdNode::firstWorkerThread(node.daemon());
  ASSERT_GT(tid, 0);
  ASSERT_TRUE(eventually([&] { return VlexdNode::threadSyscall(node.daemon(), tid) == SYS_futex; },
                         std::chrono::milliseconds(ProcessStartMs)));
  ASSERT_EQ(VlexdNode::tgkill(node.daemon(), tid, SIGSEGV), 0);
  EXPECT_EQ(node.waitDaemon(ProcessStartMs), 109) << node.log();
  const std::string log = node.log();
  EXPECT_EQ(countOf(log, "Traceback:"), 1) << log;
  EXPECT_EQ(countOf(log, "Signal 11 at location 0x"), 1) << log;
  // The initial thread hears of it through SIGABRT.
  EXPECT_EQ(countOf(log, "Signal 6 at location 0x"), 1) << log;
#if !defined(__SANITIZE_THREAD__) && !defined(ORVO_SHARED_LIBRARIES)
  // The thread sanitizer delivers the signal from its own frames, which the
  // frame walk cannot follow back into the daemon's; a tree of shared
  // libraries keeps them outside the folders whose code the walk names.
  EXPECT_NE(log.find("Thread::callBody"), std::string::npos) << log;
#endif
  EXPECT_NE(log.find("Reason for shutdown: Signal handler entered\n"), std::string::npos) << log;
}

// A fault of a thread inside the allocator, which holds the allocator's
// lock, the standard error stream's and the thread list's: a signal sent
// while its mapping is stopped there, and a fault raised there by a hook on
// that mapping. The daemon prints one traceback and still ends with 109.
TEST_F(VlexdShutdown, AFaultInsideTheAllocatorStillExits109) {
#ifdef __SANITIZE_THREAD__
  // The thread sanitizer holds a signal until its own allocator returns.
  GTEST_SKIP() << "signals inside the allocator are deferred under the thread sanitizer";
#endif
  for (const char* mode : {"stall", "fault"}) {
    SCOPED_TRACE(mode);
    startReady({{"ORVO_TEST_ALLOC_STALL", mode}});
    const pid_t daemon = node.daemon();
    const std::string announced = std::string(" inside the allocator\n");
    ASSERT_TRUE(node.waitForLog(announced, ProcessStartMs)) << node.log();
    // Why the test thread could not filter its system calls, or "".
    auto refusal = [&] {
      const std::string log = node.log(), tag = "allocator test thread: no filter: ";
      const size_t at = log.find(tag);
      if (at == std::string::npos) return std::string();
      const size_t from = at + tag.size();
      return log.substr(from, log.find('\n', from) - from);
    };
    if (std::string(mode) == "stall") {
      const std::string log = node.log();
      const size_t at = log.find("allocator test thread ");
      ASSERT_NE(at, std::string::npos) << log;
      const pid_t tid = atoi(log.c_str() + at + strlen("allocator test thread "));
      ASSERT_GT(tid, 0) << log;
      // Stopped inside the allocator's mapping: nothing else of the thread
      // maps memory once its filter is in place.
      ASSERT_TRUE(eventually(
          [&] {
            return !refusal().empty() ||
                   VlexdNode::threadSyscall(node.daemon(), tid) == SYS_mmap;
          },
          std::chrono::milliseconds(ProcessStartMs)))
          << node.log();
      if (refusal().empty()) {
        ASSERT_EQ(VlexdNode::tgkill(node.daemon(), tid, SIGSEGV), 0);
      }
    }
    const int rc = refusal().empty() ? node.waitDaemon(ProcessStartMs) : -1;
    if (const std::string why = refusal(); !why.empty()) {
      // Only a kernel without per-thread filters (or their listener)
      // excuses the test; root without every right still filters itself.
      if (why == strerror(ENOSYS) || why == strerror(EINVAL))
        GTEST_SKIP() << "no system-call filter for a thread here: " << why;
      FAIL() << "the test thread could not filter its system calls: " << why;
    }
    EXPECT_EQ(rc, 109) << node.log();
    const std::string log = node.log();
    EXPECT_EQ(countOf(log, "Traceback:"), 1) << log;
    EXPECT_EQ(countOf(log, "Signal 11 at location 0x"), 1) << log;
    EXPECT_NE(log.find("Reason for shutdown: Signal handler entered\n"), std::string::npos) << log;
    // The data-structure dump of the fault was written whole.
    const std::string dump = internalDump(node.root() + "/tmp/vlex", daemon);
    EXPECT_NE(dump.find("\n===== dump complete =====\n"), std::string::npos) << dump;
  }
  // Each stop left the module able to unload.
  EXPECT_EQ(node.kernel.signalAndWait(SIGTERM, ProcessStartMs), 0) << node.kernel.log();
}

TEST_F(VlexdShutdown, QuitTakesTheFatalExitWithoutATraceback) {
  startReady();
  node.signal(SIGQUIT);
  EXPECT_EQ(node.waitDaemon(ProcessStartMs), 109) << node.log();
  EXPECT_EQ(node.log().find("Traceback:"), std::string::npos) << node.log();
  EXPECT_NE(node.log().find("Reason for shutdown: Signal handler entered\n"), std::string::npos);
}

// A thread that holds a mutex the cleanup takes, and runs on with the park
// signal blocked. One that lets go after a while is waited for, and the close
// ends normally; one that never does stops the daemon once the teardown's
// time is over, naming the mutex and its holder, instead of letting the
// cleanup in beside it. The next daemon cleans up what that one left.
TEST_F(VlexdShutdown, AMutexHolderThatRunsOnIsWaitedForWithinTheTeardownsTime) {
  startReady({{"ORVO_TEST_TEARDOWN_HOLD", "2"}});
  node.signal(SIGTERM);
  EXPECT_EQ(node.waitDaemon(ProcessStartMs), 0) << node.log();
  std::string log = node.log();
  EXPECT_NE(log.find("teardown test thread lets 'Mailbox queue' go\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Reason for shutdown: Normal shutdown\n"), std::string::npos) << log;

  startReady({{"ORVO_TEST_TEARDOWN_HOLD", "forever"}, {"ORVO_TEST_TEARDOWN_SECONDS", "2"}});
  node.signal(SIGTERM);
  EXPECT_EQ(node.waitDaemon(ProcessStartMs), 136) << node.log();
  log = node.log();
  EXPECT_EQ(log.find("' go\n"), std::string::npos) << log;
  const size_t stuck = log.find("Mutex 'Mailbox queue' at 0x");
  ASSERT_NE(stuck, std::string::npos) << log;
  const std::string line = log.substr(stuck, log.find('\n', stuck) - stuck);
  const size_t by = line.find(" held by thread ");
  ASSERT_NE(by, std::string::npos) << line;
  EXPECT_NE(line.find(", 'Test thread' at 0x", by), std::string::npos) << line;
  EXPECT_NE(line.find(": neither released nor parked within the teardown's 2 seconds"),
            std::string::npos)
      << line;
  EXPECT_NE(log.find("Reason for shutdown: Mutex held past the teardown's time\n", stuck),
            std::string::npos)
      << log;

  startReady();
  node.signal(SIGTERM);
  EXPECT_EQ(node.waitDaemon(ProcessStartMs), 0) << node.log();
  EXPECT_EQ(node.kernel.signalAndWait(SIGTERM, ProcessStartMs), 0) << node.kernel.log();
}

TEST_F(VlexdShutdown, AfterSigkillTheKernelServesAndANewDaemonStartsCleanly) {
  startReady();
  node.signal(SIGKILL);
  EXPECT_EQ(node.waitDaemon(ProcessStartMs), 128 + SIGKILL);
  ASSERT_TRUE(node.kernel.running());
  startReady();
  const std::string log = node.log();
  // The dead daemon's segment is cleaned up by its successor.
  EXPECT_NE(log.find("Reason for shutdown: Reset old shared segment\n"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("still running"), std::string::npos) << log;
  node.signal(SIGTERM);
  EXPECT_EQ(node.waitDaemon(ProcessStartMs), 0) << node.log();
  EXPECT_EQ(node.kernel.signalAndWait(SIGTERM, ProcessStartMs), 0) << node.kernel.log();
}

// A stop that comes while the start-up cleans the segment of a daemon that
// was killed waits for its handler and then ends the daemon in order: the
// session and the old segment are gone, so the kernel unloads and the next
// start finds nothing to clean.
TEST_F(VlexdShutdown, StopDuringTheCleanupOfAnOldSegmentEndsInOrder) {
  startReady();
  node.signal(SIGKILL);
  ASSERT_EQ(node.waitDaemon(ProcessStartMs), 128 + SIGKILL);
  node.startDaemon();
  ASSERT_TRUE(node.waitForLog("Reason for shutdown: Reset old shared segment\n", ProcessStartMs))
      << node.log();
  node.signal(SIGTERM);
  EXPECT_EQ(node.waitDaemon(ProcessStartMs), 0) << node.log();
  EXPECT_NE(node.log().find("Reason for shutdown: Normal shutdown\n"), std::string::npos)
      << node.log();
  startReady();
  EXPECT_EQ(node.log().find("Reset old shared segment"), std::string::npos) << node.log();
  node.signal(SIGTERM);
  EXPECT_EQ(node.waitDaemon(ProcessStartMs), 0) << node.log();
  EXPECT_EQ(node.kernel.signalAndWait(SIGTERM, ProcessStartMs), 0) << node.kernel.log();
}

// The start script stops the kernel side once the daemon has ended. After a
// kill -9 of the daemon its session ends with it, so the unload is allowed
// and the script ends.
TEST(VlexStart, AfterTheDaemonIsKilledTheScriptUnloadsTheKernelAndEnds) {
  VlexdNode node;
  const std::string out = node.root() + "/vlexstart.out";
  const pid_t parent = getpid();
  const pid_t script = fork();
  if (script == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(126);
    if (unshare(CLONE_NEWIPC) != 0) _exit(124);  // a queue namespace of its own
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    setenv("ORVO_ROOT", node.root().c_str(), 1);
    unsetenv("ORVO_DEVICE");
    unsetenv("ORVO_TEST_FAIL_STEP");
    execl("/bin/ksh", "ksh", ORVO_SOURCE_DIR "/platform/scripts/vlexstart", ORVO_BUILD_DIR,
          nullptr);
    _exit(127);
  }
  auto log = [&] { return readFile(out); };
  bool ready = false;
  for (int i = 0; i < ProcessStartMs / 10 && !ready; i++) {
    ready = log().find("vlexd ready\n") != std::string::npos;
    if (!ready) usleep(10000);
  }
  ASSERT_TRUE(ready) << log();
  // The script's child of that name.
  auto childOf = [script](const char* name) {
    pid_t found = -1;
    if (DIR* d = opendir("/proc")) {
      while (dirent* e = readdir(d)) {
        const pid_t pid = atoi(e->d_name);
        if (pid <= 0) continue;
        // Appended piece by piece: GCC 12 misreads chained `+` temporaries as overflowing.
        std::string path = "/proc/";
        path += std::to_string(pid);
        path += "/stat";
        std::string comm = "(";
        comm += name;
        comm += ')';
        std::string stat = readFile(path);
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || stat.find(comm) == std::string::npos) continue;
        int ppid = 0;
        char state;
        if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == script)
          found = pid;
      }
      closedir(d);
    }
    return found;
  };
  const pid_t daemon = childOf("vlexd");
  ASSERT_GT(daemon, 0) << log();
  kill(daemon, SIGKILL);
  const int rc = exitCodeWithin(script, ProcessStartMs);
  EXPECT_EQ(rc, 0) << log();
  EXPECT_NE(log().find("vlexstart: vlexkernel ended with 0\n"), std::string::npos) << log();
  if (rc == -1) {
    // Nothing of the node outlives the test.
    const pid_t kernel = childOf("vlexkernel");
    if (kernel > 0) kill(kernel, SIGKILL);
    kill(script, SIGKILL);
    waitpid(script, nullptr, 0);
  }
}

}  // namespace
