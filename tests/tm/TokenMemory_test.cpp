// Token memory checks and reclaim requests in one process: the judgement
// of a pool's figures against "pctTokenMgrStorageUse" (25 here), the
// watermarks of periodic checks, which requests schedule a reclaim and
// that the monitor thread runs one at a time.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "tasking/config/ConfigKeys.h"
#include "tests/support/Eventually.h"
#include "tests/tm/TmWorld.h"
#include "tm/TokenMemory.h"

namespace {

using namespace std::chrono_literals;

// The figures every check of a test sees; a test that holds them blocks
// the checks of the monitor thread until it lets them go.
struct Figures {
  std::mutex m;
  std::condition_variable cv;
  StorageFigures f{0, 0, 0};
  bool hold = false;
  std::atomic<int> waiting{0};
};
Figures figures;

StorageFigures seen(bool) {
  std::unique_lock<std::mutex> l(figures.m);
  figures.waiting++;
  figures.cv.wait(l, [] { return !figures.hold; });
  figures.waiting--;
  return figures.f;
}

class TokenMemory : public testing::Test {
 protected:
  void SetUp() override {
    tmtest::TmProcess::get();
    savedL_ = cfgValues.pctTokenMgrStorageUse;
    cfgValues.pctTokenMgrStorageUse = 25;
    storageFigures = seen;
    storageWM = {};
    // A reclaim of an earlier test has ended.
    ASSERT_TRUE(eventually([] { return !reclaimInProgress(); }));
  }
  void TearDown() override {
    set({0, 0, 0});
    EXPECT_TRUE(eventually([] { return !reclaimInProgress(); }));
    storageFigures = measureStorage;
    cfgValues.pctTokenMgrStorageUse = savedL_;
  }
  static void set(StorageFigures f) {
    std::lock_guard<std::mutex> l(figures.m);
    figures.f = f;
  }
  static int check(StorageFigures f, int flags) {
    set(f);
    TokenClass* range = nullptr;
    TokenClass* token = nullptr;
    return CheckThresholds(&range, &token, flags);
  }
  int32_t savedL_ = 25;
};

TEST_F(TokenMemory, ThresholdsAgainstAShareOf25) {
  struct Row {
    const char* what;
    StorageFigures f;  // S, R, T
    int flags;
    int result;
  } rows[] = {
      {"half full, tokens 10, ranges 5: room to grow", {50, 5, 10}, 0, 0x10},
      {"85 full, ranges 24, tokens 1: ranges, heavy", {85, 24, 1}, 0, 0x06},
      {"85 full, ranges 24, tokens 5: tokens heavy too", {85, 24, 5}, 0, 0x66},
      {"90 full, U at L - 1: ranges only", {90, 20, 4}, 0, 0x02},
      {"95 full, U at L/10: heavy", {95, 3, 0}, 0, 0x06},
      {"75 full, U below L: nothing", {75, 5, 5}, 0, 0},
      {"half full, U at L: nothing", {50, 20, 5}, 0, 0},
      {"client side, tokens left out", {85, 24, 5}, CtClient, 0x02},
  };
  for (const Row& r : rows) EXPECT_EQ(check(r.f, r.flags), r.result) << r.what;
}

// Periodic checks: figures within 1 of the last report 0x80 after an
// idle check and 0x08 after a range reclaim; the watermarks follow.
TEST_F(TokenMemory, PeriodicChecksReportFiguresThatDidNotMove) {
  EXPECT_EQ(check({75, 5, 5}, CtPeriodic), 0);
  EXPECT_EQ(check({76, 6, 4}, CtPeriodic), 0x80);
  EXPECT_EQ(storageWM.pctTokensWM, 5) << "kept while nothing changed";
  EXPECT_EQ(check({85, 21, 3}, CtPeriodic), 0x02);
  EXPECT_EQ(check({86, 20, 3}, CtPeriodic), 0x08);
  EXPECT_EQ(storageWM.pctRangeTokensWM, 21) << "kept while the ranges did not move";
  EXPECT_EQ(check({86, 22, 2}, CtPeriodic), 0x02);
  EXPECT_EQ(storageWM.pctRangeTokensWM, 22);
}

// From 70 to 79 percent an unforced request never schedules; U at L - 1
// with the pool at most 90 percent full sets 0x02 alone and schedules
// nothing; heavy ranges do.
TEST_F(TokenMemory, OnlyAHeavyCheckOrAForcedLevelSchedules) {
  const ReclaimCounts before = reclaimCounts();
  for (int S = 70; S <= 79; S++) {
    set({S, 24, 20});
    ReclaimIfNeeded(0, 0);
  }
  set({90, 20, 4});
  ReclaimIfNeeded(0, 0);
  EXPECT_EQ(reclaimCounts().scheduled, before.scheduled);
  for (int level : {4, 5}) {
    const uint64_t n = reclaimCounts().scheduled;
    ReclaimIfNeeded(level, 0);
    EXPECT_EQ(reclaimCounts().scheduled, n + 1) << level;
    EXPECT_TRUE(eventually([] { return !reclaimInProgress(); })) << level;
  }
}

// A request while a reclaim runs is dropped; the running one ends.
TEST_F(TokenMemory, ARequestWhileAReclaimRunsIsDropped) {
  {
    std::lock_guard<std::mutex> l(figures.m);
    figures.hold = true;
  }
  const ReclaimCounts before = reclaimCounts();
  ReclaimIfNeeded(1, 0);
  // The monitor is inside the reclaim's first check.
  ASSERT_TRUE(eventually([] { return figures.waiting.load() > 0; }));
  ReclaimIfNeeded(2, 1);
  ScheduleTheReclaim(nullptr, nullptr, 0, 3, 0);
  const ReclaimCounts during = reclaimCounts();
  EXPECT_EQ(during.scheduled, before.scheduled + 1);
  EXPECT_EQ(during.dropped, before.dropped + 1);
  {
    std::lock_guard<std::mutex> l(figures.m);
    figures.hold = false;
  }
  figures.cv.notify_all();
  EXPECT_TRUE(eventually([] { return !reclaimInProgress(); }));
}

}  // namespace
