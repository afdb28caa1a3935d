// Pids from files and old headers reach kill only once they are shown to
// be the process meant.

#include "vlexd/ProcessCheck.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/support/Eventually.h"
#include "tests/support/ScratchDir.h"
#include "vlexd/VlexdNode.h"

namespace {

// Checks that a pid is read only from a file that passes the ownership, mode, type and content
// checks, and that a signal goes out only when program and process group match. The first test
// writes one pid file per table row into a scratch directory. The second starts real children from
// copies of sleep and watches which of them a signal ends. Children are forked from the test, so
// they share its process group and must be reaped by it.
class PidFiles : public ::testing::Test {
 protected:
  std::string path(const char* name) const { return dir_ / name; }

  // A child running a copy of sleep under the given program name.
  pid_t startNamed(const std::string& name) {
    const std::string exe = dir_ / name;
    // A second start under the same name reuses the copy, since writing to a program that is still
    // running fails with ETXTBSY.
    if (access(exe.c_str(), X_OK) != 0)
      VlexdNode::writeFile(exe, readFile("/bin/sleep"), 0755);
    pid_t pid = fork();
    if (pid == 0) {
      execl(exe.c_str(), name.c_str(), "60", nullptr);
      // Leaves without the test program's exit handlers, which a forked child must not run.
      _exit(127);
    }
    // Until the exec is done /proc still shows the test program.
    eventuallyEvery(std::chrono::milliseconds(2), [&] {
      char buf[4096];
      ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
      // readlink adds no terminator, so the length comes from n; a failed read gives -1 and is
      // tried again.
      return n > 0 && std::string(buf, static_cast<size_t>(n)) == exe;
    }, std::chrono::milliseconds(60000));
    return pid;
  }
  static bool alive(pid_t pid) { return reapChild(pid, nullptr) == ReapResult::Running; }
  static void reap(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }

  ScratchDir dir_{"pidfile"};
};

TEST_F(PidFiles, OnlyARootOwnedUnwritableRegularFileIsRead) {
  struct Case {
    const char* what;
    mode_t mode;
    uid_t owner;
    bool symlink;
    const char* text;
    int want;  // 0: the pid written; -1: refused
  } cases[] = {
      {"root, 0644", 0644, 0, false, "%d\n", 0},
      {"root, 0600, no newline", 0600, 0, false, "%d", 0},
      {"owned by another user", 0644, 65534, false, "%d\n", -1},
      {"group writable", 0664, 0, false, "%d\n", -1},
      {"world writable", 0646, 0, false, "%d\n", -1},
      {"symbolic link to a good file", 0644, 0, true, "%d\n", -1},
      {"not a number", 0644, 0, false, "x%d\n", -1},
      {"pid 1", 0644, 0, false, "1\n", -1},
      {"trailing text", 0644, 0, false, "%d abc\n", -1},
  };
  const int pid = getpid();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char text[64];
    // With pid 4321, "x%d\n" becomes "x4321\n"; the "1\n" row has no conversion and ignores the
    // pid.
    snprintf(text, sizeof text, c.text, pid);
    const std::string good = path("good.pid");
    const std::string file = path("helper.pid");
    // A link left by an earlier row would otherwise send the next write to its target.
    unlink(file.c_str());
    VlexdNode::writeFile(c.symlink ? good : file, text, c.mode);
    if (c.symlink) {
      ASSERT_EQ(symlink(good.c_str(), file.c_str()), 0);
    }
    // lchown acts on the link itself, so the link row differs from a good file only in being a
    // link.
    ASSERT_EQ(lchown(file.c_str(), c.owner, 0), 0);
    EXPECT_EQ(readPidFile(file.c_str()), c.want == 0 ? pid : -1);
  }
  EXPECT_EQ(readPidFile(path("missing.pid").c_str()), -1);
  // A FIFO would block a plain open.
  ASSERT_EQ(mkfifo(path("fifo.pid").c_str(), 0644), 0);
  EXPECT_EQ(readPidFile(path("fifo.pid").c_str()), -1);
}

TEST_F(PidFiles, OnlyTheProgramMeantIsSignalled) {
  const pid_t helper = startNamed("vlexmount");
  // Both children run the same bytes, so only the program name tells them apart.
  const pid_t other = startNamed("sleep");
  EXPECT_EQ(signalVerified(other, SIGUSR1, "vlexmount", 0), ESRCH);
  EXPECT_TRUE(alive(other));
  // Same program, another process group.
  EXPECT_EQ(signalVerified(helper, SIGUSR1, "vlexmount", getpgrp() + 100000), ESRCH);
  EXPECT_TRUE(alive(helper));
  EXPECT_EQ(signalVerified(helper, SIGUSR1, "vlexmount", getpgrp()), E_OK);
  int st = 0;
  // SIGUSR1 ends a process by default; waiting also reaps the helper, without which its pid would
  // linger as a zombie.
  ASSERT_EQ(waitpid(helper, &st, 0), helper);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGUSR1);
  // The pid is gone now: nothing is signalled.
  EXPECT_EQ(signalVerified(helper, SIGUSR1, "vlexmount", 0), ESRCH);
  EXPECT_EQ(signalVerified(1, SIGUSR1, nullptr, 0), ESRCH);
  reap(other);
}

}  // namespace
