// Allocation cursors: kinds and their eight slots, stamps, the order of one
// cursor's searches, the search of the node's regions and queued frees, the
// restricted search, and the answers of the allocation manager.

#include "fs/AllocCursor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "lockmgr/SharedHashTab.h"
#include "tests/fs/QuietRegionCalls.h"
#include "tests/lockmgr/LockWorld.h"
#include "tests/support/Eventually.h"

namespace {

// Drives a cursor table and a region map, both wired to one fake that plays the disks, the
// allocation manager and the queue of frees. A test registers regions with chosen free space,
// opens a cursor, searches for a region or asks the manager, and then checks the region found, the
// cursor's fields and the calls the fake recorded. Cursor calls are made with the map's main mutex
// held, while the fake expects it free whenever a message or a flush goes out. Tests of waiting
// poll under that mutex until the other thread is asleep before they go on.
constexpr uint32_t Me = 0x0A000001;
constexpr uint32_t Other = 0x0A000002;
// The node the fake names in each answer of the manager, whether or not the answer is one to ship.
constexpr uint32_t ShipTo = 0x0A000003;
// No object lies behind this address; it serves as a value to hand to the map and must not be
// dereferenced.
StripeGroup* const fs1 = reinterpret_cast<StripeGroup*>(0x1000);

// Ten disks in use, each in its own failure group i + 1: even ones hold
// data and metadata, odd ones metadata only.
class TenDisks : public AllocDiskTable {
 public:
  int32_t nDisks() const override { return 10; }
  // In order: the state, whether the disk holds data, whether it holds metadata, and its failure
  // group. Disk 3 gives no data, metadata, group 4.
  AllocDiskInfo disk(int32_t i) const override {
    return {AllocDiskInUse, i % 2 == 0, true, i + 1};
  }
};
// A mask has one bit for each group number, so disk 0 in group 1 is bit 1, disk 3 is 1 << 4 = 16,
// and bit 0 stays unused.
uint32_t fgOf(int disk) { return 1u << (disk + 1); }
// The groups of disks 0, 2, 4, 6 and 8, those that hold data.
constexpr uint32_t DataFGs = (1u << 1) | (1u << 3) | (1u << 5) | (1u << 7) | (1u << 9);
// Bits 1 to 10, the groups of all ten disks, as each one holds metadata.
constexpr uint32_t MetaFGs = 0x7FEu;

// One object answers both the map's calls and the cursor table's, so the two see the same version,
// disks and panic state. Tests set its fields to choose answers and read the recorded calls
// afterwards.
class FakeMap : public QuietRegionCalls, public AllocCursorCalls {
 public:
  // The region half.
  bool panicked() override { return panic.load(); }
  uint32_t localNode() override { return Me; }
  int32_t dataVersion() override { return version.load(); }
  const AllocDiskTable& disks() override { return diskTable; }
  uint32_t syncPeriod() override { return 3; }
  void setAccessTime(AllocRegion*, uint32_t, int) override {}
  // A region's segment: freeOn[regNo] whole free subblocks on disk 0.
  Errno getSegmentFreeSpace(AllocRegion* r, int32_t, AllocRegionFreeSpace* f) override {
    // The update reports the region's free subblocks on disk 0 alone, with no fragments. A region
    // without an entry in freeOn counts as having none, since the map's operator[] creates a 0.
    f->max += 1000;
    f->data += 1000;
    f->meta += 1000;
    return f->update(diskTable, 0, true, true, freeOn[r->regNo()], 0);
  }

