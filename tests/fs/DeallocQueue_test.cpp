// A region's queue of frees, the list of regions that have such frees, and
// the free list of per-disk delta records with its trimming.

#include "fs/DeallocQueue.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "fs/AllocRegionFreeSpace.h"
#include "tests/support/DumpCapture.h"

namespace {

constexpr uint32_t Me = 0x0A000001;

// Disk 0 in use in group 1, disk 1 in use in group 2, disk 2 NotInUse in
// group 3.
class ThreeDisks : public AllocDiskTable {
 public:
  int32_t nDisks() const override { return 3; }
  AllocDiskInfo disk(int32_t i) const override {
    static const AllocDiskInfo d[3] = {{AllocDiskInUse, true, true, 1},
                                       {AllocDiskInUse, true, true, 2},
                                       {AllocDiskNotInUse, true, true, 3}};
    return d[i];
  }
};

TEST(DeallocQueue, ChunksOfSixtyFourWithTheirSequenceAndHighestLsn) {
  DeallocQueue q;
  const int64_t lsns[] = {9, 4, 12};
  for (int i = 0; i < 3; i++)
    ASSERT_EQ(q.pushQueueElem({0, 2, uint32_t(i)}, 100 + i, lsns[i]), E_OK);
  ASSERT_NE(q.head, nullptr);
  EXPECT_EQ(q.head->maxLsn, 12);
  EXPECT_EQ(q.head->seqNum, 100);
  for (int i = 3; i < 64; i++) ASSERT_EQ(q.pushQueueElem({1, 1, uint32_t(i)}, 100 + i, 1), E_OK);
  EXPECT_EQ(q.head, q.tail) << "64 elements fit one chunk";
  // The 65th opens a second chunk that starts at its sequence number.
  ASSERT_EQ(q.pushQueueElem({0, 3, 65}, 777, 5), E_OK);
  ASSERT_NE(q.head->next, nullptr);
  EXPECT_EQ(q.tail, q.head->next);
  EXPECT_EQ(q.tail->seqNum, 777);
  EXPECT_EQ(q.tail->count, 1);
  EXPECT_EQ(q.tail->maxLsn, 5);
  EXPECT_EQ(q.head->count, 64);
  EXPECT_EQ(q.head->subblocks, 3 * 2 + 61);
  EXPECT_EQ(q.subblocks, 3 * 2 + 61 + 3);
  const std::string out = captureDump([&] { q.display(); });
  EXPECT_NE(out.find("      count 64 subblocks 67 maxLsn 0xC seqNum 100\n"), std::string::npos) << out;
  EXPECT_NE(out.find("      count 1 subblocks 3 maxLsn 0x5 seqNum 777\n"), std::string::npos) << out;
  int64_t elems = 0, subs = 0;
  q.clear(&elems, &subs);
  EXPECT_EQ(elems, 65);
  EXPECT_EQ(subs, 70);
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.subblocks, 0);
}

TEST(DeallocQueue, QueuedForADiskOrForAGroupOfDisksInUse) {
  ThreeDisks disks;
  DeallocQueueEntry c;
  c.elems[0] = {1, 1, 0};
  c.elems[1] = {2, 1, 0};
  c.elems[2] = {0, 1, 0};  // past count: not queued
  c.count = 2;
  struct Case {
    int32_t disk;
    uint32_t mask;
    bool queued;
  } cases[] = {
      {1, 0, true},   {2, 0, true},   {0, 0xFFFFFFFF, false},
      // Any disk in a group of the mask, but only disks in use count.
      {-1, 1u << 2, true}, {-1, 1u << 3, false}, {-1, 1u << 1, false},
  };
  for (const Case& k : cases)
    EXPECT_EQ(c.isDeallocQueued(disks, k.disk, k.mask), k.queued) << k.disk << " " << k.mask;
  // An element not applied (disk index all ones) is never looked up.
  c.elems[0].diskIndex = 0xFFFFFFFF;
  EXPECT_FALSE(c.isDeallocQueued(disks, -1, 0xFFFFFFFF));
}

