// The directory block format: the format-time choice of block size and unit,
// entry lengths of both forms, the three hashes, the position cookies and
// the layouts a mount refuses.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "classes/basic/BitUtil.h"
#include "dir/Direct.h"
#include "stripe/StripeGroupDesc.h"
#include "tests/dir/DirBlocks.h"
#include "tests/support/DumpCapture.h"

namespace {

using namespace dirtest;

// Pins the numbers of the directory block format with tables of inputs and expected results,
// mostly without a formatted block. The cases follow a layout from the choice made at format time,
// through entry lengths, name hashes and readdir cookies, to whether a mount accepts it.
// DirLayout::init derives the values the layout tests read, so it has to run before any other
// layout call; the hashes are free functions that need no layout.
TEST(DirFormatChoice, BlockSizeUnitAndSlotWidthBySubblockSize) {
  const struct {
    // The slot width follows the units per block: 4096 / 16 = 256 gives one byte, while 8192 / 16
    // = 512 and 32768 / 32 = 1024 need two.
    int subblock, subblocks, shift, slotBytes;
  } rows[] = {{512, 8, 4, 1}, {1024, 4, 4, 1}, {4096, 1, 4, 1}, {8192, 1, 4, 2}, {32768, 1, 5, 2}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.subblock);
    StripeGroupDesc d;
    d.subblockSize = r.subblock;
    Direct::dformat(&d);
    EXPECT_EQ(d.subblocksPerDirBlock, r.subblocks);
    EXPECT_EQ(d.dirAlignmentShift, r.shift);
    DirLayout l;
    l.init(512, r.subblock, d.subblocksPerDirBlock, d.dirAlignmentShift, 12);
    EXPECT_EQ(l.slotBytes(), r.slotBytes);
    EXPECT_TRUE(l.serves());
  }
}

// The rows fit a name that starts at byte 12 (wide) or 8 (narrow), followed by a zero byte and a
// final length byte. In a one-unit entry the length byte is 0 and doubles as the terminator: wide,
// 12 + 3 + 1 = 16. Longer entries need both: 12 + 18 + 2 = 32, and a 19th character brings 33,
// rounded up to 48.
TEST(DirEntryLength, BothFormsInBothUnits) {
  const struct {
    int form, shift, firstName, lastName, bytes;
  } rows[] = {
      {DirEntryWide, 4, 1, 3, 16},    {DirEntryWide, 4, 4, 18, 32},   {DirEntryWide, 4, 19, 34, 48},
      {DirEntryWide, 4, 255, 255, 272},
      {DirEntryNarrow, 4, 1, 7, 16},  {DirEntryNarrow, 4, 8, 22, 32}, {DirEntryNarrow, 4, 23, 38, 48},
      {DirEntryNarrow, 5, 1, 23, 32}, {DirEntryNarrow, 5, 24, 54, 64}, {DirEntryNarrow, 5, 55, 86, 96},
      {DirEntryWide, 5, 1, 19, 32},   {DirEntryWide, 5, 20, 50, 64},
  };
  for (const auto& r : rows) {
    const DirLayout l = layoutOf(r.shift == 5 ? 16384 : 4096, r.shift, r.form);
    for (int n = r.firstName; n <= r.lastName; n++)
      EXPECT_EQ(l.entryLength(n), r.bytes) << "form " << r.form << " unit " << (1 << r.shift) << " name " << n;
  }
  for (int form : {DirEntryNarrow, DirEntryWide}) EXPECT_EQ(layoutOf(4096, 4, form).entryLength(2), 16) << "..";
}

TEST(DirHashes, FoldExternalAndInternal) {
  EXPECT_EQ(foldName("a"), 0x61000000u) << "the last word filled with zero bytes";
  // Names are summed as big-endian 32-bit words: "abcd", then "e" with three zero bytes.
  EXPECT_EQ(foldName("abcde"), 0x61626364u + 0x65000000u);
  EXPECT_EQ(foldName(".."), 0x2E2E0000u);
  std::string n255(255, 'x'), n256(256, 'x');
  // Index 254 is the last byte that counts. Both strings get the same one, so n256 differs from
  // n255 only by its 256th byte.
  n255[254] = 'y';
  n256[254] = 'y';
  std::string other = n255;
  other[254] = 'z';
  EXPECT_NE(foldName(n255.c_str()), foldName(other.c_str())) << "all 255 bytes count";
  n256[255] = 'q';
  EXPECT_EQ(foldName(n256.c_str()), foldName(n255.c_str())) << "the 256th does not";
  // The product for ".." is 0x0A6A0000, exactly the constant subtracted afterwards, so the hash is
  // 0 and ".." lands in slot 0 for each of these table sizes.
  for (uint32_t n = 1; n <= 1024; n++) ASSERT_EQ(hashInternalOf(foldName(".."), n), 0u) << n;
  // Here the product is 0xE13E0000, and adding 0x1EC20000 wraps to 0, which bit reversal leaves
  // alone.
  EXPECT_EQ(hashExternal(foldName("..")), 0u);
  // A slot count that is no power of two still gives a slot below it.
  for (uint32_t n : {3u, 5u, 100u, 127u, 129u, 255u, 1000u, 2047u})
    for (uint32_t h = 0; h < 100000; h += 7) ASSERT_LT(hashInternalOf(h * 2654435761u, n), n) << n;
  // A power of two takes the product's top bits.
  EXPECT_EQ(hashInternalOf(1, 128), (0x6A55B593u - 0x0A6A0000u) >> 25);
  // A count of zero has to give slot 0 too, with no division or shift going wrong.
  EXPECT_EQ(hashInternalOf(77, 0), 0u);
  EXPECT_EQ(hashExternal(1), reverseBits(0x9E4167B9u + 0x1EC20000u, 32));
}

