// Local block allocation: the allocation slots' passes, the usable space
// of a disk, replicas apart from those that exist, and the cursor step of
// the two workers with the manager's answers.

#include "fs/AllocLocal.h"

#include "fs/AllocEntry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "classes/basic/Bitmap.h"
#include "lockmgr/SharedHashTab.h"
#include "tests/fs/QuietRegionCalls.h"
#include "tests/lockmgr/LockWorld.h"
#include "tests/support/Eventually.h"

namespace {

constexpr uint32_t Me = 0x0A000001;
StripeGroup* const fs1 = reinterpret_cast<StripeGroup*>(0x1000);

// Disks 0 and 2 in group 1, disk 1 in group 2: data and metadata; disk 3
// metadata only, group 3.
class Disks : public AllocDiskTable {
 public:
  // The count covers indexes 0 to 3, matching the arrays below. Indexes start at 0 here, while the
  // disk numbers inside a DiskAddr96 start at 1.
  int32_t nDisks() const override { return 4; }
  AllocDiskInfo disk(int32_t i) const override {
    static const int32_t fg[4] = {1, 2, 1, 3};
    return {status[i].load(), i != 3, true, fg[i]};
  }
  // Tests change a disk's status between calls. The values are atomic because one test runs the
  // allocator on a second thread.
  std::atomic<int32_t> status[4] = {AllocDiskInUse, AllocDiskInUse, AllocDiskInUse, AllocDiskInUse};
};

// Free space of one region on one disk, counted in subblocks: {3, 0, 16} is nothing unfragmented
// and 16 in fragments on disk 3.
struct Space {
  int32_t disk, unfrag, frag;
};

// One object stands behind the map, the cursor table and the allocator, so all three see the same
// disks and the same region figures. Tests steer it through the public members at the end.
class FakeMap : public QuietRegionCalls, public AllocCursorCalls, public AllocLocalCalls {
 public:
  // The region half.
  bool panicked() override { return false; }
  uint32_t localNode() override { return Me; }
  int32_t dataVersion() override { return 5; }
  const AllocDiskTable& disks() override { return diskTable; }
  uint32_t syncPeriod() override { return 1; }
  void setAccessTime(AllocRegion* r, uint32_t kind, int) override { r->accessTypes |= kind; }
  Errno getSegmentFreeSpace(AllocRegion* r, int32_t, AllocRegionFreeSpace* f) override {
    f->max += 4000;
    f->data += 4000;
    f->meta += 4000;
    // A region number without an entry gets an empty list from operator[], so it reports the
    // totals above but no space on any disk.
    for (const Space& s : space[r->regNo()])
      if (Errno rc = f->update(diskTable, s.disk, s.disk != 3, true, s.unfrag, s.frag)) return rc;
    return E_OK;
  }

  // The cursors'.
  uint64_t nextMsgTime() override { return ++clock; }
  int32_t subblocksPerBlock() override { return 32; }
  // One bit for each failure group number: 0x6 is groups 1 and 2, which have data disks, and 0xE
  // adds group 3 of metadata disk 3. A change to the groups in Disks must be carried over here and
  // to maxAvail.
  uint32_t maxAvailFGs(unsigned isData) override { return isData ? 0x6u : 0xEu; }
  void sendCloseCursor(int32_t, uint32_t) override {}
  // Never hands out a region: it counts the request and returns the answer the test chose. The
  // ship node is filled in whatever that answer is, and matters to the tests that answer
  // E_ALLOC_SHIP.
  Errno sendRequestRegion(int32_t, int32_t, int32_t, int32_t, int32_t, uint32_t, uint32_t, int32_t* id,
                          uint32_t* ship, AllocRegion** r) override {
    requests++;
    *id = 9;
    *ship = 0x0A000003;
    *r = nullptr;
    return answer;
  }
  Errno flushDeallocQueue(int) override { return E_OK; }
  AllocRegion* deallocListHead() override { return nullptr; }
  bool isDeallocQueued(AllocRegion*, int32_t, uint32_t) override { return false; }

