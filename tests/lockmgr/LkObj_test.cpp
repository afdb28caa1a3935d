// Local lock objects: which modes wait for which, the token change with its
// local revoke, the starvation reservation, revalidation through lx, full
// counts, and the errors a lock change returns.

#include "lockmgr/LkObj.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kernext/KernelSync.h"
#include "tests/lockmgr/LockWorld.h"
#include "tests/support/Eventually.h"

namespace {

// An arbitrary non-null address with no StripeGroup behind it; it serves as part of an object's
// identity, so code these tests reach must not dereference it.
StripeGroup* const fsA = reinterpret_cast<StripeGroup*>(0x1000);

// Tests take an object with object(), lock it through lock() or the unlock and change calls on its
// lk, and give it back with drop(). A granted lock adds a hold to the object and its unlock
// returns it, so holdCount is 1 again before drop().
class LkObjTest : public testing::Test {
 protected:
  // The lock tables are global, so a test that chose version 2 must not leave it to the next one.
  void TearDown() override { SetLockTables(1); }

  // A held, valid test object of a table with or without token use.
  TestObj* object(unsigned needToken = 0, uint32_t k = 1) {
    // The table is made once per test, so needToken counts on the first call; later calls share
    // that table and differ by k.
    if (needToken) cfgValues.clusterType = CLUSTER_KQ;
    if (table_ == nullptr) table_ = world.table(ocTest, needToken, 101, 8, 0);
    CacheObj* o = nullptr;
    EXPECT_EQ(table_->lookupAndHold(&o, LockWorld::key(k), fsA, LO_CREAT), E_OK);
    auto* t = static_cast<TestObj*>(o);
    // Without this a request for ro would be granted as lx, for the caller to revalidate. The
    // mutex is still held here from the lookup.
    t->lk.status = lkValid;
    t->objMutex.release();
    return t;
  }
  // Takes the object mutex because lock_vorle_m expects it held; unlock_vorle is called without
  // it, and unlock_vorle_m is the form for a caller that has it. A null got means the granted mode
  // is of no interest.
  static Errno lock(TestObj* o, LockModeEnum m, int flags = 0, LockModeEnum* got = nullptr) {
    LockModeEnum g;
    ThMutexHolder h(&o->objMutex);
    const Errno rc = o->lk.lock_vorle_m(o, m, got != nullptr ? got : &g, flags, 0);
    return rc;
  }
  // Takes the object mutex itself, so a thread that already holds it must not call this.
  static int waiters(TestObj* o) {
    ThMutexHolder h(&o->objMutex);
    return o->lk.lockCond.waitCount;
  }
  // Gives back the hold from object(). The mutex is not released here: cacheObjReleM takes it over
  // along with the hold, and o must not be used afterwards.
  static void drop(TestObj* o) {
    o->objMutex.acquire();
    o->cacheObjReleM();
  }

