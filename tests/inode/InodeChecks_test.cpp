// The checks an inode passes when it is read or merged, as tables: replica
// counts, the pointer counts they give, sizes against block counts, the
// shape of a pointerless or DIRECT inode; and the pointer entries a cached
// header kept, by state and record replica count.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fs/InodeFormat.h"
#include "fs/fsDiskAddr.h"
#include "inode/InodeRead.h"

namespace {

// fs1's inodes: 512 bytes of 6-byte addresses, 68 entries; 16384-byte
// indirect blocks.
constexpr InodeShape Fs1{NARROWDASIZE, 68, (16384 - IndirectBlockHeaderLen) / NARROWDASIZE};

CachedInodeHeader header(int curMeta, int maxMeta, int curData, int maxData) {
  CachedInodeHeader h{};
  h.levelStatus = uint8_t(InodeLevelDirect << InodeHeaderRec::InodeLevelShift | InodeUserFile);
  h.currentMetadataReplicas = uint8_t(curMeta);
  h.maxMetadataReplicas = uint8_t(maxMeta);
  h.currentDataReplicas = uint8_t(curData);
  h.maxDataReplicas = uint8_t(maxData);
  h.mode = 0x81A4;
  h.nlink = 1;
  return h;
}

TEST(InodeChecks, ReplicaAndPointerCounts) {
  struct Row {
    const char* what;
    int cm, mm, cd, md;
    InodeShape shape;
    Errno want;
    int dataPtrs;
  } rows[] = {
      {"two of two", 2, 2, 2, 2, Fs1, E_OK, 34},
      {"one of two data", 2, 2, 1, 2, Fs1, E_OK, 34},
      {"one of one", 1, 1, 1, 1, Fs1, E_OK, 68},
      {"current data 3", 2, 2, 3, 3, Fs1, E_METADATA, 0},
      {"maximum data 3 above current 2", 2, 2, 2, 3, Fs1, E_METADATA, 0},
      {"maximum below current", 2, 1, 2, 2, Fs1, E_METADATA, 0},
      {"current metadata 0", 0, 2, 2, 2, Fs1, E_METADATA, 0},
      {"maximum metadata 0", 1, 0, 2, 2, Fs1, E_METADATA, 0},
      {"one entry an inode for two replicas", 2, 2, 2, 2, InodeShape{NARROWDASIZE, 1, 100},
       E_METADATA, 0},
      {"one entry an indirect block", 1, 1, 1, 2, InodeShape{NARROWDASIZE, 68, 1}, E_METADATA, 0},
  };
  for (const Row& r : rows) {
    const CachedInodeHeader h = header(r.cm, r.mm, r.cd, r.md);
    InodeCounts c{};
    EXPECT_EQ(checkInodeCounts(h, r.shape, &h, int(sizeof h), 3, "fs1", &c), r.want) << r.what;
    if (r.want == E_OK) {
      EXPECT_EQ(c.dataPtrsPerInode, r.dataPtrs) << r.what;
      EXPECT_EQ(c.indPtrsPerIndirectBlock, Fs1.indEntries / r.mm) << r.what;
    }
  }
}

TEST(InodeChecks, SizesAgainstBlockCounts) {
  struct Row {
    const char* what;
    int64_t size, full;
    int subblocks;
    bool hyper;
    Errno want;
    int64_t last;
  } rows[] = {
      {"empty", 0, 0, 0, false, E_OK, -1},
      {"empty with a full block", 0, 2, 0, false, E_METADATA, -1},
      {"the same hyper-allocated", 0, 2, 0, true, E_OK, -1},
      {"empty with a fragment", 0, 0, 3, false, E_METADATA, -1},
      {"hyper-allocated with a negative count", 0, -2, 0, true, E_METADATA, -1},
      {"a negative size", -5, 0, 0, false, E_METADATA, -1},
      {"10000 bytes in 4096-byte blocks", 10000, 4, 1, false, E_OK, 2},
      {"4096 bytes: one block", 4096, 2, 0, false, E_OK, 0},
      {"a negative full-block count", 10000, -2, 0, false, E_METADATA, 2},
      // More full blocks than the size needs is only traced.
      {"more full blocks than the size", 4096, 40, 0, false, E_OK, 0},
  };
  for (const Row& r : rows) {
    CachedInodeHeader h = header(2, 2, 2, 2);
    h.fileSize = r.size;
    h.nFullBlocks = r.full;
    h.lastBlockSubblocks = uint8_t(r.subblocks);
    if (r.hyper) h.dmSummary |= 0x01;
    int64_t last = 99;
    EXPECT_EQ(checkInodeSizes(h, 4096, &h, int(sizeof h), 3, "fs1", &last), r.want) << r.what;
    EXPECT_EQ(last, r.last) << r.what;
  }
}

TEST(InodeChecks, APointerlessInodeIsADeviceAndDirectEntriesEndAtTheLastBlock) {
  std::vector<char> image(512, 0);
  DiskAddrContainer c;
  c.initInode(image.data(), 512, NARROWDASIZE);
  auto reset = [&] {
    for (int i = 0; i < Fs1.inodeEntries; i++) c.setDA(i, realInvDiskAddr96);
  };
  struct Row {
    const char* what;
    int level, status;
    uint32_t mode;
    int64_t last;
    int entry;  // set to an address, -1 none
    uint32_t diskWord;
    Errno want;
  } rows[] = {
      {"a device", InodeLevelNone, InodeUserFile, InodeModeCharDev, -1, -1, 1, E_OK},
      {"a file without pointers", InodeLevelNone, InodeUserFile, 0x81A4, -1, -1, 1, E_METADATA},
      {"deleted", InodeLevelNone, InodeDeleted, 0x81A4, -1, 5, 1, E_OK},
      // Two replicas of block 0 take entries 0 and 1; entry 2 is where the
      // writer's "greater than" begins.
      {"entry 1 of block 0", InodeLevelDirect, InodeUserFile, 0x81A4, 0, 1, 1, E_OK},
      {"entry 2 of block 0", InodeLevelDirect, InodeUserFile, 0x81A4, 0, 2, 1, E_OK},
      {"entry 3 of block 0", InodeLevelDirect, InodeUserFile, 0x81A4, 0, 3, 1, E_METADATA},
      {"entry 3 marked S", InodeLevelDirect, InodeUserFile, 0x81A4, 0, 3, 1 | DAFlagS, E_OK},
      {"entry 67 of block 40", InodeLevelDirect, InodeUserFile, 0x81A4, 40, 67, 1, E_OK},
      {"an indirect inode's entries", InodeLevelIndirect, InodeUserFile, 0x81A4, 0, 60, 1, E_OK},
  };
  for (const Row& r : rows) {
    CachedInodeHeader h = header(2, 2, 2, 2);
    h.levelStatus = uint8_t(r.level << InodeHeaderRec::InodeLevelShift | r.status);
    h.mode = r.mode;
    reset();
    if (r.entry >= 0) c.setDA(r.entry, DiskAddr96::make(r.diskWord, 4000));
    EXPECT_EQ(checkInodeShape(h, Fs1, image.data(), 512, 3, "fs1", r.last), r.want) << r.what;
  }
  // DITTO and BROKEN are no addresses.
  CachedInodeHeader h = header(2, 2, 2, 2);
  reset();
  c.setDA(5, realDittoDiskAddr96);
  c.setDA(6, realBrknDiskAddr96);
  EXPECT_EQ(checkInodeShape(h, Fs1, image.data(), 512, 3, "fs1", 0), E_OK);
}

TEST(CachedPointers, EntriesFromSlotsOrChunksByTheRecordsReplicas) {
  const DiskAddr96 a = DiskAddr96::make(1, 100), b = DiskAddr96::make(2, 200);
  const DiskAddr96 x = DiskAddr96::make(3, 300), y = DiskAddr96::make(3, 310);
  CachedInodeHeader h{};
  // Chunks with n = 2: the record's two replicas first.
  std::vector<uint8_t> chunk0(PtrChunkSlots * WIDEDASIZE, 0), chunk1(PtrChunkSlots * WIDEDASIZE, 0);
  memcpy(chunk0.data() + 2 * WIDEDASIZE, x.b, WIDEDASIZE);
  memcpy(chunk1.data(), y.b, WIDEDASIZE);
  h.hdrComplete = civCompleteX;
  h.ptrs.chunks[0] = chunk0.data();
  h.ptrs.chunks[1] = chunk1.data();
  EXPECT_EQ(cachedPtrEntry(h, 0, 2), x);   // chunk 0 slot 2
  EXPECT_EQ(cachedPtrEntry(h, 10, 2), y);  // chunk 1 slot 0
  EXPECT_TRUE(cachedPtrEntry(h, 22, 2).isNull());  // chunk 2 is not there
  EXPECT_TRUE(cachedPtrEntry(h, 68, 2).isNull());  // past six chunks
  // Inline slots: entries 0 to 3 - n, the record's address after them.
  h = CachedInodeHeader{};
  h.hdrComplete = civComplete;
  memcpy(h.ptrs.slots[0], a.b, WIDEDASIZE);
  memcpy(h.ptrs.slots[1], b.b, WIDEDASIZE);
  memcpy(h.ptrs.slots[2], x.b, WIDEDASIZE);
  EXPECT_EQ(cachedPtrEntry(h, 0, 2), a);
  EXPECT_EQ(cachedPtrEntry(h, 1, 2), b);
  EXPECT_TRUE(cachedPtrEntry(h, 2, 2).isNull());
  EXPECT_EQ(cachedPtrEntry(h, 2, 1), x);
  // A header without pointers has none.
  h.hdrComplete = civNoPtrs;
  EXPECT_TRUE(cachedPtrEntry(h, 0, 2).isNull());
}

}  // namespace