  // Local allocation's.
  Errno makeAllocDataValid() override {
    AllocRegionFreeSpace& t = map->slotTotals;
    if (Errno rc = t.init(diskTable.nDisks())) return rc;
    for (int i = 0; i < map->nOnList; i++)
      if (Errno rc = t.addFreeSpace(diskTable, *map->slotRecP[i])) return rc;
    t.setAvailFG(diskTable);
    map->slotTotalsVersion = dataVersion();
    return E_OK;
  }
  AllocMaxAvail maxAvail() override { return {0x6u, 0xEu, 3, 4}; }
  int32_t nAllocDisks(unsigned isData) override { return isData ? 3 : 4; }
  Bitmap* replicaDisks(unsigned) override { return &replicas; }
  const Bitmap* kindDisks(unsigned) override { return &all; }
  // Stands in for the allocation inside a locked region. It does not reduce the region's figures,
  // so the same space can be allocated again by the next call.
  Errno regionAlloc(AllocRegion* r, int32_t disk, int32_t n, DiskAddr96* da, long long* lsn,
                    bool* lockHeld) override {
    // The allocator must have let go of the main mutex by the time it works inside a region,
    // although its callers hold that mutex when they call allocLocal.
    EXPECT_FALSE(map->mainHeldByMe());
    *lockHeld = true;
    // Another thread took the last of a drained region's space.
    if (drained.count(r->regNo())) return E_ALLOC_TOO_HARD;
    // Recorded on success only, so the size of allocs is the number of allocations made, not of
    // attempts.
    allocs.push_back({int(r->regNo()), disk, n});
    *da = DiskAddr96::make(uint32_t(disk + 1), 4096);
    *lsn = 77;
    return E_OK;
  }

  Disks diskTable;
  SGAllocMapRegions* map = nullptr;
  std::map<uint32_t, std::vector<Space>> space;
  uint64_t clock = 0;
  Errno answer = E_NOSPC;
  std::atomic<int> requests{0};
  Bitmap replicas{4, OneBit}, all{4, OneBit};
  // Each entry is {region number, disk index from 0, subblocks}.
  std::vector<std::vector<int>> allocs;
  // Regions whose figures still promise space but in which regionAlloc finds none.
  std::set<uint32_t> drained;
};

class AllocLocalTest : public testing::Test {
 protected:
  // The members are already built when this body runs. The fake gets its map pointer here because
  // the map itself is constructed with the fake's address, so neither can be given the other at
  // construction.
  AllocLocalTest() {
    table = allocRegionClassInit();
    fake.map = &map;
  }
  // The body runs before the members are destroyed, so the table's regions go while the map and
  // the fake still exist.
  ~AllocLocalTest() override { deleteTableAndObjects(table); }

  // A region of this node with the given space, in a slot.
  AllocRegion* slotted(uint32_t regNo, std::vector<Space> s) {
    // The figures must be in place before the region is made and put in a slot, since the map
    // reads them through getSegmentFreeSpace.
    fake.space[regNo] = s;
    AllocRegionInfo i{};
    i.region = regNo;
    i.owner = Me;
    i.freeData = 1;
    i.freeMeta = 1;
    const uint64_t t = 1;
    AllocRegion* r = nullptr;
    EXPECT_EQ(map.initRegion(regNo, map.mgrChangeCount, accLocalAlloc, &t, &i, &r), E_OK);
    map.lockMain();
    EXPECT_EQ(map.addRegionToAllocListM(r, false), E_OK);
    map.unlockMain();
    // initRegion returns the region locked. Without this unlock the allocator would find it busy.
    map.unlockRegion(r);
    return r;
  }
  // Calls allocLocal as it expects, with the main mutex held. The mutex is held again on return,
  // which is why it is unlocked here on success and failure alike. Only the return code is kept.
  Errno local(int32_t disk, int32_t n, unsigned isData = 1, uint32_t kind = accLocalAlloc) {
    map.lockMain();
    DiskAddr96 da;
    long long lsn = 0;
    const Errno rc = alloc.allocLocal(kind, disk, n, isData, &da, &lsn);
    map.unlockMain();
    return rc;
  }