  LockWorld world;
  SharedHashTab* table_ = nullptr;
};

// For both table versions, holds one mode and asks for another without waiting. A refused pair is
// tried again by a thread that does wait, so the table's answer is checked against a real sleep
// and wake-up.
TEST_F(LkObjTest, TheTenByTenGrantAndWaitMatrix) {
  for (int v : {1, 2}) {
    SetLockTables(v);
    TestObj* o = object();
    for (int h = 0; h < LockModeCount; h++) {
      for (int w = 0; w < LockModeCount; w++) {
        SCOPED_TRACE("version " + std::to_string(v) + " held " + lmName(h) + " wanted " + lmName(w));
        const auto held = static_cast<LockModeEnum>(h), want = static_cast<LockModeEnum>(w);
        ASSERT_EQ(lock(o, held), E_OK);
        const bool waits = !lmCompatible[h][w];
        const uint64_t before = o->lk.lock_state;
        const Errno rc = lock(o, want, LKF_NOWAIT);
        EXPECT_EQ(rc, waits ? E_WOULDBLOCK : E_OK);
        if (rc == E_OK) {
          EXPECT_EQ(o->lk.unlock_vorle(o, want), E_OK);
        } else {
          EXPECT_EQ(o->lk.lock_state, before) << "a refused lock leaves the state";
          // Waited for for real, it is granted when the holder goes.
          std::thread waiter([&] {
            LockModeEnum got = lmNL;
            EXPECT_EQ(lock(o, want, 0, &got), E_OK);
            EXPECT_EQ(got, want);
            o->lk.unlock_vorle(o, want);
          });
          // The release must come after the waiter is counted; otherwise it could find the lock
          // free and the wait would go untested.
          waitUntil([&] { return waiters(o) == 1; });
          o->lk.unlock_vorle(o, held);
          waiter.join();
          // The held lock was already released to let the waiter in, so the unlock below must be
          // skipped.
          continue;
        }
        EXPECT_EQ(o->lk.unlock_vorle(o, held), E_OK);
      }
    }
    EXPECT_EQ(o->lk.lock_state, 0u);
    EXPECT_EQ(o->holdCount, 1) << "every lock carried one hold of its own";
    drop(o);
  }
}

// Callbacks of the test type that record what the lock code asked.
struct Calls {
  // One entry per callback in call order, such as "change rf" or "revoke rf to ro", so a test can
  // check the order as well as the modes.
  std::vector<std::string> log;
  uint64_t stateInRevoke = 0;
  uint16_t flagsInRevoke = 0;
  // Stays -1 until a change callback runs, which tells "not called" from kind 0.
  int acqKind = -1;
  int widened = 0;
  Errno changeResult = E_OK;
  uint64_t stateInChange = 0;
  bool loseToken = false;  // a revoke takes the token while the change runs
};
// The callbacks are plain functions with no test argument, so they reach the running test's record
// through this; it is set only between SetUp and TearDown.
Calls* calls = nullptr;

Errno recordChange(CacheObj*, LkObj* lk, LockModeEnum mode, int acqFlags, LockModeEnum* got) {
  calls->log.push_back(std::string("change ") + lmName(mode));
  // The kind sits in bits 24 to 27 of the flags: 0x03000000 gives 3.
  calls->acqKind = (acqFlags >> 24) & 0x0F;
  if (mode == lmWF || mode == lmRS) calls->widened++;
  calls->stateInChange = lk->lock_state;
  // Done before the error return, so a test can have a change that fails and loses the token as
  // well.
  if (calls->loseToken) lk->effToken = lmNL;
  if (calls->changeResult != E_OK) return calls->changeResult;
  // The grant is reported in one place: through got when the caller passes it, with effToken left
  // alone, or else straight into effToken.
  if (got != nullptr)
    *got = mode;
  else
    lk->effToken = static_cast<uint8_t>(mode);
  return E_OK;
}

Errno recordRevoke(CacheObj*, LkObj* lk, LockModeEnum wanted, NodeAddr*, int, void*, unsigned,
                   LockModeEnum* down, int*) {
  // down is read but not written, so the revoke goes to the mode the lock code proposed.
  calls->log.push_back(std::string("revoke ") + lmName(wanted) + " to " + lmName(*down));
  calls->stateInRevoke = lk->lock_state;
  calls->flagsInRevoke = lk->lock_flags;
  return E_OK;
}

class TokenChangeTest : public LkObjTest {
 protected:
  void SetUp() override {
    calls = &calls_;
    registerCallbacks(otTest, recordChange, recordRevoke);
  }
  void TearDown() override {
    calls = nullptr;
    LkObjTest::TearDown();
  }
  Calls calls_;
};

// The token must move from wo to rf, neither of which covers the other. It is first cut to ro,
// which both permit, so the ro holder need not let go.
TEST_F(TokenChangeTest, ASidewaysChangeRevokesLocallyFirstAndReaderHoldersStay) {
  TestObj* o = object(1);
  EXPECT_EQ(o->lk.effToken, lmNL) << "a table with token use starts without a token";
  // Set by hand, so no change callback runs and the log stays empty until the rf request.
  o->lk.effToken = lmWO;
  ASSERT_EQ(lock(o, lmRO), E_OK) << "wo permits ro";
  EXPECT_TRUE(calls_.log.empty());

  LockModeEnum got = lmNL;
  ASSERT_EQ(lock(o, lmRF, 0, &got), E_OK);
  EXPECT_EQ(got, lmRF);
  ASSERT_EQ(calls_.log.size(), 2u);
  EXPECT_EQ(calls_.log[0], "revoke rf to ro") << "wo and rf both permit ro";
  EXPECT_EQ(calls_.log[1], "change rf");
  // Sampled inside the callback, the only time the pending bits can be seen; they are gone again
  // by the checks after the lock returns.
  EXPECT_EQ(calls_.stateInRevoke & lsPendingBits, RevokePendingMask[lmRO] & lsPendingBits);
  EXPECT_TRUE(calls_.flagsInRevoke & lfFakeRevoke);
  EXPECT_EQ(o->lk.effToken, lmRF);
  EXPECT_EQ(o->lk.lock_state, ls_update_table[lmRO] + ls_update_table[lmRF])
      << "the ro holder kept its lock; no pending or acquire bit is left";
  EXPECT_EQ(o->lk.lock_flags & lfFakeRevoke, 0);
  o->lk.unlock_vorle(o, lmRF);
  o->lk.unlock_vorle(o, lmRO);
  drop(o);
}

// Here the caller already holds wo and converts it. The ro lock, taken by the main thread, counts
// as another holder and must be released before the local revoke can call back.
TEST_F(TokenChangeTest, AHolderChangingSidewaysWaitsForEveryOtherHolder) {
  TestObj* o = object(1);
  o->lk.effToken = lmWO;
  ASSERT_EQ(lock(o, lmWO), E_OK);
  ASSERT_EQ(lock(o, lmRO), E_OK);  // another holder
  std::atomic<bool> changed{false};
  std::thread changer([&] {
    LockModeEnum got;
    EXPECT_EQ(o->lk.change_lock_vorle(o, lmWO, lmRF, &got, 0, 0), E_OK);
    EXPECT_EQ(got, lmRF);
    changed = true;
  });
  waitUntil([&] { return waiters(o) == 1; });
  EXPECT_FALSE(changed.load());
  {
    ThMutexHolder h(&o->objMutex);
    EXPECT_TRUE(o->lk.lock_state & lsAcqPend);
    EXPECT_TRUE(calls_.log.empty()) << "the local revoke waits before its callback";
  }
  o->lk.unlock_vorle(o, lmRO);
  changer.join();
  ASSERT_EQ(calls_.log.size(), 2u);
  EXPECT_EQ(calls_.log[0], "revoke rf to ro");
  // The wo entry was replaced by rf, not added to, so one unlock of rf empties the state.
  EXPECT_EQ(o->lk.lock_state, ls_update_table[lmRF]);
  o->lk.unlock_vorle(o, lmRF);
  drop(o);
}

TEST_F(TokenChangeTest, ACallbackErrorLeavesTheOldModeAndNoAcquireBit) {
  TestObj* o = object(1);
  calls_.changeResult = E_IO;
  // Starts as a mode the call cannot return here, so lmNL afterwards shows that got was written on
  // failure.
  LockModeEnum got = lmXW;
  EXPECT_EQ(lock(o, lmRO, 0, &got), E_IO);
  EXPECT_EQ(got, lmNL);
  EXPECT_EQ(o->lk.lock_state, 0u);
  EXPECT_EQ(o->holdCount, 1);
  // changeResult is still E_IO, so getting E_WOULDBLOCK shows that a locker that may not wait is
  // refused before the change callback runs.
  EXPECT_EQ(lock(o, lmRO, LKF_NOWAIT), E_WOULDBLOCK) << "the token does not permit it";
  drop(o);
}

// An upgrade that changes the token lets its own lock go meanwhile (a
// revoke the server sends for another node may need it). It ends with the
// new lock, or with its old one again while the token still permits it.
TEST_F(TokenChangeTest, AnUpgradeLetsItsLockGoWhileTheTokenChanges) {
  struct Case {
    Errno change;
    bool loseToken;
    LockModeEnum got;
  } cases[] = {
      {E_OK, false, lmXW},
      {E_IO, false, lmRO},
      {E_IO, true, lmNL},
  };
  // A fresh key per case gives each its own object, with no token or lock state from the case
  // before.
  uint32_t k = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "change " << c.change << " token lost " << c.loseToken);
    TestObj* o = object(1, k++);
    o->lk.effToken = lmRO;
    ASSERT_EQ(lock(o, lmRO), E_OK);
    calls_.changeResult = c.change;
    calls_.loseToken = c.loseToken;
    LockModeEnum got = lmLX;
    EXPECT_EQ(o->lk.change_lock_vorle(o, lmRO, lmXW, &got, 0, 0), c.change);
    EXPECT_EQ(got, c.got);
    EXPECT_EQ(calls_.stateInChange, lsAcqPend) << "only the acquire bit while the token changes";
    // A failed change falls back by what the token still permits: with ro kept the state is one ro
    // lock, with the token lost there is no lock and its hold is gone too.
    EXPECT_EQ(o->lk.lock_state, ls_update_table[c.got]);
    EXPECT_EQ(o->holdCount, c.got == lmNL ? 1 : 2) << "one hold for the object, one per lock";
    if (c.got != lmNL) o->lk.unlock_vorle(o, c.got);
    drop(o);
  }
}

