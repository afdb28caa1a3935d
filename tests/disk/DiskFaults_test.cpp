// The fault rules of the disk layer as transfers through a disk meet them:
// failed, dropped and torn writes, read errors that run out, added latency,
// and the write recorder that rebuilds the image up to any write.

#include "DiskWorld.h"

namespace disktest {
namespace {

// Each test gets its own open disk of 256 sectors on a zeroed file. Transfers go through the disk
// layer, where the rules act, while the results on disk are checked in the file itself.
class DiskFaultsTest : public DiskWorld {
 protected:
  void SetUp() override {
    DiskWorld::SetUp();
    file_ = makeFile("faults", 256 * 512);
    d_ = newDisk(file_);
    ASSERT_EQ(d_->devOpen(nullptr, DevOpenQuiet, nullptr), E_OK);
  }
  Errno write(int64_t sector, char fill, int n = 1) {
    std::string data(static_cast<size_t>(n) * 512, fill);
    return d_->doIO(DiskWrite, sector, n, nullptr, data.data(), nullptr, 0, QueueHighPriority, 0, 0);
  }
  // The buffer is filled with '?' first, so bytes that a read reports but does not deliver show up
  // in a comparison.
  Errno read(int64_t sector, std::string* out, int n = 1) {
    out->assign(static_cast<size_t>(n) * 512, '?');
    return d_->doIO(DiskRead, sector, n, nullptr, out->data(), nullptr, 0, QueueHighPriority, 0, 0);
  }
  // Goes around d_ to the backing file, so a rule on reads cannot disturb the check.
  std::string sector(int64_t s) { return fileBytes(file_, s * 512, 512); }

