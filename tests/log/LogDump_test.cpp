// The diagnostics of the log: the display of an open log line by line, the
// units of the bytes spooled, a log in replay, the reset of the statistics,
// and the dump of a log file read through its inode.

#include <gtest/gtest.h>

#include <regex>

#include "log/LogWorld.h"

namespace {

using namespace logtest;

class LogDump : public LogWorld {
 protected:
  // Returns the text from the first match of start through its newline, or an empty string if
  // there is no match. The match isn't tied to the beginning of a line, so callers pass the
  // leading spaces too.
  static std::string lineWith(const std::string& text, const std::string& start) {
    const size_t a = text.find(start);
    if (a == std::string::npos) return "";
    return text.substr(a, text.find('\n', a) + 1 - a);
  }
};

TEST_F(LogDump, AnOpenLogDisplaysItsStateLineByLine) {
  StripeGroup* sg = makeLogFS("fs1", 2);
  const RepDiskAddr rda = makeLog(sg, 10000, {0, 1});
  LogFile* lf = openLog(sg, rda);
  ASSERT_NE(lf, nullptr);
  const std::string d = captured([&] { lf->display(); });
  // Addresses in memory change from run to run, so lines holding one are matched by pattern, with
  // upper-case hex digits. The other lines are compared literally.
  EXPECT_TRUE(std::regex_search(
      d, std::regex("^\nDump of LogFile at 0x[0-9A-F]+ stripe group fs1 state 'open for append':\n")))
      << d;
  const std::string tail = "0x3A00";  // (27 + 2) x 512
  // Both replicas sit at the same sectors of their own disks, with the first descriptor one sector
  // after the inode: 1:64 then 1:65.
  const std::string expected =
      "  inodeAddr: 1:64 2:64 \n"
      "  lfd0Addr: 1:65 2:65 \n"
      "   appendOrReserveInProgress 0 nReservesInProgress 0 nAppendsInProgress 0\n"
      "  nExtents 4\n"
      "  buffers:\n";
  EXPECT_NE(d.find(expected), std::string::npos) << d;
  // The active buffer holds no record yet, and its lowDataLsn shows the largest signed 64-bit
  // value. The unused buffer below shows 0 there instead.
  EXPECT_TRUE(std::regex_search(d, std::regex("    \\[0\\]: state 'active' bufP 0x[0-9A-F]+ lowLsn " +
                                              tail + " lowDataLsn 0x7FFFFFFFFFFFFFFF\n"
                                              "         extentNum 0 extentOffset 0 nSectors 3 "
                                              "partialSec 0\n")))
      << d;
  EXPECT_TRUE(std::regex_search(d, std::regex("    \\[1\\]: state 'unused' bufP 0x[0-9A-F]+ lowLsn " +
                                              tail + " lowDataLsn 0x0\n")))
      << d;
  // The figures hang together. A sector of 512 bytes less its 16-byte header leaves 496 for data,
  // so 27 sectors give 27 x 496 = 13392 bytes free, and wrapDelta is a quarter of that, 3348. The
  // first record would go just past the header, at 0x3A00 + 16 = 0x3A10. A change to the log size
  // or the header size moves all of these.
  const std::string middle =
      "  curBufferIndex 0 curSector 0 curOffset 16 sectorsPerBuffer 8\n"
      "  whichPartial 0 whichDesc 0 nReplicas 2 logGroupInconsistent 0\n"
      "  writebehindActive 0 firstWritebehindBufferIndex 0\n"
      "  setTailInProgress 0 writebehindLogIOInProgress 0 waitingForLogIODone 0\n"
      "  lastRecLsn 0x0 afterLastRecLsn 0x3A10 lastSectorRecLsn 0x0\n"
      "  lastDoneLsn 0x0 highestForceLsn 0x0\n"
      "  nBytesFree 13392 nBytesReserved 0 wrapDelta 3348\n"
      "  logWrapActive 0 logWrapNewTailLsn 0x0\n"
      "  waitingForBuffer 0\n"
      "  migrateInProgress 0 waitingForMigrate 0\n";
  EXPECT_NE(d.find(middle), std::string::npos) << d;
  // Already marked as needing recovery although nothing has been appended: opening for append
  // alone sets that status. The histogram heading has no lines under it because no I/O has been
  // counted.
  const std::string end =
      "  descriptor: status 'needs recovery' nLogDataSectorsInUse 27 tailSectorOffset 0\n"
      "    tailLsn 0x0000000000003A00 lastLogGroupNum 4 lastLogUser <0:1>\n"
      "  nRecordsSpooled 0 nBytesSpooled 0 (0 bytes per record)\n"
      "  Histogram of I/O sizes:\n"
      "  nAppendRightWaits 0 nAppendWrapWaits 0 nAppendActiveWaits 0\n"
      "  nAppendIOWaits 0 nForceCalls 0 nForceWaitIO 0 nForceStartIO 0\n"
      "  nLogWrap 0 (thread) + 0 (sync) + 0 (sync timeout) nLogWrapNeeded 0 nLogWrapWaiters 0\n";
  EXPECT_NE(d.find(end), std::string::npos) << d;
}

TEST_F(LogDump, BytesSpooledInTheirUnits) {
  StripeGroup* sg = makeLogFS("fs1", 1);
  LogFile* lf = openLog(sg, makeLog(sg, 10000, {0}));
  ASSERT_NE(lf, nullptr);
  struct Case {
    int64_t bytes;
    int records;
    const char* line;
  };
  // The units are powers of 1024, rounded down: 150000000 / 1048576 is 143M and 200000 / 1024 is
  // 195k, while 99999 is still printed in bytes. The average stays in plain bytes, and with no
  // records it must come out as 0 rather than divide by zero.
  const Case cases[] = {
      {150000000, 1000, "  nRecordsSpooled 1000 nBytesSpooled 143M (150000 bytes per record)\n"},
      {200000, 10, "  nRecordsSpooled 10 nBytesSpooled 195k (20000 bytes per record)\n"},
      {99999, 3, "  nRecordsSpooled 3 nBytesSpooled 99999 (33333 bytes per record)\n"},
      {0, 0, "  nRecordsSpooled 0 nBytesSpooled 0 (0 bytes per record)\n"},
  };
  for (const Case& c : cases) {
    // The bytes spooled aren't stored but taken as the distance between these two LSNs, so moving
    // the end stands in for real appends.
    lf->afterLastRecLsn = lf->spoolStartLsn + c.bytes;
    lf->nRecordsSpooled = c.records;
    lf->histP[3] = 5;
    const std::string d = captured([&] { lf->display(); });
    EXPECT_EQ(lineWith(d, "  nRecordsSpooled"), c.line);
    // The line after bucket 3 must be the next statistic, which shows that empty buckets are left
    // out.
    EXPECT_NE(d.find("  Histogram of I/O sizes:\n      3: 5\n  nAppendRightWaits"), std::string::npos) << d;
  }
  lf->nForceCalls = 4;
  LogFile::resetStatsAll();
  EXPECT_EQ(lf->nRecordsSpooled, 0);
  // With the start at the end of the last record, the distance, and so the bytes displayed, begins
  // again from 0.
  EXPECT_EQ(lf->spoolStartLsn, lf->afterLastRecLsn);
  EXPECT_EQ(lf->histP[3], 0);
  EXPECT_EQ(lf->nForceCalls, 0);
}

TEST_F(LogDump, ALogInReplayShowsNothingSpooled) {
  StripeGroup* sg = makeLogFS("fs1", 1);
  const RepDiskAddr rda = makeLog(sg, 10000, {0});
  LogFile::RecoveryNeed need;
  Errno rc;
  LogFile* lf = recoverLog(sg, rda, &need, &rc);
  ASSERT_EQ(rc, E_OK);
  // A record count and an end LSN are set on purpose: the count is shown, but the bytes must stay
  // 0 in this state whatever the LSN says.
  lf->nRecordsSpooled = 7;
  lf->afterLastRecLsn = 5000;
  const std::string d = captured([&] { LogFile::displayAll(); });
  EXPECT_NE(d.find("state 'recovering':\n"), std::string::npos) << d;
  EXPECT_EQ(lineWith(d, "  nRecordsSpooled"), "  nRecordsSpooled 7 nBytesSpooled 0 (0 bytes per record)\n");
  EXPECT_EQ(d.find("Histogram"), std::string::npos) << "no histogram without appending";
  lf->desc.nLogDataSectorsInUse.set(4096);
  // The size counts whole sectors, headers included: 4096 x 512 = 2097152.
  EXPECT_EQ(lf->getLogSize(), 2097152);
}

TEST_F(LogDump, TheDumpOfANewLogFile) {
  StripeGroup* sg = makeLogFS("fs1", 1);
  makeLog(sg, 10000, {0});
  std::string inode(InodeBytes, '\0');
  // The dump finds the file's blocks through this inode image, so it must describe the same
  // sectors that makeLog laid out.
  TestMetaFile::makeInodeImage(sg, 0, FirstFileSector, 4, inode.data(), InodeBytes);
  const std::string d = captured([&] { LogFile::dump(-1, sg, 101, inode.data(), 1); });
  EXPECT_NE(d.find("\n==== Dump of log file, inode 101 ====\n\nBlock 0, disk address 1:64\nCopy of inode:\n"),
            std::string::npos)
      << d;
  // The update time varies, so it is matched by pattern, always with nine decimals. The other
  // values are those of a log never opened.
  EXPECT_TRUE(std::regex_search(
      d, std::regex("Descriptor, copy 0:\n  magic 0x102B875E formatVersion 1 lastUpdateTime [0-9]+\\.[0-9]{9}\n"
                    "  status 'available' nLogDataSectorsInUse 0 tailSectorOffset -1\n"
                    "  tailLsn 0x0000000000000000 lastLogGroupNum -1 lastLogUser <0:16777215>\n\n"
                    "Descriptor, copy 1:\n")))
      << d;
  // Each status is printed between two quotes, so four quotes mean two descriptors and no other
  // quoted text in the dump.
  EXPECT_EQ(std::count(d.begin(), d.end(), '\''), 4) << "both descriptors 'available'";
  // Sectors 03 and 04 are the partial-sector buffers, so log data starts at 05. In a new log no
  // data sector is listed before the end mark.
  EXPECT_NE(d.find("Partial sector buffer 0:\n03: Lsn 0x0000000000000000 firstRecOffset 0 validLen 0\n\n"
                   "Partial sector buffer 1:\n04: Lsn 0x0000000000000000 firstRecOffset 0 validLen 0\n\n"
                   "Log data:\n==== End of log ====\n"),
            std::string::npos)
      << d;
}

TEST_F(LogDump, TheDumpOfALogInUseShowsItsSectorsFromTheTail) {
  StripeGroup* sg = makeLogFS("fs1", 1);
  const RepDiskAddr rda = makeLog(sg, 10000, {0});
  LogFile* lf = openLog(sg, rda);
  ASSERT_NE(lf, nullptr);
  const int64_t tail = lf->desc.getTailLsn();
  const DiskAddr96 da0 = rda.addrs[0];
  const std::string file = diskFile(sg, 0);
  for (int i = 0; i < 2; i++) {
    std::string s(Sector, '\0');
    auto* h = logSectorHeaderAt(s.data());
    // Sector LSNs advance by the sector size, so the two headers carry 0x3A00 and 0x3C00.
    h->sectorLsn.set(uint64_t(tail + i * Sector));
    h->firstRecOffset.set(16);
    // 496 is a full sector (512 less the 16-byte header); 40 leaves the second one partly filled.
    h->validLen.set(i == 0 ? 496 : 40);
    // Written straight into the disk's file, past the log's own buffers. The tail is at data
    // offset 0, which is sector 5 of the log file, after the inode, two descriptors and two
    // partial-sector buffers.
    disktest::putFileBytes(file, int64_t(da0.getSector() + 5 + i) * Sector, s);
  }
  std::string inode(InodeBytes, '\0');
  TestMetaFile::makeInodeImage(sg, 0, FirstFileSector, 4, inode.data(), InodeBytes);
  const std::string d = captured([&] { LogFile::dump(-1, sg, 101, inode.data(), 1); });
  EXPECT_NE(d.find("Log data:\n05: Lsn 0x0000000000003A00 firstRecOffset 16 validLen 496\n"
                   "06: Lsn 0x0000000000003C00 firstRecOffset 16 validLen 40\n==== End of log ====\n"),
            std::string::npos)
      << d;
}

}  // namespace