// The test asks only for wo, so a change to wf or rs is one the lock code chose itself. At one in
// a hundred, 20000 trials give about 200, well inside 100 to 330.
TEST_F(TokenChangeTest, OnlyVersionTwoWidensAfterASidewaysChange) {
  struct Case {
    int version;
    int trials;
    int low, high;
  } cases[] = {{1, 2000, 0, 0}, {2, 20000, 100, 330}};  // about one in a hundred
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    SetLockTables(c.version);
    TestObj* o = object(1, static_cast<uint32_t>(c.version));
    calls_.widened = 0;
    for (int i = 0; i < c.trials; i++) {
      // Puts the token back to rf so that each pass needs a sideways change; a token left at wo
      // would permit the lock with no callback.
      o->lk.effToken = lmRF;
      ASSERT_EQ(lock(o, lmWO), E_OK);
      o->lk.unlock_vorle(o, lmWO);
      calls_.log.clear();
    }
    EXPECT_GE(calls_.widened, c.low);
    EXPECT_LE(calls_.widened, c.high);
    EXPECT_EQ(calls_.acqKind, c.version == 2 ? 3 : 0);
    drop(o);
  }
}

// After n wake-ups the locker is in wait n + 1. The loop checks that no earlier wait reserves, and
// the code after it checks the wait that does.
TEST_F(LkObjTest, AStarvingLockerReservesItsModeOnItsSixteenthWait) {
  TestObj* o = object();
  ASSERT_EQ(lock(o, lmRO), E_OK);  // keeps the xw locker out throughout
  std::thread x([&] {
    EXPECT_EQ(lock(o, lmXW), E_OK);
    o->lk.unlock_vorle(o, lmXW);
  });
  // Each round wakes it exactly once: it is asleep when a reader's release
  // wakes it, and has left its sleep before it can take the mutex again.
  auto asleep = [&] { return KernelSynch::condSleepers(&o->lk.lockCond); };
  for (int wakeUps = 0; wakeUps < StarvationWaits; wakeUps++) {
    waitUntil([&] { return asleep() == 1; });
    o->objMutex.acquire();
    EXPECT_EQ(o->lk.lock_reserve, 0u) << "after " << wakeUps << " wake-ups";
    LockModeEnum got;
    // The extra ro lock exists for its release, which wakes the sleeper; the first ro lock still
    // conflicts with xw, so it goes back to sleep.
    ASSERT_EQ(o->lk.lock_vorle_m(o, lmRO, &got, 0, 0), E_OK);
    o->lk.unlock_vorle_m(o, lmRO);
    // Polled with the mutex held, so the woken thread cannot sleep again before its leaving is
    // seen. waiters() would not do here, as it takes the same mutex.
    waitUntil([&] { return asleep() == 0; });
    o->objMutex.release();
  }
  waitUntil([&] { return asleep() == 1; });
  o->objMutex.acquire();
  EXPECT_EQ(o->lk.lock_reserve, ls_update_table[lmXW]) << "reserved on its sixteenth wait";
  LockModeEnum got;
  EXPECT_EQ(o->lk.lock_vorle_m(o, lmRO, &got, LKF_RESERVE | LKF_NOWAIT, 0), E_WOULDBLOCK)
      << "a locker that honours reservations waits";
  ASSERT_EQ(o->lk.lock_vorle_m(o, lmRO, &got, LKF_NOWAIT, 0), E_OK) << "one that does not goes ahead";
  o->lk.unlock_vorle_m(o, lmRO);
  // With the last reader gone xw can be granted, but the sleeper proceeds only after the mutex is
  // released below.
  o->lk.unlock_vorle_m(o, lmRO);  // the reader that kept it out
  o->objMutex.release();
  x.join();
  EXPECT_EQ(o->lk.lock_reserve, 0u) << "cleared once it got its lock";
  EXPECT_EQ(o->lk.lock_state, 0u);
  drop(o);
}