  // The cursors'.
  uint64_t nextMsgTime() override { return ++clock; }
  // Makes a request for 32 subblocks a whole block, and one for 4 or 8 a fragment.
  int32_t subblocksPerBlock() override { return 32; }
  uint32_t maxAvailFGs(unsigned isData) override { return isData ? DataFGs : MetaFGs; }
  void sendCloseCursor(int32_t id, uint32_t acc) override {
    // The main mutex must not be held while a message is under way, or the other users of the map
    // would stall for as long as it takes.
    EXPECT_FALSE(map->mainHeldByMe());
    closes.push_back({id, int32_t(acc)});
  }
  Errno sendRequestRegion(int32_t count, int32_t id, int32_t disk, int32_t kind, int32_t fragKind,
                          uint32_t mask, uint32_t, int32_t* newId, uint32_t* ship,
                          AllocRegion** region) override {
    EXPECT_FALSE(map->mainHeldByMe()) << "no map mutex across a request";
    // The record's order is count, cursor id, disk, kind, fragment kind, group mask; the expected
    // vectors below follow it. The loop after it keeps the request pending, without the mutex,
    // until a test clears holdRequest.
    requests.push_back({count, id, disk, kind, fragKind, int32_t(mask)});
    while (holdRequest.load()) std::this_thread::yield();
    *newId = answerId;
    *ship = ShipTo;
    *region = nullptr;
    return answer;
  }
  Errno flushDeallocQueue(int flags) override {
    EXPECT_FALSE(map->mainHeldByMe());
    flushes.push_back(flags);
    // The flush frees the queued blocks of the region: its data changes.
    if (flushFrees != nullptr) {
      // The flush is called without the main mutex, and the list and the stamps may be changed
      // only under it.
      map->lockMain();
      // Clearing the stamps offers the region to each cursor again. The older data version marks
      // its figures as not validated, so its masks can't rule it out, and emptying the queue keeps
      // the search from flushing again.
      for (int i = 0; i < AllocCursorCount; i++) flushFrees->setCursorStamp(i, 0);
      flushFrees->dataVersion = version.load() - 1;
      map->addRegionToFreeListM(flushFrees, true);
      deallocHead = nullptr;
      map->unlockMain();
    }
    return flushResult;
  }
  AllocRegion* deallocListHead() override { return deallocHead; }
  // The disk and the group mask are ignored: the test decides through queuedFor whether a region's
  // frees suit the cursor.
  bool isDeallocQueued(AllocRegion* r, int32_t, uint32_t) override { return r == queuedFor; }

  TenDisks diskTable;
  SGAllocMapRegions* map = nullptr;
  // Atomic because tests change these while other threads run inside the fake or the cursor table.
  std::atomic<bool> panic{false}, holdRequest{false};
  // Any value above 0 would serve, as tests step one below it to make a region's figures out of
  // date.
  std::atomic<int32_t> version{5};
  std::map<uint32_t, int32_t> freeOn;
  uint64_t clock = 0;
  std::vector<std::vector<int32_t>> closes, requests;
  std::vector<int> flushes;
  Errno answer = E_OK, flushResult = E_OK;
  int32_t answerId = 0;
  AllocRegion* deallocHead = nullptr;
  AllocRegion* queuedFor = nullptr;
  AllocRegion* flushFrees = nullptr;
};

class AllocCursorTest : public testing::Test {
 protected:
  // The map was built with the fake's address before this body runs; here the fake learns of the
  // map, which closes the circle. No fake call that uses the map may come earlier.
  AllocCursorTest() {
    table = allocRegionClassInit();
    fake.map = &map;
  }
  // The body runs before the members are destroyed, so the regions and their table go while the
  // map still exists.
  ~AllocCursorTest() override { deleteTableAndObjects(table); }

  // A region of this node with figures valid, free data and metadata in
  // the groups of mask, released.
  AllocRegion* owned(uint32_t regNo, uint32_t dataMask, uint32_t metaMask, bool valid = true) {
    // Zeroed first; a mask of 0 then gives 0 free, and any other mask 100, so the amounts and the
    // masks agree.
    AllocRegionInfo i{};
    i.region = regNo;
    i.owner = Me;
    i.freeData = dataMask ? 100 : 0;
    i.freeMeta = metaMask ? 100 : 0;
    i.dataFgMask = dataMask;
    i.metaFgMask = metaMask;
    const uint64_t t = 1;
    AllocRegion* r = nullptr;
    // initRegion hands the region back locked, so it has to be unlocked before a search can take
    // it.
    EXPECT_EQ(map.initRegion(regNo, map.mgrChangeCount, accLocalAlloc, &t, &i, &r), E_OK);
    // One version behind the fake's means that the figures count as not yet computed.
    r->dataVersion = valid ? fake.version.load() : fake.version.load() - 1;
    map.unlockRegion(r);
    // Functions ending in M work on the map's lists and need the main mutex held.
    map.lockMain();
    map.addRegionToFreeListM(r, true);
    map.unlockMain();
    return r;
  }
  // The caller holds the main mutex, and openCursor may give it up while it waits for a slot.
  // Without further arguments it asks for whole blocks with no group mask; disk -1 names no disk.
  AllocCursor* open(int32_t disk, unsigned isData, uint32_t mask = 0, int32_t n = 32) {
    AllocCursor* c = nullptr;
    EXPECT_EQ(cursors.openCursor(0, disk, n, isData, mask, &c), E_OK);
    return c;
  }
  // Takes the main mutex itself, so the caller must not hold it. A waiting thread gives the mutex
  // up as it falls asleep, so a count above 0 seen here means that it really waits.
  bool waitsOn(ThCond& c) {
    map.lockMain();
    const bool w = c.waitCount > 0;
    map.unlockMain();
    return w;
  }

