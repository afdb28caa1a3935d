// The resource monitor's passes under a clock of the test's: the ring of
// ten intervals, the request rates, the daemon's processor share, and a
// domain's token space at 128 bytes a range and 164 a token.

#include <gtest/gtest.h>

#include "tests/tm/TmWorld.h"
#include "tm/NewHomeStats.h"
#include "tm/ResourceMonitor.h"

namespace {

class ResourceMonitorPass : public tmtest::DomainTest {};

TEST_F(ResourceMonitorPass, TheRingOfTenGivesTheRatesAndTheProcessorShare) {
  ResourceMonitor m;
  uint64_t ticks = 0;
  // Passes 2 seconds apart: 40 requests and 50 of 100 ticks a second each.
  for (int pass = 1; pass <= 10; pass++) {
    tc->totalRequests += 40;
    ticks += 50;
    m.pass(2, ticks, 100);
    EXPECT_EQ(m.sampleIndex(), pass);
    EXPECT_EQ(m.ringFull(), pass == 10) << pass;
    EXPECT_EQ(tc->lastIntervalRequests, uint32_t(40 * pass / 20)) << pass;
  }
  EXPECT_EQ(totalTmRequests, 20u);
  EXPECT_EQ(totalTmTime, 25u) << "50 ticks in 2 seconds of 100 ticks each";
  EXPECT_EQ(m.candidate(), tc);
  // The ring goes round: the eleventh pass writes slot 1 again; a quiet
  // interval lowers the rate by its slot's share.
  m.pass(2, ticks, 100);
  EXPECT_EQ(m.sampleIndex(), 1);
  EXPECT_TRUE(m.ringFull());
  EXPECT_EQ(tc->lastIntervalRequests, 18u);
  EXPECT_EQ(totalTmTime, 22u);
}

TEST_F(ResourceMonitorPass, ADomainsTokenSpace) {
  tc->ServerRanges = 3;
  tc->nTokens = 2;
  EXPECT_EQ(domainTokenSpace(tc), 3u * 128 + 2u * 164);
  tc->ServerRanges = 0;
  tc->nTokens = 0;
}

}  // namespace
