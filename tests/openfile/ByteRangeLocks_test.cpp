// Byte-range locks of one file in the process: the local conflict rules
// with the non-blocking flags, granules, the lock range around other
// locks, own and pool slots and the wait for a slot, one token fetch for
// many threads; and the give-up range a revoke computes from the file's
// open instances.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "lockmgr/BRLock.h"
#include "lockmgr/BRTree.h"
#include "openfile/BRRevoke.h"
#include "openfile/OpenFile.h"
#include "tests/support/Eventually.h"
#include "tm/TmWorld.h"

namespace {

constexpr uint64_t Inf = ByteRangeInf;

struct LockFile : CacheObj {
  LockFile() : CacheObj(ocTest), brl(this, &token) {
    token.ctInit(otBR, &objMutex);
    token.crtTreeP = nullptr;
  }
  ~LockFile() { token.crtCleanup(); }
  ClientRangeToken token;
  BRL brl;
};

class ByteRangeLocks : public testing::Test {
 protected:
  void SetUp() override {
    tmtest::TmProcess::get();
    ASSERT_EQ(BRLock::brClassInit(), E_OK);
  }
  Errno lock(LockFile& f, ByteRange r, int mode, void** l, int flags = 0, ByteRange* lr = nullptr) {
    return f.brl.brLock(r, mode, l, flags, 0, lr);
  }
};

bool same(ByteRange a, ByteRange b) { return a.start == b.start && a.end == b.end; }

TEST_F(ByteRangeLocks, LocalConflictsWithEachNonBlockingFlag) {
  struct Case {
    int held;
    ByteRange heldRange;
    int want;
    ByteRange range;
    bool conflicts;
  } cases[] = {
      {brRO, {0, 99}, brRO, {0, 99}, false},   {brRO, {0, 99}, brXW, {50, 150}, true},
      {brRO, {0, 99}, brXW, {100, 199}, false}, {brXW, {0, 99}, brRO, {99, 99}, true},
      {brXW, {0, 99}, brXW, {200, 299}, false}, {brSX, {0, 9}, brRO, {1000, 1000}, true},
      {brRO, {0, 9}, brSX, {1000, 1000}, true}, {brXW, {0, 9}, brSX, {5000, 6000}, true},
      {brSX, {0, 9}, brSX, {0, 9}, false},
  };
  for (const Case& c : cases) {
    LockFile f;
    void* held = nullptr;
    ASSERT_EQ(lock(f, c.heldRange, c.held, &held), E_OK);
    // Each flag makes a would-be wait 41 (counted) instead.
    const uint32_t failures = brLockStats().value(BRLockStats::nNonBlockingLockFailures);
    void* l = nullptr;
    const Errno rc = lock(f, c.range, c.want, &l, BRL_NOWAIT_CONFLICT);
    EXPECT_EQ(rc, c.conflicts ? E_WOULDBLOCK : E_OK)
        << brModeName(c.held) << " held, " << brModeName(c.want) << " wanted";
    EXPECT_EQ(brLockStats().value(BRLockStats::nNonBlockingLockFailures), failures + (c.conflicts ? 1 : 0));
    if (rc == E_OK) f.brl.brUnlock(c.range, c.want, l);
    if (c.conflicts) {
      // Without the flag the lock waits until the holder lets go.
      std::atomic<bool> got{false};
      const uint32_t waits = brLockStats().value(BRLockStats::nLockConflictWaits);
      std::thread t([&] {
        void* w = nullptr;
        ASSERT_EQ(lock(f, c.range, c.want, &w), E_OK);
        got = true;
        f.brl.brUnlock(c.range, c.want, w);
      });
      EXPECT_TRUE(eventually([&] {
        return brLockStats().value(BRLockStats::nLockConflictWaits) > waits;
      }));
      EXPECT_FALSE(got);
      f.brl.brUnlock(c.heldRange, c.held, held);
      held = nullptr;
      t.join();
      EXPECT_TRUE(got);
    }
    if (held != nullptr) f.brl.brUnlock(c.heldRange, c.held, held);
  }
}

TEST_F(ByteRangeLocks, GranulesAndTheLockRangeAroundOtherLocks) {
  LockFile f;
  f.brl.granule = 65536;
  EXPECT_TRUE(same(f.brl.stretch({70000, 70010}), {65536, 131071}));
  EXPECT_TRUE(same(f.brl.stretch({70000, Inf}), {65536, Inf}));
  EXPECT_TRUE(same(f.brl.stretch({0, 0}), {0, 65535}));
  f.brl.wholeFile = 1;
  EXPECT_EQ(f.brl.getGranul(), Inf);
  EXPECT_TRUE(same(f.brl.stretch({70000, 70010}), {0, Inf - 1}));
  EXPECT_TRUE(same(f.brl.stretch({70000, Inf}), {0, Inf}));
  // A give-up with whole-file tokens gives up the whole file.
  EXPECT_TRUE(same(f.brl.adjustRange({70000, 70010}, 1, 0), {0, Inf}));
  f.brl.wholeFile = 0;
  f.brl.granule = 4096;
  EXPECT_TRUE(same(f.brl.adjustRange({5000, 9000}, 1, 0), {4096, 8191}));
  EXPECT_TRUE(same(f.brl.adjustRange({5000, 9000}, 0, 1), {8192, 12287}));
  EXPECT_TRUE(same(f.brl.adjustRange({5000, 9000}, 0, 0), {4096, 12287}));

  void *a, *b, *c;
  ASSERT_EQ(lock(f, {0, 4095}, brRO, &a), E_OK);
  ASSERT_EQ(lock(f, {8192, 12287}, brRO, &b), E_OK);
  ByteRange lr{0, Inf};
  ASSERT_EQ(lock(f, {5000, 5100}, brXW, &c, 0, &lr), E_OK);
  EXPECT_TRUE(same(lr, {4096, 8191})) << lr.start << "-" << lr.end;
  f.brl.brUnlock(lr, brXW, c);
  f.brl.brUnlock({0, 4095}, brRO, a);
  f.brl.brUnlock({8192, 12287}, brRO, b);
}

// Four own slots, then the pool; with the pool empty the next lock waits
// for a release.
TEST_F(ByteRangeLocks, TheFifthLockTakesAPoolSlotAndAnEmptyPoolWaits) {
  LockFile f;
  std::vector<void*> held;
  const uint32_t global = brLockStats().value(BRLockStats::nGlobalSlotsUsed);
  for (int i = 0; i < BRLockOwnSlots + BRLockPoolSlots; i++) {
    void* l = nullptr;
    ASSERT_EQ(lock(f, {0, 9}, brRO, &l), E_OK);
    if (i == BRLockOwnSlots) {
      EXPECT_EQ(brLockStats().value(BRLockStats::nGlobalSlotsUsed), global + 1);
    }
    held.push_back(l);
  }
  const uint32_t waits = brLockStats().value(BRLockStats::nSlotAllocWaits);
  std::atomic<bool> got{false};
  std::thread t([&] {
    void* l = nullptr;
    ASSERT_EQ(lock(f, {0, 9}, brRO, &l), E_OK);
    got = true;
    f.brl.brUnlock({0, 9}, brRO, l);
  });
  EXPECT_TRUE(eventually([&] { return brLockStats().value(BRLockStats::nSlotAllocWaits) > waits; }));
  EXPECT_FALSE(got);
  f.brl.brUnlock({0, 9}, brRO, held.back());
  held.pop_back();
  t.join();
  EXPECT_TRUE(got);
  for (void* l : held) f.brl.brUnlock({0, 9}, brRO, l);
}

// Threads that need a token that is not cached wait for one fetch.
std::atomic<int> fetches{0};
std::atomic<bool> releaseFetch{false};
Errno fakeFetch(BRL* brl, ByteRange, ByteRange desired, int mode, int) {
  fetches++;
  while (!releaseFetch) std::this_thread::yield();
  ThMutexHolder h(&brl->file->objMutex);
  if (brl->token->crtTreeP == nullptr) brl->token->crtTreeP = BRTree::make(1);
  return brl->token->crtTreeP->btInsertRange(desired.start, desired.end, mode, brl->localNode,
                                              nullptr);
}

TEST_F(ByteRangeLocks, ManyThreadsOneFetch) {
  const BRLFileCalls saved = brlFileCalls;
  brlFileCalls.acquireBRT = fakeFetch;
  LockFile f;
  f.brl.useTokens = 1;
  f.brl.localNode = 1;
  fetches = 0;
  releaseFetch = false;
  const uint32_t pending = brLockStats().value(BRLockStats::nLockFetchPendingWaits);
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; i++)
    ts.emplace_back([&, i] {
      void* l = nullptr;
      const ByteRange r{uint64_t(i) * 100000, uint64_t(i) * 100000 + 10};
      ASSERT_EQ(f.brl.brLock(r, brRO, &l, 0, 0, nullptr), E_OK);
      f.brl.brUnlock(r, brRO, l);
    });
  EXPECT_TRUE(eventually([&] {
    return brLockStats().value(BRLockStats::nLockFetchPendingWaits) >= pending + 3;
  }));
  releaseFetch = true;
  for (auto& t : ts) t.join();
  EXPECT_EQ(fetches, 1);
  brlFileCalls = saved;
}

