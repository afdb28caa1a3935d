// The meeting of system-file range locks and the log recovery of failed
// nodes: a recovery waits while a range is locked, not while one is only
// being broadcast, and the broadcast's lock then waits for the recovery to
// end; a broadcast that lost nodes waits for a recovery (or a panic) to
// start; the dump names each state.

#include "stripe/LLLockSync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "tests/support/DumpCapture.h"
#include "tests/support/Eventually.h"

namespace {

class LLLockSyncTest : public ::testing::Test {
 protected:
  // A range lock as the manager's LockSet takes it, without destinations.
  void prepare(int* count) {
    int n = -1;
    ASSERT_EQ(s.llRepairPrepare(nullptr, nullptr, &n, count), E_OK);
    EXPECT_EQ(n, 0);
  }
  // Runs f on a thread; done once it returned.
  void start(std::function<void()> f) {
    t = std::thread([this, f] {
      f();
      done = true;
    });
  }
  void TearDown() override {
    if (t.joinable()) t.join();
  }
  std::string dumped() {
    return captureDump([this] { s.dump(); });
  }

  LLLockSync s;
  std::thread t;
  std::atomic<bool> done{false};
};

TEST_F(LLLockSyncTest, ARecoveryWaitsWhileARangeIsLockedUntilItIsReleased) {
  int count = -1;
  prepare(&count);
  s.llRepairLockSet();
  EXPECT_EQ(s.lockStatus(), LLLockSync::llLocked);
  start([this] { s.nodeRecoveryBegin(); });
  ASSERT_TRUE(eventually([&] { return s.recoveryStatus() == LLLockSync::lrWaiting && s.waiters() == 1; }));
  EXPECT_FALSE(done);
  s.llRepairLockUnset();
  waitUntil(done);
  EXPECT_EQ(s.recoveryStatus(), LLLockSync::lrRunning);
  EXPECT_EQ(s.recoveries(), 1);
  s.nodeRecoveryEnd();
  EXPECT_EQ(s.recoveryStatus(), LLLockSync::lrNone);
}

TEST_F(LLLockSyncTest, ARecoveryPassesARangeBeingBroadcastWhichThenWaitsForItsEnd) {
  int count = -1;
  prepare(&count);
  EXPECT_NE(dumped().find("  llLockSync: recovery none, ll lock ???\n"), std::string::npos)
      << dumped();
  s.nodeRecoveryBegin();
  EXPECT_EQ(s.recoveryStatus(), LLLockSync::lrRunning);
  EXPECT_NE(dumped().find("recovery running, ll lock ???"), std::string::npos) << dumped();
  start([this] { s.llRepairLockSet(); });
  ASSERT_TRUE(eventually([&] { return s.waiters() == 1; }));
  EXPECT_EQ(s.lockStatus(), LLLockSync::llPrepairing);
  s.nodeRecoveryEnd();
  waitUntil(done);
  EXPECT_EQ(s.lockStatus(), LLLockSync::llLocked);
  EXPECT_NE(dumped().find("  llLockSync: recovery none, ll lock locked\n"), std::string::npos);
  s.llRepairLockUnset();
}

TEST_F(LLLockSyncTest, ABroadcastWaitsForARunningRecoveryBeforeItTakesItsCount) {
  s.nodeRecoveryBegin();
  int count = -1;
  start([&] { prepare(&count); });
  ASSERT_TRUE(eventually([&] { return s.waiters() == 1; }));
  EXPECT_EQ(s.lockStatus(), LLLockSync::llNone);
  s.nodeRecoveryEnd();
  waitUntil(done);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(s.lockStatus(), LLLockSync::llPrepairing);
  s.llRepairLockUnset();
}

// A wait for recovery ends by a recovery's start or by a panic; the
// repair's form shows in the dump meanwhile and leaves no state behind.
TEST_F(LLLockSyncTest, AWaitForRecoveryEndsAtTheNextRecoveryOrPanic) {
  const struct Case {
    const char* name;
    bool repair;
    bool panic;
  } cases[] = {
      {"repair, recovery", true, false},
      {"repair, panic", true, true},
      {"plain, recovery", false, false},
      {"plain, panic", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    done = false;
    int count = -1, n = -1;
    ASSERT_EQ(s.getMountDests(nullptr, nullptr, &n, &count), E_OK);
    EXPECT_EQ(s.lockStatus(), LLLockSync::llNone);
    start([&] {
      if (c.repair)
        s.llRepairWaitForRecovery(count);
      else
        s.waitForRecovery(count);
    });
    ASSERT_TRUE(eventually([&] { return s.waiters() == 1; }));
    if (c.repair) {
      EXPECT_NE(dumped().find("ll lock recovWait"), std::string::npos) << dumped();
    }
    if (c.panic) {
      s.wakeupWaitersOnPanic();
    } else {
      s.nodeRecoveryBegin();
      s.nodeRecoveryEnd();
    }
    waitUntil(done);
    t.join();
    EXPECT_EQ(s.lockStatus(), LLLockSync::llNone);
    EXPECT_EQ(s.recoveries(), count + 1);
  }
}

}  // namespace
