#pragma once
// Waiting for a child process of the test to end, and for one to start.

#include <sys/types.h>

#include <string>

// How long a test waits for a process it started (vlexkernel, vlexd, a
// helper) to be ready. A loaded machine may take long; a test that waits
// for the state it needs never waits longer than that takes.
constexpr int ProcessStartMs = 60000;

// A wait status as an exit code: the code, or 128 + the signal that ended it.
int exitCodeOf(int status);
// A wait status in words, for a test's message: "exit status 3", "signal 11
// (Segmentation fault)".
std::string waitStatusText(int status);

enum class ReapResult {
  Reaped,     // *status holds its wait status
  Running,
  NotAChild,  // not a child of this process, or reaped already
};

// Reaps pid if it has ended, without waiting.
ReapResult reapChild(pid_t pid, int* status);
// Waits up to ms for pid to end and reaps it.
ReapResult reapWithin(pid_t pid, int ms, int* status);
// The exit code of pid within ms, or -1 while it still runs (or is no child).
int exitCodeWithin(pid_t pid, int ms);

// Whether thread tid of this process is asleep (state S in
// /proc/self/task/<tid>/stat): for a test that must know that a thread it
// started has gone to wait before it starts the next.
bool threadAsleep(pid_t tid);
// The same for thread tid of process pid.
bool threadAsleep(pid_t pid, pid_t tid);
// Whether child pid has ended and waits to be reaped (state Z).
bool childEnded(pid_t pid);