TEST(DeallocRegionList, OwnersCountedAndLinksChecked) {
  std::vector<std::unique_ptr<AllocRegion>> rs;
  const uint32_t owners[] = {Me, 0x0A000002, 0xFFFFFFFF};
  for (uint32_t o : owners) {
    rs.push_back(std::make_unique<AllocRegion>());
    rs.back()->info.owner = o;
  }
  DeallocRegionList l(Me);
  EXPECT_FALSE(l.verifyRegionOnList(rs[0].get())) << "an empty list holds nothing";
  for (auto& r : rs) l.enqueue(r.get());
  EXPECT_EQ(l.head, rs[0].get());
  EXPECT_EQ(l.tail, rs[2].get());
  EXPECT_EQ(l.nRegions, 3);
  EXPECT_EQ(l.nRemote, 1);
  EXPECT_EQ(l.nUnknown, 1);
  EXPECT_TRUE(l.verifyRegionOnList(rs[1].get()));
  const int32_t before = l.changeCount;
  l.requeue(rs[2].get());
  EXPECT_EQ(l.changeCount, before);
  EXPECT_EQ(l.tail, rs[2].get());
  l.dequeue(rs[1].get());
  EXPECT_EQ(l.nRemote, 0);
  EXPECT_FALSE(l.verifyRegionOnList(rs[1].get()));
  l.dequeue(rs[0].get());
  l.dequeue(rs[2].get());
  EXPECT_EQ(l.head, nullptr);
  EXPECT_EQ(l.tail, nullptr);
  EXPECT_EQ(l.nRegions, 0);
  EXPECT_EQ(l.nUnknown, 0);
  const std::string out = captureDump([&] { l.display("deallocList", 0); });
  EXPECT_NE(out.find("  deallocList: nRegions 0 nRemote 0 nUnknown 0 changeCount 6\n"),
            std::string::npos)
      << out;
}

TEST(DeltaPerDiskList, ReduceTrimsToTheRecentMaximaAndShiftsThem) {
  DeltaPerDiskList l;
  std::vector<DeltaPerDisk*> got;
  for (int i = 0; i < 10; i++) got.push_back(l.get(4));
  for (DeltaPerDisk* d : got) ASSERT_NE(d, nullptr);
  EXPECT_EQ(l.nAct, 10);
  for (DeltaPerDisk* d : got) l.put(d);
  EXPECT_EQ(l.nFree, 10);
  l.max = 4;
  l.prevMax1 = 2;
  l.prevMax2 = 6;
  l.nAct = 3;
  l.reduce();
  EXPECT_EQ(l.nFree, 6);
  EXPECT_EQ(l.nFreed, 4);
  EXPECT_EQ(l.prevMax2, (2 + 6) / 2);
  EXPECT_EQ(l.prevMax1, 4);
  EXPECT_EQ(l.max, 3);
  EXPECT_EQ(l.nReduce, 1);
  // Still beyond all three (3, 4, 4): down to 4.
  l.reduce();
  EXPECT_EQ(l.nFree, 4);
  EXPECT_EQ(l.prevMax2, 4);
  EXPECT_EQ(l.prevMax1, 3);
  // Not beyond the older maximum: nothing trimmed, the history still shifts.
  l.nAct = 1;
  l.reduce();
  EXPECT_EQ(l.nFree, 4);
  EXPECT_EQ(l.nReduce, 2);
  EXPECT_EQ(l.prevMax2, 3);
  EXPECT_EQ(l.prevMax1, 3);
  EXPECT_EQ(l.max, 1);
  // A record handed out again is zeroed.
  DeltaPerDisk* d = l.get(4);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->nDisks, 4);
  d->deltas[1].unfrag = 9;
  l.put(d);
  d = l.get(4);
  EXPECT_EQ(d->deltas[1].unfrag, 0);
  l.put(d);
  // All maxima 0: the free list is emptied.
  l.max = l.prevMax1 = l.prevMax2 = 0;
  l.nAct = 0;
  l.reduce();
  EXPECT_EQ(l.nFree, 0);
  EXPECT_EQ(l.freeList, nullptr);
  EXPECT_EQ(l.nEmptied, 1);
}

}  // namespace
