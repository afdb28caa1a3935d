// The daemon's side of the mailboxes on its own: registration rules, the
// daemon-to-kernel mailboxes, termination and the dump. No module: the
// device is not open, so the module's part of the set-up is played here.

#include "tasking/ipc/Mailbox.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "tests/pagemgr/MappedRange.h"
#include "classes/basic/DumpOutput.h"
#include "kernext/KernelSync.h"
#include "pagemgr/StoragePool.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/threads/Thread.h"
#include "tests/support/Eventually.h"

namespace {

using namespace std::chrono_literals;

// Lent to BaseMutexClass as its list heads. They are static, so they outlast every fixture that
// points listHeadsP at them.
StaticThMutex heads[2];

// A word of the state as its mutex guards it.
template <typename T>
T under(NotGlobalMutexClass& m, const T& v) {
  // v is a reference, so the read happens in the return statement, and h releases the mutex only
  // after the result has been copied out.
  ThMutexHolder h(&m);
  return v;
}

// Two empty bodies that differ only in address, which is what the hP->rtnP == rtnP rule compares.
void handlerA(Mailbox*) {}
void handlerB(Mailbox*) {}

class DaemonMailboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DaemonShuttingDown = 0;
    // Fresh lists: the mutexes of the last test went with its pool.
    BaseMutexClass::listHeadsP = heads;
    BaseMutexClass::initMutexLists();
    SharedSegmentValid = 1;
    KernelSynch::kxThreadInitOrTerm(0);
    cfgValues.worker1Threads = 4;
    cfgValues.dmapiWorkerThreads = 2;
    ASSERT_TRUE(pool_.ok());
    registerStoragePool(&pool_.pool);
  }
  void TearDown() override {
    unregisterStoragePool(SharedPoolId);
    // TearDown runs before pool_ is destroyed, so the lists are emptied while the memory the
    // mutexes live in is still mapped.
    BaseMutexClass::initMutexLists();
  }

  // Phase 1 and 2 with nothing registered, and the module's acceptance.
  void setUpAll() {
    // A failed ASSERT returns from this helper only; the calling test would carry on.
    ASSERT_EQ(Mailbox::initializePhase1(&words_), E_OK);
    ASSERT_EQ(Mailbox::initializePhase2(), E_OK);
    stateP_->enabled = 1;
  }

  MailboxState* stateP_ = nullptr;
  std::atomic<uint32_t> accepting_{0};
  Mailbox* diskList_ = nullptr;
  Mailbox* orphans_ = nullptr;
  // initializePhase1 reports through these pointers: stateP_ stays null until it succeeds, so no
  // test may read the state before that.
  MailboxSegmentWords words_{&stateP_, &accepting_, &diskList_, &orphans_};
  MappedPool pool_{SharedPoolId, 32 << 20, 1 << 20};
};

TEST_F(DaemonMailboxTest, RegistrationRefusesBrokenRules) {
  // In this style the child runs the test again from its start, so the set-up and the registration
  // of type 12 below are repeated there before the fatal call.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_EQ(Mailbox::initializePhase1(&words_), E_OK);
  Mailbox::registerHandler(12, MBKernelWorker, handlerA, 100, ThNameTestThread, sendReply);
  struct Case {
    MailboxMsgType type;
    int allocType;
    void (*routine)(Mailbox*);
    ThreadName name;
    MailboxMsgDisposition disp;
    const char* assertion;
  };
  // Each row breaks one rule and names text that the failed assertion must print. The last two
  // rows reuse type 12, registered above, and change only the routine or only the thread name.
  const Case cases[] = {
      {124, MBKernelWorker, handlerA, ThNameTestThread, sendReply,
       "msgType < N_MAILBOX_MSG_TYPES"},
      {-1, MBKernelWorker, handlerA, ThNameTestThread, sendReply, "msgType >= 0"},
      {13, 8, handlerA, ThNameTestThread, sendReply, "allocType < LAST_ALLOC_TYPE"},
      {68, MBKernelDmEventBox, handlerA, ThNameTestThread, sendReply, "MBKernelDmEventBox"},
      {13, MBKernelWorker, handlerA, ThNameTestThread, conditionalSendReply,
       "conditionalSendReply"},
      {12, MBKernelWorker, handlerB, ThNameTestThread, sendReply, "hP->rtnP == rtnP"},
      {12, MBKernelWorker, handlerA, ThNameNullHandler, sendReply, "hP->threadName == threadName"},
  };
  // Each fatal call dies in a child process, so the parent's table still holds just the first
  // registration of type 12 after the loop.
  for (const Case& c : cases)
    EXPECT_DEATH(Mailbox::registerHandler(c.type, static_cast<MailboxAllocType>(c.allocType),
                                          c.routine, 64, c.name, c.disp),
                 c.assertion)
        << "type " << c.type;

  // The same registration again is fine; the size only grows.
  Mailbox::registerHandler(12, MBKernelWorker, handlerA, 80, ThNameTestThread, sendReply);
  // The second size, 80, is below the 100 already recorded, so 100 stays.
  EXPECT_EQ(stateP_->mailboxMaxSize[MBKernelWorker], 100);
  ASSERT_EQ(Mailbox::initializePhase2(), E_OK);
  // Phase 2 settles the final size: 100 is not a multiple of 8, and 104 is the next one.
  EXPECT_EQ(stateP_->mailboxMaxSize[MBKernelWorker], 104);
  // Type 14 is new and breaks no other rule, so it can only die because phase 2 has closed
  // registration.
  EXPECT_DEATH(
      Mailbox::registerHandler(14, MBKernelWorker, handlerA, 64, ThNameTestThread, sendReply),
      "wasInitialized == false");
}