// A missing token with BRL_NOWAIT_TOKEN fails with 41 and fetches
// nothing; a cached range that a running fetch overlaps fails with 41
// under BRL_NOWAIT_FETCH, as does a revoke's lock under the fetch's own
// sequence number, while a lock outside the fetch is granted.
TEST_F(ByteRangeLocks, TheNoWaitTokenAndFetchFlagsFailWith41) {
  const BRLFileCalls saved = brlFileCalls;
  brlFileCalls.acquireBRT = fakeFetch;
  LockFile f;
  f.brl.useTokens = 1;
  f.brl.localNode = 1;
  f.brl.roRequired = 1;
  fetches = 0;
  releaseFetch = false;
  void* l = nullptr;
  const uint32_t failures = brLockStats().value(BRLockStats::nNonBlockingLockFailures);
  EXPECT_EQ(lock(f, {0, 9}, brRO, &l, BRL_NOWAIT_TOKEN), E_WOULDBLOCK);
  EXPECT_EQ(fetches, 0);
  EXPECT_EQ(f.brl.fetchTid, 0u);
  EXPECT_EQ(brLockStats().value(BRLockStats::nNonBlockingLockFailures), failures + 1);

  {
    ThMutexHolder h(&f.objMutex);
    f.token.crtTreeP = BRTree::make(1);
    ASSERT_EQ(f.token.crtTreeP->btInsertRange(0, 8191, brRO, 1, nullptr), E_OK);
    ASSERT_EQ(f.token.crtTreeP->btInsertRange(1 << 20, (1 << 20) + 4095, brRO, 1, nullptr), E_OK);
  }
  // A fetch of [4096, 12287] runs (the token covers only its first half).
  std::thread fetcher([&] {
    void* w = nullptr;
    ASSERT_EQ(lock(f, {5000, 9000}, brRO, &w), E_OK);
    f.brl.brUnlock({5000, 9000}, brRO, w);
  });
  ASSERT_TRUE(eventually([&] { return fetches.load() == 1; }));
  int64_t fetchSeq;
  {
    ThMutexHolder h(&f.objMutex);
    fetchSeq = f.brl.fetchSeq;
    EXPECT_EQ(f.brl.fetchStart, 4096u);
    EXPECT_EQ(f.brl.fetchEnd, 12287u);
  }
  EXPECT_EQ(lock(f, {4096, 4200}, brRO, &l, BRL_NOWAIT_FETCH), E_WOULDBLOCK);
  EXPECT_EQ(f.brl.brLock({0, 9}, brRO, &l, BRL_FOR_REVOKE | BRL_NOWAIT_FETCH, fetchSeq, nullptr),
            E_WOULDBLOCK);
  EXPECT_EQ(brLockStats().value(BRLockStats::nNonBlockingLockFailures), failures + 3);
  // Outside the fetch, or a revoke under another sequence number: granted.
  ASSERT_EQ(lock(f, {0, 9}, brRO, &l, BRL_NOWAIT_FETCH), E_OK);
  f.brl.brUnlock({0, 9}, brRO, l);
  ASSERT_EQ(f.brl.brLock({0, 9}, brRO, &l, BRL_FOR_REVOKE | BRL_NOWAIT_FETCH, fetchSeq + 1, nullptr),
            E_OK);
  f.brl.brUnlock({0, 9}, brRO, l);
  // Without the flag the lock waits for the fetch.
  const uint32_t pending = brLockStats().value(BRLockStats::nLockFetchPendingWaits);
  std::thread waiter([&] {
    void* w = nullptr;
    ASSERT_EQ(lock(f, {4096, 4200}, brRO, &w), E_OK);
    f.brl.brUnlock({4096, 4200}, brRO, w);
  });
  EXPECT_TRUE(eventually([&] {
    return brLockStats().value(BRLockStats::nLockFetchPendingWaits) > pending;
  }));
  releaseFetch = true;
  fetcher.join();
  waiter.join();
  EXPECT_EQ(fetches, 1);
  brlFileCalls = saved;
}

