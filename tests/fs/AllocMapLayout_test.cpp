// The block allocation map's layout: the segment header and sections as
// stored, the conversions between map places and disk blocks and sectors,
// the segment lengths by disk status, and the validation of a segment.

#include "fs/AllocMapLayout.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/Checksum.h"

namespace {

// A descriptor with disks of its own, handed back before it goes.
struct Geometry {
  explicit Geometry(int blockMapType, int nRegions = 7) : desc(new StripeGroupDesc) {
    desc->blockMapType = blockMapType;
    desc->nAllocRegions = nRegions;
    desc->nSegmentsPerRegion = 1;
    desc->subblocksPerFullBlock = 32;
    desc->sectorSize = 512;
    desc->subblockSize = 4096;  // 8 sectors a subblock
    desc->bytesPerAllocSegment = 4096;
  }
  ~Geometry() {
    // The table holds plain pointers to entries owned by `disks`. That member is declared after
    // desc and so is destroyed first; without this loop desc would be destroyed with pointers to
    // freed entries in its table.
    for (SGDiskData*& d : desc->diskDataPP) d = nullptr;
  }
  // Disk index i with bitsPerRegion subblocks in segment seg at offset off.
  SGDiskData& disk(int i, int bitsPerRegion, int seg, int off, int status = DiskInUse) {
    // Entries are allocated one by one so that the reference returned here and the pointer in the
    // table stay good when the vector grows.
    disks.emplace_back(new SGDiskData{});
    SGDiskData& d = *disks.back();
    d.allocBitsPerRegion = bitsPerRegion;
    d.allocSegNum = seg;
    d.allocSegOffset = off;
    // 320 subblocks are 10 full blocks and give 152 bytes, 640 are 20 blocks and give 232; the
    // segment lengths expected further down rest on these two sizes.
    d.allocRegionLen = AllocRegionHeaderBytes + AllocRegionBytesPerBlock * (bitsPerRegion / 32);
    d.status = status;
    desc->diskDataPP[i] = &d;
    if (i + 1 > desc->nDiskDataItems) desc->nDiskDataItems = i + 1;
    return d;
  }
  std::unique_ptr<StripeGroupDesc> desc;
  std::vector<std::unique_ptr<SGDiskData>> disks;
};

TEST(AllocMapLayoutTest, BlocksAndSectorsBothWays) {
  // Scatter deals the disk's blocks out to the 7 regions in turn, so block 3 of region 2 is 3 * 7
  // + 2 = 23. Cluster gives a region 10 neighbouring blocks, so the same place is 2 * 10 + 3 = 23.
  const struct {
    const char* name;
    int mapType, align;
    uint32_t region;
    int64_t block, diskBlock;
  } rows[] = {
      {"scatter", ImapScatter, 0, 2, 3, 23},
      {"cluster", ImapCluster, 0, 2, 3, 23},
      {"cluster region 0", ImapCluster, 0, 0, 9, 9},
      {"scatter last region", ImapScatter, 0, 6, 0, 6},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Geometry g(r.mapType);
    g.disk(0, 320, 0, 48).alignSectors = r.align;  // 10 blocks a region
    EXPECT_EQ(allocBlk2DiskBlk(r.region, r.block, 1, *g.desc), r.diskBlock);
    // No row expects 99 or -1, so an output the conversion leaves unwritten fails the checks.
    uint32_t region = 99;
    int64_t block = -1;
    diskBlk2AllocBlk(r.diskBlock, 1, *g.desc, &region, &block);
    EXPECT_EQ(region, r.region);
    EXPECT_EQ(block, r.block);
    // Subblock 5 of that block, and back.
    const int64_t sector = allocSubblk2DiskSector(r.region, r.block * 32 + 5, 1, *g.desc);
    EXPECT_EQ(sector, (r.diskBlock * 32 + 5) * 8);
    int64_t sub = -1;
    diskSector2AllocSubblk(sector, 1, *g.desc, &region, &sub);
    EXPECT_EQ(region, r.region);
    EXPECT_EQ(sub, r.block * 32 + 5);
  }
}

TEST(AllocMapLayoutTest, AlignSectorsShiftTheAllocationSpace) {
  for (int type : {ImapScatter, ImapCluster}) {
    SCOPED_TRACE(type);
    Geometry g(type);
    // 16 sectors are two subblocks, so the allocation space begins 16 sectors before sector 0 of
    // the disk. Subblocks 0 and 1 get negative sectors, and subblock 2 is the first one on the
    // disk.
    g.disk(0, 320, 0, 48).alignSectors = 16;
    EXPECT_EQ(allocSubblk2DiskSector(0, 0, 1, *g.desc), -16);
    EXPECT_EQ(allocSubblk2DiskSector(0, 2, 1, *g.desc), 0);
    uint32_t region = 99;
    int64_t sub = -1;
    diskSector2AllocSubblk(0, 1, *g.desc, &region, &sub);
    EXPECT_EQ(region, 0u);
    EXPECT_EQ(sub, 2);
    diskSector2AllocSubblk(7, 1, *g.desc, &region, &sub);  // within subblock 2
    EXPECT_EQ(sub, 2);
  }
}

TEST(AllocMapLayoutTest, SegmentLengthsFollowTheDiskStatus) {
  Geometry g(ImapScatter);
  g.disk(0, 320, 0, 48);                             // ends at 48 + 152 = 200
  g.disk(1, 320, 0, 200, DiskBeingDeleted);          // ends at 352
  g.disk(2, 640, 0, 352, DiskBeingFormatted);        // 584, never counted
  g.disk(3, 640, 1, 48, DiskBeingAdded);             // segment 1: 48 + 232
  // The active length is the furthest end among the segment's disks that are in use, being added
  // or being deleted. The length for new data leaves out the disk being deleted as well, so it
  // falls back to disk 0's end at 200.
  EXPECT_EQ(calcActiveSegmentLen(*g.desc, 0), 352);
  EXPECT_EQ(calcNewSegmentDataLen(*g.desc, 0), 200);
  EXPECT_TRUE(hasAllocInfoForDisk(*g.desc, 0, 0));
  // Disk 1 still takes up room in the segment but no longer counts as having allocation info.
  // Index 9 lies past the four table entries and simply yields false.
  EXPECT_FALSE(hasAllocInfoForDisk(*g.desc, 1, 0));
  EXPECT_FALSE(hasAllocInfoForDisk(*g.desc, 2, 0));
  EXPECT_FALSE(hasAllocInfoForDisk(*g.desc, 0, 1));
  EXPECT_TRUE(hasAllocInfoForDisk(*g.desc, 3, 1));
  EXPECT_FALSE(hasAllocInfoForDisk(*g.desc, 9, 1));
  EXPECT_EQ(calcActiveSegmentLen(*g.desc, 1), 280);
  EXPECT_EQ(calcNewSegmentDataLen(*g.desc, 1), 280);
  // With no disk in the segment, the 48 bytes of the header remain.
  EXPECT_EQ(calcActiveSegmentLen(*g.desc, 2), 48);
}

// A segment of disks 0 and 1 as it is stored.
std::vector<uint8_t> segmentOf(Geometry& g, int dataLen) {
  std::vector<uint8_t> seg(size_t(g.desc->bytesPerAllocSegment), 0);
  AllocSegHeader* h = reinterpret_cast<AllocSegHeader*>(seg.data());
  h->magic.set(ALLOCMAP_MAGIC);
  h->format.set(AllocMapFormat);
  h->dataLen.set(uint32_t(dataLen));
  h->objectVersion.set(0x0102030405060708ull);
  h->totalSpace.set(640);
  h->totalUnfragSpace.set(608);
  h->writerNode.set(0x0A000001);
  h->writeTime.set(1000);
  for (int i = 0; i < g.desc->nDiskDataItems; i++) {
    const SGDiskData* d = g.desc->diskDataPP[i];
    if (d != nullptr && d->allocSegNum == 0 && d->allocSegOffset + 4 <= int(seg.size()))
      putBE32(seg.data() + d->allocSegOffset, allocSectionMagic(i));
  }
  // Set last, because it covers the first dataLen bytes, tags included: a test that alters one of
  // them afterwards must compute the sum anew or get a checksum failure.
  h->checksum.set(CalcChecksum(seg.data(), dataLen, AllocSegChecksumOffset));
  return seg;
}

TEST(AllocMapLayoutTest, PinnedSegmentBytes) {
  Geometry g(ImapScatter);
  g.disk(0, 320, 0, 48);
  g.disk(1, 320, 0, 200);
  const std::vector<uint8_t> seg = segmentOf(g, 352);
  const uint8_t head[52] = {0x04, 0x53, 0x54, 0x74, 0, 0, 0, 1, 0, 0, 0x01, 0x60, 0, 0, 0, 0,
                            1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0x02, 0x80, 0, 0, 0x02, 0x60,
                            0x0A, 0, 0, 1, 0, 0, 0x03, 0xE8, 0, 0, 0, 0, 0, 0, 0, 0,
                            0x27, 0x00, 0x00, 0x18};
  // Bytes 12 to 15 hold the checksum and are left out of the comparison; validateAlloc below
  // judges them instead.
  for (int i = 0; i < 52; i++)
    if (i < 12 || i >= 16) {
      EXPECT_EQ(seg[size_t(i)], head[i]) << i;
    }
  // The disk index sits in the second lowest byte of the tag: 00, 01 and 05 for disks 0, 1 and 5,
  // with the other bytes unchanged.
  EXPECT_EQ(getBE32(seg.data() + 200), 0x27000118u);
  EXPECT_EQ(allocSectionMagic(5), 0x27000518u);
  EXPECT_EQ(validateAlloc(seg.data(), int(seg.size()), nullptr), E_OK);
  EXPECT_EQ(allocSegRecord(*g.desc, 2, 1), 9);
}

TEST(AllocMapLayoutTest, ValidationOfASegment) {
  enum Change { None, Magic, Format, ShortLen, LongLen, Sum, Sum66, WrongTag, TagAdded, Beyond };
  const struct {
    const char* name;
    Change change;
    Errno rc;
  } rows[] = {
      {"sound", None, E_OK},
      {"magic", Magic, E_METADATA},
      {"format", Format, E_METADATA},
      {"dataLen below the header", ShortLen, E_METADATA},
      {"dataLen beyond the bytes at hand", LongLen, E_METADATA},
      {"checksum", Sum, E_METADATA},
      {"checksum 66 is not checked", Sum66, E_OK},
      {"disk 4's tag in disk 5's section, InUse", WrongTag, E_METADATA},
      {"disk 4's tag in disk 5's section, BeingAdded", TagAdded, E_OK},
      {"section past the bytes at hand", Beyond, E_METADATA},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Geometry g(ImapCluster);
    g.disk(4, 320, 0, 48);
    SGDiskData& five = g.disk(5, 320, 0, 200, r.change == TagAdded ? DiskBeingAdded : DiskInUse);
    // Its offset is the one disk 4 uses in segment 0, where disk 4's tag lies; were it examined,
    // the sound row would fail.
    g.disk(6, 320, 1, 48);  // another segment's disk: not looked at
    std::vector<uint8_t> seg = segmentOf(g, 352);
    AllocSegHeader* h = reinterpret_cast<AllocSegHeader*>(seg.data());
    AllocValidation v{g.desc.get(), 352, 0};
    switch (r.change) {
      case Magic: h->magic.set(ALLOCMAP_MAGIC + 1); break;
      case Format: h->format.set(2); break;
      case ShortLen: h->dataLen.set(44); break;
      case LongLen: h->dataLen.set(4100); break;
      // Byte 300 lies inside the 352 summed bytes but in no tag or header field, so only the
      // checksum can notice.
      case Sum: seg[300] ^= 1; break;
      case Sum66:
        seg[300] ^= 1;
        h->checksum.set(AllocChecksumUnchecked);
        break;
      case WrongTag:
      case TagAdded:
        putBE32(seg.data() + 200, allocSectionMagic(4));
        // Summed again so that the wrong tag is the one thing left to object to; whether it counts
        // depends on disk 5's status.
        h->checksum.set(CalcChecksum(seg.data(), 352, AllocSegChecksumOffset));
        break;
      // Only the descriptor moves, after the bytes were built: the section would now end at 240 +
      // 152 = 392, past the 352 at hand.
      case Beyond: five.allocSegOffset = 240; break;
      case None: break;
    }
    EXPECT_EQ(validateAlloc(seg.data(), int(seg.size()), &v), r.rc);
  }
}

// A length from disk is never followed past the bytes at hand: the segment
// is judged on the bytes that exist.
TEST(AllocMapLayoutTest, DataLenBeyondTheBufferIsRefusedUnread) {
  Geometry g(ImapScatter);
  g.disk(0, 320, 0, 48);
  std::vector<uint8_t> seg = segmentOf(g, 200);
  // A buffer of exactly 200 bytes, so that a read past them leaves the allocation and a memory
  // checker can report it.
  std::vector<uint8_t> exact(seg.begin(), seg.begin() + 200);
  // Close to the largest int and still positive as one, so a test for negative lengths alone would
  // let it pass.
  reinterpret_cast<AllocSegHeader*>(exact.data())->dataLen.set(0x7FFFFFF0u);
  EXPECT_EQ(validateAlloc(exact.data(), int(exact.size()), nullptr), E_METADATA);
  // Here the segment itself is sound, with a dataLen of 200, and the limit of 100 is what refuses
  // it.
  AllocValidation v{g.desc.get(), 100, 0};
  EXPECT_EQ(validateAlloc(seg.data(), int(seg.size()), &v), E_METADATA);
  EXPECT_EQ(validateAlloc(seg.data(), 47, nullptr), E_METADATA);
}

}  // namespace