  LockWorld world;
  SharedHashTab* table;
  FakeMap fake;
  // Declared after the fake and before the cursor table, because members are built in this order
  // and each takes the address of those before it.
  SGAllocMapRegions map{fs1, 0xA1, 0xB2, 100, &fake};
  AllocCursorTable cursors{&map, &fake};
};

TEST_F(AllocCursorTest, KindsShareSlotsAndTheNinthWaitsForAClose) {
  map.lockMain();
  // Kind by disk (its group alone, its data or metadata use), by data and
  // by fragments: each of these its own slot.
  struct Case {
    // A disk of 0 or more decides the group mask by itself: the third row passes all bits and
    // still gets the group of disk 2 alone. With disk -1, the given mask is cut down to groups
    // that can hold the kind asked for.
    int32_t disk;
    unsigned isData;
    uint32_t mask;
    int32_t n;
    uint32_t wantMask, wantFrag;
  } cases[] = {
      {0, 1, 0, 32, fgOf(0), 0},         {1, 0, 0, 32, fgOf(1), 0},
      {2, 1, ~0u, 32, fgOf(2), 0},       {-1, 1, 0, 32, DataFGs, 0},
      {-1, 0, 0, 32, MetaFGs, 0},        {-1, 0, 0, 4, MetaFGs, 1},
      {-1, 1, 0, 4, DataFGs, 0},  // data is never a fragment kind: the slot of the fourth
      {-1, 1, fgOf(3), 32, DataFGs, 0},  // a group with no data disk: all data groups
      {-1, 0, fgOf(3), 8, fgOf(3), 1},   {3, 1, 0, 32, fgOf(3), 0},
  };
  std::vector<AllocCursor*> got;
  for (const Case& k : cases) {
    AllocCursor* c = open(k.disk, k.isData, k.mask, k.n);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->fgMask, k.wantMask) << k.disk;
    EXPECT_EQ(c->isFrag, k.wantFrag) << k.disk;
    EXPECT_NE(c->stamp, 0u);
    got.push_back(c);
  }
  // Rows six and seven, counted from 0, come down to the same kind as row three: all data groups,
  // no fragments. They join its cursor, whose user count becomes 3.
  EXPECT_EQ(got[6], got[3]);
  EXPECT_EQ(got[7], got[3]);
  EXPECT_EQ(got[3]->inUse, 3);
  // Ten opens fill eight slots. The opens statistic is 8 as well, so joining a cursor already open
  // isn't counted, and four rows named a disk.
  EXPECT_EQ(cursors.nActiveCursors, 8);
  EXPECT_EQ(cursors.stats.opens, 8);
  EXPECT_EQ(cursors.stats.openDisk, 4);
  EXPECT_EQ(cursors.stats.maxInUse, 3);
  map.unlockMain();

  // A ninth kind waits until a cursor's last user closes it, then takes
  // that (least recently active) slot.
  std::atomic<AllocCursor*> ninth{nullptr};
  std::thread t([&] {
    map.lockMain();
    AllocCursor* c = nullptr;
    EXPECT_EQ(cursors.openCursor(0, 4, 32, 1, 0, &c), E_OK);
    ninth = c;
    map.unlockMain();
  });
  // Closing before the thread sleeps would hand it a free slot without a wait, and openWait would
  // stay 0.
  waitUntil([&] { return waitsOn(cursors.cursorCond); });
  map.lockMain();
  EXPECT_EQ(cursors.stats.openWait, 1);
  cursors.closeCursor(got[3], 1, 0, 1);
  cursors.closeCursor(got[3], 1, 0, 1);
  EXPECT_EQ(ninth.load(), nullptr) << "still one user";
  // This cursor had one user, so the close frees its slot. The waiting thread can take it once the
  // main mutex is released below.
  cursors.closeCursor(got[1], 1, 0, 1);
  map.unlockMain();
  t.join();
  // The slot is reused in place: the old pointer now leads to a cursor of another kind, so a
  // pointer is good only while its holder keeps the cursor open.
  EXPECT_EQ(ninth.load(), got[1]);
  EXPECT_EQ(ninth.load()->disk, 4);
  EXPECT_EQ(cursors.nActiveCursors, 8);
}

TEST_F(AllocCursorTest, AVictimStillKnownToTheManagerIsClosedThere) {
  map.lockMain();
  AllocCursor* c = open(-1, 1);
  // Set by hand as if the manager had answered, which is why the count of accessed cursors has to
  // be raised along with it.
  c->amCursorId = 17;
  c->amAcc = 1;
  cursors.nAccessedCursors = 1;
  cursors.closeCursor(c, 1, 0, 1);
  // The closed cursor holds one slot and disks 0 to 6 take the other seven. Disk 7 needs a victim,
  // and the least recently active slot is the one with id 17.
  for (int d = 0; d < 8; d++) {
    AllocCursor* o = open(d, 1);
    cursors.closeCursor(o, 1, 0, 1);
  }
  map.unlockMain();
  ASSERT_EQ(fake.closes.size(), 1u);
  // The message carries the manager's id and an access value of 0.
  EXPECT_EQ(fake.closes[0], (std::vector<int32_t>{17, 0}));
  EXPECT_EQ(cursors.stats.openClose, 1);
  EXPECT_EQ(cursors.nAccessedCursors, 0);
}

