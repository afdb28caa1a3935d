// Requests across processes: this process runs the module and serves its
// device over the real socket, as vlexkernel does; mbdaemon is the daemon,
// with the mailboxes in a region that the module handed it. Both ways of
// waiting: through the device, and on wait records in the region itself.

#include <gtest/gtest.h>

#include "classes/basic/ErrnoConv.h"
#include <chrono>
#include <thread>
#include <vector>

#include "tests/kernext/MailboxProto.h"
#include "tests/support/Eventually.h"
#include "tests/support/ScratchDir.h"

namespace {

using namespace mbproto;
using namespace std::chrono_literals;

// A word as the mutex that guards it lets a kernel thread read it.
template <typename T>
T under(ThMutex& m, const T& v) {
  if (m.kAcquire() != E_OK) return v;
  T x = v;
  m.release();
  return x;
}

std::string devicePath() {
  static ScratchDir dir("mbdev", 0755);
  return dir / "qk0";
}

class CrossProcess : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(loadKernelSide(devicePath()));
    ASSERT_TRUE(daemon_.start(GetParam()));
  }
  Daemon daemon_;
};

TEST_P(CrossProcess, KernelThreadRequestIsHandledInTheDaemonProcessAndAnswered) {
  std::vector<std::thread> ks;
  std::atomic<int> ok{0};
  for (int t = 0; t < 6; t++)
    ks.emplace_back([&, t] {
      for (int i = 0; i < 50; i++) {
        Payload io{t * 1000 + i, -1, 0, 0};
        if (roundTrip(12, &io) == E_OK && io.result == 2 * (t * 1000 + i) && io.pid == daemon_.pid())
          ok++;
      }
    });
  for (auto& k : ks) k.join();
  EXPECT_EQ(ok, 300);
  MailboxState* s = kext::kxMailboxState();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(under(s->freeListMutex[MBKernelWorker], s->freeList[MBKernelWorker].count), Workers);
  EXPECT_EQ(under(s->queueMutex[MBKernelWorker], s->awaitingReply[MBKernelWorker]), nullptr);
  EXPECT_EQ(s->daemonPid, daemon_.pid());
}

TEST_P(CrossProcess, TerminationFailsNewRequestsWith307) {
  ASSERT_TRUE(daemon_.terminate());
  Payload io{1, -1, 0, 0};
  EXPECT_EQ(roundTrip(12, &io), E_DAEMON_DEATH);
  EXPECT_EQ(VorleToUlmoErrno(roundTrip(12, &io)), E_STALE);
}

TEST_P(CrossProcess, DaemonDeathWakesTheWaitingSenderWith307AndLaterSendsFail) {
  std::atomic<Errno> rc{-1};
  std::thread k([&] {
    Payload io{1, -1, 0, 60000};
    rc = roundTrip(7, &io);
  });
  MailboxState* s = kext::kxMailboxState();
  ASSERT_TRUE(eventually([&] { return under(s->queueMutex[MBKernelWorker], s->awaitingReply[MBKernelWorker]) != nullptr; }));
  daemon_.kill9();
  k.join();
  EXPECT_EQ(rc, E_DAEMON_DEATH);
  // The clean-up wakes the sleepers first and forgets the daemon after them.
  EXPECT_TRUE(eventually([] { return kext::DaemonPID.load() == -2; }))
      << kext::DaemonPID.load();
  Payload io{1, -1, 0, 0};
  EXPECT_EQ(VorleToUlmoErrno(roundTrip(12, &io)), E_STALE);
}

INSTANTIATE_TEST_SUITE_P(Waits, CrossProcess, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "InRegion" : "ViaDevice"; });

}  // namespace
