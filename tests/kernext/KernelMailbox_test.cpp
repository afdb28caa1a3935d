// Kernel threads send requests through the mailboxes to the daemon's
// workers in one process: the module loaded in-process, the daemon's code
// beside it.

#include <atomic>

#include "classes/basic/ErrnoConv.h"
#include <vector>

#include "tests/kernext/MailboxWorld.h"
#include "logger/ErrorLog.h"
#include "logger/ErrorLogMB.h"
#include "logger/SyslogWriter.h"
#include "tasking/ipc/ErrorLogMailbox.h"
#include "tasking/ipc/DiskIOParms.h"
#include "tests/support/Eventually.h"

namespace {

using namespace mbtest;


// The parameter record of the test types.
struct Payload {
  int32_t input;
  int32_t result;
  ThreadName seenName;
  int32_t seenClass;
  uint32_t seenContext;
  int32_t pad;
};
struct TestParms {
  Mailbox hdr;
  Payload p;
};

struct Seen {
  std::atomic<int> calls{0};
  std::atomic<bool> gateOpen{true};
  std::atomic<bool> earlyGateOpen{true};
  std::atomic<int> inHandler{0};
};
Seen seen;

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
  seen.inHandler++;
  waitUntil(seen.gateOpen);
  seen.inHandler--;
  p->result = p->input * 2;
  seen.calls++;
}

void freeingHandler(Mailbox*) { seen.calls++; }

// Replies at once, then goes on working on the record it no longer owns.
void earlyReplyHandler(Mailbox* mb) {
  Payload* p = &reinterpret_cast<TestParms*>(mb)->p;
  p->result = 1;
  // The reply marks the thread itself, as the daemon's early repliers
  // (a background deletion, a file cleaner) rely on.
  ASSERT_EQ(Mailbox::sendMsgReply(static_cast<KernelMailbox*>(mb)), E_OK);
  waitUntil(seen.earlyGateOpen);
  seen.calls++;
}

void registerTestTypes() {
  Mailbox::registerHandler(12, MBKernelWorker, echoHandler, sizeof(TestParms), ThNameTestThread,
                           sendReply);
  Mailbox::registerHandler(35, MBKernelWorker, freeingHandler, sizeof(TestParms),
                           ThNameNullHandler, freeMailbox);
  Mailbox::registerHandler(7, MBKernelWorker, earlyReplyHandler, sizeof(TestParms),
                           ThNameNullHandler, sendReply);
}

// One request of type from a kernel thread inside a kernel operation.
Errno request(MailboxMsgType type, int input, Payload* out, cxiContext_t ctx = 0) {
  KernelOperation op;
  Errno rc = op.kBegin(nullptr, 0, PudDeclNone, ctx);
  if (rc) return rc;
  op.waitMBUsageRight();
  KernelMailbox* mb = nullptr;
  rc = KernelMailbox::getFree(&op, MBKernelWorker, 1, &mb, type);
  if (rc) return rc;
  Payload* p = &reinterpret_cast<TestParms*>(mb)->p;
  p->input = input;
  p->result = -1;
  rc = mb->sendToDaemonWithReply();
  if (rc == E_OK) {
    if (out) *out = *p;
    mb->kFree();
  }
  return rc;
}

class KernelMailboxTest : public ModuleAndDaemon {
 protected:
  void SetUp() override {
    ModuleAndDaemon::SetUp();
    seen.calls = 0;
    seen.gateOpen = true;
    seen.earlyGateOpen = true;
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
    EXPECT_EQ(Mailbox::nMsgWorkerThreadsP[MBKernelWorker].load(), 2);
    EXPECT_EQ(seen.inHandler, 2);
    EXPECT_EQ(done, 0);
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
  seen.earlyGateOpen = false;
  seen.gateOpen = false;
  Payload first{}, second{};
  Errno rc1 = -1, rc2 = -1;
  KernelThread k1([&] { rc1 = request(7, 0, &first); });
  k1.join();
  ASSERT_EQ(rc1, E_OK);
  EXPECT_EQ(first.result, 1);
  KernelThread k2([&] { rc2 = request(12, 5, &second); });
  // The second request waits for its answer on the one mailbox while the
  // first handler runs.
  auto awaited = [&] { return under(state()->queueMutex[MBKernelWorker], state()->awaitingReply[MBKernelWorker]); };
  ASSERT_TRUE(eventually([&] { return awaited() != nullptr; }));
  seen.earlyGateOpen = true;
  // The worker has ended the first request and serves the second, which
  // is still unanswered.
  ASSERT_TRUE(eventually([&] { return seen.inHandler.load() == 1; }));
  EXPECT_NE(awaited(), nullptr);
  seen.gateOpen = true;
  k2.join();
  ASSERT_EQ(rc2, E_OK);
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
    EXPECT_EQ(KernelMailbox::getFree(nullptr, MBKernelDmEventBox, 0, &mb, 12), E_OK);
    if (mb) mb->kFree();
  });
}

