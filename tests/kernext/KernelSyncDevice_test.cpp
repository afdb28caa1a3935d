// Daemon threads on mutexes and condition variables in a shared region of a
// real vlexkernel, with no wait records of their own: every contended step
// goes through the device, and the module keeps the sleepers.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <new>
#include <string>
#include <thread>

#include "classes/basic/DumpOutput.h"
#include "classes/basic/SysPaths.h"
#include "tests/support/VlexKernelProcess.h"
#include "platform/cxi/cxiKernel.h"
#include "tasking/sync/ThCond.h"
#include "tasking/sync/ThMutex.h"
#include "tasking/linux/kxCalls.h"
#include "tests/support/Eventually.h"

namespace {

using namespace std::chrono_literals;

struct Objects {
  ThMutex m{MutexNameTest};
  ThCond c{&m, CondvarNameTest};
  int turn;
};

class KernelSyncDevice : public VlexKernelSuite {
 protected:
  void SetUp() override {
    VlexKernelSuite::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(kxRegisterVLEXDaemon(getpid()), 0);
    ASSERT_EQ(kxThreadInitOrTerm(0), 0);
    seg_ = {nullptr, 64, -1, 0};
    char* room = registerTestSegment(&seg_);
    ASSERT_NE(room, nullptr);
    o_ = new (room) Objects();
    ASSERT_TRUE(synchViaDevice(&o_->m));
  }
  void TearDown() override {
    kxThreadInitOrTerm(1);
    kxRegisterVLEXSeg(0);
    kxRegisterVLEXDaemon(-2);
    kxFreeAllSharedMemory();
  }

