// The sought sector ranges of a file-id lookup in the manager data: the
// single-address test at the ranges' edges and outside the disks, the run
// test over stored entries (special values, broken ones sought or not, the
// stop index), the use count that ends with the ranges; and the report
// that collects found addresses by inode record and hands full buffers on.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "stripe/BrokenAddrMsg.h"
#include "stripe/SGMgrData.h"

namespace {

DiskAddr96 da(uint32_t disk, uint64_t sector) { return DiskAddr96::make(disk, sector); }

class FileIdRanges : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(m_.createFIDUDiskAddrList(3), E_OK);
    // Disk 1: sectors 100-199 and 500; disk 2 has an entry without ranges.
    ASSERT_EQ(m_.getFIDUReference(1)->rangeTree->addRange(100, 199), E_OK);
    ASSERT_EQ(m_.getFIDUReference(1)->rangeTree->addRange(500, 500), E_OK);
    ASSERT_NE(m_.getFIDUReference(2), nullptr);
  }
  SGMgrData m_{nullptr};
};

TEST_F(FileIdRanges, OneAddressMeetsARangeOfItsDisk) {
  const struct {
    const char* what;
    int disk;
    long long sector;
    int sectors;
    Errno result;
  } rows[] = {
      {"ends on the range's first sector", 1, 92, 9, E_EXIST},
      {"ends just before it", 1, 91, 9, E_OK},
      {"starts on its last sector", 1, 199, 8, E_EXIST},
      {"starts just past it", 1, 200, 8, E_OK},
      {"covers a one-sector range", 1, 496, 8, E_EXIST},
      {"another disk's sectors", 3, 150, 8, E_OK},
      {"a disk with an entry and no ranges", 2, 150, 8, E_OK},
      {"disk 0", 0, 150, 8, E_OK},
      {"a disk past the table", 4, 150, 8, E_OK},
      {"a sector no disk reaches", 1, INT64_MAX - 2, 8, E_OK},
  };
  for (const auto& r : rows) EXPECT_EQ(m_.CheckDiskAddress(0, r.disk, r.sector, r.sectors), r.result) << r.what;
}

TEST_F(FileIdRanges, ARunOfEntriesGivesItsFirstSoughtReplica) {
  DiskAddr96 broken = realBrknDiskAddr96, null = realInvDiskAddr96, ditto = realDittoDiskAddr96;
  const struct {
    const char* what;
    std::vector<DiskAddr96> entries;
    bool wantBroken;
    int64_t stopAt;  // -1: no stop
    Errno result;
    uint64_t sector;  // of the found replica; 0: broken found
  } rows[] = {
      {"nothing sought", {da(1, 10), da(2, 150), da(3, 150)}, false, -1, E_OK, 0},
      {"special values are passed over", {null, ditto, broken, da(1, 150)}, false, -1, E_EXIST, 150},
      {"a broken entry when broken ones are sought", {da(1, 10), broken, da(1, 150)}, true, -1, E_EXIST, 0},
      {"the first of two sought", {da(1, 10), da(1, 500), da(1, 150)}, false, -1, E_EXIST, 500},
      {"the stop comes before a sought entry", {da(1, 10), da(1, 150)}, false, 1, E_OK, 0},
      {"a sought entry before the stop", {da(1, 150), da(1, 10)}, false, 1, E_EXIST, 150},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<uint8_t> bytes(r.entries.size() * WIDEDASIZE);
    diskAddr_par par;
    par.nEntries = int(r.entries.size());
    par.sectorsPerEntry = 8;
    par.stopFlag = r.stopAt >= 0;
    par.stopIndex = r.stopAt;
    par.entries.init(bytes.data(), WIDEDASIZE, par.nEntries);
    for (size_t i = 0; i < r.entries.size(); i++) par.entries.setDA(int(i), r.entries[i]);
    m_.fiduWantBroken = r.wantBroken;
    fsDiskAddr out;
    EXPECT_EQ(m_.CheckDiskAddress(&par, &out), r.result);
    if (r.result != E_EXIST) continue;
    if (r.sector == 0) {
      EXPECT_TRUE(out.isBroken());
      EXPECT_EQ(out.nReplicas, 0);
      EXPECT_EQ(out.nSubblocks, 0);
    } else {
      ASSERT_EQ(out.nReplicas, 1);
      EXPECT_EQ(out.addrs[0].getSector(), r.sector);
      EXPECT_EQ(out.nSubblocks, 1);
    }
  }
}

