/*
 * Exercises creation, reuse, pool limits, suspension, delays, signals and descriptor waits of
 * Thread against the process-wide state in TH. Bodies run on real threads and report through small
 * structs owned by the test, with atomics ordering the exchange. A body's last store comes before
 * its thread is parked, so tests that need the thread free again poll TH.idleList instead of
 * relying on the body's own flag. The runner's thread stands in for the main thread, which is why
 * calls made straight from a test leave their traces in TH.mainP. Hooks and signal actions are
 * global, so the tests that change them set them back or clear them.
 */
#include "tasking/threads/Thread.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/cxi/cxiAddrRanges.h"
#include "tests/support/Eventually.h"

namespace {

using namespace std::chrono_literals;

// Walks the list under threadStateMutex because threads link and unlink themselves concurrently.
// The answer can be out of date as soon as the lock is dropped, so it suits a thread that stays
// parked until the test gives it work.
bool onIdleList(Thread* t) {
  ThMutexHolder h(&TH.threadStateMutex);
  for (Thread* p = TH.idleList; p != nullptr; p = p->idleNext)
    if (p == t) return true;
  return false;
}

int currentPool(ThreadPoolName pool) {
  ThMutexHolder h(&TH.threadStateMutex);
  return TH.currentPoolSizeP[pool];
}

// A body that waits until the test opens its gate.
struct Gate {
  // The gate lives in the test's frame while another thread reads it, so it has to outlive the
  // body. Waiting for the thread to go idle after opening it ensures that.
  std::atomic<bool> open{false};
  std::atomic<int> entered{0};
  static void body(void* p) {
    Gate* g = static_cast<Gate*>(p);
    g->entered++;
    waitUntil(g->open);
  }
};

// What a body saw of itself.
struct Seen {
  std::atomic<bool> done{false};
  Thread* self = nullptr;
  // Kept only to compare as a number; the local it points to is gone once the body returns.
  char* localAddr = nullptr;
  intptr_t globals[ThreadGlobalWords] = {};
  std::atomic<bool> hold{false};  // keep the work running until cleared
  static void body(void* p) {
    Seen* s = static_cast<Seen*>(p);
    char local;
    s->self = Thread::currentThP();
    s->localAddr = &local;
    for (int i = 0; i < ThreadGlobalWords; i++) s->globals[i] = s->self->perThreadGlobals[i];
    s->self->perThreadGlobals[0] = 99;  // must not leak into the next piece of work
    // Stored after the plain fields: a test that has loaded true from this atomic may then read
    // self, localAddr and globals without a lock.
    s->done = true;
    waitUntil([&] { return !s->hold; });
  }
};

class ThreadTest : public testing::Test {
 protected:
  // Registers the runner's stack by the address of a local, so that currentThP() finds TH.mainP
  // for calls made from a test. Suites with a derived fixture inherit this and run it again for
  // themselves.
  static void SetUpTestSuite() {
    // The test runner's thread plays the daemon's initial thread.
    char top;
    Thread::registerStack(&top, ThreadStackSize, TH.mainP);
  }
};

TEST_F(ThreadTest, NamesGiveTheirTextAndDefaultPool) {
  struct Row {
    ThreadName name;
    const char* text;
    ThreadPoolName pool;
  };
  // The names are literal numbers on purpose: an entry inserted into or dropped from
  // ThreadNameTable shifts the later ones, and their rows here then fail.
  const Row rows[] = {
      {0, "Unknown", ThPoolNone},
      {1, "Idle", ThPoolNone},
      {2, "Main", ThPoolDaemonStartup},
      {30, "", ThPoolNone},
      {41, "Receive worker", ThPoolRcvWorkers},
      {52, "Range revoke worker", ThPoolRangeRevokeWorkers},
      {94, "fcntl revoke worker", ThPoolRecLockRevokeWorkers},
      {97, "Idle MB msg worker", ThPoolMBHandler},
      {166, "Idle prefetch/writebehind worker", ThPoolPrefetchWorkers},
      {191, "SG Exception LogBufferFull", ThPoolSGException},
      {192, "NSD I/O Worker", ThPoolNsdWorkers},
      {233, "ThCond::waitWithTimeout thread", ThPoolDaemonStartup},
      {245, "NSD Local Access Discovery Thread", ThPoolNone},
      {264, "Relinquish Attr ByteRange handler", ThPoolNonCritical},
  };
  for (const Row& r : rows) {
    EXPECT_STREQ(ThreadName2String(r.name, nullptr), r.text) << r.name;
    EXPECT_EQ(ThreadNameTable[r.name].defaultPool, r.pool) << r.name;
  }
}

TEST_F(ThreadTest, MessageHandlerNamesCarryTheMessageName) {
  threadMsgNameHook = [](uint16_t service, uint8_t type) -> const char* {
    return service == 18 && type == 0 ? "GroupLeaderStartMsg" : "unknown message";
  };
  char buf[ThreadNameBufSize];
  // A handler name is the first handler number plus the type times 256 plus the service. Type 0
  // and service 18 give offset 18; type 3 with the same service, used below, gives 786.
  ThreadName handler = ThNameFirstMsgHandler + (0 << 8) + 18;
  EXPECT_STREQ(ThreadName2String(handler, buf), "Msg handler GroupLeaderStartMsg");
  // Without a buffer there is nowhere to put the prefix together with the message name, so the
  // hook's text comes back alone.
  EXPECT_STREQ(ThreadName2String(handler, nullptr), "GroupLeaderStartMsg");
  EXPECT_STREQ(ThreadName2String(ThNameFirstMsgHandler + (3 << 8) + 18, buf),
               "Msg handler unknown message");
  threadMsgNameHook = nullptr;
}

TEST_F(ThreadTest, ConvertersSwapOneWord) {
  ThreadName n = 0x11223344;
  cnvThreadName(&n);
  EXPECT_EQ(n, 0x44332211u);
  int h = 0x01020304;
  cnvThreadHandle(&h);
  EXPECT_EQ(h, 0x04030201);
}

TEST_F(ThreadTest, MainDescriptorIsTheInitialThread) {
  ASSERT_NE(TH.mainP, nullptr);
  EXPECT_EQ(TH.mainP->magic, ThreadMagic);
  EXPECT_EQ(TH.mainP->name, ThNameMain);
  EXPECT_EQ(TH.mainP->pool, ThPoolDaemonStartup);
  EXPECT_EQ(Thread::currentThP(), TH.mainP);
  // Fresh globals are not all zero: slot 3 starts at 3 and slot 4 at -1. Threads from newThread
  // are held to the same values below.
  EXPECT_EQ(TH.mainP->perThreadGlobals[3], 3);
  EXPECT_EQ(TH.mainP->perThreadGlobals[4], -1);
}

TEST_F(ThreadTest, ForeignThreadHasNoDescriptor) {
  // Starts as a non-null value so that the null checked afterwards must have come from
  // currentThP(). The join makes the other thread's write visible here.
  Thread* seen = reinterpret_cast<Thread*>(1);
  std::thread([&] { seen = Thread::currentThP(); }).join();
  EXPECT_EQ(seen, nullptr);
}

TEST_F(ThreadTest, NewThreadRunsOnAGuardedStackFromTheFixedArea) {
  Seen s;
  Thread* t = newThread(ThNameTestThread, Seen::body, &s, ThPoolNone);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(eventually([&] { return s.done.load(); }));
  EXPECT_EQ(s.self, t);
  EXPECT_EQ(t->magic, ThreadMagic);
  // The call passed ThPoolNone, so the pool comes from the name's entry in the table.
  EXPECT_EQ(t->pool, ThPoolNonCritical);
  EXPECT_EQ(s.globals[0], 0);
  EXPECT_EQ(s.globals[3], 3);
  EXPECT_EQ(s.globals[4], -1);
  EXPECT_EQ(s.globals[8], 0);

  uintptr_t low = reinterpret_cast<uintptr_t>(t->stackLowP);
  uintptr_t local = reinterpret_cast<uintptr_t>(s.localAddr);
  EXPECT_TRUE(kAddrMap.threadStacks.contains(low, ThreadStackFrameSize));
  EXPECT_EQ((low - kAddrMap.threadStacks.base) % ThreadStackFrameSize, 0u);
  // The first 4096 bytes of a frame are its guard page, so a local of the body must lie above
  // them.
  EXPECT_GT(local, low + 4096);
  EXPECT_LT(local, reinterpret_cast<uintptr_t>(t->highStackP));
  EXPECT_LE(reinterpret_cast<uintptr_t>(t->highStackP), low + ThreadStackFrameSize);

  // The lowest page of the area is its own inaccessible mapping.
  std::ifstream maps("/proc/self/maps");
  char want[32];
  // Builds the start of a maps line, hex without a prefix: for a frame at a8000000 it is
  // "a8000000-a8001000 ---p". Since both ends must match, a guard page merged with a neighbouring
  // mapping would not be found.
  snprintf(want, sizeof want, "%lx-%lx ---p", static_cast<unsigned long>(low),
           static_cast<unsigned long>(low + 4096));
  bool guarded = false;
  for (std::string line; std::getline(maps, line);)
    if (line.rfind(want, 0) == 0) guarded = true;
  EXPECT_TRUE(guarded) << want;
}

TEST_F(ThreadTest, IdleThreadIsReusedWithANewHandleAndFreshGlobals) {
  Seen first;
  Thread* t = newThread(ThNameTestThread, Seen::body, &first, ThPoolNone);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(eventually([&] { return onIdleList(t); }));
  uint32_t idleHandle;
  {
    ThMutexHolder h(&TH.threadStateMutex);
    EXPECT_EQ(t->name, ThNameIdle);
    idleHandle = t->handle;
  }
  // The place in the pool is given back when the work ends, though the thread itself lives on in
  // the idle list.
  EXPECT_EQ(currentPool(ThPoolNonCritical), 0);

  Seen second;
  // Keeps the second body running while name and handle are checked; once it returned, the name
  // would change back to ThNameIdle.
  second.hold = true;
  Thread* again = newThread(ThNameLoop, Seen::body, &second, ThPoolNone);
  EXPECT_EQ(again, t);
  ASSERT_TRUE(eventually([&] { return second.done.load(); }));
  EXPECT_EQ(t->name, 3u);
  // The low nine bits of a handle stay with the thread across reuse while the rest changes, so a
  // handle kept from earlier work no longer equals the current one.
  EXPECT_EQ(t->handle & 511, idleHandle & 511);
  EXPECT_NE(t->handle, idleHandle);
  EXPECT_EQ(second.self, t);
  EXPECT_EQ(second.globals[0], 0);
  second.hold = false;
  ASSERT_TRUE(eventually([&] { return onIdleList(t); }));
}

TEST_F(ThreadTest, FullPoolRefusesAtOnceAndReusesAfterABodyReturns) {
  Thread::changeThreadPoolSize(ThPoolRevokeWorkers, 33);
  {
    ThMutexHolder h(&TH.threadStateMutex);
    int others = 0;
    for (int p = 0; p < ThPoolCount; p++)
      if (p != ThPoolNonCritical) others += TH.maxPoolSizeP[p];
    // ThPoolNonCritical gets whatever the other limits leave of MAX_ORVO_THREADS, so enlarging one
    // pool shrinks it.
    EXPECT_EQ(TH.maxPoolSizeP[ThPoolNonCritical], MAX_ORVO_THREADS - others);
  }
  // One gate for each of the 33 workers and one for the request beyond the limit. Gate holds
  // atomics and cannot be moved, so the vector is built at full size and must not grow.
  std::vector<Gate> gates(34);
  std::vector<Thread*> workers;
  for (int i = 0; i < 33; i++) {
    Thread* t = newThread(ThNameInodeRevokeWorker, Gate::body, &gates[i], ThPoolNone);
    ASSERT_NE(t, nullptr) << i;
    EXPECT_EQ(t->pool, ThPoolRevokeWorkers);
    workers.push_back(t);
  }
  EXPECT_EQ(newThread(ThNameInodeRevokeWorker, Gate::body, &gates[33], ThPoolNone), nullptr);
  // The refused request left no trace in the count.
  EXPECT_EQ(currentPool(ThPoolRevokeWorkers), 33);
  {
    ThMutexHolder h(&TH.threadStateMutex);
    EXPECT_EQ(TH.highestPoolSizeP[ThPoolRevokeWorkers], 33);
  }

  // Seeing the body entered first shows that the idle state awaited next follows this piece of
  // work.
  ASSERT_TRUE(eventually([&] { return gates[5].entered.load() == 1; }));
  gates[5].open = true;
  ASSERT_TRUE(eventually([&] { return onIdleList(workers[5]); }));
  Thread* reused = newThread(ThNameInodeRevokeWorker, Gate::body, &gates[33], ThPoolNone);
  EXPECT_EQ(reused, workers[5]);

  for (Gate& g : gates) g.open = true;
  // workers[5] is now running gates[33], so waiting for these 33 threads covers all 34 gates
  // before the vector is destroyed.
  for (Thread* t : workers) ASSERT_TRUE(eventually([&] { return onIdleList(t); }));
  EXPECT_EQ(currentPool(ThPoolRevokeWorkers), 0);
  Thread::changeThreadPoolSize(ThPoolRevokeWorkers, 0);
}

TEST_F(ThreadTest, NameWithoutDefaultPoolIsRefused) {
  Gate g;
  g.open = true;
  // Neither the caller nor the table names a pool, so there is nothing to count the thread against
  // and the call returns null.
  EXPECT_EQ(newThread(ThNameOpenHandler, Gate::body, &g, ThPoolNone), nullptr);
  EXPECT_EQ(currentPool(ThPoolNone), 0);
  // Given a pool, the same name runs in it.
  Thread* t = newThread(ThNameOpenHandler, Gate::body, &g, ThPoolNonCritical);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(eventually([&] { return onIdleList(t); }));
}

TEST_F(ThreadTest, ExitRoutineRunsOnceAfterTheBody) {
  // Static because neither a member of a local class nor a captureless lambda can reach an
  // automatic variable of the test.
  static std::atomic<int> exits{0};
  struct Body {
    static void run(void*) {
      Thread::atexit([](void*) { exits++; }, nullptr);
    }
  };
  Thread* t = newThread(ThNameTestThread, Body::run, nullptr, ThPoolNone);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(eventually([&] { return exits.load() == 1; }));
  ASSERT_TRUE(eventually([&] { return onIdleList(t); }));
  Gate g;
  g.open = true;
  // The same thread runs a second body that registers nothing. Had the exit routine stayed
  // registered, the count would end at 2.
  ASSERT_EQ(newThread(ThNameTestThread, Gate::body, &g, ThPoolNone), t);
  ASSERT_TRUE(eventually([&] { return onIdleList(t); }));
  EXPECT_EQ(exits.load(), 1);
}

// Suspends itself once the test has resumed it, or straight away.
struct Sleeper {
  std::atomic<bool> waitForResume{false};
  std::atomic<bool> resumedFirst{false};
  std::atomic<bool> back{false};
  static void body(void* p) {
    Sleeper* s = static_cast<Sleeper*>(p);
    if (s->waitForResume)
      waitUntil(s->resumedFirst);
    Thread::suspend(0, "test suspension");
    s->back = true;
  }
};

TEST_F(ThreadTest, SuspendWaitsForResume) {
  Sleeper s;
  Thread* t = newThread(ThNameTestThread, Sleeper::body, &s, ThPoolNone);
  ASSERT_NE(t, nullptr);
  // A count of 1 with the reason set means the thread is inside suspend(). Both are read under
  // suspendResumeMutex, which guards them.
  auto suspended = [&] {
    ThMutexHolder h(&TH.suspendResumeMutex);
    return t->suspendCount == 1 && strcmp(t->reason, "test suspension") == 0;
  };
  ASSERT_TRUE(eventually(suspended));
  EXPECT_FALSE(s.back.load());
  Thread::resume(t);
  ASSERT_TRUE(eventually([&] { return s.back.load(); }));
  ASSERT_TRUE(eventually([&] { return onIdleList(t); }));
}

TEST_F(ThreadTest, ResumeBeforeSuspendLetsSuspendReturnAtOnce) {
  Sleeper s;
  // Set before the thread exists, so the body is sure to hold back until resumedFirst and cannot
  // reach suspend() ahead of the resume.
  s.waitForResume = true;
  Thread* t = newThread(ThNameTestThread, Sleeper::body, &s, ThPoolNone);
  ASSERT_NE(t, nullptr);
  Thread::resume(t);
  {
    ThMutexHolder h(&TH.suspendResumeMutex);
    // A resume that comes early is remembered as -1; the next suspend() uses it up and returns
    // without blocking.
    EXPECT_EQ(t->suspendCount, -1);
  }
  s.resumedFirst = true;
  ASSERT_TRUE(eventually([&] { return s.back.load(); }));
  ASSERT_TRUE(eventually([&] { return onIdleList(t); }));
}

// A clock and a sleep that run a delay without waiting: each sleep advances
// the clock by what was slept, plus a scripted jump.
struct FakeTime {
  // Runs on from one case to the next, which is harmless because the delays are relative. It
  // starts high enough that the backward jumps cannot take the seconds below zero.
  static inline HiResTime now{1000000, 0};
  static inline std::vector<HiResTime> steps;
  static inline std::vector<int> jumps;  // seconds added after each sleep (may be negative)
  static void sleep(const HiResTime& d) {
    Thread* t = Thread::currentThP();
    EXPECT_STREQ(t->reason, "test delay");
    // Outside a delay these seconds hold 0xFFFFFFFF, so any other value shows that the end time is
    // recorded while the thread sleeps.
    EXPECT_NE(t->delayEnd.seconds, 0xFFFFFFFFu);
    steps.push_back(d);
    now = now + d;
    // Sleep n takes jumps[n-1]; sleeps beyond the list get no jump.
    if (steps.size() <= jumps.size()) now.seconds += jumps[steps.size() - 1];
  }
  static int clock(HiResTime* t) {
    *t = now;
    return 0;
  }
};

TEST_F(ThreadTest, LongDelaysSleepInStepsOfAtMost2000Seconds) {
  struct Case {
    uint32_t seconds;
    std::vector<int> jumps;
    std::vector<uint32_t> steps;
  };
  // With 3000 seconds and a jump of -500, the first sleep of 2000 moves the clock by 1500 and
  // leaves 1500. With -2500 the clock ends 500 below the start, so the 2000 slept are counted and
  // 1000 remain. With +1500 the clock has moved 3500, past the end.
  const Case cases[] = {
      {5000, {}, {2000, 2000, 1000}},
      {2000, {}, {2000}},
      {30, {}, {30}},
      // A clock that lags behind the sleep is followed as it is.
      {3000, {-500}, {2000, 1500}},
      // One that falls below where the delay stood: the time slept counts.
      {3000, {-2500, 0}, {2000, 1000}},
      // It jumps ahead: the delay ends early.
      {3000, {+1500}, {2000}},
  };
  // The checks up to the restore are EXPECTs, which do not leave the function, so a failing case
  // cannot leave the fake clock installed for later tests.
  auto oldSleep = Thread::delaySleeper;
  auto oldClock = Thread::delayClock;
  Thread::delaySleeper = FakeTime::sleep;
  Thread::delayClock = FakeTime::clock;
  for (const Case& c : cases) {
    FakeTime::steps.clear();
    FakeTime::jumps = c.jumps;
    Thread::delayFor(HiResTime(c.seconds, 0), 0, "test delay");
    std::vector<uint32_t> got;
    for (const HiResTime& s : FakeTime::steps) {
      EXPECT_EQ(s.nanoseconds, 0u);
      got.push_back(s.seconds);
    }
    EXPECT_EQ(got, c.steps) << c.seconds;
    EXPECT_STREQ(TH.mainP->reason, "");
    EXPECT_EQ(TH.mainP->delayEnd.seconds, 0xFFFFFFFFu);
  }
  Thread::delaySleeper = oldSleep;
  Thread::delayClock = oldClock;
}

TEST_F(ThreadTest, DelayUntilAPastTimeDoesNotSleep) {
  auto oldSleep = Thread::delaySleeper;
  Thread::delaySleeper = [](const HiResTime&) { ADD_FAILURE() << "slept"; };
  HiResTime now = HiResTime::now();
  Thread::delayUntil(HiResTime(now.seconds - 10, 0), 0, "test delay", &now);
  Thread::delaySleeper = oldSleep;
}

TEST_F(ThreadTest, ShortDelayReallySleeps) {
  auto start = std::chrono::steady_clock::now();
  Thread::delayFor(HiResTime(0, 200000000), 0, "test delay");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 195ms);
}

