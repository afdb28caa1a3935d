// The stored inode and the read checks: an inode with every field set as
// its bytes, the header length and the variable part of both widths, the
// checksum and its override, a block of inodes, and a directory block's
// header against its layout.

#include "fs/inodcksm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "classes/basic/Checksum.h"
#include "tests/fs/HexOf.h"

namespace {

TEST(InodeFormat, EveryFieldAtItsOffset) {
  InodeWideHeaderRec w{};
  // The wide record is the common header followed by six more words, so one dump pins the layout
  // of both widths.
  InodeHeaderRec& h = w.h;
  h.objectVersion.set(0x0102030405060708ull);
  h.levelStatus = InodeLevelIndirect << InodeHeaderRec::InodeLevelShift | InodeUserFile;
  h.dirHashLevel = 0xE5;
  // The block size code sits above five flag bits: 5 shifted is 0xA0, and with all five flags,
  // 0x1F, it makes the 0xBF at offset 10.
  h.blockCodeFlags = 5 << InodeHeaderRec::InodeBlockCodeShift | InodeFlagMetaUpdateMiss |
                     InodeFlagDataUpdateMiss | InodeFlagUnbalanced | InodeFlagIllReplicated |
                     InodeFlagExposed;
  h.lastBlockSubblocks = 0x1C;
  h.checksum.set(INODE_NO_CHECKSUM);
  h.fileSize.set(0x1122334455667788ull);
  h.nFullBlocks.set(0x99);
  h.dmBits = 0x78;
  h.currentMetadataReplicas = 1;
  h.dmSummary = 0xA5;
  h.maxMetadataReplicas = 2;
  // The reserved fields spell their decimal offset in hex digits: 0x36 at byte 36, 0x38 at byte 38
  // and 0x8686 at byte 86.
  h.reserved36 = 0x36;
  h.currentDataReplicas = 1;
  h.reserved38 = 0x38;
  h.maxDataReplicas = 2;
  // Given as raw bytes, most significant first, while mtime and ctime go through set(); the dump
  // shows both ways storing the same order.
  h.atime = {{{0x61, 0, 0, 1}}, {{0, 0, 0, 2}}};
  h.mtime.sec.set(0x62000003);
  h.mtime.nsec.set(4);
  h.ctime.sec.set(0x63000005);
  h.ctime.nsec.set(6);
  h.generation.set(0xCAFEBABE);
  h.mode.set(0x81A4);
  h.uid.set(1000);
  h.gid.set(100);
  h.dataRate.set(0x80);
  h.nlink.set(3);
  h.reserved86.set(0x8686);
  h.fileModifiedSnapId.set(9);
  h.dataCopiedSnapId.set(8);
  h.accessAcl.set(0x60);
  h.defaultAcl.set(0x64);
  // Six words of 4 bytes fill offsets 104 to 127, the whole difference between the narrow and the
  // wide header.
  for (int i = 0; i < 6; i++) w.reserved104[i].set(0xA0 + i);
  // Sixteen bytes a line, with the offset of the first beside it. A mismatch means that the stored
  // format has changed and that inodes already on disk would be misread.
  EXPECT_EQ(hexOf(&w, sizeof w),
            "010203040506070811E5BF1C00000042"  // 0
            "11223344556677880000000000000099"  // 16
            "7801A502360138026100000100000002"  // 32
            "62000003000000046300000500000006"  // 48
            "CAFEBABE000081A4000003E800000064"  // 64
            "00000080000386860000000900000008"  // 80
            "0000006000000064000000A0000000A1"  // 96
            "000000A2000000A3000000A4000000A5"  // 112
  );
  // The accessors take the packed bytes apart again: the first two split the byte at offset 8, the
  // last two the 0xBF at offset 10.
  EXPECT_EQ(h.status(), InodeUserFile);
  EXPECT_EQ(h.indirectionLevel(), InodeLevelIndirect);
  EXPECT_EQ(h.blockSizeCode(), 5);
  EXPECT_EQ(h.flags(), 0x1F);
}

TEST(InodeFormat, TheVariablePartFollowsTheHeaderOfTheWidth) {
  char inode[512] = {};
  EXPECT_EQ(Inode::getHeaderLen(NARROWDASIZE), 104);
  EXPECT_EQ(Inode::getHeaderLen(WIDEDASIZE), 128);
  EXPECT_EQ(Inode::getVar(inode, NARROWDASIZE), inode + 104);
  EXPECT_EQ(Inode::getVar(inode, WIDEDASIZE), inode + 128);
  // 408 / 6 = 68 entries here and 384 / 12 = 32 for the wide form; neither leaves a remainder.
  EXPECT_EQ(Inode::pointerEntries(512, NARROWDASIZE), (512 - 104) / 6);
  EXPECT_EQ(Inode::pointerEntries(512, WIDEDASIZE), 32);
}

constexpr int InodeSize = 512;

// An inode with a computed checksum.
std::vector<char> checksummedInode(int seed) {
  std::vector<char> v(InodeSize);
  // The seed shifts the pattern, so the inodes built for one block differ from each other.
  for (int i = 0; i < InodeSize; i++) v[size_t(i)] = char(i * 7 + seed);
  // This has to come last, because the loop writes over the checksum field as well.
  reinterpret_cast<InodeHeaderRec*>(v.data())->checksum.set(Inode::checksumOf(v.data(), InodeSize));
  return v;
}

TEST(InodeCheck, ChecksumOrItsOverride) {
  std::vector<char> good = checksummedInode(1);
  EXPECT_EQ(Inode::validateInode(good.data(), InodeSize), E_OK);
  // The sum is taken again with the checksum already in place and must not change, so the field's
  // own four bytes, from offset 12, cannot count in it.
  EXPECT_EQ(reinterpret_cast<const InodeHeaderRec*>(good.data())->checksum.get(),
            CalcChecksum(good.data(), InodeSize, 12));
  good[300] ^= 1;  // one byte of the variable part
  EXPECT_EQ(Inode::validateInode(good.data(), InodeSize), E_METADATA);
  // 66 validates whatever the bytes hold.
  std::vector<char> any(InodeSize, '\x5A');
  reinterpret_cast<InodeHeaderRec*>(any.data())->checksum.set(INODE_NO_CHECKSUM);
  EXPECT_EQ(Inode::validateInode(any.data(), InodeSize), E_OK);
  // The callback form takes the inode size through a pointer. good still carries the flipped bit
  // from above, so this form must refuse it too.
  int32_t size = InodeSize;
  EXPECT_EQ(Inode::validateInodeCB(any.data(), &size), E_OK);
  EXPECT_EQ(Inode::validateInodeCB(good.data(), &size), E_METADATA);
}

TEST(InodeCheck, ABlockOfInodesFailsAtItsFirstBadInode) {
  std::vector<char> block;
  for (int i = 0; i < 4; i++) {
    std::vector<char> one = checksummedInode(i);
    block.insert(block.end(), one.begin(), one.end());
  }
  InodeBlockCheck four{InodeSize, 4};
  EXPECT_EQ(ValidateInodeBlock(block.data(), &four), E_OK);
  // Byte 1064 is offset 40 of the third inode. The first two stay intact, which the check of only
  // two inodes below relies on.
  block[size_t(2 * InodeSize + 40)] ^= 0x10;
  EXPECT_EQ(ValidateInodeBlock(block.data(), &four), E_METADATA);
  InodeBlockCheck two{InodeSize, 2};
  EXPECT_EQ(ValidateInodeBlock(block.data(), &two), E_OK) << "only the inodes asked for";
  // With a count of zero or less no inode is read, so even a null block passes.
  for (int n : {0, -1}) {
    InodeBlockCheck none{InodeSize, n};
    EXPECT_EQ(ValidateInodeBlock(nullptr, &none), E_OK);
  }
}

// Units of 4 bytes in 4096-byte blocks, two bytes per hash entry: the header
// is 8 units, the smallest entry 12 bytes narrow and 16 wide.
DirLayout layout(int entryType) { return DirLayout{4096, 4, ~3, 2, 1, 0, entryType, 512, 1, 0}; }

// The defaults describe a block that passes, so a row names only the fields it changes. The 48
// hash entries take 96 bytes, or 24 units, and from unit 1000 they end exactly at size 1024, which
// is also the end of the 4096-byte block.
struct DirHeader {
  uint32_t magic = DIRBLOCK_MAGIC;
  uint16_t size = 1024, nEntries = 0, nHashTabEntries = 48, hashTabRef = 1000, freeListHead = 0;
};

TEST(DirBlockCheck, TheHeaderAgainstTheLayout) {
  const DirLayout narrow = layout(DirEntryNarrow), wide = layout(DirEntryWide);
  // Entries have units 8 to 999, which is 992 units or 3968 bytes. At 12 bytes each that holds 330
  // narrow entries with 8 bytes over, and at 16 bytes exactly 248 wide ones. A freeListHead of 0
  // is accepted although it lies inside the header, since it means no list; 8 and 999 are the
  // first and last real positions.
  const struct {
    const char* name;
    const DirLayout* layout;
    DirHeader h;
    Errno rc;
  } rows[] = {
      {"a good block", &narrow, {}, E_OK},
      {"another magic", &narrow, {.magic = 0xD14287B2}, E_METADATA},
      {"no layout: the magic alone", nullptr, {.size = 0xFFFF, .hashTabRef = 0}, E_OK},
      {"no layout, another magic", nullptr, {.magic = 0}, E_METADATA},
      {"size past the block", &narrow, {.size = 1025}, E_METADATA},
      {"hashTabRef equal to the header units", &narrow, {.nHashTabEntries = 0, .hashTabRef = 8}, E_METADATA},
      {"hashTabRef just past the header", &narrow, {.nHashTabEntries = 1, .hashTabRef = 9}, E_OK},
      {"a hash table of no slot", &narrow, {.nHashTabEntries = 0, .hashTabRef = 9}, E_METADATA},
      {"the hash table ends at size", &narrow, {.nHashTabEntries = 48}, E_OK},
      // 98 bytes from unit 1000 end 2 bytes past the block: the table's
      // units count rounded up.
      {"the hash table ends inside a unit past size", &narrow, {.nHashTabEntries = 49}, E_METADATA},
      {"as many 10-byte entries as fit", &narrow, {.nEntries = 330}, E_OK},
      {"one 10-byte entry more", &narrow, {.nEntries = 331}, E_METADATA},
      {"as many 14-byte entries as fit", &wide, {.nEntries = 248}, E_OK},
      {"one 14-byte entry more", &wide, {.nEntries = 249}, E_METADATA},
      {"free list inside the header", &narrow, {.freeListHead = 7}, E_METADATA},
      {"free list after the header", &narrow, {.freeListHead = 8}, E_OK},
      {"free list before the hash table", &narrow, {.freeListHead = 999}, E_OK},
      {"free list at the hash table", &narrow, {.freeListHead = 1000}, E_METADATA},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // There is no block behind this header, even where size claims 1024 units, so the check may
    // read nothing beyond the header.
    DirBlockHeaderRec h{};
    h.magic.set(r.h.magic);
    h.size.set(r.h.size);
    h.nEntries.set(r.h.nEntries);
    h.nHashTabEntries.set(r.h.nHashTabEntries);
    h.hashTabRef.set(r.h.hashTabRef);
    h.freeListHead.set(r.h.freeListHead);
    // The parameter is not const, but the check must leave the layout unchanged: narrow and wide
    // are shared by the rows that follow.
    EXPECT_EQ(ValidateDirBlock(reinterpret_cast<const char*>(&h), const_cast<DirLayout*>(r.layout)),
              r.rc);
  }
}

}  // namespace
