// The module's attribute rules on headers made for each case: the space a
// file uses by its block-size code, fragment and replicas, the size of
// directories and devices, the inode number the operating system sees and
// the snapshot-link directory.

#include "kernext/kxStat.h"

#include <gtest/gtest.h>

#include <cstring>

#include "classes/basic/ByteOrder.h"
#include "fs/InodeFormat.h"
#include "inode/FileMetadata.h"

using namespace kext;

namespace {

struct Space {
  const char* name;
  int code;          // block-size code
  int32_t subblock;  // the file system's subblock size
  // Already counts the blocks of all replicas together, so the replica count does not multiply it.
  int64_t fullBlocks;
  uint8_t fragment;
  uint8_t dataReplicas;
  bool ignoreReplicas;
  uint32_t blockSize;
  uint32_t blocks;
};

CachedInodeHeader fileHeader(int code, int64_t fullBlocks, uint8_t fragment, uint8_t replicas) {
  CachedInodeHeader h{};
  h.blockCodeFlags = static_cast<uint8_t>(code << InodeHeaderRec::InodeBlockCodeShift);
  h.nFullBlocks = fullBlocks;
  h.lastBlockSubblocks = fragment;
  h.currentDataReplicas = replicas;
  h.maxDataReplicas = 2;
  h.currentMetadataReplicas = 1;
  h.maxMetadataReplicas = 2;
  h.mode = 0100644;
  h.fileSize = 123456789;
  h.nlink = 1;
  return h;
}

// A block has 2^code subblocks, 32 for code 5. Only the fragment is multiplied by the replicas:
// (10 * 32 + 3 * 2) * 2048 / 512 = 1304, halved to 652 when replicas are ignored. A fragment of 32
// is a whole block that fullBlocks already includes, so it adds nothing: 10 * 32 * 2048 / 512 =
// 1280.
TEST(KxStat, SpaceInUseFollowsTheBlockCodeTheFragmentAndTheReplicas) {
  const Space cases[] = {
      {"code 5, 8 KiB subblocks", 5, 8192, 10, 3, 1, false, 262144, (10 * 32 + 3) * 8192 / 512},
      {"two replicas", 5, 2048, 10, 3, 2, false, 65536, 1304},
      {"two replicas shown once", 5, 2048, 10, 3, 2, true, 65536, 652},
      {"a full last block counts once", 5, 2048, 10, 32, 2, false, 65536, 1280},
      {"one subblock rounds up", 1, 100, 0, 1, 1, false, 200, 1},
      {"empty", 3, 4096, 0, 0, 1, false, 32768, 0},
  };
  for (const Space& c : cases) {
    SCOPED_TRACE(c.name);
    const CachedInodeHeader h = fileHeader(c.code, c.fullBlocks, c.fragment, c.dataReplicas);
    cxiVattr_t va;
    ASSERT_EQ(kxStatHeader(h, 77, 0, {c.subblock, false, c.ignoreReplicas}, &va), E_OK);
    EXPECT_EQ(va.blockSize, c.blockSize);
    EXPECT_EQ(va.blocks, c.blocks);
    EXPECT_EQ(va.size, 123456789u);
    EXPECT_EQ(va.nodeType, 1);
    EXPECT_EQ(va.inodeNum, 77u);
  }
}

TEST(KxStat, DirectoriesAndDevicesHaveTheirOwnSize) {
  CachedInodeHeader dir = fileHeader(5, 0, 7, 1);
  dir.mode = 040755 | 0x02000000;
  // A directory's size comes from its space, not from fileSize: the 7 subblocks are shared by 2
  // metadata replicas, rounded up to 4, which gives 4 * 2048 = 8192.
  dir.currentMetadataReplicas = 2;
  cxiVattr_t va;
  ASSERT_EQ(kxStatHeader(dir, 3, 0, {2048, false, false}, &va), E_OK);
  EXPECT_EQ(va.size, 4u * 2048) << "ceil(7 / 2) subblocks";
  EXPECT_EQ(va.mode, 040755u) << "the kept bit is not shown";
  EXPECT_EQ(va.nodeType, 2);

  CachedInodeHeader chr = fileHeader(5, 0, 0, 1);
  chr.mode = 020600;
  const uint32_t dev = (5u << 16) | 0x1203;  // major 5, minor 0x1203
  // The device number lies in machine order in the first pointer slot. Only 8 bits of the minor
  // are shown, so the result is 5 * 256 + 3 = 1283 and the 0x12 of 0x1203 is dropped.
  memcpy(chr.ptrs.slots[0], &dev, sizeof dev);
  ASSERT_EQ(kxStatHeader(chr, 9, 0, {2048, false, false}, &va), E_OK);
  EXPECT_EQ(va.size, 0u);
  EXPECT_EQ(va.rdev, 5u * 256 + 0x03) << "the minor's low 8 bits";
  EXPECT_EQ(va.nodeType, 4);
}

// A count of 0 or one above its maximum is refused, for data and metadata alike; 3 of 3 is refused
// too, although it does not exceed its maximum.
TEST(KxStat, ReplicaCountsOutOfRangeAreRefused) {
  struct Bad {
    uint8_t data, maxData, meta, maxMeta;
  } cases[] = {{2, 1, 1, 1}, {0, 2, 1, 1}, {3, 3, 1, 1}, {1, 1, 0, 1}, {1, 1, 2, 1}};
  for (const Bad& b : cases) {
    CachedInodeHeader h = fileHeader(5, 1, 1, b.data);
    h.maxDataReplicas = b.maxData;
    h.currentMetadataReplicas = b.meta;
    h.maxMetadataReplicas = b.maxMeta;
    cxiVattr_t va;
    EXPECT_EQ(kxStatHeader(h, 9, 0, {2048, false, false}, &va), E_METADATA)
        << int(b.data) << "/" << int(b.maxData) << " " << int(b.meta) << "/" << int(b.maxMeta);
  }
  cxiVattr_t va;
  // With sound replica counts, a subblock size of 0 is refused as well.
  EXPECT_EQ(kxStatHeader(fileHeader(5, 1, 1, 1), 9, 0, {0, false, false}, &va), E_METADATA);
}

TEST(KxStat, GenerationAclAndTimesComeFromTheHeader) {
  CachedInodeHeader h = fileHeader(5, 0, 1, 1);
  // The header keeps the generation big-endian, while the times and ids below are plain
  // assignments in machine order.
  putBE32(&h.generation, 0x00012345);
  h.mtime.seconds = 1700000000;
  h.mtime.nanoseconds = 42;
  h.uid = 500;
  h.gid = 600;
  cxiVattr_t va;
  ASSERT_EQ(kxStatHeader(h, 9, 0, {2048, false, false}, &va), E_OK);
  EXPECT_EQ(va.generation, 0x00012345u);
  EXPECT_EQ(va.mtime.sec, 1700000000);
  EXPECT_EQ(va.mtime.nsec, 42);
  EXPECT_EQ(va.uid, 500u);
  EXPECT_EQ(va.gid, 600u);
  EXPECT_EQ(va.attrFlags, 0u);
  h.accessAcl = 7;
  ASSERT_EQ(kxStatHeader(h, 9, 0, {2048, false, false}, &va), E_OK);
  EXPECT_EQ(va.attrFlags, CXI_ATTR_HAS_ACL);
  // Clearing the ACL id leaves the remapped ids as the only reason for the flag.
  h.accessAcl = 0;
  ASSERT_EQ(kxStatHeader(h, 9, 0, {2048, true, false}, &va), E_OK);
  EXPECT_EQ(va.attrFlags, CXI_ATTR_HAS_ACL) << "ids remapped";
}

// Inode 3 in a snapshot shows as 0xFFFF0000 plus the low 16 bits of the snapshot id, so 0x12345
// gives 0xFFFF2345. With snapshot id 0 it stays 3, and inode 9 keeps its number in snapshot 5. Id
// -2 gives 0xFFFF0000 for both.
TEST(KxStat, ExternalInodeNumbers) {
  const struct {
    uint32_t inode;
    int32_t snap;
    uint32_t shown;
  } cases[] = {{3, 0, 3}, {3, 5, 0xFFFF0005u}, {3, 0x12345, 0xFFFF2345u}, {9, 5, 9},
               {9, -2, 0xFFFF0000u}, {3, -2, 0xFFFF0000u}, {42, 0, 42}};
  for (const auto& c : cases)
    EXPECT_EQ(makeExternalInodeNum(c.inode, c.snap), c.shown) << c.inode << " in " << c.snap;
  CachedInodeHeader h = fileHeader(5, 0, 1, 1);
  h.mode = 040755;
  cxiVattr_t va;
  ASSERT_EQ(kxStatHeader(h, 3, 5, {2048, false, false}, &va), E_OK);
  EXPECT_EQ(va.inodeNum, 0xFFFF0005u);
}

TEST(KxStat, TheSnapshotLinkDirectory) {
  cxiVattr_t va;
  // The arguments are the subblock size, the subblocks per block, the number of snapshots and the
  // time. The block size is 8192 * 32 = 262144, and the directory's own size is one subblock.
  snapLinkGetattr({8192, 32, 4, 1600000000}, &va);
  EXPECT_EQ(va.nodeType, 2);
  EXPECT_EQ(va.mode, 040555u);
  EXPECT_EQ(va.nlink, 6) << "4 snapshots + 2";
  EXPECT_EQ(va.inodeNum, 0xFFFF0000u);
  EXPECT_EQ(va.size, 8192u);
  EXPECT_EQ(va.blockSize, 262144u);
  EXPECT_EQ(va.blocks, 1u);
  EXPECT_EQ(va.ctime.sec, 1600000000);
  EXPECT_EQ(va.atime.nsec, 0);
  EXPECT_EQ(va.generation, 1u);
  EXPECT_EQ(va.attrFlags, CXI_ATTR_VOLATILE_DIR);
  EXPECT_EQ(va.uid, 0u);
}

}  // namespace