TEST(DirCookies, BlockZeroHashTreeOrderAndOverflowAbove) {
  const DirLayout l = layoutOf(4096, 4, DirEntryWide);
  ASSERT_EQ(l.hashBits, 9);
  const int maxLevel = 3;
  // Cookies 0 and 1 stay free of entries in block 0, at the lowest level and at the highest.
  for (int unit = 0; unit < 256; unit++) EXPECT_GE(l.readdirOffset(0, 0, maxLevel, unit), 2) << unit;
  for (int unit = 0; unit < 256; unit++) EXPECT_GE(l.readdirOffset(0, 3, maxLevel, unit), 2) << unit;
  // The blocks of level 3 in the order of their reversed numbers: 0 4 2 6
  // 1 5 3 7, each one's cookies below the next one's.
  const int order[] = {0, 4, 2, 6, 1, 5, 3, 7};
  // Comparing unit 255 of one block with unit 0 of the next shows that their ranges do not
  // overlap.
  for (int i = 0; i + 1 < 8; i++)
    EXPECT_LT(l.readdirOffset(order[i], 3, maxLevel, 255), l.readdirOffset(order[i + 1], 3, maxLevel, 0))
        << order[i] << " " << order[i + 1];
  int64_t top = 0;
  for (int b = 0; b < 8; b++)
    for (int level = 0; level <= 3; level++)
      if ((b >> level) == 0) top = std::max(top, l.readdirOffset(b, level, maxLevel, 255));
  // The bound is 1 << (3 + 9 + 1) = 8192, which is also where overflow block 8 starts: (8 + 8) <<
  // 9.
  EXPECT_LT(top, int64_t(1) << (maxLevel + l.hashBits + 1));
  for (int64_t b : {8, 9, 100, 1000})
    EXPECT_GT(l.readdirOffset(b, 0, maxLevel, 0), top) << "overflow block " << b;
  EXPECT_LT(l.readdirOffset(8, 0, maxLevel, 255), l.readdirOffset(9, 0, maxLevel, 0));
  // Overflow blocks are shifted up by the 8 hash tree blocks: 17 * 512 + 3 = 8707.
  EXPECT_EQ(l.readdirOffset(9, 0, maxLevel, 3), ((9 + 8) << 9) + 3);
}

TEST(DirLayoutServes, WhatAMountAccepts) {
  // Two limits come from the entry form. A free entry keeps its length in byte 7, so a unit needs
  // at least 8 bytes; and that byte stores units minus one, so a sector can have at most 256
  // units, while 8192 / 16 is 512.
  const struct {
    const char* name;
    int sector, subblock, subblocks, shift, addr;
    bool serves;
  } rows[] = {
      {"fs1: 8192-byte blocks, 16-byte units", 512, 8192, 1, 4, 6, true},
      {"32768-byte blocks, 32-byte units", 512, 32768, 1, 5, 12, true},
      {"8-byte units", 512, 4096, 1, 3, 12, true},
      {"4-byte units: no room for a free entry", 512, 4096, 1, 2, 12, false},
      {"a shift of 20, clamped to 15", 512, 8192, 1, 20, 12, false},
      {"a negative shift", 512, 8192, 1, -1, 12, false},
      {"8-byte units of a 32768-byte block: 4096 units", 512, 32768, 1, 3, 12, false},
      {"a block smaller than a sector", 4096, 1024, 1, 4, 12, false},
      {"sectors of more than 256 units", 8192, 8192, 1, 4, 12, false},
      {"no block", 512, 0, 1, 4, 12, false},
  };
  for (const auto& r : rows) {
    DirLayout l;
    l.init(r.sector, r.subblock, r.subblocks, r.shift, r.addr);
    EXPECT_EQ(l.serves(), r.serves) << r.name;
    if (!r.serves) {
      // As large as the biggest block in the table, so the length given to dinitContig is backed
      // by memory for every row.
      std::vector<char> bytes(32768, 0);
      Direct d;
      EXPECT_EQ(d.dinitContig(&l, DirFsFacts{}, FileUID{0, 9, 1}, 0, bytes.data(), 32768, 1), E_METADATA)
          << r.name;
    }
  }
}

TEST(DirLayoutDump, TheLayoutLine) {
  // The 16-byte unit shows up in the line as size 16, mask 0xfffffff0 and shift 4.
  const DirLayout l = layoutOf(8192, 4, DirEntryNarrow);
  EXPECT_EQ(captureDump([&] { l.dump(-1, "  dirLayout: "); }),
            "  dirLayout: sec 512 blk 8192 pag 2 align 16 0xfffffff0 4 hash 1 slot 9 maxOv 2097151 DirEntryType 1\n");
}

}  // namespace
