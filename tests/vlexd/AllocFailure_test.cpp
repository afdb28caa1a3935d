// The daemon's allocation-failure test mode (ORVO_TEST_FAIL_ALLOC): each
// allocation of a path that can report a failure fails in turn, and every
// run ends with an error or gets past it, never with a crash, a hang or a
// sanitizer's report (VlexdNode checks every log), and leaves the node
// clean: the next daemon starts and serves on the same vlexkernel.
//
// A path's allocations are counted on its own threads alone, so that the
// n-th is the same one in every run, however loaded the machine. A path
// that allocates very many times is sampled: each of its first
// allocations, then steps that grow by a quarter, until a run reports that
// it made fewer than it was asked to fail; then its last one.

#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "cfgmgr/cmds/CmdRun.h"
#include "vlexd/VlexdNode.h"

namespace {

// Every allocation up to EveryOne, then steps a quarter apart.
constexpr long EveryOne = 12;
// The exit code of the daemon's fatal stop: a signal, an assertion's among
// them, reached its handler.
constexpr int FatalStop = 109;
// A command makes far fewer allocations than this.
constexpr int MaxCommandRuns = 1000;

long NextStep(long n) { return n < EveryOne ? n + 1 : n + (n + 3) / 4; }

// "vlexd test: <path> made N allocations" of a log; -1 when absent.
long madeCount(const std::string& log, const std::string& path) {
  const std::string key = "vlexd test: " + path + " made ";
  const size_t at = log.rfind(key);
  if (at == std::string::npos) return -1;
  return atol(log.c_str() + at + key.size());
}

std::string failLine(long n, const std::string& path) {
  return "vlexd test: allocation " + std::to_string(n) + " of " + path + " fails";
}

class AllocFailure : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(node.startKernel()); }

  // Starts a daemon with the setting and waits until it is ready or has
  // ended: true when ready. A daemon that does neither hangs.
  bool startWith(const std::string& setting) {
    const pid_t pid = node.startDaemon({}, {{"ORVO_TEST_FAIL_ALLOC", setting}});
    status = -1;
    const bool settled = eventuallyEvery(std::chrono::milliseconds(10), [&] {
      if (node.log().find("vlexd ready\n") != std::string::npos) return true;
      int st = 0;
      if (reapChild(pid, &st) != ReapResult::Reaped) return false;
      status = st;
      node.forgetDaemon();
      return true;
    }, std::chrono::milliseconds(ProcessStartMs));
    EXPECT_TRUE(settled) << setting << " hangs:\n" << node.log();
    if (!settled) {
      node.killDaemon();
      return false;
    }
    return status == -1;
  }

  // The exit code of the daemon after SIGTERM. It is waited for however
  // long it takes; one that takes long has its threads' states told, to
  // show what a stop that never ends waits on.
  int terminate() {
    const pid_t pid = node.daemon();
    node.signal(SIGTERM);
    int code = node.waitDaemon(ProcessStartMs);
    if (code != -1) return code;
    std::string threads;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string t = dir + "/" + e->d_name;
        threads += std::string(e->d_name) + " " + readFile(t + "/stat").substr(0, 80) + " wchan " +
                   readFile(t + "/wchan") + "\n";
      }
      closedir(d);
    }
    std::cerr << "vlexd " << pid << " still runs after SIGTERM; its threads:\n" << threads;
    while ((code = node.waitDaemon(ProcessStartMs)) == -1) {
    }
    return code;
  }

  // A ready daemon stops in order, with 0.
  void stopReady() { EXPECT_EQ(terminate(), 0) << node.log(); }

  // An ended daemon exited with an error code of its own. A fatal stop
  // (109) is one only when an assertion made it, not a fault's signal.
  void expectErrorExit(const std::string& setting) {
    ASSERT_TRUE(WIFEXITED(status)) << setting << " died of signal " << WTERMSIG(status) << "\n"
                                   << node.log();
    const int code = WEXITSTATUS(status);
    EXPECT_NE(code, 0) << setting << " failed and exited with 0\n" << node.log();
    if (code == FatalStop) expectAssertion(setting);
  }

  void expectAssertion(const std::string& setting) {
    const std::string log = node.log();
    EXPECT_NE(log.find("*** Assert exp("), std::string::npos) << setting << "\n" << log;
    EXPECT_NE(log.find("Signal 6 at location"), std::string::npos) << setting << "\n" << log;
  }

  // A daemon that got ready although one of its allocations failed: a
  // thread that was still starting may stop it yet, by an assertion.
  void stopAfterFailure(const std::string& setting) {
    const int code = terminate();
    if (code == FatalStop)
      expectAssertion(setting);
    else
      EXPECT_EQ(code, 0) << setting << "\n" << node.log();
  }

  // Starts a daemon that fails the path's n-th allocation, for growing n,
  // until a run made fewer; then one that fails the last, and last of all
  // a daemon that fails none starts clean.
  void stepThrough(const std::string& path) {
    long total = -1;
    long failed = 0;  // the last n that failed
    for (long n = 1; total < 0; n = NextStep(n)) {
      // A run that failed leaves the next runs nothing to show.
      if (!failRun(path, n) || ::testing::Test::HasFailure()) return;
      total = madeCount(node.log(), path);
      if (total < 0) failed = n;
    }
    if (total > failed && !failRun(path, total)) return;
    EXPECT_GT(total, 0) << "the path made no allocation to fail";
    ASSERT_TRUE(startWith(path + " 0")) << node.log();
    stopReady();
  }

  // One run that fails allocation n: it fails that one, or the path made
  // fewer and the daemon got ready. False after a fatal failure.
  bool failRun(const std::string& path, long n) {
    const std::string setting = path + " " + std::to_string(n);
    SCOPED_TRACE(setting);
    const bool ready = startWith(setting);
    if (::testing::Test::HasFatalFailure()) return false;
    // A join's run may go on after its message got the daemon ready.
    const auto ended = [&] {
      const std::string log = node.log();
      return log.find(failLine(n, path)) != std::string::npos || madeCount(log, path) >= 0;
    };
    if (ready) {
      EXPECT_TRUE(eventuallyEvery(std::chrono::milliseconds(10), ended,
                                  std::chrono::milliseconds(ProcessStartMs)))
          << setting << ": the path's run never ended\n" << node.log();
    }
    if (node.log().find(failLine(n, path)) == std::string::npos) {
      EXPECT_TRUE(ready) << setting << " neither failed nor got ready\n" << node.log();
      const long made = madeCount(node.log(), path);
      EXPECT_TRUE(made >= 0 && made < n) << setting << " made " << made << "\n" << node.log();
      if (ready) stopReady();
    } else if (ready) {
      stopAfterFailure(setting);
    } else {
      expectErrorExit(setting);
    }
    return !::testing::Test::HasFatalFailure();
  }

  // Runs one command again and again on a daemon started with "command
  // 1 [m]", whose k-th command (from 0, after the m it needs) fails
  // allocation 1 + k: each run fails
  // its next allocation and must end without a crash, a hang or a report of
  // success the reply's check refuses, until a run makes fewer allocations
  // than it is asked to fail, and succeeds.
  void stepCommand(const std::string& program, const std::vector<std::string>& args,
                   const std::function<bool(const ProgramRun&)>& succeeded,
                   const std::function<bool(const ProgramRun&)>& failedSoundly) {
    ProgramOptions o;
    o.ipcOf = node.daemon();
    bool completed = false;
    constexpr long first = 1;
    long n = first;
    for (; n < first + MaxCommandRuns && !completed; n++) {
      SCOPED_TRACE("allocation " + std::to_string(n));
      const size_t from = node.log().size();
      ProgramRun r = runProgram(program, args, node.root(), o);
      ASSERT_NE(r.status, -1) << "the command hangs";
      ASSERT_EQ(node.waitDaemon(0), -1) << "the daemon ended:\n" << node.log();
      // The path's count is logged once the command's reply has gone out.
      const auto runLog = [&] { return node.log().substr(from); };
      EXPECT_TRUE(eventuallyEvery(std::chrono::milliseconds(10), [&] {
        const std::string log = runLog();
        return log.find(failLine(n, "command")) != std::string::npos ||
               madeCount(log, "command") >= 0;
      }, std::chrono::milliseconds(ProcessStartMs))) << "the command's run never ended\n" << node.log();
      completed = madeCount(runLog(), "command") >= 0;
      // A node short of memory has no failed disk.
      EXPECT_EQ(runLog().find("Disk failure"), std::string::npos) << node.log();
      if (completed) {
        EXPECT_TRUE(succeeded(r)) << r.out << r.err << node.log();
      } else {
        EXPECT_NE(runLog().find(failLine(n, "command")), std::string::npos) << node.log();
        EXPECT_TRUE(failedSoundly(r)) << "a failed allocation reported as success\n"
                                      << r.out << r.err << node.log();
      }
    }
    EXPECT_TRUE(completed) << "more than " << MaxCommandRuns << " allocations";
    EXPECT_GT(n, first + 1) << "the command made no allocation to fail";
  }

  VlexdNode node;
  int status = -1;  // the wait status of a daemon that ended
};