  cxiMemoryMapping_t seg_{};
  Objects* o_ = nullptr;
};

TEST_F(KernelSyncDevice, ContendedMutexSleepsInTheModule) {
  ThMutex& m = o_->m;
  m.acquire();
  std::atomic<bool> got{false};
  std::thread t([&] {
    m.acquire();
    got = true;
    m.release();
  });
  // The module flags the sleeper and gives the mutex its wait event.
  ASSERT_TRUE(eventually([&] { return (m.lockWord.load() & LOCK_WAITERS) && m.mutexEventWordP; }));
  EXPECT_FALSE(got);
  m.release();
  t.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(m.lockWord.load(), 0u);
  EXPECT_EQ(m.mutexEventWordP, nullptr);
}

TEST_F(KernelSyncDevice, HandOffsAndBroadcastsThroughTheDevice) {
  Objects* o = o_;
  o->turn = 0;
  constexpr int Rounds = 200;
  std::thread partner([o] {
    o->m.acquire();
    for (int i = 0; i < Rounds; i++) {
      while (o->turn != 1) o->c.wait(0, "partner");
      o->turn = 0;
      o->c.signal();
    }
    o->m.release();
  });
  o->m.acquire();
  for (int i = 0; i < Rounds; i++) {
    o->turn = 1;
    o->c.signal();
    while (o->turn != 0) o->c.wait(0, "test");
  }
  o->m.release();
  partner.join();

  std::atomic<Errno> rc{-1};
  std::thread w([&] {
    o->m.acquire();
    rc = o->c.wait(0, "until broadcast");
    o->m.release();
  });
  ASSERT_TRUE(eventually([&] {
    ThMutexHolder h(&o->m);
    return o->c.waitCount == 1 && o->c.condvarEventWordP != nullptr;
  }));

  // The listing comes from the module, and names the condition variable.
  FILE* f = tmpfile();
  o->m.acquire();
  setThreadDumpStream(f);
  ThCond::dumpState();
  setThreadDumpStream(nullptr);
  o->m.release();
  rewind(f);
  std::string text;
  char buf[256];
  while (fgets(buf, sizeof buf, f)) text += buf;
  fclose(f);
  char expect[128];
  snprintf(expect, sizeof expect, "  'test condvar' at 0x%lX (0x%lX)\n", (unsigned long)&o->c,
           (unsigned long)&o->c);
  EXPECT_NE(text.find(expect), std::string::npos) << text;
  EXPECT_NE(text.find("event block 0 (1 waiters)\n"), std::string::npos) << text;

  o->m.acquire();
  o->c.broadcast(E_TIMEDOUT);
  o->m.release();
  w.join();
  EXPECT_EQ(rc, E_TIMEDOUT);
}

// A condition's wake through the device is posted: the signalling thread
// goes on without the module's answer, and the wake is given all the same,
// also when that thread's connection ends right after it (as the thread
// does) or when it posts twice before its next call.
TEST_F(KernelSyncDevice, PostedWakesAreGivenEvenWhenTheirThreadEndsAtOnce) {
  Objects* o = o_;
  for (int posts : {1, 2}) {
    SCOPED_TRACE(posts);
    std::atomic<int> woken{0};
    o->turn = 0;
    std::thread w([&] {
      o->m.acquire();
      while (o->turn == 0) o->c.wait(0, "until posted");
      woken++;
      o->m.release();
    });
    ASSERT_TRUE(eventually([&] {
      ThMutexHolder h(&o->m);
      return o->c.condvarEventWordP != nullptr && o->c.waitCount == 1;
    }));
    std::thread signaller([&] {
      ThMutexHolder h(&o->m);
      o->turn = 1;
      for (int i = 0; i < posts; i++) o->c.signal();
    });
    signaller.join();  // its connection closes with it
    w.join();
    EXPECT_EQ(woken.load(), 1);
  }
  EXPECT_EQ(o->m.lockWord.load(), 0u);
}

void onSigusr2(int) {}

// A signal to a daemon thread asleep in the module ends its wait: the device
// carries it across as an interrupt, and the wait comes back as a spurious
// wake-up with the mutex held.
TEST_F(KernelSyncDevice, SignalledWaitReturns) {
  struct sigaction sa {};
  sa.sa_handler = onSigusr2;
  sigaction(SIGUSR2, &sa, nullptr);
  Objects* o = o_;
  std::atomic<Errno> rc{-1};
  std::atomic<bool> held{false};
  std::atomic<pthread_t> who{};
  std::thread w([&] {
    who = pthread_self();
    o->m.acquire();
    rc = o->c.wait(0, "until a signal");
    held = o->m.isHeld();
    o->m.release();
  });
  ASSERT_TRUE(eventually([&] {
    ThMutexHolder h(&o->m);
    return o->c.condvarEventWordP != nullptr;
  }));
  // A signal that lands just before the sleep finds nothing to interrupt.
  while (rc.load() == -1) {
    pthread_kill(who, SIGUSR2);
    std::this_thread::sleep_for(2ms);
  }
  w.join();
  EXPECT_EQ(rc, E_OK);
  EXPECT_TRUE(held);
  signal(SIGUSR2, SIG_DFL);
}

// The module follows only what lies in the shared window: an address in the
// caller's private memory is refused, never touched.
TEST_F(KernelSyncDevice, PrivateAddressesAreRefused) {
  ThMutex mine(MutexNameTest);
  EXPECT_EQ(kxAcquireMutex(&mine, daemonOwnerMark()), E_FAULT);
  EXPECT_EQ(kxReleaseMutex(&mine), E_FAULT);
  ThCond cv(&mine, CondvarNameTest);
  EXPECT_EQ(kxWaitCondvar(&cv), E_FAULT);
  void* owners[63];
  EXPECT_EQ(kxGetCondWaiters(1000, owners), -1);
  EXPECT_TRUE(kernel_->running());
}

TEST_F(KernelSyncDevice, OtherUsersAreRefused) {
  Objects* o = o_;
  const auto rc = callsAsUser<4>(65534, [o] {
    void* owners[63];
    return std::array<int, 4>{kxAcquireMutex(&o->m, 4), kxReleaseMutex(&o->m), kxThreadInitOrTerm(1),
                              kxGetCondWaiters(0, owners)};
  });
  EXPECT_EQ(rc[0], E_PERM);
  EXPECT_EQ(rc[1], E_PERM);
  EXPECT_EQ(rc[2], E_PERM);
  EXPECT_EQ(rc[3], -1);
  EXPECT_EQ(o->m.lockWord.load(), 0u);
}

}  // namespace
