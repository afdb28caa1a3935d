// The snapshot form of inodes taken from a newer version of the inode file:
// a file with pointers gets DITTO in every entry, a device keeps its
// variable part (the device number), a user file without links becomes
// DELETED, and every changed inode is marked as not checksummed. Inodes
// that need none of it are left alone, byte for byte.

#include "fs/SysFileFormat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fs/fsDiskAddr.h"
#include "fs/inodcksm.h"

namespace {

constexpr int InodeSize = 512;

struct Case {
  const char* what;
  uint32_t mode;
  uint8_t level;
  uint8_t status;
  uint16_t nlink;
  bool dittoed;       // every pointer entry DITTO
  uint8_t status2;    // the status afterwards
  bool unchecked;     // checksum 66 afterwards
};

TEST(SnapshotForm, EachKindOfInodeAsTheOlderVersionHoldsIt) {
  const Case cases[] = {
      {"a file with pointers", 0x81A4, InodeLevelDirect, InodeUserFile, 1, true, InodeUserFile,
       true},
      {"an indirect file", 0x81A4, InodeLevelIndirect, InodeUserFile, 2, true, InodeUserFile, true},
      {"a directory", 0x41ED, InodeLevelDirect, InodeUserFile, 2, true, InodeUserFile, true},
      {"a block device keeps its device number", 0x61A4, InodeLevelDirect, InodeUserFile, 1, false,
       InodeUserFile, false},
      {"a character device keeps its device number", 0x21A4, InodeLevelDirect, InodeUserFile, 1,
       false, InodeUserFile, false},
      {"a file without pointers", 0x81A4, InodeLevelNone, InodeUserFile, 1, false, InodeUserFile,
       false},
      {"a user file without links is deleted, its level kept", 0x81A4, InodeLevelDirect,
       InodeUserFile, 0, true, InodeDeleted, true},
      {"a device without links is deleted, its number kept", 0x21A4, InodeLevelDirect,
       InodeUserFile, 0, false, InodeDeleted, true},
      {"a system file without links stays", 0x81A4, InodeLevelNone, InodeReserved, 0, false,
       InodeReserved, false},
  };
  for (const int width : {NARROWDASIZE, WIDEDASIZE}) {
    const int entries = Inode::pointerEntries(InodeSize, width);
    const int header = inodeHeaderLen(width);
    // All the cases side by side, as a block of the inode file holds them.
    std::vector<char> block(sizeof cases / sizeof cases[0] * InodeSize);
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
      char* image = block.data() + i * InodeSize;
      auto* h = reinterpret_cast<InodeHeaderRec*>(image);
      h->levelStatus = uint8_t(cases[i].level << InodeHeaderRec::InodeLevelShift | cases[i].status);
      h->mode.set(cases[i].mode);
      h->nlink.set(cases[i].nlink);
      h->checksum.set(0x12345678);
      for (int k = header; k < InodeSize; k++) image[k] = char(0x40 + k % 64);
    }
    const std::vector<char> before = block;
    clearInodeIndirectPtrs(block.data(), int(sizeof cases / sizeof cases[0]), InodeSize, width);
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
      const Case& c = cases[i];
      SCOPED_TRACE(std::string(c.what) + (width == WIDEDASIZE ? ", wide" : ", narrow"));
      char* image = block.data() + i * InodeSize;
      const char* old = before.data() + i * InodeSize;
      const auto* h = reinterpret_cast<const InodeHeaderRec*>(image);
      EXPECT_EQ(h->status(), c.status2);
      EXPECT_EQ(h->indirectionLevel(), c.level);
      EXPECT_EQ(h->checksum.get(), c.unchecked ? INODE_NO_CHECKSUM : 0x12345678u);
      DiskAddrContainer ptrs;
      ptrs.initInode(image, InodeSize, width);
      int dittos = 0;
      for (int k = 0; k < entries; k++) dittos += ptrs[k].isDitto() ? 1 : 0;
      EXPECT_EQ(dittos, c.dittoed ? entries : 0);
      if (!c.dittoed) {
        EXPECT_EQ(memcmp(image + header, old + header, size_t(InodeSize - header)), 0)
            << "the variable part changed";
      }
    }
  }
}

}  // namespace