// A request on an invalid object succeeds with lx instead of the mode asked; the holder makes the
// object valid and then changes lx to the mode it wanted.
TEST_F(LkObjTest, AnUpgradeOnAnInvalidObjectReturnsLx) {
  TestObj* o = object();
  o->lk.status = lkInvalid;
  LockModeEnum got = lmNL;
  ASSERT_EQ(lock(o, lmRO, 0, &got), E_OK);
  EXPECT_EQ(got, lmLX) << "the caller revalidates";
  EXPECT_EQ(o->lk.lock_state, lsLxLock);
  EXPECT_EQ(o->lk.writer, lkWriterSelf());
  EXPECT_TRUE(o->lk.lock_flags & lfDaemonWriter);
  o->lk.status = lkValid;
  ASSERT_EQ(o->lk.change_lock_vorle(o, lmLX, lmRO, &got, 0, 0), E_OK);
  EXPECT_EQ(got, lmRO);
  EXPECT_EQ(o->lk.lock_state, ls_update_table[lmRO]);
  EXPECT_EQ(o->lk.writer, -1);
  EXPECT_EQ(o->holdCount, 2) << "one hold for the lock, kept through the change";
  o->lk.unlock_vorle(o, lmRO);
  EXPECT_EQ(lock(o, lmRO, LKF_NOWAIT | LKF_HOLD_XW, &got), E_OK);
  EXPECT_EQ(got, lmXW) << "held in xw whatever the mode asked";
  o->lk.unlock_vorle(o, lmXW);
  o->lk.status = lkInvalid;
  // The flag turns the lx grant into an error, so no lock is held and none is released before
  // drop.
  EXPECT_EQ(lock(o, lmRO, LKF_FAIL_INVALID), E_OBJ_INVALID);
  drop(o);
}

