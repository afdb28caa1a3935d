/*
 * Exercises child processes started through a slot table and through the plain pipe functions,
 * using real shells and programs. Most cases open a child, feed or read its streams, then close
 * with the child's pid, and judge the outcome by the code that close returns. The table maps exit
 * codes and ties a child to the thread that opened it, while the plain functions hand back the raw
 * wait status. Further cases cover the environment filter, signal blocking around a wait, and the
 * file that collects a helper's error output.
 */
#include "tasking/ipc/SigChildNotify.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "classes/basic/DumpOutput.h"
#include "classes/basic/SysPaths.h"
#include "tests/support/SyncFixture.h"
#include "tests/support/Eventually.h"
#include "tests/support/ProcessWait.h"
#include "tests/support/ScratchDir.h"

namespace {

using namespace std::chrono_literals;

// Reads until end of file, which a pipe reports only once no process holds its write end. A caller
// that also feeds the child must therefore close that side first, or both ends wait.
std::string readAll(FILE* f) {
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  return out;
}

// A final newline adds no empty entry and an unterminated last line is kept: "a\nb\n" and "a\nb"
// both give a and b. An empty line in the middle stays as an empty string.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

class SigChildNotifyTest : public testing::Test {
 protected:
  void SetUp() override {
    synctest::syncTestSetUp();
    SigActionSerialize_Init();
    table.classInit();
  }

