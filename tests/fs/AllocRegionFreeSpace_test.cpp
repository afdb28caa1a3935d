// The free-space record of a region: fill levels, changes per disk with
// their bounds and failure groups, and whole records added and subtracted.

#include "fs/AllocRegionFreeSpace.h"

#include <gtest/gtest.h>

#include <vector>

#include "classes/basic/ByteOrder.h"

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
