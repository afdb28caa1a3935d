// The module's trace-level, NFS trace, trace dump and VFS statistics calls,
// through the daemon's wrappers into the module loaded in this process.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "classes/basic/Trace.h"
#include "kernext/InProcessModule.h"
#include "kernext/kxTraceCalls.h"

namespace {

class TraceCalls : public InProcessModule {
 protected:
  void SetUp() override {
    InProcessModule::SetUp();
    memcpy(saved_, TraceFlagsP, sizeof saved_);
  }
  void TearDown() override {
    memcpy(TraceFlagsP, saved_, sizeof saved_);
    kext::kxSetDebugHook(nullptr);
    kext::kxSetTraceDumpers(nullptr, nullptr);
    InProcessModule::TearDown();
  }
  unsigned char saved_[TRC_NCLASSES];
};

TEST_F(TraceCalls, LevelsAreCutToTheirRangeAndUnknownClassesChangeNothing) {
  struct Case {
    int cls, level, stored;
  } cases[] = {
      {TRC_IO, 5, 5}, {TRC_IO, 300, 127}, {TRC_IO, -5, 0}, {TRC_QEPMON, 127, 127},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kxSetTraceLevel(c.cls, c.level), 0);
    EXPECT_EQ(TraceFlagsP[c.cls], c.stored) << c.level;
  }
  unsigned char before[TRC_NCLASSES];
  memcpy(before, TraceFlagsP, sizeof before);
  EXPECT_EQ(kxSetTraceLevel(TRC_NCLASSES, 9), 0);
  EXPECT_EQ(kxSetTraceLevel(-1, 9), 0);
  EXPECT_EQ(memcmp(before, TraceFlagsP, sizeof before), 0);
}

TEST_F(TraceCalls, NfsTraceWordGoesToTheLayerUnchanged) {
  EXPECT_EQ(kxTrace(1), 0);
  EXPECT_EQ(kext::kxNfsTraceWord(), 1);
  EXPECT_EQ(kxTrace(0), 0);
  EXPECT_EQ(kext::kxNfsTraceWord(), 0);
}

TEST_F(TraceCalls, TraceDumpSelectsItsTable) {
  static int recLockDumps;
  recLockDumps = 0;
  kext::kxSetTraceDumpers([]() -> Errno { return 5; }, [] { recLockDumps++; });
  EXPECT_EQ(kxDoTraceDump(1), 5);
  EXPECT_EQ(kxDoTraceDump(2), 0);
  EXPECT_EQ(recLockDumps, 1);
  EXPECT_EQ(kxDoTraceDump(3), 22);
  EXPECT_EQ(kxDoTraceDump(0), 22);
}

uint64_t addr(void* p) { return reinterpret_cast<uint64_t>(p); }

int statCtl(int cmd, kext::VFSStats* out = nullptr, int len = sizeof(kext::VFSStats)) {
  return kxVFSStatCtl(static_cast<uint64_t>(cmd), addr(out), static_cast<uint64_t>(len));
}

void countOneCall(int point) { kext::VFSStatPoint_end(point, kext::VFSStatPoint_begin(point)); }

TEST_F(TraceCalls, StatisticsFollowEnableDisableResetAndCopy) {
  kext::VFSStats b;
  EXPECT_EQ(statCtl(kext::VFS_STAT_ENABLE | kext::VFS_STAT_DISABLE), 22) << "both at once";
  EXPECT_EQ(kext::vfsStats.enabled, 0u) << "nothing done";

  countOneCall(46);
  EXPECT_EQ(kext::vfsStats.entries[46].calls, 0u) << "disabled: not counted";

  // Enable and copy: enabled, entries zero, a start time.
  ASSERT_EQ(statCtl(kext::VFS_STAT_ENABLE | kext::VFS_STAT_COPY, &b), 0);
  EXPECT_EQ(b.enabled, 1u);
  EXPECT_EQ(b.entries[46].calls, 0u);
  EXPECT_NE(b.startTime, 0u);
  EXPECT_EQ(b.endTime, 0u);

  countOneCall(46);
  countOneCall(46);
  // Copy and reset in one call: the copy comes first.
  ASSERT_EQ(statCtl(kext::VFS_STAT_COPY | kext::VFS_STAT_RESET, &b), 0);
  EXPECT_EQ(b.entries[46].calls, 2u);
  EXPECT_EQ(kext::vfsStats.entries[46].calls, 0u);
  EXPECT_NE(kext::vfsStats.startTime, 0u);

  // A copy that fails resets nothing: the counts and the start stay.
  countOneCall(46);
  const uint64_t started = kext::vfsStats.startTime;
  EXPECT_EQ(statCtl(kext::VFS_STAT_COPY | kext::VFS_STAT_RESET, reinterpret_cast<kext::VFSStats*>(16)), E_FAULT);
  EXPECT_EQ(kext::vfsStats.entries[46].calls, 1u);
  EXPECT_EQ(kext::vfsStats.startTime, started);

  // Too short a buffer: 7, after the disable of the same call took effect.
  EXPECT_EQ(statCtl(kext::VFS_STAT_DISABLE | kext::VFS_STAT_COPY, &b, 787), 7);
  EXPECT_EQ(kext::vfsStats.enabled, 0u);
  EXPECT_NE(kext::vfsStats.endTime, 0u);

  // A reset while disabled clears both times.
  ASSERT_EQ(statCtl(kext::VFS_STAT_RESET), 0);
  EXPECT_EQ(kext::vfsStats.startTime, 0u);
  EXPECT_EQ(kext::vfsStats.endTime, 0u);
}

// Callers of different processes are served by different threads: points
// counted while another caller switches and copies the block out.
TEST_F(TraceCalls, PointsCountedBesideEnableAndCopyLeaveAWholeBlock) {
  std::atomic<bool> stop{false};
  std::thread counter([&] {
    while (!stop.load()) countOneCall(5);
  });
  kext::VFSStats b;
  for (int i = 0; i < 200; i++) {
    ASSERT_EQ(statCtl(kext::VFS_STAT_ENABLE | kext::VFS_STAT_COPY, &b), 0);
    ASSERT_EQ(statCtl(kext::VFS_STAT_DISABLE | kext::VFS_STAT_COPY, &b), 0);
    EXPECT_EQ(b.enabled, 0u);
    EXPECT_GE(b.endTime, b.startTime);
  }
  stop = true;
  counter.join();
  const uint32_t calls = b.entries[5].calls;
  countOneCall(5);
  ASSERT_EQ(statCtl(kext::VFS_STAT_COPY, &b), 0);
  EXPECT_EQ(b.entries[5].calls, calls) << "nothing counted while disabled";
}

TEST_F(TraceCalls, CommandZeroAndHighBitsGoToTheDebugHook) {
  static int hookArg;
  hookArg = -1;
  kext::kxSetDebugHook([](int a) {
    hookArg = a;
    return 33;
  });
  EXPECT_EQ(statCtl(0), 33);
  EXPECT_EQ(hookArg, 0);
  EXPECT_EQ(statCtl(0x35), 33);
  EXPECT_EQ(hookArg, 3);
  EXPECT_EQ(kext::vfsStats.enabled, 1u) << "the low bits were applied as well";
  hookArg = -1;
  EXPECT_EQ(statCtl(kext::VFS_STAT_DISABLE), 0);
  EXPECT_EQ(hookArg, -1);
}

}  // namespace