  // The test framework builds a new fixture for each test, so slots left in use by one test cannot
  // block the next.
  SigChildNotify table;
};

// Codes 75 and 8 both come back as 8, and death by either signal comes back as 4, so a caller
// cannot tell these apart after the mapping. In the kill rows $$ is the shell's own pid, so it is
// the awaited process itself that dies.
TEST_F(SigChildNotifyTest, ReturnCodesAreMapped) {
  struct Case {
    const char* command;
    int rc;
  } cases[] = {
      {"exit 0", 0}, {"exit 3", 3}, {"exit 75", 8}, {"exit 8", 8},
      {"kill -TERM $$", 4}, {"kill -KILL $$", 4},
  };
  for (const Case& c : cases) {
    pid_t pid = 0;
    FILE* f = table.pipeOpen(c.command, "r", &pid);
    ASSERT_NE(f, nullptr) << c.command;
    EXPECT_EQ(table.pipeClose(f, pid), c.rc) << c.command;
  }
  // Every slot is free again.
  for (int i = 0; i < SCN_MAX_CLIENTS; i++) EXPECT_EQ(table.tableP()[i].state, SCN_READY);
}

TEST_F(SigChildNotifyTest, WaitpidGivesTheRawStatus) {
  const pid_t pid = table.fork("exit 5");
  ASSERT_GE(pid, 0);
  // The child must leave by _exit here. Returning would run the rest of the test program a second
  // time and flush the stdio buffers it inherited.
  if (pid == 0) _exit(5);
  int status = 0;
  EXPECT_EQ(table.waitpid(pid, &status), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 5);
  // Gone from the table: a second wait finds nothing.
  EXPECT_EQ(table.waitpid(pid, &status), -1);
  // A failed wait also overwrites the status, so the earlier exit code cannot be mistaken for a
  // new one.
  EXPECT_EQ(status, -1);
}

TEST_F(SigChildNotifyTest, ShellRunsAsKshAndArgvIsNotParsed) {
  pid_t pid = 0;
  FILE* f = table.pipeOpen("echo $0", "r", &pid);
  ASSERT_NE(f, nullptr);
  // For a command string, $0 is the name the shell was started under.
  EXPECT_EQ(readAll(f), "ksh\n");
  EXPECT_EQ(table.pipeClose(f, pid), 0);

  // A shell would split this at the semicolon, run id twice and send the output away. Getting the
  // whole string back, plus echo's newline, shows it travelled as a single argument.
  const char* data = "x; echo injected $(id) `id` > /dev/null";
  char* const argv[] = {const_cast<char*>("/bin/echo"), const_cast<char*>(data), nullptr};
  f = table.pipeOpenArgv(argv, "r", &pid);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(readAll(f), std::string(data) + "\n");
  EXPECT_EQ(table.pipeClose(f, pid), 0);

  char* const missing[] = {const_cast<char*>("/nonexistent/program"), nullptr};
  // The program is missing, yet the open succeeds: the failure shows only at the close, as exit
  // code 127, which the mapping leaves alone.
  f = table.pipeOpenArgv(missing, "r", &pid);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(table.pipeClose(f, pid), 127);

  EXPECT_EQ(table.pipeOpen("true", "rw", &pid), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(SigChildNotifyTest, WriteModeFeedsStandardInput) {
  pid_t pid = 0;
  FILE* f = table.pipeOpen("read a b; test \"$a\" = hello -a \"$b\" = world", "w", &pid);
  ASSERT_NE(f, nullptr);
  // The line may sit in the stream's buffer until pipeClose closes the stream. The shell then
  // reads it, and its exit code is that of the test command, 0 only if both words arrived.
  fputs("hello world\n", f);
  EXPECT_EQ(table.pipeClose(f, pid), 0);
}

TEST_F(SigChildNotifyTest, NinthChildWaitsForAFreeSlot) {
  // Eight children that run until their input ends.
  pid_t pids[SCN_MAX_CLIENTS];
  FILE* streams[SCN_MAX_CLIENTS];
  // Keeping the streams open keeps each cat waiting for input, so all the slots stay taken until
  // the test closes one.
  for (int i = 0; i < SCN_MAX_CLIENTS; i++) {
    streams[i] = table.pipeOpen("cat > /dev/null", "w", &pids[i]);
    ASSERT_NE(streams[i], nullptr);
  }

  std::atomic<bool> started{false};
  // Two values no child can give: -2 means the thread never got to its close, -3 that its open
  // failed.
  std::atomic<int> ninthRc{-2};
  std::thread ninth([&] {
    pid_t pid = 0;
    FILE* f = table.pipeOpen("exit 6", "r", &pid);
    started = true;
    ninthRc = f != nullptr ? table.pipeClose(f, pid) : -3;
  });
  // Waiting for the count first makes the next check meaningful: the ninth thread is then known to
  // be held inside pipeOpen, not merely late to start.
  ASSERT_TRUE(eventually([&] { return table.waitingForSlot() == 1; }));
  EXPECT_FALSE(started);

  char* dumpText = nullptr;
  size_t dumpLen = 0;
  FILE* dumpStream = open_memstream(&dumpText, &dumpLen);
  setThreadDumpStream(dumpStream);
  table.dump();
  // The stream is detached before it is closed, so that no later dump of this thread writes to it.
  // Text and length are final only after fclose, and the buffer is then the caller's to free.
  setThreadDumpStream(nullptr);
  fclose(dumpStream);
  const std::string dump(dumpText, dumpLen);
  free(dumpText);
  EXPECT_NE(dump.find("maxClients 8"), std::string::npos) << dump;
  EXPECT_NE(dump.find("tableCondP"), std::string::npos) << dump;
  EXPECT_NE(dump.find("waiters 1\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("[7]: state 0x6"), std::string::npos) << dump;
  EXPECT_NE(dump.find("           cat > /dev/null\n"), std::string::npos) << dump;

  // Ending one child frees the single slot the ninth thread needs. The join must come after this,
  // or it would wait for a thread that cannot go on.
  EXPECT_EQ(table.pipeClose(streams[3], pids[3]), 0);
  ninth.join();
  EXPECT_TRUE(started);
  EXPECT_EQ(ninthRc, 6);
  EXPECT_GE(table.counters.wait4slot, 1);
  for (int i = 0; i < SCN_MAX_CLIENTS; i++)
    if (i != 3) {
      EXPECT_EQ(table.pipeClose(streams[i], pids[i]), 0);
    }
}

TEST_F(SigChildNotifyTest, EachThreadReapsOnlyItsOwnChild) {
  pid_t mine = 0;
  FILE* f = table.pipeOpen("cat > /dev/null", "w", &mine);
  ASSERT_NE(f, nullptr);

  pid_t theirs = 0;
  FILE* theirStream = nullptr;
  // Hands the turn between the threads: 1 says the other thread has made its foreign attempts, 2
  // lets it reap its own child. It must stay alive in between, because only the opening thread may
  // close that child. The atomic store also makes the plain ints written before it readable here.
  std::atomic<int> phase{0};
  int foreignWait = 0, foreignRemove = 0, foreignClose = 0, ownClose = -2;
  std::thread other([&] {
    theirStream = table.pipeOpen("exit 9", "r", &theirs);
    int rc, status;
    foreignWait = table.waitClient(mine, &rc, &status);
    foreignRemove = table.removeClient(mine);
    // No stream is passed, so only the reaping is attempted and the owner's stream stays open for
    // its own close later.
    foreignClose = table.pipeClose(nullptr, mine);
    phase = 1;
    waitUntil([&] { return phase == 2; });
    ownClose = table.pipeClose(theirStream, theirs);
  });
  ASSERT_TRUE(eventually([&] { return phase == 1; }));
  EXPECT_EQ(foreignWait, -1);
  EXPECT_EQ(foreignRemove, -1);
  EXPECT_EQ(foreignClose, -1);
  // Nor may this thread take the other's child.
  int status;
  EXPECT_EQ(table.waitpid(theirs, &status), -1);
  phase = 2;
  other.join();
  EXPECT_EQ(ownClose, 9);
  EXPECT_EQ(table.pipeClose(f, mine), 0);
  EXPECT_EQ(table.pipeClose(nullptr, 0), -1);
}

TEST_F(SigChildNotifyTest, ChildrenDoNotHoldEachOthersPipes) {
  // A child that held a pipe end of its own or of an earlier child would keep
  // that child from ever seeing the end of its input.
  auto endsOnClose = [](FILE* f, pid_t pid) {
    fclose(f);
    int status;
    const bool exited = reapWithin(pid, 2000, &status) == ReapResult::Reaped;
    if (!exited) {
      kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    return exited;
  };
  for (bool viaTable : {false, true}) {
    pid_t a = 0, b = 0;
    FILE* fa = viaTable ? table.pipeOpen("cat > /dev/null", "w", &a)
                        : pipeOpen("cat > /dev/null", "w", &a);
    FILE* fb = viaTable ? table.pipeOpen("cat > /dev/null", "w", &b)
                        : pipeOpen("cat > /dev/null", "w", &b);
    ASSERT_NE(fa, nullptr);
    ASSERT_NE(fb, nullptr);
    // Order matters: the first child is closed while the second still runs. Had the second
    // inherited the write end of the first one's pipe, closing it here would not end the input and
    // cat would keep waiting.
    EXPECT_TRUE(endsOnClose(fa, a)) << (viaTable ? "table" : "plain");
    EXPECT_TRUE(endsOnClose(fb, b)) << (viaTable ? "table" : "plain");
    if (viaTable) {
      // Reaped behind the table's back: its waits find no child, and free the slots.
      EXPECT_EQ(table.pipeClose(nullptr, a), -1);
      EXPECT_EQ(table.pipeClose(nullptr, b), -1);
    }
  }
}

TEST_F(SigChildNotifyTest, PlainPipeCloseGivesRawStatusAndNeverReapsAnyChild) {
  pid_t pid = 0;
  FILE* f = pipeOpen("exit 75", "r", &pid);
  ASSERT_NE(f, nullptr);
  // Ended and not reaped: the calls below must leave it alone.
  ASSERT_TRUE(eventually([&] { return childEnded(pid); }));
  // To the system's waitpid, 0 and -1 stand for a whole group of children or any child. Passing
  // them on would reap the child that has just ended, and the close below could no longer get its
  // 75.
  EXPECT_EQ(pipeClose(nullptr, 0), -1);
  EXPECT_EQ(pipeClose(nullptr, -1), -1);
  const int status = pipeClose(f, pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 75);

  char* const argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                        const_cast<char*>("kill -KILL $$"), nullptr};
  f = pipeOpenArgv(argv, "r", &pid);
  ASSERT_NE(f, nullptr);
  // The raw status still names the signal, where the table's close would give 4.
  const int killed = pipeClose_Async(f, pid);
  ASSERT_TRUE(WIFSIGNALED(killed));
  EXPECT_EQ(WTERMSIG(killed), SIGKILL);
}

// The two judgements are separate, and an entry such as BASH_ENV is neither insecure nor passed.
// Insecure names match by their beginning, so PATHX falls with PATH, while QEMODE must match whole
// and QEMODEX is not passed. LC_ needs something after it, and an entry without a name or an
// equals sign is not passed.
TEST(EnvFilterTest, EntriesAreJudgedByName) {
  struct Case {
    const char* entry;
    bool insecure;
    bool passed;
  } cases[] = {
      {"LD_PRELOAD=/tmp/x.so", true, false}, {"LD_LIBRARY_PATH=/tmp", true, false},
      {"PATH=/evil", true, false},           {"IFS= ", true, false},
      {"ENV=/tmp/rc", true, false},          {"PWD=/", true, false},
      {"LIBPATH=/x", true, false},           {"ELF_LD_X=1", true, false},
      {"AOUT_LD_X=1", true, false},          {"_RLD_ROOT=/", true, false},
      {"PATHX=1", true, false},              {"QEMODE=single", false, true},
      {"LANG=C", false, true},               {"LC_ALL=C", false, true},
      {"HOME=/root", false, true},           {"TZ=UTC", false, true},
      {"QEMODEX=1", false, false},           {"BASH_ENV=/tmp/rc", false, false},
      {"LC_=x", false, false},               {"QEMODE", false, false},
      {"=x", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isInsecureEnv(c.entry), c.insecure) << c.entry;
    EXPECT_EQ(isPassedEnv(c.entry), c.passed) << c.entry;
  }
}

TEST(EnvFilterTest, ParseEnvironStaysInsideTheBlock) {
  // The last entry lacks its NUL: it is dropped, never read past.
  const char text[] = "QEMODE=single\0\0LD_PRELOAD=x\0LANG=C";
  // Leaves out the NUL the compiler adds, so LANG=C ends exactly at the block's edge. It would
  // pass by name and is dropped only for its missing end. The heap copy has the same size, so a
  // read beyond it leaves the allocation.
  const int size = sizeof(text) - 1;
  char* block = static_cast<char*>(malloc(size));
  memcpy(block, text, size);
  char** env = parseEnviron(block, size);
  ASSERT_NE(env, nullptr);
  ASSERT_NE(env[0], nullptr);
  EXPECT_STREQ(env[0], "QEMODE=single");
  EXPECT_EQ(env[1], nullptr);
  free(env);
  free(block);
}

TEST_F(SigChildNotifyTest, ChildGetsOnlyTheFilteredEnvironment) {
  const char block[] = "LD_PRELOAD=/nonexistent.so\0PATH=/evil\0QEMODE=single\0LANG=C\0FOO=bar";
  char* const argv[] = {const_cast<char*>("/usr/bin/env"), nullptr};
  FILE* r = nullptr;
  FILE* w = nullptr;
  pid_t pid = 0;
  // Here sizeof counts the final NUL, so FOO=bar is a complete entry and is refused for its name.
  // No shell is involved, which allows an exact comparison after sorting.
  ASSERT_EQ(table.dualPipeOpenArgv(argv, &r, &w, &pid, block, sizeof(block), nullptr), E_OK);
  fclose(w);
  std::vector<std::string> env = lines(readAll(r));
  std::sort(env.begin(), env.end());
  EXPECT_EQ(env, (std::vector<std::string>{"LANG=C", "QEMODE=single"}));
  EXPECT_EQ(table.pipeClose(r, pid), 0);

  // The shell form: the shell may add its own entries, never the refused.
  ASSERT_EQ(table.dualPipeOpen("/usr/bin/env", &r, &w, &pid, block, sizeof(block), nullptr),
            E_OK);
  fclose(w);
  env = lines(readAll(r));
  EXPECT_TRUE(contains(env, "QEMODE=single"));
  for (const std::string& e : env) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The /evil check looks through the whole entry instead, since the shell may set a PATH of its
    // own.
    EXPECT_NE(e.rfind("LD_PRELOAD=", 0), 0u) << e;
    EXPECT_EQ(e.find("/evil"), std::string::npos) << e;
    EXPECT_NE(e.rfind("FOO=", 0), 0u) << e;
  }
  EXPECT_EQ(table.pipeClose(r, pid), 0);
}

TEST_F(SigChildNotifyTest, DualPipeRunsBothWays) {
  FILE* r = nullptr;
  FILE* w = nullptr;
  pid_t pid = 0;
  ASSERT_EQ(table.dualPipeOpen("while read n; do echo $((n * 2)); done", &r, &w, &pid, nullptr,
                               0, nullptr),
            E_OK);
  fputs("21\n4\n", w);
  // Must come before the read: it flushes the two numbers and ends the shell's loop. With it open,
  // the shell would wait for more input while readAll waits for the shell to finish.
  fclose(w);
  EXPECT_EQ(readAll(r), "42\n8\n");
  EXPECT_EQ(table.pipeClose(r, pid), 0);
}

TEST_F(SigChildNotifyTest, CredentialsAreTakenOrTheCommandDoesNotRun) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ext_cred_t cred{};
  cred.uid = 65534;
  cred.gid = 65533;
  cred.ngroups = 2;
  cred.groups[0] = 65533;
  cred.groups[1] = 4242;
  char* const argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                        const_cast<char*>("echo $(id -u) $(id -g) $(id -G)"), nullptr};
  FILE* r = nullptr;
  FILE* w = nullptr;
  pid_t pid = 0;
  ASSERT_EQ(table.dualPipeOpenArgv(argv, &r, &w, &pid, nullptr, 0, &cred), E_OK);
  fclose(w);
  // The output is the user, the group, then the group list, which replaces the list the test
  // itself runs with.
  EXPECT_EQ(readAll(r), "65534 65533 65533 4242\n");
  EXPECT_EQ(table.pipeClose(r, pid), 0);

  // A credential that cannot be set must not leave the command running as root.
  cred.ngroups = EXT_CRED_MAX_GROUPS + 1;
  // The open still reports success, as the credential is refused in the child. Empty output and
  // exit code 1 show that the command never started.
  ASSERT_EQ(table.dualPipeOpenArgv(argv, &r, &w, &pid, nullptr, 0, &cred), E_OK);
  fclose(w);
  EXPECT_EQ(readAll(r), "");
  EXPECT_EQ(table.pipeClose(r, pid), 1);
}

// Lives outside the test because the handler is a plain function pointer and so cannot capture a
// local.
std::atomic<int> interrupts{0};

// The window of a wait for a child blocks the three signals in the waiting
// thread, nested; the process's actions stay, so a stop signal that comes
// meanwhile is not lost and children forked meanwhile start as usual.
TEST(SigActionSerializeTest, NestedSavesBlockOnceAndTheSignalArrivesAfterTheWindow) {
  SigActionSerialize_Init();
  struct sigaction mine {};
  mine.sa_handler = [](int) { interrupts++; };
  sigemptyset(&mine.sa_mask);
  struct sigaction before;
  ASSERT_EQ(sigaction(SIGINT, &mine, &before), 0);
  interrupts = 0;
  auto handler = [] {
    struct sigaction now;
    sigaction(SIGINT, nullptr, &now);
    return now.sa_handler;
  };
  auto blocked = [] {
    sigset_t now;
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    return sigismember(&now, SIGINT) == 1 && sigismember(&now, SIGHUP) == 1 &&
           sigismember(&now, SIGQUIT) == 1;
  };
  SigActionSerialize_Save();
  SigActionSerialize_Save();
  EXPECT_EQ(handler(), mine.sa_handler);
  EXPECT_TRUE(blocked());
  // Aimed at this very thread, so the signal stays pending behind its mask instead of going to
  // another one.
  ASSERT_EQ(pthread_kill(pthread_self(), SIGINT), 0);
  SigActionSerialize_Restore();
  EXPECT_TRUE(blocked());
  EXPECT_EQ(interrupts, 0);
  // The second restore matches the first save and lifts the block. A pending signal is delivered
  // before the unblocking call returns, so the count can be checked at once.
  SigActionSerialize_Restore();
  EXPECT_FALSE(blocked());
  EXPECT_EQ(interrupts, 1) << "the signal of the window is taken after it";
  EXPECT_EQ(handler(), mine.sa_handler);
  sigaction(SIGINT, &before, nullptr);
}

class PipeErrorFileTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root.empty());
    setSysRoot(root);
  }
  void TearDown() override { setSysRoot(""); }
  // Must be declared before root, which is initialised from it.
  ScratchDir scratch{"procs-errfile"};
  const std::string root = scratch.path();
};

