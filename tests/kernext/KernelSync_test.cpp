// The module's pool of wait events and its listing of waited-on condition
// variables, over the private instance and an attached shared one.

#include "kernext/KernelSync.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "tasking/sync/ThCond.h"
#include "tasking/sync/ThMutex.h"
#include "tests/support/Eventually.h"

namespace {

using namespace std::chrono_literals;

struct Waiter {
  explicit Waiter(ThCond* c) : c_(c), t_([this] {
      c_->mutex->acquire();
      while (!go_) c_->wait(0, "listed");
      c_->mutex->release();
    }) {}
  ~Waiter() {
    c_->mutex->acquire();
    go_ = true;
    c_->broadcast(E_OK);
    c_->mutex->release();
    t_.join();
  }
  ThCond* c_;
  bool go_ = false;
  std::thread t_;
};

TEST(KernelSync, ListingRunsOverTheBlocksOfEveryInstance) {
  KernelSynch::kxThreadInitOrTerm(0);
  KernelSynch::kxThreadInitOrTerm(2);
  void* out[SYNCH_EVENTS_PER_BLOCK];
  EXPECT_EQ(KernelSynch::kxGetCondWaiters(0, out, SYNCH_EVENTS_PER_BLOCK), -1);  // no block yet

  ThMutex m(MutexNameTest);
  ThCond c(&m, CondvarNameTest);
  {
    Waiter w(&c);
    ASSERT_TRUE(eventually([&] { return KernelSynch::condSleepers(&c) == 1; }));
    ASSERT_EQ(KernelSynch::kxGetCondWaiters(0, out, SYNCH_EVENTS_PER_BLOCK), 1);
    EXPECT_EQ(out[0], &c);
    EXPECT_EQ(KernelSynch::kxGetCondWaiters(1, out, SYNCH_EVENTS_PER_BLOCK), -1);
  }
  EXPECT_EQ(KernelSynch::kxGetCondWaiters(0, out, SYNCH_EVENTS_PER_BLOCK), 0);  // block kept, quiet

  // A shared instance's blocks come first.
  const int nBlocks = 2;
  void* mem = std::aligned_alloc(64, (synchRegionSize(nBlocks) + 63) / 64 * 64);
  KernelSynchRegion* r = KernelSynch::formatRegion(mem, nBlocks, true);
  alignas(64) static char objects[4096];
  KernelSynch::attachShared(r, reinterpret_cast<uintptr_t>(objects), sizeof objects);
  KernelSynch::enableMutexWaits();
  auto* sm = new (objects) ThMutex(MutexNameTest);
  auto* sc = new (objects + 256) ThCond(sm, CondvarNameSharedHashTab);
  {
    Waiter local(&c);
    Waiter shared(sc);
    ASSERT_TRUE(eventually([&] {
      return KernelSynch::condSleepers(&c) == 1 && KernelSynch::condSleepers(sc) == 1;
    }));
    ASSERT_EQ(KernelSynch::kxGetCondWaiters(0, out, SYNCH_EVENTS_PER_BLOCK), 1);
    EXPECT_EQ(out[0], sc);
    ASSERT_EQ(KernelSynch::kxGetCondWaiters(1, out, SYNCH_EVENTS_PER_BLOCK), 1);
    EXPECT_EQ(out[0], &c);
    EXPECT_EQ(KernelSynch::kxGetCondWaiters(2, out, SYNCH_EVENTS_PER_BLOCK), -1);
  }
  sc->~ThCond();
  sm->~ThMutex();
  KernelSynch::detachShared();
  std::free(mem);
}

// A signal's wake given under the condition's mutex waits for the mutex's
// release, so that the sleeper finds the mutex free instead of sleeping
// again on it (a broadcast wakes at once);
// with more such wakes than slots, or a thread queued on the mutex too, no
// wake is lost, and the lock word ends free with no waiter bit left over.
TEST(KernelSync, WakeUnderTheMutexIsGivenAtItsRelease) {
  KernelSynch::kxThreadInitOrTerm(0);
  struct Row {
    const char* what;
    int conds;
    bool broadcast;
    bool queuedAcquirer;
  } rows[] = {
      {"one signal", 1, false, false},
      {"one broadcast", 1, true, false},
      {"more wakes than slots", SYNCH_DEFERRED_SLOTS + 2, false, false},
      {"a thread queued on the mutex as well", 2, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ThMutex m(MutexNameTest);
    std::vector<std::unique_ptr<ThCond>> conds;
    for (int i = 0; i < row.conds; i++) conds.push_back(std::make_unique<ThCond>(&m, CondvarNameTest));
    std::atomic<bool> go{false};
    std::vector<std::thread> waiters;
    for (auto& c : conds)
      waiters.emplace_back([&m, &go, cp = c.get()] {
        m.acquire();
        while (!go.load()) cp->wait(0, "deferred");
        m.release();
      });
    for (auto& c : conds) ASSERT_TRUE(eventually([&] { return KernelSynch::condSleepers(c.get()) == 1; }));
    m.acquire();
    std::thread queued;
    if (row.queuedAcquirer) {
      queued = std::thread([&m] {
        m.acquire();
        m.release();
      });
      ASSERT_TRUE(eventually([&] { return KernelSynch::mutexSleepers(&m) == 1; }));
    }
    go = true;
    for (auto& c : conds) row.broadcast ? c->broadcast(E_OK) : c->signal();
    // A broadcast wakes at once; a signal's wake waits for the release.
    if (!row.broadcast) {
      EXPECT_TRUE(m.lockWord.load() & LOCK_WAITERS) << "the release goes through the module";
    }
    m.release();
    for (std::thread& t : waiters) t.join();
    if (queued.joinable()) queued.join();
    EXPECT_EQ(m.lockWord.load(), 0u);
    EXPECT_EQ(m.mutexEventWordP, nullptr);
  }
}

std::atomic<bool> HeldInHandler{false}, LetHandlerGo{false};
void holdInHandler(int) {
  HeldInHandler = true;
  while (!LetHandlerGo.load()) sched_yield();
}

// A sleeper that a broadcast woke still counts among the sleepers until it
// has left its wait, and a signal given meanwhile is for nobody: it must not
// stay behind as a wake that the next sleeper's signal then takes for its
// own. The first sleeper is held in a signal handler, out of its sleep but
// not yet gone, while the broadcast, the signal and the next sleeper come.
// A lost wake hangs the last join.
TEST(KernelSync, ASignalAfterABroadcastLeavesNoWakeForTheNextSleeper) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "the thread sanitizer runs a handler only once its thread leaves a library call: "
                  "the sleeper would hold the entry's lock in it";
#endif
  KernelSynch::kxThreadInitOrTerm(0);
  struct sigaction sa {}, old{};
  sa.sa_handler = holdInHandler;
  sigaction(SIGUSR2, &sa, &old);
  ThMutex m(MutexNameTest);
  ThCond c(&m, CondvarNameTest);
  bool firstGo = false, secondGo = false;  // under m
  std::thread first([&] {
    m.acquire();
    while (!firstGo) c.wait(0, "first");
    m.release();
  });
  waitUntil([&] { return KernelSynch::condSleepers(&c) == 1; });
  pthread_kill(first.native_handle(), SIGUSR2);
  waitUntil(HeldInHandler);
  m.acquire();
  firstGo = true;
  c.broadcast(E_OK);
  c.signal();
  m.release();
  std::thread second([&] {
    m.acquire();
    while (!secondGo) c.wait(0, "second");
    m.release();
  });
  waitUntil([&] { return KernelSynch::condSleepers(&c) == 2; });
  LetHandlerGo = true;
  first.join();
  m.acquire();
  secondGo = true;
  c.signal();
  m.release();
  second.join();
  sigaction(SIGUSR2, &old, nullptr);
}

// A release through the module touches the mutex no more once its word is
// free: from then on another thread may take it with one compare-and-swap,
// release it and free its memory (a batch of disk opens on its opener's
// stack is freed so), while the releasing thread is still in the module.
// The mutex has a page of its own, taken away the moment its word shows the
// release; only the releasing thread's faults count, the woken sleeper's
// give the page back. The release comes with a deferred wake, so it flushes
// a wake after its store, as a disk open's signal and release do.
std::atomic<pid_t> ReleaserTid{0};
std::atomic<int> ReleaserFaults{0};
char* GuardedPage = nullptr;
struct sigaction PriorSegv {};

void giveBackPage(int, siginfo_t* info, void*) {
  const char* a = static_cast<const char*>(info->si_addr);
  if (a < GuardedPage || a >= GuardedPage + 4096) {
    sigaction(SIGSEGV, &PriorSegv, nullptr);
    return;  // the fault comes again, to the prior handler
  }
  if (static_cast<pid_t>(syscall(SYS_gettid)) == ReleaserTid.load()) ReleaserFaults++;
  mprotect(GuardedPage, 4096, PROT_READ | PROT_WRITE);
}

TEST(KernelSync, AReleaseLeavesTheMutexAloneOnceItIsFree) {
  KernelSynch::kxThreadInitOrTerm(0);
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  GuardedPage = static_cast<char*>(page);
  struct sigaction sa {};
  sa.sa_sigaction = giveBackPage;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGSEGV, &sa, &PriorSegv);
  auto* m = new (page) ThMutex(MutexNameTest);
  ThCond c(m, CondvarNameTest);
  constexpr int Rounds = 200;
  for (int round = 0; round < Rounds; round++) {
    bool go = false;  // under m
    std::thread sleeper([&] {
      m->acquire();
      while (!go) c.wait(0, "woken by the release");
      m->release();
    });
    waitUntil([&] { return KernelSynch::condSleepers(&c) == 1; });
    std::atomic<uint32_t> held{0};
    std::atomic<bool> watching{false}, released{false};
    std::thread releaser([&] {
      ReleaserTid = static_cast<pid_t>(syscall(SYS_gettid));
      m->acquire();
      go = true;
      c.signal();
      held = m->lockWord.load();
      waitUntil(watching);
      m->release();
      released = true;
    });
    waitUntil([&] { return held.load() != 0; });
    watching = true;
    while (m->lockWord.load() == held.load()) {
    }
    mprotect(page, 4096, PROT_NONE);
    waitUntil(released);
    mprotect(page, 4096, PROT_READ | PROT_WRITE);
    releaser.join();
    sleeper.join();
    ASSERT_TRUE(held.load() & LOCK_WAITERS) << "the release went through the module";
  }
  EXPECT_EQ(ReleaserFaults.load(), 0) << "the releasing thread touched the mutex after freeing it";
  EXPECT_EQ(m->lockWord.load(), 0u);
  sigaction(SIGSEGV, &PriorSegv, nullptr);
  m->~ThMutex();
  munmap(page, 4096);
}