TEST_F(AllocCursorTest, NewStampAfterTheVersionChangedOffersRegionsAgain) {
  AllocRegion* r = owned(1, DataFGs, 0);
  map.lockMain();
  AllocCursor* c = open(-1, 1);
  const uint32_t s = c->stamp;
  AllocRegion* got = nullptr;
  // A search that picks a region marks it with the cursor's stamp and returns it locked.
  ASSERT_EQ(cursors.findLocalRegionForCursor(c, &got, 0), E_OK);
  ASSERT_EQ(got, r);
  EXPECT_EQ(r->allocCursorStamps[c->cId], s);
  map.unlockRegion(r);
  // Stamped: not offered again to the cursor.
  ASSERT_EQ(cursors.findLocalRegionForCursor(c, &got, 0), E_OK);
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(c->amAcc, 1u) << "a search that found nothing needs the manager";
  cursors.closeCursor(c, 1, 0, 1);

  // Same version: the same stamp.
  EXPECT_EQ(open(-1, 1), c);
  EXPECT_EQ(c->stamp, s);
  cursors.closeCursor(c, 1, 0, 1);
  fake.version = 6;
  // The region's figures stay valid under the new version, and it still carries the old stamp, so
  // it can be offered again only because the cursor got a new one.
  r->dataVersion = 6;
  EXPECT_EQ(open(-1, 1), c);
  EXPECT_NE(c->stamp, s);
  EXPECT_EQ(cursors.stats.openReset, 1);
  ASSERT_EQ(cursors.findLocalRegionForCursor(c, &got, 0), E_OK);
  EXPECT_EQ(got, r);
  map.unlockRegion(r);
  cursors.closeCursor(c, 1, 0, 1);
  map.unlockMain();
}

// One more than the largest value is 0, the stamp of a region that no cursor has tried. The wrap
// steps over 0 and 1, so an untouched region can't look as if it had been tried.
TEST_F(AllocCursorTest, StampWrapsPastZeroToTwo) {
  AllocCursor c;
  c.stamp = 0xFFFFFFFFu;
  c.newStamp();
  EXPECT_EQ(c.stamp, 2u);
}

// The cursor is for disk 0, group 1. A region with space in group 3 is ruled out by its mask, but
// the same mask on figures not yet computed proves nothing, so that region has to be offered.
TEST_F(AllocCursorTest, RegionsAvailableByFailureGroupUnlessNotValidated) {
  struct Case {
    const char* name;
    uint32_t dataMask;
    bool valid;
    bool found;
  } cases[] = {
      {"space in the cursor's group", fgOf(0), true, true},
      {"space only in other groups", fgOf(2), true, false},
      {"figures not yet computed", fgOf(2), false, true},
  };
  uint32_t regNo = 10;
  for (const Case& k : cases) {
    AllocRegion* r = owned(regNo++, k.dataMask, 0, k.valid);
    map.lockMain();
    AllocCursor* c = open(0, 1);
    AllocRegion* got = nullptr;
    ASSERT_EQ(cursors.findLocalRegionForCursor(c, &got, 0), E_OK) << k.name;
    EXPECT_EQ(got == r, k.found) << k.name;
    if (got != nullptr) map.unlockRegion(got);
    cursors.closeCursor(c, 1, 1, 1);
    // The next case's region alone on the list.
    map.removeRegionFromOwnedListM(r);
    map.removeRegionFromFreeListM(r);
    map.unlockMain();
  }
}

TEST_F(AllocCursorTest, BestRegionSharesMostGroups) {
  // Regions 1 and 3 share one group each with the cursor and region 2 shares both. It is
  // registered between them, so taking simply the first or the last match would fail.
  owned(1, fgOf(0), 0);
  AllocRegion* both = owned(2, fgOf(0) | fgOf(2), 0);
  owned(3, fgOf(2), 0);
  map.lockMain();
  AllocCursor* c = open(-1, 1, fgOf(0) | fgOf(2));
  ASSERT_EQ(c->fgMask, fgOf(0) | fgOf(2));
  AllocRegion* got = nullptr;
  ASSERT_EQ(cursors.findLocalRegionForCursor(c, &got, 0), E_OK);
  EXPECT_EQ(got, both);
  if (got) map.unlockRegion(got);
  cursors.closeCursor(c, 1, 0, 1);
  map.unlockMain();
}