TEST_F(AllocFailure, EveryStartupAllocationFailsCleanly) { stepThrough("startup"); }

// Each run of one command fails its next allocation: the command ends with
// an error and the daemon goes on serving, until a run makes fewer
// allocations than it is asked to fail and succeeds.
TEST_F(AllocFailure, EveryAllocationOfACommandFailsCleanly) {
  const std::vector<std::vector<std::string>> commands = {
      {"setCfgValue", "maxMBpS", "300"},
      {"showCfgValue", "maxMBpS"},
      {"quorumState"},
  };
  for (const std::vector<std::string>& args : commands) {
    SCOPED_TRACE("zvctl " + args[0]);
    ASSERT_TRUE(startWith("command 1")) << node.log();
    stepCommand(thinProgram("zvctl"), args, [](const ProgramRun& r) { return r.status == 0; },
                [](const ProgramRun& r) { return r.status != 0; });
    stopReady();
  }
}

// Console lines on fs1, laid out as ./dev.sh run lays it out, each of which
// a daemon in the "command" mode runs once the lines it needs have done
// their work unhindered.
class AllocFailureFs : public AllocFailure {
 protected:
  struct Line {
    std::string text;
    std::string success;  // what the line prints when it did its work
  };

  void SetUp() override {
    AllocFailure::SetUp();
    if (HasFatalFailure()) return;
    std::vector<std::string> disks;
    std::string why;
    const VlexdNode::Fs1 made = node.layOutFs1(16 << 20, &disks, &why);
    if (made == VlexdNode::Fs1::NoDeviceFiles) GTEST_SKIP() << why;
    ASSERT_EQ(made, VlexdNode::Fs1::Made) << why;
  }

