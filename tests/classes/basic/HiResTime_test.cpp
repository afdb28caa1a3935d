/*
 * Checks a time made of seconds and nanoseconds: construction, arithmetic, comparison, printing,
 * byte order conversion and the current time. The rule behind most cases is that nanoseconds stay
 * below 1000000000, with any excess carried into seconds. A plain unsigned operand is an interval
 * in nanoseconds, not in seconds. The largest seconds value with zero nanoseconds is reserved to
 * mean never.
 */
#include "classes/basic/HiResTime.h"

#include <byteswap.h>
#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace {

void expectTime(const HiResTime& t, uint32_t sec, uint32_t nsec) {
  EXPECT_EQ(t.seconds, sec);
  EXPECT_EQ(t.nanoseconds, nsec);
}

std::string text(const HiResTime& t) {
  char buf[32];
  // The returned pointer leads into the local buffer; the conversion to std::string copies it
  // before the buffer goes.
  return t.asString(buf, sizeof buf);
}

TEST(HiResTime, ConstructorsNormalise) {
  struct Case {
    unsigned sec, nsec, wantSec, wantNsec;
  } cases[] = {
      {5, 2500000000u, 7, 500000000},
      {0, 999999999, 0, 999999999},
      {0, 1000000000, 1, 0},
      {1, 4294967295u, 5, 294967295},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nsec);
    // 4294967295 ns is 4 s and 294967295 ns, so a start of 1 s becomes 5 s.
    expectTime(HiResTime(c.sec, c.nsec), c.wantSec, c.wantNsec);
  }
  expectTime(HiResTime(0), 0, 0);
  expectTime(HiResTime(250), 0, 250);
}

TEST(HiResTime, FromDoubleRoundsNanosecondsAndCarries) {
  struct Case {
    double s;
    uint32_t sec, nsec;
  } cases[] = {
      {1.5, 1, 500000000},
      {2.25, 2, 250000000},
      {0.0000000004, 0, 0},
      {0.0000000006, 0, 1},
      // The rounded fraction reaches a whole second and is carried.
      {1.9999999999, 2, 0},
      {0.0, 0, 0},
      {-3.5, 0, 0},
      {5e9, 0xFFFFFFFFu, 0},
      {4294967295.9999999, 0xFFFFFFFFu, 0},
      {4294967294.5, 0xFFFFFFFEu, 500000000},
  };
  // Values outside the range are clamped: negative ones to zero, too large ones to the never
  // value. 4294967295.9999999 belongs to the latter, as the nearest double is 4294967296.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s);
    expectTime(HiResTime(c.s), c.sec, c.nsec);
  }
  EXPECT_DOUBLE_EQ(static_cast<double>(HiResTime(3u, 250000000u)), 3.25);
}

TEST(HiResTime, AdditionCarriesWholeSeconds) {
  expectTime(HiResTime(1u, 600000000u) + HiResTime(2u, 500000000u), 4, 100000000);
  expectTime(HiResTime(1u, 999999999u) + 1u, 2, 0);
  // 3600000000 ns is 3 s and 600000000 ns; with the 900000000 ns already there, the sum carries
  // once more to 4.5 s.
  expectTime(HiResTime(0u, 900000000u) + 3600000000u, 4, 500000000);

  HiResTime t(10u, 999999999u);
  t += HiResTime(0u, 2u);
  expectTime(t, 11, 1);
  t += 4000000000u;
  expectTime(t, 15, 1);
}

