// Placement of inodes in the inode allocation map, the segment sizes, and
// the segment record's stored form and read check.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/Checksum.h"
#include "ialloc/SGInodeMap.h"

namespace {

// Builds a layout whose totals agree with its parts; nBitsTotal is one row, the inodes covered by
// one segment from every region.
ImapLayout layout(int type, int nRegions, int perSegment, int perSub) {
  ImapLayout l{};
  l.imType = type;
  l.nRegions = nRegions;
  l.nBitsPerSegment = perSegment;
  // Scatter layouts have no subsegments, so perSub is dropped for them and nSubsegBitsTotal
  // becomes 0 as well.
  l.nBitsPerSubsegment = type == ImapCluster ? perSub : 0;
  l.nBitsTotal = nRegions * perSegment;
  l.nSubsegBitsTotal = nRegions * l.nBitsPerSubsegment;
  return l;
}

// Scatter deals inodes to the regions one at a time: inode 5 of 4 regions is region 1, bit 1.
// Cluster deals them in runs of 32, so inode 127 ends the run of region 3, and 128 returns to
// region 0 at bit 32. In both, a row holds 4 * 1024 inodes, so 4096 starts segment 1.
TEST(IAllocLayoutTest, PlacementOfInodes) {
  const ImapLayout scatter = layout(ImapScatter, 4, 1024, 0);
  const ImapLayout cluster = layout(ImapCluster, 4, 1024, 32);
  const struct {
    const ImapLayout* l;
    int inode, region, segment, bit;
  } rows[] = {
      {&scatter, 0, 0, 0, 0},    {&scatter, 5, 1, 0, 1},    {&scatter, 4096, 0, 1, 0},
      {&scatter, 4095, 3, 0, 1023},
      {&cluster, 0, 0, 0, 0},    {&cluster, 31, 0, 0, 31},  {&cluster, 32, 1, 0, 0},
      {&cluster, 128, 0, 0, 32}, {&cluster, 4096, 0, 1, 0}, {&cluster, 127, 3, 0, 31},
  };
  for (const auto& r : rows) {
    int region, segment, bit;
    SGInodeMap::inode2IAllocSeg(r.inode, *r.l, &region, &segment, &bit);
    EXPECT_EQ(region, r.region) << r.inode;
    EXPECT_EQ(segment, r.segment) << r.inode;
    EXPECT_EQ(bit, r.bit) << r.inode;
    EXPECT_EQ(SGInodeMap::iAllocSeg2Inode(region, segment, bit, *r.l), r.inode);
  }
}

// Over random layouts every inode of three rows goes to one place and back,
// and the boundary of every limit counts exactly the segment's bits that
// belong to inodes below it.
TEST(IAllocLayoutTest, RandomLayoutsInvertAndAgreeWithBoundary) {
  // The fixed seed gives the same layouts on each run, so a failure can be repeated.
  std::mt19937 rng(72);
  for (int round = 0; round < 40; round++) {
    const int type = round % 2 == 0 ? ImapScatter : ImapCluster;
    const int nRegions = 1 + int(rng() % 7);
    const int perSub = type == ImapCluster ? 1 + int(rng() % 8) : 0;
    // A cluster segment must hold whole subsegments, hence a multiple of perSub; a scatter segment
    // may have any size, here 1 to 40.
    const int perSegment = type == ImapCluster ? perSub * (1 + int(rng() % 5)) : 1 + int(rng() % 40);
    const ImapLayout l = layout(type, nRegions, perSegment, perSub);
    const int rows = 3;
    const int n = rows * l.nBitsTotal;
    std::vector<int> owner(size_t(n), -1);
    for (int i = 0; i < n; i++) {
      int r, s, b;
      SGInodeMap::inode2IAllocSeg(i, l, &r, &s, &b);
      ASSERT_TRUE(r >= 0 && r < nRegions && s >= 0 && s < rows && b >= 0 && b < perSegment) << i;
      // Getting i back proves that no two inodes share a place. As there are exactly n places in
      // three rows, none is left unused either.
      ASSERT_EQ(SGInodeMap::iAllocSeg2Inode(r, s, b, l), i);
    }
    // Limits start at 0, where no bit lies below, and advance by 1 to 3, so they also fall inside
    // rows and subsegments.
    for (int limit = 0; limit < n; limit += 1 + int(rng() % 3))
      for (int s = 0; s < rows; s++)
        for (int r = 0; r < nRegions; r++) {
          // Counts by brute force what ino2imapboundary has to compute. With scatter over 4
          // regions and limit 6, region 1 holds inodes 1 and 5 below the limit, giving 2, and
          // region 2 holds only inode 2, giving 1.
          int below = 0;
          while (below < perSegment && SGInodeMap::iAllocSeg2Inode(r, s, below, l) < limit) below++;
          // The bits below the limit are a prefix of the segment.
          for (int b = below; b < perSegment; b++)
            ASSERT_GE(SGInodeMap::iAllocSeg2Inode(r, s, b, l), limit);
          ASSERT_EQ(SGInodeMap::ino2imapboundary(limit, r, s, l), below)
              << "type " << type << " regions " << nRegions << " per segment " << perSegment
              << " sub " << perSub << " limit " << limit << " r " << r << " s " << s;
        }
  }
}

TEST(IAllocLayoutTest, SegmentSizesCountTwoBitsPerInode) {
  // 40 header bytes plus 16 * 2 bits, which is 4 bytes. A 17th inode needs 34 bits, and the size
  // grows by a whole 4-byte word to 48.
  EXPECT_EQ(SGInodeMap::calcBytesPerSegment(16), 44);
  EXPECT_EQ(SGInodeMap::calcBytesPerSegment(17), 48);
  // The reverse: 48 - 40 leaves 8 bytes, or 64 bits, enough for 32 inodes.
  EXPECT_EQ(SGInodeMap::calcInodesPerSegment(48), 32);
  EXPECT_EQ(SGInodeMap::calcInodesPerSegment(SGInodeMap::calcBytesPerSegment(1024)), 1024);
}

TEST(IAllocLayoutTest, HeaderBytesAsStored) {
  // The filler shows which bytes the encoder writes: all 40 of the header must change to the
  // wanted values, and the entries after them must keep 0xEE.
  std::vector<uint8_t> rec(48, 0xEE);
  IAllocSegHdr h;
  h.length = 48;
  h.checksum = 0x01020304;
  h.objectVersion = 0x1122334455667788;
  encodeIAllocHdr(h, rec.data());
  // Words are stored with the high byte first, whatever the host's order. The 16 bytes not listed
  // are zero, so the encoder must clear the rest of the header too.
  const uint8_t want[40] = {0x3E, 0x58, 0x7B, 0x34, 0, 0, 0, 2, 0, 0, 0, 48, 1, 2, 3, 4,
                            0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  EXPECT_EQ(memcmp(rec.data(), want, 40), 0);
  EXPECT_EQ(rec[40], 0xEE);  // the entries are not the header's
  IAllocSegHdr back;
  ASSERT_EQ(decodeIAllocHdr(rec.data(), 48, &back), E_OK);
  EXPECT_EQ(back.objectVersion, h.objectVersion);
  EXPECT_EQ(back.length, 48u);
  // One byte less than the header is refused, even though the buffer itself is longer.
  EXPECT_EQ(decodeIAllocHdr(rec.data(), 39, &back), E_METADATA);
}

// The edits use the stored offsets: format at 4, length at 8, checksum at 12, entries from 40.
// Entries are checked only through the checksum, so without one any contents pass.
TEST(IAllocLayoutTest, ReadCheckOfRecords) {
  constexpr int Len = 48;
  // Each case edits a formatted record of Len bytes held in exactly Len
  // bytes, so a checksum taken past the record would read past the buffer.
  const struct {
    const char* name;
    void (*edit)(uint8_t*);
    Errno want;
  } rows[] = {
      {"formatted, no checksum", [](uint8_t*) {}, E_OK},
      {"no checksum, any entries", [](uint8_t* r) { memset(r + 40, 0x5A, 8); }, E_OK},
      {"checksummed", [](uint8_t* r) { stampIAllocChecksum(r, Len); }, E_OK},
      {"checksum wrong",
       [](uint8_t* r) {
         stampIAllocChecksum(r, Len);
         // Byte 44 lies among the entries, so the header stays well formed and only the checksum
         // can reveal the change.
         r[44] ^= 1;
       },
       E_METADATA},
      {"format 1", [](uint8_t* r) { putBE32(r + 4, 1); }, E_OK},
      {"format 3", [](uint8_t* r) { putBE32(r + 4, 3); }, E_METADATA},
      {"magic", [](uint8_t* r) { r[0] ^= 0x80; }, E_METADATA},
      {"length beyond the record",
       [](uint8_t* r) {
         // The nonzero checksum asks for a sum over the claimed length, so the length has to be
         // refused before any summing starts.
         putBE32(r + 8, 0x7FFFFFF0);
         putBE32(r + 12, 0x12345678);
       },
       E_METADATA},
      {"length beyond the record, no checksum", [](uint8_t* r) { putBE32(r + 8, Len + 4); }, E_METADATA},
      {"length below the header", [](uint8_t* r) { putBE32(r + 8, 8); }, E_METADATA},
  };
  for (const auto& row : rows) {
    std::vector<uint8_t> rec(Len);
    formatIAllocRecord(rec.data(), Len);
    row.edit(rec.data());
    EXPECT_EQ(validateIAllocRecord(rec.data(), Len), row.want) << row.name;
  }
  // A buffer of 20 bytes cannot hold the 40-byte header, so it is refused whatever it contains.
  uint8_t shortRec[20] = {};
  EXPECT_EQ(validateIAllocRecord(shortRec, sizeof shortRec), E_METADATA);
}

// The base has 4 regions * 1 segment * 1024 bits = 4096 places for exactly 4096 inodes, so a
// single inode more is already too many.
TEST(IAllocLayoutTest, DescriptorValuesTheMapCannotBeBuiltOverAre214) {
  auto base = [](StripeGroupDesc* d) {
    d->imapLayout = layout(ImapScatter, 4, 1024, 0);
    d->nInodes = 4096;
    d->nSegmentsPerIRegion = 1;
    d->surplusInodes = 0;
    d->subblockSize = 4096;
    d->subblocksPerFullBlock = 8;
    d->subblocksPerIAllocMapBlock = 8;
  };
  const struct {
    const char* name;
    void (*edit)(StripeGroupDesc*);
    Errno want;
  } rows[] = {
      {"sound", [](StripeGroupDesc*) {}, E_OK},
      {"no regions", [](StripeGroupDesc* d) { d->imapLayout.nRegions = 0; }, E_METADATA},
      {"no inodes per segment", [](StripeGroupDesc* d) { d->imapLayout.nBitsPerSegment = 0; }, E_METADATA},
      {"negative surplus", [](StripeGroupDesc* d) { d->surplusInodes = -1; }, E_METADATA},
      {"more inodes than places", [](StripeGroupDesc* d) { d->nInodes = 4097; }, E_METADATA},
      {"unknown type", [](StripeGroupDesc* d) { d->imapLayout.imType = 2; }, E_METADATA},
      {"segment beyond a block",
       [](StripeGroupDesc* d) {
         // At two bits per inode this segment needs 262144 bytes plus its header, far beyond a map
         // block of 8 * 4096 = 32768 bytes.
         d->imapLayout.nBitsPerSegment = 1 << 20;
         // The total is kept equal to 4 regions times the new segment size, so that the size alone
         // is at fault.
         d->imapLayout.nBitsTotal = 4 << 20;
       },
       E_METADATA},
  };
  for (const auto& row : rows) {
    StripeGroupDesc d;
    base(&d);
    row.edit(&d);
    EXPECT_EQ(SGInodeMap::checkDescValues(d), row.want) << row.name;
  }
}

}  // namespace