  // A daemon that fails allocation n of the first command after before,
  // which have done their work.
  bool prepare(const std::vector<Line>& before, long n) {
    if (!startWith("command " + std::to_string(n) + " " + std::to_string(before.size())))
      return false;
    for (const Line& b : before) {
      const ProgramRun r = adm(b.text);
      EXPECT_NE(r.out.find(b.success), std::string::npos) << b.text << "\n" << r.out << node.log();
    }
    // A command's count is logged after its reply: the stepped run's part
    // of the log begins once every count before it is there.
    EXPECT_TRUE(eventuallyEvery(std::chrono::milliseconds(10), [&] {
      const std::string log = node.log();
      size_t lines = 0;
      for (size_t at = log.find(countKey); at != std::string::npos; at = log.find(countKey, at + 1))
        lines++;
      return lines >= before.size();
    }, std::chrono::milliseconds(ProcessStartMs))) << node.log();
    return !HasFailure();
  }

  ProgramRun adm(const std::string& line) {
    ProgramOptions o;
    o.ipcOf = node.daemon();
    return runProgram(vlexadm, splitWords(line), node.root(), o);
  }

  const std::string vlexadm = std::string(ORVO_BUILD_DIR) + "/cfgmgr/vlexadm/vlexadm";
  const std::string countKey = "vlexd test: command made ";
  // Log group 0 as the layout tool places it on 16 MiB disks: the
  // format-time map's first block of disks 1 and 2, the chunk below the
  // middle of each (31 of 1 to 63).
  const std::string group0 = " fs1 1 15872 2 15872";
  const Line open = {"test openfs fs1", "openfs fs1: err 0\n"};
  const Line write = {"test log write" + group0 + " 20",
                      "RC from openForAppend = 0\nLog write test done\n"};
  const Line recover = {"test log recover" + group0,
                        "RC from recovery = 0\nLog recovery test done\n"};
  const Line token = {"test token fs1 7 xw once", "token fs1 7 xw once: err 0\n"};
};