// The group's search started where the list's first region of the group
// had been: a region taken off the list and deleted after it was passed
// that start (it was not counted in the group) was taken up again, and
// the allocation answered 2.
TEST_F(AllocCursorTest, ASearchNeverStartsAtADeletedRegion) {
  AllocRegion* first = owned(1, fgOf(0), 0);
  // Its figures are out of date, so it is on the free list but not counted in the group.
  AllocRegion* then = owned(2, fgOf(0), 0, false);
  AllocRegion* last = owned(3, fgOf(0), 0);
  map.lockMain();
  // Counted per group, in this order: first, then, last.
  map.rebuildFreeListM();
  ASSERT_EQ(map.freeList.head, first);
  // Group 1 is that of disk 0, and rep is the region where a search of the group starts. Taking
  // that region off the list must move the start on to a region that is still there.
  ASSERT_EQ(map.freeFG[1].rep, first);
  map.removeRegionFromFreeListM(first);
  map.unlockMain();
  // The region after it is deleted.
  AllocRegion* d = nullptr;
  // The region is locked before the main mutex is taken, as finishDeleteRegionM is given a locked
  // region and runs under that mutex.
  ASSERT_EQ(map.lockRegion(then->regNo(), 0, accMgmt, &d), E_OK);
  map.lockMain();
  map.finishDeleteRegionM(d);
  AllocCursor* c = open(-1, 1);
  AllocRegion* got = nullptr;
  EXPECT_EQ(cursors.findRegionForCursor(c, &got), E_OK);
  EXPECT_EQ(got, last);
  if (got != nullptr) map.unlockRegion(got);
  cursors.closeCursor(c, 1, 0, 1);
  map.unlockMain();
}

TEST_F(AllocCursorTest, NothingFreeInTheGroupsAnswersAtOnce) {
  owned(1, fgOf(2), 0);
  map.lockMain();
  AllocCursor* c = open(0, 1);
  AllocRegion* got = nullptr;
  ASSERT_EQ(cursors.findLocalRegionForCursor(c, &got, 0), E_OK);
  EXPECT_EQ(got, nullptr);
  // No listed region has space in group 1, so the search ends without trying any, and immed counts
  // that.
  EXPECT_EQ(cursors.stats.immed, 1);
  cursors.closeCursor(c, 1, 0, 1);
  map.unlockMain();
}

TEST_F(AllocCursorTest, DesperateSearchTakesOwnedRegionsOffTheFreeList) {
  AllocRegion* r = owned(1, fgOf(0), 0);
  map.lockMain();
  map.rebuildFreeListM();
  // The region is still owned by this node but no longer offered on the free list, the one state
  // that tells the two searches apart.
  map.removeRegionFromFreeListM(r);
  AllocCursor* c = open(0, 1);
  AllocRegion* got = nullptr;
  ASSERT_EQ(cursors.findLocalRegionForCursor(c, &got, 0), E_OK);
  EXPECT_EQ(got, nullptr);
  // The last argument asks for the desperate search, which also looks at owned regions off the
  // free list. The plain search before it must not have stamped the region, or this one would pass
  // it over.
  ASSERT_EQ(cursors.findLocalRegionForCursor(c, &got, 1), E_OK);
  EXPECT_EQ(got, r);
  EXPECT_EQ(cursors.stats.despRegsFound, 1);
  if (got) map.unlockRegion(got);
  cursors.closeCursor(c, 1, 0, 1);
  map.unlockMain();
}

// The full search looks at the local regions, flushes if frees for the cursor are queued, and
// looks again. The rows differ in whether the flush happens and whether it succeeds; after an
// error no region is handed out, even though the fake has put it back on the list.
TEST_F(AllocCursorTest, QueuedFreesForTheCursorAreFlushedAndSearchedAgain) {
  struct Case {
    const char* name;
    bool queuedForCursor;
    Errno flushResult;
    Errno want;
    bool found;
    size_t flushes;
  } cases[] = {
      {"no queued frees for the cursor", false, E_OK, E_OK, false, 0},
      {"flushed, then found", true, E_OK, E_OK, true, 1},
      {"the flush's error", true, E_IO, E_IO, false, 1},
  };
  uint32_t regNo = 20;
  for (const Case& k : cases) {
    // Full and off the free list until its frees are applied.
    AllocRegion* r = owned(regNo++, 0, 0);
    map.lockMain();
    map.removeRegionFromFreeListM(r);
    // Says that the frees to come lie in disk 0's group. The figures are set after the region has
    // left the list, so the list itself doesn't offer it.
    r->info.dataFgMask = fgOf(0);
    r->info.freeData = 10;
    map.unlockMain();
    fake.flushes.clear();
    fake.deallocHead = r;
    fake.queuedFor = k.queuedForCursor ? r : nullptr;
    fake.flushFrees = r;
    fake.flushResult = k.flushResult;
    map.lockMain();
    AllocCursor* c = open(0, 1);
    // Stamped so that only a queued free makes it a choice before the flush.
    r->setCursorStamp(c->cId, c->stamp);
    AllocRegion* got = nullptr;
    EXPECT_EQ(cursors.findRegionForCursor(c, &got), k.want) << k.name;
    EXPECT_EQ(got != nullptr, k.found) << k.name;
    ASSERT_EQ(fake.flushes.size(), k.flushes) << k.name;
    if (k.flushes) {
      EXPECT_EQ(fake.flushes[0], 0x20112);
    }
    if (got) map.unlockRegion(got);
    cursors.closeCursor(c, 1, 1, 1);
    map.removeRegionFromOwnedListM(r);
    map.removeRegionFromFreeListM(r);
    map.unlockMain();
  }
}