TEST_F(FileIdRanges, WalksHoldTheRangesUntilTheyEnd) {
  EXPECT_EQ(m_.setFiduRefCount(), E_OK);
  EXPECT_EQ(m_.createFIDUDiskAddrList(3), E_ALREADY);
  m_.resetFiduRefCount();
  m_.destroyFIDUDiskAddrList();
  EXPECT_EQ(m_.diskListPP, nullptr);
  EXPECT_EQ(m_.setFiduRefCount(), E_INVAL);
  m_.resetFiduRefCount();
  EXPECT_EQ(m_.fiduUseCount, 0);
}

// What a report handed over: per inode record its inode, snapshot and the
// entries' block numbers.
struct Sent {
  std::vector<std::string> records;
};
Errno collect(void* ctx, NodeAddr, StripeGroup*, int count, const char* recs, int len) {
  auto* s = static_cast<Sent*>(ctx);
  int at = 0;
  for (int k = 0; k < count && at + int(sizeof(BrokenAddrInodeRec)) <= len; k++) {
    BrokenAddrInodeRec r;
    memcpy(&r, recs + at, sizeof r);
    char line[2048];
    int n = snprintf(line, sizeof line, "%lld/%d type %d:", static_cast<long long>(r.inode), r.snapId, r.fileType);
    at += int(sizeof r);
    for (int e = 0; e < r.nDA && at + int(sizeof(BrokenAddrEntryRec)) <= len; e++) {
      BrokenAddrEntryRec x;
      memcpy(&x, recs + at, sizeof x);
      if (n < int(sizeof line))
        n += snprintf(line + n, sizeof line - size_t(n), " %lld#%d", static_cast<long long>(x.blockNo), x.subblocks[0]);
      at += int(sizeof x);
    }
    s->records.push_back(line);
  }
  return E_OK;
}

TEST(BrokenAddrReport, EntriesJoinTheirInodesRecordAndFullBuffersGoOn) {
  fsDiskAddr a;
  a.append(da(1, 100));
  a.nSubblocks = 3;
  Sent sent;
  {
    BrokenAddrMsg msg(BrokenAddrMsg::DefaultSize, NodeAddr(7), nullptr, collect, &sent);
    for (long long b : {1, 2, 3}) EXPECT_EQ(msg.addDA(40, 0, 1, b, a), E_OK);
    EXPECT_EQ(msg.addDA(40, 2, 1, 9, a), E_OK);
    EXPECT_EQ(msg.count(), 2);
    EXPECT_EQ(msg.sendReport(), E_OK);
    EXPECT_EQ(msg.count(), 0);
  }
  EXPECT_EQ(sent.records, (std::vector<std::string>{"40/0 type 1: 1#3 2#3 3#3", "40/2 type 1: 9#3"}));

  // 1008 bytes hold one record of 24 entries: the 25th entry goes on in the
  // next report under a new record for the same inode.
  sent.records.clear();
  BrokenAddrMsg msg(BrokenAddrMsg::DefaultSize, NodeAddr(7), nullptr, collect, &sent);
  for (int b = 0; b < 25; b++) EXPECT_EQ(msg.addDA(41, 0, 1, b, a), E_OK);
  ASSERT_EQ(sent.records.size(), 1u);
  EXPECT_EQ(msg.count(), 1);
  EXPECT_EQ(msg.sendReport(), E_OK);
  ASSERT_EQ(sent.records.size(), 2u);
  EXPECT_EQ(sent.records[1], "41/0 type 1: 24#3");
}

}  // namespace
