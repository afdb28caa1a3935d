// Log wrap and reservations: objects pinning the log are written in LSN
// order before the tail passes them, the tail moves on the descriptor
// copies in turn (a single replica) and round the circular area, a
// reservation that cannot fit waits instead of wrapping again, two threads
// short of space share one wrap, the almost-full exception wraps in the
// background, and the helpers join a wrap, also one that gives them work
// before they first wait for it.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "log/LogWorld.h"
#include "log/LogWrapHelper.h"
#include "log/UpdateLogger.h"
#include "tasking/threads/Thread.h"

namespace {

using namespace logtest;

RepDiskAddr blockAt64() {
  RepDiskAddr r;
  r.append(DiskAddr96::make(1, 64));
  return r;
}

// An object under the log: its flush is recorded and may be held.
struct Object {
  explicit Object(int id) : id(id), logger(flush, this, CondvarNameUpdateLoggerInstance) {}
  static Errno flush(void* arg, Buffer*) {
    auto* o = static_cast<Object*>(arg);
    waitUntil([o] { return !o->hold.load(); });
    o->forcedTo = o->lf->getForceLsn();
    Thread* t = Thread::currentThP();
    o->byHelper = t != nullptr && t->name == ThNameLogWrapHelper;
    std::lock_guard<std::mutex> g(*orderLock());
    order()->push_back(o->id);
    o->flushes++;
    return E_OK;
  }
  static std::mutex* orderLock() {
    static std::mutex m;
    return &m;
  }
  static std::vector<int>* order() {
    static std::vector<int> v;
    return &v;
  }
  // One logged update of the object: a record of type 1.
  int64_t update(LogFile* log) {
    lf = log;
    EXPECT_EQ(logger.beginUpdate(log, LLInodeBlock, nullptr, &block, 8), E_OK);
    const DiskAddr96 da = DiskAddr96::make(1, 64);
    const RepDiskAddr r = blockAt64();
    int64_t lsn = 0;
    EXPECT_EQ(log->append(1, singleRecord, 0, 0, &lsn, "248dr", id, uint32_t(id), int64_t(id), &da, &r), E_OK);
    logger.endUpdate(lsn, lsn, 1);
    return lsn;
  }
  int id;
  const RepDiskAddr block = blockAt64();
  UpdateLogger logger;
  LogFile* lf = nullptr;
  std::atomic<bool> hold{false};
  std::atomic<int> flushes{0};
  std::atomic<int64_t> forcedTo{0};
  std::atomic<bool> byHelper{false};
};

class LogWrap : public LogWorld {
 protected:
  void SetUp() override {
    LogWorld::SetUp();
    Object::order()->clear();
  }
  static int64_t appendSome(LogFile* lf, int n) {
    const DiskAddr96 da = DiskAddr96::make(1, 64);
    const RepDiskAddr r = blockAt64();
    int64_t lsn = 0;
    for (int i = 0; i < n; i++)
      EXPECT_EQ(lf->append(1, singleRecord, 0, 0, &lsn, "248dr", i, 0u, int64_t(0), &da, &r), E_OK);
    return lsn;
  }
  // Objects 0..n-1, each with one logged update in lf.
  static std::vector<std::unique_ptr<Object>> updatedObjects(LogFile* lf, int n) {
    std::vector<std::unique_ptr<Object>> objects;
    for (int i = 0; i < n; i++) {
      objects.push_back(std::make_unique<Object>(i));
      objects.back()->update(lf);
    }
    return objects;
  }
};

TEST_F(LogWrap, PinningObjectsAreWrittenInOrderBeforeTheTailMoves) {
  StripeGroup* sg = makeLogFS("fs1", 1);
  LogFile* lf = openLog(sg, makeLog(sg, 10000, {0}));
  ASSERT_NE(lf, nullptr);
  const int64_t tail0 = lf->desc.getTailLsn();
  Object a(1), b(2), c(3);
  const int64_t la = a.update(lf);
  appendSome(lf, 20);
  const int64_t lb = b.update(lf);
  const int64_t between = lf->getNextLsn();
  appendSome(lf, 20);
  c.update(lf);
  EXPECT_EQ(lf->nLoggedUpdates, 3);
  EXPECT_EQ(lf->loggedUpdatesHeadP, &a.logger);
  EXPECT_EQ(lf->loggedUpdatesTailP, &c.logger);

  // To an LSN between b and c: a and b are written, c still pins the log.
  ASSERT_EQ(lf->advanceLogTail(between), E_OK);
  EXPECT_EQ(*Object::order(), (std::vector<int>{1, 2}));
  EXPECT_GE(a.forcedTo.load(), la) << "forced before it was written";
  EXPECT_GE(b.forcedTo.load(), lb);
  EXPECT_EQ(c.flushes.load(), 0);
  EXPECT_EQ(lf->desc.getTailLsn(), between);
  EXPECT_EQ(lf->loggedUpdatesHeadP, &c.logger);
  EXPECT_EQ(lf->nLoggedUpdates, 1);
  EXPECT_EQ(lf->nLogWrapSync, 1);
  // The descriptor on disk and the space given back, a sector at a time.
  EXPECT_EQ(diskDesc(lf, 0, 0).getTailLsn(), between);
  EXPECT_EQ(lf->desc.getTailOffset(), int((between / 512) - (tail0 / 512)));

  // Everything: the end of the log.
  const int64_t end = lf->getNextLsn();
  const int64_t before = lf->desc.getTailLsn();
  const int freeBefore = lf->nBytesFree;
  ASSERT_EQ(lf->advanceLogTail(0), E_OK);
  EXPECT_EQ(*Object::order(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(lf->desc.getTailLsn(), end);
  EXPECT_EQ(lf->nLoggedUpdates, 0);
  EXPECT_EQ(lf->nLogWrapSyncTimeout, 1);
  EXPECT_EQ(lf->nBytesFree, freeBefore + 496 * int(end / 512 - before / 512));
}

TEST_F(LogWrap, TailUpdatesAlternateTheCopiesOfASingleReplica) {
  StripeGroup* sg = makeLogFS("fs1", 2);
  for (int replicas : {1, 2}) {
    SCOPED_TRACE(replicas);
    const RepDiskAddr rda = replicas == 1 ? makeLog(sg, 10000, {0}) : makeLog(sg, 10000, {0, 1});
    LogFile* lf = openLog(sg, rda);
    ASSERT_NE(lf, nullptr);
    const int64_t opened = lf->desc.getTailLsn();
    int64_t tails[3];
    for (int i = 0; i < 3; i++) {
      appendSome(lf, 30);
      tails[i] = lf->getNextLsn();
      ASSERT_EQ(lf->advanceLogTail(0), E_OK);
    }
    for (int r = 0; r < replicas; r++) {
      if (replicas == 1) {
        EXPECT_EQ(diskDesc(lf, r, 0).getTailLsn(), tails[2]) << "writes 1 and 3";
        EXPECT_EQ(diskDesc(lf, r, 1).getTailLsn(), tails[1]) << "write 2";
      } else {
        EXPECT_EQ(diskDesc(lf, r, 0).getTailLsn(), tails[2]) << "always copy 0";
        EXPECT_EQ(diskDesc(lf, r, 1).getTailLsn(), opened);
      }
    }
    EXPECT_EQ(lf->whichDesc, replicas == 1 ? 1 : 0);
    closeLog(sg);
  }
}

TEST_F(LogWrap, TheTailGoesRoundTheCircularArea) {
  StripeGroup* sg = makeLogFS("fs1", 1);
  LogFile* lf = openLog(sg, makeLog(sg, 10000, {0}));
  ASSERT_NE(lf, nullptr);
  const int64_t tail0 = lf->desc.getTailLsn();
  int rounds = 0;
  while (lf->desc.getTailLsn() < tail0 + 3 * 27 * 512) {
    appendSome(lf, 25);  // 54 bytes each: under three sectors
    ASSERT_EQ(lf->advanceLogTail(0), E_OK);
    const int64_t tail = lf->desc.getTailLsn();
    EXPECT_EQ(lf->desc.getTailOffset(), int((tail / 512 - tail0 / 512) % 27));
    ASSERT_LT(++rounds, 100);
  }
  // The log still reads from its tail on: a record after the last wrap.
  const int64_t last = appendSome(lf, 1);
  {
    ThMutexHolder h(&lf->mutex);
    ASSERT_EQ(lf->forceHaveLock(last), E_OK);
  }
  const RepDiskAddr rda = lf->inodeAddr;
  closeLog(sg);
  LogFile* r = replay(sg, rda);
  ASSERT_NE(r, nullptr);
  CompoundLogRecordKind kind;
  LogRecordType type;
  int64_t lsn;
  unsigned eol = 0;
  ASSERT_EQ(r->getNextRecordKindAndType(&kind, &type, &lsn, &eol), E_OK);
  EXPECT_EQ(lsn, last);
  EXPECT_EQ(type, 1);
}

TEST_F(LogWrap, AReservationThatCannotFitWaitsInsteadOfWrappingAgain) {
  StripeGroup* sg = makeLogFS("fs1", 1);
  LogFile* lf = openLog(sg, makeLog(sg, 10000, {0}));
  ASSERT_NE(lf, nullptr);
  // Most of the log promised to type-2 records of 4000 bytes.
  ASSERT_EQ(lf->reserve(2, 4000, 3), E_OK);
  std::atomic<bool> got{false};
  std::thread second([&] {
    EXPECT_EQ(lf->reserve(2, 2000, 1), E_OK);
    got = true;
  });
  EXPECT_TRUE(eventually([&] {
    ThMutexHolder h(&lf->mutex);
    return lf->logWriteCond.waitCount > 0 && lf->nReservesInProgress == 1;
  }));
  {
    ThMutexHolder h(&lf->mutex);
    EXPECT_EQ(lf->nLogWrapWaiters, 1) << "one wrap, then a wait";
  }
  EXPECT_FALSE(got.load());
  lf->releaseReservation(2, 4000, 1);
  second.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(lf->nBytesReserved, 2 * 4010 + 2010);
  EXPECT_EQ(lf->nLogWrapWaiters, 1);
}

TEST_F(LogWrap, TwoThreadsShortOfSpaceShareOneWrap) {
  StripeGroup* sg = makeLogFS("fs1", 1);
  LogFile* lf = openLog(sg, makeLog(sg, 10000, {0}));
  ASSERT_NE(lf, nullptr);
  Object pin(9);
  pin.hold = true;
  pin.update(lf);
  // Fill the log: the almost-full wrap starts in the background and waits
  // for the held object.
  const DiskAddr96 da = DiskAddr96::make(1, 64);
  const RepDiskAddr r = blockAt64();
  while (true) {
    int64_t lsn;
    {
      ThMutexHolder h(&lf->mutex);
      if (lf->nBytesFree < 54) break;  // the largest record of type 1
    }
    ASSERT_EQ(lf->append(1, singleRecord, 0, 0, &lsn, "248dr", 1, 0u, int64_t(0), &da, &r), E_OK);
  }
  std::vector<std::thread> writers;
  std::atomic<int> done{0};
  for (int t = 0; t < 2; t++)
    writers.emplace_back([&] {
      int64_t lsn;
      EXPECT_EQ(lf->append(1, singleRecord, 0, 0, &lsn, "248dr", 2, 0u, int64_t(0), &da, &r), E_OK);
      EXPECT_EQ(lf->append(1, singleRecord, 0, 0, &lsn, "248dr", 3, 0u, int64_t(0), &da, &r), E_OK);
      done++;
    });
  EXPECT_TRUE(eventually([&] {
    ThMutexHolder h(&lf->mutex);
    return lf->notFullCond.waitCount >= 1 && lf->logWrapActive;
  }));
  EXPECT_EQ(done.load(), 0);
  pin.hold = false;
  for (std::thread& w : writers) w.join();
  EXPECT_EQ(pin.flushes.load(), 1);
  ThMutexHolder h(&lf->mutex);
  EXPECT_GE(lf->nLogWrapWaiters, 1);
  EXPECT_EQ(lf->whichDesc, 1) << "one tail update";
}

TEST_F(LogWrap, TheAlmostFullExceptionWrapsInTheBackground) {
  StripeGroup* sg = makeLogFS("fs1", 1);
  LogFile* lf = openLog(sg, makeLog(sg, 10000, {0}));
  ASSERT_NE(lf, nullptr);
  const int64_t tail0 = lf->desc.getTailLsn();
  // Three quarters of the log in use.
  for (;;) {
    {
      ThMutexHolder h(&lf->mutex);
      if (lf->nBytesFree < lf->wrapDelta) break;
    }
    appendSome(lf, 1);
  }
  EXPECT_TRUE(eventually([&] {
    ThMutexHolder h(&lf->mutex);
    return lf->desc.getTailLsn() > tail0 && !lf->logAlmostFullRaised && !lf->logWrapActive;
  }));
  ThMutexHolder h(&lf->mutex);
  EXPECT_EQ(lf->nLogWrapThread, 1);
  EXPECT_GE(lf->nBytesFree, lf->wrapDelta);
}

// The helpers as start-up makes them, once the daemon's threads run, and
// ended as shutdown ends them.
class LogWrapHelpers : public LogWrap {
 protected:
  void SetUp() override {
    LogWrap::SetUp();
    LWH.classInit();
  }
  void TearDown() override {
    for (StripeGroup* sg : fs_) closeLog(sg);
    LWH.classTerm();
    LogWrap::TearDown();
  }
};

TEST_F(LogWrapHelpers, HelpersWriteWhatTheMainPassHasNotReached) {
  StripeGroup* sg = makeLogFS("fs1", 1);
  LogFile* lf = openLog(sg, makeLog(sg, 10000, {0}));
  ASSERT_NE(lf, nullptr);
  std::vector<std::unique_ptr<Object>> objects = updatedObjects(lf, 5);
  // The main pass is held on the first; helpers take the others.
  objects[0]->hold = true;
  std::thread wrap([&] { EXPECT_EQ(lf->advanceLogTail(0), E_OK); });
  EXPECT_TRUE(eventually([&] {
    for (int i = 1; i < 5; i++)
      if (objects[size_t(i)]->flushes.load() != 1) return false;
    return true;
  }));
  for (int i = 1; i < 5; i++) EXPECT_TRUE(objects[size_t(i)]->byHelper.load()) << i;
  objects[0]->hold = false;
  wrap.join();
  EXPECT_EQ(objects[0]->flushes.load(), 1);
  EXPECT_EQ(lf->nLoggedUpdates, 0);
  EXPECT_TRUE(eventually([&] { return !LWH.helping(lf); }));
  const std::string d = captured([] { LWH.display(); });
  EXPECT_NE(d.find("\nDump of LogWrapHelper: Anchor 0x"), std::string::npos) << d;
  EXPECT_NE(d.find("  Buffers: Max 16 HWM "), std::string::npos) << d;
  EXPECT_NE(d.find("  Threads: Max 8 HWM 8 Started  "), std::string::npos) << d;
  EXPECT_NE(d.find("  > Buffer0 0x"), std::string::npos) << "every buffer back in the pool";
  EXPECT_NE(d.find(" Thread7 0x"), std::string::npos);
  EXPECT_NE(d.find(" inactive\n"), std::string::npos);
  EXPECT_GE(LWH.helpersStarted, 4);
}

// Helpers held as they start, before their first wait for work, so that a
// wrap gives them work they have not yet waited for.
class LogWrapHelpersHeldAtStart : public LogWrap {
 protected:
  void SetUp() override {
    LogWrap::SetUp();
    arrived = 0;
    released = false;
    logWrapHelperStartHook = [](int) {
      arrived++;
      waitUntil(released);
    };
    LWH.classInit();
    ASSERT_TRUE(eventually([] { return arrived.load() == ::LogWrapHelpers; }));
  }
  void TearDown() override {
    released = true;
    for (StripeGroup* sg : fs_) closeLog(sg);
    LWH.classTerm();
    logWrapHelperStartHook = nullptr;
    LogWrap::TearDown();
  }
  static inline std::atomic<int> arrived{0};
  static inline std::atomic<bool> released{false};
};

TEST_F(LogWrapHelpersHeldAtStart, WorkGivenBeforeTheFirstWaitIsDoneAndItsUseEnded) {
  StripeGroup* sg = makeLogFS("fs1", 1);
  LogFile* lf = openLog(sg, makeLog(sg, 10000, {0}));
  ASSERT_NE(lf, nullptr);
  std::vector<std::unique_ptr<Object>> objects = updatedObjects(lf, 5);
  const int uses = useCountOf(sg);
  const int32_t started = LWH.helpersStarted;
  objects[0]->hold = true;
  std::thread wrap([&] { EXPECT_EQ(lf->advanceLogTail(0), E_OK); });
  // Every helper has its work and a use of the file system, and none has
  // reached its wait yet.
  EXPECT_TRUE(eventually([&] { return useCountOf(sg) == uses + ::LogWrapHelpers; }));
  EXPECT_TRUE(LWH.helping(lf));
  released = true;
  EXPECT_TRUE(eventually([&] {
    for (int i = 1; i < 5; i++)
      if (objects[size_t(i)]->flushes.load() != 1) return false;
    return true;
  })) << "the helpers kept the work given before they waited";
  for (int i = 1; i < 5; i++) EXPECT_TRUE(objects[size_t(i)]->byHelper.load()) << i;
  objects[0]->hold = false;
  wrap.join();
  EXPECT_TRUE(eventually([&] { return !LWH.helping(lf); }));
  EXPECT_EQ(useCountOf(sg), uses) << "each helper's use ended once";
  EXPECT_EQ(LWH.helpersStarted - started, ::LogWrapHelpers);
}

TEST_F(LogWrap, TheHelpersPrintNothingBeforeTheyAreSetUp) {
  EXPECT_EQ(captured([] { LWH.display(); }), "");
  EXPECT_EQ(LWH.newWrapBuf(), nullptr) << "no buffers either";
}

}  // namespace