// At namespace scope because a signal handler is a plain function and can capture nothing.
std::atomic<pthread_t> signalledThread{};

TEST_F(ThreadTest, WakeupSendsSigusr1ToThatThread) {
  struct sigaction sa {}, old{};
  sa.sa_handler = [](int) { signalledThread = pthread_self(); };
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  Gate g;
  Thread* t = newThread(ThNameTestThread, Gate::body, &g, ThPoolNone);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(eventually([&] { return g.entered.load() == 1; }));
  EXPECT_EQ(t->wakeup(), 0);
  EXPECT_TRUE(eventually([&] { return pthread_equal(signalledThread.load(), t->pthread) != 0; }));
  g.open = true;
  ASSERT_TRUE(eventually([&] { return onIdleList(t); }));
  // Restored only after the signal was awaited and the thread parked: the default action of
  // SIGUSR1 ends the process.
  sigaction(SIGUSR1, &old, nullptr);
}

class SelectTest : public ThreadTest {
 protected:
  void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
  void TearDown() override {
    close(fds[0]);
    // A test that closes this end itself sets it to -1; closing the number twice could hit a
    // descriptor opened in between.
    if (fds[1] >= 0) close(fds[1]);
  }
  int fds[2];
};

// A time-out is kept to the nanosecond, also below a second and across
// interruptions: each wait after a signal gets exactly what is left.
TEST_F(SelectTest, TimeoutsKeepTheirFractionAcrossInterruptions) {
  HiResTime half(0, 500000000);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Thread::select(fds[0], 1, &half), E_TIMEDOUT);
  // A time-out cut to whole seconds would be zero here and return at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);

  struct sigaction sa {}, old;
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  std::atomic<bool> done{false};
  const pthread_t waiter = pthread_self();
  // Signals arrive about every 300 ms. Restarting the full three seconds after each would never
  // time out, while dropping the fraction of what is left, 2.7 to 2 for instance, would finish
  // early.
  std::thread interrupter([&] {
    while (!done) {
      std::this_thread::sleep_for(300ms);
      pthread_kill(waiter, SIGUSR1);
    }
  });
  HiResTime three(3, 0);
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(Thread::select(fds[0], 1, &three), E_TIMEDOUT);
  const auto took = std::chrono::steady_clock::now() - start;
  done = true;
  // The interrupter may send one more signal after done is set, so it must be joined before the
  // old action returns.
  interrupter.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_GE(took, 3000ms);
  EXPECT_EQ(TH.mainP->selectFd, -1);
}

