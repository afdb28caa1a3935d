// The kernel side's build of the lock layer against the daemon's, in two
// processes on one region mapped at the same address in both, with the
// module's wait records in it: the kernel side reaches the daemon's object
// through the tables' anchors and contends on its lock word; when waiting is
// turned off, as the daemon's death turns it off, its wait ends with 307.
// Byte-range locks likewise: the kernel side tests the daemon's client tree,
// takes a lock from the pool that the segment's header anchors and waits
// for a daemon thread's lock on the file's condition.

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <thread>

#include "kernext/KernelSync.h"
#include "lockmgr/BRSubpools.h"
#include "lockmgr/BRTree.h"
#include "platform/cxi/cxiAddrRanges.h"
#include "tests/lockmgr/BRLockFile.h"
#include "tests/lockmgr/LineChild.h"
#include "tests/lockmgr/LockWorld.h"
#include "tests/support/Eventually.h"

#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace {

constexpr int EventBlocks = 16;
constexpr size_t ArenaBytes = 8u << 20;

size_t pages(size_t n) { return (n + 4095) / 4096 * 4096; }

// The region: wait records, a segment header, then the pool's memory.
class Region {
 public:
  bool map() {
    recs_ = pages(synchRegionSize(EventBlocks));
    len_ = recs_ + pages(sizeof(Shared)) + ArenaBytes;
    fd_ = memfd_create("lock-test", 0);
    if (fd_ < 0 || ftruncate(fd_, static_cast<off_t>(len_)) != 0) return false;
    void* want = reinterpret_cast<void*>(kAddrMap.sharedWindow.base + 0x200000);
    base_ = mmap(want, len_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE, fd_, 0);
    if (base_ != want) return false;
    region_ = KernelSynch::formatRegion(base_, EventBlocks, true);
    KernelSynch::attachShared(region_, reinterpret_cast<uintptr_t>(base_), len_);
    KernelSynch::enableMutexWaits();
    header = new (static_cast<char*>(base_) + recs_) Shared{};
    char* arena = static_cast<char*>(base_) + recs_ + pages(sizeof(Shared));
    alloc.initContigPool(arena, static_cast<int>(ArenaBytes));
    pool.initPool(SharedPoolId, &alloc, ContigStoragePoolAllocator::SliceSize);
    return true;
  }
  ~Region() {
    KernelSynch::detachShared();
    if (base_ != MAP_FAILED && base_ != nullptr) munmap(base_, len_);
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }
  void* base() const { return base_; }
  size_t len() const { return len_; }

  Shared* header = nullptr;
  ContigStoragePoolAllocator alloc{};
  StoragePool pool{};

 private:
  int fd_ = -1;
  void* base_ = nullptr;
  size_t len_ = 0, recs_ = 0;
  KernelSynchRegion* region_ = nullptr;
};

// lkkernel's words: the region, which it maps at the same address, and where
// the test class's lock object lies.
std::vector<std::string> kernelArgs(const Region& r) {
  char a[5][32];
  snprintf(a[0], sizeof a[0], "%d", r.fd());
  snprintf(a[1], sizeof a[1], "%#lx", reinterpret_cast<unsigned long>(r.base()));
  snprintf(a[2], sizeof a[2], "%zu", r.len());
  snprintf(a[3], sizeof a[3], "%#lx", reinterpret_cast<unsigned long>(r.header));
  snprintf(a[4], sizeof a[4], "%d", static_cast<int>(offsetof(TestObj, lk)));
  return {a[0], a[1], a[2], a[3], a[4]};
}