TEST_F(AllocCursorTest, RestrictedSearchNeedsMoreThanTheRequest) {
  // Both regions start with figures not computed, so the search has to work them out. For a
  // request of 64, a region with exactly 64 free is passed over and the one with 96 is taken.
  AllocRegion* equal = owned(1, fgOf(0), fgOf(0), false);
  AllocRegion* more = owned(2, fgOf(0), fgOf(0), false);
  fake.freeOn[1] = 64;
  fake.freeOn[2] = 96;
  map.lockMain();
  AllocCursor* c = open(0, 1);
  AllocRegion* got = nullptr;
  ASSERT_EQ(cursors.findRegionForRestricted(c, 64, &got), E_OK);
  EXPECT_EQ(got, more);
  EXPECT_TRUE(more->dataValid());
  EXPECT_EQ(equal->allocCursorStamps[c->cId], c->stamp) << "passed over, and stamped";
  if (got) map.unlockRegion(got);
  // Both tried now: nothing left.
  ASSERT_EQ(cursors.findRegionForRestricted(c, 64, &got), E_ALLOC_TOO_HARD);
  EXPECT_EQ(got, nullptr);
  cursors.closeCursor(c, 1, 0, 1);
  map.unlockMain();
}

TEST_F(AllocCursorTest, UsableSpaceCountsFragmentsOnlyOffDataDisks) {
  AllocRegionFreeSpace f;
  ASSERT_EQ(f.init(10), E_OK);
  // Ten free in whole blocks and five in fragments. Data disk 0 can use 10, and disk 1, which
  // holds metadata only, 10 + 5 = 15. Indexes outside the ten disks give 0.
  for (int d = 0; d < 2; d++) f.perDisk[d] = {10, 5};
  EXPECT_EQ(allocUsableFree(fake.diskTable, f, 0), 10);
  EXPECT_EQ(allocUsableFree(fake.diskTable, f, 1), 15);
  EXPECT_EQ(allocUsableFree(fake.diskTable, f, 10), 0);
  EXPECT_EQ(allocUsableFree(fake.diskTable, f, -1), 0);
}

// Errors that make the cursor unknown to the manager forget its id and turn into E_AGAIN, so the
// caller tries again. A refusal keeps the id and lowers slotMax to the regions at hand, and the
// ship node is kept only for a caller that may wait.
TEST_F(AllocCursorTest, ManagerAnswersToARegionRequest) {
  struct Case {
    const char* name;
    Errno answer;
    unsigned mayWait;
    Errno want;
    int32_t wantId;
    uint32_t wantShip;
    uint32_t wantAcc;
    bool lowersSlotMax;
  } cases[] = {
      {"granted", E_OK, 1, E_OK, 42, AllocNoNode, 0, false},
      {"ship", E_ALLOC_SHIP, 1, E_ALLOC_SHIP, 42, ShipTo, 1, true},
      {"ship, remote caller", E_ALLOC_SHIP, 0, E_AGAIN, 42, AllocNoNode, 1, true},
      {"no space", E_NOSPC, 1, E_NOSPC, 42, AllocNoNode, 1, true},
      {"cursor unknown", E_BADF, 1, E_AGAIN, 0, AllocNoNode, 0, false},
      {"not the manager", E_NOT_LEADER, 1, E_AGAIN, 0, AllocNoNode, 0, false},
  };
  AllocRegion* slotted = owned(1, DataFGs, 0);
  for (const Case& k : cases) {
    map.lockMain();
    // One region in the slots, room for four.
    map.slotRegion[0] = slotted;
    map.nOnList = 1;
    // Room for four with one in place makes the request ask for 4 - 1 = 3 regions.
    map.slotMax = 4;
    AllocCursor* c = open(-1, 1);
    fake.answer = k.answer;
    fake.answerId = 42;
    fake.requests.clear();
    AllocRegion* got = nullptr;
    EXPECT_EQ(cursors.requestRegionForCursor(c, k.mayWait, &got), k.want) << k.name;
    EXPECT_EQ(c->amCursorId, k.wantId) << k.name;
    EXPECT_EQ(c->allocShipNode, k.wantShip) << k.name;
    EXPECT_EQ(c->amAcc, k.wantAcc) << k.name;
    // The pending mark has to be gone after each answer, errors too, as later callers wait on it.
    EXPECT_EQ(c->amPend, 0u);
    EXPECT_EQ(cursors.nAccessedCursors, int32_t(k.wantAcc)) << k.name;
    EXPECT_EQ(map.slotMax, k.lowersSlotMax ? 1 : 4) << k.name;
    ASSERT_EQ(fake.requests.size(), 1u);
    // Data kind, four regions beyond those in the slots, no manager id yet.
    EXPECT_EQ(fake.requests[0], (std::vector<int32_t>{3, -1, -1, 1, 1, int32_t(DataFGs)})) << k.name;
    // The next round opens the same kind and gets this slot again. Its id is wiped so that the
    // next request goes out with -1 once more and not with 42.
    c->amCursorId = 0;
    c->amClose = 0;
    cursors.resetCursorAccess(-1, 0);
    cursors.closeCursor(c, 1, 0, 1);
    map.nOnList = 0;
    map.slotRegion[0] = nullptr;
    map.unlockMain();
  }
}

