// Kernel-side waits and kernel threads of the portability layer, in process.

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cxi/cxiKernel.h"
#include "tests/support/Eventually.h"

namespace {

struct Sleeper {
  cxiBlockingMutex_t mutex;
  cxiWaitEvent_t event;
  Sleeper() {
    cxiBlockingMutexInit(&mutex, 0);
    cxiWaitEventInit(&event);
  }
  ~Sleeper() { cxiBlockingMutexTerm(&mutex); }
  void waitForSleeper() {
    waitUntil([&] { return cxiWaitEventHasWaiters(&event); });
  }
};

// The serving side of a call: a connection whose far end is the "caller".
struct FakeCall {
  int fds[2];
  CxiCaller caller;
  FakeCall() {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    caller.pid = getpid();
    caller.connFd = fds[0];
    caller.seq = 9;
  }
  ~FakeCall() {
    close(fds[0]);
    close(fds[1]);
  }
  void interrupt(uint32_t seq) {
    DevInterrupt f{DEV_INTERRUPT, seq};
    EXPECT_EQ(send(fds[1], &f, sizeof f, 0), static_cast<ssize_t>(sizeof f));
  }
};

// Bytes the serving side has not read yet.
int unread(int fd) {
  int n = 0;
  return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

int waitAs(FakeCall* call, Sleeper& s, int flags) {
  cxiSetCaller(call ? &call->caller : nullptr);
  cxiBlockingMutexAcquire(&s.mutex);
  int rc = cxiWaitEventWait(&s.event, &s.mutex, flags);
  EXPECT_TRUE(cxiBlockingMutexHeldByCaller(&s.mutex));
  cxiBlockingMutexRelease(&s.mutex);
  cxiSetCaller(nullptr);
  return rc;
}

TEST(CxiWait, InterruptFrameEndsAnInterruptibleWaitWith4) {
  Sleeper s;
  FakeCall call;
  int rc = -1;
  std::thread t([&] { rc = waitAs(&call, s, CXI_WAIT_INTERRUPTIBLE); });
  s.waitForSleeper();
  call.interrupt(8);  // an earlier call's interrupt changes nothing
  ASSERT_TRUE(eventually([&] { return unread(call.fds[0]) == 0; }));
  EXPECT_TRUE(cxiWaitEventHasWaiters(&s.event));
  call.interrupt(9);
  t.join();
  EXPECT_EQ(rc, E_INTR);
  EXPECT_FALSE(cxiWaitEventHasWaiters(&s.event));
}

TEST(CxiWait, CallerGoneEndsAnInterruptibleWait) {
  Sleeper s;
  FakeCall call;
  int rc = -1;
  std::thread t([&] { rc = waitAs(&call, s, CXI_WAIT_INTERRUPTIBLE); });
  s.waitForSleeper();
  shutdown(call.fds[1], SHUT_RDWR);
  t.join();
  EXPECT_EQ(rc, E_INTR);
}

TEST(CxiWait, UninterruptibleWaitIgnoresTheFrameAndTakesTheWakersCode) {
  Sleeper s;
  FakeCall call;
  int rc = -1;
  std::thread t([&] { rc = waitAs(&call, s, 0); });
  s.waitForSleeper();
  call.interrupt(9);
  ASSERT_TRUE(cxiWaitEventHasWaiters(&s.event));
  cxiWaitEventBroadcastRC(&s.event, E_DAEMON_DEATH);
  t.join();
  EXPECT_EQ(rc, E_DAEMON_DEATH);
}

TEST(CxiWait, SignalWakesOneSleeperInOrder) {
  Sleeper s;
  std::atomic<int> woken{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; i++)
    ts.emplace_back([&] {
      EXPECT_EQ(waitAs(nullptr, s, 0), 0);
      woken++;
    });
  auto sleepers = [&] {
    int n = 0;
    cxiBlockingMutexAcquire(&s.mutex);
    for (cxiWaitElement_t* e = s.event.head; e; e = *reinterpret_cast<cxiWaitElement_t**>(e)) n++;
    cxiBlockingMutexRelease(&s.mutex);
    return n;
  };
  waitUntil([&] { return sleepers() == 3; });
  cxiWaitEventSignal(&s.event);
  waitUntil([&] { return woken.load() >= 1; });
  // One woken, taken off the list; the others still sleep.
  EXPECT_EQ(sleepers(), 2);
  EXPECT_EQ(woken.load(), 1);
  cxiWaitEventBroadcast(&s.event);
  for (std::thread& t : ts) t.join();
  EXPECT_EQ(woken.load(), 3);
}

std::atomic<bool> release{false};
std::atomic<int> finished{0};

void holdUntilReleased(void*) {
  waitUntil([] { return release.load(); });
  finished++;
}

TEST(CxiKProc, KernelThreadIdsAreSmallAndDistinct) {
  std::set<int> ids;
  for (int i = 0; i < 64; i++) {
    int id = cxiStartKProc("kproc-test", holdUntilReleased, nullptr);
    ASSERT_GT(id, 0);
    EXPECT_LE(id, static_cast<int>(CXI_MAX_KTID));
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 64u);
  release = true;
  waitUntil([] { return finished.load() >= 64; });
}

}  // namespace
