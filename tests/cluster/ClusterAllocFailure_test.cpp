// The allocation-failure test mode (ORVO_TEST_FAIL_ALLOC) on the two ends
// of a token revoke between real daemons: node 0 holds the token of a test
// object of fs1, node 1 wants it in a mode that conflicts, and each
// allocation of the revoke, on the holder or on the requester, fails in
// turn. Every run ends with an error or gets past the failure into a sound
// state (the requester's "err 0" only when the token moved: the holder can
// take it back at once), the daemons keep serving, and no node's log shows
// an assertion or a sanitizer's report.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "cluster/Fs1ClusterTest.h"
#include "tests/support/Eventually.h"

namespace {

using namespace std::chrono_literals;

constexpr int Holder = 0;
constexpr int Requester = 1;
// A revoke or a token command makes far fewer allocations than this.
constexpr int MaxRuns = 400;

std::string failLine(long n, const std::string& path) {
  return "vlexd test: allocation " + std::to_string(n) + " of " + path + " fails";
}
std::string madeLine(const std::string& path) { return "vlexd test: " + path + " made "; }

class ClusterAllocFailureTest : public Fs1ClusterTest {
 protected:
  // Two nodes on fs1, node armed failing allocations as setting says.
  void startArmed(int armed, const std::string& setting) {
    nodeEnv_[armed] = {"ORVO_TEST_FAIL_ALLOC=" + setting};
    startWithFs1(2, 2);
  }

  // "test token fs1 7 xw once" on node: the error it printed, or -1 when
  // the command itself failed (then with an exit status not 0); its
  // output in *out.
  int tokenOnce(int node, std::string* out) {
    const std::vector<std::string> argv = {std::string(ORVO_BUILD_DIR) + "/cfgmgr/vlexadm/vlexadm",
                                           "test", "token", "fs1 7 xw once"};
    out->clear();
    const int status = fx.runInNode(node, argv, out);
    EXPECT_GE(status, 0) << "the command hangs: " << *out;
    std::smatch m;
    if (std::regex_search(*out, m, std::regex("token fs1 7 xw once: err (-?[0-9]+)\n")))
      return std::stoi(m[1]);
    EXPECT_NE(status, 0) << "no result, yet exit 0: " << *out;
    return -1;
  }

  // "test tokenperf 1 fs1 1 b new cache" on node: the whole-file range of
  // tokenperf's first file taken xw and kept cached; 0 when it was, -1 when
  // the command failed, else the acquire's error.
  int rangeOnce(int node, std::string* out) {
    const std::vector<std::string> argv = {std::string(ORVO_BUILD_DIR) + "/cfgmgr/vlexadm/vlexadm",
                                           "test", "tokenperf 1 fs1 1 b new cache"};
    out->clear();
    const int status = fx.runInNode(node, argv, out);
    EXPECT_GE(status, 0) << "the command hangs: " << *out;
    std::smatch m;
    if (std::regex_search(*out, m, std::regex("token.Acquire: err (-?[0-9]+)\n"))) return std::stoi(m[1]);
    if (out->find("Time to acquire 1 tokens using 1 threads is ") != std::string::npos) return 0;
    EXPECT_NE(status, 0) << "no result, yet exit 0: " << *out;
    return -1;
  }

  // The token or range of the stepped kind taken on node.
  int takeOnce(int node, std::string* out) { return ranges_ ? rangeOnce(node, out) : tokenOnce(node, out); }

  // The holder takes the token (back): that must work after every run.
  void holderTakes() {
    std::string out;
    ASSERT_EQ(takeOnce(Holder, &out), 0) << out << "\n" << oc.log(Holder) << oc.log(Requester);
  }

  bool ranges_ = false;  // byte-range revokes (type 7) in place of whole-object ones