TEST_F(AllocCursorTest, RequestKindsAndCounts) {
  map.lockMain();
  // Set far below zero, and still each request asks for one region, the least a request may ask
  // for.
  map.full = -10;
  AllocCursor* disk = open(3, 0);
  AllocCursor* meta = open(-1, 0, 0, 4);
  AllocRegion* got = nullptr;
  EXPECT_EQ(cursors.requestRegionForCursor(disk, 1, &got), E_OK);
  EXPECT_EQ(cursors.requestRegionForCursor(meta, 1, &got), E_OK);
  map.unlockMain();
  ASSERT_EQ(fake.requests.size(), 2u);
  // A cursor for a disk sends that disk and kind 4; the metadata fragment cursor sends no disk,
  // kind 2 and fragment kind 2. The data cursor of the test before sent kind 1.
  EXPECT_EQ(fake.requests[0], (std::vector<int32_t>{1, -1, 3, 4, 1, int32_t(fgOf(3))}));
  EXPECT_EQ(fake.requests[1], (std::vector<int32_t>{1, -1, -1, 2, 2, int32_t(MetaFGs)}))
      << "at least one region";
}

TEST_F(AllocCursorTest, APendingRequestTurnsARemoteCallerAwayAndWakesALocalOne) {
  map.lockMain();
  AllocCursor* c = open(-1, 1);
  map.unlockMain();
  // Keeps the first request inside the fake, where the main mutex is free and the cursor stays
  // marked as pending.
  fake.holdRequest = true;
  std::thread first([&] {
    map.lockMain();
    AllocRegion* got = nullptr;
    EXPECT_EQ(cursors.requestRegionForCursor(c, 1, &got), E_OK);
    map.unlockMain();
  });
  waitUntil([&] {
    map.lockMain();
    const bool p = c->amPend != 0;
    map.unlockMain();
    return p;
  });
  map.lockMain();
  AllocRegion* got = nullptr;
  // With mayWait 0 the call must answer at once; waiting would hang the test here, since the
  // request is released further down.
  EXPECT_EQ(cursors.requestRegionForCursor(c, 0, &got), E_AGAIN);
  map.unlockMain();
  std::atomic<Errno> local{-1};
  std::thread second([&] {
    map.lockMain();
    AllocRegion* g = nullptr;
    local = cursors.requestRegionForCursor(c, 1, &g);
    map.unlockMain();
  });
  // The request is let go only when the second caller sleeps; otherwise that caller might find
  // nothing pending and send a request of its own.
  waitUntil([&] { return waitsOn(cursors.cursorCond); });
  fake.holdRequest = false;
  first.join();
  second.join();
  EXPECT_EQ(local.load(), E_AGAIN) << "woken: the first answer may serve it";
  EXPECT_EQ(fake.requests.size(), 1u);
}

