// Appending and forcing on file disks: where records land in sectors and
// buffers, compound records of several threads, what a force writes (the
// partial-sector slots of a single replica taken in turn, the current
// sector in place with two), a full log for a record that may not wait, and
// an append that waits for the next buffer's write.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "log/LogWorld.h"
#include "log/UpdateLogger.h"
#include "platform/cxi/cxiDiskFaults.h"

namespace {

using namespace logtest;

class LogAppend : public LogWorld {
 protected:
  // A type-2 record ("24v") of len data bytes, reserved first; its LSN.
  static int64_t appendVar(LogFile* lf, int len, int tag = 7) {
    const int even = len + (len & 1);
    EXPECT_EQ(lf->reserve(2, even, 1), E_OK);
    std::string data(size_t(len), char('a' + tag % 26));
    int64_t lsn = -1;
    EXPECT_EQ(lf->append(2, singleRecord, 0, len, &lsn, "24v", tag, uint32_t(tag * 3), len, data.data()),
              E_OK);
    return lsn;
  }
  static LogSectorHeader headerAt(StripeGroup* sg, const DiskAddr96& da) {
    const std::string s = disktest::fileBytes(diskFile(sg, da.getDiskNum() - 1),
                                              int64_t(da.getSector()) * Sector, Sector);
    LogSectorHeader h;
    memcpy(&h, s.data(), sizeof h);
    return h;
  }
  static int histTotal(LogFile* lf) {
    int n = 0;
    for (int i = 0; i < lf->histSize; i++) n += lf->histP[i];
    return n;
  }
};

TEST_F(LogAppend, RecordsFillSectorsAndBuffersInOrder) {
  StripeGroup* sg = makeLogFS("fs1", 1);
  LogFile* lf = openLog(sg, makeLog(sg, 10000, {0}));
  ASSERT_NE(lf, nullptr);
  const int64_t tail = lf->desc.getTailLsn();
  // The first record starts the first sector.
  const int64_t first = appendVar(lf, 100);
  EXPECT_EQ(first, tail + 16);
  EXPECT_EQ(lf->curSectorHdrP->firstRecOffset.get(), 16);
  EXPECT_EQ(lf->bdesc[0].lowDataLsn, first);
  // Each record takes 2 + 2 + 4 + 2 + data, padded; free bytes go with them.
  const int free0 = lf->nBytesFree;
  const int64_t second = appendVar(lf, 101);
  EXPECT_EQ(second, first + 110);
  EXPECT_EQ(lf->nBytesFree, free0 - 112);
  EXPECT_EQ(lf->getNextLsn(), second + 112);
  EXPECT_EQ(lf->getLastLsn(), second);
  // A record that ends exactly at the sector's end completes it: the next
  // begins at offset 16 of the next sector.
  const int used = int(lf->curOffset);
  const int64_t exact = appendVar(lf, 512 - used - 10);
  EXPECT_EQ(exact, second + 112);
  EXPECT_EQ(lf->curSector, 1);
  EXPECT_EQ(lf->curOffset, 16);
  EXPECT_EQ(lf->getNextLsn(), tail + 512 + 16);
  const int64_t after = appendVar(lf, 20);
  EXPECT_EQ(after, tail + 512 + 16);
  EXPECT_EQ(lf->curSectorHdrP->firstRecOffset.get(), 16);
  // Records past the 3 sectors of extent 0 go on in the next buffer, in
  // block 1's extent.
  for (int i = 0; i < 8; i++) appendVar(lf, 300, i);
  EXPECT_EQ(lf->curBufferIndex, 1);
  EXPECT_EQ(lf->bdesc[1].extentNum, 1);
  EXPECT_EQ(lf->bdesc[1].lowLsn, tail + 3 * 512);
  // The first buffer is written behind by the exception thread.
  EXPECT_TRUE(eventually([&] {
    ThMutexHolder h(&lf->mutex);
    return lf->bdesc[0].bufState == LogBufDesc::unused;
  }));
  EXPECT_EQ(lf->histP[3], 1);
  const DiskAddr96 da0 = lf->inodeAddr.addrs[0];
  EXPECT_EQ(headerAt(sg, logAddrPlus(da0, 5)).sectorLsn.geti(), tail);
  EXPECT_EQ(headerAt(sg, logAddrPlus(da0, 7)).validLen.get(), 496);
  EXPECT_EQ(lf->nRecordsSpooled, 12);
}

TEST_F(LogAppend, CompoundRecordsOfThreeThreadsAreNeverInterleaved) {
  StripeGroup* sg = makeLogFS("fs1", 1);
  // A log large enough for every record without a wrap.
  LogFile* lf = openLog(sg, makeLog(sg, 100000, {0}));
  ASSERT_NE(lf, nullptr);
  constexpr int Rounds = 150;
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 3; t++)
    writers.emplace_back([&, t] {
      for (int r = 0; r < Rounds; r++) {
        if (lf->reserve(14, 0, 3) != E_OK) failures++;
        int64_t lsn;
        const CompoundLogRecordKind kinds[] = {beginCompound, continueCompound, endCompound};
        for (int k = 0; k < 3; k++)
          if (lf->append(14 + k, kinds[k], 0, 0, &lsn, "24", t, uint32_t(r)) != E_OK) failures++;
      }
    });
  for (std::thread& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(force(lf, lf->getLastLsn()), E_OK);
  const RepDiskAddr rda = lf->inodeAddr;
  closeLog(sg);

  LogFile* r = replay(sg, rda);
  ASSERT_NE(r, nullptr);
  int records = 0, perThread[3] = {};
  for (;;) {
    CompoundLogRecordKind kind[3];
    LogRecordType type[3];
    int16_t who[3] = {};
    uint32_t round[3] = {};
    unsigned eol = 0;
    int64_t lsn;
    for (int k = 0; k < 3 && !eol; k++) {
      ASSERT_EQ(r->getNextRecordKindAndType(&kind[k], &type[k], &lsn, &eol), E_OK);
      if (eol) break;
      ASSERT_EQ(r->getNextRecord(type[k], &eol, "24", &who[k], &round[k]), E_OK);
    }
    if (eol) break;
    records += 3;
    EXPECT_EQ(kind[0], beginCompound);
    EXPECT_EQ(kind[1], continueCompound);
    EXPECT_EQ(kind[2], endCompound);
    EXPECT_EQ(type[0], 14);
    EXPECT_EQ(type[2], 16);
    EXPECT_TRUE(who[0] == who[1] && who[1] == who[2]) << who[0] << who[1] << who[2];
    EXPECT_TRUE(round[0] == round[1] && round[1] == round[2]);
    EXPECT_EQ(int(round[0]), perThread[who[0]]) << "each thread's records in its order";
    perThread[who[0]]++;
  }
  EXPECT_EQ(records, 3 * 3 * Rounds);
}

TEST_F(LogAppend, ForceTable) {
  StripeGroup* sg = makeLogFS("fs1", 2);
  for (int replicas : {1, 2}) {
    SCOPED_TRACE(replicas);
    const RepDiskAddr rda = replicas == 1 ? makeLog(sg, 10000, {0}) : makeLog(sg, 10000, {0, 1});
    LogFile* lf = openLog(sg, rda);
    ASSERT_NE(lf, nullptr);
    const int64_t tail = lf->desc.getTailLsn();
    const DiskAddr96 place0 = logAddrPlus(rda.addrs[0], 5);
    const DiskAddr96 slot0 = lf->partial0Addr.addrs[0], slot1 = lf->partial1Addr.addrs[0];

    const int64_t a = appendVar(lf, 30);
    // Beyond the last record: the last record is forced.
    ASSERT_EQ(force(lf, a + 5000), E_OK);
    EXPECT_EQ(lf->getForceLsn(), a);
    EXPECT_EQ(lf->nForceStartIO, 1);
    if (replicas == 1) {
      EXPECT_EQ(headerAt(sg, slot0).sectorLsn.geti(), tail) << "the partial sector went to slot 0";
      EXPECT_EQ(headerAt(sg, slot0).validLen.get(), 40);
      EXPECT_EQ(headerAt(sg, place0).validLen.get(), 0) << "not to its place";
      EXPECT_EQ(lf->whichPartial, 1);
    } else {
      EXPECT_EQ(headerAt(sg, place0).validLen.get(), 40) << "in place on both replicas";
      EXPECT_EQ(headerAt(sg, logAddrPlus(rda.addrs[1], 5)).validLen.get(), 40);
      EXPECT_EQ(headerAt(sg, slot0).validLen.get(), 0);
    }
    // At or below what is durable: nothing is written.
    const int writes = histTotal(lf);
    const int calls = lf->nForceCalls;
    ASSERT_EQ(force(lf, a), E_OK);
    ASSERT_EQ(force(lf, a - 10), E_OK);
    EXPECT_EQ(histTotal(lf), writes);
    EXPECT_EQ(lf->nForceCalls, calls + 2);
    EXPECT_EQ(lf->nForceStartIO, 1);
    // A second force in the same sector takes the other slot.
    const int64_t b = appendVar(lf, 40);
    ASSERT_EQ(force(lf, b), E_OK);
    if (replicas == 1) {
      EXPECT_EQ(headerAt(sg, slot1).sectorLsn.geti(), tail);
      EXPECT_EQ(headerAt(sg, slot1).validLen.get(), 40 + 50);
      EXPECT_EQ(headerAt(sg, slot0).validLen.get(), 40) << "slot 0 keeps the older sector";
      EXPECT_EQ(lf->whichPartial, 0);
    } else {
      EXPECT_EQ(headerAt(sg, place0).validLen.get(), 90);
    }
    // Right after a sector was opened only complete sectors are written.
    appendVar(lf, 512 - int(lf->curOffset) - 10);
    ASSERT_EQ(lf->curOffset, 16);
    ASSERT_EQ(lf->curSector, 1);
    const int whichBefore = lf->whichPartial;
    const int ones = lf->histP[1];
    ASSERT_EQ(force(lf, lf->getLastLsn()), E_OK);
    EXPECT_EQ(lf->histP[1], ones + 1) << "the one complete sector";
    EXPECT_EQ(lf->whichPartial, whichBefore);
    EXPECT_EQ(headerAt(sg, place0).validLen.get(), 496);
    EXPECT_EQ(lf->nForceStartIO, 3);
    closeLog(sg);
  }
}

TEST_F(LogAppend, TheForceStatisticsCountTheWritesEachThreadStarted) {
  StripeGroup* sg = makeLogFS("fs1", 1);
  LogFile* lf = openLog(sg, makeLog(sg, 10000, {0}));
  ASSERT_NE(lf, nullptr);
  LogFile::resetGlobalStats();
  EXPECT_EQ(captured([] { LogFile::displayGlobalStats(); }), "\nForce start I/Os by thread:\n");
  for (int i = 0; i < 3; i++) ASSERT_EQ(force(lf, appendVar(lf, 20 + i)), E_OK);
  // Forced already: no write, no count.
  ASSERT_EQ(force(lf, lf->getLastLsn()), E_OK);
  char name[ThreadNameBufSize];
  char line[64 + ThreadNameBufSize];
  // This thread is none of the daemon's: it counts under the first name.
  snprintf(line, sizeof line, "  %6d %s\n", 3, ThreadName2String(ThreadName(0), name));
  EXPECT_EQ(captured([] { LogFile::displayGlobalStats(); }),
            std::string("\nForce start I/Os by thread:\n") + line);
  LogFile::resetStatsAll();
  EXPECT_EQ(captured([] { LogFile::displayGlobalStats(); }), "\nForce start I/Os by thread:\n");
}

// The file system's exception thread: how often it was handed buffers.
std::atomic<int> handedToExceptionThread{0};
StripeGroupCfg::ExceptionHandler writeBehindOfTheLog = nullptr;
void countedWriteBehind(StripeGroup* sg) {
  handedToExceptionThread++;
  writeBehindOfTheLog(sg);
}

TEST_F(LogAppend, AForceWritesItsBufferItselfAndFullBuffersGoToTheExceptionThread) {
  StripeGroup* sg = makeLogFS("fs1", 1);
  LogFile* lf = openLog(sg, makeLog(sg, 10000, {0}));
  ASSERT_NE(lf, nullptr);
  writeBehindOfTheLog = StripeGroupCfg::exceptionHandler(sgExceptionLogBufferFull);
  StripeGroupCfg::setExceptionHandler(sgExceptionLogBufferFull, countedWriteBehind);
  handedToExceptionThread = 0;
  for (int i = 0; i < 3; i++) {
    const int64_t lsn = appendVar(lf, 20 + i);
    ASSERT_EQ(force(lf, lsn), E_OK);
    EXPECT_GE(lf->getForceLsn(), lsn);
  }
  EXPECT_EQ(handedToExceptionThread.load(), 0) << "a force waits for no other thread";
  EXPECT_EQ(lf->nForceStartIO, 3);
  // Records that fill the buffer leave its write to the exception thread,
  // whose write makes every record complete in it durable.
  const int first = lf->curBufferIndex;
  std::vector<int64_t> lsns;
  for (int i = 0; lf->curBufferIndex == first; i++) lsns.push_back(appendVar(lf, 300, i));
  ASSERT_GE(lsns.size(), 2u);
  EXPECT_TRUE(eventually([&] {
    ThMutexHolder h(&lf->mutex);
    return lf->bdesc[first].bufState == LogBufDesc::unused;
  }));
  EXPECT_EQ(handedToExceptionThread.load(), 1);
  EXPECT_GE(lf->getForceLsn(), lsns[lsns.size() - 2]);
  EXPECT_LT(lf->getForceLsn(), lsns.back()) << "the record that goes on in the next buffer";
  closeLog(sg);
  StripeGroupCfg::setExceptionHandler(sgExceptionLogBufferFull, writeBehindOfTheLog);
}

// An object that pins the log and cannot be written until the test says.
struct HeldObject {
  std::atomic<bool> release{false};
  std::atomic<int> flushes{0};
  static Errno flush(void* arg, Buffer*) {
    auto* o = static_cast<HeldObject*>(arg);
    waitUntil(o->release);
    o->flushes++;
    return E_OK;
  }
};

TEST_F(LogAppend, ARecordThatMayNotWaitFindsAFullLog) {
  StripeGroup* sg = makeLogFS("fs1", 1);
  LogFile* lf = openLog(sg, makeLog(sg, 10000, {0}));
  ASSERT_NE(lf, nullptr);
  // An update of an object pins the tail, so the wraps cannot free space.
  HeldObject held;
  UpdateLogger pin(HeldObject::flush, &held, CondvarNameUpdateLoggerInstance);
  const RepDiskAddr a = sgtest::SGWorld::addr(64, 0);
  ASSERT_EQ(pin.beginUpdate(lf, LLInodeBlock, nullptr, &a, 1), E_OK);
  int64_t lsn = 0, last = 0;
  Errno rc = E_OK;
  int n = 0;
  for (; n < 1000; n++) {
    rc = lf->append(3, singleRecord, 0, 0, &lsn, "r28242", &a, 1, int64_t(n), 2, uint32_t(3), 4);
    if (rc != E_OK) break;
    last = lsn;
  }
  pin.endUpdate(last, last, 0);
  EXPECT_EQ(rc, E_LOG_FULL);
  EXPECT_EQ(lsn, 0);
  const int free = lf->nBytesFree;
  EXPECT_LT(free, 46) << "no room for another";
  EXPECT_EQ(lf->append(3, singleRecord, 0, 0, &lsn, "r28242", &a, 1, int64_t(0), 2, uint32_t(3), 4),
            E_LOG_FULL);
  EXPECT_EQ(lf->nBytesFree, free) << "a refused record takes nothing";
  EXPECT_EQ(lf->getLastLsn(), last);
  // Once the object is written the wrap frees the log.
  const int64_t tail = lf->desc.getTailLsn();
  held.release = true;
  EXPECT_TRUE(eventually([&] {
    ThMutexHolder h(&lf->mutex);
    return !lf->logWrapActive && lf->desc.getTailLsn() > tail;
  }));
  EXPECT_EQ(held.flushes.load(), 1);
  EXPECT_EQ(lf->append(3, singleRecord, 0, 0, &lsn, "r28242", &a, 1, int64_t(0), 2, uint32_t(3), 4), E_OK);
}

TEST_F(LogAppend, AnAppendWaitsForTheNextBufferToBeWritten) {
  StripeGroup* sg = makeLogFS("fs1", 1);
  LogFile* lf = openLog(sg, makeLog(sg, 10000, {0}));
  ASSERT_NE(lf, nullptr);
  const int hold = cxiDiskFaultAdd(diskFaultSectors(DiskFault::Hold, sg->disk(0)->devId,
                                                    DiskFaultWrite, 0, 1 << 20));
  // 3 + 8 + 8 sectors fill the three buffers; the next record needs the
  // first one back, whose write is held.
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 19 * 496 / 110 + 2; i++) appendVar(lf, 100, i);
    done = true;
  });
  EXPECT_TRUE(eventually([&] {
    ThMutexHolder h(&lf->mutex);
    return lf->nAppendIOWaits == 1 && lf->bufStateCond.waitCount > 0;
  }));
  EXPECT_FALSE(done.load());
  cxiDiskFaultRemove(hold);
  cxiDiskFaultRelease();
  writer.join();
  EXPECT_EQ(lf->nAppendIOWaits, 1);
}