TEST_F(DaemonMailboxTest, SetUpWithoutRoomInTheSharedPoolIs12) {
  unregisterStoragePool(SharedPoolId);
  EXPECT_EQ(Mailbox::initializePhase1(&words_), E_NOMEM);
  EXPECT_EQ(stateP_, nullptr);
}

// The class has 1024 mailboxes. Taking 1016 leaves 8, so a request for 10 fails at 8, is woken by
// one free and fails again at 9, and succeeds at 10. Each failed look adds one to allocFailures.
TEST_F(DaemonMailboxTest, GetNFreeWaitsUntilEnoughAreFreeCountingEachWait) {
  setUpAll();
  MailboxQueue most{};
  ASSERT_EQ(DaemonMailbox::getNFree(MBDaemonDiskIO, 1016, &most), E_OK);
  EXPECT_EQ(most.count, 1016);
  EXPECT_EQ(stateP_->freeList[MBDaemonDiskIO].count, 8);
  const int failuresBefore = stateP_->allocFailures[MBDaemonDiskIO];
  MailboxQueue ten{};
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    EXPECT_EQ(DaemonMailbox::getNFree(MBDaemonDiskIO, 10, &ten), E_OK);
    got = true;
  });
  // The count shows that the waiter has already looked and found too few. Freeing earlier could
  // let it succeed with fewer counted waits.
  ASSERT_TRUE(eventually([&] { return under(stateP_->freeListMutex[MBDaemonDiskIO], stateP_->allocFailures[MBDaemonDiskIO]) == failuresBefore + 1; }));
  Mailbox* a = most.first;
  // The link is read before a is freed, because a then goes back to the free list, where its link
  // may change.
  Mailbox* b = a->link;
  static_cast<DaemonMailbox*>(a)->dFree();
  ASSERT_TRUE(eventually([&] { return under(stateP_->freeListMutex[MBDaemonDiskIO], stateP_->allocFailures[MBDaemonDiskIO]) == failuresBefore + 2; }));
  EXPECT_FALSE(got);
  static_cast<DaemonMailbox*>(b)->dFree();
  waiter.join();
  EXPECT_EQ(ten.count, 10);
  EXPECT_EQ(stateP_->freeList[MBDaemonDiskIO].count, 0);
}

