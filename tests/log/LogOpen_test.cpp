// Making and opening logs on file disks: the layout of a replica, creation
// in a mounted file system, opening for appending (the new tail past every
// old sector, the descriptors on every copy, 16 for a log that awaits
// replay) and for recovery (what it answers, the single replica's slot
// repair, replicas dropped).

#include <gtest/gtest.h>

#include <cstring>

#include "disk/Buffer.h"
#include "log/LogWorld.h"

namespace {

using namespace logtest;

class LogOpen : public LogWorld {
 protected:
  // The file sector of data sector i of a replica made by the fixture
  // (block-0 address da0): extent 0 is the last 3 sectors of block 0.
  static int64_t dataSectorOf(const DiskAddr96& da0, int i) {
    const int64_t base = int64_t(da0.getSector());
    if (i < 3) return base + 5 + i;
    return base + Spb + (i - 3);
  }
  std::string sectorBytes(StripeGroup* sg, const DiskAddr96& da, int64_t sector) {
    return disktest::fileBytes(diskFile(sg, da.getDiskNum() - 1), sector * Sector, Sector);
  }
  void putSector(StripeGroup* sg, const DiskAddr96& da, int64_t sector, const std::string& b) {
    disktest::putFileBytes(diskFile(sg, da.getDiskNum() - 1), sector * Sector, b);
  }
  // A data sector of the given LSN with validLen bytes of records.
  static std::string logSector(int64_t lsn, int firstRecOffset, int validLen) {
    std::string s(Sector, '\0');
    auto* h = logSectorHeaderAt(s.data());
    h->sectorLsn.set(uint64_t(lsn));
    h->firstRecOffset.set(uint16_t(firstRecOffset));
    h->validLen.set(uint16_t(validLen));
    return s;
  }
  // Writes d into both descriptor copies of replica r of lf.
  static void putDesc(LogFile* lf, int r, const LogFileDescriptor& d) {
    ASSERT_EQ(lf->writeLogFileDescriptor(d, r, 0), E_OK);
    ASSERT_EQ(lf->writeLogFileDescriptor(d, r, 1), E_OK);
  }
  Errno recoverAnswer(StripeGroup* sg, const RepDiskAddr& rda, int group,
                      LogFile::RecoveryNeed* need) {
    Errno rc;
    recoverLog(sg, rda, need, &rc, group);
    return rc;
  }
};

TEST_F(LogOpen, LayoutOfAReplica) {
  StripeGroup* sg = makeLogFS("fs1", 1);
  EXPECT_EQ(LogFile::calcLogHeaderSize(sg->sgDesc), 512 + 4 * 512);
  int nBlocks = 0, data = 0;
  ASSERT_EQ(LogFile::layoutLogFile(sg->sgDesc, 10000, &nBlocks, &data), E_OK);
  EXPECT_EQ(nBlocks, 4);
  EXPECT_EQ(data, 13824) << "27 data sectors";
  ASSERT_EQ(LogFile::layoutLogFile(sg->sgDesc, int64_t(1) << 30, &nBlocks, &data), E_OK);
  EXPECT_EQ(nBlocks, sg->sgDesc.inodeDiskAddrs) << "as many blocks as an inode addresses";
  // 1 KiB blocks cannot hold 1 KiB inodes and 4 sectors.
  sg->sgDesc.inodeSize = 1024;
  sg->sgDesc.dataBytesPerFullBlock = 1024;
  EXPECT_EQ(LogFile::layoutLogFile(sg->sgDesc, 10000, &nBlocks, &data), E_MSGSIZE);
}

TEST_F(LogOpen, CreateWritesTheInodeCopyAndTwoFreshDescriptors) {
  StripeGroup* sg = makeLogFS("fs1", 1);
  FileUID fid;
  DiskAddr96 da0;
  int nData = 0;
  ASSERT_EQ(LogFile::create(sg, 0, 10000, &fid, &da0, &nData), E_OK);
  EXPECT_EQ(nData, 27);
  EXPECT_EQ(fid, (FileUID{0, 101}));
  EXPECT_EQ(da0, DiskAddr96::make(1, FirstFileSector));
  EXPECT_EQ(meta_.locked, 1);
  EXPECT_EQ(meta_.unlocked, 1);
  EXPECT_EQ(meta_.flushes, 2);
  EXPECT_EQ(meta_.closedKept, 1);

  std::string inode(InodeBytes, '\0');
  TestMetaFile::makeInodeImage(sg, 0, FirstFileSector, 4, inode.data(), InodeBytes);
  EXPECT_EQ(sectorBytes(sg, da0, FirstFileSector), inode);
  const std::string copy0 = sectorBytes(sg, da0, FirstFileSector + 1);
  EXPECT_EQ(sectorBytes(sg, da0, FirstFileSector + 2), copy0) << "copy 1 is copy 0";
  LogFileDescriptor d;
  ASSERT_EQ(readLogDescSector(copy0.data(), Sector, &d), E_OK);
  EXPECT_EQ(d.magic.get(), LOG_DESC_MAGIC);
  EXPECT_EQ(d.formatVersion.geti(), 1);
  EXPECT_EQ(d.getStatus(), LogAvailable);
  EXPECT_EQ(d.getTailOffset(), -1);
  EXPECT_EQ(d.getTailLsn(), 0);
  EXPECT_EQ(d.getGroup(), -1);
  EXPECT_EQ(d.getUser(), -1);
  EXPECT_EQ(d.getInUse(), 0);
  EXPECT_EQ(d.sysFlags.get(), 0x01000101u);
}

TEST_F(LogOpen, AFailedCreationLeavesNoFile) {
  StripeGroup* sg = makeLogFS("fs1", 1);
  meta_.failWriteAt = 2;
  FileUID fid{0, 5};
  DiskAddr96 da0;
  int nData = 0;
  EXPECT_EQ(LogFile::create(sg, 0, 10000, &fid, &da0, &nData), E_IO);
  EXPECT_EQ(fid, (FileUID{-1, 0xFFFFFFFFu})) << "all one bits";
  EXPECT_EQ(meta_.destroyed, 1);
  EXPECT_EQ(meta_.closedDropped, 1);
  EXPECT_EQ(meta_.unlocked, 1);
}

TEST_F(LogOpen, ANewLogOpensForAppendPastItsDataSectors) {
  StripeGroup* sg = makeLogFS("fs1", 2);
  for (int replicas : {1, 2}) {
    SCOPED_TRACE(replicas);
    const RepDiskAddr rda = replicas == 1 ? makeLog(sg, 10000, {0}) : makeLog(sg, 10000, {0, 1});
    LogFile::RecoveryNeed need;
    ASSERT_EQ(recoverAnswer(sg, rda, 4, &need), E_OK);
    EXPECT_EQ(need, LogFile::nothingToDo) << "a new replica has nothing to replay";
    LogFile* lf = openLog(sg, rda);
    ASSERT_NE(lf, nullptr);
    const int64_t tail = (27 + 2) * 512;
    EXPECT_EQ(lf->desc.getTailLsn(), tail);
    EXPECT_EQ(lf->nReplicas, replicas);
    for (int r = 0; r < replicas; r++)
      for (int c = 0; c < 2; c++) {
        const LogFileDescriptor d = diskDesc(lf, r, c);
        EXPECT_EQ(d.getStatus(), LogNeedsRecovery) << r << " " << c;
        EXPECT_EQ(d.getTailLsn(), tail);
        EXPECT_EQ(d.getTailOffset(), 0);
        EXPECT_EQ(d.getInUse(), 27);
        EXPECT_EQ(d.getGroup(), 4);
        EXPECT_EQ(d.getUser(), 1);
      }
    EXPECT_EQ(lf->state, LogFile::lfOpenForAppend);
    EXPECT_EQ(lf->bdesc[0].bufState, LogBufDesc::active);
    EXPECT_EQ(lf->bdesc[0].extentNum, 0);
    EXPECT_EQ(lf->bdesc[0].nSectors, 3);
    EXPECT_EQ(lf->bdesc[0].lowLsn, tail);
    EXPECT_EQ(lf->bdesc[0].lowDataLsn, LogFile::maxLsn);
    EXPECT_EQ(lf->bdesc[1].bufState, LogBufDesc::unused);
    EXPECT_EQ(lf->afterLastRecLsn, tail + 16);
    EXPECT_EQ(lf->curOffset, 16);
    EXPECT_EQ(lf->nBytesFree, 496 * 27);
    EXPECT_EQ(lf->wrapDelta, 496 * 27 / 4);
    EXPECT_EQ(lf->histSize, 129);
    EXPECT_EQ(lf->getLogSize(), 27 * 512);
    closeLog(sg);
  }
}

TEST_F(LogOpen, ALogAwaitingReplayByThisGroupIsRefused) {
  StripeGroup* sg = makeLogFS("fs1", 2);
  const RepDiskAddr rda = makeLog(sg, 10000, {0, 1});
  LogFile* first = openLog(sg, rda);
  ASSERT_NE(first, nullptr);
  closeLog(sg);
  auto* again = new LogFile;
  EXPECT_EQ(again->openForAppend(sg, 4, rda, 3, LogBufferBytes), E_BUSY);
  delete again;
  // Another group's log that awaits replay is taken over.
  LogFile* other = openLog(sg, rda, 5);
  ASSERT_NE(other, nullptr);
  const int64_t secondTail = other->desc.getTailLsn();
  EXPECT_EQ(secondTail, 2 * (27 + 2) * 512) << "past the first tail as well";
  // One replica naming another group is enough.
  LogFileDescriptor d = diskDesc(other, 1, 0);
  d.lastLogGroupNum.set(9);
  putDesc(other, 1, d);
  closeLog(sg);
  EXPECT_NE(openLog(sg, rda, 5), nullptr);
}

TEST_F(LogOpen, RecoveryAnswers) {
  StripeGroup* sg = makeLogFS("fs1", 1);
  const RepDiskAddr rda = makeLog(sg, 10000, {0});
  LogFile* lf = openLog(sg, rda);
  ASSERT_NE(lf, nullptr);
  const int64_t tail = lf->desc.getTailLsn();
  const DiskAddr96 da0 = rda.addrs[0];
  LogFileDescriptor inUse = lf->desc;
  closeLog(sg);
  LogFile::RecoveryNeed need;

  // Another group's log: never replayed; not every replica available.
  ASSERT_EQ(recoverAnswer(sg, rda, 5, &need), E_OK);
  EXPECT_EQ(need, LogFile::notAllAvailable);
  // This group's, with nothing written at the tail.
  ASSERT_EQ(recoverAnswer(sg, rda, 4, &need), E_OK);
  EXPECT_EQ(need, LogFile::notAllAvailable);
  // A record begins in the tail sector.
  putSector(sg, da0, dataSectorOf(da0, 0), logSector(tail, 16, 40));
  ASSERT_EQ(recoverAnswer(sg, rda, 4, &need), E_OK);
  EXPECT_EQ(need, LogFile::logDirty);
  // A tail sector with nothing in it (validLen 0).
  putSector(sg, da0, dataSectorOf(da0, 0), logSector(tail, 0, 0));
  ASSERT_EQ(recoverAnswer(sg, rda, 4, &need), E_OK);
  EXPECT_EQ(need, LogFile::notAllAvailable);
  // The tail inside its sector: replayed, and the reading ends at once.
  inUse.tailLsn.set(uint64_t(tail + 0x30));
  Errno opened;
  putDesc(recoverLog(sg, rda, &need, &opened, 4), 0, inUse);
  putSector(sg, da0, dataSectorOf(da0, 0), logSector(tail, 0, 0x30 - 16));
  Errno rc;
  LogFile* r = recoverLog(sg, rda, &need, &rc, 4);
  ASSERT_EQ(rc, E_OK);
  EXPECT_EQ(need, LogFile::logDirty);
  CompoundLogRecordKind kind;
  LogRecordType type;
  int64_t lsn;
  unsigned eol = 0;
  EXPECT_EQ(r->getNextRecordKindAndType(&kind, &type, &lsn, &eol), E_OK);
  EXPECT_EQ(eol, 1u);
  EXPECT_EQ(lsn, tail + 0x30);
  // Every descriptor available: nothing at all.
  inUse.status.set(uint32_t(LogAvailable));
  putDesc(r, 0, inUse);
  ASSERT_EQ(recoverAnswer(sg, rda, 4, &need), E_OK);
  EXPECT_EQ(need, LogFile::nothingToDo);
}

// A single replica's two descriptor copies: the one with the later tail
// is the newer whatever the clocks said when they were written (one may
// have been stepped back); copies of one tail go by their times.
TEST_F(LogOpen, TheCopyWithTheLaterTailIsTheNewerOneWhateverItsTime) {
  StripeGroup* sg = makeLogFS("fs1", 1);
  const RepDiskAddr rda = makeLog(sg, 10000, {0});
  LogFile* lf = openLog(sg, rda);
  ASSERT_NE(lf, nullptr);
  const LogFileDescriptor base = lf->desc;
  const int64_t tail = base.getTailLsn();
  struct Case {
    int laterTailCopy;    // the copy that holds the later tail, -1 for none
    int laterTimeCopy;    // the copy stamped later
    int64_t wantTail;     // tail - base tail
    int32_t wantStatus;
  };
  const Case cases[] = {
      {1, 0, 2 * Sector, LogNeedsRecovery},  // the clock was stepped back before copy 1
      {0, 1, 2 * Sector, LogNeedsRecovery},  // and before copy 0
      {1, 1, 2 * Sector, LogNeedsRecovery},  // both agree
      {-1, 1, 0, LogAvailable},              // one tail: the later time, available
      {-1, 0, 0, LogNeedsRecovery},
  };
  closeLog(sg);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "tail copy " << c.laterTailCopy << " time copy "
                                    << c.laterTimeCopy);
    LogFile::RecoveryNeed need;
    Errno rc;
    LogFile* w = recoverLog(sg, rda, &need, &rc, 4);
    ASSERT_EQ(rc, E_OK);
    for (int copy = 0; copy < 2; copy++) {
      LogFileDescriptor d = base;
      d.status.set(uint32_t(LogNeedsRecovery));
      if (copy == c.laterTailCopy) {
        d.tailLsn.set(uint64_t(tail + 2 * Sector));
        d.tailSectorOffset.set(uint32_t(base.getTailOffset() + 2));
      }
      if (c.laterTailCopy < 0 && copy == 1) d.status.set(uint32_t(LogAvailable));
      d.updateSec.set(base.updateSec.get() + (copy == c.laterTimeCopy ? 100 : 0));
      ASSERT_EQ(w->writeLogFileDescriptor(d, 0, copy), E_OK);
    }
    LogFile* r = recoverLog(sg, rda, &need, &rc, 4);
    ASSERT_EQ(rc, E_OK);
    EXPECT_EQ(r->desc.getTailLsn(), tail + c.wantTail);
    EXPECT_EQ(r->desc.getStatus(), c.wantStatus);
  }
}

