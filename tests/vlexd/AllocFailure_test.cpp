// The daemon's allocation-failure test mode (ORVO_TEST_FAIL_ALLOC): each
// allocation of a path that can report a failure fails in turn, and every
// run ends with an error or gets past it, never with a crash, a hang or a
// sanitizer's report (VlexdNode checks every log), and leaves the node
// clean: the next daemon starts and serves on the same vlexkernel.
//
// A path that allocates very many times is sampled: each of its first
// allocations, then an even spread of the rest (SampledSteps), and its
// last; the count comes from a run that only counts.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "cfgmgr/cmds/CmdRun.h"
#include "vlexd/VlexdNode.h"

namespace {

// Every allocation up to EveryOne, then at most Spread more, evenly.
constexpr long EveryOne = 12;
constexpr long Spread = 24;
// The exit code of the daemon's fatal stop: a signal, an assertion's among
// them, reached its handler.
constexpr int FatalStop = 109;
// A command makes far fewer allocations than this.
constexpr int MaxCommandRuns = 400;

std::set<long> SampledSteps(long total) {
  std::set<long> steps;
  for (long n = 1; n <= total && n <= EveryOne; n++) steps.insert(n);
  if (total > EveryOne) {
    const long stride = (total - EveryOne + Spread - 1) / Spread;
    for (long n = EveryOne + stride; n < total; n += stride) steps.insert(n);
    steps.insert(total);
  }
  return steps;
}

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

  // Starts a daemon with the spec and waits until it is ready or has
  // ended: true when ready. A daemon that does neither hangs.
  bool startWith(const std::string& spec) {
    const pid_t pid = node.startDaemon({}, {{"ORVO_TEST_FAIL_ALLOC", spec}});
    status = -1;
    const bool settled = eventuallyEvery(std::chrono::milliseconds(10), [&] {
      if (node.log().find("vlexd ready\n") != std::string::npos) return true;
      int st = 0;
      if (reapChild(pid, &st) != ReapResult::Reaped) return false;
      status = st;
      node.forgetDaemon();
      return true;
    }, std::chrono::milliseconds(ProcessStartMs));
    EXPECT_TRUE(settled) << spec << " hangs:\n" << node.log();
    if (!settled) {
      node.killDaemon();
      return false;
    }
    return status == -1;
  }

  // A ready daemon stops in order, with 0.
  void stopReady() {
    kill(node.daemon(), SIGTERM);
    EXPECT_EQ(node.waitDaemon(ProcessStartMs), 0) << node.log();
  }

  // An ended daemon exited with an error code of its own. A fatal stop
  // (109) is one only when an assertion made it, not a fault's signal.
  void expectErrorExit(const std::string& spec) {
    ASSERT_TRUE(WIFEXITED(status)) << spec << " died of signal " << WTERMSIG(status) << "\n"
                                   << node.log();
    const int code = WEXITSTATUS(status);
    EXPECT_NE(code, 0) << spec << " failed and exited with 0\n" << node.log();
    if (code == FatalStop) expectAssertion(spec);
  }

  void expectAssertion(const std::string& spec) {
    const std::string log = node.log();
    EXPECT_NE(log.find("*** Assert exp("), std::string::npos) << spec << "\n" << log;
    EXPECT_NE(log.find("Signal 6 at location"), std::string::npos) << spec << "\n" << log;
  }

  // A daemon that got ready although one of its allocations failed: a
  // thread that was still starting may stop it yet, by an assertion.
  void stopAfterFailure(const std::string& spec) {
    kill(node.daemon(), SIGTERM);
    const int code = node.waitDaemon(ProcessStartMs);
    if (code == FatalStop)
      expectAssertion(spec);
    else
      EXPECT_EQ(code, 0) << spec << "\n" << node.log();
  }

  // Counts the path's allocations in a run, then starts a daemon for each
  // sampled one that fails it; last, a daemon that fails none starts clean.
  void stepThrough(const std::string& path) {
    ASSERT_TRUE(startWith(path + " 0")) << node.log();
    const long total = madeCount(node.log(), path);
    stopReady();
    ASSERT_GT(total, 0) << node.log();
    for (long n : SampledSteps(total)) {
      const std::string spec = path + " " + std::to_string(n);
      SCOPED_TRACE(spec);
      const bool ready = startWith(spec);
      if (::testing::Test::HasFatalFailure()) return;
      // Threads allocate at once, so the count of a run may differ a little.
      if (node.log().find(failLine(n, path)) == std::string::npos) {
        if (ready) stopReady();
        continue;
      }
      if (ready)
        stopAfterFailure(spec);
      else
        expectErrorExit(spec);
    }
    ASSERT_TRUE(startWith(path + " 0")) << node.log();
    stopReady();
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
    ProgramOptions o;
    o.ipcOf = node.daemon();
    bool completed = false;
    int run = 1;
    for (; run <= MaxCommandRuns && !completed; run++) {
      SCOPED_TRACE("run " + std::to_string(run));
      ProgramRun r = runProgram(thinProgram("zvctl"), args, node.root(), o);
      ASSERT_NE(r.status, -1) << "the command hangs";
      ASSERT_EQ(node.waitDaemon(0), -1) << "the daemon ended:\n" << node.log();
      completed = madeCount(node.log(), "command") >= 0;
      if (completed) {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
      } else {
        EXPECT_NE(node.log().find(failLine(run, "command")), std::string::npos) << node.log();
        EXPECT_NE(r.status, 0) << "a failed allocation reported as success\n" << node.log();
      }
    }
    EXPECT_TRUE(completed) << "more than " << MaxCommandRuns << " allocations";
    EXPECT_GT(run, 2) << "the command made no allocation to fail";
    stopReady();
  }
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