  // Declaration order matters: each member below takes pointers to ones above it, and destruction
  // runs the other way round.
  LockWorld world;
  SharedHashTab* table;
  FakeMap fake;
  SGAllocMapRegions map{fs1, 0xA1, 0xB2, 100, &fake};
  AllocCursorTable cursors{&map, &fake};
  AllocLocal alloc{&map, &cursors, &fake};
};

TEST_F(AllocLocalTest, UsableSpaceOfTheSlots) {
  EXPECT_EQ(local(0, 8), E_ALLOC_TOO_HARD) << "no slots";
  slotted(1, {{0, 32, 0}, {1, 0, 16}, {3, 0, 16}});
  struct Case {
    const char* name;
    int32_t disk, n;
    unsigned isData;
    Errno want;
  } cases[] = {
      {"exactly the usable space", 0, 32, 1, E_OK},
      {"one more", 0, 33, 1, E_ALLOC_TOO_HARD},
      {"fragments on a data disk do not count", 1, 8, 1, E_ALLOC_TOO_HARD},
      {"fragments on a metadata disk do", 3, 16, 0, E_OK},
      {"a disk beyond the summary", 7, 1, 1, E_ALLOC_TOO_HARD},
  };
  // The cases do not affect each other, since the fake leaves the figures unchanged. Disk 0 keeps
  // its 32 subblocks, so 32 fit and 33 do not, and a refused case must never reach regionAlloc.
  for (const Case& k : cases) {
    fake.allocs.clear();
    EXPECT_EQ(local(k.disk, k.n, k.isData), k.want) << k.name;
    EXPECT_EQ(fake.allocs.size(), k.want == E_OK ? 1u : 0u) << k.name;
  }
  // A disk not available for allocation: 223 once a region with room is locked.
  fake.diskTable.status[0] = AllocDiskNotInUse;
  EXPECT_EQ(local(0, 8), E_CONFIGCHANGE);
  EXPECT_TRUE(fake.allocs.empty() || fake.allocs.size() == 1u);
}

TEST_F(AllocLocalTest, ThirdPassWaitsForLockedRegions) {
  AllocRegion* a = slotted(1, {{0, 64, 0}});
  AllocRegion* b = slotted(2, {{0, 64, 0}});
  AllocRegion* la = nullptr;
  AllocRegion* lb = nullptr;
  // Both regions with room are held by this thread, so the allocation cannot finish until one of
  // them is unlocked.
  ASSERT_EQ(map.lockRegion(1, 0, accLocalAlloc, &la), E_OK);
  ASSERT_EQ(map.lockRegion(2, 0, accLocalAlloc, &lb), E_OK);
  std::atomic<Errno> rc{-1};
  std::thread t([&] { rc = local(0, 8); });
  // Passed over twice, then waited for.
  waitUntil([&] { return a->inUse.load() > 0 || b->inUse.load() > 0; });
  // Which region the allocator waits for is not fixed. The test takes a raised inUse as the sign
  // of the waiter and frees that region, so the block must come from it.
  AllocRegion* waited = a->inUse.load() > 0 ? a : b;
  map.unlockRegion(waited);
  t.join();
  EXPECT_EQ(rc.load(), E_OK);
  ASSERT_EQ(fake.allocs.size(), 1u);
  EXPECT_EQ(fake.allocs[0][0], int(waited->regNo()));
  map.unlockRegion(waited == a ? b : a);
}

// The existing replica is on disk 0, in group 1 together with disk 2, while disk 1 is in group 2.
// With space on disks 1 and 2 the choice is therefore 1, and with space on 0 and 2 there is none.
// Once disk 0 is being replaced its group no longer counts, and disk 2 may be used.
TEST_F(AllocLocalTest, ReplicasKeepApartFromExistingOnes) {
  struct Case {
    const char* name;
    std::vector<Space> space;
    int32_t existingStatus;
    Errno want;
    int disk;
  } cases[] = {
      {"another group", {{1, 64, 0}, {2, 64, 0}}, AllocDiskInUse, E_OK, 1},
      {"only in the existing replica's group", {{0, 64, 0}, {2, 64, 0}}, AllocDiskInUse,
       E_ALLOC_TOO_HARD, -1},
      {"the existing replica's disk being replaced", {{0, 64, 0}, {2, 64, 0}}, AllocDiskBeingReplaced,
       E_OK, 2},
  };
  uint32_t regNo = 10;
  for (const Case& k : cases) {
    AllocRegion* r = slotted(regNo++, k.space);
    fake.diskTable.status[0] = k.existingStatus;
    fake.allocs.clear();
    fsDiskAddr existing;
    existing.nSubblocks = 32;
    // Disk number 1 in an address is disk index 0.
    existing.append(DiskAddr96::make(1, 8192));
    DiskAddr96 da;
    long long lsn = 0;
    AllocCursor* c = nullptr;
    // A remote request: no manager, so the lack of a place ends it.
    EXPECT_EQ(alloc.allocLocalReplica(accRemoteAlloc, existing, -1, 32, 1, &da, &lsn, &c), k.want) << k.name;
    if (k.want == E_OK) {
      ASSERT_EQ(fake.allocs.size(), 1u) << k.name;
      EXPECT_EQ(fake.allocs[0][1], k.disk) << k.name;
      EXPECT_EQ(da.getDiskNum(), k.disk + 1) << k.name;
      EXPECT_EQ(lsn, 77);
    } else {
      EXPECT_TRUE(fake.allocs.empty()) << k.name;
    }
    EXPECT_EQ(fake.requests.load(), 0) << "a remote request never asks the manager";
    if (c != nullptr) cursors.closeCursor(c, 1, 0, 0);
    map.lockMain();
    // Takes this case's region out of the slots, so that the next case sees only its own space.
    map.removeRegionFromAllocListM(r, false);
    map.unlockMain();
  }
}

TEST_F(AllocLocalTest, EmptySlotsGoToTheCursorStep) {
  DiskAddr96 da;
  long long lsn = 0;
  AllocCursor* c = nullptr;
  fsDiskAddr none;
  // The -1 names no particular disk. With no slots and no free region the search ends without a
  // place, yet the cursor it opened is handed back and the caller must close it.
  EXPECT_EQ(alloc.allocLocalReplica(accRemoteAlloc, none, -1, 32, 1, &da, &lsn, &c), E_ALLOC_TOO_HARD);
  ASSERT_NE(c, nullptr) << "a cursor opened for the search";
  EXPECT_EQ(c->isData, 1u);
  EXPECT_EQ(c->search, 0) << "the search ended";
  cursors.closeCursor(c, 1, 0, 0);
  EXPECT_EQ(fake.requests.load(), 0);
}

// Region 20 is tried first and refuses, because it is drained. The cursor step then finds region
// 21 on the free list and puts it in a slot, and the next round allocates there. Only that success
// is recorded in allocs.
TEST_F(AllocLocalTest, ARegionFoundAfterTheDisksWereTriedIsTriedInTheNextRound) {
  // The slot's figures show space its segments no longer have; the free
  // list holds a region with space.
  AllocRegion* spent = slotted(20, {{0, 64, 0}, {1, 64, 0}});
  fake.drained.insert(20);
  fake.space[21] = {{0, 64, 0}, {1, 64, 0}};
  AllocRegionInfo i{};
  i.region = 21;
  i.owner = Me;
  i.freeData = 1;
  i.freeMeta = 1;
  const uint64_t t = 1;
  AllocRegion* fresh = nullptr;
  ASSERT_EQ(map.initRegion(21, map.mgrChangeCount, accLocalAlloc, &t, &i, &fresh), E_OK);
  map.lockMain();
  map.addRegionToFreeListM(fresh, true);
  // Builds the totals while region 20 alone is in a slot, so they show space on disks 0 and 1 that
  // regionAlloc will refuse.
  ASSERT_EQ(fake.makeAllocDataValid(), E_OK);
  map.unlockMain();
  map.unlockRegion(fresh);
  DiskAddr96 da;
  long long lsn = 0;
  AllocCursor* c = nullptr;
  fsDiskAddr none;
  EXPECT_EQ(alloc.allocLocalReplica(accRemoteAlloc, none, -1, 32, 1, &da, &lsn, &c), E_OK);
  ASSERT_EQ(fake.allocs.size(), 1u);
  EXPECT_EQ(fake.allocs[0][0], 21) << "allocated in the region the cursor found";
  // The flag shows that the region moved from the free list into a slot.
  EXPECT_TRUE(fresh->flags & RgOnAlloc);
  if (c != nullptr) cursors.closeCursor(c, 1, 0, 0);
  map.lockMain();
  map.removeRegionFromAllocListM(fresh, false);
  map.removeRegionFromAllocListM(spent, false);
  map.unlockMain();
}

TEST_F(AllocLocalTest, RestrictedAllocationAsksTheManagerTwiceThenHasNoSpace) {
  struct Case {
    const char* name;
    uint32_t kind;
    Errno answer;
    Errno want;
    int requests;
  } cases[] = {
      {"local: two no-space answers, then 28", accLocalAlloc, E_NOSPC, E_NOSPC, 2},
      {"remote: never asks", accRemoteAlloc, E_NOSPC, E_ALLOC_TOO_HARD, 0},
      {"ship", accLocalAlloc, E_ALLOC_SHIP, E_ALLOC_SHIP, 1},
  };
  for (const Case& k : cases) {
    fake.requests = 0;
    fake.answer = k.answer;
    DiskAddr96 da;
    long long lsn = 0;
    AllocCursor* c = nullptr;
    EXPECT_EQ(alloc.allocLocalRestricted(k.kind, 1, 32, 1, &da, &lsn, &c), k.want) << k.name;
    EXPECT_EQ(fake.requests.load(), k.requests) << k.name;
    // The cursor comes back on every outcome here, failures included, and stays open until the
    // caller closes it.
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->disk, 1);
    map.lockMain();
    // Clears what this search left in the cursor table, so the next case starts afresh and its
    // count of requests is its own.
    cursors.resetCursorAccess(-1, 0);
    cursors.closeCursor(c, 1, 0, 1);
    map.unlockMain();
  }
}

