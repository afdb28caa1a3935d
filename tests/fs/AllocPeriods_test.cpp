// Sync periods of a block allocation map on a clock the test moves, the
// access bookkeeping of regions, the free-space statistics and the online
// check's hooks.

#include "fs/AllocPeriods.h"

#include <gtest/gtest.h>

#include <vector>

#include "lockmgr/SharedHashTab.h"
#include "tests/fs/QuietRegionCalls.h"
#include "tests/lockmgr/LockWorld.h"

namespace {

constexpr uint32_t Me = 0x0A000001;
constexpr uint32_t Other = 0x0A000002;
// A made-up address that serves as an identity, compared in the check callback. Nothing lies
// behind it, so code reached from these tests must not follow it.
StripeGroup* const fs1 = reinterpret_cast<StripeGroup*>(0x1000);

class OneDisk : public AllocDiskTable {
 public:
  int32_t nDisks() const override { return 1; }
  AllocDiskInfo disk(int32_t) const override { return {AllocDiskInUse, true, true, 1}; }
};

// One object answers the callbacks of the map, the cursors and the periods. Period and access
// calls are passed on to the real AllocPeriods, so the map and the periods work from the same
// counter; flushes are recorded and can be made to fail.
class FakeMap : public QuietRegionCalls, public AllocCursorCalls, public AllocSyncCalls {
 public:
  bool panicked() override { return false; }
  uint32_t localNode() override { return Me; }
  int32_t dataVersion() override { return 5; }
  const AllocDiskTable& disks() override { return diskTable; }
  uint32_t syncPeriod() override { return periods->syncPeriod; }
  void setAccessTime(AllocRegion* r, uint32_t kind, int mainHeld) override {
    periods->setAccessTime(r, kind, mainHeld);
  }
  Errno getSegmentFreeSpace(AllocRegion*, int32_t, AllocRegionFreeSpace*) override { return E_OK; }

  uint64_t nextMsgTime() override { return periods->nextMsgTime(); }
  int32_t subblocksPerBlock() override { return 32; }
  uint32_t maxAvailFGs(unsigned) override { return 2; }
  void sendCloseCursor(int32_t, uint32_t) override {}
  Errno sendRequestRegion(int32_t, int32_t, int32_t, int32_t, int32_t, uint32_t, uint32_t, int32_t*, uint32_t*,
                          AllocRegion** r) override {
    *r = nullptr;
    return E_NOSPC;
  }
  AllocRegion* deallocListHead() override { return nullptr; }
  bool isDeallocQueued(AllocRegion*, int32_t, uint32_t) override { return false; }

  long now() override { return clock; }
  void acquireAllocFlagM() override {
    EXPECT_TRUE(map->mainHeldByMe());
    flagHeld++;
  }
  void releaseAllocFlagM() override { flagHeld--; }
  Errno flushDeallocQueue(int flags) override {
    // The flag is taken under the main lock, but that lock has to be released again before this
    // call, so during the flush only the flag is held.
    EXPECT_FALSE(map->mainHeldByMe());
    EXPECT_EQ(flagHeld, 1) << "the flag is kept across the flushes";
    flushes.push_back(flags);
    return flushError;
  }
  Errno revalidateOwnedList() override { return revalidateError; }
  Errno flushChangedList(int force) override {
    changedFlushes.push_back(force);
    return E_OK;
  }
  void reduceDeltaList() override { deltaReduces++; }
  // A toy layout of 100 sectors a region, the same for any disk: sector 950 is region 9, subblock
  // 50.
  void sectorToRegion(int, int64_t sector, uint32_t* regNo, int32_t* subblock) override {
    *regNo = uint32_t(sector / 100);
    *subblock = int32_t(sector % 100);
  }

