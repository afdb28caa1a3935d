// The module's record locks through its device calls: a file's lock list
// split and merged by owner, the first conflict for a test, a wait key for
// a blocked set; answers found only among queued sleepers by their whole
// address and sequence; the revoke lock and the daemon's placements.

#include "kernext/kxRecLock.h"

#include "kernext/InProcessModule.h"
#include "platform/cxi/cxiRecLock.h"
#include "tests/kernext/FlockRecord.h"

using namespace kext;

namespace {

constexpr uint64_t File = 0x100000007ull;


class RecLockModule : public InProcessModule {
 protected:
  void SetUp() override {
    InProcessModule::SetUp();
    ASSERT_EQ(::kxSetCommState(1), 0);
    ASSERT_EQ(kxRLlockRevoke(0), 0);
  }
  void TearDown() override {
    ::kxSetCommState(0);
    InProcessModule::TearDown();
  }
  int cmd(int c, cxiFlock_t* l, uint64_t* key = nullptr) {
    const int rc = kxCommonReclock(7, File, l, c, key);
    // Each placement is undone before the next: the module keeps one.
    return rc;
  }
  int setOwn(int16_t type, uint64_t start, uint64_t len, uint32_t pid) {
    cxiFlock_t l = flockRecord(type, start, len, pid);
    return kxLockListCommand(File, F_SETLK_, &l, nullptr);
  }
};

TEST_F(RecLockModule, OwnersLocksSplitAndMergeAndTestsSeeTheFirstConflict) {
  ASSERT_EQ(setOwn(F_WRLCK_, 0, 100, 1), 0);
  ASSERT_EQ(setOwn(F_WRLCK_, 100, 100, 1), 0);  // touching, same type: one lock
  EXPECT_EQ(kxLockListCount(File), 1);
  ASSERT_EQ(setOwn(F_UNLCK_, 50, 10, 1), 0);   // a hole: two
  EXPECT_EQ(kxLockListCount(File), 2);
  ASSERT_EQ(setOwn(F_RDLCK_, 300, 0, 2), 0);   // another owner, to the end
  EXPECT_EQ(kxLockListCount(File), 3);

  struct Case {
    int16_t type;
    uint64_t start, len;
    uint32_t pid;
    int16_t gotType;
    uint64_t gotStart, gotLen;
    uint32_t gotPid;
  } cases[] = {
      {F_WRLCK_, 50, 10, 2, F_UNLCK_, 50, 10, 2},    // the hole
      {F_WRLCK_, 40, 30, 2, F_WRLCK_, 0, 50, 1},     // the first of two
      {F_RDLCK_, 1000, 1, 3, F_UNLCK_, 1000, 1, 3},  // read against read
      {F_WRLCK_, 1000, 1, 3, F_RDLCK_, 300, 0, 2},   // the lock to the end has length 0
      {F_WRLCK_, 0, 0, 1, F_RDLCK_, 300, 0, 2},      // its own locks never conflict
  };
  for (const Case& c : cases) {
    cxiFlock_t l = flockRecord(c.type, c.start, c.len, c.pid);
    ASSERT_EQ(cmd(F_GETLK_, &l), 0);
    EXPECT_EQ(l.l_type, c.gotType) << c.start;
    EXPECT_EQ(l.l_start, c.gotStart) << c.start;
    EXPECT_EQ(l.l_len, c.gotLen) << c.start;
    EXPECT_EQ(l.l_pid, c.gotPid) << c.start;
  }
}

TEST_F(RecLockModule, ABlockedSetGetsAWaitKeyAndItsCopyIsHandedBackWhenTheLockGoes) {
  ASSERT_EQ(setOwn(F_WRLCK_, 0, 0, 1), 0);
  cxiFlock_t l = flockRecord(F_WRLCK_, 10, 1, 2);
  EXPECT_EQ(cmd(F_SETLK_, &l), 11);
  uint64_t key = 0;
  EXPECT_EQ(cmd(F_SETLKW_, &l, &key), 11);
  EXPECT_NE(key, 0u);
  RecLockSleeper image{};
  image.lock = l;
  image.retNode = 0x0A000002;
  image.retAddr = 0x7f0012345678ull;
  image.seq = 9;
  ASSERT_EQ(kxWaitForFlock(&image, key, 0, 0), 0);
  EXPECT_EQ(kxRemoteCopies(), 1);
  EXPECT_EQ(kxWaitForFlock(&image, key, 1, 0), 22);  // no daemon address is the module's sleeper
  ASSERT_EQ(setOwn(F_RDLCK_, 0, 0, 1), 0);  // lowered: the walk runs
  EXPECT_EQ(kxRemoteCopies(), 0);
  // The daemon's test lock now fits, and is its one placement.
  ASSERT_EQ(cmd(F_SETLK_, &(l = flockRecord(F_RDLCK_, 10, 1, 2))), 0);
  ASSERT_EQ(cmd(F_SETLK_, &(l = flockRecord(F_UNLCK_, 10, 1, 2))), 0);
}

TEST_F(RecLockModule, AnAnswerReachesOnlyAQueuedSleeperByItsWholeAddressAndSequence) {
  KxSleeper* s = kxNewLocalSleeper(flockRecord(F_WRLCK_, 0, 0, 5));
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(kxWaitForFlock(s, 0, 4), 0);  // on the acquires queue
  const uint64_t word = reinterpret_cast<uint64_t>(s);
  int32_t seq = kxSleeperSeq(s), bad = seq + 1, result = 11;
  const cxiFlock_t answer = flockRecord(F_RDLCK_, 3, 4, 77, 0x0A000003);
  // A word that matches the address only in its low 32 bits, or another
  // wait's sequence, reaches nothing.
  EXPECT_EQ(kxSendFlock(word ^ (uint64_t{1} << 40), &seq, &answer, &result), 0);
  EXPECT_EQ(kxSendFlock(word, &bad, &answer, &result), 0);
  EXPECT_EQ(kxSleeperResult(s), 0);
  EXPECT_EQ(kxSendFlock(word, &seq, &answer, &result), 0);
  EXPECT_EQ(kxSleeperResult(s), 11);
  EXPECT_EQ(kxSleeperLock(s).l_sysid, 0x0A000003u);
  EXPECT_EQ(kxWaitForFlock(s, 0, 5), 0);  // posted before the wait: no sleep
  // Dequeued, the same answer again finds nothing.
  result = 4;
  EXPECT_EQ(kxSendFlock(word, &seq, nullptr, &result), 0);
  EXPECT_EQ(kxSleeperResult(s), 11);
  kxFreeLocalSleeper(s);
}

TEST_F(RecLockModule, CommStateOffRemovesThePlacementAndTheDaemonsRevokeLock) {
  cxiFlock_t l = flockRecord(F_WRLCK_, 0, 0, 42);
  ASSERT_EQ(cmd(F_SETLK_, &l), 0);
  EXPECT_EQ(kxLockListCount(File), 1);
  ASSERT_EQ(::kxSetCommState(0), 0);
  EXPECT_EQ(kxLockListCount(File), 0);
  EXPECT_EQ(cmd(F_GETLK_, &l), 307);
  EXPECT_EQ(kxRLlockRevoke(0), 307);
  EXPECT_EQ(kxRLunLockRevoke(0), 0);
  ASSERT_EQ(::kxSetCommState(1), 0);
  // Without the revoke lock a lock command and a release are refused.
  EXPECT_EQ(cmd(F_GETLK_, &l), 22);
  EXPECT_EQ(kxRLunLockRevoke(0), 22);
  ASSERT_EQ(kxRLlockRevoke(0), 0);  // free again
}

}  // namespace
