/*
 * Checks how an id is generated, printed and parsed. An id is two 32-bit words held in big-endian
 * order: the node's address, then a sequence number that follows the clock's seconds. The fixture
 * puts a fixed host id source in place, so the first word is known, while the second is compared
 * with clock readings taken around the call. The last sequence number issued is static state
 * shared by the tests, and one of them moves it ahead of the clock.
 */
#include "classes/basic/DiskUID.h"
#include "classes/basic/HiResTime.h"

#include <endian.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

namespace {

// The host id of 10.0.2.1: its address word with the 16-bit halves exchanged.
uint32_t hostIdOf10_0_2_1() {
  const uint8_t bytes[4] = {10, 0, 2, 1};
  uint32_t addr;
  memcpy(&addr, bytes, 4);
  return (addr << 16) | (addr >> 16);
}

class DiskUIDTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DiskUID::DiskUIDInit();
    DiskUID::hostIdSourceP = hostIdOf10_0_2_1;
  }
  void TearDown() override { DiskUID::hostIdSourceP = savedSource; }

  // Read when the fixture object is built, before SetUp replaces the pointer, so TearDown can put
  // the earlier source back.
  uint32_t (*savedSource)() = DiskUID::hostIdSourceP;
};

uint32_t seqOf(const DiskUID& u) { return be32toh(u.words[1]); }

DiskUID make(uint32_t w0, uint32_t w1) {
  DiskUID u;
  u.words[0] = htobe32(w0);
  u.words[1] = htobe32(w1);
  return u;
}

TEST_F(DiskUIDTest, GenerateStampsAddressAndTime) {
  // The clock generate reads: time() lags it by up to a tick at a second's turn.
  uint32_t before = HiResTime::now().seconds;
  DiskUID u;
  EXPECT_EQ(DiskUID::generate(&u), 0);
  uint32_t after = HiResTime::now().seconds;
  const uint8_t want[4] = {10, 0, 2, 1};
  EXPECT_EQ(memcmp(&u.words[0], want, 4), 0);
  // The sequence number is the clock's second only while lastSeqNum is not ahead of the clock;
  // otherwise it would exceed the upper bound.
  EXPECT_GE(seqOf(u), before);
  EXPECT_LE(seqOf(u), after);
  EXPECT_EQ(DiskUID::lastSeqNum, seqOf(u));
}

TEST_F(DiskUIDTest, SequenceRisesByOneWithinASecondAndWhenTheClockGoesBack) {
  DiskUID a, b;
  DiskUID::generate(&a);
  DiskUID::generate(&b);
  uint32_t now = HiResTime::now().seconds;
  // b is a + 1 unless the clock passed that second in between.
  EXPECT_GT(seqOf(b), seqOf(a));
  // The bound is the larger of a + 1 and now: with a = 100 it is 101 if now is still 100, and 105
  // if now has reached 105.
  EXPECT_LE(seqOf(b), seqOf(a) + 1 > now ? seqOf(a) + 1 : now);

  // A clock that is behind what was issued before.
  DiskUID::lastSeqNum = now + 1000;
  DiskUID c, d;
  DiskUID::generate(&c);
  DiskUID::generate(&d);
  // The clock is ignored while it is behind: each id takes lastSeqNum + 1, so two calls in a row
  // still differ.
  EXPECT_EQ(seqOf(c), now + 1001);
  EXPECT_EQ(seqOf(d), now + 1002);
}

TEST_F(DiskUIDTest, AsStringPrintsBothWordsAsBigEndianHex) {
  DiskUID u = make(0x0A000201, 0x5F5E1000);
  char buf[27];
  EXPECT_EQ(u.asString(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "0A000201:5F5E1000");
  EXPECT_EQ(memcmp(&u.words[0], "\x0A\x00\x02\x01", 4), 0);

  // The text needs 18 bytes with its terminator, yet 26 are refused: the call wants at least 27
  // and returns 1 without touching the buffer.
  char small[26];
  memset(small, 'x', sizeof small);
  EXPECT_EQ(u.asString(small, sizeof small), 1);
  EXPECT_EQ(small[0], 'x');
}

TEST_F(DiskUIDTest, InfoNamesTheNodeAndTheCreationTime) {
  const uint32_t when = 1600000000;
  DiskUID u = make(0x0A000201, when);
  time_t t = when;
  char expectTime[32];
  ctime_r(&t, expectTime);
  // ctime_r gives 24 characters and then a newline; the cut at index 24 drops the newline, which
  // info does not print.
  expectTime[24] = '\0';

  char buf[50];
  EXPECT_EQ(u.info(buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf), std::string("node 10.0.2.1, ") + expectTime);

  char small[49];
  memset(small, 'x', sizeof small);
  EXPECT_EQ(u.info(small, sizeof small), 1);
  EXPECT_EQ(small[0], 'x');
}

TEST_F(DiskUIDTest, ParseAcceptsOnlyTwoHexWordsJoinedByAColon) {
  struct Case {
    const char* text;
    int err;
    uint32_t w0, w1;
  } cases[] = {
      {"0A000201:5F5E1000", 0, 0x0A000201, 0x5F5E1000},
      {"a000201:5f5e1000", 0, 0x0A000201, 0x5F5E1000},
      {"FFFFFFFF:0", 0, 0xFFFFFFFF, 0},
      {"0A000201:5F5E1000x", 1, 0, 0},
      {"0A000201:5F5E1000 ", 1, 0, 0},
      {"0A000201", 1, 0, 0},
      {"0A000201:", 1, 0, 0},
      {":5F5E1000", 1, 0, 0},
      {"0A0002x1:5F5E1000", 1, 0, 0},
      {"1:2:3", 1, 0, 0},
      {"100000000:1", 1, 0, 0},
      {"", 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts at a value parse is not expected to give, so a success must write 0 itself. Words may
    // be short or in lower case, but 100000000 has nine digits and does not fit 32 bits.
    int err = -1;
    DiskUID u = DiskUID::parse(c.text, &err);
    EXPECT_EQ(err, c.err);
    if (c.err == 0) {
      EXPECT_EQ(u, make(c.w0, c.w1));
    }
  }
}

TEST_F(DiskUIDTest, GeneratedIdSurvivesItsTextForm) {
  DiskUID u;
  DiskUID::generate(&u);
  char buf[32];
  ASSERT_EQ(u.asString(buf, sizeof buf), 0);
  int err = -1;
  EXPECT_EQ(DiskUID::parse(buf, &err), u);
  EXPECT_EQ(err, 0);
}

}  // namespace
