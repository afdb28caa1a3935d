// The smoothing of the interval between sync requests: a quarter of the
// time since the last request, clamped to 1 .. 600 seconds (2 when the
// clock did not move on), and three quarters of the previous value.

#include <gtest/gtest.h>

#include "openfile/handlers/SyncFileSystems.h"

namespace {

TEST(SyncInterval, TheTimeSinceTheLastRequestIsClampedBeforeItIsSmoothedIn) {
  const HiResTime last(1000u, 0u);
  const struct {
    const char* what;
    HiResTime now;
    double smoothed;
    double want;
  } cases[] = {
      {"half a second counts as one", HiResTime(1000u, 500000000u), 5.0, 0.25 * 1.0 + 0.75 * 5.0},
      {"twenty minutes count as 600 seconds", HiResTime(1000u + 1200u, 0u), 5.0, 0.25 * 600.0 + 0.75 * 5.0},
      {"ten seconds count as they are", HiResTime(1010u, 0u), 30.0, 0.25 * 10.0 + 0.75 * 30.0},
      {"exactly 600 seconds", HiResTime(1600u, 0u), 8.0, 0.25 * 600.0 + 0.75 * 8.0},
      {"the same time counts as two", last, 5.0, 0.25 * 2.0 + 0.75 * 5.0},
      {"an earlier time counts as two", HiResTime(999u, 0u), 5.0, 0.25 * 2.0 + 0.75 * 5.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DOUBLE_EQ(smoothSyncInterval(c.smoothed, last, c.now), c.want);
  }
}

}  // namespace
