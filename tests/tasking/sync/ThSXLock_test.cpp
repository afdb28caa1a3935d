/*
 * Exercises the lock's shared, weak exclusive and exclusive modes, with the test thread holding a
 * lock while a side thread asks for it. Helper functions pair every mode with its release, and a
 * table of held and requested modes runs through them. A blocked request is recognised by the
 * number of sleepers on the lock's condition variable, and a finished round by a share count and
 * holder fields back at zero. The remaining tests cover the upgrade, the exclusive try that does
 * not wait, and the dump of held locks, whose holders can be kernel threads.
 */
#include "tasking/sync/ThSXLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "classes/basic/DumpOutput.h"
#include "kernext/KernelSync.h"
#include "platform/cxi/cxiKernel.h"
#include "tasking/threads/Thread.h"
#include "tests/support/SyncFixture.h"
#include "tests/support/Eventually.h"

namespace {

using namespace synctest;

enum Mode { Shared, WeakExcl, Exclusive, Upgrade };

void take(ThSXLock& l, Mode m) {
  switch (m) {
    case Shared: l.acquireShared(); break;
    case WeakExcl: l.acquireWeakExcl(); break;
    case Exclusive: l.acquireExclusive(); break;
    // The upgrade needs a share to start from. Against an exclusive holder the request therefore
    // sleeps already in acquireShared, while against a weak exclusive holder it gets its share and
    // sleeps in the upgrade.
    case Upgrade: l.acquireShared(); l.upgradeToWeakExcl(); break;
  }
}

void give(ThSXLock& l, Mode m) {
  switch (m) {
    case Shared: l.releaseShared(); break;
    // An upgraded hold is given back as a weak exclusive one, because the upgrade has already used
    // up the share.
    case WeakExcl:
    case Upgrade: l.releaseWeakExcl(); break;
    case Exclusive: l.releaseExclusive(); break;
  }
}

class ThSXLockTest : public testing::Test {
 protected:
  void SetUp() override { syncTestSetUp(); }
};

// Which requests wait behind which holder.
TEST_F(ThSXLockTest, CompatibilityOfTheModes) {
  struct Case {
    Mode held;
    Mode request;
    bool waits;
  } cases[] = {
      {Shared, Shared, false},       {Shared, WeakExcl, false},    {Shared, Exclusive, true},
      {WeakExcl, Shared, false},     {WeakExcl, WeakExcl, true},   {WeakExcl, Exclusive, true},
      {Exclusive, Shared, true},     {Exclusive, WeakExcl, true},  {Exclusive, Exclusive, true},
      {WeakExcl, Upgrade, true},     {Exclusive, Upgrade, true},   {Shared, Upgrade, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "held " << c.held << " request " << c.request);
    ThSXLock l(MutexNameTest, CondvarNameTest);
    take(l, c.held);
    std::atomic<bool> got{false};
    SideThread t(false, [&] {
      take(l, c.request);
      got = true;
      give(l, c.request);
    });
    if (c.waits) {
      // Waiting for the sleeper first gives the check of got its meaning: a false flag alone could
      // just mean that the side thread has not run yet.
      ASSERT_TRUE(eventually([&] { return condSleepers(l.cond) == 1; }));
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(eventually([&] { return got.load(); }));
    }
    // This must come before the join, since a waiting side thread can finish only once the held
    // mode is gone.
    give(l, c.held);
    t.join();
    EXPECT_TRUE(got);
    // With Shared held and Upgrade requested, shareCount goes 1, 2, then 1 as the upgrade sets
    // weakExclHolder, and the two releases bring both fields to 0.
    EXPECT_EQ(l.shareCount, 0);
    EXPECT_EQ(l.weakExclHolder, 0u);
    EXPECT_EQ(l.exclHolder, 0u);
  }
}

TEST_F(ThSXLockTest, ExclusiveWaitsForWeakAndThreeShared) {
  ThSXLock l(MutexNameTest, CondvarNameTest);
  l.acquireWeakExcl();
  // Shares are granted beside a weak exclusive hold, even to the same thread, and the weak hold is
  // not counted among them.
  for (int i = 0; i < 3; i++) l.acquireShared();
  EXPECT_EQ(l.shareCount, 3);
  std::atomic<bool> got{false};
  SideThread t(true, [&] {
    l.acquireExclusive();
    got = true;
  });
  ASSERT_TRUE(eventually([&] { return condSleepers(l.cond) == 1; }));
  // Of four holds three go here, leaving shareCount at 1, which is enough to keep the exclusive
  // request waiting.
  l.releaseWeakExcl();
  l.releaseShared();
  l.releaseShared();
  // Each release may wake the waiter, which finds a holder left and sleeps
  // again.
  ASSERT_TRUE(eventually([&] { return condSleepers(l.cond) == 1; }));
  EXPECT_FALSE(got);
  l.releaseShared();  // the last one wakes it
  t.join();
  EXPECT_TRUE(got);
  // The side thread ended without releasing, so its id is still recorded here and this thread
  // gives the lock back for it.
  EXPECT_NE(l.exclHolder, 0u);
  EXPECT_LE(l.exclHolder, 32767u);  // a kernel holder records its thread id
  l.releaseExclusive();
}

TEST_F(ThSXLockTest, UpgradeByOneOfTwoSharedHolders) {
  ThSXLock l(MutexNameTest, CondvarNameTest);
  l.acquireShared();
  l.acquireShared();
  // The upgrade turns one share into the weak hold, taking shareCount from 2 to 1. It must not
  // wait for the other share, which belongs to this same thread.
  l.upgradeToWeakExcl();
  EXPECT_EQ(l.shareCount, 1);
  EXPECT_EQ(l.weakExclHolder, sxHolderValue());
  EXPECT_EQ(l.tryExclusive(), 0);
  l.releaseShared();
  l.releaseWeakExcl();
  EXPECT_EQ(l.tryExclusive(), 1);
  l.releaseExclusive();
}

TEST_F(ThSXLockTest, TryExclusive) {
  ThSXLock l(MutexNameTest, CondvarNameTest);
  l.acquireShared();
  EXPECT_EQ(l.tryExclusive(), 0);
  l.releaseShared();
  EXPECT_EQ(l.tryExclusive(), 1);
  // The try is not recursive: even the thread that holds the lock gets 0.
  EXPECT_EQ(l.tryExclusive(), 0);
  l.releaseExclusive();
}

// Keeps a weak exclusive hold alive in another thread: held reports that the lock is taken, and
// setting open lets the thread release it.
struct WeakHolder {
  ThSXLock* l;
  std::atomic<bool> held{false};
  std::atomic<bool> open{false};
  static void body(void* p) {
    auto* w = static_cast<WeakHolder*>(p);
    w->l->acquireWeakExcl();
    w->held = true;
    waitUntil(w->open);
    w->l->releaseWeakExcl();
  }
};

TEST_F(ThSXLockTest, DumpShowsHeldLocksOnly) {
  ThSXLock idle(MutexNameTest, CondvarNameTest);
  ThSXLock l(MutexNameTest, CondvarNameTest);
  EXPECT_EQ(ThSXLock::listHeadP, &l);  // new locks enter at the head
  l.acquireShared();
  l.acquireShared();
  Thread::changeThreadPoolSize(ThPoolDaemonStartup, 8);
  WeakHolder w{&l};
  Thread* t = newThread(ThNameDaemonStartup, WeakHolder::body, &w, ThPoolNone);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(eventually([&] { return w.held.load(); }));
  ThSXLock k(MutexNameTest, CondvarNameTest);
  // The thread ends while still holding k, so the dump has a kernel holder to name.
  SideThread kt(true, [&] { EXPECT_EQ(k.tryExclusive(), 1); });
  kt.join();

  std::vector<std::string> lines = dumpLines([] { ThSXLock::dumpState(); });
  std::string text;
  // Joined into one string because each expected block spans several lines.
  for (const std::string& s : lines) text += s;
  char b[1024];
  snprintf(b, sizeof b,
           "  ThSXLock at 0x%lX:\n    mutex 'Test mutex' at 0x%lX\n    condvar 'test condvar' at 0x%lX\n"
           "    held by 2 threads in share mode\n"
           "    held by 'Daemon startup' at 0x%lX in weak exclusive mode\n",
           (unsigned long)&l, (unsigned long)&l.mutex, (unsigned long)&l.cond, (unsigned long)t);
  EXPECT_NE(text.find(b), std::string::npos) << text;
  snprintf(b, sizeof b,
           "  ThSXLock at 0x%lX:\n    mutex 'Test mutex' at 0x%lX\n    condvar 'test condvar' at 0x%lX\n"
           "    held by 0 threads in share mode\n  held by kernel thread %d in exclusive mode\n",
           (unsigned long)&k, (unsigned long)&k.mutex, (unsigned long)&k.cond, (int)k.exclHolder);
  EXPECT_NE(text.find(b), std::string::npos) << text;
  // The idle lock has no holder, so not even its heading line may appear.
  snprintf(b, sizeof b, "  ThSXLock at 0x%lX:\n", (unsigned long)&idle);
  EXPECT_EQ(text.find(b), std::string::npos);
  EXPECT_EQ(lines[1], "Dump of all ThSXLock objects that are held:\n");

  w.open = true;
  // Both l and w live in this stack frame, so the test must not go on to return while the other
  // thread still holds the lock.
  ASSERT_TRUE(eventually([&] {
    ThMutexHolder h(&l.mutex);
    return l.weakExclHolder == 0;
  }));
  l.releaseShared();
  l.releaseShared();
  k.releaseExclusive();
}

// A kernel holder is named by the thread id of the call it serves
// (cxiGetThreadId), also above 32767, where pid_max allows it: in the lock,
// in the mutex's owner value and in the dumps.
TEST_F(ThSXLockTest, KernelHolderIsTheThreadIdOfTheCallItServes) {
  constexpr uint32_t CallerTid = 40000;
  // Module code served by this build names its callers as the module does.
  synchKernelThreadIdHook = cxiGetThreadId;
  ThSXLock k(MutexNameTest, CondvarNameTest);
  ThMutex m(MutexNameTest);
  SideThread kt(true, [&] {
    CxiCaller call;
    call.tid = CallerTid;
    // While this record is set, cxiGetThreadId answers 40000 for the thread. It is a local of the
    // lambda, so it is unset before the lambda ends.
    cxiSetCaller(&call);
    EXPECT_EQ(k.tryExclusive(), 1);
    EXPECT_EQ(m.kAcquire(), E_OK);
    cxiSetCaller(nullptr);
  });
  kt.join();
  EXPECT_EQ(k.exclHolder, CallerTid);
  // The side thread left m locked, so the word still describes its owner: the bits under
  // LOCK_MARK_MASK convert back to 40000, and LOCK_KERNEL marks a kernel owner.
  const uint32_t w = m.lockWord.load();
  int tid = 0;
  EXPECT_EQ(KernelSynch::kxStackAddrToThreadID(w & LOCK_MARK_MASK, &tid), E_OK);
  EXPECT_EQ(tid, static_cast<int>(CallerTid));
  EXPECT_NE(w & LOCK_KERNEL, 0u);

  std::string text;
  for (const std::string& line : dumpLines([] { ThSXLock::dumpState(); })) text += line;
  EXPECT_NE(text.find("held by kernel thread 40000 in exclusive mode\n"), std::string::npos) << text;
  m.release();
  k.releaseExclusive();
  synchKernelThreadIdHook = nullptr;
}

}  // namespace