TEST_F(LogOpen, RecoveryRefusals) {
  StripeGroup* sg = makeLogFS("fs1", 2);
  const RepDiskAddr rda = makeLog(sg, 10000, {0});
  LogFile::RecoveryNeed need;
  Errno opened;
  LogFile* lf = recoverLog(sg, rda, &need, &opened, 4);
  LogFileDescriptor d = lf->desc;
  // More sectors in use than the replica holds.
  d.status.set(1);
  d.lastLogGroupNum.set(4);
  d.nLogDataSectorsInUse.set(40);
  d.tailSectorOffset.set(0);
  putDesc(lf, 0, d);
  EXPECT_EQ(recoverAnswer(sg, rda, 4, &need), E_FBIG);
  EXPECT_EQ(need, LogFile::logDirty) << "what a failed open leaves";
  // No copy readable: a checksum that fails in both.
  const DiskAddr96 da0 = rda.addrs[0];
  std::string bad = sectorBytes(sg, da0, da0.getSector() + 1);
  bad[100] ^= 1;
  putSector(sg, da0, da0.getSector() + 1, bad);
  putSector(sg, da0, da0.getSector() + 2, bad);
  EXPECT_EQ(recoverAnswer(sg, rda, 4, &need), E_IO);
}

TEST_F(LogOpen, ABadReplicaIsDroppedForRecoveryAndRefusedForAppend) {
  StripeGroup* sg = makeLogFS("fs1", 2);
  const RepDiskAddr rda = makeLog(sg, 10000, {0, 1});
  // Replica 1's inode copy fails its checksum.
  const DiskAddr96 da1 = rda.addrs[1];
  std::string inode = sectorBytes(sg, da1, da1.getSector());
  inode[300] ^= 0x40;
  putSector(sg, da1, da1.getSector(), inode);
  LogFile::RecoveryNeed need;
  Errno rc;
  LogFile* r = recoverLog(sg, rda, &need, &rc, 4);
  ASSERT_EQ(rc, E_OK);
  EXPECT_EQ(r->nReplicas, 1);
  EXPECT_EQ(r->logGroupInconsistent, 1);
  EXPECT_EQ(r->inodeAddr.nReplicas, 1);
  EXPECT_EQ(r->inodeAddr.addrs[0], rda.addrs[0]);
  auto* a = new LogFile;
  EXPECT_EQ(a->openForAppend(sg, 4, rda, 3, LogBufferBytes), E_INVAL);
  delete a;
  // Both bad: nothing left to read.
  const DiskAddr96 da0 = rda.addrs[0];
  std::string inode0 = sectorBytes(sg, da0, da0.getSector());
  inode0[16] ^= 0x01;  // the file size
  putSector(sg, da0, da0.getSector(), inode0);
  EXPECT_EQ(recoverAnswer(sg, rda, 4, &need), E_TOO_MANY_UNAVAIL);
}

