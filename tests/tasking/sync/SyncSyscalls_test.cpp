// The uncontended paths make no system call: a child process runs them under
// a system-call counter of ours (ptrace, stopping at every entry) between two
// marker calls.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tasking/sync/ThCond.h"
#include "tasking/sync/ThMutex.h"

namespace {

// Entered through syscall() so that it really reaches the kernel; a body must not make this call
// itself, or it would be taken for a marker.
constexpr long Marker = SYS_getppid;

// Runs body in a traced child; the system calls it made between the markers.
int syscallsOf(void (*body)()) {
  const pid_t pid = fork();
  if (pid == 0) {
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    // Holds the child until the parent has set its options, so the first marker can't slip by
    // untraced.
    raise(SIGSTOP);
    syscall(Marker);
    body();
    syscall(Marker);
    _exit(0);
  }
  int status;
  waitpid(pid, &status, 0);
  // TRACESYSGOOD adds 0x80 to the signal of a system-call stop, which tells it from a plain
  // SIGTRAP; EXITKILL ends the child if the test process dies.
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
  int markers = 0;
  int counted = 0;
  bool entering = true;
  for (;;) {
    if (ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr) != 0) return -1;
    if (waitpid(pid, &status, 0) != pid || WIFEXITED(status) || WIFSIGNALED(status)) break;
    if (!WIFSTOPPED(status) || WSTOPSIG(status) != (SIGTRAP | 0x80)) continue;
    if (entering) {
      user_regs_struct regs;
      ptrace(PTRACE_GETREGS, pid, nullptr, &regs);
      if (static_cast<long>(regs.orig_rax) == Marker)
        markers++;
      else if (markers == 1)
        counted++;
    }
    // Each call stops twice, on entry and on return; other stops skip this flip, or the two would
    // be confused.
    entering = !entering;
  }
  // A child that dies inside body leaves markers at 1 and yields -1, which can't pass for a count
  // of 0.
  return markers == 2 ? counted : -1;
}

// The bodies are plain function pointers and capture nothing, so they reach the mutex and
// condition through these.
ThMutex* mutexP;
ThCond* condP;

TEST(SyncSyscalls, UncontendedPathsStayInUserSpace) {
  static ThMutex m(MutexNameTest);
  static ThCond c(&m, CondvarNameTest);
  mutexP = &m;
  condP = &c;
  struct Case {
    const char* what;
    void (*body)();
  } cases[] = {
      {"acquire and release", [] {
         for (int i = 0; i < 1000; i++) {
           mutexP->acquire();
           mutexP->release();
         }
       }},
      {"tryAcquire", [] {
         for (int i = 0; i < 1000; i++)
           if (mutexP->tryAcquire()) mutexP->release();
       }},
      {"kernel acquire and release", [] {
         setKernelThread(true);
         for (int i = 0; i < 1000; i++) {
           mutexP->kAcquire();
           mutexP->release();
         }
         setKernelThread(false);
       }},
      {"signal and broadcast without waiters", [] {
         mutexP->acquire();
         for (int i = 0; i < 1000; i++) {
           condP->signal();
           condP->broadcast(E_TIMEDOUT);
         }
         mutexP->release();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(syscallsOf(c.body), 0);
  }
}

// The counter counts: a contended-looking body does make calls.
TEST(SyncSyscalls, CounterSeesSystemCalls) {
  // The getpid entries come while markers is 1 and give 3; the child's _exit comes at 2 and isn't
  // counted.
  EXPECT_EQ(syscallsOf([] {
              for (int i = 0; i < 3; i++) syscall(SYS_getpid);
            }),
            3);
}

}  // namespace
