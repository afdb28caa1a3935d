#include "tasking/sync/ThMutex.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "classes/basic/DumpOutput.h"
#include "tasking/sync/SyncLayout.h"
#include "tasking/threads/Thread.h"
#include "tests/support/SyncFixture.h"
#include "tests/support/Eventually.h"

namespace {

using namespace synctest;

class ThMutexTest : public testing::Test {
 protected:
  void SetUp() override { syncTestSetUp(); }
  void TearDown() override {
    DaemonShuttingDown = 0;
    KernelSynch::kxThreadInitOrTerm(0);
  }
};

// What one operation does to a given lock word, on either side. OWN stands
// for the calling thread's own owner value.
constexpr uint32_t OWN = 0xFFFFFFF0u;

TEST_F(ThMutexTest, LockWordTransitions) {
  struct Case {
    const char* what;
    bool kernel;
    uint32_t before;
    int op;  // 0 acquire, 1 tryAcquire, 2 release
    uint32_t after;
    int result;
  } cases[] = {
      {"acquire free", false, 0, 0, OWN, 0},
      {"acquire free with waiter bit keeps it", false, 1, 0, OWN | 1, 0},
      {"try free", false, 0, 1, OWN, 1},
      {"try free with waiter bit keeps it", false, 1, 1, OWN | 1, 1},
      {"try held by other", false, 0x1000u, 1, 0x1000u, 0},
      {"try held by kernel with waiters", false, 0x1000u | 3u, 1, 0x1000u | 3u, 0},
      {"release without waiters", false, OWN, 2, 0, 0},
      {"kernel acquire free", true, 0, 0, OWN, 0},
      {"kernel acquire free with waiter bit", true, 1, 0, OWN | 1, 0},
      {"kernel try free", true, 0, 1, OWN, 1},
      {"kernel try held", true, 0x2000u, 1, 0x2000u, 0},
      {"kernel release without waiters", true, OWN, 2, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ThMutex m(MutexNameTest);
    SideThread t(c.kernel, [&] {
      const uint32_t own = c.kernel ? kernelOwnerValue() : daemonOwnerMark();
      EXPECT_EQ(own & 3u, c.kernel ? LOCK_KERNEL : 0u);
      auto resolve = [own](uint32_t v) { return (v & ~1u) == OWN ? own | (v & 1u) : v; };
      m.lockWord = resolve(c.before);
      int result = 0;
      if (c.op == 0) result = m.kAcquire();
      if (c.op == 1) result = m.tryAcquire();
      if (c.op == 2) m.release();
      EXPECT_EQ(result, c.result);
      EXPECT_EQ(m.lockWord.load(), resolve(c.after));
    });
    t.join();
    m.lockWord = 0;
  }
}

TEST_F(ThMutexTest, TryAcquireOfHeldMutexFailsAtOnce) {
  ThMutex m(MutexNameTest);
  m.acquire();
  std::atomic<int> got{-1};
  SideThread t(false, [&] { got = m.tryAcquire(); });
  t.join();
  EXPECT_EQ(got, 0);
  m.release();
  EXPECT_EQ(m.lockWord.load(), 0u);
}

// Two sleepers; each release hands the mutex to exactly one of them, and the
// word and the event word are clean once the last one is through.
TEST_F(ThMutexTest, ReleaseWakesOneSleeperAndLeavesNoTrace) {
  ThMutex m(MutexNameTest);
  m.acquire();
  std::atomic<int> owners{0};
  std::atomic<int> done{0};
  std::atomic<bool> letGo{false};
  auto body = [&] {
    m.acquire();
    owners++;
    waitUntil(letGo);
    owners--;
    done++;
    m.release();
  };
  SideThread a(false, body);
  SideThread b(true, [&] {
    ASSERT_EQ(m.kAcquire(), E_OK);
    owners++;
    waitUntil(letGo);
    owners--;
    done++;
    m.release();
  });
  ASSERT_TRUE(eventually([&] { return mutexSleepers(m) == 2; }));
  EXPECT_EQ(m.lockWord.load() & LOCK_WAITERS, LOCK_WAITERS);

  m.release();
  ASSERT_TRUE(eventually([&] { return owners == 1; }));
  EXPECT_EQ(mutexSleepers(m), 1);
  EXPECT_EQ(owners, 1);

  letGo = true;
  ASSERT_TRUE(eventually([&] { return done == 2; }));
  a.join();
  b.join();
  EXPECT_EQ(m.lockWord.load(), 0u);
  EXPECT_EQ(m.mutexEventWordP, nullptr);

  // And the next uncontended acquire is the fast one.
  m.acquire();
  EXPECT_EQ(m.lockWord.load(), daemonOwnerMark());
  m.release();
}

// Daemon and kernel threads hammering one mutex: exclusion holds and every
// sleeper gets through.
TEST_F(ThMutexTest, DaemonAndKernelThreadsExcludeEachOther) {
  ThMutex m(MutexNameTest);
  int inside = 0;
  long total = 0;
  std::atomic<int> violations{0};
  constexpr int Rounds = 20000;
  std::vector<std::unique_ptr<SideThread>> threads;
  for (int i = 0; i < 4; i++) {
    const bool kernel = i % 2 == 1;
    threads.push_back(std::make_unique<SideThread>(kernel, [&, kernel] {
      for (int r = 0; r < Rounds; r++) {
        if (kernel)
          ASSERT_EQ(m.kAcquire(), E_OK);
        else
          m.acquire();
        if (++inside != 1) violations++;
        total++;
        inside--;
        m.release();
      }
    }));
  }
  threads.clear();
  EXPECT_EQ(violations, 0);
  EXPECT_EQ(total, 4L * Rounds);
  EXPECT_EQ(m.lockWord.load(), 0u);
  EXPECT_EQ(m.mutexEventWordP, nullptr);
}

// With no event block to be had, unrelated mutexes share the overflow event:
// every release wakes all of its sleepers and no wake-up is lost.
TEST_F(ThMutexTest, OverflowEventSharedByTwoMutexesLosesNoWakeUp) {
  KernelSynch::kxThreadInitOrTerm(2);
  KernelSynch::setLocalBlockLimit(0);
  ThMutex m1(MutexNameTest), m2(MutexNameTest);
  m1.acquire();
  m2.acquire();
  std::atomic<int> through{0};
  std::vector<std::unique_ptr<SideThread>> threads;
  for (int i = 0; i < 4; i++) {
    ThMutex* m = i % 2 ? &m2 : &m1;
    threads.push_back(std::make_unique<SideThread>(i >= 2, [&, m] {
      EXPECT_EQ(m->kAcquire(), E_OK);
      through++;
      m->release();
    }));
  }
  ASSERT_TRUE(eventually([&] { return mutexSleepers(m1) == 4 && mutexSleepers(m2) == 4; }));
  EXPECT_TRUE(KernelSynch::isOverflowEvent(m1.mutexEventWordP));
  EXPECT_EQ(m1.mutexEventWordP, m2.mutexEventWordP);

  m2.release();
  ASSERT_TRUE(eventually([&] { return through == 2; }));
  // m1's sleepers, woken by the shared event, went back to sleep on it.
  EXPECT_TRUE(eventually([&] { return mutexSleepers(m1) == 2; }));
  EXPECT_EQ(through, 2);
  m1.release();
  threads.clear();
  EXPECT_EQ(through, 4);
  // The shared event never looks empty to one mutex while the other's
  // sleepers count, so the waiter bit may stay: free, slow path next time.
  EXPECT_EQ(m1.lockWord.load() & LOCK_MARK_MASK, 0u);
  EXPECT_EQ(m2.lockWord.load() & LOCK_MARK_MASK, 0u);
  m1.acquire();
  m1.release();
  KernelSynch::setLocalBlockLimit(-1);
}

void onSigusr2(int) {}

// A signal ends a daemon thread's kernel sleep with 4; acquire asks again
// and still gets the mutex once it is free.
TEST_F(ThMutexTest, InterruptedAcquireIsRepeated) {
  struct sigaction sa {};
  sa.sa_handler = onSigusr2;  // no SA_RESTART: the sleep ends
  sigaction(SIGUSR2, &sa, nullptr);
  ThMutex m(MutexNameTest);
  m.acquire();
  std::atomic<bool> got{false};
  std::atomic<pthread_t> who{};
  SideThread t(false, [&] {
    who = pthread_self();
    m.acquire();
    got = true;
    m.release();
  });
  ASSERT_TRUE(eventually([&] { return mutexSleepers(m) == 1; }));
  for (int i = 0; i < 5; i++) {
    pthread_kill(who, SIGUSR2);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(got);
  ASSERT_TRUE(eventually([&] { return mutexSleepers(m) == 1; }));
  m.release();
  t.join();
  EXPECT_TRUE(got);
  signal(SIGUSR2, SIG_DFL);
}

// Waiting switched off (the daemon is gone): sleepers of both sides return
// 307 at once, later contended kernel acquires do not sleep, free mutexes can
// still be taken, and a contended release still frees the mutex.
TEST_F(ThMutexTest, DisabledWaitsReturn307ToEverySleeper) {
  ThMutex m(MutexNameTest);
  m.acquire();
  std::atomic<Errno> kernelRc{-1};
  std::atomic<int> parkedBefore{BaseMutexClass::parkedThreads.load()};
  SideThread k(true, [&] { kernelRc = m.kAcquire(); });
  std::thread d([&] { m.acquire(); });  // parks for good
  d.detach();
  ASSERT_TRUE(eventually([&] { return mutexSleepers(m) == 2; }));

  KernelSynch::kxThreadInitOrTerm(1);
  k.join();
  EXPECT_EQ(kernelRc, E_DAEMON_DEATH);
  EXPECT_TRUE(eventually([&] { return BaseMutexClass::parkedThreads > parkedBefore; }));

  SideThread k2(true, [&] { kernelRc = m.kAcquire(); });
  k2.join();
  EXPECT_EQ(kernelRc, E_DAEMON_DEATH);

  ThMutex free(MutexNameTest);
  SideThread k3(true, [&] {
    EXPECT_EQ(free.kAcquire(), E_OK);
    free.release();
  });
  k3.join();
  EXPECT_EQ(free.lockWord.load(), 0u);

  m.lockWord |= LOCK_WAITERS;
  EXPECT_EQ(KernelSynch::kxReleaseMutex(&m), E_DAEMON_DEATH);
  EXPECT_EQ(m.lockWord.load() & LOCK_MARK_MASK, 0u);
  m.lockWord = 0;
}

TEST_F(ThMutexTest, ListsHoldEveryConstructedMutex) {
  StaticThMutex* heads = BaseMutexClass::listHeadsP;
  auto listed = [](BaseMutexClass* head, BaseMutexClass* m) {
    for (BaseMutexClass* p = head->next; p != head; p = p->next)
      if (p == m) return true;
    return false;
  };
  {
    ThMutex m(MutexNameTest);
    EXPECT_EQ(heads[0].next, &m);  // the daemon's mutexes enter after the head
    EXPECT_TRUE(listed(&heads[0], &m));
    ThMutex* km = nullptr;
    SideThread t(true, [&] { km = new ThMutex(MutexNameTest); });
    t.join();
    EXPECT_EQ(heads[1].prev, km);  // the module's at the tail of its list
    SideThread t2(true, [&] { delete km; });
    t2.join();
    EXPECT_EQ(heads[1].next, &heads[1]);
  }

  SharedSegmentValid = 0;
  ThMutex early(MutexNameTest);
  EXPECT_EQ(early.next, &early);
  SharedSegmentValid = 1;
}

struct HoldGate {
  ThMutex* m;
  std::atomic<bool> held{false};
  std::atomic<bool> open{false};
  static void body(void* p) {
    auto* g = static_cast<HoldGate*>(p);
    g->m->acquire();
    g->held = true;
    waitUntil(g->open);
    g->m->release();
  }
};

// One holder of each kind, and a free mutex that only level 2 shows.
TEST_F(ThMutexTest, MutexDumpNamesEveryKindOfHolder) {
  ThMutex byThread(MutexNameTest), byKernel(MutexNameTest), byStranger(MutexNameTest),
      byToken(MutexNameTest), idle(MutexNameTest);
  // The test's own thread is Main: it runs off the fixed stack
  // range, so it marks the lock word with its token.
  Thread* self = TH.mainP;
  ASSERT_NE(self, nullptr);
  byToken.acquire();
  Thread::changeThreadPoolSize(ThPoolDaemonStartup, 8);
  HoldGate g{&byThread};
  Thread* t = newThread(ThNameDaemonStartup, HoldGate::body, &g, ThPoolNone);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(eventually([&] { return g.held.load(); }));
  std::atomic<bool> open{false};
  std::atomic<int> holding{0};
  SideThread k(true, [&] {
    byKernel.kAcquire();
    holding++;
    waitUntil(open);
    byKernel.release();
  });
  SideThread s(false, [&] {
    byStranger.acquire();
    holding++;
    waitUntil(open);
    byStranger.release();
  });
  ASSERT_TRUE(eventually([&] { return holding == 2; }));

  std::vector<std::string> lines = dumpLines([] { BaseMutexClass::dumpState(1); });
  auto find = [&](BaseMutexClass& m) -> int {
    const std::string head = "  'Test mutex' at " + hex(&m) + " (" + hex(&m) + ") :\n";
    for (size_t i = 0; i < lines.size(); i++)
      if (lines[i] == head) return static_cast<int>(i);
    return -1;
  };
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines[0], "\n");
  EXPECT_EQ(lines[1], "Dump of mutexes that are held or awaited:\n");

  int i = find(byThread);
  ASSERT_GE(i, 0);
  const uint32_t w = byThread.lockWord.load();
  char expect[256];
  snprintf(expect, sizeof expect, "    held by thread %d, 'Daemon startup' at %s, stack offset %d\n",
           t->kernelThreadId, hex(t).c_str(),
           -static_cast<int>(reinterpret_cast<uintptr_t>(t->highStackP) - (w & LOCK_MARK_MASK)));
  EXPECT_EQ(lines[i + 1], expect);
  snprintf(expect, sizeof expect, "    lockWord 0x%08X mutexEventWordP 0x0\n", w);
  EXPECT_EQ(lines[i + 2], expect);

  i = find(byKernel);
  ASSERT_GE(i, 0);
  const uint32_t kw = byKernel.lockWord.load();
  snprintf(expect, sizeof expect, "    held by kernel thread %u with stack at 0x%X\n", kw >> 2,
           kw & LOCK_MARK_MASK);
  EXPECT_EQ(lines[i + 1], expect);

  i = find(byStranger);
  ASSERT_GE(i, 0);
  snprintf(expect, sizeof expect, "    held by unknown daemon thread with stack at 0x%X\n",
           byStranger.lockWord.load() & LOCK_MARK_MASK);
  EXPECT_EQ(lines[i + 1], expect);

  i = find(byToken);
  ASSERT_GE(i, 0);
  char nameBuf[ThreadNameBufSize];
  snprintf(expect, sizeof expect, "    held by thread %d, '%s' at %s, stack offset 0\n",
           self->kernelThreadId, ThreadName2String(self->name, nameBuf), hex(self).c_str());
  EXPECT_EQ(lines[i + 1], expect);
  byToken.release();

  EXPECT_LT(find(idle), 0);
  lines = dumpLines([] { BaseMutexClass::dumpState(2); });
  EXPECT_EQ(lines[1], "Dump of all mutexes:\n");
  i = find(idle);
  ASSERT_GE(i, 0);
  EXPECT_EQ(lines[i + 1], "    lockWord 0x00000000 mutexEventWordP 0x0\n");

  open = true;
  g.open = true;
  k.join();
  s.join();
  ASSERT_TRUE(eventually([&] { return byThread.lockWord.load() == 0; }));

  SharedSegmentValid = 0;
  lines = dumpLines([] { BaseMutexClass::dumpState(0); });
  SharedSegmentValid = 1;
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "  Shared segment invalid, mutexes not dumped\n");
}

TEST_F(ThMutexTest, ThreadStatisticsDump) {
  std::vector<std::string> lines = dumpLines([] { ThreadStats::dumpStats(); });
  std::vector<std::string> expect = {"Thread statistics:\n", "  Processor type i386 LINUX maxspin 100\n",
                                     "\n", "not compiled with PTHREAD_STATS\n"};
  EXPECT_EQ(lines, expect);
  EXPECT_STREQ(processorTypeName(6), "x86_64");
  EXPECT_STREQ(processorTypeName(9), "??");
  uint32_t spin = 7;
  SetSysdepMutexValues(nullptr, &spin);
  EXPECT_EQ(ArchInfo.maxspin, 7u);
  SetSysdepMutexValues(nullptr, nullptr);
  EXPECT_EQ(ArchInfo.maxspin, 1u);
  ArchInfo.maxspin = 100;
}

TEST(MutexNames, TableTexts) {
  EXPECT_STREQ(mutexNameText(0), "Unknown");
  EXPECT_STREQ(mutexNameText(10), "Mutex list");
  EXPECT_STREQ(mutexNameText(28), "");
  EXPECT_STREQ(mutexNameText(184), "TimeoutWatcherMutexvar");
  EXPECT_STREQ(mutexNameText(188), "Last mutex");
  EXPECT_STREQ(mutexNameText(189), "Unknown");
}

}  // namespace
