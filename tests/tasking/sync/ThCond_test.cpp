#include "tasking/sync/ThCond.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "classes/basic/DumpOutput.h"
#include "tasking/threads/Thread.h"
#include "tests/support/SyncFixture.h"

namespace {

using namespace synctest;

double seconds(const HiResTime& t) { return t.seconds + t.nanoseconds / 1e9; }

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

class ThCondTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    syncTestSetUp();
    Thread::changeThreadPoolSize(ThPoolDaemonStartup, 8);
    StartTimeoutWatcherThread();
  }
  void SetUp() override { syncTestSetUp(); }

  ThMutex m{MutexNameTest};
  ThCond c{&m, CondvarNameTest};
};

// Waiters on both sides; a broadcast's Errno reaches every one of them, and a
// signal wakes exactly one.
TEST_F(ThCondTest, BroadcastDeliversItsErrnoToEveryWaiterSignalWakesOne) {
  std::vector<Errno> got(4, -1);
  std::atomic<int> back{0};
  std::atomic<bool> go{false};
  std::vector<std::unique_ptr<SideThread>> threads;
  for (int i = 0; i < 4; i++)
    threads.push_back(std::make_unique<SideThread>(i % 2 == 1, [&, i] {
      m.kAcquire();
      while (!go) got[i] = c.kWait(0, "test wait");
      back++;
      m.release();
    }));
  ASSERT_TRUE(eventually([&] { return condSleepers(c) == 4; }));
  m.acquire();
  EXPECT_EQ(c.waitCount, 4);
  go = true;
  c.broadcast(E_TIMEDOUT);
  m.release();
  threads.clear();
  EXPECT_EQ(back, 4);
  for (Errno e : got) EXPECT_EQ(e, E_TIMEDOUT);
  EXPECT_EQ(c.waitCount, 0);
  EXPECT_EQ(c.condvarEventWordP, nullptr);

  go = false;
  back = 0;
  for (int i = 0; i < 3; i++)
    threads.push_back(std::make_unique<SideThread>(i == 1, [&, i] {
      m.kAcquire();
      got[i] = c.kWait(0, "test wait");
      back++;
      m.release();
    }));
  ASSERT_TRUE(eventually([&] { return condSleepers(c) == 3; }));
  m.acquire();
  c.signal();
  m.release();
  ASSERT_TRUE(eventually([&] { return back == 1; }));
  EXPECT_EQ(condSleepers(c), 2);
  EXPECT_EQ(back, 1);
  m.acquire();
  c.broadcast(E_OK);
  m.release();
  threads.clear();
  EXPECT_EQ(back, 3);
}

TEST_F(ThCondTest, SignalWithoutWaitersDoesNothing) {
  m.acquire();
  c.signal();
  c.broadcast(E_TIMEDOUT);
  m.release();
  EXPECT_EQ(c.condvarEventWordP, nullptr);
  EXPECT_EQ(m.lockWord.load(), 0u);
}

// Timed waits of a second and of less than one: the watcher ends both with
// 110, never before their deadline, and nothing is left.
TEST_F(ThCondTest, TimedWaitExpiresWith110) {
  for (double timeout : {1.0, 0.3}) {
    SCOPED_TRACE(timeout);
    HiResTime left(timeout);
    const auto t0 = std::chrono::steady_clock::now();
    m.acquire();
    Errno rc;
    do rc = c.waitTimed(0, "timed test wait", &left);
    while (rc == E_OK && left > 0u);
    m.release();
    const double took = since(t0);
    EXPECT_EQ(rc, E_TIMEDOUT);
    EXPECT_EQ(left.seconds, 0u);
    EXPECT_EQ(left.nanoseconds, 0u);
    EXPECT_GE(took, timeout - 0.01);
  }
  EXPECT_EQ(timedWaitsInProgress(), 0);
}

// The wait is let run for at least half a second of its minute, then
// signalled: what it gives back is the minute less the time it waited, which
// the caller's clock sees from outside.
TEST_F(ThCondTest, SignalledTimedWaitReturnsWhatWasLeft) {
  HiResTime left(60u, 0u);
  SideThread s(false, [&] {
    ASSERT_TRUE(eventually([&] { return condSleepers(c) == 1; }));
    std::this_thread::sleep_for(500ms);
    m.acquire();
    c.signal();
    m.release();
  });
  m.acquire();
  const auto t0 = std::chrono::steady_clock::now();
  const Errno rc = c.waitTimed(0, "timed test wait", &left);
  const double waited = since(t0);
  m.release();
  s.join();
  EXPECT_EQ(rc, E_OK);
  EXPECT_LE(seconds(left), 59.5);
  EXPECT_GE(seconds(left), 60.0 - waited - 0.01);
}