TEST(LockKernelSide, TheKernelBuildContendsOnTheDaemonsLockWord) {
  Region r;
  if (!r.map()) GTEST_SKIP() << "the shared window is not free in this process";
  Shared* saved = SharedSegmentBase;
  SharedSegmentBase = r.header;
  registerStoragePool(&r.pool);
  resetObjTypeTables();
  initObjTab(ocTest, otTest, offsetof(TestObj, lk), 0);
  SharedHashTab::setClassOps(ocTest, &LockWorld::testOps);
  static LockWorldLog log;
  worldLog = &log;

  auto* t = new SharedHashTab(ocTest, 0, 101, 4, 0);
  CacheObj* o = nullptr;
  ASSERT_EQ(t->lookupAndHold(&o, LockWorld::key(1), nullptr, LO_CREAT), E_OK);
  auto* to = static_cast<TestObj*>(o);
  o->cached = 1;
  to->lk.status = lkValid;
  LockModeEnum got;
  ASSERT_EQ(to->lk.lock_vorle_m(o, lmXW, &got, 0, 0), E_OK);
  o->objMutex.release();

  {
    LineChild k(ORVO_BUILD_DIR "/tests/lockmgr/lkkernel", kernelArgs(r));
    EXPECT_EQ(k.line(), "busy");
    waitUntil([&] { return KernelSynch::condSleepers(&to->lk.lockCond) == 1; });
    EXPECT_EQ(to->lk.unlock_vorle(o, lmXW), E_OK);
    EXPECT_EQ(k.line(), "locked ro");

    // Taken again here, waited for there, and the waits turned off.
    o->objMutex.acquire();
    EXPECT_EQ(o->holdCount, 1) << "the kernel side gave back its lookup's hold";
    EXPECT_EQ(to->lk.lock_state, 0u);
    ASSERT_EQ(to->lk.lock_vorle_m(o, lmXW, &got, 0, 0), E_OK);
    o->objMutex.release();
    k.say("again");
    EXPECT_EQ(k.line(), "waiting");
    waitUntil([&] { return KernelSynch::condSleepers(&to->lk.lockCond) == 1; });
    KernelSynch::disableMutexWaits();
    EXPECT_EQ(k.line(), "307");
    EXPECT_EQ(k.wait(), 0);
    KernelSynch::enableMutexWaits();
  }
  EXPECT_EQ(to->lk.lock_state, ls_update_table[lmXW]) << "the kernel side's wait left no trace";
  EXPECT_EQ(o->holdCount, 3) << "the dead side's lookup hold stays, as a dead holder's does";

  SharedHashTab::setClassOps(ocTest, nullptr);
  resetObjTypeTables();
  unregisterStoragePool(SharedPoolId);
  SharedSegmentBase = saved;
  worldLog = nullptr;
}

// lkkernel's words for its byte-range run: the region, its header and the
// file.
std::vector<std::string> brKernelArgs(const Region& r, const BRLockFile* f) {
  std::vector<std::string> a = kernelArgs(r);
  char h[32], file[32];
  snprintf(h, sizeof h, "%#lx", reinterpret_cast<unsigned long>(r.header));
  snprintf(file, sizeof file, "%#lx", reinterpret_cast<unsigned long>(f));
  return {"br", a[0], a[1], a[2], h, file};
}

template <class T>
T* inRegion() {
  return new (sharedAlloc(sizeof(T), mdLong, muGeneral)) T();
}

