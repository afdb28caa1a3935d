/*
 * Polls child processes with waitpid and reads process and thread states from /proc. The timed
 * waits are built on reapChild, which does not wait for the child, and reaping collects a child's
 * status once, so a caller that needs it must keep it.
 */
#include "tests/support/ProcessWait.h"

#include <errno.h>
#include <string.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

// A child killed by SIGKILL (9) gives 137.
int exitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 255;
}

std::string waitStatusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return "signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
  return "wait status " + std::to_string(status);
}

ReapResult reapChild(pid_t pid, int* status) {
  for (;;) {
    int st = 0;
    const pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      if (status != nullptr) *status = st;
      return ReapResult::Reaped;
    }
    if (r == 0) return ReapResult::Running;
    // An interrupted call is tried again; another error, such as ECHILD, means there is nothing to
    // reap.
    if (errno != EINTR) return ReapResult::NotAChild;
  }
}

ReapResult reapWithin(pid_t pid, int ms, int* status) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    // Looks before checking the clock, so ms = 0 still gives one try.
    const ReapResult r = reapChild(pid, status);
    if (r != ReapResult::Running || std::chrono::steady_clock::now() >= end) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

int exitCodeWithin(pid_t pid, int ms) {
  int st = 0;
  return reapWithin(pid, ms, &st) == ReapResult::Reaped ? exitCodeOf(st) : -1;
}

namespace {

// The state letter of a "pid (name) state ..." stat file, or 0.
char stateIn(const std::string& statPath) {
  std::ifstream in(statPath);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name may hold blanks and parentheses.
  const size_t close = text.rfind(')');
  // The state follows the last parenthesis and a blank: "7 (a) b) S 1" gives S. A file that cannot
  // be read leaves the text empty and gives 0.
  if (close == std::string::npos || close + 2 >= text.size()) return 0;
  return text[close + 2];
}

}  // namespace

bool threadAsleep(pid_t tid) {
  return stateIn("/proc/self/task/" + std::to_string(tid) + "/stat") == 'S';
}

bool threadAsleep(pid_t pid, pid_t tid) {
  return stateIn("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat") == 'S';
}

// True only between the child's end and its reaping, after which its stat file is gone.
bool childEnded(pid_t pid) { return stateIn("/proc/" + std::to_string(pid) + "/stat") == 'Z'; }