// The data of a 'v' field is stored padded to even, and its reservation
// is the padded length whether the reserver rounded it or not: no byte of
// any reservation outlives its record, through wraps of the whole log.
TEST_F(LogAppend, AnOddVariableRecordConsumesItsWholeReservation) {
  StripeGroup* sg = makeLogFS("fs1", 1);
  LogFile* lf = openLog(sg, makeLog(sg, 10000, {0}));
  ASSERT_NE(lf, nullptr);
  EXPECT_EQ(LogFile::reservationBytes(2, 101, 1), LogFile::reservationBytes(2, 102, 1));
  EXPECT_EQ(LogFile::reservationBytes(2, 1, 3), 3 * LogFile::reservationBytes(2, 2, 1));
  const int64_t tail = lf->desc.getTailLsn();
  std::string data(1001, 'v');
  const int lengths[] = {1, 101, 1001, 100, 0};
  for (int i = 0; i < 400; i++) {
    const int len = lengths[i % 5];
    // Half the reservers round the length, half leave it to the log.
    ASSERT_EQ(lf->reserve(2, i % 2 ? len + (len & 1) : len, 1), E_OK) << i;
    int64_t lsn;
    ASSERT_EQ(lf->append(2, singleRecord, 0, len, &lsn, "24v", 1, uint32_t(i), len, data.data()),
              E_OK);
    ThMutexHolder h(&lf->mutex);
    ASSERT_EQ(lf->nBytesReserved, 0) << "record " << i << " of " << len << " bytes";
  }
  ThMutexHolder h(&lf->mutex);
  EXPECT_GT(lf->desc.getTailLsn(), tail + 10000) << "the log wrapped";
}

using LogAppendDeathTest = LogAppend;

TEST_F(LogAppendDeathTest, AReservedRecordLongerThanItsReservationStopsTheDaemon) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  StripeGroup* sg = makeLogFS("fs1", 1);
  LogFile* lf = openLog(sg, makeLog(sg, 10000, {0}));
  ASSERT_NE(lf, nullptr);
  ASSERT_EQ(lf->reserve(2, 10, 1), E_OK);
  std::string data(200, 'x');
  int64_t lsn;
  EXPECT_DEATH(lf->append(2, singleRecord, 0, 200, &lsn, "24v", 1, uint32_t(2), 200, data.data()),
               "maxLen <= nBytesReserved");
}

}  // namespace
