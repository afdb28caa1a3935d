// Sends that fail for lack of kernel buffers. The program puts its own send
// and sendmsg in front of the C library's, failing a scripted number of calls
// on one descriptor, and replaces the delay's sleep so that no time passes.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "tasking/threads/Thread.h"

namespace {

// No real descriptor is -1, so with this value every call goes through to the C library.
std::atomic<int> failFd{-1};
std::atomic<int> failuresLeft{0};
std::atomic<int> failErrno{ENOBUFS};
std::atomic<int> sleeps{0};
std::atomic<bool> shortSleeps{true};
HiResTime fakeNow(1000, 0);  // only the calling thread delays

// Uses up one scripted failure if the call is on the chosen descriptor, and leaves errno as a
// failing system call would. Other descriptors are not affected.
bool failThisCall(int fd) {
  if (fd != failFd.load() || failuresLeft.load() <= 0) return false;
  failuresLeft--;
  errno = failErrno.load();
  return true;
}

}  // namespace

extern "C" ssize_t send(int fd, const void* buf, size_t n, int flags) {
  using Fn = ssize_t (*)(int, const void*, size_t, int);
  // RTLD_NEXT finds the definition after this one; calling send by name would come straight back
  // here. The lookup is done once, on the first call.
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "send"));
  if (failThisCall(fd)) return -1;
  return real(fd, buf, n, flags);
}

extern "C" ssize_t sendmsg(int fd, const msghdr* m, int flags) {
  using Fn = ssize_t (*)(int, const msghdr*, int);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "sendmsg"));
  if (failThisCall(fd)) return -1;
  return real(fd, m, flags);
}

namespace {

class SocketIORetryTest : public testing::Test {
 protected:
  void SetUp() override {
    char top;
    Thread::registerStack(&top, ThreadStackSize, TH.mainP);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    oldSleep = Thread::delaySleeper;
    oldClock = Thread::delayClock;
    Thread::delaySleeper = [](const HiResTime& d) {
      // The flag only ever goes to false, so one delay other than half a millisecond is remembered
      // among thousands.
      if (d.seconds != 0 || d.nanoseconds != 500000) shortSleeps = false;
      sleeps++;
      // The fake clock moves by exactly the time slept, so the two hooks agree.
      fakeNow = fakeNow + d;
    };
    Thread::delayClock = [](HiResTime* t) {
      *t = fakeNow;
      return 0;
    };
    sleeps = 0;
    shortSleeps = true;
    failFd = fds[0];
  }
  void TearDown() override {
    // The hooks are static, and the descriptor number may be reused after the close, so neither
    // may stay set for a later test.
    failFd = -1;
    failuresLeft = 0;
    Thread::delaySleeper = oldSleep;
    Thread::delayClock = oldClock;
    close(fds[0]);
    close(fds[1]);
  }
  int fds[2];
  void (*oldSleep)(const HiResTime&);
  int (*oldClock)(HiResTime*);
};

TEST_F(SocketIORetryTest, BufferShortagesAreRetriedUpTo10000TimesInARow) {
  struct Case {
    int err;
    int failures;
    bool succeeds;
  };
  const Case cases[] = {
      {ENOBUFS, 3, true},
      {ENOMEM, 10000, true},
      {ENOBUFS, 10001, false},
  };
  char data[64] = "payload";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failures);
    for (bool vector : {false, true}) {
      failErrno = c.err;
      failuresLeft = c.failures;
      sleeps = 0;
      int retries = 0;
      // 10000 delays of half a millisecond make 5 seconds on the fake clock, yet a call with this
      // 1 second timeout must still succeed.
      HiResTime t(1, 0);
      int rc;
      if (vector) {
        iovec iov[2] = {{data, 32}, {data + 32, 32}};
        Errno e = Thread::writev(fds[0], iov, 2, &retries, &t);
        // writev returns the error code itself, while write returns -1 and sets errno; both are
        // brought to one form for the checks below.
        rc = e == E_OK ? 64 : -1;
        EXPECT_EQ(e, c.succeeds ? E_OK : c.err);
      } else {
        errno = 0;
        rc = Thread::write(fds[0], data, sizeof data, &retries, &t);
        if (!c.succeeds) {
          EXPECT_EQ(errno, c.err);
        }
      }
      // After 10000 failures the next attempt can still succeed. With 10001 that last attempt
      // fails as well, and its error is returned with 10000 retries counted.
      int expectedRetries = c.succeeds ? c.failures : 10000;
      EXPECT_EQ(rc, c.succeeds ? 64 : -1);
      EXPECT_EQ(retries, expectedRetries);
      EXPECT_EQ(sleeps.load(), expectedRetries);
      EXPECT_TRUE(shortSleeps.load());
      if (c.succeeds) {
        // Taking the 64 bytes out also leaves the stream empty for the next round.
        char in[64];
        EXPECT_EQ(Thread::read(fds[1], in, sizeof in, &t), 64);
      }
      failuresLeft = 0;
    }
  }
}

TEST_F(SocketIORetryTest, OtherSendErrorsEndTheCallAtOnce) {
  failErrno = EPERM;
  // With a single scripted failure a retry would succeed, so the -1 shows that none was made.
  failuresLeft = 1;
  char data[8] = {};
  int retries = 0;
  errno = 0;
  EXPECT_EQ(Thread::write(fds[0], data, sizeof data, &retries, nullptr), -1);
  EXPECT_EQ(errno, EPERM);
  failuresLeft = 1;
  iovec iov = {data, sizeof data};
  EXPECT_EQ(Thread::writev(fds[0], &iov, 1, &retries, nullptr), EPERM);
  EXPECT_EQ(retries, 0);
  EXPECT_EQ(sleeps.load(), 0);
}

}  // namespace
