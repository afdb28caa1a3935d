// Freeing a block's replicas: at once in a region this node owns, queued
// otherwise, the disks a free passes over, and the helpers and conscripted
// callers a long queue brings.

#include "fs/DeallocPath.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "lockmgr/SharedHashTab.h"
#include "tests/fs/QuietRegionCalls.h"
#include "tests/lockmgr/LockWorld.h"

namespace {

// Drives a DeallocPath over a real region map and region list, with a fake that records what the
// path asks of its surroundings. A test registers regions with an owner, builds an address with
// block() and calls dealloc(), which maps a replica's sector to a region and subblock through the
// fake. A good free then shows up as an entry in `immediate` or as a chunk in that region's queue.
// Counters and queues belong to the fixture, so they carry over between the calls of one test;
// recorded vectors are cleared where a count per call matters.
constexpr uint32_t Me = 0x0A000001;
constexpr uint32_t Other = 0x0A000002;
StripeGroup* const fs1 = reinterpret_cast<StripeGroup*>(0x1000);

class Disks : public AllocDiskTable {
 public:
  int32_t nDisks() const override { return 2; }
  // The array is indexed unchecked, so i must be 0 or 1; a larger index has to be turned away
  // against nDisks() first.
  AllocDiskInfo disk(int32_t i) const override { return {status[i], true, true, i + 1}; }
  int32_t status[2] = {AllocDiskInUse, AllocDiskInUse};
};

class FakeMap : public QuietRegionCalls, public DeallocCalls {
 public:
  bool panicked() override { return false; }
  uint32_t localNode() override { return Me; }
  int32_t dataVersion() override { return 5; }
  const AllocDiskTable& disks() override { return diskTable; }
  uint32_t syncPeriod() override { return 1; }
  void setAccessTime(AllocRegion*, uint32_t, int) override {}
  Errno getSegmentFreeSpace(AllocRegion*, int32_t, AllocRegionFreeSpace*) override { return E_OK; }

  void acquireAllocFlag(int mode) override { flagModes.push_back(mode); }
  void releaseAllocFlag() override {}
  // Region sector / 1000, subblock the rest / 16.
  void sectorToRegion(int, int64_t sector, uint32_t* regNo, uint32_t* subblock) override {
    *regNo = uint32_t(sector / 1000);
    *subblock = uint32_t(sector % 1000 / 16);
  }
  void logFreeOnUnusedDisk(const DiskAddr96& a) override { logged.push_back(a.getDiskNum()); }
  bool hasLog() override { return log; }
  int64_t lastLsn() override { return 500; }
  Errno regionDealloc(AllocRegion* r, const deallocFuncshipElement* e, int n) override {
    EXPECT_EQ(n, 1);
    // Kept as region, disk index, subblock count, first subblock, the order the expectations
    // compare against.
    immediate.push_back({int(r->regNo()), int(e->diskIndex), int(e->nSubblocks), int(e->firstSubblock)});
    return E_OK;
  }
  // The first lookup creates an empty queue. std::map keeps its elements in place as others are
  // added, so the returned pointer stays good.
  DeallocQueue* queueOf(AllocRegion* r) override { return &queues[r->regNo()]; }
  void startHelper() override { helpers++; }
  // Records the flags but drains nothing, so the path's queued count stays up afterwards.
  Errno flushDeallocQueue(int flags) override {
    flushes.push_back(flags);
    return E_OK;
  }
  bool cursorsHoldAccess() override { return true; }
  void checkCursorAccess(uint32_t mask) override { masks.push_back(mask); }

  Disks diskTable;
  bool log = true;
  std::vector<int> flagModes, logged, flushes;
  std::vector<uint32_t> masks;
  std::vector<std::vector<int>> immediate;
  std::map<uint32_t, DeallocQueue> queues;
  int helpers = 0;
};

class DeallocPathTest : public testing::Test {
 protected:
  DeallocPathTest() { table = allocRegionClassInit(); }
  // Runs before the members are destroyed, so the table's objects go while the map and the lock
  // world still exist.
  ~DeallocPathTest() override { deleteTableAndObjects(table); }
  void region(uint32_t regNo, uint32_t owner) {
    AllocRegionInfo i{};
    i.region = regNo;
    i.owner = owner;
    const uint64_t t = 1;
    AllocRegion* r = nullptr;
    ASSERT_EQ(map.initRegion(regNo, map.mgrChangeCount, accMgmt, &t, &i, &r), E_OK);
    map.unlockRegion(r);
  }
  // A block of n subblocks with one replica per (disk, sector).
  static fsDiskAddr block(std::vector<std::pair<int, int64_t>> replicas, int n = 8) {
    fsDiskAddr a;
    // n has to fit in 8 bits: 256 would wrap to 0.
    a.nSubblocks = uint8_t(n);
    // Tests count disks from 0, addresses from 1: {1, 1032} becomes disk number 2, sector 1032.
    for (auto [d, s] : replicas) a.append(DiskAddr96::make(uint32_t(d + 1), uint64_t(s)));
    return a;
  }