// The give-up range from each instance's direction: R [8192, 12287] within
// D [0, open end], granule 4096.
class ByteRangeRevoke : public ByteRangeLocks {};

TEST_F(ByteRangeRevoke, TheGiveUpRangeFollowsTheInstancesDirections) {
  struct Case {
    uint8_t direction;
    uint8_t strategy;
    int64_t q, p;
    ByteRange g;
  } cases[] = {
      // Forward, prefetching before R: from the granule of the midpoint.
      {AccessForward, 0, 0, 4000, {4096, Inf}},
      // Forward, last access before R while prefetching past it: R alone.
      {AccessForward, 0, 100, 20000, {8192, 12287}},
      // Forward, last access in R: up to R's end.
      {AccessForward, 0, 9000, 20000, {0, 12287}},
      // Forward, last access past R: up to the granule before it.
      {AccessForward, 0, 40000, 50000, {0, 36863}},
      // Backward from past R: down from the midpoint's granule.
      {AccessBackward, 0, 100000, 100000, {0, 57343}},
      // No direction, last access before R: from the granule after it.
      {AccessNone, 0, 5000, 5000, {8192, Inf}},
      {AccessNone, 0, 9000, 9000, {8192, Inf}},
      {AccessNone, 0, 20000, 20000, {8192, 12287}},
      // A user-defined strategy: R alone.
      {AccessForward, PrefetchUserDefined, 0, 0, {8192, 12287}},
  };
  for (const Case& c : cases) {
    auto f = std::make_unique<OpenFile>();
    f->brl.wholeFile = 0;
    f->brl.granule = 4096;
    OpenInstance inst;
    inst.prefetch.hasPattern = 1;
    inst.prefetch.direction = c.direction;
    inst.prefetch.strategy = c.strategy;
    inst.prefetch.lastOffset = c.q;
    inst.prefetch.prefetchOffset = c.p;
    f->firstoiP = &inst;
    const ByteRange g = brGiveUpRange(f.get(), {8192, 12287}, {0, Inf}, brXW);
    EXPECT_TRUE(same(g, c.g)) << int(c.direction) << " q " << c.q << " p " << c.p << ": " << g.start
                              << "-" << g.end;
    f->firstoiP = nullptr;
  }
}