  // Steps the requester's acquire until the armed node's path says a run
  // made fewer allocations than it was asked to fail; every run before
  // fails one, in order from the first.
  void stepRevoke(int armed, const std::string& path) {
    long next = 1;  // the allocation the next failed run fails
    bool completed = false;
    for (int round = 0; round < MaxRuns && !completed; round++) {
      holderTakes();
      if (HasFatalFailure()) return;
      const size_t from = oc.log(armed).size();
      std::string out;
      const int err = takeOnce(Requester, &out);
      SCOPED_TRACE("round " + std::to_string(round) + ": " + out);
      // A failed run says so as it fails; a whole one once it has ended.
      const auto runLog = [&] { return oc.log(armed).substr(from); };
      EXPECT_TRUE(eventuallyEvery(10ms, [&] {
        const std::string log = runLog();
        return log.find(failLine(next, path)) != std::string::npos ||
               log.find(madeLine(path)) != std::string::npos;
      }, 120000ms)) << "no run of the " << path << " path ended\n" << oc.log(armed);
      const std::string log = runLog();
      // A retried revoke is a run of its own: one round may fail several.
      while (log.find(failLine(next, path)) != std::string::npos) next++;
      completed = log.find(madeLine(path)) != std::string::npos;
      EXPECT_EQ(log.find("*** Assert"), std::string::npos) << log;
      // A holder short of memory keeps its file system.
      EXPECT_EQ(log.find("unmounted by the system"), std::string::npos) << log;
      if (completed) {
        EXPECT_EQ(err, 0) << "a whole run's acquire failed\n" << oc.log(Holder) << oc.log(Requester);
      }
      if (HasFailure()) return;
    }
    EXPECT_TRUE(completed) << "more than " << MaxRuns << " runs";
    EXPECT_GT(next, 1) << "the " << path << " path made no allocation to fail";
    // Both nodes still trade the token.
    holderTakes();
    std::string out;
    EXPECT_EQ(takeOnce(Requester, &out), 0) << out;
  }
};

// Every allocation of the revoke on the node that holds the token: its
// message handler's and its revoke worker's, up to the answer.
TEST_F(ClusterAllocFailureTest, EveryAllocationOfARevokeOnTheHolderFailsCleanly) {
  startArmed(Holder, "revoke 1");
  if (IsSkipped() || HasFatalFailure()) return;
  stepRevoke(Holder, "revoke");
}

// Every allocation of a byte-range revoke (type 7) on the node that holds
// the whole-file range of a file it keeps cached: its message handler's and
// its range revoke worker's. A run short of memory answers 11, the holder
// keeps its range and fs1, and the requester revokes again until a run has
// the memory it needs.
TEST_F(ClusterAllocFailureTest, EveryAllocationOfAByteRangeRevokeOnTheHolderFailsCleanly) {
  ranges_ = true;
  startArmed(Holder, "revoke 1");
  if (IsSkipped() || HasFatalFailure()) return;
  stepRevoke(Holder, "revoke");
}

// Every allocation of the acquire that revokes the token from its holder,
// on the requester's command thread: its tell, its revoke multicast and the
// second tell. The first command opens fs1 there unhindered.
TEST_F(ClusterAllocFailureTest, EveryAllocationOfAnAcquireThatRevokesFailsCleanly) {
  startArmed(Requester, "command 1 1");
  if (IsSkipped() || HasFatalFailure()) return;
  std::string out;
  ASSERT_EQ(tokenOnce(Requester, &out), 0) << out;
  stepRevoke(Requester, "command");
}

// fs1 on two NSDs that node 0 serves and node 1 sees too, so that node 1
// opens them as devices of its own: node 1's open fails one allocation, its
// disk opens among them, each run on a daemon of its own.
// A node short of memory may fail the open, or the file system, but reports
// no disk failure and marks no disk down.
class ClusterAllocFailureNsdTest : public Fs1ClusterTest {
 protected:
  static constexpr int Opener = 1;

  void SetUp() override {
    RealClusterTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(fx.start(2), E_OK);
    std::vector<std::string> clauses, hostPaths;
    ASSERT_EQ(oc.addNsdFileSystem("fs1", 2, 2, {0}, &clauses, &hostPaths, {Opener}), E_OK);
    startNodes(2, clauses);
  }

  // A daemon of its own on the opener that fails allocation n of its
  // first command's open, then that command: its output.
  std::string openFailing(long n) {
    EXPECT_EQ(fx.killNode(Opener), E_OK);
    EXPECT_EQ(oc.start(Opener, false, 120000, {"ORVO_TEST_FAIL_ALLOC=open " + std::to_string(n)}),
              E_OK);
    EXPECT_TRUE(eventually([&] { return runLog().find("vlexd ready") != std::string::npos; },
                           180000ms)) << runLog();
    std::string out;
    EXPECT_GE(fx.runInNode(Opener, {std::string(ORVO_BUILD_DIR) + "/cfgmgr/vlexadm/vlexadm", "test",
                                    "openfs", "fs1"}, &out), 0) << "the open hangs";
    return out;
  }
  std::string runLog() { return fx.runLog(Opener, "vlexstart"); }
};

TEST_F(ClusterAllocFailureNsdTest, AShortageOfMemoryInAnOpenMarksNoDiskDown) {
  long total = -1;
  // Every allocation up to the twelfth, then steps a quarter apart.
  for (long n = 1; total < 0 && !HasFailure(); n = n < 12 ? n + 1 : n + (n + 3) / 4) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    const std::string out = openFailing(n);
    EXPECT_TRUE(eventuallyEvery(10ms, [&] {
      const std::string log = runLog();
      return log.find(failLine(n, "open")) != std::string::npos ||
             log.find(madeLine("open")) != std::string::npos;
    }, 120000ms)) << "the open's run never ended\n" << runLog();
    const std::string log = runLog();
    if (log.find(madeLine("open")) != std::string::npos) {
      total = n;
      EXPECT_NE(out.find("openfs fs1: err 0\n"), std::string::npos) << out << log;
    }
    EXPECT_EQ(log.find("Disk failure"), std::string::npos) << out << log;
    // Nor a device it could not look for.
    EXPECT_EQ(log.find("not found"), std::string::npos) << out << log;
    EXPECT_EQ(log.find("*** Assert"), std::string::npos) << log;
  }
  EXPECT_GT(total, 1) << "the open made no allocation to fail";
}

}  // namespace
