// The stored inode built from the cached state: the header's round trip
// through the cached form, the whole image with its checksum, the rules on
// pointer entries past the last block, and the two orders of the flag bits.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "classes/basic/ByteOrder.h"
#include "fs/inodcksm.h"
#include "inode/FileMetadata.h"

namespace {

// Three draws in five give one of the special addresses, the other two an ordinary one on disk 1
// to 4000, with the "S" flag about half the time.
DiskAddr96 randomAddr(std::mt19937& rng) {
  switch (rng() % 5) {
    case 0: return realInvDiskAddr96;
    case 1: return realBrknDiskAddr96;
    case 2: return realDittoDiskAddr96;
    default: return DiskAddr96::make((rng() % 4000 + 1) | (rng() % 2 ? DAFlagS : 0), rng() % 0xFFFFFFF0u);
  }
}

// Random bytes go from the stored form to the cached one and back. A field that is dropped, or
// converted in one direction only, shows up as a difference. The fixed seed gives the same random
// numbers on each run.
TEST(InodeImage, StoredHeaderThroughTheCachedFormIsUnchanged) {
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; round++) {
    // Device rounds are those with round % 4 == 3, which is odd, so a device is tested at the wide
    // width only; directories get both widths.
    const int width = round % 2 ? WIDEDASIZE : NARROWDASIZE;
    std::vector<uint8_t> in(512);
    for (auto& b : in) b = uint8_t(rng());
    auto* h = reinterpret_cast<InodeHeaderRec*>(in.data());
    // A device in one round of four: its word and the two after it.
    const bool device = round % 4 == 3;
    // The file type decides what follows the header, so it cannot stay random: the random type
    // bits are cleared before the directory type is set.
    h->mode.set(device ? (rng() % 2 ? InodeModeCharDev : InodeModeBlockDev) | 0644
                       : (uint32_t(rng()) & ~InodeModeTypeMask) | InodeModeDirectory);
    DiskAddrContainer c;
    // For a directory the first two pointers are overwritten with addresses encoded at this width.
    // A device keeps its random bytes there, which are compared as plain words.
    c.init(Inode::getVar(in.data(), width), width, 2);
    if (!device)
      for (int i = 0; i < 2; i++) c.setDA(i, randomAddr(rng));
    CachedInodeHeader cached{};
    cached.copyToInodeHeader(in.data(), width);
    // The 0xEE fill makes a byte that copyToStored leaves unwritten differ from the input, except
    // where the input happens to hold 0xEE too.
    std::vector<uint8_t> out(512, 0xEE);
    cached.copyToStored(out.data(), width);
    // Only the header and what the cached form keeps behind it are compared: three 4-byte words of
    // a device, or two addresses. The rest of the 512 bytes is not expected to come back.
    const size_t n = size_t(Inode::getHeaderLen(width) + (device ? 12 : 2 * width));
    ASSERT_EQ(memcmp(in.data(), out.data(), n), 0) << "round " << round << " width " << width;
  }
}

// A file system of 512-byte inodes and 6-byte addresses: 68 entries.
struct Image {
  static constexpr int Size = 512;
  static constexpr int Width = NARROWDASIZE;
  static constexpr int Entries = (Size - InodeNarrowHeaderLen) / Width;
  CachedInodeHeader hdr{};
  // The vector is written out because a member initializer cannot use parentheses, and braces
  // around the count would be taken as a list of elements.
  std::vector<char> ptrs = std::vector<char>(Entries * Width);
  int64_t lastDataBlock = 0;