TEST_F(SelectTest, ReadyDescriptorsAndHangUps) {
  HiResTime never = *HiResTime::neverP;
  // The second argument picks the direction: 2 waits for room to write, which an empty socket has
  // at once, and 1 waits for input. That is why the calls without a time limit, never or null, use
  // 2 here.
  EXPECT_EQ(Thread::select(fds[0], 2, &never), E_OK);
  EXPECT_EQ(Thread::select(fds[0], 2, nullptr), E_OK);
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  HiResTime one(1, 0);
  EXPECT_EQ(Thread::select(fds[0], 1, &one), E_OK);
  EXPECT_EQ(Thread::poll(fds[0], POLLIN, &one), E_OK);
  EXPECT_EQ(TH.mainP->waitingFor, nullptr);
  close(fds[1]);
  fds[1] = -1;
  // The byte written above is still unread, yet the closed peer decides the result: a hang-up
  // outranks waiting data.
  EXPECT_EQ(Thread::poll(fds[0], POLLIN, &one), E_NODE_FAILED);
  EXPECT_EQ(Thread::select(fds[0], 1, &one), E_NODE_FAILED);
}

TEST_F(SelectTest, DescriptorsFrom30000AreRefused) {
  HiResTime one(1, 0);
  EXPECT_EQ(Thread::select(30000, 1, &one), EBADF);
  EXPECT_EQ(Thread::poll(30000, POLLIN, &one), EBADF);
}

