// Segment holds, file-system uses, mailbox usage rights, the page throttle
// and the quiesce of a file system, with the module loaded in-process.

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <vector>

#include "tests/kernext/MailboxWorld.h"
#include "tests/support/Eventually.h"
#include "tests/support/ProcessWait.h"

namespace {

using namespace mbtest;
using namespace kext;

// A mount and its file system as far as the holds look at them.
struct TestMount {
  // Everything the holds count for a file system sits in this record; the four fields below it are
  // the answers testAccess gives about the mount. A test sets them before it starts the operation
  // that reads them.
  SGVfsUse use{};
  bool hasFS = true;
  bool mounted = true;
  bool readOnly = false;
  int pageDecl = 0;
};

// The address of the use record stands in for the file system. testAccess casts it back to
// SGVfsUse, so the two casts must change together; nothing may look inside the pointer as a real
// StripeGroup.
StripeGroup* sgOf(TestMount* m) { return reinterpret_cast<StripeGroup*>(&m->use); }

// The entries are matched by position: file system of a mount, its use record, its page
// declaration, mounted, read-only. A null from the first one models a mount that has lost its file
// system.
const KxFsAccess testAccess = {
    [](orvoVfsData_t* v) {
      auto* m = reinterpret_cast<TestMount*>(v);
      return m->hasFS ? sgOf(m) : nullptr;
    },
    [](StripeGroup* sg) { return reinterpret_cast<SGVfsUse*>(sg); },
    [](orvoVfsData_t* v) { return reinterpret_cast<TestMount*>(v)->pageDecl; },
    [](orvoVfsData_t* v) { return reinterpret_cast<TestMount*>(v)->mounted; },
    [](orvoVfsData_t* v) { return reinterpret_cast<TestMount*>(v)->readOnly; },
};

orvoVfsData_t* vfsOf(TestMount* m) { return reinterpret_cast<orvoVfsData_t*>(m); }

// The argument is a reference so that the read itself happens under SegmentLock; passed by value,
// the counter would be copied before the lock is taken.
int locked(const int& v) {
  cxiBlockingMutexAcquire(&SegmentLock);
  const int x = v;
  cxiBlockingMutexRelease(&SegmentLock);
  return x;
}

// A kernel operation held open on its own kernel thread until released.
class HeldOp {
 public:
  // Runs one operation from kBegin to end on a thread of its own, so that the test can watch it
  // wait. The thread writes through this, which is why the object is held by pointer and not
  // moved.
  HeldOp(TestMount* m, PudDeclType decl = PudDeclNone, CxiCaller* caller = nullptr)
      : k_([this, m, decl, caller] {
          // Stored before kBegin, since waiting() needs the id of a thread that is already blocked
          // there.
          tid = static_cast<pid_t>(syscall(SYS_gettid));
          if (caller) cxiSetCaller(caller);
          KernelOperation op;
          rc = op.kBegin(vfsOf(m), 0, decl, 0);
          right = op.usageRight;
          // Set last, after rc and right, so whoever sees begun true also sees their final values.
          // It is set after a refusal too: begun means that kBegin returned, and rc tells how.
          begun = true;
          waitUntil(release);
          op.end();
          cxiSetCaller(nullptr);
        }) {}
  // Joining means that op.end() has run when a reset() returns, so tests read the counters
  // straight afterwards without polling. An operation still blocked in kBegin makes this wait as
  // well, so whatever holds it up must be lifted first.
  ~HeldOp() {
    release = true;
    k_.join();
  }

  // Whether the operation has gone to wait in kBegin.
  bool waiting() const {
    // Zero means that the thread has not yet stored its id. The test of begun keeps a sleep after
    // kBegin, while waiting for release, from passing as a wait inside it.
    const pid_t t = tid.load();
    return t != 0 && !begun && threadAsleep(t);
  }

  std::atomic<pid_t> tid{0};
  std::atomic<Errno> rc{-1};
  std::atomic<unsigned> right{0};
  std::atomic<bool> begun{false};
  std::atomic<bool> release{false};