TEST_F(KernelMailboxTest, AfterTerminationSendsFailWith307AndCallersSee116) {
  start(2, registerTestTypes);
  KernelMailbox* mb = nullptr;
  KernelThread k([&] { ASSERT_EQ(KernelMailbox::getFree(nullptr, MBKernelWorker, 0, &mb, 12), E_OK); });
  k.join();
  Mailbox::terminateAll();
  EXPECT_TRUE(eventually([] { return workerPoolSize() == 0; }));
  KernelThread k2([&] {
    KernelMailbox* other = nullptr;
    EXPECT_EQ(KernelMailbox::getFree(nullptr, MBKernelWorker, 1, &other, 12), E_DAEMON_DEATH);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(mb->sendToDaemon(), E_DAEMON_DEATH);
    EXPECT_EQ(mb->sendToDaemonWithReply(), E_DAEMON_DEATH);
    EXPECT_EQ(VorleToUlmoErrno(mb->sendToDaemonWithReply()), E_STALE);
    // No mutex was left held.
    EXPECT_FALSE(state()->queueMutex[MBKernelWorker].isHeld());
    EXPECT_FALSE(state()->freeListMutex[MBKernelWorker].isHeld());
    // No new usage right once the mailboxes are inactive.
    KernelOperation op;
    ASSERT_EQ(op.kBegin(nullptr, 0, PudDeclNone, 0), E_OK);
    kext::mbUseThreads = 2;
    EXPECT_EQ(op.waitMBUsageRight(), 0);
    kext::mbUseThreads = 0;
  });
}

std::vector<std::string> syslogLines;

// The kernel's error-log requests as the module sends them: a record of the
// class's size holds the header and the whole parameter record.
TEST_F(KernelMailboxTest, KernelErrorLogRequestsAreHandledAndAnswered) {
  start(2, [] {
    registerTestTypes();
    registerELogMBHandlers();
  });
  EXPECT_GE(state()->mailboxMaxSize[MBKernelWorker],
            static_cast<int>(sizeof(Mailbox) + sizeof(MBELogSpecParms)));
  syslogLines.clear();
  setSyslogSink([](int, const char* line) { syslogLines.push_back(line); });
  Errno specRc = -1, genRc = -1;
  Errno specResult = -1, genResult = -1;
  KernelThread k([&] {
    KernelMailbox* mb = nullptr;
    ASSERT_EQ(KernelMailbox::getFree(nullptr, MBKernelWorker, 1, &mb, MB_ELOG_SPEC), E_OK);
    auto* spec = reinterpret_cast<MBELogSpecParms*>(mb->parms());
    *spec = MBELogSpecParms{};
    spec->errorId = ELOG_ID_TORVEN;
    spec->tag = 77;
    const int32_t code = 668;
    memcpy(spec->data, &code, 4);
    memcpy(spec->data + 4, "quorum lost", 11);
    memset(spec->data + 15, ' ', 64 - 11);
    spec->dataLength = 4 + 64;
    spec->result = -1;
    specRc = mb->sendToDaemonWithReply();
    specResult = spec->result;
    mb->kFree();

    ASSERT_EQ(KernelMailbox::getFree(nullptr, MBKernelWorker, 1, &mb, MB_ELOG_GEN), E_OK);
    auto* gen = reinterpret_cast<MBELogGenParms*>(mb->parms());
    *gen = MBELogGenParms{};
    snprintf(gen->fileName, sizeof gen->fileName, "kx.c");
    gen->lineNumber = 12;
    gen->result = -1;
    genRc = mb->sendToDaemonWithReply();
    genResult = gen->result;
    mb->kFree();
  });
  k.join();
  setSyslogSink(nullptr);
  EXPECT_EQ(specRc, E_OK);
  EXPECT_EQ(specResult, E_OK);
  EXPECT_EQ(genRc, E_OK);
  EXPECT_EQ(genResult, E_OK);
  ASSERT_EQ(syslogLines.size(), 1u);
  EXPECT_NE(syslogLines[0].find("Tag=77:   Reason code 668 Failure Reason quorum lost"),
            std::string::npos)
      << syslogLines[0];
  EXPECT_EQ(Mailbox::handlerP[MB_ELOG_SPEC].count, 1u);
  EXPECT_EQ(Mailbox::handlerP[MB_ELOG_GEN].count, 1u);
}