TEST_F(SelectTest, PollRecordsWhatItWaitsFor) {
  struct Waiter {
    int fd;
    std::atomic<bool> done{false};
    static void body(void* p) {
      Waiter* w = static_cast<Waiter*>(p);
      // No time limit, so only the byte the test writes later brings this thread back.
      Thread::poll(w->fd, POLLIN, nullptr);
      w->done = true;
    }
  } w;
  w.fd = fds[0];
  Thread* t = newThread(ThNameTestThread, Waiter::body, &w, ThPoolNone);
  ASSERT_NE(t, nullptr);
  char want[32];
  snprintf(want, sizeof want, "poll on fd %d", fds[0]);
  // The dumps read these fields without a lock; so does this test.
  ASSERT_TRUE(eventually([&] {
    // The acquire load ensures that the text is complete once its pointer is seen.
    const char* text = __atomic_load_n(&t->waitingFor, __ATOMIC_ACQUIRE);
    return text != nullptr && strcmp(text, want) == 0;
  }));
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  ASSERT_TRUE(eventually([&] { return w.done.load(); }));
  ASSERT_TRUE(eventually([&] { return onIdleList(t); }));
  EXPECT_EQ(t->waitingFor, nullptr);
}

using ThreadDeathTest = ThreadTest;

// GoogleTest runs suites whose names end in DeathTest ahead of the others; the alias supplies that
// name with the same fixture.
TEST_F(ThreadDeathTest, LimitsBeyondTheRunningNonCriticalThreadsAssert) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The limit left for ThPoolNonCritical would be negative, which is below even a count of zero
  // running threads.
  EXPECT_DEATH(Thread::changeThreadPoolSize(ThPoolNsdWorkers, MAX_ORVO_THREADS + 1),
               "TH.currentPoolSizeP\\[ThPoolNonCritical\\] <= TH.maxPoolSizeP");
}