TEST(LockKernelSide, TheKernelBuildLocksRangesOnTheDaemonsSlotsAndTree) {
  Region r;
  if (!r.map()) GTEST_SKIP() << "the shared window is not free in this process";
  Shared* saved = SharedSegmentBase;
  SharedSegmentBase = r.header;
  registerStoragePool(&r.pool);
  auto* trees = inRegion<StorageSubpool>();
  auto* nodes = inRegion<StorageSubpool>();
  trees->spInit(sizeof(BRTree), "Client BRTree", &r.pool, muTmClientRanges);
  nodes->spInit(sizeof(BRTreeNode), "Client BRTreeNode", &r.pool, muTmClientRanges);
  const BRSubpools savedPools = brSubpools;
  brSubpools = BRSubpools{nullptr, nullptr, trees, nodes, nullptr, nullptr, nullptr};
  ASSERT_EQ(BRLock::brClassInit(), E_OK);
  ASSERT_NE(r.header->brLockPoolP, nullptr) << "the module finds the pool through the header";

  // The token holds [0, 65535] xw; this side holds all four of the file's
  // own slots.
  auto* f = inRegion<BRLockFile>();
  f->brl.useTokens = 1;
  f->brl.localNode = 1;
  f->token.crtTreeP = BRTree::make(1);
  ASSERT_NE(f->token.crtTreeP, nullptr);
  ASSERT_EQ(f->token.crtTreeP->btInsertRange(0, 65535, brXW, 1, nullptr), E_OK);
  const ByteRange mine[] = {{0, 4095}, {16384, 20479}, {24576, 28671}, {32768, 36863}};
  void* held[4];
  for (int i = 0; i < 4; i++)
    ASSERT_EQ(f->brl.brLock(mine[i], i == 0 ? brXW : brRO, &held[i], 0, 0, nullptr), E_OK);
  const uint32_t global = brLockStats().value(BRLockStats::nGlobalSlotsUsed);
  {
    LineChild k(ORVO_BUILD_DIR "/tests/lockmgr/lkkernel", brKernelArgs(r, f));
    EXPECT_EQ(k.line(), "tested 0 239 22");
    EXPECT_EQ(k.line(), "busy 41 41");
    EXPECT_EQ(k.line(), "locked xw gbl 1") << "the fifth lock of the file takes a pool slot";
    EXPECT_EQ(brLockStats().value(BRLockStats::nGlobalSlotsUsed), global + 1)
        << "both sides count in the pool's statistics";
    waitUntil([&] { return KernelSynch::condSleepers(&f->brl.cond) == 1; });
    f->objMutex.acquire();
    const BRLock* theirs = f->brl.locks.held[brXW];
    ASSERT_NE(theirs, nullptr);
    EXPECT_EQ(theirs->range.start, 8192u);
    EXPECT_EQ(theirs->gbl, 1);
    f->objMutex.release();
    f->brl.brUnlock(mine[0], brXW, held[0]);
    EXPECT_EQ(k.line(), "locked ro");

    // Taken again here, waited for there, and the waits turned off.
    ASSERT_EQ(f->brl.brLock(mine[0], brXW, &held[0], 0, 0, nullptr), E_OK);
    k.say("again");
    EXPECT_EQ(k.line(), "waiting");
    waitUntil([&] { return KernelSynch::condSleepers(&f->brl.cond) == 1; });
    KernelSynch::disableMutexWaits();
    EXPECT_EQ(k.line(), "307");
    EXPECT_EQ(k.wait(), 0);
    KernelSynch::enableMutexWaits();
  }
  // The kernel side's locks went back: the pool slot and no lock but ours.
  f->objMutex.acquire();
  EXPECT_EQ(f->brl.locks.held[brXW], held[0]);
  EXPECT_EQ(f->brl.locks.held[brXW]->next, nullptr);
  f->objMutex.release();
  for (int i = 0; i < 4; i++) f->brl.brUnlock(mine[i], i == 0 ? brXW : brRO, held[i]);
  f->token.crtCleanup();
  brSubpools = savedPools;
  unregisterStoragePool(SharedPoolId);
  SharedSegmentBase = saved;
}


