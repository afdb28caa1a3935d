// The serving side in this process: the module loaded here, the device served
// on a socket of the test's own, the caller another thread of the test.

#include "platform/cxi/cxiDevServer.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "classes/basic/SysPaths.h"
#include "kernext/kxIoctl.h"
#include "kernext/vlexModule.h"
#include "platform/cxi/cxiDevice.h"
#include "platform/cxi/cxiKernel.h"
#include "tasking/linux/kxCalls.h"
#include "tests/platform/cxi/RawDevice.h"
#include "tests/support/Eventually.h"
#include "tests/support/ScratchDir.h"

namespace {

cxiBlockingMutex_t sleepMutex;
cxiWaitEvent_t sleepEvent;
std::atomic<int> sleepers{0};
std::atomic<int> sleepsEnded{0};  // of sleepOnEvent, however they ended

// A call that sleeps on a wait event until woken or interrupted.
int sleepOnEvent(const DevArgBlock&) {
  cxiBlockingMutexAcquire(&sleepMutex);
  sleepers++;
  int rc = cxiWaitEventWait(&sleepEvent, &sleepMutex, CXI_WAIT_INTERRUPTIBLE);
  sleepers--;
  cxiBlockingMutexRelease(&sleepMutex);
  sleepsEnded++;
  return rc;
}

// A call that sleeps its own way, as other kernel code does.
int sleepInPoll(const DevArgBlock&) {
  sleepers++;
  int rc = poll(nullptr, 0, 10000);
  sleepers--;
  return rc < 0 && errno == EINTR && cxiSigPending() ? E_INTR : 0;
}

void onSignal(int) {}

class DevServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir("devserver");
    mkdir((*dir_ / "dev").c_str(), 0755);
    setSysRoot(dir_->path());
    cxiBlockingMutexInit(&sleepMutex, 0);
    cxiWaitEventInit(&sleepEvent);
    kext::kxLinkFacilities();
    ASSERT_EQ(kext::init_module(), 0);
    ASSERT_EQ(kext::kxSetCase(37, "sleepOnEvent", sleepOnEvent), E_OK);
    ASSERT_EQ(kext::kxSetCase(70, "sleepInPoll", sleepInPoll), E_OK);
    server_ = new DevServer;
    ASSERT_EQ(server_->start(sysPaths().device), E_OK);
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR2, &sa, nullptr);
  }
  static void TearDownTestSuite() {
    server_->stop();  // the object outlives its serving threads
    kext::cleanup_module();
    setSysRoot("");
    delete dir_;
  }
  // Calls op on a thread of its own and signals that thread until it returns.
  int callAndInterrupt(unsigned op) {
    std::atomic<int> rc{-100};
    std::atomic<bool> done{false};
    std::thread caller([&] {
      if (cxiDevOpen() < 0) return;
      DevArgBlock b{};
      rc = cxiDevCallBlock(op, b);
      done = true;
    });
    waitUntil([&] { return sleepers.load() != 0 || rc.load() != -100; });
    for (int i = 0; i < 500 && !done.load(); i++) {
      pthread_kill(caller.native_handle(), SIGUSR2);
      usleep(2000);
    }
    caller.join();
    return rc.load();
  }
  static ScratchDir* dir_;
  static DevServer* server_;
};
ScratchDir* DevServerTest::dir_ = nullptr;
DevServer* DevServerTest::server_ = nullptr;

TEST_F(DevServerTest, InterruptFrameEndsTheCallersWaitWith4) {
  EXPECT_EQ(callAndInterrupt(37), E_INTR);
  EXPECT_FALSE(cxiWaitEventHasWaiters(&sleepEvent));
}

TEST_F(DevServerTest, InterruptReachesSleepsOutsideTheLayersWaits) {
  EXPECT_EQ(callAndInterrupt(70), E_INTR);
}

TEST_F(DevServerTest, NextCallIsNotInterruptedByAnOldSignal) {
  ASSERT_EQ(callAndInterrupt(37), E_INTR);
  ASSERT_GE(cxiDevOpen(), 0);
  std::atomic<int> rc{-100};
  std::thread caller([&] {
    DevArgBlock b{};
    rc = cxiDevCallBlock(37, b);
  });
  waitUntil([] { return sleepers.load() != 0; });
  // The sleeper counts itself before its wait lets the mutex go: once the
  // mutex is free again it waits on the event.
  cxiBlockingMutexAcquire(&sleepMutex);
  cxiBlockingMutexRelease(&sleepMutex);
  EXPECT_EQ(rc.load(), -100);  // asleep, not ended by the old signal
  EXPECT_TRUE(cxiWaitEventHasWaiters(&sleepEvent));
  cxiWaitEventBroadcastRC(&sleepEvent, 0);
  caller.join();
  EXPECT_EQ(rc.load(), 0);
}

// What a caller's connection may carry ahead of a sleeping call's own
// interrupt. An interrupt of the call before is left there when the serving
// thread took its next request from the call page, not from the socket.
TEST_F(DevServerTest, ACallsOwnInterruptIsReadWhateverCameAheadOfIt) {
  struct Case {
    const char* what;
    uint32_t kind;     // of the frame ahead of the interrupt; 0: none
    uint32_t seqBack;  // whose call it names: so many calls back
    bool ends;         // the frame ends the connection, and the call with it
  };
  const Case cases[] = {
      {"nothing", 0, 0, false},
      {"an interrupt of the call before", DEV_INTERRUPT, 1, false},
      {"a late doorbell", DEV_DOORBELL, 0, false},
      {"a frame with no place in a call", DEV_CALL, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawDevice dev(sysPaths().device);
    ASSERT_TRUE(dev.call(KX_NO_OP, 0).replied);
    const int ended = sleepsEnded.load();
    ASSERT_TRUE(dev.sendCall(37, DevArgBlock{}));
    const uint32_t seq = dev.seq();
    if (c.kind != 0) {
      const DevInterrupt ahead{c.kind, seq - c.seqBack};
      ASSERT_EQ(send(dev.fd(), &ahead, sizeof ahead, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof ahead));
    }
    // A call that ends with its connection may end before it sleeps.
    if (!c.ends) waitUntil([] { return sleepers.load() != 0; });
    const DevInterrupt own{DEV_INTERRUPT, seq};
    send(dev.fd(), &own, sizeof own, MSG_NOSIGNAL);
    if (c.ends) {
      waitUntil([&] { return sleepsEnded.load() != ended; });
      EXPECT_FALSE(dev.takeReply());
    } else {
      int rc = 0;
      ASSERT_TRUE(dev.takeReply(&rc));
      EXPECT_EQ(rc, E_INTR);
    }
    EXPECT_FALSE(cxiWaitEventHasWaiters(&sleepEvent));
  }
}

}  // namespace
