// The replay rule of the inode-allocation records on a segment's record:
// by version, with the entry conditions of each type, and refusing what
// would reach past the record.

#include <gtest/gtest.h>

#include <vector>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/FatBitmap.h"
#include "ialloc/SGInodeMap.h"
#include "tasking/config/ConfigKeys.h"

namespace {

constexpr int Inodes = 64;
constexpr int Len = 40 + 4 * (Inodes / 16);

// A record at version 5, bit 3 free, bit 4 being created, bit 5 used,
// checksummed.
std::vector<char> segment() {
  std::vector<char> rec(Len);
  formatIAllocRecord(rec.data(), Len);
  FatBitmap m(Inodes, -1, iallocWords(rec.data()));
  m.setToValue(3, FatBit(InodeFreeBit), nullptr);
  m.setToValue(4, FatBit(BeingCreatedBit), nullptr);
  IAllocSegHdr h;
  decodeIAllocHdr(rec.data(), Len, &h);
  h.objectVersion = 5;
  encodeIAllocHdr(h, rec.data());
  stampIAllocChecksum(rec.data(), Len);
  return rec;
}

int entry(std::vector<char>& rec, int bit) {
  FatBitmap m(Inodes, -1, iallocWords(rec.data()));
  m.countBits();
  FatBit v;
  m.getValue(bit, &v);
  return int(v);
}

TEST(IAllocReplayTest, RecordsApplyByVersion) {
  cfgValues.assertOnStructureError = 0;
  const struct {
    const char* name;
    LogRecordType type;
    int64_t version;
    int bit;
    Errno want;
    bool dirty;
    int after;  // the bit's entry afterwards
    int64_t versionAfter;
  } rows[] = {
      {"alloc of a free entry", LogIAlloc, 6, 3, E_OK, true, BeingCreatedBit, 6},
      {"alloc of an entry not free", LogIAlloc, 6, 5, E_BUSY, false, InodeUsedBit, 5},
      {"free of a used entry", LogIDealloc, 6, 5, E_OK, true, InodeFreeBit, 6},
      {"free of a free entry", LogIDealloc, 6, 3, E_BUSY, false, InodeFreeBit, 5},
      {"mark of a created entry", LogIMarkToBeDeleted, 6, 4, E_OK, true, ToBeDeletedBit, 6},
      {"mark of a free entry", LogIMarkToBeDeleted, 6, 3, E_BUSY, false, InodeFreeBit, 5},
      {"finish of any entry", LogIFinishAlloc, 6, 3, E_OK, true, InodeUsedBit, 6},
      {"record already on disk", LogIAlloc, 4, 3, E_OK, false, InodeFreeBit, 5},
      {"record of the disk's version", LogIAlloc, 5, 3, E_OK, true, InodeFreeBit, 5},
      {"a version gap", LogIAlloc, 7, 3, E_LOG_RECOVERY, false, InodeFreeBit, 5},
      {"bit outside the file system", LogIAlloc, 6, 1000, E_IO, false, -1, 5},
      {"negative bit", LogIAlloc, 6, -1, E_IO, false, -1, 5},
      {"bit past the record's entries", LogIAlloc, 6, Inodes, E_IO, false, -1, 5},
  };
  for (const auto& r : rows) {
    std::vector<char> rec = segment();
    bool dirty = true;
    EXPECT_EQ(applyIAllocRecord(r.type, r.version, r.bit, 100000, rec.data(), Len, false, &dirty), r.want)
        << r.name;
    EXPECT_EQ(dirty, r.dirty) << r.name;
    if (r.after >= 0) {
      EXPECT_EQ(entry(rec, r.bit), r.after) << r.name;
    }
    IAllocSegHdr h;
    decodeIAllocHdr(rec.data(), Len, &h);
    EXPECT_EQ(h.objectVersion, r.versionAfter) << r.name;
    // A changed record reads back: its checksum follows the change.
    EXPECT_EQ(validateIAllocRecord(rec.data(), Len), E_OK) << r.name;
  }
}

// Asserting on structure errors, a file system that tolerates them skips
// a record whose version leaves a gap: 225, the record as it was.
TEST(IAllocReplayTest, AVersionGapIsSkippedWhereStructureErrorsAreTolerated) {
  cfgValues.assertOnStructureError = 1;
  std::vector<char> rec = segment();
  const std::vector<char> before = rec;
  bool dirty = true;
  EXPECT_EQ(applyIAllocRecord(LogIAlloc, 7, 3, 100000, rec.data(), Len, true, &dirty),
            E_LOG_RECOVERY);
  EXPECT_FALSE(dirty);
  EXPECT_EQ(rec, before);
  cfgValues.assertOnStructureError = 0;
}

TEST(IAllocReplayTest, HeaderLengthPastTheRecordIsRefusedUnwritten) {
  std::vector<char> rec = segment();
  putBE32(reinterpret_cast<uint8_t*>(rec.data()) + 8, Len + 64);
  const std::vector<char> before = rec;
  bool dirty = true;
  EXPECT_EQ(applyIAllocRecord(LogIAlloc, 6, 3, 100000, rec.data(), Len, false, &dirty), E_METADATA);
  EXPECT_FALSE(dirty);
  EXPECT_EQ(rec, before);
  EXPECT_EQ(applyIAllocRecord(LogIAlloc, 6, 3, 100000, rec.data(), 20, false, &dirty), E_METADATA);
}

TEST(IAllocReplayTest, RecordPlacesFromTheLogStayInsideTheirBlock) {
  StripeGroupDesc d;
  d.sectorSize = 512;
  d.subblockSize = 4096;
  d.subblocksPerIAllocMapBlock = 2;  // 16 sectors a block
  d.imapLayout.nBitsPerSegment = 16 * 1000;  // 4040 bytes: 8 sectors
  const struct {
    int offset;
    Errno want;
  } rows[] = {{0, E_OK}, {8, E_OK}, {9, E_METADATA}, {-1, E_METADATA}, {32767, E_METADATA}};
  for (const auto& r : rows) {
    int n = 0;
    EXPECT_EQ(iallocRecordSectors(d, r.offset, &n), r.want) << r.offset;
    if (r.want == E_OK) {
      EXPECT_EQ(n, 8);
    }
  }
  // A segment larger than the block fits at no offset.
  d.imapLayout.nBitsPerSegment = 16 * 4000;
  int n = 0;
  EXPECT_EQ(iallocRecordSectors(d, 0, &n), E_METADATA);
}

}  // namespace