  // The starting state is one that build accepts: a direct user file of 100 bytes in one subblock,
  // with every pointer NULL. A test changes a few fields, so a refusal points at that change.
  Image() {
    hdr.levelStatus = InodeLevelDirect << InodeHeaderRec::InodeLevelShift | InodeUserFile;
    hdr.mode = 0x81A4;
    hdr.maxDataReplicas = hdr.currentDataReplicas = 2;
    hdr.fileSize = 100;
    hdr.lastBlockSubblocks = 1;
    hdr.checksum = INODE_NO_CHECKSUM;
    hdr.hdrComplete = civComplete;
    for (int i = 0; i < Entries; i++) set(i, realInvDiskAddr96);
  }
  // Encoding goes through the container, so the bytes in ptrs have the layout of a stored pointer
  // area. The index must be below Entries.
  void set(int i, const DiskAddr96& da) {
    DiskAddrContainer c;
    c.init(ptrs.data(), Width, Entries);
    c.setDA(i, da);
  }
  // The buffer has Size bytes whatever len announces, so a test can claim a shorter one. The 0x55
  // fill shows afterwards whether anything was written.
  Errno build(std::vector<char>& out, int len = Size) {
    out.assign(Size, '\x55');
    return marshallInodeImage({&hdr, ptrs.data(), lastDataBlock, Size, Width, 0}, out.data(), len);
  }
};

TEST(InodeImage, TheWholeInodeWithItsChecksum) {
  Image m;
  m.set(0, DiskAddr96::make(1, 800));
  m.set(1, DiskAddr96::make(2, 800));
  std::vector<char> out;
  ASSERT_EQ(m.build(out), E_OK);
  const auto* h = reinterpret_cast<const InodeHeaderRec*>(out.data());
  // The cached 66 is replaced by the sum.
  EXPECT_NE(h->checksum.get(), INODE_NO_CHECKSUM);
  // The sum is recomputed over an image that already holds it, so checksumOf must give the same
  // value with the checksum field filled in.
  EXPECT_EQ(h->checksum.get(), Inode::checksumOf(out.data(), Image::Size));
  EXPECT_EQ(Inode::validateInode(out.data(), Image::Size), E_OK);
  EXPECT_EQ(memcmp(Inode::getVar(out.data(), Image::Width), m.ptrs.data(), m.ptrs.size()), 0);
  // One byte short: nothing built.
  std::vector<char> shortOut;
  EXPECT_EQ(m.build(shortOut, Image::Size - 1), E_NOMEM);
  EXPECT_EQ(shortOut, std::vector<char>(Image::Size, '\x55'));
}

// The cached state keeps leftovers of a live file: level 2, four full blocks, 100 bytes, one
// subblock and two addresses. The build has to clear them in the image instead of refusing them,
// even the address in entry 40.
TEST(InodeImage, ADeletedInodeHasNoLevelNoSizesAndNullPointers) {
  Image m;
  m.hdr.levelStatus = 2 << InodeHeaderRec::InodeLevelShift | InodeDeleted;
  m.hdr.nFullBlocks = 4;
  m.set(0, DiskAddr96::make(1, 800));
  m.set(40, DiskAddr96::make(1, 900));
  std::vector<char> out;
  ASSERT_EQ(m.build(out), E_OK);
  const auto* h = reinterpret_cast<const InodeHeaderRec*>(out.data());
  // The whole byte is compared, so the level shifted in above must be gone as well.
  EXPECT_EQ(h->levelStatus, InodeDeleted);
  EXPECT_EQ(h->fileSize.geti(), 0);
  EXPECT_EQ(h->nFullBlocks.geti(), 0);
  EXPECT_EQ(h->lastBlockSubblocks, 0);
  DiskAddrContainer c;
  c.init(Inode::getVar(out.data(), Image::Width), Image::Width, Image::Entries);
  for (int i = 0; i < Image::Entries; i++) EXPECT_TRUE(c[i].isNull()) << i;
  EXPECT_EQ(Inode::validateInode(out.data(), Image::Size), E_OK);
}