  LockWorld world;
  SharedHashTab* table;
  FakeMap fake;
  SGAllocMapRegions map{fs1, 0xA1, 0xB2, 100, &fake};
  DeallocRegionList list{Me};
  // Holds pointers to the three members above, which must stay declared before it.
  DeallocPath path{&map, &list, &fake};
};

TEST_F(DeallocPathTest, ImmediateOrQueued) {
  region(1, Me);
  region(2, Other);
  struct Case {
    const char* name;
    int64_t sector;
    long long lsn;
    int flags;
    bool log;
    bool immediate;
    int64_t chunkLsn;
  } cases[] = {
      {"owned, no log record: at once", 1032, 0, 0, true, true, 0},
      {"owned, flag 2: queued", 1048, 0, DeallocQueueOnly, true, false, 0},
      {"owned, a record: queued", 1064, 300, 0, true, false, 300},
      {"the log's last record", 1080, -1, 0, true, false, 500},
      {"owned elsewhere: queued", 2032, 0, 0, true, false, 0},
  };
  // The rows share one path, so their order matters: each queued block of 8 takes 8 sequence
  // numbers, making highSeq 8, 16, 24 and 32 over the four queued rows.
  int64_t seq = 1;
  int queued = 0;
  for (const Case& k : cases) {
    fake.log = k.log;
    fake.immediate.clear();
    EXPECT_EQ(path.dealloc(block({{0, k.sector}}), k.lsn, k.flags), E_OK) << k.name;
    EXPECT_EQ(fake.immediate.size(), k.immediate ? 1u : 0u) << k.name;
    if (k.immediate) {
      // Sector 1032 is region 1, and its remainder 32 / 16 gives subblock 2.
      EXPECT_EQ(fake.immediate[0], (std::vector<int>{1, 0, 8, 2})) << k.name;
      continue;
    }
    queued++;
    seq += 8;
    EXPECT_EQ(path.q.highSeq, seq - 1) << k.name;
    const DeallocQueue& dq = fake.queues[uint32_t(k.sector / 1000)];
    ASSERT_NE(dq.tail, nullptr) << k.name;
    // Region 1's queue is shared by three rows; the last of them passes -1 and gets the fake's
    // lastLsn(), 500.
    EXPECT_EQ(dq.tail->maxLsn, k.chunkLsn) << k.name;
  }
  EXPECT_EQ(path.stats.immed, 1);
  EXPECT_EQ(path.stats.queued, queued);
  EXPECT_EQ(path.q.qSub, 8 * queued);
  EXPECT_EQ(list.nRegions, 2);
  EXPECT_EQ(list.nRemote, 1);
  // Index 1 is the second row, so this counts on one acquire per dealloc.
  EXPECT_EQ(fake.flagModes[1], 2) << "flag 2 takes the alloc flag in mode 2";
  EXPECT_EQ(fake.masks.size(), 4u) << "no cursor decision with flag 2";
}

TEST_F(DeallocPathTest, DisksAFreePassesOver) {
  region(1, Me);
  struct Case {
    int32_t status;
    bool logged, freed;
  } cases[] = {
      {AllocDiskNotInUse, true, false},       {AllocDiskBeingFormatted, true, false},
      {AllocDiskBeingAdded, true, false},     {AllocDiskBeingDeleted, false, false},
      {AllocDiskBeingDeletedP, false, false}, {AllocDiskRefsBeingRemoved, false, false},
      {AllocDiskReplacement, false, true},
  };
  for (const Case& k : cases) {
    fake.diskTable.status[1] = k.status;
    fake.logged.clear();
    fake.immediate.clear();
    fake.masks.clear();
    EXPECT_EQ(path.dealloc(block({{1, 1032}}), 0, 0), E_OK) << k.status;
    EXPECT_EQ(fake.logged.size(), k.logged ? 1u : 0u) << k.status;
    EXPECT_EQ(fake.immediate.size(), k.freed ? 1u : 0u) << k.status;
    ASSERT_EQ(fake.masks.size(), 1u);
    // The cursor check runs even when the disk is passed over, then with an empty mask; disk index
    // 1 shows as bit 2.
    EXPECT_EQ(fake.masks[0], k.freed ? 1u << 2 : 0u) << k.status;
  }
}

TEST_F(DeallocPathTest, BadAddresses) {
  region(1, Me);
  // A bad disk number: 22, the other replica still freed.
  EXPECT_EQ(path.dealloc(block({{5, 1032}, {0, 1048}}), 0, 0), E_OK) << "the last replica's result";
  EXPECT_EQ(fake.immediate.size(), 1u);
  // With the bad replica last, its error is returned, though the good one before it has already
  // been freed.
  EXPECT_EQ(path.dealloc(block({{0, 1048}, {5, 1032}}), 0, 0), E_INVAL);
  EXPECT_EQ(fake.immediate.size(), 2u);
  fsDiskAddr broken = block({{0, 1032}});
  broken.broken = 1;
  EXPECT_EQ(path.dealloc(broken, 0, 0), E_INVAL);
  EXPECT_EQ(fake.immediate.size(), 2u);
  // A region beyond the map.
  EXPECT_EQ(path.dealloc(block({{0, 500000}}), 0, 0), E_INVAL);
}

TEST_F(DeallocPathTest, LongQueuesStartHelpersAndConscriptTheCaller) {
  region(2, Other);
  // Two blocks of 8 raise this to 4098 and then 4106, but only the second brings in a second
  // remote region, so one helper is expected.
  path.q.qSub = 4090;
  region(3, Other);
  EXPECT_EQ(path.dealloc(block({{0, 2032}}), 0, 0), E_OK);
  EXPECT_EQ(path.dealloc(block({{0, 3032}}), 0, 0), E_OK);
  EXPECT_EQ(fake.helpers, 1) << "above 4095 with two remote regions";
  EXPECT_TRUE(fake.flushes.empty());
  path.q.qSub = 16380;
  // Set by hand because the fake's startHelper() only counts. With 16 running and 16388 subblocks
  // queued, the caller has to flush instead.
  path.q.helpersRunning = 16;
  EXPECT_EQ(path.dealloc(block({{0, 2048}}), 0, 0), E_OK);
  EXPECT_EQ(fake.helpers, 1) << "at most 16";
  EXPECT_EQ(fake.flushes, std::vector<int>{DeallocConscriptFlags});
}

}  // namespace
