// The allocation maps' geometry on a new file system's descriptor: the
// regions, segment size and disk parts of the block map, the inode map's
// regions and first inodes, and the parts of disks added later.

#include <cstdlib>

#include "stripe/SGMapLayout.h"
#include "tests/stripe/SGDescTestUtil.h"

namespace sgdesctest {
namespace {

// Runs the allocation map layout on a descriptor built in memory and compares the geometry written
// back with fixed numbers. SetUp gives the descriptor its block geometry, addDisk appends disk
// records, and layout totals them and lays out the map. The added-disk tests need that order:
// layoutAllocMapsForAddedDisks places new sections among those that an earlier layout call stored
// in the same descriptor. The inode map, prime and range tests use no disk records.
class SGMapLayoutTest : public SGDescTest {
 protected:
  void SetUp() override {
    SGDescTest::SetUp();
    // A value inherited from the caller's environment would change the expected geometry.
    unsetenv(SmallAllocRegionsEnv);
    desc_.reset(new StripeGroupDesc);
    desc_->sectorSize = 512;
    desc_->subblockSize = 8192;
    desc_->subblocksPerFullBlock = 32;
    desc_->blockMapType = ImapCluster;
  }
  void TearDown() override {
    // One test leaves the variable set, so it is cleared here for whatever runs next in this
    // process.
    unsetenv(SmallAllocRegionsEnv);
    desc_.reset();
    SGDescTest::TearDown();
  }
  SGDiskData* addDisk(int64_t sectors, int status = DiskInUse) {
    const int i = desc_->nDiskDataItems;
    auto* r = static_cast<SGDiskData*>(sharedAlloc(sizeof(SGDiskData), mdLong, muGeneral));
    memset(static_cast<void*>(r), 0, sizeof *r);
    r->status = status;
    r->nSectors = sectors;
    // Means no map section yet. The zero left by memset would read as segment 0, which is a valid
    // place.
    r->allocSegNum = -1;
    desc_->diskDataPP[i] = r;
    desc_->nDiskDataItems = i + 1;
    return r;
  }
  // Totals as the format takes them: blocks rounded up per disk.
  int64_t layout(int nodes) {
    int64_t total = 0, largest = 0;
    for (int i = 0; i < desc_->nDiskDataItems; i++) {
      // A subblock is 8192 / 512 = 16 sectors and a block 32 subblocks: 2000000 sectors are 125000
      // subblocks, or 3906.25 blocks, counted as 3907.
      const int64_t blocks = (desc_->diskDataPP[i]->nSectors / 16 + 31) / 32;
      total += blocks;
      largest = std::max(largest, blocks);
    }
    return SGAllocMapLayout::layoutAllocMap(desc_->nDiskDataItems, total, largest, 32, 8192, 512,
                                            nodes, 32, desc_.get());
  }
  std::unique_ptr<StripeGroupDesc> desc_;
};

TEST_F(SGMapLayoutTest, FourDisksOfTwoMillionSectors) {
  for (int i = 0; i < 4; i++) addDisk(2000000);
  // The result is a disk size in blocks, (2048 - 120) / 8 x 199 = 47959, far above the 3907 of
  // these disks.
  EXPECT_EQ(layout(8), 47959);
  EXPECT_EQ(desc_->nAllocRegions, 199);
  EXPECT_EQ(desc_->bytesPerAllocSegment, 2048);
  EXPECT_EQ(desc_->nSegmentsPerRegion, 1);
  EXPECT_EQ(desc_->subblocksPerAllocMapBlock, 32);
  // Sections lie back to back in one segment, 232 apart: 48 + 232 = 280, and the fourth ends at
  // 976.
  const int offsets[] = {48, 280, 512, 744};
  for (int i = 0; i < 4; i++) {
    const SGDiskData* r = desc_->diskDataPP[i];
    // 3907 blocks over 199 regions is 19.6, rounded up to 20 whole blocks of 32 subblocks.
    EXPECT_EQ(r->allocBitsPerRegion, 640) << i;
    EXPECT_EQ(r->allocSegNum, 0) << i;
    EXPECT_EQ(r->allocSegOffset, offsets[i]) << i;
    EXPECT_EQ(r->allocRegionLen, 232) << i;
    EXPECT_EQ(r->suballoc.subSize, 640) << i;
    EXPECT_EQ(r->suballoc.dataOffset, offsets[i] + 4) << i;
  }
}

TEST_F(SGMapLayoutTest, InodeMapOfTheSameFileSystem) {
  const int blocks = SGInodeMapLayout::layoutIAllocMap(8, 4, 4, int64_t(4) * 125000 * 8192, -1, -1,
                                                       32, 8192, 512, ImapCluster, desc_.get());
  EXPECT_EQ(blocks, 20);
  EXPECT_EQ(desc_->imapLayout.nRegions, 37);
  EXPECT_EQ(desc_->nInodes, 10240);
  EXPECT_EQ(desc_->imapLayout.nBitsPerSubsegment, 256);
  EXPECT_EQ(desc_->imapLayout.nBitsPerSegment, 32512);
  EXPECT_EQ(desc_->nSegmentsPerIRegion, 1);
  EXPECT_EQ(desc_->subblocksPerIAllocMapBlock, 1);
  EXPECT_EQ(desc_->maxInodes, 10240);
  // What the map can hold beyond the first inodes: 32512 x 37 - 10240.
  EXPECT_EQ(desc_->surplusInodes, 1192704);
  EXPECT_EQ(desc_->avgFileSize, 1048576);
  EXPECT_EQ(desc_->imapLayout.imType, ImapCluster);
  EXPECT_EQ(desc_->imapLayout.nBitsTotal, 32512 * 37);
}

TEST_F(SGMapLayoutTest, NextPrime) {
  // A prime is its own answer. 9 and 25 are squares of primes, which a divisor search ending
  // before the square root would let through.
  const std::pair<int64_t, int64_t> rows[] = {{1, 2}, {2, 2}, {3, 3}, {9, 11}, {25, 29}, {32, 37}, {200, 211}};
  for (auto [n, p] : rows) EXPECT_EQ(nextPrime(n), p) << n;
}

// Eight disks: room for a ninth; with the variable set, none, and the
// largest disk is not doubled.
TEST_F(SGMapLayoutTest, SpareDiskUnlessSmallRegions) {
  for (int i = 0; i < 8; i++) addDisk(2000000);
  const int64_t withSpare = layout(1);
  // Copied now because the second layout overwrites these fields.
  const int32_t regions = desc_->nAllocRegions;
  const int32_t segBytes = desc_->bytesPerAllocSegment;
  setenv(SmallAllocRegionsEnv, "1", 1);
  const int64_t small = layout(1);
  EXPECT_LT(small, withSpare);
  EXPECT_GE(withSpare, 2 * 3907);
  EXPECT_GE(small, 3907);
  // Nine sections' overhead in the first, eight in the second.
  EXPECT_TRUE(regions != desc_->nAllocRegions || segBytes != desc_->bytesPerAllocSegment);
}

TEST_F(SGMapLayoutTest, AddedDiskReusesARemovedDisksGap) {
  for (int i = 0; i < 4; i++) addDisk(2000000);
  layout(8);
  // The record keeps its slot and old offset; the status alone frees its section at 280.
  desc_->diskDataPP[1]->status = DiskNotInUse;
  SGDiskData* added = addDisk(2000000, DiskBeingFormatted);
  const int32_t version = desc_->diskDataVersion;
  int segs = 0;
  ASSERT_EQ(SGAllocMapLayout::layoutAllocMapsForAddedDisks(-1, desc_.get(), &segs), E_OK);
  EXPECT_EQ(segs, 1);
  EXPECT_EQ(added->allocSegNum, 0);
  EXPECT_EQ(added->allocSegOffset, 280);
  EXPECT_EQ(added->allocRegionLen, 232);
  EXPECT_EQ(desc_->diskDataVersion, version + 1);
  // Another one: the gap after the fourth section still has room for it.
  SGDiskData* more = addDisk(2000000, DiskBeingFormatted);
  // Leaves the newest record as the only one being formatted in the next call.
  added->status = DiskInUse;
  ASSERT_EQ(SGAllocMapLayout::layoutAllocMapsForAddedDisks(-1, desc_.get(), &segs), E_OK);
  EXPECT_EQ(more->allocSegNum, 0);
  EXPECT_EQ(more->allocSegOffset, 976);
  // With every gap filled, a new segment is opened.
  for (int i = 0; i < 4; i++) {
    SGDiskData* r = addDisk(2000000, DiskBeingFormatted);
    more->status = DiskInUse;
    ASSERT_EQ(SGAllocMapLayout::layoutAllocMapsForAddedDisks(-1, desc_.get(), &segs), E_OK);
    more = r;
  }
  EXPECT_EQ(segs, 2);
  EXPECT_EQ(more->allocSegNum, 1);
  EXPECT_EQ(more->allocSegOffset, 48);
}

TEST_F(SGMapLayoutTest, DiskTooLargeForTheMapIsRefused) {
  for (int i = 0; i < 4; i++) addDisk(2000000);
  layout(8);
  // 200000000 sectors are 390625 blocks, against a limit of 47957.
  SGDiskData* big = addDisk(int64_t(2000000) * 100, DiskBeingFormatted);
  big->devNameHintP = new char[6];
  strcpy(big->devNameHintP, "disk9");
  int segs = 0;
  EXPECT_EQ(SGAllocMapLayout::layoutAllocMapsForAddedDisks(5, desc_.get(), &segs), E_NOMEM);
  ASSERT_EQ(messages().size(), 1u);
  // ((2048 - 120) / 8 x 199 - 2) x 512 sectors x 512 bytes / 1 MiB.
  EXPECT_EQ(messages()[0].number, -101);
  EXPECT_EQ(messages()[0].text,
            "Disk disk9 cannot be added. Allocation map cannot accommodate disks larger than 11989 MB.\n");
  // A refused disk keeps its unplaced mark.
  EXPECT_EQ(big->allocSegNum, -1);
}

TEST_F(SGMapLayoutTest, RangesMergeWhereTheyTouch) {
  int64_t s[LayoutRangeMax], e[LayoutRangeMax];
  // Index of the last range, so -1 is an empty list.
  int last = -1;
  insertValues(0, 48, s, e, &last);
  insertValues(100, 200, s, e, &last);
  // An empty range is kept as an entry of its own.
  insertValues(300, 300, s, e, &last);
  EXPECT_EQ(last, 2);
  insertValues(48, 100, s, e, &last);  // joins the first two
  EXPECT_EQ(last, 1);
  EXPECT_EQ(e[0], 200);
  insertValues(250, 300, s, e, &last);  // extends the marker downward
  EXPECT_EQ(last, 1);
  EXPECT_EQ(s[1], 250);
  // Touches both neighbours, so 0-200 and 250-300 become one range.
  insertValues(200, 250, s, e, &last);
  EXPECT_EQ(last, 0);
  EXPECT_EQ(s[0], 0);
  EXPECT_EQ(e[0], 300);
}

}  // namespace
}  // namespace sgdesctest
