// The free-space record of a region: fill levels, changes per disk with
// their bounds and failure groups, and whole records added and subtracted.

#include "fs/AllocRegionFreeSpace.h"

#include <gtest/gtest.h>

#include <vector>

#include "classes/basic/ByteOrder.h"
#include "tests/support/DumpCapture.h"

namespace {

class Disks : public AllocDiskTable {
 public:
  explicit Disks(std::vector<AllocDiskInfo> d) : d_(std::move(d)) {}
  int32_t nDisks() const override { return int32_t(d_.size()); }
  AllocDiskInfo disk(int32_t i) const override { return d_[size_t(i)]; }

 private:
  std::vector<AllocDiskInfo> d_;
};

// Two data-and-metadata disks in groups 1 and 2, a metadata-only disk in
// group 3, a NotInUse disk in group 4 and one in a negative group.
const Disks disks({{AllocDiskInUse, true, true, 1},
                   {AllocDiskInUse, true, true, 2},
                   {AllocDiskInUse, false, true, 3},
                   {AllocDiskNotInUse, true, true, 4},
                   {AllocDiskInUse, true, false, -5}});

// A record of a region of 1000 subblocks per disk, nothing free.
void empty(AllocRegionFreeSpace& f) {
  ASSERT_EQ(f.init(5), E_OK);
  f.max = 5000;
  f.data = 3000;
  f.meta = 4000;
}

TEST(AllocRegionFreeSpace, FillLevels) {
  struct Case {
    int32_t free, total;
    int level;
  } cases[] = {{1, 1000, 1}, {0, 1000, 0}, {124, 1000, 1}, {125, 1000, 1}, {250, 1000, 2},
               {874, 1000, 6}, {875, 1000, 7}, {1000, 1000, 7}, {5, 0, 0}, {5, -1, 0},
               {0x7FFFFFFF, 0x7FFFFFFF, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.free << "/" << c.total);
    EXPECT_EQ(allocFillLevel(c.free, c.total), c.level);
  }
  // Only the level's three bits change.
  AllocFlags f = 0;
  putBE32(&f, 0xFFFFFF88u);
  allocFlagsSetDataBlocks(&f, 875, 1000);
  allocFlagsSetMetaBlocks(&f, 1, 1000);
  EXPECT_EQ(getBE32(&f), 0xFFFFFF9Fu);
}

TEST(AllocRegionFreeSpace, ChangesOnOneDisk) {
  struct Step {
    int32_t disk;
    bool isData, isMeta;
    int32_t du, df;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    Errno last;
    uint32_t dataMask, metaMask;
  } cases[] = {
      {"a data disk opens its group", {{0, true, true, 100, 0}}, E_OK, 1u << 1, 1u << 1},
      {"fragments on a metadata-only disk open its group", {{2, false, true, 0, 3}}, E_OK, 0, 1u << 3},
      {"the last whole block closes the group", {{0, true, true, 32, 0}, {0, true, true, -32, 0}}, E_OK,
       0, 0},
      {"a NotInUse disk opens nothing", {{3, true, true, 32, 0}}, E_OK, 0, 0},
      {"a negative group sets no bit", {{4, true, false, 32, 0}}, E_OK, 0, 0},
      {"below zero", {{0, true, true, -1, 0}}, E_INVAL, 0, 0},
      {"above the capacity", {{0, true, true, 3001, 0}}, E_INVAL, 0, 0},
      {"a disk beyond the table", {{5, true, true, 1, 0}}, E_INVAL, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AllocRegionFreeSpace f;
    empty(f);
    Errno rc = E_OK;
    for (const Step& s : c.steps) rc = f.update(disks, s.disk, s.isData, s.isMeta, s.du, s.df);
    EXPECT_EQ(rc, c.last);
    if (rc != E_OK) continue;
    EXPECT_EQ(f.dataFGAvail, c.dataMask);
    EXPECT_EQ(f.metaFGAvail, c.metaMask);
    // The masks agree with a recount from the per-disk figures.
    AllocRegionFreeSpace again;
    empty(again);
    ASSERT_EQ(again.addFreeSpace(disks, f), E_OK);
    EXPECT_EQ(again.dataFGAvail, f.dataFGAvail);
    EXPECT_EQ(again.metaFGAvail, f.metaFGAvail);
  }
}

TEST(AllocRegionFreeSpace, WholeRecordsAddAndSubtract) {
  AllocRegionFreeSpace a, b;
  empty(a);
  ASSERT_EQ(b.init(2), E_OK);
  b.max = 2000;
  b.data = 2000;
  b.meta = 2000;
  ASSERT_EQ(b.update(disks, 1, true, true, 64, 2), E_OK);
  ASSERT_EQ(a.addFreeSpace(disks, b), E_OK);
  EXPECT_EQ(a.max, 7000);
  EXPECT_EQ(a.dataUnfrag, 64);
  EXPECT_EQ(a.metaFrag, 2);
  EXPECT_EQ(a.perDisk[1].unfrag, 64);
  EXPECT_EQ(a.dataFGAvail, 1u << 2);
  ASSERT_EQ(a.subFreeSpace(disks, b), E_OK);
  EXPECT_EQ(a.max, 5000);
  EXPECT_EQ(a.dataUnfrag, 0);
  EXPECT_EQ(a.dataFGAvail, 0u);
  // Subtracting again would leave figures below zero.
  EXPECT_EQ(a.subFreeSpace(disks, b), E_INVAL);
  // A record with fewer disks than the one subtracted.
  AllocRegionFreeSpace small;
  ASSERT_EQ(small.init(1), E_OK);
  small.max = small.data = small.meta = 1 << 20;
  EXPECT_EQ(small.subFreeSpace(disks, b), E_INVAL);
}

}  // namespace

namespace {

// The balance of a region's data disks: each case's disks as (unfragmented
// free, subblocks per region).
TEST(AllocFlagsBalance, RatingsFromTheFillOfTheDataDisks) {
  struct Case {
    const char* what;
    std::vector<std::pair<int64_t, int64_t>> disks;
    int rating;
  } cases[] = {
      {"one nearly empty, one nearly full: average bucket 4, none near",
       {{300, 320}, {20, 320}}, 3},
      {"seven nearly empty and one full: all near bucket 6 but one at the far end",
       {{300, 320}, {300, 320}, {300, 320}, {300, 320}, {300, 320}, {300, 320}, {300, 320}, {0, 320}},
       1},
      {"all in the average bucket", {{160, 320}, {170, 320}, {165, 320}}, 0},
      {"no data disks", {}, 0},
      {"average bucket 3, a neighbour below it, none at the far end",
       {{160, 320}, {160, 320}, {150, 320}}, 0},
  };
  for (const Case& c : cases) {
    AllocFlagsBalance b;
    for (auto [u, a] : c.disks) b.add(u, a);
    EXPECT_EQ(b.getUnbalancedValue(), c.rating) << c.what;
  }
  AllocFlagsBalance two;
  two.add(300, 320);
  two.add(20, 320);
  EXPECT_EQ(two.hist[7], 1);
  EXPECT_EQ(two.hist[0], 1);
  EXPECT_EQ(two.items, 2);
  EXPECT_EQ(two.free, 320);
  EXPECT_EQ(two.total, 640);
}

// A segment's disks into a record: only disks that count, data and metadata
// apart, the balance over the data disks with bits.
TEST(AllocRegionFreeSpace, AddDiskSortsByKindAndFillsTheBalance) {
  AllocRegionFreeSpace f;
  ASSERT_EQ(f.init(5), E_OK);
  f.addDisk(disks.disk(0), 0, 1000, 600, 10);
  f.addDisk(disks.disk(2), 2, 1000, 300, 20);
  f.addDisk(disks.disk(4), 4, 1000, 0, 0);
  EXPECT_EQ(f.max, 3000);
  EXPECT_EQ(f.data, 2000);
  EXPECT_EQ(f.meta, 2000);
  EXPECT_EQ(f.dataUnfrag, 600);
  EXPECT_EQ(f.dataFrag, 10);
  EXPECT_EQ(f.metaUnfrag, 900);
  EXPECT_EQ(f.metaFrag, 30);
  EXPECT_EQ(f.perDisk[2].unfrag, 300);
  EXPECT_EQ(f.perDisk[2].frag, 20);
  EXPECT_EQ(f.balance.items, 2);
  EXPECT_EQ(f.balance.hist[4], 1);
  EXPECT_EQ(f.balance.hist[0], 1);
  // Sums carry the balance along.
  AllocRegionFreeSpace sum;
  ASSERT_EQ(sum.init(5), E_OK);
  ASSERT_EQ(sum.addFreeSpace(disks, f), E_OK);
  ASSERT_EQ(sum.addFreeSpace(disks, f), E_OK);
  EXPECT_EQ(sum.balance.items, 4);
  EXPECT_EQ(sum.balance.total, 4000);
  ASSERT_EQ(sum.init(0), E_OK);
  EXPECT_EQ(sum.balance.items, 0);
  EXPECT_EQ(sum.perDisk, nullptr);
}

TEST(AllocMask, GroupsOfTheDisksInUseByKind) {
  AllocMask m;
  // Data: disks 0, 1 (groups 1, 2) and the negative group's disk (no bit).
  EXPECT_EQ(m.recomputeMaxAvail(disks, 5, true), 3);
  EXPECT_EQ(m.mask, 0x6u);
  // Metadata: disks 0, 1, 2; NotInUse disk 3 counts for neither.
  EXPECT_EQ(m.recomputeMaxAvail(disks, 5, false), 3);
  EXPECT_EQ(m.mask, 0xEu);
  // Only the first n disks; n beyond the table is the table.
  EXPECT_EQ(m.recomputeMaxAvail(disks, 1, false), 1);
  EXPECT_EQ(m.mask, 0x2u);
  EXPECT_EQ(m.recomputeMaxAvail(disks, 99, true), 3);
}

}  // namespace

namespace {

TEST(AllocRegionFreeSpace, DumpShowsBalanceDisksAndGroupsInUse) {
  AllocRegionFreeSpace f;
  ASSERT_EQ(f.init(9), E_OK);
  f.addDisk(disks.disk(0), 0, 320, 300, 5);
  f.addDisk(disks.disk(1), 1, 320, 20, 0);
  f.perDisk[8].unfrag = 7;
  f.dataFGCount[9] = 2;
  const std::string out = captureDump([&] { f.display(); });
  EXPECT_NE(out.find("    Subblks: max 640 data 640 meta 640\n"), std::string::npos) << out;
  EXPECT_NE(out.find("    Subblks: dataUnfrag 320 frag 5 metaUnfrag 320 frag 5\n"), std::string::npos) << out;
  EXPECT_NE(out.find("nDisks 9\n"), std::string::npos) << out;
  EXPECT_NE(out.find("      unbal: free 320 total 640 items[2]: 1 0 0 0 0 0 0 1 value 3\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("      disk[0]: 300 20 0 0 0 0 0 0\n"), std::string::npos) << out;
  // The second line of disks is padded with zeros past the last.
  EXPECT_NE(out.find("      disk[8]: 7 0 0 0 0 0 0 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("      dataFG[8]: 0 2 0 0 0 0 0 0\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("metaFG["), std::string::npos) << "no group of eight without a count\n" << out;
}

}  // namespace