// fs1 opened, a token of it acquired and let go, and a log of it replayed,
// each a line whose every allocation on the command's thread fails in turn
// on one daemon. A run that fails says so or gets past the failure into a
// sound state (an open fs1 has every disk open), and the next run works.
TEST_F(AllocFailureFs, EveryAllocationOfAnOpenATokenAndAReplayFailsCleanly) {
  struct Case {
    Line stepped;
    std::vector<Line> before;
  };
  // A log written waits for its replay: the replay's case replays first
  // what an earlier run left, then writes the log it steps through.
  const std::vector<Case> cases = {
      {open, {}},
      {token, {open}},
      {recover, {open, recover, write}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stepped.text);
    ASSERT_TRUE(prepare(c.before, 1)) << node.log();
    const auto succeeded = [&](const ProgramRun& r) {
      return r.status == 0 && r.out.find(c.stepped.success) != std::string::npos &&
             r.out.find(" closed\n") == std::string::npos;
    };
    stepCommand(vlexadm, splitWords(c.stepped.text), succeeded, [&](const ProgramRun& r) {
      return r.out.find(c.stepped.success) == std::string::npos || succeeded(r);
    });
    stopReady();
  }
}

// A log appended to from the line's three writers and forced, its open,
// set-up, appends and forces failing in turn: while the command counts, its
// writers take turns on its thread with the same choices every run. A
// writer's failed append ends the line with the writer's error. A write
// that failed may leave its log waiting for replay, which the next write
// refuses: each run gets a daemon of its own whose replay of that log must
// work first, its allocations sampled as a start-up's are.
TEST_F(AllocFailureFs, EveryAllocationOfALogWriteFailsCleanly) {
  const std::vector<Line> before = {open, recover};
  long total = -1;
  for (long n = 1; total < 0; n = NextStep(n)) {
    SCOPED_TRACE(write.text + ", allocation " + std::to_string(n));
    ASSERT_TRUE(prepare(before, n)) << node.log();
    const size_t from = node.log().size();
    const ProgramRun r = adm(write.text);
    ASSERT_NE(r.status, -1) << "the command hangs";
    ASSERT_EQ(node.waitDaemon(0), -1) << "the daemon ended:\n" << node.log();
    EXPECT_TRUE(eventuallyEvery(std::chrono::milliseconds(10), [&] {
      const std::string log = node.log().substr(from);
      return log.find(failLine(n, "command")) != std::string::npos || madeCount(log, "command") >= 0;
    }, std::chrono::milliseconds(ProcessStartMs))) << "the write's run never ended\n" << node.log();
    total = madeCount(node.log().substr(from), "command");
    if (total >= 0) {
      EXPECT_TRUE(r.status == 0 && r.out.find(write.success) != std::string::npos &&
                  r.out.find(" failed with error ") == std::string::npos)
          << r.out << node.log();
    }
    stopReady();
  }
  EXPECT_GT(total, 0) << "the write made no allocation to fail";
}

// The join protocol of a one-node cluster, each of its allocations failing
// in its first run: the node ends with an error, or joins on a later run.
TEST_F(AllocFailure, EveryJoinAllocationFailsCleanly) {
  node.defineLoopbackNodeList();
  VlexdNode::writeFile(node.etc("vlex.cfg"),
                       "clusterType lc\nclusterName allocs\nclusterId 193\nzvcTcpPort " +
                           std::to_string(VlexdNode::freePort()) + "\n",
                       0644);
  stepThrough("join");
}

}  // namespace