// The kernel's own locks on the daemon's object, taken by lkkernel's vfs
// form, one line per request.
class KernelLocks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!r.map()) GTEST_SKIP() << "the shared window is not free in this process";
    saved_ = SharedSegmentBase;
    SharedSegmentBase = r.header;
    registerStoragePool(&r.pool);
    resetObjTypeTables();
    initObjTab(ocTest, otTest, offsetof(TestObj, lk), 0);
    SharedHashTab::setClassOps(ocTest, &LockWorld::testOps);
    worldLog = &log_;
    auto* t = new SharedHashTab(ocTest, 0, 101, 4, 0);
    ASSERT_EQ(t->lookupAndHold(&o, LockWorld::key(1), nullptr, LO_CREAT), E_OK);
    lk = &static_cast<TestObj*>(o)->lk;
    o->cached = 1;
    lk->status = lkValid;
    lk->effToken = lmXW;
    o->objMutex.release();
    set_ = true;
  }
  void TearDown() override {
    if (!set_) return;
    SharedHashTab::setClassOps(ocTest, nullptr);
    resetObjTypeTables();
    unregisterStoragePool(SharedPoolId);
    SharedSegmentBase = saved_;
    worldLog = nullptr;
  }
  std::vector<std::string> vfsArgs() {
    std::vector<std::string> a = kernelArgs(r);
    a.insert(a.begin(), "vfs");
    return a;
  }
  static std::string lockLine(LockModeEnum m, int flags) {
    return "lock " + std::to_string(m) + " " + std::to_string(flags);
  }
  static std::string rc(Errno e) { return "rc " + std::to_string(e); }
  // The object's status and the node's token; its hold count.
  int setObject(uint8_t status, uint8_t token) {
    ThMutexHolder h(&o->objMutex);
    lk->status = status;
    lk->effToken = token;
    return o->holdCount;
  }
  // The kernel side sleeps on the lock.
  void asleep() { waitUntil([&] { return KernelSynch::condSleepers(&lk->lockCond) == 1; }); }
  // Wakes it exactly once with the mutex held, after change: it has left its
  // sleep before it can take the mutex again.
  template <class F>
  void wakeOnce(F change) {
    asleep();
    ThMutexHolder h(&o->objMutex);
    change();
    lk->LockWakeup();
    waitUntil([&] { return KernelSynch::condSleepers(&lk->lockCond) == 0; });
  }
  // A daemon thread's lock in mode m; its release wakes the kernel's waiters.
  void daemonLock(LockModeEnum m) {
    ThMutexHolder h(&o->objMutex);
    LockModeEnum got;
    ASSERT_EQ(lk->lock_vorle_m(o, m, &got, 0, 0), E_OK);
  }

  Region r;
  CacheObj* o = nullptr;
  LkObj* lk = nullptr;

 private:
  Shared* saved_ = nullptr;
  bool set_ = false;
  LockWorldLog log_;
};

// A kernel request on the object in a given status under a given token.
struct Request {
  uint8_t status, token;
  LockModeEnum mode;
  int flags;
};

TEST_F(KernelLocks, GrantedOnlyUnderTheNodesTokenOnAValidObjectOrInLx) {
  LineChild k(ORVO_BUILD_DIR "/tests/lockmgr/lkkernel", vfsArgs());
  const struct {
    Request q;
    Errno rc;
  } cases[] = {
      {{lkInvalid, lmXW, lmLX, 0}, E_OK},
      {{lkInvalid, lmXW, lmRO, 0}, E_NEED_DAEMON},
      {{lkInvalid, lmXW, lmXW, LKF_NOWAIT}, E_WOULDBLOCK},
      {{lkValid, lmNL, lmRO, 0}, E_NEED_DAEMON},
      {{lkValid, lmNL, lmRO, LKF_NO_TOKEN}, E_OK},
      {{lkValid, lmRO, lmRO, 0}, E_OK},
      {{lkValid, lmRO, lmXW, 0}, E_NEED_DAEMON},
      {{lkValid, lmXW, lmXW, 0}, E_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.q.status) + " token " + std::to_string(c.q.token) + " mode " +
                 std::to_string(c.q.mode));
    const int holds = setObject(c.q.status, c.q.token);
    ASSERT_TRUE(k.say(lockLine(c.q.mode, c.q.flags)));
    ASSERT_EQ(k.line(), rc(c.rc));
    o->objMutex.acquire();
    EXPECT_EQ(o->holdCount, holds + (c.rc == E_OK)) << "a granted lock holds the object once";
    EXPECT_EQ(lk->lock_state, c.rc == E_OK ? ls_update_table[c.q.mode] : 0u);
    EXPECT_EQ(lk->writer != -1, c.rc == E_OK && lmIsSemiExclusive[c.q.mode] != 0);
    o->objMutex.release();
    if (c.rc != E_OK) continue;
    ASSERT_TRUE(k.say("unlock " + std::to_string(c.q.mode)));
    ASSERT_EQ(k.line(), "unlocked");
    EXPECT_EQ(o->holdCount, holds);
    EXPECT_EQ(lk->lock_state, 0u);
    EXPECT_EQ(lk->writer, -1);
  }
}