// The map's alloc flag and shipping, as the entry points see them.
class FakeEntry : public AllocEntryCalls {
 public:
  // Acquire and release only count, so 0 after a call means each acquire was matched, and 1 inside
  // allocShip means the flag is held once while shipping.
  void acquireAllocFlagShared() override { flag++; }
  void releaseAllocFlag() override { flag--; }
  Errno allocShip(AllocCursor* c, const fsDiskAddr&, bool, int32_t, int32_t, unsigned, DiskAddr96* da,
                  long long*) override {
    EXPECT_EQ(flag, 1);
    shippedTo.push_back(c->allocShipNode);
    // Answers are used up in order, and once the list is empty every shipment succeeds.
    const Errno rc = answers.empty() ? E_OK : answers.front();
    if (!answers.empty()) answers.erase(answers.begin());
    if (rc == E_OK) *da = DiskAddr96::make(2, 8192);
    return rc;
  }
  int flag = 0;
  std::vector<Errno> answers;
  std::vector<uint32_t> shippedTo;
};

TEST_F(AllocLocalTest, EntryPointsCheckTheDiskAndShip) {
  FakeEntry calls;
  AllocEntry entry(&alloc, &calls);
  fsDiskAddr none;
  DiskAddr96 da;
  long long lsn = 0;
  // Disk 7 is beyond the table. For a replica -1 would mean any disk, but a restricted allocation
  // must name one, so there -1 is refused as well.
  EXPECT_EQ(entry.allocReplica(none, 7, 32, 1, &da, &lsn), E_NXIO);
  EXPECT_EQ(entry.allocRestricted(-1, 32, 1, &da, &lsn), E_NXIO);
  fake.diskTable.status[1] = AllocDiskNotInUse;
  EXPECT_EQ(entry.allocReplica(none, 1, 32, 1, &da, &lsn), E_CONFIGCHANGE);
  EXPECT_EQ(entry.allocRestricted(1, 32, 1, &da, &lsn), E_CONFIGCHANGE);
  // The two failed replica calls: disk 7 and the unavailable disk 1.
  EXPECT_EQ(entry.stats.replica.errors, 2);
  EXPECT_EQ(fake.requests.load(), 0);
  EXPECT_EQ(calls.flag, 0);

  // The manager names another node: shipped, again after shipping found a
  // region here.
  fake.answer = E_ALLOC_SHIP;
  // E_AGAIN from the first shipment makes the entry point start over. The manager names the same
  // node again and the second shipment succeeds, hence two entries in shippedTo.
  calls.answers = {E_AGAIN, E_OK};
  EXPECT_EQ(entry.allocReplica(none, -1, 32, 1, &da, &lsn), E_OK);
  EXPECT_EQ(da.getDiskNum(), 2);
  EXPECT_EQ(calls.shippedTo, (std::vector<uint32_t>{0x0A000003, 0x0A000003}));
  EXPECT_EQ(cursors.nActiveCursors, 0) << "the cursor closed";
  EXPECT_EQ(calls.flag, 0);

  // A restricted block on a metadata disk is a metadata block.
  slotted(1, {{3, 64, 0}});
  // The caller passes isData as 1, but disk 3 holds no data, so the call is counted under kind 0.
  EXPECT_EQ(entry.allocRestricted(3, 8, 1, &da, &lsn), E_OK);
  EXPECT_EQ(alloc.stats.kind[0].calls, 1);
  EXPECT_EQ(alloc.stats.kind[1].calls, 0);
  EXPECT_EQ(entry.stats.restricted.calls, 3);
  // Refused calls count too: 32 for disk -1, 32 for the unavailable disk 1 and 8 for disk 3 make
  // 72.
  EXPECT_EQ(entry.stats.restricted.subblocks, 72);
}