TEST_F(DaemonMailboxTest, AfterTerminationGetFreeIs307AtOnceAndWaitersEnd) {
  setUpAll();
  MailboxQueue all{};
  ASSERT_EQ(DaemonMailbox::getNFree(MBDaemonErrIO, 8, &all), E_OK);
  std::atomic<Errno> waited{-1};
  std::thread waiter([&] {
    DaemonMailbox* mb = nullptr;
    waited = DaemonMailbox::getFree(MBDaemonErrIO, &mb);
  });
  // Termination must come after the waiter's first failed look, otherwise getFree could refuse at
  // the door and the waking of a sleeper would go untested.
  ASSERT_TRUE(eventually([&] { return under(stateP_->freeListMutex[MBDaemonErrIO], stateP_->allocFailures[MBDaemonErrIO]) == 1; }));
  Mailbox::terminateAll();
  waiter.join();
  EXPECT_EQ(waited, E_DAEMON_DEATH);
  // Starts as a non-null value, so the null check below proves that getFree clears the result when
  // it fails.
  DaemonMailbox* mb = reinterpret_cast<DaemonMailbox*>(1);
  EXPECT_EQ(DaemonMailbox::getFree(MBDaemonIO, &mb), E_DAEMON_DEATH);
  EXPECT_EQ(mb, nullptr);
  Mailbox* out = nullptr;
  EXPECT_EQ(Mailbox::getOneMailboxMessage(MBKernelWorker, nullptr, noReply, &out), E_DAEMON_DEATH);
}

// A clock that moves only when a delay sleeps, so that seconds pass at once.
std::atomic<int> sleeps{0};
HiResTime fakeNow(1000u, 0u);
// Moves the clock by the full step but sleeps only 1 ms, which leaves other threads, such as the
// finisher below, time to run.
void fakeSleep(const HiResTime& step) {
  fakeNow = fakeNow + step;
  sleeps++;
  std::this_thread::sleep_for(1ms);
}
int fakeClock(HiResTime* now) {
  *now = fakeNow;
  return 0;
}

TEST_F(DaemonMailboxTest, WaitForTerminationWaitsForTransfersInProgress) {
  setUpAll();
  // The sleeper and the clock are static hooks shared by the whole program, so both are put back
  // at the end.
  auto realSleeper = Thread::delaySleeper;
  auto realClock = Thread::delayClock;
  Thread::delaySleeper = fakeSleep;
  Thread::delayClock = fakeClock;
  sleeps = 0;
  Mailbox::waitForTermination();  // nothing in progress: no wait at all
  EXPECT_EQ(sleeps, 0);

  stateP_->nIOsInProgress[5] = 1;
  // The slot is cleared after the third sleep, so the wait must last at least 3 sleeps yet end
  // before the 30 that make one full round.
  std::thread finisher([&] {
    eventually([] { return sleeps >= 3; });
    stateP_->nIOsInProgress[5] = 0;
  });
  Mailbox::waitForTermination();
  finisher.join();
  EXPECT_GE(sleeps, 3);
  EXPECT_LT(sleeps, 30);

  // Never finishing: twice 30 seconds, then the exit goes on.
  stateP_->nIOsInProgress[0] = 1;
  sleeps = 0;
  Mailbox::waitForTermination();
  // Two rounds of 30 seconds in one-second steps make 60 sleeps.
  EXPECT_EQ(sleeps, 60);
  stateP_->nIOsInProgress[0] = 0;
  Thread::delaySleeper = realSleeper;
  Thread::delayClock = realClock;
}

TEST_F(DaemonMailboxTest, DumpShowsCountsSizesAndInvocations) {
  ASSERT_EQ(Mailbox::initializePhase1(&words_), E_OK);
  Mailbox::registerHandler(12, MBKernelWorker, handlerA, 100, ThNameTestThread, sendReply);
  ASSERT_EQ(Mailbox::initializePhase2(), E_OK);
  // The dump prints the total, then the slots up to the last one in use: 0, 0 and 3, without the
  // zeros that follow.
  stateP_->nIOsInProgress[2] = 3;
  Mailbox::handlerP[12].count = 5;
  char* text = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&text, &len);
  setThreadDumpStream(f);
  Mailbox::dumpState();
  setThreadDumpStream(nullptr);
  // open_memstream settles text and len only on a flush or close, so the stream is closed before
  // they are read. The buffer then belongs to the caller, who frees it.
  fclose(f);
  std::string out(text, len);
  free(text);
  EXPECT_NE(out.find("    class MBKernelWorker: nMailboxes 4 mailboxMaxSize 104\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  nIOsInProgress 3 ( 0 0 3)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("    class MBDaemonDiskIO: 1024\n"), std::string::npos) << out;
  EXPECT_NE(out.find("         5  type  12  Test thread\n"), std::string::npos) << out;
  Mailbox::resetStats();
  EXPECT_EQ(Mailbox::handlerP[12].count, 0u);
  stateP_->nIOsInProgress[2] = 0;
}

}  // namespace