// A shared instance hands out no more blocks than it was made with; past
// them every object shares the overflow event, and still nothing is lost.
TEST(KernelSync, SharedPoolRunsDryIntoTheOverflowEvent) {
  void* mem = std::aligned_alloc(64, (synchRegionSize(0) + 63) / 64 * 64);
  KernelSynchRegion* r = KernelSynch::formatRegion(mem, 0, true);
  alignas(64) static char objects[4096];
  KernelSynch::attachShared(r, reinterpret_cast<uintptr_t>(objects), sizeof objects);
  KernelSynch::enableMutexWaits();
  auto* m = new (objects) ThMutex(MutexNameTest);
  auto* c = new (objects + 512) ThCond(m, CondvarNameTest);
  {
    Waiter w(c);
    ASSERT_TRUE(eventually([&] { return KernelSynch::condSleepers(c) == 1; }));
    m->acquire();
    EXPECT_TRUE(KernelSynch::isOverflowEvent(c->condvarEventWordP));
    m->release();
  }
  EXPECT_EQ(r->blocksInUse, 0);
  c->~ThCond();
  m->~ThMutex();
  KernelSynch::detachShared();
  std::free(mem);
}

// Whether a process's private instance starts with waits on is the
// process's matter: a daemon serves its own objects from the start, the
// module only once a daemon's thread system asks (op 3). Which side's thread
// touches the instance first must not decide it; each order runs in a fresh
// process, where the instance does not exist yet.
TEST(KernelSyncStart, PrivateInstanceStartsAsItsProcessSaysWhicheverThreadComesFirst) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    bool kernelProcess;
    bool kernelThreadFirst;
    bool disabled;
  } cases[] = {
      {"daemon, a kernel-marked thread first", false, true, false},
      {"daemon, a daemon thread first", false, false, false},
      {"module, a daemon-marked thread first", true, false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          setKernelProcess(c.kernelProcess);
          static ThMutex m(MutexNameTest);
          std::thread first([&] {
            setKernelThread(c.kernelThreadFirst);
            KernelSynch::waitsDisabled(&m);
          });
          first.join();
          bool seen = false;
          std::thread other([&] {
            setKernelThread(!c.kernelThreadFirst);
            seen = KernelSynch::waitsDisabled(&m);
          });
          other.join();
          _exit(seen == c.disabled && KernelSynch::waitsDisabled(&m) == c.disabled ? 0 : 1);
        },
        testing::ExitedWithCode(0), "")
        << c.what;
  }
}

// A kernel wait that ends with 307 leaves no count behind: the counter is a
// 16-bit word that every signal and broadcast reads.
TEST(KernelSyncStart, DyingKernelWaitUndoesItsCount) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setKernelProcess(true);  // waits stay off until a daemon starts its threads
        ThMutex m(MutexNameTest);
        ThCond c(&m, CondvarNameTest);
        int bad = 0;
        for (int i = 0; i < 3; i++) {
          if (m.kAcquire() != E_OK) bad++;
          if (c.kWait(0, "dying wait") != E_DAEMON_DEATH) bad++;
          if (c.waitCount != 0) bad++;
        }
        _exit(bad);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