TEST_F(KernelLocks, TheValidatingFormLocksAnInvalidObjectInLxForTheCaller) {
  LineChild k(ORVO_BUILD_DIR "/tests/lockmgr/lkkernel", vfsArgs());
  const struct {
    Request q;
    std::string answer;
  } cases[] = {
      {{lkInvalid, lmRO, lmRO, 0}, "rc 0 got 9"},
      {{lkInvalid, lmRO, lmRO, LKF_NO_UPGRADE}, "rc 201 got -1"},
      {{lkValid, lmNL, lmLX, 0}, "rc 0 got 9"},
      {{lkValid, lmNL, lmXW, LKF_NO_TOKEN}, "rc 0 got 8"},
      {{lkValid, lmNL, lmXW, 0}, "rc 201 got -1"},
      {{lkValid, lmRO, lmRO, 0}, "rc 0 got 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    setObject(c.q.status, c.q.token);
    ASSERT_TRUE(k.say("lockv " + std::to_string(c.q.mode) + " " + std::to_string(c.q.flags)));
    const std::string answer = k.line();
    EXPECT_EQ(answer, c.answer);
    const int got = atoi(answer.substr(answer.rfind(' ') + 1).c_str());
    if (got < 0) continue;
    EXPECT_EQ(lk->lock_state, ls_update_table[got]);
    ASSERT_TRUE(k.say("unlock " + std::to_string(got)));
    ASSERT_EQ(k.line(), "unlocked");
    EXPECT_EQ(lk->lock_state, 0u);
  }
}

TEST_F(KernelLocks, AStarvedRequestPostsItsModeAfterSixteenHoldersAndHoldsNewOnesOff) {
  LineChild k(ORVO_BUILD_DIR "/tests/lockmgr/lkkernel", vfsArgs());
  daemonLock(lmRO);
  ASSERT_TRUE(k.say(lockLine(lmXW, 0)));
  // Each holder gives way to the next: the kernel's xw wakes and fails.
  for (int holder = 2; holder <= 16; holder++) {
    wakeOnce([&] {
      EXPECT_EQ(lk->lock_reserve, 0u) << "before holder " << holder;
      LockModeEnum got;
      ASSERT_EQ(lk->lock_vorle_m(o, lmRO, &got, 0, 0), E_OK);
      lk->unlock_vorle_m(o, lmRO);
    });
  }
  asleep();
  o->objMutex.acquire();
  EXPECT_EQ(lk->lock_reserve, ls_update_table[lmXW]) << "posted on its sixteenth wait";
  o->objMutex.release();
  {
    LineChild other(ORVO_BUILD_DIR "/tests/lockmgr/lkkernel", vfsArgs());
    ASSERT_TRUE(other.say(lockLine(lmRO, LKF_NOWAIT)));
    EXPECT_EQ(other.line(), rc(E_WOULDBLOCK)) << "ro is compatible with the holder, not the posting";
  }
  o->objMutex.acquire();
  EXPECT_EQ(lk->modify_lock_vorle(o, lmNL, lmRO, LKF_NOWAIT | LKF_RESERVE), E_WOULDBLOCK);
  o->objMutex.release();
  ASSERT_EQ(lk->unlock_vorle(o, lmRO), E_OK);
  EXPECT_EQ(k.line(), rc(E_OK));
  o->objMutex.acquire();
  EXPECT_EQ(lk->lock_state, ls_update_table[lmXW]);
  EXPECT_EQ(lk->lock_reserve, 0u) << "the posting ends with the grant";
  o->objMutex.release();
}

TEST_F(KernelLocks, ARequestStoppedOnlyByItsOwnFullCounterNeverPosts) {
  LineChild k(ORVO_BUILD_DIR "/tests/lockmgr/lkkernel", vfsArgs());
  const uint64_t full = ls_update_table[lmRO] << 10;  // the ro counter's guard bit
  o->objMutex.acquire();
  lk->lock_state = full;
  o->objMutex.release();
  ASSERT_TRUE(k.say(lockLine(lmRO, 0)));
  for (int wake = 0; wake < 20; wake++) wakeOnce([] {});
  asleep();
  o->objMutex.acquire();
  EXPECT_EQ(lk->lock_reserve, 0u);
  lk->lock_state -= ls_update_table[lmRO];
  lk->LockWakeup();
  o->objMutex.release();
  EXPECT_EQ(k.line(), rc(E_OK));
  o->objMutex.acquire();
  EXPECT_EQ(lk->lock_state, full);
  lk->lock_state = 0;
  o->objMutex.release();
}

TEST_F(KernelLocks, AConversionIsGrantedOnlyUnderTheNodesTokenAndKeepsTheMutexOnlyWhenAsked) {
  LineChild k(ORVO_BUILD_DIR "/tests/lockmgr/lkkernel", vfsArgs());
  const struct {
    uint8_t token;
    LockModeEnum from, to;
    int flags;
    LockModeEnum daemon;  // a daemon thread's lock beside the kernel's
    Errno rc;
  } cases[] = {
      {lmXW, lmRO, lmXW, 0, lmNL, E_OK},
      {lmXW, lmRO, lmXW, LKF_MUTEX_HELD, lmNL, E_OK},
      {lmRO, lmRO, lmXW, 0, lmNL, E_NEED_DAEMON},
      {lmRO, lmRO, lmXW, LKF_NOWAIT | LKF_MUTEX_HELD, lmNL, E_WOULDBLOCK},
      {lmXW, lmRO, lmXW, LKF_NOWAIT, lmRO, E_WOULDBLOCK},
      {lmXW, lmXW, lmRO, 0, lmNL, E_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("token " + std::to_string(c.token) + " " + std::to_string(c.from) + " to " +
                 std::to_string(c.to) + " flags " + std::to_string(c.flags));
    const int holds = setObject(lkValid, lmXW);
    ASSERT_TRUE(k.say(lockLine(c.from, 0)));
    ASSERT_EQ(k.line(), rc(E_OK));
    setObject(lkValid, c.token);
    if (c.daemon != lmNL) daemonLock(c.daemon);
    ASSERT_TRUE(k.say("change " + std::to_string(c.from) + " " + std::to_string(c.to) + " " +
                      std::to_string(c.flags)));
    EXPECT_EQ(k.line(),
              rc(c.rc) + " held " + std::to_string((c.flags & LKF_MUTEX_HELD) ? 1 : 0));
    const LockModeEnum now = c.rc == E_OK ? c.to : c.from;
    o->objMutex.acquire();
    EXPECT_EQ(lk->lock_state, ls_update_table[now] + ls_update_table[c.daemon]);
    EXPECT_EQ(lk->writer != -1, lmIsSemiExclusive[now] != 0);
    if (c.daemon != lmNL) lk->unlock_vorle_m(o, c.daemon);
    EXPECT_EQ(o->holdCount, holds + 1) << "the lock's one hold, unchanged by the conversion";
    o->objMutex.release();
    ASSERT_TRUE(k.say("release " + std::to_string(now)));
    ASSERT_EQ(k.line(), rc(E_OK));
    EXPECT_EQ(o->holdCount, holds);
    EXPECT_EQ(lk->lock_state, 0u);
  }
}

TEST_F(KernelLocks, AConversionWhoseTokenWentWhileItWaitedGoesBackToTheOldMode) {
  LineChild k(ORVO_BUILD_DIR "/tests/lockmgr/lkkernel", vfsArgs());
  const int holds = setObject(lkValid, lmXW);
  ASSERT_TRUE(k.say(lockLine(lmRO, 0)));
  ASSERT_EQ(k.line(), rc(E_OK));
  daemonLock(lmRO);
  ASSERT_TRUE(k.say("change 1 8 0"));
  asleep();
  {
    // A revoke lowers the token to what the holders keep, then the daemon's
    // holder goes: the kernel's xw is granted, and given back at once.
    ThMutexHolder h(&o->objMutex);
    lk->effToken = lmRO;
    lk->unlock_vorle_m(o, lmRO);
  }
  ASSERT_EQ(k.line(), rc(E_NEED_DAEMON) + " held 0");
  o->objMutex.acquire();
  EXPECT_EQ(lk->lock_state, ls_update_table[lmRO]) << "ro, as the caller held it";
  EXPECT_EQ(lk->writer, -1);
  EXPECT_EQ(lk->lock_reserve, 0u);
  EXPECT_EQ(o->holdCount, holds + 1);
  lk->effToken = lmXW;
  o->objMutex.release();

  // Up again, then down: a daemon waiter for ro is let in, the hold stays.
  ASSERT_TRUE(k.say("change 1 8 0"));
  ASSERT_EQ(k.line(), rc(E_OK) + " held 0");
  std::thread waiter([&] {
    ThMutexHolder h(&o->objMutex);
    EXPECT_EQ(lk->modify_lock_vorle(o, lmNL, lmRO, 0), E_OK);
  });
  waitUntil([&] {
    ThMutexHolder h(&o->objMutex);
    return lk->lockCond.waitCount != 0;
  });
  ASSERT_TRUE(k.say("downgrade 8 1"));
  EXPECT_EQ(k.line(), rc(E_OK));
  waiter.join();
  o->objMutex.acquire();
  EXPECT_EQ(lk->lock_state, 2 * ls_update_table[lmRO]);
  EXPECT_EQ(lk->writer, -1);
  EXPECT_EQ(o->holdCount, holds + 1);
  EXPECT_EQ(lk->modify_lock_vorle(o, lmRO, lmNL, 0), E_OK);
  o->objMutex.release();
  ASSERT_TRUE(k.say("release 1"));
  ASSERT_EQ(k.line(), rc(E_OK));
  EXPECT_EQ(o->holdCount, holds);
  EXPECT_EQ(lk->lock_state, 0u);
}

TEST_F(KernelLocks, AMissingObjectIsMadeByTheDaemonOr201WhenTheCallerMayNotAsk) {
  LineChild k(ORVO_BUILD_DIR "/tests/lockmgr/lkkernel", vfsArgs());
  SharedHashTab* t = SharedHashTab::ofClass(ocTest);
  ASSERT_NE(t, nullptr);
  t->tabMutex.acquire();
  ASSERT_EQ(t->freeHead, nullptr) << "the test needs the free list empty";
  t->tabMutex.release();

  ASSERT_TRUE(k.say("find 2 4"));
  EXPECT_EQ(k.line(), rc(E_NEED_DAEMON));
  ASSERT_TRUE(k.say("find 3 0"));
  EXPECT_EQ(k.line(), "ask 1 3");
  ASSERT_TRUE(k.say("fail 116"));
  EXPECT_EQ(k.line(), rc(E_STALE)) << "the daemon's refusal, nothing held";

  // The daemon makes the object and holds it for the caller, which gets it
  // with its mutex held; its release of that only hold goes to the daemon.
  ASSERT_TRUE(k.say("find 2 0"));
  EXPECT_EQ(k.line(), "ask 1 2");
  CacheObj* made = nullptr;
  ASSERT_EQ(t->lookupAndHold(&made, LockWorld::key(2), nullptr, LO_CREAT), E_OK);
  made->cached = 1;
  made->objMutex.release();
  char obj[32];
  snprintf(obj, sizeof obj, "obj %#lx", reinterpret_cast<unsigned long>(made));
  ASSERT_TRUE(k.say(obj));
  EXPECT_EQ(k.line(), "last hold");
  EXPECT_EQ(k.line(), std::string("rc 0 ") + obj);
  EXPECT_FALSE(made->objMutex.isHeld());
  // Cached now: found and held without the daemon, also under flag 4.
  ASSERT_TRUE(k.say("find 2 4"));
  EXPECT_EQ(k.line(), std::string("rc 0 ") + obj);
  EXPECT_EQ(made->holdCount, 1);
}

}  // namespace
