// Mutexes while the daemon is torn down: no thread blocks in the kernel, and
// none enters a mutex another thread is inside. A holder that runs is waited
// for; one parked for good is taken over; one that does neither within the
// teardown's time stops the process.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "classes/basic/Console.h"
#include "tasking/sync/ThCond.h"
#include "tasking/sync/ThMutex.h"
#include "tasking/threads/Thread.h"
#include "tests/support/Eventually.h"
#include "tests/support/SyncFixture.h"

namespace {

using namespace synctest;
using namespace std::chrono_literals;

class ThMutexTeardown : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The test runner's thread plays the daemon's initial thread.
    char top;
    Thread::registerStack(&top, ThreadStackSize, TH.mainP);
  }
  void SetUp() override { syncTestSetUp(); }
  void TearDown() override { DaemonShuttingDown = 0; }
};

// Runs body on a daemon thread, which runs on a frame of the fixed stack
// range and so marks what it holds with a stack address.
void onDaemonThread(void (*body)(void*), void* parm) {
  ASSERT_NE(newThread(ThNameTestThread, body, parm, ThPoolNone), nullptr);
}

// A crowd that takes one mutex in turns while the daemon goes down. The
// plain counters change only inside the mutex: a second thread inside shows
// in mostInside, and to the thread sanitizer as a race.
struct Crowd {
  static constexpr int Acquirers = 4;  // two daemon threads, two others
  static constexpr int Rounds = 200;
  ThMutex m{MutexNameTest};
  int inside = 0;
  int mostInside = 0;
  int entries = 0;
  std::atomic<bool> holding{false};
  std::atomic<bool> go{false};
  std::atomic<bool> holderLeft{false};
  std::atomic<int> atTheirAcquire{0};
  std::atomic<int> beforeTheRelease{0};
  std::atomic<int> done{0};
  std::atomic<bool> finish{false};

  void enter() {
    inside++;
    mostInside = std::max(mostInside, inside);
    entries++;
  }
  void leave() { inside--; }

  static void holder(void* p) {
    Crowd* c = static_cast<Crowd*>(p);
    c->m.acquire();
    c->enter();
    c->holding = true;
    waitUntil(c->go);
    // Busy inside long after the others came to their acquire: an acquirer
    // that gives up after a count of tries enters long before the release.
    const auto until = std::chrono::steady_clock::now() + 300ms;
    while (std::chrono::steady_clock::now() < until) {
      c->mostInside = std::max(c->mostInside, c->inside);
      std::this_thread::yield();
    }
    c->leave();
    c->holderLeft = true;
    c->m.release();
    c->done++;
    waitUntil(c->finish);
  }
  static void acquirer(void* p) {
    Crowd* c = static_cast<Crowd*>(p);
    c->atTheirAcquire++;
    waitUntil(c->go);
    for (int i = 0; i < Rounds; i++) {
      c->m.acquire();
      if (!c->holderLeft) c->beforeTheRelease++;
      c->enter();
      if (i % 16 == 0) std::this_thread::yield();
      c->leave();
      c->m.release();
    }
    c->done++;
    waitUntil(c->finish);
  }
};

TEST_F(ThMutexTeardown, AHolderThatRunsIsWaitedForUntilItLetsGo) {
  static Crowd c;
  onDaemonThread(Crowd::holder, &c);
  onDaemonThread(Crowd::acquirer, &c);
  onDaemonThread(Crowd::acquirer, &c);
  std::thread others[2] = {std::thread(Crowd::acquirer, &c), std::thread(Crowd::acquirer, &c)};
  waitUntil([&] { return c.holding && c.atTheirAcquire == Crowd::Acquirers; });
  DaemonShuttingDown = 1;
  c.go = true;
  waitUntil([&] { return c.done == Crowd::Acquirers + 1; });
  EXPECT_EQ(c.mostInside, 1);
  EXPECT_EQ(c.beforeTheRelease, 0);
  EXPECT_EQ(c.entries, 1 + Crowd::Acquirers * Crowd::Rounds);
  // Nobody sleeps in the kernel on it, and it is free.
  EXPECT_EQ(c.m.lockWord.load(), 0u);
  DaemonShuttingDown = 0;
  c.finish = true;
  for (std::thread& t : others) t.join();
}