  std::string file_;
  Disk* d_ = nullptr;
};

TEST_F(DiskFaultsTest, AFailedWriteLeavesTheDiskAsItWas) {
  ASSERT_EQ(write(4, 'o'), E_OK);
  cxiDiskFaultAdd(diskFaultSectors(DiskFault::IOError, d_->devId, DiskFaultWrite, 4, 1));
  // The write covers sectors 3 and 4 and the rule only 4. The transfer fails as a whole, so sector
  // 3 must not be written either.
  EXPECT_EQ(write(3, 'n', 2), E_IO) << "the run overlaps the range";
  EXPECT_EQ(sector(4), std::string(512, 'o'));
  EXPECT_EQ(sector(3), std::string(512, '\0'));
  std::string got;
  EXPECT_EQ(read(4, &got), E_OK) << "reads are not in the rule";
}

TEST_F(DiskFaultsTest, ADroppedWriteReportsSuccessAndLandsNothing) {
  cxiDiskFaultAdd(diskFaultSectors(DiskFault::DropWrite, d_->devId, DiskFaultWrite, 5, 1));
  EXPECT_EQ(write(5, 'd'), E_OK);
  EXPECT_EQ(sector(5), std::string(512, '\0'));
  std::string got;
  EXPECT_EQ(read(5, &got), E_OK);
  // The loss shows only in the data: both the write and the later read succeed, and the read
  // returns the old zeros.
  EXPECT_EQ(got, std::string(512, '\0'));
}

TEST_F(DiskFaultsTest, ATornWriteLandsOnlyTheHeadOfEachSectorInTheRange) {
  // Old contents in all three sectors make the part a torn write leaves behind visible.
  ASSERT_EQ(write(6, 'o', 3), E_OK);
  DiskFaultRule torn = diskFaultSectors(DiskFault::TornWrite, d_->devId, DiskFaultWrite, 7, 1);
  // Sector 7 must end up with 100 new bytes followed by its 512 - 100 = 412 old ones; its
  // neighbours, outside the range, are written in full.
  torn.tornBytes = 100;
  cxiDiskFaultAdd(torn);
  EXPECT_EQ(write(6, 'T', 3), E_OK);
  EXPECT_EQ(sector(6), std::string(512, 'T'));
  EXPECT_EQ(sector(7), std::string(100, 'T') + std::string(412, 'o'));
  EXPECT_EQ(sector(8), std::string(512, 'T'));
}

TEST_F(DiskFaultsTest, ACountedRuleRunsOutAndLatencyDelaysTheTransfer) {
  DiskFaultRule once = diskFaultSectors(DiskFault::IOError, d_->devId, DiskFaultRead, 9, 1);
  // The first matching read uses the rule up. The second succeeds, and the hit count stays at 1.
  once.count = 1;
  const int id = cxiDiskFaultAdd(once);
  std::string got;
  EXPECT_EQ(read(9, &got), E_IO);
  EXPECT_EQ(read(9, &got), E_OK);
  EXPECT_EQ(cxiDiskFaultHits(id), 1);

  DiskFaultRule slow = diskFaultSectors(DiskFault::Latency, d_->devId, DiskFaultAny, 10, 1);
  slow.delayMs = 50;
  cxiDiskFaultAdd(slow);
  EXPECT_EQ(read(10, &got), E_OK);
  // The delay has to fall inside the measured service time. Both parts are brought to
  // milliseconds: 0 s and 50000000 ns give 50.
  const HiResTime longest = d_->statistics.maxServiceRead;
  EXPECT_GE(longest.seconds * 1000 + longest.nanoseconds / 1000000, 50u);

  // The same kind of rule on the next device number, to show that the rules match on the device
  // and not on the sector alone.
  DiskFaultRule other = diskFaultSectors(DiskFault::IOError, d_->devId + 1, DiskFaultRead, 11, 1);
  cxiDiskFaultAdd(other);
  EXPECT_EQ(read(11, &got), E_OK) << "a rule of another disk";
}

TEST_F(DiskFaultsTest, TheRecorderRebuildsTheImageUpToAnyWrite) {
  // Written before the recorder starts, so it belongs to the base image: a replay of 0 writes
  // shows 's' in sector 20.
  ASSERT_EQ(write(20, 's'), E_OK);
  ASSERT_TRUE(cxiDiskRecorderStart(d_->devId, file_));
  ASSERT_EQ(write(20, 'A'), E_OK);
  ASSERT_EQ(write(21, 'B'), E_OK);
  cxiDiskFaultAdd(diskFaultSectors(DiskFault::DropWrite, d_->devId, DiskFaultWrite, 22, 1));
  ASSERT_EQ(write(22, 'X'), E_OK);  // dropped: not a write that landed
  ASSERT_EQ(write(20, 'C'), E_OK);
  // The writes of A, B and C count. The dropped X does not, which is why sector 22 stays zero in
  // every replay.
  EXPECT_EQ(cxiDiskRecorderWrites(), 3);
  // The image after the first n recorded writes. With n = 2 sector 20 holds A and sector 21 holds
  // B; the third write turns sector 20 into C.
  struct Case {
    int n;
    char s20, s21;
  } cases[] = {{0, 's', '\0'}, {1, 'A', '\0'}, {2, 'A', 'B'}, {3, 'C', 'B'}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    const std::string out = path("replay" + std::to_string(c.n));
    ASSERT_TRUE(cxiDiskRecorderReplay(c.n, out));
    EXPECT_EQ(fileBytes(out, 20 * 512, 512), std::string(512, c.s20));
    EXPECT_EQ(fileBytes(out, 21 * 512, 512), std::string(512, c.s21));
    EXPECT_EQ(fileBytes(out, 22 * 512, 512), std::string(512, '\0'));
  }
  // Only three writes were recorded, so asking for a fourth is refused rather than cut down to
  // three.
  EXPECT_FALSE(cxiDiskRecorderReplay(4, path("replay4")));

  // A replayed image is a disk again.
  Disk* replayed = newDisk(path("replay2"));
  ASSERT_EQ(replayed->devOpen(nullptr, DevOpenQuiet, nullptr), E_OK);
  std::string got(512, '?');
  EXPECT_EQ(replayed->doIO(DiskRead, 21, 1, nullptr, got.data(), nullptr, 0, QueueHighPriority, 0, 0),
            E_OK);
  EXPECT_EQ(got, std::string(512, 'B'));
}

}  // namespace
}  // namespace disktest
