// The dealloc queues' flush decisions: helpers and conscripts at the
// queue's thresholds, the flush's target and starting mode, and which
// region a flush takes.

#include "fs/DeallocRules.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

// The fields with no parameter here, such as flushSeq and highSeq, keep the defaults of
// DeallocQueueState, so a test that depends on them has to set them on the returned state.
DeallocQueueState queue(int32_t regions, int32_t remote, int32_t unknown, int32_t helpers, int32_t qSub,
                        int32_t flushes = 0) {
  DeallocQueueState s;
  s.nRegions = regions;
  s.nRemote = remote;
  s.nUnknown = unknown;
  s.helpersRunning = helpers;
  s.flushesRunning = flushes;
  s.qSub = qSub;
  return s;
}

// Each threshold is tested from both sides, so 4096, 8192 and 16384 are the first sizes that count
// as above. The region counts set how many helpers are enough: 4 remote regions want 4 / 2 = 2, so
// a queue of 5000 with 2 running starts none. With 1 helper running, 4 local regions are served (4
// / 4 = 1) but 8 are not (8 / 4 = 2).
TEST(DeallocRulesTest, HelpersAndConscripts) {
  struct Case {
    const char* name;
    DeallocQueueState s;
    bool helper, conscript;
  } cases[] = {
      {"owners unknown and no helper", queue(1, 0, 1, 0, 10), true, false},
      {"short queue, owners known", queue(4, 4, 0, 0, 4095), false, false},
      {"above 4095: a helper per two remote regions", queue(4, 4, 0, 0, 4096), true, false},
      {"above 4095, helpers enough for the remote regions", queue(4, 4, 0, 2, 5000), false, false},
      {"above 8191, no helper yet", queue(4, 0, 0, 0, 8192), true, false},
      {"above 8191, one per four local regions", queue(4, 0, 0, 1, 8192, 1), false, false},
      {"above 8191, eight local regions", queue(8, 0, 0, 1, 8192, 1), true, false},
      {"fifteen running may make a sixteenth", queue(40, 40, 0, 15, 9000), true, false},
      {"never more than sixteen", queue(40, 40, 1, 16, 20000), false, true},
      {"as many flushes as regions", queue(2, 2, 0, 0, 9000, 2), false, false},
      {"above 16383 the caller flushes", queue(2, 2, 0, 0, 16384, 2), false, true},
      {"at 16383 it does not", queue(2, 2, 0, 0, 16383, 2), false, false},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(deallocStartHelper(k.s), k.helper) << k.name;
    EXPECT_EQ(deallocConscript(k.s), k.conscript) << k.name;
  }
}

TEST(DeallocRulesTest, TargetAndStartingMode) {
  DeallocQueueState s = queue(3, 1, 0, 0, 100);
  // The pending range is odd on purpose: 301 - 100 = 201, half of it rounds down to 100, and 100 +
  // 100 gives the conscript's target of 200.
  s.flushSeq = 100;
  s.highSeq = 301;
  EXPECT_EQ(deallocFlushTarget(s, 0), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(deallocFlushTarget(s, DeallocFlushBounded), 301);
  EXPECT_EQ(deallocFlushTarget(s, DeallocConscriptFlags), 200) << "half the pending range";
  EXPECT_EQ(deallocFlushTarget(s, DeallocHelperFlags), std::numeric_limits<int64_t>::max())
      << "a helper flushes without a bound";

  struct Case {
    int flags;
    int32_t qSub;
    DeallocMode mode;
  } modes[] = {
      {DeallocHelperFlags, 8191, DeallocMode::RemoteOnly},
      {DeallocHelperFlags, 8192, DeallocMode::All},
      {DeallocConscriptFlags, 100, DeallocMode::LocalOnly},
      {0x20112, 100, DeallocMode::All},
      {0x1212, 100, DeallocMode::All},
  };
  // Only qSub changes between rows, and it matters to the helper rows: the helper leaves local
  // regions alone until the queue reaches 8192.
  for (const Case& k : modes) {
    s.qSub = k.qSub;
    EXPECT_EQ(deallocStartMode(s, k.flags), k.mode) << std::hex << k.flags << std::dec << " " << k.qSub;
  }
}

TEST(DeallocRulesTest, WhichRegionAFlushTakes) {
  // The last two numbers are the region's sequence number and log position. The loop below passes
  // 500 as the position the log has reached, so 400 is covered and 900 is not.
  const DeallocCandidate uncovered{false, true, 50, 900};
  const DeallocCandidate covered{false, true, 50, 400};
  const DeallocCandidate remote{false, false, 50, 900};
  const DeallocCandidate busy{true, true, 50, 400};
  struct Case {
    const char* name;
    DeallocCandidate c;
    int flags;
    int32_t qSub;
    DeallocMode mode;
    bool flushedOne, hasLog;
    // 1 takes the region, 0 passes over it because its frees still wait for the log, and -1 rules
    // it out by its state, the mode or the target.
    int want;
  } cases[] = {
      {"frees the log covers", covered, 0, 100, DeallocMode::All, false, true, 1},
      {"frees not yet forced: passed over", uncovered, 0, 100, DeallocMode::All, false, true, 0},
      {"unless forced", uncovered, DeallocFlushForce, 100, DeallocMode::All, false, true, 1},
      {"or the queue above 8192", uncovered, 0, 8193, DeallocMode::All, false, true, 1},
      {"at 8192 still passed over", uncovered, 0, 8192, DeallocMode::All, false, true, 0},
      {"or without a log", uncovered, 0, 100, DeallocMode::All, false, false, 1},
      {"a helper ships others' frees above 4096", remote, DeallocHelperFlags, 4097, DeallocMode::All, false,
       true, 1},
      {"at 4096 it waits for the log too", remote, DeallocHelperFlags, 4096, DeallocMode::All, false, true, 0},
      {"being flushed or queried", busy, DeallocFlushForce, 100, DeallocMode::All, false, true, -1},
      {"remote-only skips local regions", covered, 0, 100, DeallocMode::RemoteOnly, false, true, -1},
      {"local-only skips others' regions", remote, DeallocFlushForce, 100, DeallocMode::LocalOnly, false,
       true, -1},
      {"after a region, none queued at or past the target", covered, 0, 100, DeallocMode::All, true, true, -1},
  };
  DeallocQueueState s;
  for (const Case& k : cases) {
    s.qSub = k.qSub;
    // The target of 50 equals the candidates' own sequence number, which pins the boundary: after
    // one region is flushed, a region exactly at the target is no longer taken. The 1000 keeps the
    // target out of play in the other rows.
    const int64_t target = k.flushedOne ? 50 : 1000;
    EXPECT_EQ(deallocTakeRegion(k.c, s, k.flags, k.mode, target, k.flushedOne, k.hasLog, 500), k.want)
        << k.name;
  }
}

}  // namespace
