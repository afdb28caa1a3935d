/*
 * Feeds TickTime a scripted counter and checks how it widens 32-bit readings into a value that
 * keeps rising across wraps. start loads the script and calls classInit, which takes the first
 * reading; each now takes one more, so a script needs one entry for every such call. The real
 * counter is put back after each fixture test because tickSourceP is static.
 */
#include "classes/basic/TickTime.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<uint32_t> ticks;
size_t nextTick;

uint32_t fakeTicks() { return ticks[nextTick++]; }

class TickTimeTest : public ::testing::Test {
 protected:
  void start(std::vector<uint32_t> sequence) {
    ticks = std::move(sequence);
    nextTick = 0;
    TickTime::tickSourceP = fakeTicks;
    TickTime::classInit();
  }
  void TearDown() override { TickTime::tickSourceP = cxiGetTicks; }
};

TEST_F(TickTimeTest, CounterDroppingFromNearItsTopCountsOneWrap) {
  // The drop from 0xFFFFFFFA to 5 adds one wrap, so the value becomes 2^32 + 5.
  start({0xFFFFFFF0u, 0xFFFFFFFAu, 5, 9, 0xF0000000u, 2});
  EXPECT_EQ(TickTime::now(), TickTime(0xFFFFFFFAu, 0));
  TickTime t = TickTime::now();
  EXPECT_EQ(t.ticks(), 5u);
  EXPECT_EQ(t.wraps(), 1u);
  EXPECT_EQ(t.value, (uint64_t(1) << 32) | 5);
  EXPECT_EQ(TickTime::now(), TickTime(9, 1));
  EXPECT_EQ(TickTime::now(), TickTime(0xF0000000u, 1));
  // The lowest value from which a drop still counts as a wrap.
  EXPECT_EQ(TickTime::now(), TickTime(2, 2));
  EXPECT_LT(TickTime(0xFFFFFFFFu, 0), TickTime(0, 1));
}

TEST_F(TickTimeTest, ClassInitStartsFromTheCurrentCounter) {
  start({1000, 1000, 1001});
  EXPECT_EQ(TickTime::lastClockTicks, 1000u);
  EXPECT_EQ(TickTime::nClockTickWraps, 0u);
  EXPECT_GT(TickTime::ticksPerSecond, 0u);
  EXPECT_EQ(TickTime::now(), TickTime(1000, 0));
  EXPECT_EQ(TickTime::now(), TickTime(1001, 0));
}

using TickTimeDeathTest = TickTimeTest;

TEST_F(TickTimeDeathTest, CounterDroppingFromFarBelowItsTopIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // 1000 is below 0xF0000000, so the drop to 5 cannot pass for a wrap and ends the process.
  start({1000, 5});
  EXPECT_DEATH(TickTime::now(), "lastClockTicks >= 0xF0000000.*ticks 5 lastClockTicks 1000");
}

TEST(TickTimeClock, RealCounterDoesNotGoBack) {
  TickTime::classInit();
  TickTime a = TickTime::now();
  TickTime b = TickTime::now();
  EXPECT_LE(a, b);
}

}  // namespace