TEST(HiResTime, SubtractionBorrowsAndNeverGoesNegative) {
  struct Case {
    HiResTime a, b;
    uint32_t sec, nsec;
  } cases[] = {
      {HiResTime(5u, 100u), HiResTime(2u, 200u), 2, 999999900},
      {HiResTime(5u, 300u), HiResTime(2u, 200u), 3, 100},
      {HiResTime(5u, 5u), HiResTime(5u, 5u), 0, 0},
      {HiResTime(2u, 0u), HiResTime(5u, 0u), 0, 0},
      {HiResTime(5u, 5u), HiResTime(5u, 6u), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(text(c.a) + " - " + text(c.b));
    // With 100 ns less 200 ns, one second is borrowed: 5 - 2 - 1 = 2 s and 999999900 ns. A larger
    // right side gives zero rather than wrapping.
    expectTime(c.a - c.b, c.sec, c.nsec);
    HiResTime t = c.a;
    t -= c.b;
    expectTime(t, c.sec, c.nsec);
  }
  expectTime(HiResTime(1u, 100u) - 200u, 0, 999999900);
  HiResTime t(0u, 500u);
  t -= 400u;
  expectTime(t, 0, 100);
}

// Unlike subtraction of another HiResTime, which stops at zero, taking off a nanosecond interval
// requires that the time holds at least that much.
TEST(HiResTimeDeathTest, SubtractingMoreNanosecondsThanTheTimeHoldsIsFatal) {
  // This style runs the test program anew for the child instead of only forking, which matters if
  // other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  HiResTime t(0u, 100u);
  EXPECT_DEATH(t -= 200u, "\\(\\*this\\) >= rhs");
}

TEST(HiResTime, ComparesWithNanosecondIntervals) {
  struct Case {
    HiResTime t;
    unsigned ns;
    bool eq, gt, ge, lt, le;
  } cases[] = {
      {HiResTime(0u, 500u), 400, false, true, true, false, false},
      {HiResTime(0u, 400u), 400, true, false, true, false, true},
      {HiResTime(0u, 300u), 400, false, false, false, true, true},
      {HiResTime(1u, 0u), 999999999, false, true, true, false, false},
      {HiResTime(1u, 0u), 0, false, true, true, false, false},
  };
  // The seconds must count too: 1 s against 0 ns has equal nanosecond fields but is greater.
  for (const Case& c : cases) {
    SCOPED_TRACE(text(c.t) + " vs " + std::to_string(c.ns));
    EXPECT_EQ(c.t == c.ns, c.eq);
    EXPECT_EQ(c.t != c.ns, !c.eq);
    EXPECT_EQ(c.t > c.ns, c.gt);
    EXPECT_EQ(c.t >= c.ns, c.ge);
    EXPECT_EQ(c.t < c.ns, c.lt);
    EXPECT_EQ(c.t <= c.ns, c.le);
  }
}

TEST(HiResTime, PrintsNineDigitsOrNever) {
  EXPECT_EQ(text(*HiResTime::neverP), "**NEVER**");
  EXPECT_EQ(text(HiResTime(0xFFFFFFFFu, 0u)), "**NEVER**");
  // One nanosecond more is no longer never and prints as a number.
  EXPECT_EQ(text(HiResTime(0xFFFFFFFFu, 1u)), "4294967295.000000001");
  EXPECT_EQ(text(HiResTime(0u, 500u)), "0.000000500");
  EXPECT_EQ(text(HiResTime(12u, 0u)), "12.000000000");
  EXPECT_EQ(text(HiResTime(7u, 2500000000u)), "9.500000000");
  char small[5];
  // Output is cut to the buffer, four characters and the terminator.
  EXPECT_STREQ(HiResTime(0u, 500u).asString(small, sizeof small), "0.00");
}

TEST(HiResTime, NeverIsTheLargestSecondsAndNoNanoseconds) {
  expectTime(*HiResTime::neverP, 0xFFFFFFFFu, 0);
  EXPECT_EQ(HiResTime::neverP, &realNever);
}

TEST(HiResTime, ConvertedFromTheOtherByteOrderAndNormalised) {
  HiResTime t;
  // The fields are set directly, since a constructor would normalise the swapped values. The
  // conversion swaps both back first and only then carries 2 s out of 2500000000 ns.
  t.seconds = bswap_32(5u);
  t.nanoseconds = bswap_32(2500000000u);
  cnvHiResTime(&t);
  expectTime(t, 7, 500000000);
}

TEST(HiResTime, NowIsTheWallClock) {
  // The fine clock: time() reads a coarse one that may lag a tick behind.
  auto wallSeconds = [] {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
  };
  time_t before = wallSeconds();
  HiResTime t = HiResTime::now();
  time_t after = wallSeconds();
  // Both bounds are inclusive because the readings may fall within one second.
  EXPECT_GE(t.seconds, static_cast<uint32_t>(before));
  EXPECT_LE(t.seconds, static_cast<uint32_t>(after));
  EXPECT_LT(t.nanoseconds, 1000000000u);
}

}  // namespace