// The lock-word steps of the teardown: no waiter bit is set or given up,
// nothing is handed through the kernel, and a try never takes a mutex.
TEST_F(ThMutexTeardown, LockWordStepsKeepTheWaiterBit) {
  ThMutex m(MutexNameTest);
  DaemonShuttingDown = 1;
  const uint32_t own = daemonOwnerMark();
  m.lockWord = LOCK_WAITERS;  // free, with a sleeper in the kernel
  m.acquire();
  EXPECT_EQ(m.lockWord.load(), own | LOCK_WAITERS);
  m.release();
  EXPECT_EQ(m.lockWord.load(), LOCK_WAITERS);
  EXPECT_EQ(mutexSleepers(m), 0);
  EXPECT_EQ(m.tryAcquire(), 0);
  EXPECT_EQ(m.lockWord.load(), LOCK_WAITERS);
  m.lockWord = 0;
  DaemonShuttingDown = 0;  // else m's destructor leaves it listed
}

// A holder that parked for good inside the mutex (a condition wait once the
// daemon is shutting down parks) never lets go: its mutex is taken over, and
// what it wrote inside is seen. Those that take it over keep each other out.
struct ParkedHolder {
  ThMutex m{MutexNameTest};
  ThCond c{&m, CondvarNameTest};
  int written[3] = {};
  std::atomic<bool> holds{false};

  static void body(void* p) {
    ParkedHolder* h = static_cast<ParkedHolder*>(p);
    h->m.acquire();
    h->m.lockWord |= LOCK_WAITERS;  // a sleeper came before the teardown
    h->written[0] = 7;
    h->written[1] = 8;
    h->written[2] = 9;
    h->holds = true;
    waitUntil([] { return DaemonShuttingDown.load() != 0; });
    h->c.wait(0, "parks for good");
    ADD_FAILURE() << "a condition wait returned during the teardown";
  }
};

TEST_F(ThMutexTeardown, AParkedHolderIsTakenOverWithWhatItWrote) {
  static ParkedHolder h;
  onDaemonThread(ParkedHolder::body, &h);
  waitUntil(h.holds);
  const int parked = BaseMutexClass::parkedThreads.load();
  DaemonShuttingDown = 1;
  waitUntil([&] { return BaseMutexClass::parkedThreads.load() > parked; });

  h.m.acquire();
  EXPECT_EQ(h.m.lockWord.load(), daemonOwnerMark() | LOCK_WAITERS);
  EXPECT_EQ(h.written[0], 7);
  EXPECT_EQ(h.written[1], 8);
  EXPECT_EQ(h.written[2], 9);

  // A second thread that comes meanwhile waits for this one's release.
  std::atomic<bool> came{false}, released{false}, enteredEarly{false}, entered{false};
  std::thread second([&] {
    came = true;
    h.m.acquire();
    enteredEarly = !released;
    entered = true;
    h.m.release();
  });
  waitUntil(came);
  std::this_thread::sleep_for(200ms);
  released = true;
  h.m.release();
  second.join();
  EXPECT_TRUE(entered);
  EXPECT_FALSE(enteredEarly);
  EXPECT_EQ(h.m.lockWord.load(), LOCK_WAITERS);
  h.m.lockWord = 0;
}

// A holder that neither lets go nor parks: the acquirer waits out the
// teardown's time and then stops the process, naming the mutex and its
// holder, instead of entering.
struct Spinner {
  ThMutex m{MutexNameTest};
  std::atomic<bool> holds{false};
  static void body(void* p) {
    Spinner* s = static_cast<Spinner*>(p);
    s->m.acquire();
    s->holds = true;
    for (;;) __builtin_ia32_pause();
  }
};

using ThMutexTeardownDeathTest = ThMutexTeardown;

TEST_F(ThMutexTeardownDeathTest, AHolderThatNeitherLetsGoNorParksStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        teardownSeconds = 1;
        static Spinner s;
        onDaemonThread(Spinner::body, &s);
        waitUntil(s.holds);
        DaemonShuttingDown = 1;
        s.m.acquire();
        consprintfUnlocked(2, "entered a mutex whose holder still runs\n");
      },
      "Mutex 'Test mutex' at 0x[0-9A-F]+ held by thread -?[0-9]+, 'Test thread' at 0x[0-9A-F]+, "
      "stack offset -[0-9]+, lockWord 0x[0-9A-F]+: neither released nor parked within the "
      "teardown's 1 seconds");
}

}  // namespace