// A request whose type the daemon has no handler for, or which lies outside
// the table, is answered unserved: a sender that waits gets its reply, one
// that does not wait has its mailbox freed.
TEST_F(KernelMailboxTest, RequestWithoutAHandlerIsAnsweredUnserved) {
  start(2, registerTestTypes);
  for (MailboxMsgType type : {99, N_MAILBOX_MSG_TYPES, 5000, -1}) {
    SCOPED_TRACE(type);
    Payload got{};
    Errno rc = -1;
    KernelThread k([&] {
      KernelMailbox* mb = nullptr;
      ASSERT_EQ(KernelMailbox::getFree(nullptr, MBKernelWorker, 1, &mb, 12), E_OK);
      mb->msgType = type;
      reinterpret_cast<TestParms*>(mb)->p.result = -1;
      rc = mb->sendToDaemonWithReply();
      got = reinterpret_cast<TestParms*>(mb)->p;
      mb->kFree();
      ASSERT_EQ(KernelMailbox::getFree(nullptr, MBKernelWorker, 1, &mb, 12), E_OK);
      mb->msgType = type;
      EXPECT_EQ(mb->sendToDaemon(), E_OK);
    });
    k.join();
    EXPECT_EQ(rc, E_OK);
    EXPECT_EQ(got.result, -1);
    EXPECT_TRUE(eventually([&] {
      return under(state()->freeListMutex[MBKernelWorker], state()->freeList[MBKernelWorker].count) == 2;
    }));
  }
  // The workers serve on.
  Payload got{};
  Errno rc = -1;
  KernelThread k([&] { rc = request(12, 4, &got); });
  k.join();
  EXPECT_EQ(rc, E_OK);
  EXPECT_EQ(got.result, 8);
}

// A request queued before the workers start: the first worker of its class
// takes it at once and, as the last idle one, may start the next; it must
// count itself already, or a class of one worker gets two, which share its
// one wait entry. Each round in a fresh process, where the worker is a new
// thread that often runs before its starter goes on.
TEST_F(KernelMailboxTest, FirstWorkerIsCountedBeforeItTakesAQueuedRequest) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr ThreadName ThNameTellDaemonToDie = 178;
  for (int round = 0; round < 20; round++) {
    EXPECT_EXIT(
        {
          cfgValues.worker1Threads = 2;
          cfgValues.dmapiWorkerThreads = 2;
          if (Mailbox::initializePhase1(&seg_.words) != E_OK) _exit(2);
          Mailbox::registerHandler(98, MBKernelDaemonToDie, echoHandler, sizeof(TestParms),
                                   ThNameTellDaemonToDie, sendReply);
          if (Mailbox::initializePhase2() != E_OK) _exit(2);
          Payload got{};
          Errno rc = -1;
          KernelThread k([&] {
            KernelMailbox* mb = nullptr;
            if (KernelMailbox::getFree(nullptr, MBKernelDaemonToDie, 1, &mb, 98) != E_OK) return;
            reinterpret_cast<TestParms*>(mb)->p.input = 21;
            rc = mb->sendToDaemonWithReply();
            got = reinterpret_cast<TestParms*>(mb)->p;
          });
          if (!eventually([&] {
                return under(state()->queueMutex[MBKernelDaemonToDie],
                             state()->pendingQueue[MBKernelDaemonToDie].count) == 1;
              }))
            _exit(3);
          Mailbox::startThreads();
          k.join();
          // The class's one worker, waiting again on the class's one entry.
          const bool waiting = eventually([&] {
            return under(state()->queueMutex[MBKernelDaemonToDie],
                         state()->freeWaitEntries[MBKernelDaemonToDie]) == nullptr;
          });
          _exit(rc == E_OK && got.result == 42 && waiting &&
                        Mailbox::nMsgWorkerThreadsP[MBKernelDaemonToDie].load() == 1
                    ? 0
                    : 1);
        },
        testing::ExitedWithCode(0), "")
        << "round " << round;
  }
}

TEST_F(KernelMailboxTest, SetUpHandsEventWordsToTheIOClassesAndDiskMailboxesToTheSegmentList) {
  start(2, registerTestTypes);
  MailboxState* s = state();
  EXPECT_EQ(s->enabled.load(), 1u);
  EXPECT_EQ(s->wasInitialized, 1u);
  auto* base = static_cast<char*>(kext::eventWordArrayP.load());
  ASSERT_NE(base, nullptr);
  int i = 0;
  for (int c : {MBDaemonIO, MBDaemonErrIO})
    for (Mailbox* mb = s->freeList[c].first; mb; mb = mb->link, i++)
      ASSERT_EQ(static_cast<MBIOParms*>(static_cast<DaemonMailbox*>(mb))->cq.eventWordP,
                base + 16 * i);
  EXPECT_EQ(i, 512 + 8);
  int onList = 0;
  for (Mailbox* mb = seg_.diskIOList; mb; mb = mb->next, onList++)
    ASSERT_TRUE(mb->allocType == MBDaemonDiskIO || mb->allocType == MBDaemonErrDiskIO);
  EXPECT_EQ(onList, 1024 + 8);
  EXPECT_EQ(s->mailboxMaxSize[MBKernelWorker], static_cast<int>((sizeof(TestParms) + 7) & ~7u));
  EXPECT_EQ(s->mailboxMaxSize[MBKernelSync], static_cast<int>(sizeof(Mailbox)));

  // A second allocation gives the first array back first.
  void* again = nullptr;
  EXPECT_EQ(kxAllocEventWords(4, &again), 0);
  EXPECT_NE(again, nullptr);
  EXPECT_EQ(kext::eventWordArrayP.load(), again);
}

}  // namespace