// The watcher's broadcast wakes every waiter of the condition variable, not
// only the timed one.
TEST_F(ThCondTest, ExpiryWakesUntimedWaitersToo) {
  std::atomic<Errno> untimed{-1};
  SideThread k(true, [&] {
    m.kAcquire();
    untimed = c.kWait(0, "untimed");
    m.release();
  });
  ASSERT_TRUE(eventually([&] { return condSleepers(c) == 1; }));
  HiResTime left(0u, 200000000u);
  m.acquire();
  const Errno rc = c.waitTimed(0, "timed", &left);
  m.release();
  k.join();
  EXPECT_EQ(rc, E_TIMEDOUT);
  EXPECT_EQ(untimed, E_TIMEDOUT);
}

// A timed waiter that another thread wakes just as the watcher fires its
// entry: the watcher needs the bound mutex for its broadcast while the waiter
// hands the entry back, so the waiter must not hold it then. Once the
// watcher is stuck no timed wait of the process times out any more.
TEST_F(ThCondTest, TimedWaitsGoOnWhileAnotherThreadSignalsUnderTheMutex) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a stuck watcher stays in the child
  EXPECT_EXIT(
      {
        constexpr int Rounds = 3000;
        std::atomic<int> rounds{0};
        std::atomic<bool> stop{false};
        std::thread signaller([&] {
          while (!stop) {
            m.acquire();
            c.signal();
            m.release();
          }
        });
        std::thread waiter([&] {
          for (int i = 0; i < Rounds; i++) {
            HiResTime left(0u, 1000000u);
            m.acquire();
            c.waitTimed(0, "short timed wait", &left);
            m.release();
            rounds++;
          }
        });
        const bool done = eventually([&] { return rounds.load() == Rounds; }, 120s);
        if (!done) _exit(1);
        stop = true;
        signaller.join();
        waiter.join();
        // The watcher still ends a wait that nobody signals.
        HiResTime left(0u, 100000000u);
        m.acquire();
        const Errno rc = c.waitTimed(0, "last timed wait", &left);
        m.release();
        _exit(rc == E_TIMEDOUT && timedWaitsInProgress() == 0 ? 0 : 2);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(ThCondTest, TimedWaitWithNeverOrNoTimeoutIsAPlainWait) {
  for (bool never : {true, false}) {
    HiResTime t = *HiResTime::neverP;
    std::atomic<Errno> rc{-1};
    SideThread w(false, [&] {
      m.acquire();
      rc = c.waitTimed(0, "never", never ? &t : nullptr);
      m.release();
    });
    ASSERT_TRUE(eventually([&] { return condSleepers(c) == 1; }));
    EXPECT_EQ(timedWaitsInProgress(), 0);
    m.acquire();
    c.broadcast(E_AGAIN);
    m.release();
    w.join();
    EXPECT_EQ(rc, E_AGAIN);
  }
}

void onSigusr2(int) {}

// A signal ends a daemon wait as a spurious wake-up (0), a kernel
// interruptible wait with 4; both come back holding the mutex.
TEST_F(ThCondTest, InterruptedWaits) {
  struct sigaction sa {};
  sa.sa_handler = onSigusr2;
  sigaction(SIGUSR2, &sa, nullptr);
  for (bool kernel : {false, true}) {
    SCOPED_TRACE(kernel);
    std::atomic<Errno> rc{-1};
    std::atomic<pthread_t> who{};
    std::atomic<bool> held{false};
    std::atomic<bool> done{false};
    SideThread w(kernel, [&] {
      who = pthread_self();
      m.kAcquire();
      rc = kernel ? c.kInterruptibleWait(0, "interruptible") : c.wait(0, "daemon wait");
      held = m.isHeld();
      m.release();
      done = true;
    });
    ASSERT_TRUE(eventually([&] { return condSleepers(c) == 1; }));
    // A signal that lands between the sleeper count and the sleep itself
    // finds nothing to interrupt, so it is sent again until the wait ends.
    while (!done.load()) {
      pthread_kill(who, SIGUSR2);
      std::this_thread::sleep_for(2ms);
    }
    w.join();
    EXPECT_EQ(rc, kernel ? E_INTR : E_OK);
    EXPECT_TRUE(held);
    EXPECT_EQ(c.waitCount, 0);
  }
  signal(SIGUSR2, SIG_DFL);
}

// Kernel waiters get 307 without the mutex when waiting is switched off; a
// daemon wait while the daemon shuts down never returns.
TEST_F(ThCondTest, DyingWaits) {
  std::atomic<Errno> rc{-1};
  std::atomic<bool> held{true};
  SideThread k(true, [&] {
    m.kAcquire();
    rc = c.kWait(0, "dying");
    held = (m.lockWord.load() & LOCK_MARK_MASK) == (kernelOwnerValue() & LOCK_MARK_MASK);
  });
  ASSERT_TRUE(eventually([&] { return condSleepers(c) == 1; }));
  KernelSynch::kxThreadInitOrTerm(1);
  k.join();
  EXPECT_EQ(rc, E_DAEMON_DEATH);
  EXPECT_FALSE(held);
  KernelSynch::kxThreadInitOrTerm(0);

  static ThMutex m2(MutexNameTest);
  static ThCond c2(&m2, CondvarNameTest);
  const int parked = BaseMutexClass::parkedThreads;
  std::thread d([] {
    m2.acquire();
    DaemonShuttingDown = 1;
    c2.wait(0, "parks");
    ADD_FAILURE() << "a wait returned while the daemon shut down";
  });
  d.detach();
  ASSERT_TRUE(eventually([&] { return BaseMutexClass::parkedThreads > parked; }));
  DaemonShuttingDown = 0;
}

TEST_F(ThCondTest, ConditionDumpListsWaitedConditions) {
  ThCond other(&m, CondvarNameSharedHashTab);
  std::vector<std::unique_ptr<SideThread>> threads;
  std::atomic<bool> go{false};
  for (int i = 0; i < 3; i++)
    threads.push_back(std::make_unique<SideThread>(i == 2, [&, i] {
      m.kAcquire();
      while (!go) (i == 0 ? other : c).kWait(0, "dumped");
      m.release();
    }));
  ASSERT_TRUE(eventually([&] { return condSleepers(c) == 2 && condSleepers(other) == 1; }));
  m.acquire();
  std::vector<std::string> lines = dumpLines([] { ThCond::dumpState(); });
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "\n");
  EXPECT_EQ(lines[1], "Dump of all condition variables that are waited upon:\n");
  std::string text;
  for (const std::string& l : lines) text += l;
  auto block = [&](ThCond& cv, const char* name, int count) {
    char b[512];
    snprintf(b, sizeof b,
             "  '%s' at 0x%lX (0x%lX)\n    (mutex 'Test mutex' at 0x%lX (0x%lX))\n"
             "    waitCount %d condvarEventWordP 0x%08lX\n",
             name, (unsigned long)&cv, (unsigned long)&cv, (unsigned long)&m, (unsigned long)&m, count,
             (unsigned long)cv.condvarEventWordP);
    return std::string(b);
  };
  EXPECT_NE(text.find(block(c, "test condvar", 2)), std::string::npos) << text;
  EXPECT_NE(text.find(block(other, "SharedHashTabCond", 1)), std::string::npos) << text;
  EXPECT_NE(text.find(" waiters)\n"), std::string::npos);
  go = true;
  c.broadcast(E_OK);
  other.broadcast(E_OK);
  m.release();
  threads.clear();
  // Only the watcher's own condition variable may still be waited on.
  m.acquire();
  text.clear();
  for (const std::string& l : dumpLines([] { ThCond::dumpState(); })) text += l;
  m.release();
  EXPECT_EQ(text.find("'test condvar'"), std::string::npos) << text;
  EXPECT_EQ(text.find("'SharedHashTabCond'"), std::string::npos) << text;
}

// A daemon thread that waits on a condition variable of its own, which is
// freed once the thread has left the wait for good.
struct CondWaiter {
  ThMutex* m;
  ThCond* c;
  std::atomic<int> wakes{0};
  std::atomic<bool> done{false};
  std::atomic<bool> gone{false};
  static void body(void* p) {
    auto* w = static_cast<CondWaiter*>(p);
    w->m->acquire();
    while (!w->done) {
      w->c->wait(0, "console test");
      w->wakes++;
    }
    w->m->release();
    w->gone = true;
  }
};

// The console's signal: refused for an address no thread waits on, not
// given while the mutex is held elsewhere, given once otherwise.
TEST_F(ThCondTest, ConsoleSignalReachesOnlyAConditionThatADaemonThreadWaitsOn) {
  auto* cv = new ThCond(&m, CondvarNameTest);
  ThMutex* busy = nullptr;
  EXPECT_EQ(ThCond::signalWaitedUpon(cv, &busy), ThCond::ConsoleSignal::NotWaited);
  CondWaiter w{&m, cv};
  ASSERT_NE(newThread(ThNameDaemonStartup, CondWaiter::body, &w, ThPoolNone), nullptr);
  ASSERT_TRUE(eventually([&] { return condSleepers(*cv) == 1; }));
  m.acquire();
  EXPECT_EQ(ThCond::signalWaitedUpon(cv, &busy), ThCond::ConsoleSignal::MutexBusy);
  EXPECT_EQ(busy, &m);
  m.release();
  EXPECT_EQ(ThCond::signalWaitedUpon(cv, &busy), ThCond::ConsoleSignal::Signalled);
  ASSERT_TRUE(eventually([&] { return w.wakes >= 1 && condSleepers(*cv) == 1; }));
  m.acquire();
  w.done = true;
  cv->broadcast(E_OK);
  m.release();
  ASSERT_TRUE(eventually([&] { return w.gone.load(); }));
  // Past its waiter the address is refused: the condition is never read.
  EXPECT_EQ(ThCond::signalWaitedUpon(cv, &busy), ThCond::ConsoleSignal::NotWaited);
  delete cv;
}

TEST(CondvarNames, TableTexts) {
  EXPECT_STREQ(condvarNameText(64), "test condvar");
  EXPECT_STREQ(condvarNameText(73), "Data Shipping State ");
  EXPECT_STREQ(condvarNameText(132), "TimeoutWatcherCondvar");
  EXPECT_STREQ(condvarNameText(139), "Last condvar");
  EXPECT_STREQ(condvarNameText(140), "Unknown");
}

}  // namespace