std::vector<std::string> printed;

TEST_F(PipeErrorFileTest, HelperErrorsReachConsoleAndConnection) {
  PipeErrorFile ef;
  EXPECT_EQ(ef.createFile("qetest"), nullptr);  // no tmp folder yet

  ASSERT_EQ(makeDirs(root + "/var/vlex/tmp"), E_OK);
  const char* path = ef.createFile("qetest");
  ASSERT_NE(path, nullptr);
  // Copied because the object gives up its path in showErrors, and the name is needed afterwards
  // to check that the file is gone.
  const std::string kept = path;
  EXPECT_EQ(kept.rfind(root + "/var/vlex/tmp/qecommon.", 0), 0u) << kept;

  pid_t pid = 0;
  // The redirection covers the whole brace group, so both lines land in the file, and exit inside
  // it ends the shell itself with 2.
  const std::string cmd = "{ echo first >&2; echo second >&2; exit 2; } 2>" + kept;
  FILE* f = pipeOpen(cmd.c_str(), "r", &pid);
  ASSERT_NE(f, nullptr);
  const int status = pipeClose(f, pid);
  EXPECT_EQ(WEXITSTATUS(status), 2);

  printed.clear();
  PipeErrorFile::connectionPrinter = [](int sock, const char* line) {
    EXPECT_EQ(sock, 7);
    printed.push_back(line);
  };
  ef.showErrors(7);
  // The printer belongs to the class, not to ef, so it would otherwise stay in force for later
  // users.
  PipeErrorFile::connectionPrinter = nullptr;
  EXPECT_EQ(printed, (std::vector<std::string>{"first\n", "second\n"}));
  struct stat st;
  EXPECT_NE(stat(kept.c_str(), &st), 0);
  EXPECT_EQ(ef.path(), nullptr);

  EXPECT_EQ(pipeShowErrors((root + "/none").c_str()), ENOENT);
}

}  // namespace
