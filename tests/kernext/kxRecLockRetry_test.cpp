// A copy of another node's blocked request handed back to the daemon when
// the lock in its way goes: the daemon's retry is a message to that node,
// and while it is on the wire the node's sleepers stay reachable. Two nodes
// whose walks each waited for the other's answer under their sleep locks
// stopped every record lock of both.

#include <atomic>

#include "kernext/kxRecLock.h"
#include "platform/cxi/cxiRecLock.h"
#include "tests/kernext/FlockRecord.h"
#include "tests/kernext/MailboxWorld.h"

namespace {

using namespace mbtest;
using kext::kxLockListCommand;
using kext::kxRemoteCopies;

constexpr uint64_t File = 0x100000009ull;

struct RetrySeen {
  std::atomic<int> calls{0};
  std::atomic<bool> inHandler{false};
  std::atomic<bool> gateOpen{false};
  std::atomic<uint64_t> sleeper{0};
  std::atomic<uint64_t> stripeGroup{0};
};
RetrySeen retrySeen;

// The daemon's side of type 37, held at the gate as a retry whose message
// waits for the requesting node.
void heldRetry(Mailbox* mb) {
  auto* p = reinterpret_cast<MBRemoteRetryParms*>(mb->parms());
  retrySeen.sleeper = p->sleeper;
  retrySeen.stripeGroup = p->stripeGroup;
  retrySeen.inHandler = true;
  waitUntil(retrySeen.gateOpen);
  retrySeen.calls++;
  p->result = 0;
}


class RecLockRetryTest : public ModuleAndDaemon {
 protected:
  void SetUp() override {
    ModuleAndDaemon::SetUp();
    retrySeen.calls = 0;
    retrySeen.inHandler = false;
    retrySeen.gateOpen = false;
    start(4, [] {
      Mailbox::registerHandler(MBRemoteRetryType, MBKernelWorker, heldRetry,
                               static_cast<int>(sizeof(Mailbox) + sizeof(MBRemoteRetryParms)),
                               ThNameFcntlRemoteRetry, sendReply);
    });
    ASSERT_EQ(::kxSetCommState(1), 0);
  }
  void TearDown() override {
    retrySeen.gateOpen = true;
    ::kxSetCommState(0);
    ModuleAndDaemon::TearDown();
  }
};

TEST_F(RecLockRetryTest, TheSleepersStayReachableWhileACopysRetryIsWithTheDaemon) {
  cxiFlock_t held = flockRecord(F_WRLCK_, 0, 0, 1);
  ASSERT_EQ(kxLockListCommand(File, F_SETLK_, &held, nullptr), 0);
  // The daemon's test of a remote request meets the lock: a key, a copy.
  ASSERT_EQ(kxRLlockRevoke(0), 0);
  cxiFlock_t l = flockRecord(F_WRLCK_, 10, 1, 2);
  uint64_t key = 0;
  ASSERT_EQ(kxCommonReclock(9, File, &l, F_SETLKW_, &key), 11);
  RecLockSleeper image{};
  image.lock = l;
  image.retNode = 0x0A000002;
  image.retAddr = 0x7f0012345678ull;
  image.seq = 9;
  ASSERT_EQ(kxWaitForFlock(&image, key, 0, 0x5000), 0);
  ASSERT_EQ(kxRLunLockRevoke(0), 0);
  ASSERT_EQ(kxRemoteCopies(), 1);

  // The holder lets go; its walk hands the copy to the daemon, which holds it.
  std::atomic<bool> released{false};
  KernelThread holder([&] {
    cxiFlock_t un = flockRecord(F_UNLCK_, 0, 0, 1);
    EXPECT_EQ(kxLockListCommand(File, F_SETLK_, &un, nullptr), 0);
    released = true;
  });
  ASSERT_TRUE(eventually([] { return retrySeen.inHandler.load(); }));
  EXPECT_EQ(retrySeen.sleeper.load(), reinterpret_cast<uint64_t>(&image));
  EXPECT_EQ(retrySeen.stripeGroup.load(), 0x5000u);

  // Meanwhile an answer from another node and a look at the queue go through.
  std::atomic<bool> answered{false};
  KernelThread other([&] {
    int32_t seq = 1, result = 0;
    EXPECT_EQ(kxSendFlock(0x7f00deadbeefull, &seq, nullptr, &result), 0);
    EXPECT_EQ(kxRemoteCopies(), 0);
    answered = true;
  });
  EXPECT_TRUE(eventually([&] { return answered.load(); }));
  EXPECT_FALSE(released.load());  // the holder's call waits for the daemon's answer

  retrySeen.gateOpen = true;
  other.join();
  holder.join();
  EXPECT_TRUE(released.load());
  EXPECT_EQ(retrySeen.calls.load(), 1);
}

}  // namespace
