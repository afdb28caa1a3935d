// The allocation summary file: its header and record bytes and checksums,
// its geometry, and its blocks taken into a manager on a file system of the
// table in the test process that this node manages, with the summary dump.

#include "fs/allocmgr/AllocSumFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/Checksum.h"
#include "fs/allocmgr/AllocManager.h"
#include "inode/filedata/SysFile.h"
#include "tests/stripe/SGWorld.h"
#include "tests/support/DumpCapture.h"

namespace {

using sgtest::SGWorld;

std::vector<uint8_t> bytesOf(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  return std::vector<uint8_t>(b, b + n);
}

TEST(AllocSumFileFormat, HeaderBytesAreBigEndianFieldByFieldWithTheChecksumAtTwentyEight) {
  AllocSumHeader h;
  h.magic = AllocSumMagic;
  h.blockNo = 1;
  h.writer = 0x7F000001;
  h.writeTime = 0x5F000000;
  h.totalRecords = 10000;
  h.freeInodes = 77;
  uint8_t out[AllocSumHeaderBytes];
  memset(out, 0xEE, sizeof out);
  encodeAllocSumHeader(&h, out);
  const std::vector<uint8_t> want = {0xA0, 0x50, 0x90, 0x10, 0, 0, 0, 1,    0x7F, 0, 0, 1,    0x5F, 0, 0, 0,
                                     0,    0,    0x27, 0x10, 0, 0, 0, 0x4D, 0,    0, 0, 0,    0xDA, 0x7C, 0x9E, 0x9C};
  EXPECT_EQ(bytesOf(out, sizeof out), want);
  EXPECT_EQ(h.checksum, 0xDA7C9E9Cu);
  EXPECT_EQ(h.checksum, CalcChecksum(out, AllocSumHeaderBytes, AllocSumChecksumOffset));

  AllocSumHeader back;
  EXPECT_TRUE(decodeAllocSumHeader(out, &back));
  EXPECT_EQ(back.magic, AllocSumMagic);
  EXPECT_EQ(back.blockNo, 1u);
  EXPECT_EQ(back.writer, 0x7F000001u);
  EXPECT_EQ(back.writeTime, 0x5F000000u);
  EXPECT_EQ(back.totalRecords, 10000u);
  EXPECT_EQ(back.freeInodes, 77);
  // Any changed byte, the checksum's own included, is found.
  for (int i = 0; i < AllocSumHeaderBytes; i++) {
    uint8_t bad[AllocSumHeaderBytes];
    memcpy(bad, out, sizeof bad);
    bad[i] ^= 0x01;
    EXPECT_FALSE(decodeAllocSumHeader(bad, &back)) << i;
  }
}

TEST(AllocSumFileFormat, RecordStatusIsCopiedAsHeldAndCountsAreSignedBigEndian) {
  AllocSumRecord r;
  putBE32(&r.status, AllocFlagA | 0x3);  // held big-endian, whatever the host
  r.freeData = 0x123456789ll;
  r.freeMeta = -2;
  uint8_t out[AllocSumRecordBytes];
  memset(out, 0xEE, sizeof out);
  encodeAllocSumRecord(&r, out);
  const std::vector<uint8_t> want = {0,    0,    0x08, 0x03, 0,    0,    0,    0,    0, 0, 0, 1, 0x23, 0x45, 0x67, 0x89,
                                     0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0, 0, 0x7F, 0x71, 0x56, 0xB7};
  EXPECT_EQ(bytesOf(out, sizeof out), want);
  AllocSumRecord back;
  EXPECT_TRUE(decodeAllocSumRecord(out, &back));
  EXPECT_EQ(getBE32(&back.status), AllocFlagA | 0x3u);
  EXPECT_EQ(back.freeData, 0x123456789ll);
  EXPECT_EQ(back.freeMeta, -2);
  out[12] ^= 0x80;
  EXPECT_FALSE(decodeAllocSumRecord(out, &back));
}

// A table's count goes into the file as it is, up to the largest a region
// holds; a negative one as 0.
TEST(AllocSumFileFormat, TableCountsGoIntoTheFileExactlyAndANegativeOneAsZero) {
  const struct {
    int64_t table, file;
  } cases[] = {{0, 0}, {5, 5}, {0xFFFF0000LL, 0xFFFF0000LL}, {-1, 0}, {INT64_MIN, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(allocSumFreeCount(c.table), c.file) << c.table;
    AllocSumRecord r;
    r.freeData = allocSumFreeCount(c.table);
    char out[AllocSumRecordBytes];
    encodeAllocSumRecord(&r, out);
    AllocSumRecord back;
    ASSERT_TRUE(decodeAllocSumRecord(out, &back)) << c.table;
    EXPECT_EQ(back.freeData, c.file) << c.table;
  }
}

TEST(AllocSumFileFormat, RecordsPerBlockAndBlocksOfTheFile) {
  const struct {
    int blockBytes;
    uint32_t regions;
    int perBlock;
    int blocks;
  } cases[] = {
      {262144, 10000, 8191, 2}, {262144, 8191, 8191, 1}, {262144, 8192, 8191, 2}, {256, 7, 7, 1},
      {256, 8, 7, 2},           {256, 10, 7, 2},         {256, 15, 7, 3},         {32, 5, 0, 0},
      {256, 0, 7, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(allocSumRecordsPerBlock(c.blockBytes), c.perBlock) << c.blockBytes;
    EXPECT_EQ(allocSumBlocks(c.blockBytes, c.regions), c.blocks) << c.blockBytes << " " << c.regions;
  }
  // Region 8191 of a 256 KiB block file opens the second block.
  EXPECT_EQ(allocSumRecordOffset(0), 32);
  EXPECT_EQ(allocSumRecordOffset(8190), 32 + 32 * 8190);
}

// ---- Blocks taken into a manager.

constexpr int Regions = 10;
constexpr int BlockBytes = 256;  // 7 records a block: two blocks
constexpr int PerBlock = 7;

class AllocSumFileTest : public SGWorld {
 protected:
  void SetUp() override {
    SGWorld::SetUp();
    sg_ = makeFS("fs1", 2);
    ASSERT_NE(sg_, nullptr);
    sg_->sgDesc.nAllocRegions = Regions;
    sg_->sgDesc.fullBlockSize = BlockBytes;
    sg_->sgDesc.curFmtVersion = AllocSumMinFmtVersion;
    sg_->mgrAddr = cc_->myAddr;
    ASSERT_EQ(startAllocManager(sg_), E_OK);
    m_ = static_cast<AllocManager*>(sg_->allocMgrNow());
    ASSERT_NE(m_, nullptr);
  }
  void TearDown() override {
    stopAllocManager(sg_);
    SGWorld::TearDown();
  }

  // Block b with region r's record (r, status, r * 100, r * 10).
  static std::vector<char> block(int b, uint32_t status) {
    std::vector<char> buf(BlockBytes, 0);
    AllocSumHeader h;
    h.magic = AllocSumMagic;
    h.blockNo = uint32_t(b);
    h.totalRecords = Regions;
    h.freeInodes = 500;
    encodeAllocSumHeader(&h, buf.data());
    for (int j = 0; j < PerBlock && b * PerBlock + j < Regions; j++) {
      const int r = b * PerBlock + j;
      AllocSumRecord rec;
      putBE32(&rec.status, status);
      rec.freeData = r * 100;
      rec.freeMeta = r * 10;
      encodeAllocSumRecord(&rec, buf.data() + allocSumRecordOffset(j));
    }
    return buf;
  }
  Errno apply(int b, const std::vector<char>& buf) { return m_->applySumFileBlock(b, buf.data()); }
  int state() {
    ThMutexHolder h(&sg_->allocMgrMutex);
    return m_->sumFileState;
  }

  StripeGroup* sg_ = nullptr;
  AllocManager* m_ = nullptr;
};

TEST_F(AllocSumFileTest, TheManagerMakesTheObjectFromFormat801AndTheDumpShowsIt) {
  ASSERT_NE(m_->sumFile, nullptr);
  EXPECT_EQ(m_->sumFile->nRecords, uint32_t(Regions));
  EXPECT_EQ(getBE32(&m_->sumFile->magic), AllocSumMagic);
  EXPECT_EQ(apply(0, block(0, AllocFlagA)), E_OK);
  const std::string all = captureDump([] { AllocMgrDump(1); });
  EXPECT_NE(all.find("\nAllocSumFile header info:\n  magic 0xA0509010 free_inodes 500 totalRecords 10\n"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("   regNo 6 stat "), std::string::npos) << all;
  EXPECT_NE(all.find(" free d 600 m 60\n"), std::string::npos) << all;
  EXPECT_NE(all.find("\nAllocSumFile total free data 2100 total free metadata 210\n"), std::string::npos) << all;
  const std::string brief = captureDump([] { AllocMgrDump(0); });
  EXPECT_EQ(brief.find("AllocSumFile record info"), std::string::npos) << brief;

  stopAllocManager(sg_);
  sg_->sgDesc.curFmtVersion = 800;
  ASSERT_EQ(startAllocManager(sg_), E_OK);
  EXPECT_EQ(static_cast<AllocManager*>(sg_->allocMgrNow())->sumFile, nullptr);
}

TEST_F(AllocSumFileTest, RecordsGiveTheRegionsTheirSpaceAndAnATurnsIntoD) {
  EXPECT_EQ(apply(0, block(0, AllocFlagA | 0x1)), E_OK);
  EXPECT_EQ(apply(1, block(1, 0x1)), E_OK);
  for (int r = 0; r < Regions; r++) {
    EXPECT_EQ(m_->regions[r].freeData, r * 100) << r;
    EXPECT_EQ(m_->regions[r].freeMeta, r * 10) << r;
    const uint32_t s = getBE32(&m_->regions[r].status);
    EXPECT_EQ((s & AllocFlagD) != 0, r < PerBlock) << r;
    EXPECT_NE(s & AllocFlagF, 0u) << r;  // still for recovery to settle
  }
  EXPECT_EQ(m_->freeData, 4500);
  EXPECT_EQ(m_->freeMeta, 450);
  EXPECT_EQ(m_->freeInodes, 500);
}

// The sync writes a region another node owns with D set and A cleared:
// a takeover reads it as that owner's to recover, never as this node's.
// An unowned region goes as the table holds it. The records are taken
// before the write, which an instance not open for writing refuses.
TEST_F(AllocSumFileTest, TheSyncWritesAnOwnedRegionWithDAndWithoutA) {
  const struct {
    uint32_t region, status, owner, want;
  } rows[] = {
      {0, AllocFlagA | 0x1, 2, AllocFlagD | 0x1},
      {1, 0x1, 2, AllocFlagD | 0x1},
      {2, AllocFlagA | 0x1, AllocNoNode, AllocFlagA | 0x1},
      {3, AllocFlagD, AllocNoNode, AllocFlagD},
  };
  {
    ThMutexHolder h(&sg_->allocMgrMutex);
    for (const auto& r : rows) {
      m_->updateRegionStatus(r.region, amStatus(r.status), r.owner);
      m_->regions[r.region].freeData = 7;
    }
  }
  SysFileInstance readOnly;
  readOnly.sg = sg_;
  readOnly.recordSize = BlockBytes;
  readOnly.openFlags = SysOpenRead;
  EXPECT_EQ(m_->CRW_SumFile(sg_, &readOnly, 0, SumUpdate), E_BADF);
  for (const auto& r : rows) {
    EXPECT_EQ(getBE32(&m_->sumFile->records[r.region].status), r.want) << r.region;
    EXPECT_EQ(m_->sumFile->records[r.region].freeData, 7) << r.region;
  }
}

TEST_F(AllocSumFileTest, ABadHeaderFailsTheReadWithoutTouchingTheRegions) {
  const struct {
    const char* what;
    int b;
    int byte;
  } cases[] = {{"magic", 0, 0}, {"block number", 1, -1}, {"region count", 0, 19}, {"checksum", 0, 30}};
  for (const auto& c : cases) {
    {
      ThMutexHolder h(&sg_->allocMgrMutex);
      m_->sumFileState = SumFileActive;
    }
    std::vector<char> buf = block(0, AllocFlagA);
    if (c.byte >= 0) {
      buf[size_t(c.byte)] ^= 0x04;
      // A changed field still summed right: only the field is wrong.
      if (c.byte != 30) {
        AllocSumHeader h;
        decodeAllocSumHeader(buf.data(), &h);
        encodeAllocSumHeader(&h, buf.data());
      }
    }
    EXPECT_EQ(apply(c.b, buf), E_INVAL) << c.what;
    EXPECT_EQ(state(), SumFileFailed) << c.what;
    for (int r = 0; r < Regions; r++) EXPECT_EQ(m_->regions[r].freeData, 0) << c.what << " " << r;
    // Nor the manager's count of free inodes.
    EXPECT_EQ(m_->freeInodes, 0) << c.what;
  }
}

// Stored figures that would carry the manager's totals past 64 bits, or
// are negative, fail the read as a damaged record does.
TEST_F(AllocSumFileTest, FiguresThatWouldOverflowTheTotalsFailTheRead) {
  for (int64_t figure : {INT64_MAX, int64_t(-5)}) {
    SCOPED_TRACE(figure);
    {
      ThMutexHolder h(&sg_->allocMgrMutex);
      m_->sumFileState = SumFileActive;
      m_->freeData = m_->freeMeta = 0;
      for (int r = 0; r < Regions; r++) m_->regions[r].freeData = m_->regions[r].freeMeta = 0;
    }
    std::vector<char> buf = block(0, 0x1);
    AllocSumRecord rec;
    ASSERT_TRUE(decodeAllocSumRecord(buf.data() + allocSumRecordOffset(5), &rec));
    rec.freeData = figure;
    encodeAllocSumRecord(&rec, buf.data() + allocSumRecordOffset(5));
    EXPECT_EQ(apply(0, buf), E_INVAL);
    EXPECT_EQ(state(), SumFileFailed);
    EXPECT_EQ(m_->freeData, 0);
    for (int r = 0; r < Regions; r++) EXPECT_EQ(m_->regions[r].freeData, 0) << r;
  }
}

TEST_F(AllocSumFileTest, ABrokenRecordInTheLastBlockZeroesWhatEarlierBlocksGave) {
  {
    ThMutexHolder h(&sg_->allocMgrMutex);
    m_->sumFileState = SumFileActive;
  }
  EXPECT_EQ(apply(0, block(0, 0x1)), E_OK);
  EXPECT_EQ(m_->regions[3].freeData, 300);
  std::vector<char> last = block(1, 0x1);
  last[size_t(allocSumRecordOffset(2) + 9)] ^= 0x10;  // region 9's free data
  EXPECT_EQ(apply(1, last), E_INVAL);
  EXPECT_EQ(state(), SumFileFailed);
  for (int r = 0; r < Regions; r++) {
    EXPECT_EQ(m_->regions[r].freeData, 0) << r;
    EXPECT_EQ(m_->regions[r].freeMeta, 0) << r;
  }
  EXPECT_EQ(m_->freeData, 0);
  EXPECT_EQ(m_->freeMeta, 0);
  EXPECT_EQ(m_->freeInodes, 0);
  // A failed read takes nothing more.
  EXPECT_EQ(apply(0, block(0, 0x1)), E_OK);
  EXPECT_EQ(m_->regions[3].freeData, 0);
}

TEST_F(AllocSumFileTest, AManagerShutDownUsesNothing) {
  // A use of the manager, whose release after the shutdown ends it.
  Errno rc = E_OK;
  ASSERT_EQ(accessAllocManager(sg_, false, &rc), m_);
  m_->shutdown();
  EXPECT_EQ(apply(0, block(0, AllocFlagA)), E_OK);
  for (int r = 0; r < Regions; r++) EXPECT_EQ(m_->regions[r].freeData, 0) << r;
  EXPECT_EQ(getBE32(&m_->regions[0].status) & AllocFlagD, 0u);
  releaseAllocManager(sg_, false);
  EXPECT_EQ(sg_->allocMgrNow(), nullptr);
}

TEST_F(AllocSumFileTest, NoFileInTheDescriptorIsNothingToReadOrOpen) {
  for (int32_t none : {0, -1}) {
    sg_->sgDesc.sumFileInode = none;
    EXPECT_EQ(m_->QVSReadAllocSumFile(sg_, 0), E_OK);
    EXPECT_EQ(state(), SumFileNotRead);
    SysFileInstance* oi = nullptr;
    EXPECT_EQ(m_->QVSOpenAllocSumFile(sg_, &oi, 1), E_NOENT);
    EXPECT_EQ(oi, nullptr);
    EXPECT_FALSE(isAllocSumFileActive(sg_, 5));
  }
}

// Blocks as a damaged disk gives them, some with their checksums made right
// again so that the changed fields themselves are read: every read answers
// 0 or 22, the manager's totals stay the sum of its regions, a failed read
// takes nothing more, and the dump still counts every region.
TEST_F(AllocSumFileTest, MutatedBlocksGiveResultsAndKeepTheTotalsTheRegionsSum) {
  std::mt19937 rng(8381);
  int accepted = 0, refused = 0;
  for (int round = 0; round < 400; round++) {
    stopAllocManager(sg_);
    ASSERT_EQ(startAllocManager(sg_), E_OK);
    m_ = static_cast<AllocManager*>(sg_->allocMgrNow());
    {
      ThMutexHolder h(&sg_->allocMgrMutex);
      m_->sumFileState = SumFileActive;
    }
    std::vector<char> blocks[2] = {block(0, AllocFlagA | 0x1), block(1, 0x1)};
    std::vector<char>& hit = blocks[rng() % 2];
    for (int n = 1 + int(rng() % 4); n > 0; n--) hit[rng() % BlockBytes] = char(rng());
    if (rng() % 2 == 0) {
      AllocSumHeader h;
      decodeAllocSumHeader(hit.data(), &h);
      encodeAllocSumHeader(&h, hit.data());
      for (int j = 0; j < PerBlock; j++) {
        AllocSumRecord rec;
        decodeAllocSumRecord(hit.data() + allocSumRecordOffset(j), &rec);
        encodeAllocSumRecord(&rec, hit.data() + allocSumRecordOffset(j));
      }
    }
    bool failed = false;
    for (int b = 0; b < 2; b++) {
      const Errno rc = apply(b, blocks[b]);
      ASSERT_TRUE(rc == E_OK || rc == E_INVAL) << round << " block " << b << " " << int(rc);
      failed = failed || rc == E_INVAL;
      int64_t data = 0, meta = 0;
      for (int r = 0; r < Regions; r++) {
        data += m_->regions[r].freeData;
        meta += m_->regions[r].freeMeta;
      }
      EXPECT_EQ(m_->freeData, data) << round << " block " << b;
      EXPECT_EQ(m_->freeMeta, meta) << round << " block " << b;
    }
    EXPECT_EQ(state() == SumFileFailed, failed) << round;
    (failed ? refused : accepted)++;
    if (failed) {
      std::vector<int64_t> before;
      for (int r = 0; r < Regions; r++) before.push_back(m_->regions[r].freeData);
      EXPECT_EQ(apply(0, block(0, 0x1)), E_OK) << round;
      for (int r = 0; r < Regions; r++) EXPECT_EQ(m_->regions[r].freeData, before[size_t(r)]) << round << " " << r;
    }
    const std::string all = captureDump([] { AllocMgrDump(1); });
    EXPECT_EQ(all.find("Missing Regions"), std::string::npos) << round << all;
  }
  // Both outcomes were reached.
  EXPECT_GT(accepted, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