  OneDisk diskTable;
  SGAllocMapRegions* map = nullptr;
  AllocPeriods* periods = nullptr;
  long clock = 1000;
  int flagHeld = 0, deltaReduces = 0;
  std::vector<int> flushes, changedFlushes;
  Errno flushError = E_OK, revalidateError = E_OK;
};

// The check's callback: what it was called with.
std::vector<std::vector<int>> checkCalls;
// The callback is a plain function with no context argument, hence the global list, which the
// fixture empties for each test. It returns E_IO so that the caller's result shows whether it ran.
Errno checkRtn(uint32_t node, StripeGroup* sg, int disk, int regNo, int subblock, int n) {
  checkCalls.push_back({int(node == Other), int(sg == fs1), disk, regNo, subblock, n});
  return E_IO;
}

class AllocPeriodsTest : public testing::Test {
 protected:
  AllocPeriodsTest() {
    AllocPeriods::classInit();
    table = allocRegionClassInit();
    // The fake gets its pointers only after the members are built; they are null while map,
    // cursors and periods are constructed, so those constructors must not reach the functions that
    // use them.
    fake.map = &map;
    fake.periods = &periods;
    checkCalls.clear();
  }
  // Runs before the members are destroyed, so the table and its regions go while the map and the
  // lock world still stand.
  ~AllocPeriodsTest() override { deleteTableAndObjects(table); }

  AllocRegion* region(uint32_t regNo, uint32_t owner) {
    AllocRegionInfo i{};
    i.region = regNo;
    i.owner = owner;
    const uint64_t t = 1;
    AllocRegion* r = nullptr;
    EXPECT_EQ(map.initRegion(regNo, map.mgrChangeCount, accMgmt, &t, &i, &r), E_OK);
    map.unlockRegion(r);
    return r;
  }