// Work handed to a new thread once the daemon is going down never starts;
// newThread had counted it in its pool and listed the thread as running.
TEST_F(ThreadDeathTest, WorkThatCannotStartDuringShutdownIsCountedNowhere) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // no idle thread to reuse
  // The shutdown flag is set in the child process only, so the parent's other tests are
  // unaffected. newThread still returns a thread, which finds out later that it may not start,
  // hence the polling. Exit status 2 means newThread refused, 1 that the count or state was not
  // undone or the body ran.
  EXPECT_EXIT(
      {
        const int before = currentPool(ThPoolNonCritical);
        DaemonShuttingDown = 1;
        Gate g;
        Thread* t = newThread(113, Gate::body, &g, ThPoolNone);
        if (t == nullptr) _exit(2);
        auto failed = [t] {
          ThMutexHolder h(&TH.threadStateMutex);
          return t->state == ThStateFailed;
        };
        const bool undone =
            eventually([&] { return currentPool(ThPoolNonCritical) == before && failed(); });
        _exit(undone && g.entered == 0 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(ThreadDeathTest, ClassInitSetsTheStartupPoolAndMainMustNotReturn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The main routine ends the child itself, so status 0 proves that it was called with the
  // argument 7 and that the startup limit was already 24 by then.
  EXPECT_EXIT(Thread::classInit(
                  [](int arg) {
                    ThMutexHolder h(&TH.threadStateMutex);
                    exit(TH.maxPoolSizeP[ThPoolDaemonStartup] == 24 && arg == 7 ? 0 : 1);
                  },
                  7),
              testing::ExitedWithCode(0), "");
  EXPECT_DEATH(Thread::classInit([](int) {}, 0), "\"main routine\" == \"returned\"");
}

}  // namespace