// Another node's request is served here or refused: where the manager
// names another node for it, it is never passed on.
TEST_F(AllocLocalTest, ARequestServedForAnotherNodeIsNeverShippedOn) {
  FakeEntry calls;
  AllocEntry entry(&alloc, &calls);
  fsDiskAddr none;
  fake.answer = E_ALLOC_SHIP;
  for (const bool replica : {true, false}) {
    SCOPED_TRACE(replica ? "replica" : "restricted");
    DiskAddr96 da;
    long long lsn = 0;
    // The ship answer goes back to the requester as the result. A shipment would have returned
    // E_OK, as the fake has no answers queued, so the code alone would show it.
    EXPECT_EQ(entry.allocForRemote(replica, none, 1, 32, 1, &da, &lsn), E_ALLOC_SHIP);
    EXPECT_TRUE(calls.shippedTo.empty());
    EXPECT_EQ(calls.flag, 0);
    EXPECT_EQ(cursors.nActiveCursors, 0) << "the cursor closed";
  }
  EXPECT_GT(fake.requests.load(), 0) << "the manager asked, which named another node";
  map.lockMain();
  // Clears what the refused searches left in the cursor table before a region with room is added.
  cursors.resetCursorAccess(-1, 0);
  map.unlockMain();
  slotted(1, {{1, 64, 0}});
  DiskAddr96 da;
  long long lsn = 0;
  // With 64 subblocks on disk 1 in a slot, the same kind of request is now served here, although
  // the manager's answer is still to ship.
  EXPECT_EQ(entry.allocForRemote(true, none, 1, 32, 1, &da, &lsn), E_OK);
  ASSERT_FALSE(fake.allocs.empty());
  EXPECT_EQ(fake.allocs.back(), (std::vector<int>{1, 1, 32})) << "region 1, disk 1";
  EXPECT_TRUE(calls.shippedTo.empty());
  EXPECT_EQ(cursors.nActiveCursors, 0) << "the cursor closed";
}

}  // namespace