  LockWorld world;
  SharedHashTab* table;
  FakeMap fake;
  SGAllocMapRegions map{fs1, 0xA1, 0xB2, 100, &fake};
  AllocCursorTable cursors{&map, &fake};
  AllocPeriods periods{&map, &cursors, &fake, fs1};
};

TEST_F(AllocPeriodsTest, PeriodsOfAtLeastSixtySeconds) {
  // The clock starts at 1000. Flag 0x1000 marks a sync as periodic, and such a sync is skipped
  // until 60 seconds have passed since the period began. The others run regardless, yet open a new
  // period only on the same condition: 1119 is 59 seconds after 1060, and 1120 is 60.
  struct Step {
    long at;
    int flags;
    bool runs;
    uint32_t period;
  } steps[] = {
      {1030, 0x1000, false, 1},  // periodic, no period over: nothing
      {1060, 0x1000, true, 2},
      {1090, 0x1000, false, 2},  // thirty seconds on: nothing
      {1100, 0x1212, false, 2},
      {1119, 0x212, true, 2},    // not periodic: runs, no new period
      {1120, 0x12, true, 3},
  };
  size_t flushes = 0;
  for (const Step& s : steps) {
    fake.clock = s.at;
    EXPECT_EQ(periods.sync(s.flags), E_OK) << s.at;
    if (s.runs) flushes++;
    ASSERT_EQ(fake.flushes.size(), flushes) << s.at;
    if (s.runs) {
      EXPECT_EQ(fake.flushes.back(), s.flags) << s.at;
    }
    EXPECT_EQ(periods.syncPeriod, s.period) << s.at;
    EXPECT_EQ(fake.flagHeld, 0);
  }
  EXPECT_EQ(fake.deltaReduces, 1) << "only the periodic sync trims the delta records";
  // Flag 0x200 is handed on as the force argument; the entries come from the syncs at 1060, 1119
  // and 1120.
  EXPECT_EQ(fake.changedFlushes, (std::vector<int>{0, 0x200, 0}));
  EXPECT_EQ(periods.syncsSkipped, 3);
  // The history moves on with each sync that runs, three times here, while the period number rose
  // only twice: the sync at 1119 took an entry too.
  EXPECT_EQ(periods.historyIndex, 3);
  EXPECT_EQ(periods.history[3].periodStart, 1120);
}

TEST_F(AllocPeriodsTest, SyncResultIsTheFirstFailure) {
  fake.flushError = E_IO;
  fake.revalidateError = E_NOMEM;
  // Without flag 0x1000 the sync runs although the clock stands still. Two steps fail and the
  // earlier error is returned; once the flush succeeds, the other one comes through.
  EXPECT_EQ(periods.sync(0x12), E_IO);
  fake.flushError = E_OK;
  EXPECT_EQ(periods.sync(0x12), E_NOMEM);
  EXPECT_EQ(fake.changedFlushes.size(), 2u) << "every step runs";
}

TEST_F(AllocPeriodsTest, SyncRestoresTheSlotLimitAndEndsOldShipping) {
  map.slotMax = 1;
  map.lockMain();
  AllocCursor* c = nullptr;
  ASSERT_EQ(cursors.openCursor(0, -1, 32, 1, 0, &c), E_OK);
  c->amAcc = 1;
  cursors.nAccessedCursors = 1;
  c->allocShipNode = Other;
  // Shipping is set in period 1. The sync at 1060 opens period 2 and leaves it alone, as it is one
  // period old; the sync at 1120 opens period 3 and ends it.
  c->period = periods.syncPeriod;
  map.unlockMain();
  fake.clock = 1060;
  ASSERT_EQ(periods.sync(0x12), E_OK);
  EXPECT_EQ(map.slotMax, 4);
  EXPECT_EQ(c->allocShipNode, Other) << "set in the period before";
  fake.clock = 1120;
  ASSERT_EQ(periods.sync(0x12), E_OK);
  EXPECT_EQ(c->allocShipNode, AllocNoNode);
}

TEST_F(AllocPeriodsTest, AccessesPerPeriod) {
  AllocRegion* a = region(1, Me);
  AllocRegion* b = region(2, Me);
  AllocRegion* remote = region(3, Other);
  const AllocRegionHistory& h = periods.history[0];
  const int32_t owned0 = periods.ownedAct;
  // Remote then local use in one period: not remote-only at the end.
  periods.setAccessTime(a, accRemoteAlloc, 0);
  EXPECT_EQ(h.nRemoteOnly, 1);
  periods.setAccessTime(a, accLocalAlloc, 0);
  EXPECT_EQ(h.nRemoteOnly, 0);
  periods.setAccessTime(a, accLocalDealloc, 0);
  EXPECT_EQ(h.nLocal, 1) << "counted once a period";
  periods.setAccessTime(remote, accLocalDealloc, 0);
  periods.setAccessTime(b, accLocalDealloc, 0);
  periods.setAccessTime(b, accExternal, 0);
  periods.setAccessTime(remote, accRemoteDealloc, 0);
  EXPECT_EQ(h.nLocalAlloc, 1);
  // Only b counts here: a was freed after its allocation in the same period, and a region's local
  // use is entered once, under the kind that came first.
  EXPECT_EQ(h.nLocalFreeOwned, 1);
  EXPECT_EQ(h.nLocalFreeNotOwned, 1);
  EXPECT_EQ(h.nExternal, 1);
  EXPECT_EQ(h.nRemoteUsed, 2);
  EXPECT_EQ(h.nRemoteFree, 1);
  EXPECT_EQ(h.nRemoteOnly, 0);
  EXPECT_EQ(periods.ownedAct - owned0, 6);
  EXPECT_EQ(b->accessTypes & (accLocalDealloc | accExternal), accLocalDealloc | accExternal);
  EXPECT_GT(b->active, a->active);
  // Most recently used first.
  EXPECT_EQ(map.ownedList.head, b);
  periods.setAccessTime(a, accLocalAlloc, 0);
  EXPECT_EQ(map.ownedList.head, a);
  EXPECT_EQ(map.remoteList.head, remote);
  // A new period counts afresh.
  fake.clock = 1060;
  ASSERT_EQ(periods.sync(0x1000), E_OK);
  EXPECT_EQ(periods.history[0].nUsed, periods.ownedAct2);
  periods.setAccessTime(a, accLocalAlloc, 0);
  EXPECT_EQ(periods.history[1].nLocal, 1);
}

TEST_F(AllocPeriodsTest, FreeSpaceStatisticsAndTheirLocalChanges) {
  AllocRegion* r = region(1, Me);
  periods.setStatCounters(1000, 500, 40);
  periods.updateStatCounters(r, -32, -8);
  // A change without a region goes into the node's total only, which becomes -32 - 1 = -33, while
  // the region keeps -32.
  periods.updateStatCounters(nullptr, -1, 0);
  int64_t d = 0, m = 0;
  int32_t i = 0;
  periods.getStatCounters(&d, &m, &i);
  EXPECT_EQ(d, 1000) << "the manager's figures, without this node's changes";
  EXPECT_EQ(m, 500);
  EXPECT_EQ(i, 40);
  EXPECT_EQ(periods.freeDataLocal, -33);
  int64_t rd = 1, rm = 1;
  // The region's changes are added to what the arguments hold, 1 - 32 = -31 and 1 - 8 = -7, and
  // then cleared in the region; the node's total is not touched.
  periods.resetRegionStatCounters(r, &rd, &rm);
  EXPECT_EQ(rd, -31);
  EXPECT_EQ(rm, -7);
  EXPECT_EQ(r->localDataDelta, 0);
  // Reported: nothing changed or deleted is waiting, the local changes go.
  map.lockMain();
  // While a region waits on the changed list, its changes are not yet reported, so the local total
  // has to survive the sync. It is zeroed by the sync that finds the list empty.
  map.addRegionToChangedListM(r);
  map.unlockMain();
  ASSERT_EQ(periods.sync(0x12), E_OK);
  EXPECT_EQ(periods.freeDataLocal, -33) << "a changed region not yet reported";
  map.lockMain();
  map.removeRegionFromChangedListM(r);
  map.unlockMain();
  ASSERT_EQ(periods.sync(0x12), E_OK);
  EXPECT_EQ(periods.freeDataLocal, 0);
  EXPECT_EQ(periods.freeMetaLocal, 0);
}

TEST_F(AllocPeriodsTest, CheckCallbackOnlyInsideTheWindow) {
  EXPECT_EQ(periods.callNotifyRtn(0, 750, 4), E_OK) << "no check";
  // The window is regions 5 to 9, both included. At 100 sectors a region, 450 is region 4 and 1000
  // is region 10, so neither calls; 500 and 950 lie in the first and last regions that do.
  periods.allocMapCheckBegin(Other, 5, 9, checkRtn);
  struct Case {
    int64_t sector;
    Errno want;
  } cases[] = {{450, E_OK}, {500, E_IO}, {950, E_IO}, {1000, E_OK}};
  for (const Case& k : cases) EXPECT_EQ(periods.callNotifyRtn(2, k.sector, 4), k.want) << k.sector;
  ASSERT_EQ(checkCalls.size(), 2u);
  // The first two values are 1 when the node and the file system arrive as registered; then come
  // disk, region, subblock and count.
  EXPECT_EQ(checkCalls[0], (std::vector<int>{1, 1, 2, 5, 0, 4}));
  EXPECT_EQ(checkCalls[1], (std::vector<int>{1, 1, 2, 9, 50, 4}));
  periods.allocMapCheckEnd();
  // Sector 700 is in region 7, inside the old window, so only the end of the check can keep the
  // callback from running.
  EXPECT_EQ(periods.callNotifyRtn(2, 700, 4), E_OK);
  EXPECT_EQ(checkCalls.size(), 2u);
  EXPECT_EQ(periods.checkNode, AllocNoNode);
}

}  // namespace
