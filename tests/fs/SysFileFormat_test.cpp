// The blocks and block sizes of a new file system's reserved files: the
// inode file's block of free inodes as a format writes it, in both address
// widths, and the extended-attribute file's block size.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fs/DiskAddrFormat.h"
#include "fs/InodeFormat.h"
#include "fs/SysFileFormat.h"
#include "fs/fsDiskAddr.h"
#include "fs/inodcksm.h"

namespace {

TEST(SysFileFormat, ANewInodeBlockHoldsFreeInodesOfTheGivenGenerationAndZerosAfter) {
  constexpr int InodeSize = 512;
  for (int width : {NARROWDASIZE, WIDEDASIZE}) {
    SCOPED_TRACE(width);
    // Seven inodes in a block with room for eight: the last slot stays zero.
    const int len = 8 * InodeSize;
    std::vector<char> block(size_t(len), '\x5a');
    formatFreeInodeBlock(block.data(), len, 7, InodeSize, width, 1);
    for (int i = 0; i < 7; i++) {
      const char* image = block.data() + i * InodeSize;
      const auto* h = reinterpret_cast<const InodeHeaderRec*>(image);
      EXPECT_EQ(Inode::validateInode(image, InodeSize), E_OK) << i;
      EXPECT_EQ(h->status(), InodeDeleted) << i;
      EXPECT_EQ(h->generation.get(), 1u) << i;
      EXPECT_EQ(h->checksum.get(), INODE_NO_CHECKSUM) << i;
      EXPECT_EQ(h->nlink.get(), 0u) << i;
      DiskAddrContainer c;
      c.initInode(const_cast<char*>(image), InodeSize, width);
      for (int k = 0; k < Inode::pointerEntries(InodeSize, width); k++)
        ASSERT_TRUE(c[k] == realInvDiskAddr96) << i << " pointer " << k;
    }
    for (int b = 7 * InodeSize; b < len; b++) ASSERT_EQ(block[size_t(b)], 0) << b;
    // The generation is the caller's: a grown inode file's blocks keep 0.
    formatFreeInodeBlock(block.data(), len, 8, InodeSize, width, 0);
    EXPECT_EQ(reinterpret_cast<const InodeHeaderRec*>(block.data() + 7 * InodeSize)->generation.get(), 0u);
  }
  // More inodes than the block holds: only those that fit are written.
  std::vector<char> small(size_t(InodeSize + 100), '\x5a');
  formatFreeInodeBlock(small.data(), int(small.size()), 4, InodeSize, WIDEDASIZE, 1);
  EXPECT_EQ(Inode::validateInode(small.data(), InodeSize), E_OK);
  for (size_t b = InodeSize; b < small.size(); b++) ASSERT_EQ(small[b], 0) << b;
}

TEST(SysFileFormat, TheAttributeFileBlockIsTheSmallestOfAtLeast16KiB) {
  const struct {
    int subblockSize, subblocks;
  } cases[] = {
      {512, 32}, {1024, 16}, {8192, 2}, {16384, 1}, {65536, 1},
      // Even 128 subblocks are short of 16384 bytes: the largest block.
      {64, 128},
  };
  for (const auto& c : cases) EXPECT_EQ(xattrFileBlockSubblocks(c.subblockSize), c.subblocks) << c.subblockSize;
}

}  // namespace
