// The format-time allocation map: chunks from the middle of a disk outward,
// the free tails of partly used chunks, the range handed out, the weights
// by capacity, and the file allocator placing blocks through it.

#include "fs/llalloc.h"
#include "tests/fs/PlacementWorld.h"

namespace placementtest {
namespace {

constexpr int Sps = 16;  // sectors per subblock

// One disk of ten chunks (0 to 9, middle 5), no sector offset.
struct OneDisk {
  OneDisk() : map(1, 32, Sps, &err) { map.setDiskExtents(0, 0, 32 * 10 - 1, 0); }
  int64_t sectorOf(int n) {
    DiskAddr96 out;
    EXPECT_EQ(map.alloc(0, n, &out), E_OK);
    EXPECT_EQ(out.getDiskNum(), 1);
    return int64_t(out.getSector());
  }
  Errno err = E_OK;
  LLAllocMap map;
};

TEST(LLAllocMapTest, TwoSmallAllocationsShareAChunkAndLeaveOneHole) {
  OneDisk d;
  ASSERT_EQ(d.err, E_OK);
  EXPECT_EQ(d.sectorOf(8), 4 * 32 * Sps);
  EXPECT_EQ(d.sectorOf(8), (4 * 32 + 8) * Sps);
  int freeCount = 0;
  HoleInfo* hole = nullptr;
  long long sector = 0, nSectors = 0;
  ASSERT_EQ(d.map.getNextHole(0, &freeCount, &hole, &sector, &nSectors), E_OK);
  EXPECT_EQ(freeCount, 16);
  EXPECT_EQ(sector, (4 * 32 + 16) * Sps);
  EXPECT_EQ(nSectors, 16 * Sps);
  EXPECT_EQ(d.map.getNextHole(0, &freeCount, &hole, &sector, &nSectors), E_NOENT);
}

TEST(LLAllocMapTest, FullBlockNeverReusesAPartlyUsedChunk) {
  OneDisk d;
  EXPECT_EQ(d.sectorOf(8), 4 * 32 * Sps);
  EXPECT_EQ(d.sectorOf(32), 5 * 32 * Sps);
  // The small tail is still there for a small allocation.
  EXPECT_EQ(d.sectorOf(24), (4 * 32 + 8) * Sps);
}

TEST(LLAllocMapTest, ChunksGoOutwardFromTheMiddle) {
  OneDisk d;
  std::vector<int64_t> chunks;
  for (int i = 0; i < 10; i++) chunks.push_back(d.sectorOf(32) / (32 * Sps));
  EXPECT_EQ(chunks, (std::vector<int64_t>{4, 5, 3, 6, 2, 7, 1, 8, 0, 9}));
  DiskAddr96 out;
  EXPECT_EQ(d.map.alloc(0, 1, &out), E_NOSPC);
  long long first = 0, n = 0;
  d.map.getSectorRangeInUse(0, &first, &n);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(n, 10 * 32 * Sps);
}

TEST(LLAllocMapTest, EmptyExtentAnswers28AndOffsetsApply) {
  Errno err = E_OK;
  LLAllocMap map(2, 32, Sps, &err);
  ASSERT_EQ(err, E_OK);
  map.setDiskExtents(0, 33, 40, 0);  // firstChunk 2, endChunk 2
  map.setDiskExtents(1, 64, 32 * 6 - 1, 100);
  DiskAddr96 out;
  EXPECT_EQ(map.alloc(0, 1, &out), E_NOSPC);
  ASSERT_EQ(map.alloc(1, 32, &out), E_OK);
  EXPECT_EQ(out.getDiskNum(), 2);
  EXPECT_EQ(int64_t(out.getSector()), 3 * 32 * Sps - 100);
  long long first = 0, n = 0;
  map.getSectorRangeInUse(1, &first, &n);
  EXPECT_EQ(first, 3 * 32 * Sps - 100);
  EXPECT_EQ(n, 32 * Sps);
  EXPECT_EQ(map.setAllocDisksBitmap(2, 0, 0), E_INVAL);
  EXPECT_EQ(map.setAllocDisksBitmap(1, 0, 0), E_OK);
  EXPECT_FALSE(map.getAllocDisksBitmapP()->testBit(1));
}

TEST(LLAllocMapTest, WeightsByCapacityUseIntegerDivision) {
  Errno err = E_OK;
  LLAllocMap map(3, 32, Sps, &err);
  map.setDiskExtents(0, 0, 32 * 10 - 1, 0);
  map.setDiskExtents(1, 0, 32 * 20 - 1, 0);
  map.setDiskExtents(2, 0, 32 * 15 - 1, 0);
  struct Row {
    StripeMethod m;
    std::vector<float> w;
  } rows[] = {{StripeRestricted, {1, 2, 1}},    {StripeBalancedRandom, {1, 2, 1}},
              {StripeBalancedRandomCapacity, {1, 2, 1}}, {StripeRandom, {1, 1, 1}},
              {StripeRoundRobin, {1, 1, 1}},    {StripeBalancedRoundRobin, {1, 1, 1}}};
  for (const Row& r : rows) {
    float w[3] = {};
    int version = 0;
    ASSERT_EQ(map.getAllocWeights(r.m, 1, w, &version), E_OK);
    EXPECT_EQ(version, 1);
    EXPECT_EQ(std::vector<float>(w, w + 3), r.w) << StripeMethodName(r.m);
  }
}

using LLAllocatorTest = PlacementWorld;

// One failure group: the round robin finds no disk for the second copy and
// passes -1, which this map does not take; that copy finds no space and the
// block keeps the one copy its groups allow.
TEST_F(LLAllocatorTest, SecondCopyWithoutAGroupFindsNoSpace) {
  makeDisks({1, 1});
  Errno err = E_OK;
  LLAllocMap map(2, 32, Sps, &err);
  map.setDiskExtents(0, 0, 32 * 8 - 1, 0);
  map.setDiskExtents(1, 0, 32 * 8 - 1, 0);
  FileAllocator* fa = allocator(StripeRoundRobin, 0, -1, &map);
  fsDiskAddr da;
  long long hint = 0;
  EXPECT_EQ(fa->alloc(2, 32, 0, &da, &hint), E_REPL_FG_LIMIT);
  EXPECT_EQ(da.nReplicas, 1);
}

TEST_F(LLAllocatorTest, TwoGroupsGetACopyEach) {
  makeDisks({1, 1, 2, 2});
  Errno err = E_OK;
  LLAllocMap map(4, 32, Sps, &err);
  for (int i = 0; i < 4; i++) map.setDiskExtents(i, 0, 32 * 8 - 1, 0);
  FileAllocator* fa = allocator(StripeRoundRobin, 0, -1, &map);
  long long hint = 0;
  for (int b = 0; b < 8; b++) {
    fsDiskAddr da;
    ASSERT_EQ(fa->alloc(2, 32, 2, &da, &hint), E_OK);
    ASSERT_EQ(da.nReplicas, 2);
    EXPECT_NE(diskOf(da.addrs[0]) / 2, diskOf(da.addrs[1]) / 2);
  }
  // Sixteen chunks over four disks: four each, from each disk's middle.
  for (int i = 0; i < 4; i++) {
    long long first = 0, n = 0;
    map.getSectorRangeInUse(i, &first, &n);
    EXPECT_EQ(first, 2 * 32 * Sps) << i;
    EXPECT_EQ(n, 4 * 32 * Sps) << i;
  }
}

}  // namespace
}  // namespace placementtest