// A share-exclusive request against a tree that is not, or the other way
// round, and whole-file tokens give up the whole file.
TEST_F(ByteRangeRevoke, AShareExclusiveMismatchGivesUpTheWholeFile) {
  struct Case {
    bool sxRequest, sxTree, wholeFile;
    bool whole;
  } cases[] = {{true, false, false, true},
               {false, true, false, true},
               {true, true, false, false},
               {false, false, false, false},
               {false, false, true, true}};
  for (const Case& c : cases) {
    auto f = std::make_unique<OpenFile>();
    f->brl.wholeFile = c.wholeFile;
    if (c.sxTree) f->brToken.ctFlags |= CTF_SHARE_EXCL;
    ByteRange r{8192, 12287}, d{4096, 65535};
    brRevokeRanges(f.get(), c.sxRequest ? CTM_A_BR_SHARE_EXCL : 0, &r, &d);
    EXPECT_TRUE(same(r, c.whole ? ByteRange{0, Inf} : ByteRange{8192, 12287}))
        << c.sxRequest << c.sxTree << c.wholeFile;
    EXPECT_TRUE(same(d, c.whole ? ByteRange{0, Inf} : ByteRange{4096, 65535}))
        << c.sxRequest << c.sxTree << c.wholeFile;
  }
}

// The revoke's lock takes the give-up range clear of local locks that do
// not conflict with the required range; when one does, the wider lock
// would block, and the required range alone is locked once the local user
// lets go.
TEST_F(ByteRangeRevoke, AWiderLockThatWouldBlockFallsBackToTheRequiredRange) {
  auto f = std::make_unique<OpenFile>();
  f->brl.wholeFile = 0;
  f->brl.granule = 4096;
  const ByteRange R{8192, 12287};
  void* reader = nullptr;
  ASSERT_EQ(f->brl.brLock({20000, 20099}, brRO, &reader, 0, 0, nullptr), E_OK);
  void* l = nullptr;
  ByteRange G{0, Inf};
  ASSERT_EQ(brLockForRevoke(f.get(), R, brXW, 5, &l, &G), E_OK);
  EXPECT_TRUE(same(G, {0, 16383})) << G.start << "-" << G.end;
  f->brl.brUnlock(R, brXW, l);
  f->brl.brUnlock({20000, 20099}, brRO, reader);

  ASSERT_EQ(f->brl.brLock({9000, 9000}, brRO, &reader, 0, 0, nullptr), E_OK);
  const uint32_t waits = brLockStats().value(BRLockStats::nLockConflictWaits);
  std::atomic<bool> done{false};
  Errno rc = E_INVAL;
  G = ByteRange{0, Inf};
  std::thread revoke([&] {
    rc = brLockForRevoke(f.get(), R, brXW, 5, &l, &G);
    done = true;
  });
  EXPECT_TRUE(eventually([&] { return brLockStats().value(BRLockStats::nLockConflictWaits) > waits; }));
  EXPECT_FALSE(done);
  f->brl.brUnlock({9000, 9000}, brRO, reader);
  revoke.join();
  ASSERT_EQ(rc, E_OK);
  EXPECT_TRUE(same(G, R)) << G.start << "-" << G.end;
  f->brl.brUnlock(R, brXW, l);
}

}  // namespace