TEST_F(LkObjTest, AFullCountMakesTheNextHolderWait) {
  TestObj* o = object();
  // rs counts in nine bits: the holder that sets the top bit is the last.
  for (int i = 0; i < 256; i++) ASSERT_EQ(lock(o, lmRS, LKF_NOWAIT), E_OK) << i;
  // 256 is 2^8, the top bit of nine; with it set the 257th holder is refused although rs is
  // compatible with itself.
  EXPECT_EQ(lock(o, lmRS, LKF_NOWAIT), E_WOULDBLOCK);
  EXPECT_EQ(o->lk.lock_state & ConflictMaskNoOverflow[lmRS], 0u)
      << "without the top bit the count does not conflict";
  for (int i = 0; i < 256; i++) o->lk.unlock_vorle(o, lmRS);
  // The same limit for wf, whose count reaches 2^10: 1024 holders are granted and the next one is
  // refused.
  for (int i = 0; i < 1024; i++) ASSERT_EQ(lock(o, lmWF, LKF_NOWAIT), E_OK) << i;
  EXPECT_EQ(lock(o, lmWF, LKF_NOWAIT), E_WOULDBLOCK);
  for (int i = 0; i < 1024; i++) o->lk.unlock_vorle(o, lmWF);
  EXPECT_EQ(o->lk.lock_state, 0u);
  drop(o);
}

TEST_F(LkObjTest, ARevokeToRoInProgressLetsOnlyReadersThrough) {
  TestObj* o = object();
  // Sets the pending bits by hand in place of a running revoke; they must be cleared again before
  // the object is dropped.
  o->lk.lock_state |= RevokePendingMask[lmRO];
  for (LockModeEnum m : {lmWO, lmRF, lmWF, lmWW, lmWA, lmRS, lmXW, lmLX})
    EXPECT_EQ(lock(o, m, LKF_NOWAIT), E_WOULDBLOCK) << lmName(m);
  EXPECT_EQ(lock(o, lmRO, LKF_NOWAIT), E_OK);
  o->lk.unlock_vorle(o, lmRO);
  o->lk.lock_state &= ~RevokePendingMask[lmRO];
  drop(o);
}

TEST_F(LkObjTest, HandingALockToTheKernelNamesItsOwner) {
  TestObj* o = object();
  ASSERT_EQ(lock(o, lmXW), E_OK);
  {
    ThMutexHolder h(&o->objMutex);
    // Turns the daemon's xw into a wa owned by 77 without a moment unlocked: the state goes from
    // one entry to the other, and the hold stays with the lock.
    o->lk.xfer_lock_to_vfs(o, lmXW, lmWA, 77);
  }
  EXPECT_EQ(o->lk.lock_state, ls_update_table[lmWA]);
  EXPECT_EQ(o->lk.writer, 77);
  EXPECT_EQ(o->lk.lock_flags & lfDaemonWriter, 0);
  EXPECT_EQ(o->lk.lock_vfs_m(o, lmRO, 0), E_DAEMON_DEATH) << "the daemon has no kernel locks";
  LockModeEnum got;
  // Ro has no writer, so going down from wa also clears the owner.
  o->lk.downgrade_lock_vorle(o, lmWA, lmRO, &got);
  EXPECT_EQ(got, lmRO);
  EXPECT_EQ(o->lk.writer, -1);
  o->lk.downgrade_lock_vorle(o, lmRO, lmNL, &got);  // drops the lock's hold too
  EXPECT_EQ(o->lk.lock_state, 0u);
  EXPECT_EQ(o->holdCount, 1);
  drop(o);
}

}  // namespace