 private:
  // Declared last because members are constructed in order: the thread starts here and writes the
  // atomics above at once.
  KernelThread k_;
};

class SegmentHoldTest : public ModuleAndDaemon {
 protected:
  void SetUp() override {
    ModuleAndDaemon::SetUp();
    kxSetFsAccess(&testAccess);
    // The mutex comes first, as the condition variable is initialised with a pointer to it.
    mount_.use.transitionMutex.init(MutexNameTest);
    mount_.use.transitionCond.init(&mount_.use.transitionMutex, CondvarNameTest);
  }
  void TearDown() override {
    // The table is withdrawn before the base class takes its part down, the reverse of SetUp.
    kxSetFsAccess(nullptr);
    ModuleAndDaemon::TearDown();
  }
  TestMount mount_;
};

TEST_F(SegmentHoldTest, UnregisteredSegmentRefusesEveryHoldWith307) {
  cxiBlockingMutexAcquire(&SegmentLock);
  // Both steps are made under one hold of SegmentLock, so no thread can see the segment
  // deregistered but still attached.
  segDeregisterM();
  segDetachedM();
  cxiBlockingMutexRelease(&SegmentLock);
  KernelThread k([&] {
    // Set to SegMapped again before each call, so that SegNotMapped afterwards proves that the
    // refusing call wrote it.
    SegMapStatus st = SegMapped;
    int cookie = 0;
    StripeGroup* sg = nullptr;
    unsigned exempt = 0, right = 0;
    int pages = 0;
    EXPECT_EQ(HoldDaemonSeg(&st, &cookie), E_DAEMON_DEATH);
    EXPECT_EQ(st, SegNotMapped);
    st = SegMapped;
    EXPECT_EQ(HoldDaemonSegAndSG(&st, &cookie, vfsOf(&mount_), &sg, &exempt, &pages, &right), E_DAEMON_DEATH);
    EXPECT_EQ(st, SegNotMapped);
    st = SegMapped;
    EXPECT_EQ(HoldDaemonSegAndSGNonBlock(&st, &cookie, vfsOf(&mount_), &sg, &exempt), E_DAEMON_DEATH);
    EXPECT_EQ(st, SegNotMapped);
    // Releasing with the status of a refused hold must give nothing back; the zero counts checked
    // after the join would show a count taken below zero.
    ReleaseDaemonSegAndSG(st, cookie, sg, exempt, pages, right);
    KernelOperation op;
    EXPECT_EQ(op.kBegin(nullptr, 0, PudDeclNone, 0), E_DAEMON_DEATH);
  });
  k.join();
  EXPECT_EQ(SegmentHoldCount, 0);
  EXPECT_EQ(mount_.use.vfsUserCount, 0);
}

// Follows one hold across a deregistration: the map count is 1 while the operation is open and 0
// after its end, yet holds stay refused until segRegisterM.
TEST_F(SegmentHoldTest, DeregistrationRefusesNewHoldsAndTheDaemonSeesTheSegmentIdle) {
  auto op = std::make_unique<HeldOp>(&mount_);
  ASSERT_TRUE(eventually([&] { return op->begun.load(); }));
  ASSERT_EQ(op->rc, E_OK);
  EXPECT_EQ(kxGetMapCount(), 1);
  cxiBlockingMutexAcquire(&SegmentLock);
  EXPECT_FALSE(segDeregisterM());  // a hold is left: not detached yet
  cxiBlockingMutexRelease(&SegmentLock);
  KernelThread k([] {
    SegMapStatus st;
    int cookie = 0;
    EXPECT_EQ(HoldDaemonSeg(&st, &cookie), E_DAEMON_DEATH);
  });
  k.join();
  op.reset();
  EXPECT_EQ(kxGetMapCount(), 0);
  KernelThread k2([] {
    SegMapStatus st;
    int cookie = 0;
    EXPECT_EQ(HoldDaemonSeg(&st, &cookie), E_DAEMON_DEATH);  // still refused after the last release
  });
  k2.join();
  cxiBlockingMutexAcquire(&SegmentLock);
  segRegisterM();
  cxiBlockingMutexRelease(&SegmentLock);
  KernelThread k3([] {
    KernelOperation op;
    EXPECT_EQ(op.kBegin(nullptr, 0, PudDeclNone, 0), E_OK);
  });
}

TEST_F(SegmentHoldTest, MountWithoutFileSystemIs116AndBeginChecksTheMount) {
  KernelThread k([&] {
    mount_.hasFS = false;
    KernelOperation op;
    EXPECT_EQ(op.kBegin(vfsOf(&mount_), 0, PudDeclNone, 0), E_STALE);
    EXPECT_EQ(op.segMapStatus, SegNotMapped);
    mount_.hasFS = true;
    mount_.mounted = false;
    // The second argument selects the checks: with 1 an unmounted file system is stale, with 2 a
    // read-only one gives 30, which is EROFS on Linux. With 0 a null mount is accepted, as the
    // test above shows, but with 1 it is stale.
    EXPECT_EQ(op.kBegin(vfsOf(&mount_), 1, PudDeclNone, 0), E_STALE);
    mount_.mounted = true;
    mount_.readOnly = true;
    EXPECT_EQ(op.kBegin(vfsOf(&mount_), 2, PudDeclNone, 0), 30);
    EXPECT_EQ(op.kBegin(nullptr, 1, PudDeclNone, 0), E_STALE);
    // No refused kBegin may leave a mailbox right behind, so there is none to release.
    EXPECT_EQ(op.releaseMBUsageRight(), 0);
  });
  k.join();
  EXPECT_EQ(SegmentHoldCount, 0);
  EXPECT_EQ(mount_.use.vfsUserCount, 0);
}

TEST_F(SegmentHoldTest, UsageRightsStopAtTheWorkerLimitAndGoInArrivalOrder) {
  start(2, [] {});
  std::vector<std::unique_ptr<HeldOp>> ops;
  for (int i = 0; i < 2; i++) ops.push_back(std::make_unique<HeldOp>(&mount_));
  ASSERT_TRUE(eventually([&] { return ops[0]->begun && ops[1]->begun; }));
  EXPECT_EQ(ops[0]->right + ops[1]->right, 2u);
  auto third = std::make_unique<HeldOp>(&mount_);
  // The third must be asleep before the fourth is created; otherwise their order of arrival would
  // be left to the scheduler.
  ASSERT_TRUE(eventually([&] { return third->waiting(); }));
  auto fourth = std::make_unique<HeldOp>(&mount_);
  ASSERT_TRUE(eventually([&] { return fourth->waiting(); }));
  // Waiters are not counted: two rights are in use though four operations exist.
  EXPECT_EQ(locked(mbUseThreads), 2);
  // One right comes free and goes to the longest waiter, so the fourth stays blocked until the
  // second holder leaves.
  ops[0].reset();
  ASSERT_TRUE(eventually([&] { return third->begun.load(); }));
  EXPECT_FALSE(fourth->begun);
  ops[1].reset();
  ASSERT_TRUE(eventually([&] { return fourth->begun.load(); }));
  third.reset();
  fourth.reset();
  EXPECT_EQ(locked(mbUseThreads), 0);
  EXPECT_EQ(SegmentHoldCount, 0);
}

// Five declarations of 100 pages make 500 and are admitted; a sixth would make 600 and waits, so
// the limit at the start lies between 500 and 599. Ending one brings the sum to 400, and the sixth
// fits.
TEST_F(SegmentHoldTest, PageDeclarationsWaitInOrderAndOversizeIsAdmitted) {
  mount_.pageDecl = 100;
  std::vector<std::unique_ptr<HeldOp>> ops;
  for (int i = 0; i < 5; i++) ops.push_back(std::make_unique<HeldOp>(&mount_, PudDeclMount));
  ASSERT_TRUE(eventually([&] {
    for (auto& o : ops)
      if (!o->begun) return false;
    return true;
  }));
  EXPECT_EQ(locked(nPagesDeclared), 500);
  auto sixth = std::make_unique<HeldOp>(&mount_, PudDeclMount);
  ASSERT_TRUE(eventually([&] { return sixth->waiting(); }));
  ops[0].reset();
  ASSERT_TRUE(eventually([&] { return sixth->begun.load(); }));
  ops.clear();
  sixth.reset();
  EXPECT_EQ(locked(nPagesDeclared), 0);

  // Larger than the allowance: admitted at once, later ones wait behind it.
  TestMount big;
  big.use.transitionMutex.init(MutexNameTest);
  big.pageDecl = 1000;
  // 1000 pages exceed the whole limit. The declaration gets in because nothing else is declared at
  // that moment; otherwise it could never be admitted.
  auto huge = std::make_unique<HeldOp>(&big, PudDeclMount);
  ASSERT_TRUE(eventually([&] { return huge->begun.load(); }));
  EXPECT_EQ(locked(nPagesDeclared), 1000);
  mount_.pageDecl = 300;
  auto head = std::make_unique<HeldOp>(&mount_, PudDeclMount);
  ASSERT_TRUE(eventually([&] { return head->waiting(); }));
  TestMount small;
  small.use.transitionMutex.init(MutexNameTest);
  small.pageDecl = 10;
  auto behind = std::make_unique<HeldOp>(&small, PudDeclMount);
  // 10 pages would fit, but the head waits first.
  ASSERT_TRUE(eventually([&] { return behind->waiting(); }));

  // The limit never goes below 544; raising it wakes the waiters that fit.
  EXPECT_EQ(kxSetNPagesAvailable(100), 0);
  EXPECT_EQ(locked(nPagesAvailable), 544);
  // Exactly 1000 + 300 + 10, so both waiters fit only if a sum equal to the limit is allowed.
  EXPECT_EQ(kxSetNPagesAvailable(1310), 0);
  ASSERT_TRUE(eventually([&] { return head->begun && behind->begun; }));
  EXPECT_EQ(locked(nPagesDeclared), 1310);
  huge.reset();
  head.reset();
  behind.reset();
  EXPECT_EQ(kxSetNPagesAvailable(0), 0);
  EXPECT_EQ(locked(nPagesDeclared), 0);
}

TEST_F(SegmentHoldTest, TransitionEndsWhenTheLastEarlierUserLeavesDespiteExemptOnes) {
  auto before = std::make_unique<HeldOp>(&mount_);
  ASSERT_TRUE(eventually([&] { return before->begun.load(); }));
  cxiBlockingMutexAcquire(&SegmentLock);
  // The transition is set up by hand under the lock, with one ordinary user already inside.
  mount_.use.transitionPending = 1;
  mount_.use.transitionExemptCount = 0;
  cxiBlockingMutexRelease(&SegmentLock);
  auto during = std::make_unique<HeldOp>(&mount_);
  ASSERT_TRUE(eventually([&] { return during->begun.load(); }));
  // An operation that begins while a transition is pending is let in and counted as exempt, so the
  // transition does not wait for it.
  EXPECT_EQ(locked(mount_.use.transitionExemptCount), 1);
  before.reset();
  // The only user left is the exempt one, so the leaving of the earlier user has taken
  // transitionPending from 1 to 0.
  EXPECT_EQ(locked(mount_.use.transitionPending), 0);
  during.reset();
  EXPECT_EQ(locked(mount_.use.transitionExemptCount), 0);
  EXPECT_EQ(locked(mount_.use.vfsUserCount), 0);
}

// An installed handler, even an empty one, keeps the signal's default action from being taken and
// lets the signal interrupt a sleep.
void noOp(int) {}

TEST_F(SegmentHoldTest, QuiesceParksNewOperationsButNotTheDaemonsAndResumeReleasesThem) {
  // No users: the quiesce returns at once.
  EXPECT_EQ(kxQuiesceOperations(sgOf(&mount_)), E_OK);
  EXPECT_EQ(kxResumeOperations(sgOf(&mount_)), E_OK);

  auto running = std::make_unique<HeldOp>(&mount_);
  ASSERT_TRUE(eventually([&] { return running->begun.load(); }));
  std::atomic<bool> quiesced{false};
  std::atomic<pid_t> caller{0};
  // The quiesce blocks while a user is inside, so it needs a thread of its own; the test thread
  // has to end that user.
  std::thread daemonCall([&] {
    caller = static_cast<pid_t>(syscall(SYS_gettid));
    EXPECT_EQ(kxQuiesceOperations(sgOf(&mount_)), E_OK);
    quiesced = true;
  });
  // The quiesce waits for the running user.
  ASSERT_TRUE(eventually([&] { return caller.load() != 0 && threadAsleep(caller.load()); }));
  EXPECT_FALSE(quiesced);
  running.reset();
  daemonCall.join();
  EXPECT_TRUE(quiesced);

  auto parked = std::make_unique<HeldOp>(&mount_);
  ASSERT_TRUE(eventually([&] { return locked(mount_.use.parkedCount) == 1; }));
  EXPECT_FALSE(parked->begun);

  // The daemon's own threads pass.
  CxiCaller daemon;
  // The test process plays the daemon, so a caller with its pid counts as one of the daemon's
  // threads and gets past the quiesce that parks the other operation.
  daemon.pid = getpid();
  auto daemonOp = std::make_unique<HeldOp>(&mount_, PudDeclNone, &daemon);
  ASSERT_TRUE(eventually([&] { return daemonOp->begun.load(); }));
  EXPECT_EQ(daemonOp->rc, E_OK);
  daemonOp.reset();

  EXPECT_EQ(kxResumeOperations(sgOf(&mount_)), E_OK);
  ASSERT_TRUE(eventually([&] { return parked->begun.load(); }));
  EXPECT_EQ(parked->rc, E_OK);
  parked.reset();
  EXPECT_EQ(locked(mount_.use.parkedCount), 0);
}

TEST_F(SegmentHoldTest, SignalToAParkedOperationEndsItWith4AndGivesEverythingBack) {
  struct sigaction sa{};
  sa.sa_handler = noOp;
  sigaction(CXI_INTERRUPT_SIGNAL, &sa, nullptr);
  EXPECT_EQ(kxQuiesceOperations(sgOf(&mount_)), E_OK);
  CxiCaller process;
  // Any pid but our own will do; with getpid() the operation would pass as the daemon's and never
  // park.
  process.pid = getpid() + 1;  // an ordinary process, not the daemon
  process.watched = true;
  std::atomic<pthread_t> th{};
  std::atomic<Errno> rc{-1};
  KernelThread k([&] {
    // Stored before kBegin, so th is valid once parkedCount reaches 1.
    th = pthread_self();
    cxiSetCaller(&process);
    KernelOperation op;
    rc = op.kBegin(vfsOf(&mount_), 0, PudDeclNone, 0);
    cxiSetCaller(nullptr);
  });
  ASSERT_TRUE(eventually([&] { return locked(mount_.use.parkedCount) == 1; }));
  // Marked pending before the signal is sent, so that the woken operation finds it when it looks.
  process.sigPending = true;
  pthread_kill(th.load(), CXI_INTERRUPT_SIGNAL);
  k.join();
  // The file system is still quiesced here, so the signal alone ended the wait; the resume comes
  // only after the counts are checked.
  EXPECT_EQ(rc, E_INTR);
  EXPECT_EQ(locked(mount_.use.parkedCount), 0);
  EXPECT_EQ(locked(mount_.use.vfsUserCount), 0);
  EXPECT_EQ(SegmentHoldCount, 0);
  EXPECT_EQ(kxResumeOperations(sgOf(&mount_)), E_OK);
}

}  // namespace
