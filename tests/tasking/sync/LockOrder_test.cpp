// The checked order as the std::mutex form keeps it, alone and mixed with
// the daemon's mutexes: taken in rank order they pass, one taken against
// the order stops the process naming both, a try is recorded but not
// checked, and only a holder releases.

#include "tasking/sync/LockOrder.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "tests/support/SyncFixture.h"

namespace {

using Outer = RankedStdMutex<500>;
using Inner = RankedStdMutex<900>;

class LockOrderTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!lockOrderChecked) GTEST_SKIP() << "the order is checked in debug builds only";
    synctest::syncTestSetUp();
  }
  void TearDown() override { KernelSynch::kxThreadInitOrTerm(0); }
  Outer outer{"outer std"};
  Inner inner{"inner std"};
  Inner inner2{"inner std two"};
};

TEST_F(LockOrderTest, TakenInRankOrderTheyPass) {
  std::lock_guard a(outer);
  std::lock_guard b(inner);
  // The same rank twice: their owner orders them.
  std::lock_guard c(inner2);
}

TEST_F(LockOrderTest, OneTakenAgainstTheOrderStopsTheProcess) {
  EXPECT_DEATH(
      {
        std::lock_guard i(inner);
        std::lock_guard o(outer);
      },
      "\"outer std\" .rank 500. taken while holding \"inner std\" .rank 900.");
}

TEST_F(LockOrderTest, ATryIsNotCheckedButItsMutexCountsAsHeld) {
  {
    std::lock_guard i(inner);
    ASSERT_TRUE(outer.try_lock());  // against the order, but it never waits
    outer.unlock();
  }
  ASSERT_TRUE(inner.try_lock());
  EXPECT_DEATH(std::lock_guard o(outer), "taken while holding \"inner std\"");
  inner.unlock();
  std::lock_guard o(outer);
}

TEST_F(LockOrderTest, OnlyItsHolderReleasesAMutex) {
  EXPECT_DEATH(inner.unlock(), "\"inner std\" released by a thread that does not hold it");
  EXPECT_DEATH(
      {
        std::thread([this] { inner.lock(); }).join();
        inner.unlock();
      },
      "released by a thread that does not hold it");
}

TEST_F(LockOrderTest, BothKindsShareOneOrder) {
  RankedMutex<700> daemon(MutexNameTest);
  {
    std::lock_guard o(outer);
    ThMutexHolder d(&daemon);
    std::lock_guard i(inner);
  }
  EXPECT_DEATH(
      {
        std::lock_guard i(inner);
        ThMutexHolder d(&daemon);
      },
      "\"Test mutex\" .rank 700. taken while holding \"inner std\" .rank 900.");
  EXPECT_DEATH(
      {
        ThMutexHolder d(&daemon);
        std::lock_guard o(outer);
      },
      "\"outer std\" .rank 500. taken while holding \"Test mutex\" .rank 700.");
}

}  // namespace