TEST(InodeImage, EntriesPastTheLastBlockOfADirectFile) {
  // lastDataBlock 0 with two replicas: entries 0 and 1 are its pointer;
  // from entry 3 on only NULL, DITTO, BROKEN or an "S" address.
  struct Row {
    const char* what;
    int entry;
    DiskAddr96 da;
    Errno want;
  };
  const Row rows[] = {
      {"entry 2 may hold an address", 2, DiskAddr96::make(1, 64), E_OK},
      {"entry 3 holds an address", 3, DiskAddr96::make(1, 64), E_METADATA},
      {"the last entry holds an address", Image::Entries - 1, DiskAddr96::make(2, 64), E_METADATA},
      {"entry 3 NULL", 3, realInvDiskAddr96, E_OK},
      {"entry 3 DITTO", 3, realDittoDiskAddr96, E_OK},
      {"entry 3 BROKEN", 3, realBrknDiskAddr96, E_OK},
      {"entry 3 marked S", 3, DiskAddr96::make(1 | DAFlagS, 64), E_OK},
  };
  // Each row gets a fresh image with entry 0 filled and one entry under test, so a refusal comes
  // from that entry alone. Entries 2 and 3 stand on the two sides of the limit.
  for (const Row& r : rows) {
    Image m;
    m.set(0, DiskAddr96::make(1, 8));
    m.set(r.entry, r.da);
    std::vector<char> out;
    EXPECT_EQ(m.build(out), r.want) << r.what;
  }
  // The same address past the end of an indirect file is no entry of a
  // data block: written.
  Image ind;
  ind.hdr.levelStatus = InodeLevelIndirect << InodeHeaderRec::InodeLevelShift | InodeUserFile;
  ind.set(3, DiskAddr96::make(1, 64));
  std::vector<char> out;
  EXPECT_EQ(ind.build(out), E_OK);
}

TEST(InodeImage, CountsNoStoredInodeMayHave) {
  struct Row {
    const char* what;
    // A lambda without captures converts to a plain function pointer, which lets the rows carry
    // their change in a constant table.
    void (*change)(Image&);
    Errno want;
  };
  const Row rows[] = {
      {"an empty file with full blocks", [](Image& m) { m.hdr.fileSize = 0; m.hdr.nFullBlocks = 1; m.hdr.lastBlockSubblocks = 0; }, E_METADATA},
      {"an empty file with a fragment", [](Image& m) { m.hdr.fileSize = 0; }, E_METADATA},
      {"an empty hyper-allocated file keeps its blocks",
       [](Image& m) { m.hdr.fileSize = 0; m.hdr.nFullBlocks = 1; m.hdr.dmSummary = 0x01; }, E_OK},
      {"a negative count past block 0", [](Image& m) { m.lastDataBlock = 1; m.hdr.nFullBlocks = -1; }, E_METADATA},
      {"a negative count of a one-block file", [](Image& m) { m.hdr.nFullBlocks = -1; }, E_OK},
      {"level 0 and no device", [](Image& m) { m.hdr.levelStatus = InodeUserFile; }, E_METADATA},
      {"a device at level 0", [](Image& m) { m.hdr.levelStatus = InodeUserFile; m.hdr.mode = InodeModeCharDev | 0600; }, E_OK},
  };
  // The changes apply to the constructor's state. Setting fileSize to 0 alone therefore leaves
  // lastBlockSubblocks at 1, which is the fragment of the second row.
  for (const Row& r : rows) {
    Image m;
    r.change(m);
    std::vector<char> out;
    EXPECT_EQ(m.build(out), r.want) << r.what;
  }
}

TEST(InodeImage, FlagBitsAndMaskBitsBothWays) {
  const struct {
    uint32_t inodeBit;
    uint32_t maskBit;
  } pairs[] = {
      {InodeFlagMetaUpdateMiss, 0x10}, {InodeFlagDataUpdateMiss, 0x08}, {InodeFlagUnbalanced, 0x04},
      {InodeFlagIllReplicated, 0x02},  {InodeFlagExposed, 0x01},
  };
  for (const auto& p : pairs) {
    EXPECT_EQ(FileMetadata::flagsToMask(p.inodeBit), p.maskBit) << p.inodeBit;
    EXPECT_EQ(FileMetadata::maskToFlags(p.maskBit), p.inodeBit) << p.maskBit;
  }
  // Bits are translated one by one and joined: 0x10 for the missed metadata update and 0x01 for
  // the exposed flag give 0x11.
  EXPECT_EQ(FileMetadata::flagsToMask(InodeFlagMetaUpdateMiss | InodeFlagExposed), 0x11u);
  EXPECT_EQ(FileMetadata::maskToFlags(InodeMaskAll), 0x1Fu);
  // The block-size code above the flags is no flag.
  EXPECT_EQ(FileMetadata::flagsToMask(0xE0 | InodeFlagUnbalanced), 0x04u);
}

}  // namespace
