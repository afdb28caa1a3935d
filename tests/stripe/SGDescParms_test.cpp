// Derived file-system parameters: the checks of the first pass in their
// order, the geometry it computes, and the disk and failure-group data.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "SGDescTestUtil.h"
#include "classes/basic/Bitmap.h"
#include "stripe/StripeGroupDesc.h"

using namespace sgdesctest;

namespace {

class SGDescParmsTest : public SGDescTest {};

// One way to spoil a valid sample and the refusal it must cause. `msg` is a single number, so a
// row can only describe a refusal that logs exactly one message.
struct CheckRow {
  const char* name;
  std::function<void(StripeGroupDesc&)> change;
  Errno rc;
  int msg;
};

// Each row breaks a fresh sample and expects the first check that fails to end the pass. Rows that
// break more than one rule pin the order of the checks, because only the earlier one may be
// reported.
TEST_F(SGDescParmsTest, FirstPassRefusesInItsOrder) {
  const CheckRow rows[] = {
      {"1 MiB blocks over a 256 KiB pool buffer, before any other check",
       [](auto& d) {
         *cfgHeaderWordP(CfgHdrMaxBlockSize) = 256 * 1024;
         // 32768 * 32 gives a block of 1048576 bytes, four times the 262144 just set as the limit.
         d.subblockSize = 32768;
         // On its own this gives 22 with message 5, as the next row shows. Getting 323 with
         // message 10 instead proves that the block size is compared with the pool limit first.
         d.inodeSize = 0;
         d.subblocksPerFullBlock = 32;
       },
       323, 10},
      {"inode size 0", [](auto& d) { d.inodeSize = 0; }, 22, 5},
      {"16 subblocks per block", [](auto& d) { d.subblocksPerFullBlock = 16; }, 22, 20},
      {"no sector size", [](auto& d) { d.sectorSize = 0; }, 22, 2},
      {"512-byte inodes on 4096-byte sectors: the multiple first",
       [](auto& d) { d.sectorSize = 4096; }, 22, 6},
      {"fragment not a multiple of the sector", [](auto& d) { d.subblockSize = 1000; }, 22, 8},
      {"average file below the fragment", [](auto& d) { d.avgFileSize = 100; }, 22, 21},
      {"fragment 0", [](auto& d) { d.subblockSize = 0; }, 22, 9},
      {"indirect block above the full block", [](auto& d) { d.indirectBlockSize = 1 << 19; }, 22, 14},
      {"metadata replicas above their maximum",
       [](auto& d) {
         d.defaultMetadataReplicas = 2;
         d.defaultMaxMetadataReplicas = 1;
       },
       22, 15},
      {"data replicas above their maximum",
       [](auto& d) {
         d.defaultDataReplicas = 2;
         d.defaultMaxDataReplicas = 1;
       },
       22, 16},
      {"maximum metadata replicas 3", [](auto& d) { d.defaultMaxMetadataReplicas = 3; }, 22, 17},
      {"maximum data replicas 3", [](auto& d) { d.defaultMaxDataReplicas = 3; }, 22, 18},
      {"disk addresses of 8 bytes", [](auto& d) { d.diskAddrSize = 8; }, 22, 2},
      {"indirect blocks smaller than inodes",
       [](auto& d) {
         // Both sizes are multiples of the 512-byte sector and lie below the full block, so the
         // row gets as far as comparing the two with each other.
         d.inodeSize = 4096;
         d.indirectBlockSize = 2048;
       },
       22, 19},
      {"cluster map without subsegments",
       [](auto& d) {
         d.imapLayout.imType = ImapCluster;
         d.imapLayout.nBitsPerSubsegment = 0;
       },
       22, 2},
      {"cluster map whose subsegments do not divide the segment",
       [](auto& d) {
         d.imapLayout.imType = ImapCluster;
         // A segment of 6250 bits takes 20 subsegments of 300 and leaves 250 bits over.
         d.imapLayout.nBitsPerSubsegment = 300;
       },
       22, 2},
      {"inode map type 2", [](auto& d) { d.imapLayout.imType = 2; }, 22, 2},
      {"block map type 2", [](auto& d) { d.blockMapType = 2; }, 22, 2},
      {"block map type -1", [](auto& d) { d.blockMapType = -1; }, 22, 2},
  };
  // The first row lowers the configured block size limit, which lives outside the descriptor, so
  // every round sets it back before building its sample.
  for (const CheckRow& r : rows) {
    SCOPED_TRACE(r.name);
    *cfgHeaderWordP(CfgHdrMaxBlockSize) = MaxBlockSize;
    StripeGroupDesc d;
    buildSample(&d);
    r.change(d);
    // Cleared after the sample is built and changed, so the comparison below sees only what the
    // first pass itself logs.
    messages().clear();
    EXPECT_EQ(d.calcStripeGroupParms1(5), r.rc);
    EXPECT_EQ(msgNumbers(), std::vector<int>{r.msg});
  }
}

TEST_F(SGDescParmsTest, MessagesCarryTheirText) {
  StripeGroupDesc d;
  buildSample(&d);
  d.defaultMaxMetadataReplicas = 3;
  EXPECT_EQ(d.calcStripeGroupParms1(5), E_INVAL);
  ASSERT_EQ(messages().size(), 1u);
  EXPECT_EQ(messages()[0].text, "Default maximum metadata replicas must be less than or equal to 2.\n");

  StripeGroupDesc quiet;
  buildSample(&quiet);
  quiet.inodeSize = 0;
  messages().clear();
  // With -1 in place of 5 the refusal keeps its return code but logs nothing.
  EXPECT_EQ(quiet.calcStripeGroupParms1(-1), E_INVAL);
  EXPECT_TRUE(messages().empty());
}

// -1 is below the fragment size just as the refused 100 is, yet it must pass: a negative average
// means there is no value to check.
TEST_F(SGDescParmsTest, NegativeAverageFileSizeSkipsItsCheck) {
  StripeGroupDesc d;
  buildSample(&d);
  d.avgFileSize = -1;
  EXPECT_EQ(d.calcStripeGroupParms1(5), E_OK);
}

TEST_F(SGDescParmsTest, FirstPassDerivesTheGeometry) {
  // Only the two address counts depend on the address size. An inode holds 68 addresses of 6 bytes
  // or 32 of 12, and an indirect block 2723 or 1361, both rounded down.
  for (int das : {6, 12}) {
    SCOPED_TRACE(das);
    StripeGroupDesc d;
    buildSample(&d, Shape{das});
    ASSERT_EQ(d.calcStripeGroupParms1(5), E_OK);
    expectFields({
        {"fullBlockSize", d.fullBlockSize, 262144},
        {"sectorsPerSubblock", d.sectorsPerSubblock, 16},
        {"sectorsPerFullBlock", d.sectorsPerFullBlock, 512},
        {"sectorsPerInode", d.sectorsPerInode, 1},
        {"sectorsPerIndBlock", d.sectorsPerIndBlock, 32},
        {"subblocksPerIndBlock", d.subblocksPerIndBlock, 2},
        {"inodeDiskAddrs", d.inodeDiskAddrs, das == 6 ? (512 - 104) / 6 : (512 - 128) / 12},
        {"indBlockDiskAddrs", d.indBlockDiskAddrs, (16384 - 44) / das},
        {"dataBytesPerFullBlock", d.dataBytesPerFullBlock, 262144},
        {"inodesPerBlock", d.inodesPerBlock, 8192 * 16 / 512},
        {"iallocSegPages", d.iallocSegPages, 1},  // 4 * 391 + 40 bytes, four sectors
        {"activeInodesPerISegment", d.activeInodesPerISegment, 6250},
        {"subblockShift", d.subblockShift, 13},
        {"imap bits", d.imapLayout.nBitsTotal, 16 * 6250},
        {"imap subsegment bits", d.imapLayout.nSubsegBitsTotal, 16 * 250},
    });
  }
}

// With one segment per region, 1001 inodes over 4 regions round up to 251. A cluster map then
// rounds that up to whole subsegments of 100, giving 300. Without regions the result is 0, and
// with several segments per region it is the full segment of 6250.
TEST_F(SGDescParmsTest, ActiveInodesPerSegmentFollowTheMapType) {
  const struct {
    const char* name;
    int imType, nRegions, nSegmentsPerIRegion, nBitsPerSubsegment, want;
  } rows[] = {
      {"no regions", ImapScatter, 0, 1, 0, 0},
      {"several segments per region: the segment", ImapCluster, 4, 2, 100, 6250},
      {"scatter: inodes over regions, rounded up", ImapScatter, 4, 1, 0, 251},
      {"cluster: whole subsegments over regions", ImapCluster, 4, 1, 100, 300},
  };
  for (const auto& r : rows) {
    // No sample is needed, since the calculation is called directly and the fields set here are
    // enough for it.
    StripeGroupDesc d;
    d.nInodes = 1001;
    d.imapLayout = {r.imType, r.nRegions, 6250, r.nBitsPerSubsegment, 0, 0};
    d.nSegmentsPerIRegion = r.nSegmentsPerIRegion;
    d.calcActiveInodesPerISegment();
    EXPECT_EQ(d.activeInodesPerISegment, r.want) << r.name;
  }
}

// A missing bitmap reads as a clear bit, so an expected false does not prove that the bitmap
// exists.
bool bitSet(const Bitmap* b, int i) { return b != nullptr && b->testBit(i) != 0; }

TEST_F(SGDescParmsTest, FailureGroupsInOrderOfFirstAppearance) {
  StripeGroupDesc d;
  buildSample(&d);
  d.diskDataPP[1]->status = DiskInUse;  // groups 5, -1, 5, all in use
  ASSERT_EQ(d.calcStripeGroupParms1(5), E_OK);
  // The second pass builds on the first, for example on `sectorsPerFullBlock`, so it has to run
  // after it.
  ASSERT_EQ(d.calcStripeGroupParms2(), E_OK);
  EXPECT_EQ(d.nFailureGroups, 2);
  EXPECT_EQ(d.diskDataPP[0]->fgIndex, 0);
  // Group id -1 is not skipped: it gets an index of its own like any other id.
  EXPECT_EQ(d.diskDataPP[1]->fgIndex, 1);
  EXPECT_EQ(d.diskDataPP[2]->fgIndex, 0);
  EXPECT_TRUE(bitSet(d.failureGroupBitmapP[0], 0));
  EXPECT_FALSE(bitSet(d.failureGroupBitmapP[0], 1));
  EXPECT_TRUE(bitSet(d.failureGroupBitmapP[0], 2));
  EXPECT_TRUE(bitSet(d.failureGroupBitmapP[1], 1));
  EXPECT_EQ(d.failureGroupBitmapP[0]->countOnes(), 2);
  EXPECT_EQ(d.failureGroupBitmapP[1]->countOnes(), 1);
  EXPECT_EQ(d.failureGroupBitmapP[2], nullptr);
  // Disk 1 is unavailable: its group holds data but no available metadata.
  EXPECT_EQ(d.nDataFailureGroups, 2);
  EXPECT_EQ(d.nMetadataFailureGroups, 1);
  EXPECT_EQ(d.nAvailMetadataFailureGroups, 1);
  EXPECT_EQ(d.nDisksInUse, 3);
  EXPECT_EQ(d.nDisksForLog, 2);
  EXPECT_EQ(d.dataDisksBitmapP->countOnes(), 2);
  // Two metadata disks but one metadata group: both must be in group 0, the only group with two
  // members.
  EXPECT_EQ(d.metadataDisksBitmapP->countOnes(), 2);

  // A recomputation with fewer groups gives the extra bitmaps back.
  d.diskDataPP[1]->failureGroupId = 5;
  // The pass may be repeated on the same descriptor; it counts afresh instead of adding to the
  // earlier totals.
  ASSERT_EQ(d.calcStripeGroupParms2(), E_OK);
  EXPECT_EQ(d.nFailureGroups, 1);
  EXPECT_EQ(d.failureGroupBitmapP[1], nullptr);
}

TEST_F(SGDescParmsTest, DiskOutOfUseHasAGroupButNoBits) {
  StripeGroupDesc d;
  buildSample(&d);
  d.diskDataPP[2]->status = DiskNotInUse;
  d.diskDataPP[2]->failureGroupId = 9;
  ASSERT_EQ(d.calcStripeGroupParms1(5), E_OK);
  ASSERT_EQ(d.calcStripeGroupParms2(), E_OK);
  // The ids are now 5, -1 and 9, so disk 2 brings the third distinct group although it is out of
  // use. That group's bitmap is allocated but stays empty.
  EXPECT_EQ(d.diskDataPP[2]->fgIndex, 2);
  EXPECT_EQ(d.failureGroupBitmapP[2]->countOnes(), 0);
  EXPECT_FALSE(bitSet(d.dataDisksBitmapP, 2));
  EXPECT_FALSE(bitSet(d.metadataDisksBitmapP, 2));
  // Only disk 0 counts, because the sample leaves disk 1 out of use as well.
  EXPECT_EQ(d.nDisksInUse, 1);
}

TEST_F(SGDescParmsTest, FullBlocksLeaveOutWhatLiesPastTheDeviceBoundary) {
  StripeGroupDesc d;
  buildSample(&d);
  // Set by hand because the first pass, which would derive it, is not run here.
  d.sectorsPerFullBlock = 8192;
  // Hides the other disks, so the totals come from disk 0 alone.
  d.nDiskDataItems = 1;
  SGDiskData* r = d.diskDataPP[0];
  r->nSectors = 1000000;
  r->alignSectors = 10;
  ASSERT_EQ(d.calcStripeGroupParms2(), E_OK);
  // With an alignment of 10, 8192 - 10 = 8182 sectors are lost, leaving 991818 / 8192 = 121 full
  // blocks.
  EXPECT_EQ(d.nFullBlocks, (1000000 - 8182) / 8192);
  EXPECT_EQ(d.nMFullBlocks, (1000000 - 8182) / 8192);
  // Alignment 0 must subtract nothing. Taking off 8192 - 0 sectors would give 121 blocks instead
  // of the expected 122.
  r->alignSectors = 0;
  ASSERT_EQ(d.calcStripeGroupParms2(), E_OK);
  EXPECT_EQ(d.nFullBlocks, 1000000 / 8192);
}

}  // namespace