TEST_F(LogOpen, InodeChecksOfAReplica) {
  StripeGroup* sg = makeLogFS("fs1", 1);
  const RepDiskAddr rda = makeLog(sg, 10000, {0});
  const DiskAddr96 da0 = rda.addrs[0];
  const std::string good = sectorBytes(sg, da0, da0.getSector());
  struct Case {
    const char* what;
    void (*change)(InodeHeaderRec* h, char* image);
  };
  const Case cases[] = {
      {"not a log file", [](InodeHeaderRec* h, char*) { h->levelStatus = 1 << 3 | 1; }},
      {"indirect", [](InodeHeaderRec* h, char*) { h->levelStatus = 2 << 3 | 5; }},
      {"two data replicas", [](InodeHeaderRec* h, char*) { h->currentDataReplicas = 2; }},
      {"size not whole blocks", [](InodeHeaderRec* h, char*) { h->fileSize.set(4 * 4096 + 512); }},
      {"too small", [](InodeHeaderRec* h, char*) {
         h->fileSize.set(2048);
         h->nFullBlocks.set(0);
       }},
      {"more blocks than the inode addresses", [](InodeHeaderRec* h, char*) {
         h->fileSize.set(int64_t(4096) * 1000);
         h->nFullBlocks.set(1000);
       }},
      {"block 0 elsewhere", [](InodeHeaderRec*, char* image) { image[128 + 11] ^= 8; }},
      {"a null block pointer", [](InodeHeaderRec*, char* image) { memset(image + 128 + 24, 0xFF, 12); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string img = good;
    c.change(reinterpret_cast<InodeHeaderRec*>(img.data()), img.data());
    reinterpret_cast<InodeHeaderRec*>(img.data())->checksum.set(Inode::checksumOf(img.data(), InodeBytes));
    putSector(sg, da0, da0.getSector(), img);
    auto* lf = new LogFile;
    EXPECT_EQ(lf->openForAppend(sg, 4, rda, 3, LogBufferBytes), E_INVAL);
    delete lf;
  }
  // A checksum of 66 is not checked.
  std::string img = good;
  reinterpret_cast<InodeHeaderRec*>(img.data())->checksum.set(66);
  putSector(sg, da0, da0.getSector(), img);
  EXPECT_NE(openLog(sg, rda), nullptr);
}

TEST_F(LogOpen, ASingleReplicasNewestSlotIsCopiedToItsPlace) {
  StripeGroup* sg = makeLogFS("fs1", 1);
  const RepDiskAddr rda = makeLog(sg, 10000, {0});
  LogFile* lf = openLog(sg, rda);
  ASSERT_NE(lf, nullptr);
  const int64_t tail = lf->desc.getTailLsn();
  const DiskAddr96 da0 = rda.addrs[0];
  const DiskAddr96 slot0 = lf->partial0Addr.addrs[0], slot1 = lf->partial1Addr.addrs[0];
  EXPECT_EQ(slot0, DiskAddr96::make(1, da0.getSector() + 3));
  EXPECT_EQ(slot1, DiskAddr96::make(1, da0.getSector() + 4));
  closeLog(sg);
  // Data sector 1 written as a partial sector to slot 1; slot 0 holds an
  // older one of the same place.
  std::string newer = logSector(tail + 512, 16, 100);
  newer[40] = 'N';
  std::string older = logSector(tail + 512, 16, 60);
  putSector(sg, slot0, slot0.getSector(), older);
  putSector(sg, slot1, slot1.getSector(), newer);
  putSector(sg, da0, dataSectorOf(da0, 0), logSector(tail, 0, 496));
  LogFile::RecoveryNeed need;
  ASSERT_EQ(recoverAnswer(sg, rda, 4, &need), E_OK);
  EXPECT_EQ(need, LogFile::logDirty);
  EXPECT_EQ(sectorBytes(sg, da0, dataSectorOf(da0, 1)), newer);
  // A place that holds a newer sector than the slots is left alone.
  const std::string placeNewer = logSector(tail + 512 + 27 * 512, 16, 100);
  putSector(sg, da0, dataSectorOf(da0, 1), placeNewer);
  ASSERT_EQ(recoverAnswer(sg, rda, 4, &need), E_OK);
  EXPECT_EQ(sectorBytes(sg, da0, dataSectorOf(da0, 1)), placeNewer);
}

}  // namespace