TEST_F(AllocCursorTest, SearchesOfOneCursorWaitForEachOther) {
  map.lockMain();
  AllocCursor* c = open(-1, 1);
  ASSERT_EQ(cursors.startCursorSearch(c), E_OK);
  map.unlockMain();

  // A second searcher waits for the first to end before asking the manager.
  std::atomic<Errno> waited{-1}, started{-1};
  std::thread second([&] {
    map.lockMain();
    // A second search may start while the first one runs. It is waitForCursorSearch that puts the
    // thread to sleep until the first has ended.
    EXPECT_EQ(cursors.startCursorSearch(c), E_OK);
    waited = cursors.waitForCursorSearch(c);
    cursors.endCursorSearch(c);
    map.unlockMain();
  });
  waitUntil([&] { return waitsOn(c->searchCond); });
  // While one waits, a new search does not start.
  std::thread third([&] {
    map.lockMain();
    started = cursors.startCursorSearch(c);
    map.unlockMain();
  });
  // The limit statistic shows that the third thread is held in startCursorSearch, so both waits
  // are in place before the first search ends.
  waitUntil([&] {
    map.lockMain();
    const bool w = cursors.stats.limit.cur == 1;
    map.unlockMain();
    return w;
  });
  map.lockMain();
  EXPECT_EQ(cursors.stats.waits.cur, 1);
  // The first found a region for the slots meanwhile.
  map.slotChangeCount++;
  cursors.endCursorSearch(c);
  map.unlockMain();
  second.join();
  third.join();
  EXPECT_EQ(waited.load(), E_AGAIN);
  EXPECT_EQ(started.load(), E_AGAIN);
  EXPECT_EQ(cursors.stats.eAgain, 1);
  EXPECT_EQ(cursors.stats.waits.max, 1);
  EXPECT_EQ(cursors.stats.limit.max, 1);
  // The first and second searches were ended by their callers. The third never started, so it has
  // nothing to end, and an extra end would upset the count.
  EXPECT_EQ(c->search, 0);
}

TEST_F(AllocCursorTest, PanicEndsEveryWait) {
  map.lockMain();
  // Fills the eight slots, so the open of a ninth kind below would have to wait.
  for (int d = 0; d < 8; d++) open(d, 1);
  AllocCursor* c = &cursors.cursors[0];
  ASSERT_EQ(cursors.startCursorSearch(c), E_OK);
  c->wait = 1;
  // No other thread exists to wake this one, so each call below must notice the panic instead of
  // sleeping. The wait and amPend marks set by hand bring each call to the point where it would
  // sleep.
  fake.panic = true;
  AllocCursor* got = nullptr;
  EXPECT_EQ(cursors.openCursor(0, 9, 32, 1, 0, &got), E_PANIC);
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(cursors.startCursorSearch(c), E_PANIC);
  c->amPend = 1;
  AllocRegion* r = nullptr;
  EXPECT_EQ(cursors.requestRegionForCursor(c, 1, &r), E_PANIC);
  cursors.closeCursor(c, 1, 0, 1);
  EXPECT_EQ(c->inUse, 1) << "a close that met a pending request under panic changes nothing";
  map.unlockMain();
}

TEST_F(AllocCursorTest, AccessResetsAndShipExpiry) {
  map.lockMain();
  AllocCursor* a = open(0, 1);
  AllocCursor* b = open(2, 1);
  for (AllocCursor* c : {a, b}) {
    c->amCursorId = 5 + c->cId;
    c->amAcc = 1;
    c->amClose = 1;
    c->allocShipNode = ShipTo;
  }
  cursors.nAccessedCursors = 2;
  // Closing b leaves what it knows from the manager in place, so the ship node can outlive the
  // last user.
  cursors.closeCursor(b, 1, 0, 1);
  // A free in a's group: a is reset (open, so not told), b untouched.
  fake.closes.clear();
  // The mask names the groups where space was freed. Cursor a covers group 1 and may find local
  // space again, so its ship node and access mark go; b covers group 3.
  cursors.checkCursorAccess(fgOf(0));
  EXPECT_EQ(a->allocShipNode, AllocNoNode);
  EXPECT_EQ(a->amAcc, 0u);
  EXPECT_EQ(b->allocShipNode, ShipTo);
  EXPECT_TRUE(fake.closes.empty());
  // b's ship node expires only a full period after it was set.
  b->period = 1;
  // With b's period at 1, period 2 is still too early, since the node may have been learned late
  // in period 1; in period 3 a full period has passed.
  cursors.expireShipNodes(2);
  EXPECT_EQ(b->allocShipNode, ShipTo);
  cursors.expireShipNodes(3);
  EXPECT_EQ(b->allocShipNode, AllocNoNode);
  // A new manager forgets every id.
  cursors.resetCursorsAmInfo();
  for (const AllocCursor& c : cursors.cursors) {
    EXPECT_EQ(c.amCursorId, 0);
    EXPECT_EQ(c.amAcc, 0u);
  }
  EXPECT_EQ(cursors.nAccessedCursors, 0);
  map.unlockMain();
}

}  // namespace
