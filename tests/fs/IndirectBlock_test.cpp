// The stored indirect block: its header's bytes as formatted (a new leaf, a
// snapshot file's leaf, fs1's pseudo-indirect block), the two read checks'
// order, and the tree geometry of a file's levels.

#include "fs/IndirectBlockFormat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "classes/basic/ByteOrder.h"
#include "fs/inodcksm.h"
#include "tests/fs/HexOf.h"

namespace {

// A generation as the cached header keeps it: its stored bytes.
uint32_t stored(uint32_t gen) {
  uint8_t b[4];
  putBE32(b, gen);
  uint32_t s;
  memcpy(&s, b, 4);
  return s;
}

constexpr const char* Header =
    "112DF307"          // magic
    "00012345"          // generation
    "0000000000000007"  // index
    "00000063"          // inode 99
    "00000042"          // checksum 66
    "000000" "00"       // reserved, level - 1
    "00000000000000000000000000000000";

TEST(IndirectBlock, NewLeafOfWideAddresses) {
  std::vector<uint8_t> b(IndirectBlockHeaderLen + 2 * WIDEDASIZE + 4, 0xAA);
  formatIndirectBlock(b.data(), int(b.size()), WIDEDASIZE, stored(0x12345), 7, 99, 1, 0);
  EXPECT_EQ(hexOf(b.data(), b.size()), std::string(Header) +
                                           "FFFFFFFFFFFFFFFFFFFFFFFF"
                                           "FFFFFFFFFFFFFFFFFFFFFFFF"
                                           "00000000");
}

TEST(IndirectBlock, SnapshotLeafOfDittoEntries) {
  std::vector<uint8_t> b(IndirectBlockHeaderLen + 3 * NARROWDASIZE, 0xAA);
  formatIndirectBlock(b.data(), int(b.size()), NARROWDASIZE, stored(0x12345), 7, 99, 1, 1);
  EXPECT_EQ(hexOf(b.data(), b.size()), std::string(Header) + "FFFFFFFED1D0FFFFFFFED1D0FFFFFFFED1D0");
}

TEST(IndirectBlock, Fs1PseudoIndirectBlock) {
  // 512-byte inodes with 6-byte addresses: 68 entries, 452 bytes, more than
  // the 428-byte objects of the "Pseudo indirect blocks" subpool, which fit
  // 512-byte inodes of 12-byte addresses.
  const int a = Inode::pointerEntries(512, NARROWDASIZE);
  ASSERT_EQ(a, 68);
  ASSERT_EQ(pseudoIndirectBlockSize(NARROWDASIZE, a), 452);
  EXPECT_EQ(pseudoIndirectBlockSize(WIDEDASIZE, Inode::pointerEntries(512, WIDEDASIZE)), 428);
  EXPECT_EQ(pseudoIndirectBlockSize(NARROWDASIZE, 1), 52);  // 50 rounded up
  std::vector<uint8_t> b(452, 0xAA);
  formatIndirectBlock(b.data(), 452, NARROWDASIZE, stored(0x10007), 0, 5, 2, 0);
  EXPECT_EQ(hexOf(b.data(), IndirectBlockHeaderLen),
            "112DF307" "00010007" "0000000000000000" "00000005" "00000042" "00000001"
            "00000000000000000000000000000000");
  std::string entries;
  for (int i = 0; i < a; i++) entries += "FFFFFFFFFFFF";
  EXPECT_EQ(hexOf(b.data() + IndirectBlockHeaderLen, 452 - IndirectBlockHeaderLen), entries);
}

struct Stored {
  uint32_t inode, gen;
  int64_t index;
  int level;
};

TEST(IndirectBlock, ReadChecksInTheirOrder) {
  // Expected: inode 99, generation high half 1 low 7, index 7, level 1.
  const IndBlockCheck want{99, stored(0x10007), 7, 1};
  struct Row {
    const char* what;
    Stored s;
    Errno user, replay;
  } rows[] = {
      {"as expected", {99, 0x10007, 7, 1}, E_OK, E_OK},
      {"high half 0, low 7", {99, 0x00007, 7, 1}, E_OK, E_OK},
      {"high half 2, low 7", {99, 0x20007, 7, 1}, E_METADATA, E_OK},
      {"low half differs", {99, 0x00008, 7, 1}, E_METADATA, E_OK},
      {"another inode", {98, 0x10007, 7, 1}, E_METADATA, E_METADATA},
      {"another index", {99, 0x10007, 8, 1}, E_METADATA, E_METADATA},
      {"index past 32 bits", {99, 0x10007, 7 + (int64_t(1) << 40), 1}, E_METADATA, E_METADATA},
      {"a level-2 node", {99, 0x10007, 7, 2}, E_METADATA, E_METADATA},
  };
  const IndBlockReplayCheck replay{99, 1, 7};
  for (const Row& r : rows) {
    std::vector<uint8_t> b(IndirectBlockHeaderLen + 12);
    formatIndirectBlock(b.data(), int(b.size()), WIDEDASIZE, stored(r.s.gen), r.s.index,
                        r.s.inode, r.s.level, 0);
    IndBlockCheck w = want;
    EXPECT_EQ(ValidateIndirectBlock(reinterpret_cast<char*>(b.data()), &w), r.user) << r.what;
    IndBlockReplayCheck rp = replay;
    EXPECT_EQ(ValidateIndBlock(reinterpret_cast<char*>(b.data()), &rp), r.replay) << r.what;
  }
}

TEST(IndirectBlock, MagicAndChecksumAreNotExamined) {
  std::vector<uint8_t> b(IndirectBlockHeaderLen);
  formatIndirectBlock(b.data(), int(b.size()), WIDEDASIZE, stored(0x10007), 3, 9, 2, 0);
  auto* h = reinterpret_cast<IndirectBlockRec*>(b.data());
  h->ibMagic.set(0xDEADBEEF);
  h->ibChecksum.set(1);
  IndBlockCheck c{9, stored(0x10007), 3, 2};
  IndBlockReplayCheck r{9, 2, 3};
  EXPECT_EQ(ValidateIndirectBlock(reinterpret_cast<char*>(b.data()), &c), E_OK);
  EXPECT_EQ(ValidateIndBlock(reinterpret_cast<char*>(b.data()), &r), E_OK);
  // A leaf carries ibLevel 0: a check expecting level 2 refuses it.
  h->ibLevel = 0;
  EXPECT_EQ(ValidateIndirectBlock(reinterpret_cast<char*>(b.data()), &c), E_METADATA);
  EXPECT_EQ(ValidateIndBlock(reinterpret_cast<char*>(b.data()), &r), E_METADATA);
}

TEST(IndirectBlock, Geometry) {
  // The four counts from the entry counts and the replica counts.
  const IndGeometry g = IndGeometry::of(3, 68, 1000, 2, 1);
  EXPECT_EQ(g.dataPtrsPerInode, 34);
  EXPECT_EQ(g.indPtrsPerInode, 68);
  EXPECT_EQ(g.dataBlocksPerIndirectBlock, 500);
  EXPECT_EQ(g.indPtrsPerIndirectBlock, 1000);
  EXPECT_EQ(g.indFanout(3), 68);
  EXPECT_EQ(g.indFanout(2), 1000);
  EXPECT_EQ(g.indFanout(1), 500);

  struct Row {
    IndGeometry g;
    int64_t block;
    bool increase;
  } rows[] = {
      {{1, 32, 0, 0, 0}, 31, false},
      {{1, 32, 0, 0, 0}, 32, true},
      {{0, 0, 0, 0, 0}, 0, false},
      {{0, 0, 0, 0, 0}, 1, true},
      {{3, 0, 16, 600, 300}, 2879999, false},
      {{3, 0, 16, 600, 300}, 2880000, true},
      {{2, 0, 16, 600, 300}, 9599, false},
      {{2, 0, 16, 600, 300}, 9600, true},
  };
  for (const Row& r : rows)
    EXPECT_EQ(r.g.needIndirectionLevelIncrease(r.block), r.increase)
        << "level " << r.g.level << " block " << r.block;

  const IndGeometry three{3, 0, 16, 600, 300};
  EXPECT_EQ(three.capacity(), 2880000);
  int64_t index[INDIRECTION_INDIRECT_MAX + 2] = {};
  int32_t ptr[INDIRECTION_INDIRECT_MAX + 2] = {};
  three.path(123456, index, ptr);
  EXPECT_EQ(index[1], 205);  // the leaf
  EXPECT_EQ(ptr[1], 456);
  EXPECT_EQ(index[2], 0);
  EXPECT_EQ(ptr[2], 205);
  EXPECT_EQ(index[3], 0);  // the root
  EXPECT_EQ(ptr[3], 0);
  // Level 31 saturates instead of wrapping.
  EXPECT_EQ(IndGeometry({31, 0, 1000, 1000, 1000}).capacity(), INT64_MAX);
}

}  // namespace
