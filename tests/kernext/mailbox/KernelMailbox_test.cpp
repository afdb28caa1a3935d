// Kernel threads send requests through the mailboxes to the daemon's
// workers in one process: the module loaded in-process, the daemon's code
// beside it.

#include <atomic>

#include "classes/basic/ErrnoConv.h"
#include <vector>

#include "MailboxWorld.h"
#include "tests/support/Eventually.h"

namespace {

using namespace mbtest;


// The parameter record of the test types.
struct Payload {
  // The sender writes input and presets result; the handler writes all the fields below input,
  // which lets the sender see on which kind of worker its request ran.
  int32_t input;
  int32_t result;
  ThreadName seenName;
  int32_t seenClass;
  uint32_t seenContext;
  int32_t pad;
};
// The header has to come first, because handlers cast the Mailbox pointer they get to this type.
// Its size is also the record size given at registration.
struct TestParms {
  Mailbox hdr;
  Payload p;
};

// Written by workers while the test thread reads, hence the atomics. A closed gateOpen holds
// handlers in place, and inHandler tells how many have reached the gate.
struct Seen {
  std::atomic<int> calls{0};
  std::atomic<bool> gateOpen{true};
  std::atomic<int> inHandler{0};
};
Seen seen;

// Notes the worker's name, class and context before it looks at whether requests are accepted, so
// a refused request carries them back too. A refusal leaves both counters alone and is still
// answered, since the reply comes from the type's sendReply after the return.
void echoHandler(Mailbox* mb) {
  Payload* p = &reinterpret_cast<TestParms*>(mb)->p;
  Thread* self = Thread::currentThP();
  p->seenName = self ? self->name : 0;
  p->seenClass = self ? static_cast<int32_t>(self->perThreadGlobals[4]) : -1;
  p->seenContext = self ? static_cast<uint32_t>(self->perThreadGlobals[5]) : 0;
  if (!Mailbox::daemonAcceptsRequests()) {
    p->result = E_STALE;
    return;
  }
  // Raised before the wait, so a test can tell that a worker is held here and not still on its
  // way.
  seen.inHandler++;
  waitUntil(seen.gateOpen);
  seen.inHandler--;
  p->result = p->input * 2;
  seen.calls++;
}

// Leaves the record alone: its type is registered with freeMailbox and no sender waits for a
// result.
void freeingHandler(Mailbox*) { seen.calls++; }

// Replies at once, then goes on working on the record it no longer owns.
void earlyReplyHandler(Mailbox* mb) {
  Payload* p = &reinterpret_cast<TestParms*>(mb)->p;
  p->result = 1;
  // The record goes back to its sender here and may be reused at once, so p must not be touched
  // after this call.
  ASSERT_EQ(Mailbox::sendMsgReply(static_cast<KernelMailbox*>(mb)), E_OK);
  // Tells the worker that this request is already answered, so that it skips the type's own
  // sendReply.
  Thread::currentThP()->perThreadGlobals[8] |= 1;
  waitUntil(seen.gateOpen);
  seen.calls++;
}

void registerTestTypes() {
  // The last argument settles what follows the handler: types 12 and 7 answer the sender, type 35
  // puts the mailbox back on the free list.
  Mailbox::registerHandler(12, MBKernelWorker, echoHandler, sizeof(TestParms), ThNameTestThread,
                           sendReply);
  Mailbox::registerHandler(35, MBKernelWorker, freeingHandler, sizeof(TestParms),
                           ThNameNullHandler, freeMailbox);
  Mailbox::registerHandler(7, MBKernelWorker, earlyReplyHandler, sizeof(TestParms),
                           ThNameNullHandler, sendReply);
}

// One request of type from a kernel thread inside a kernel operation.
Errno request(MailboxMsgType type, int input, Payload* out, cxiContext_t ctx = 0) {
  // Has to outlive the mailbox's use, as the usage right and the allocation both go through it.
  // Nothing ends it explicitly; callers expect kext::mbUseThreads and SegmentHoldCount to be 0
  // after the return.
  KernelOperation op;
  Errno rc = op.kBegin(nullptr, 0, PudDeclNone, ctx);
  if (rc) return rc;
  op.waitMBUsageRight();
  KernelMailbox* mb = nullptr;
  rc = KernelMailbox::getFree(&op, MBKernelWorker, 1, &mb, type);
  if (rc) return rc;
  Payload* p = &reinterpret_cast<TestParms*>(mb)->p;
  p->input = input;
  // No input used here doubles to -1, so a reply that arrives without the handler having run is
  // visible.
  p->result = -1;
  rc = mb->sendToDaemonWithReply();
  if (rc == E_OK) {
    // Copied out before kFree, because after it another request may take the record.
    if (out) *out = *p;
    mb->kFree();
  }
  return rc;
}

class KernelMailboxTest : public ModuleAndDaemon {
 protected:
  void SetUp() override {
    ModuleAndDaemon::SetUp();
    // The counters are global and keep the last test's values. inHandler needs no reset, as each
    // handler that raises it lowers it again.
    seen.calls = 0;
    seen.gateOpen = true;
  }
};

TEST_F(KernelMailboxTest, RequestRunsTheTypesHandlerUnderItsNameAndIsAnswered) {
  start(4, registerTestTypes);
  Payload got{};
  Errno rc = -1;
  KernelThread k([&] { rc = request(12, 21, &got, 0x5A5A); });
  k.join();
  ASSERT_EQ(rc, E_OK);
  EXPECT_EQ(got.result, 42);
  EXPECT_EQ(got.seenName, ThNameTestThread);
  EXPECT_EQ(got.seenClass, MBKernelWorker);
  EXPECT_EQ(got.seenContext, 0x5A5Au);
  // All 4 mailboxes are free again, since request() gave back the one it used, and nothing is left
  // waiting for a reply.
  EXPECT_EQ(state()->freeList[MBKernelWorker].count, 4);
  EXPECT_EQ(state()->awaitingReply[MBKernelWorker], nullptr);
  EXPECT_EQ(Mailbox::handlerP[12].count, 1u);
  EXPECT_EQ(kext::mbUseThreads, 0);
  EXPECT_EQ(kext::SegmentHoldCount, 0);

  // Not accepting requests: the handler answers 116.
  seg_.accepting = 0;
  KernelThread k2([&] { rc = request(12, 1, &got); });
  k2.join();
  ASSERT_EQ(rc, E_OK);
  EXPECT_EQ(got.result, E_STALE);
}

TEST_F(KernelMailboxTest, LastIdleWorkerTakingWorkStartsAnotherUpToTheLimit) {
  start(2, registerTestTypes);
  EXPECT_EQ(Mailbox::nMsgWorkerThreadsP[MBKernelWorker].load(), 1);
  seen.gateOpen = false;
  std::vector<Payload> got(3);
  std::atomic<int> done{0};
  {
    std::vector<std::unique_ptr<KernelThread>> ks;
    for (int i = 0; i < 3; i++)
      ks.push_back(std::make_unique<KernelThread>([&, i] {
        EXPECT_EQ(request(12, i, &got[i]), E_OK);
        done++;
      }));
    // Two workers at most, both in the handler; the third request waits.
    ASSERT_TRUE(eventually([] { return seen.inHandler == 2; }))
        << seen.inHandler << " in the handler";
    // A third worker that must not appear cannot be waited for, so the test gives it time to show
    // up before it checks that the count is still 2.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(Mailbox::nMsgWorkerThreadsP[MBKernelWorker].load(), 2);
    EXPECT_EQ(seen.inHandler, 2);
    EXPECT_EQ(done, 0);
    // Has to be opened inside the block: ks is destroyed at its end, which waits for the threads,
    // and they cannot finish while their handlers are held.
    seen.gateOpen = true;
  }
  EXPECT_EQ(done, 3);
  for (int i = 0; i < 3; i++) EXPECT_EQ(got[i].result, 2 * i);
  EXPECT_EQ(Mailbox::nMsgWorkerThreadsP[MBKernelWorker].load(), 2);
}

TEST_F(KernelMailboxTest, FreeMailboxTypeGoesBackToTheFreeListWithoutReply) {
  start(4, registerTestTypes);
  Errno rc = -1;
  KernelThread k([&] {
    KernelMailbox* mb = nullptr;
    rc = KernelMailbox::getFree(nullptr, MBKernelWorker, 0, &mb, 35);
    // Returns once the request is queued, so joining k says nothing about the handler. The check
    // below therefore polls, and reads the free count under its mutex.
    if (rc == E_OK) rc = mb->sendToDaemon();
  });
  k.join();
  ASSERT_EQ(rc, E_OK);
  EXPECT_TRUE(eventually([&] {
    return seen.calls == 1 &&
           under(state()->freeListMutex[MBKernelWorker], state()->freeList[MBKernelWorker].count) == 4;
  }));
  EXPECT_EQ(under(state()->queueMutex[MBKernelWorker], state()->awaitingReply[MBKernelWorker]), nullptr);
}

TEST_F(KernelMailboxTest, HandlerThatRepliedEarlyGetsNoSecondReply) {
  // One mailbox and one worker: the next request reuses the record while the
  // first handler still runs; a second reply would answer it unhandled.
  start(1, registerTestTypes);
  seen.gateOpen = false;
  Payload first{}, second{};
  Errno rc1 = -1, rc2 = -1;
  KernelThread k1([&] { rc1 = request(7, 0, &first); });
  k1.join();
  ASSERT_EQ(rc1, E_OK);
  EXPECT_EQ(first.result, 1);
  KernelThread k2([&] { rc2 = request(12, 5, &second); });
  // Gives the second request time to take the freed record and queue it while the only worker is
  // still held at the gate.
  std::this_thread::sleep_for(50ms);
  seen.gateOpen = true;
  k2.join();
  ASSERT_EQ(rc2, E_OK);
  // 5 doubled by echoHandler. A stray second reply from the first handler would have brought back
  // the preset -1.
  EXPECT_EQ(second.result, 10);
  EXPECT_EQ(seen.calls, 2);
}

TEST_F(KernelMailboxTest, AllMailboxesTakenNoWaitIs41AndAWaiterGetsTheFreedOne) {
  start(2, registerTestTypes);
  std::vector<KernelMailbox*> held(2, nullptr);
  KernelThread k([&] {
    for (auto& mb : held) ASSERT_EQ(KernelMailbox::getFree(nullptr, MBKernelWorker, 1, &mb, 12), E_OK);
    KernelMailbox* none = nullptr;
    EXPECT_EQ(KernelMailbox::getFree(nullptr, MBKernelWorker, 0, &none, 12), 41);
    EXPECT_EQ(none, nullptr);
  });
  k.join();
  KernelMailbox* got = nullptr;
  KernelThread waiter([&] { EXPECT_EQ(KernelMailbox::getFree(nullptr, MBKernelWorker, 1, &got, 12), E_OK); });
  ASSERT_TRUE(eventually([&] {
    return under(state()->freeListMutex[MBKernelWorker], state()->allocFailures[MBKernelWorker]) == 1;
  }));
  KernelThread freer([&] { held[0]->kFree(); });
  waiter.join();
  EXPECT_EQ(got, held[0]);
  // The freeing is done on a kernel thread, like every other mailbox call in this test.
  KernelThread cleanup([&] {
    got->kFree();
    held[1]->kFree();
  });
}

TEST_F(KernelMailboxTest, ClassSevenKeepsOneBoxForEachSyncTypeThatHoldsNone) {
  start(2, [] {
    for (MailboxMsgType t : {MBdmDataEventSync, MBdmNamespEventSync, MBdmMountEvent, MBdmUserEventSync})
      Mailbox::registerHandler(t, MBKernelDmEventBox, echoHandler, sizeof(TestParms),
                               ThNameTestThread, conditionalSendReply);
  });
  // dmapiWorkerThreads is 2: two free boxes, three types without one.
  KernelThread k([&] {
    KernelMailbox* mb = nullptr;
    EXPECT_EQ(KernelMailbox::getFree(nullptr, MBKernelDmEventBox, 0, &mb, MBdmNamespEventSync), 41);
    // Type 12 is not one of the four registered above and gets a box from the same class, although
    // MBdmNamespEventSync was just refused without waiting.
    EXPECT_EQ(KernelMailbox::getFree(nullptr, MBKernelDmEventBox, 0, &mb, 12), E_OK);
    if (mb) mb->kFree();
  });
}

TEST_F(KernelMailboxTest, AfterTerminationSendsFailWith307AndCallersSee116) {
  start(2, registerTestTypes);
  KernelMailbox* mb = nullptr;
  // Taken while the mailboxes still work, so that the sends after the termination have a valid
  // record to fail on.
  KernelThread k([&] { ASSERT_EQ(KernelMailbox::getFree(nullptr, MBKernelWorker, 0, &mb, 12), E_OK); });
  k.join();
  Mailbox::terminateAll();
  // Workers leave in their own time after terminateAll returns, hence the poll.
  EXPECT_TRUE(eventually([] { return workerPoolSize() == 0; }));
  KernelThread k2([&] {
    KernelMailbox* other = nullptr;
    EXPECT_EQ(KernelMailbox::getFree(nullptr, MBKernelWorker, 1, &other, 12), E_DAEMON_DYING);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(mb->sendToDaemon(), E_DAEMON_DYING);
    EXPECT_EQ(mb->sendToDaemonWithReply(), E_DAEMON_DYING);
    EXPECT_EQ(VorleToUlmoErrno(mb->sendToDaemonWithReply()), E_STALE);
    // No mutex was left held.
    EXPECT_FALSE(state()->queueMutex[MBKernelWorker].isHeld());
    EXPECT_FALSE(state()->freeListMutex[MBKernelWorker].isHeld());
    // No new usage right once the mailboxes are inactive.
    KernelOperation op;
    ASSERT_EQ(op.kBegin(nullptr, 0, PudDeclNone, 0), E_OK);
    // Set by hand as if two threads held the right, and put back by hand because no real thread
    // will lower it.
    kext::mbUseThreads = 2;
    EXPECT_EQ(op.waitMBUsageRight(), 0);
    kext::mbUseThreads = 0;
  });
}

TEST_F(KernelMailboxTest, SetUpHandsEventWordsToTheIOClassesAndDiskMailboxesToTheSegmentList) {
  start(2, registerTestTypes);
  MailboxState* s = state();
  EXPECT_EQ(s->enabled.load(), 1u);
  EXPECT_EQ(s->wasInitialized, 1u);
  auto* base = static_cast<char*>(kext::eventWordArrayP.load());
  ASSERT_NE(base, nullptr);
  // Runs on across both classes, so the words are expected in list order, 16 bytes apart: the last
  // of the 520 mailboxes gets base + 16 * 519, which is base + 8304.
  int i = 0;
  for (int c : {MBDaemonIO, MBDaemonErrIO})
    for (Mailbox* mb = s->freeList[c].first; mb; mb = mb->link, i++)
      ASSERT_EQ(reinterpret_cast<MailboxEventWords*>(mb->parms())->eventWordP, base + 16 * i);
  EXPECT_EQ(i, 512 + 8);
  int onList = 0;
  // This list is chained through next, while the free lists above are chained through link.
  for (Mailbox* mb = seg_.diskIOList; mb; mb = mb->next, onList++)
    ASSERT_TRUE(mb->allocType == MBDaemonDiskIO || mb->allocType == MBDaemonErrDiskIO);
  EXPECT_EQ(onList, 1024 + 8);
  // The largest record registered for the class, rounded up to a multiple of 8: a size of 61 would
  // give 68 & ~7, which is 64.
  EXPECT_EQ(s->mailboxMaxSize[MBKernelWorker], static_cast<int>((sizeof(TestParms) + 7) & ~7u));
  // registerTestTypes names no type of this class, so its size stays that of the bare header.
  EXPECT_EQ(s->mailboxMaxSize[MBKernelSync], static_cast<int>(sizeof(Mailbox)));

  // A second allocation gives the first array back first.
  void* again = nullptr;
  // From here on base must not be used, as the array it points to is released by this call.
  EXPECT_EQ(kxAllocEventWords(4, &again), 0);
  EXPECT_NE(again, nullptr);
  EXPECT_EQ(kext::eventWordArrayP.load(), again);
}

}  // namespace
