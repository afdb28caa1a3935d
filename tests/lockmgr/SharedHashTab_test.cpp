// Cached objects in a shared hash table: lookup, creation, holds, the last
// release with its token return, compaction and eviction, the free lists
// under racing creators, traversals that survive removals, and the check
// that a file system left nothing behind.

#include "lockmgr/SharedHashTab.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "lockmgr/SharedHashTabTraversal.h"
#include "tests/lockmgr/BRWorld.h"
#include "tests/lockmgr/LockWorld.h"
#include "tests/support/Eventually.h"

namespace {

using namespace std::chrono_literals;

// Made-up addresses that serve only as identities. The tests compare them and never dereference
// them, and the death test at the end expects fsA printed as 0x00001000, so a new value here has
// to be carried into that pattern.
StripeGroup* const fsA = reinterpret_cast<StripeGroup*>(0x1000);
StripeGroup* const fsB = reinterpret_cast<StripeGroup*>(0x2000);

// Holds a found or made object, with its mutex released.
CacheObj* hold(SharedHashTab* t, const ObjKey& k, StripeGroup* sg, int flags = LO_CREAT) {
  // A failed lookup is recorded but does not stop the test, since gtest's ASSERT macros cannot be
  // used in a function that returns a value. The caller may then get null.
  CacheObj* o = nullptr;
  EXPECT_EQ(t->lookupAndHold(&o, k, sg, flags), E_OK);
  // A compacted entry comes back under the table's mutex and has no objMutex of its own, so only a
  // regular object is unlocked here.
  if (o != nullptr && !o->isCompacted()) o->objMutex.release();
  return o;
}

// Gives up one hold. cacheObjReleM expects the object's mutex held and returns with it released.
// After the last hold the object may sit on the free list or be destroyed, so a test may read it
// afterwards only when its table's free list is sure to have kept it.
void release(CacheObj* o) {
  o->objMutex.acquire();
  o->cacheObjReleM();
}

class SharedHashTabTest : public testing::Test {
 protected:
  // gtest builds a new fixture for each test, so every test starts with empty tables and zeroed
  // counters. The world deletes the tables it hands out, and a test must not do so itself.
  LockWorld world;
};

TEST_F(SharedHashTabTest, LookupMakesHoldsAndFindsOnlyCachedObjects) {
  SharedHashTab* t = world.table(ocTest, 0, 101, 4, 0);
  CacheObj* o = nullptr;
  EXPECT_EQ(t->lookupAndHold(&o, LockWorld::key(7), fsA, 0), E_NOENT);
  EXPECT_EQ(o, nullptr);

  ASSERT_EQ(t->lookupAndHold(&o, LockWorld::key(7), fsA, LO_CREAT), E_OK);
  ASSERT_NE(o, nullptr);
  EXPECT_TRUE(o->objMutex.isHeld()) << "returned with its mutex held";
  EXPECT_FALSE(t->tabMutex.isHeld());
  EXPECT_EQ(o->holdCount, 1);
  EXPECT_EQ(o->key, LockWorld::key(7));
  EXPECT_EQ(o->objClass(), ocTest);
  EXPECT_EQ(o->listNo(), 0);
  EXPECT_EQ(o->sgP, fsA);
  EXPECT_EQ(t->nRegular, 1);
  EXPECT_EQ(t->lruCount[0], 1);
  // The entry was made, put on the free list, and taken from it again.
  EXPECT_EQ(t->stats.created, 1u);
  EXPECT_EQ(t->stats.putOnFree, 1u);
  EXPECT_EQ(t->stats.reused, 1u);
  EXPECT_EQ(t->stats.inserts, 1u);
  auto* to = static_cast<TestObj*>(o);
  for (LkObj* lk : {&to->lk, &to->second}) {
    EXPECT_EQ(lk->status, lkInvalid);
    EXPECT_EQ(lk->effToken, lmXW) << "no token use on a single node";
    EXPECT_EQ(lk->ctSeqNum, 0);
  }
  // A new object starts uncached, and a lookup without LO_CREAT finds only cached ones. The test
  // plays the part of the code that fills the object in, and sets the field under the object's
  // mutex.
  o->cached = 1;
  o->objMutex.release();

  // Present and cached: found and held again.
  CacheObj* again = hold(t, LockWorld::key(7), fsA, 0);
  EXPECT_EQ(again, o);
  EXPECT_EQ(o->holdCount, 2);
  release(again);
  EXPECT_EQ(o->holdCount, 1);

  // Present but not cached: absent to a plain lookup, found with LO_CREAT.
  o->objMutex.acquire();
  o->cached = 0;
  o->objMutex.release();
  EXPECT_EQ(t->lookupAndHold(&again, LockWorld::key(7), fsA, 0), E_NOENT);
  // The refused lookup must leave the object unlocked and add no hold. A mutex left behind here
  // would block the next lookup, which returns with that same mutex held.
  EXPECT_FALSE(o->objMutex.isHeld());
  EXPECT_EQ(hold(t, LockWorld::key(7), fsA), o);
  EXPECT_EQ(o->holdCount, 2);
  EXPECT_EQ(t->stats.inserts, 1u);

  // The last release takes it out of the table onto the free list.
  release(o);
  release(o);
  EXPECT_EQ(t->nRegular, 0);
  EXPECT_EQ(t->lruCount[0], 0);
  EXPECT_EQ(t->nFree, 1);
  EXPECT_EQ(t->stats.removes, 1u);
  EXPECT_EQ(t->lookupAndHold(&again, LockWorld::key(7), fsA, 0), E_NOENT);
  // A new key reuses the entry.
  EXPECT_EQ(hold(t, LockWorld::key(8), fsB), o);
  EXPECT_EQ(t->stats.reused, 2u);
  release(o);
}

TEST_F(SharedHashTabTest, TheFreeListKeepsAtMostItsMaximum) {
  SharedHashTab* t = world.table(ocTest, 0, 101, 4, 0);
  std::vector<CacheObj*> objs;
  // All six are held at the same time, so no entry can be reused and six have to be made.
  for (uint32_t k = 0; k < 6; k++) objs.push_back(hold(t, LockWorld::key(k), fsA));
  EXPECT_EQ(t->nRegular, 6);
  for (CacheObj* o : objs) release(o);
  // The first four releases fill the list and the last two find it full, so their objects are
  // destroyed: 6 created - 2 deleted = 4 free.
  EXPECT_EQ(t->nFree, 4);
  EXPECT_EQ(t->stats.destroyed, 2u);
  EXPECT_EQ(world.log().deleted.load(), 2);
  EXPECT_EQ(world.log().created.load() - world.log().deleted.load(), t->nFree);
}

// The creator's free list ran empty; while it made an entry without the
// table's mutex, a release refilled the list to its maximum. The made entry
// is destroyed and the refilled one used.
TEST_F(SharedHashTabTest, AnEntryMadeWhileTheFreeListRefilledIsDestroyed) {
  SharedHashTab* t = world.table(ocTest, 0, 101, 1, 0);
  CacheObj* other = hold(t, LockWorld::key(1), fsA);
  // The operation table holds plain function pointers, so the lambda below cannot capture
  // anything. What it needs, and the altered operation table itself, are static instead.
  static CacheObj* refiller;
  refiller = other;
  static SharedHashClassOps ops;
  ops = LockWorld::testOps;
  ops.new_entry = [](SharedHashTab* tab) -> CacheObj* {
    if (refiller != nullptr) {
      CacheObj* r = refiller;
      // Cleared before the release, so that a second call of new_entry makes an entry and nothing
      // more.
      refiller = nullptr;
      release(r);  // the list now holds its one entry
    }
    return LockWorld::testOps.new_entry(tab);
  };
  SharedHashTab::setClassOps(ocTest, &ops);
  const int before = world.log().created.load();
  CacheObj* o = hold(t, LockWorld::key(2), fsA);
  EXPECT_EQ(o, other) << "the refilled entry is the one used";
  // One entry existed before and one was made during the lookup. The new one is the one destroyed,
  // which leaves "other" as the table's single object.
  EXPECT_EQ(world.log().created.load(), before + 1);
  EXPECT_EQ(t->stats.destroyed, 1u);
  EXPECT_EQ(world.log().deleted.load(), 1);
  EXPECT_EQ(t->nFree, 0);
  SharedHashTab::setClassOps(ocTest, &LockWorld::testOps);
  release(o);
}

TEST_F(SharedHashTabTest, ConcurrentCreatorsAndReleasersShareOneObjectPerKey) {
  SharedHashTab* t = world.table(ocTest, 0, 31, 2, 0);
  // 24 keys shared by 8 threads and a free list of only two make the threads meet on the same
  // objects often, and make entries go through creation, reuse and destruction all the time.
  constexpr int Threads = 8, Rounds = 3000, Keys = 24;
  std::atomic<int> wrong{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < Threads; i++)
    ts.emplace_back([&, i] {
      // Fixed seeds give each thread the same key sequence in every run; only the interleaving
      // varies. The + 1 matters because this engine treats seed 0 as 1, which would give the first
      // two threads the same sequence.
      std::minstd_rand pick(i + 1);
      for (int r = 0; r < Rounds; r++) {
        const uint32_t k = pick() % Keys;
        CacheObj* o = nullptr;
        if (t->lookupAndHold(&o, LockWorld::key(k), fsA, LO_CREAT) != E_OK) {
          wrong++;
          continue;
        }
        if (!(o->key == LockWorld::key(k)) || o->holdCount < 1) wrong++;
        // A second hold of the same key while this one holds it finds it.
        if (r % 7 == 0) {
          // The nested lookup returns with this same object's mutex held, so keeping it here would
          // make the thread wait for itself. The hold stays, and it alone keeps the object in the
          // table under its key.
          o->objMutex.release();
          CacheObj* same = nullptr;
          if (t->lookupAndHold(&same, LockWorld::key(k), fsA, LO_CREAT) != E_OK || same != o) wrong++;
          if (same != nullptr) same->cacheObjReleM();
          // The nested release gave the mutex up, and the release that follows needs it held
          // again.
          o->objMutex.acquire();
        }
        o->cacheObjReleM();
      }
    });
  for (std::thread& th : ts) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // Each successful lookup was matched by a release, so nothing may remain in the table. The
  // fields are read without a lock because the threads have been joined.
  EXPECT_EQ(t->nRegular, 0);
  EXPECT_EQ(t->lruCount[0], 0);
  EXPECT_LE(t->nFree, 2);
  EXPECT_EQ(world.log().created.load() - world.log().deleted.load(), t->nFree) << "none lost";
  for (int b = 0; b < t->nBuckets; b++) EXPECT_EQ(t->buckets[b], nullptr);
}

// ---- Objects another process names by address.

TEST_F(SharedHashTabTest, ANamedObjectIsHeldOnlyWhenTheTableHoldsIt) {
  SharedHashTab* t = world.table(ocTest, 0, 101, 4, 0);
  CacheObj* o = hold(t, LockWorld::key(7), fsA);
  // Unlike lookupAndHold, this returns the object with a hold but without its mutex, so release()
  // can be used on the result directly.
  CacheObj* named = t->holdNamedObject(o);
  ASSERT_EQ(named, o);
  EXPECT_EQ(o->holdCount, 2);
  EXPECT_FALSE(o->objMutex.isHeld());
  EXPECT_FALSE(t->tabMutex.isHeld());

  // An object of the same key that the table does not hold is foreign.
  TestObj foreign;
  foreign.key = LockWorld::key(7);
  foreign.sgP = fsA;
  EXPECT_EQ(t->holdNamedObject(&foreign), nullptr);

  // Its holder lets go: the request's hold keeps it whole in the table.
  release(o);
  EXPECT_EQ(o->holdCount, 1);
  EXPECT_EQ(o->key, LockWorld::key(7));
  EXPECT_EQ(o->sgP, fsA);
  EXPECT_EQ(t->nRegular, 1);
  release(named);
  EXPECT_EQ(t->nRegular, 0);
  EXPECT_EQ(t->nFree, 1);
  EXPECT_EQ(t->holdNamedObject(o), nullptr) << "a stale address on the free list";

  // An object whose last release is under way (no holds) is no one's.
  CacheObj* again = hold(t, LockWorld::key(8), fsA);
  ASSERT_EQ(again, o) << "the free entry reused";
  o->objMutex.acquire();
  // Sets up by hand the moment in a last release when the count has reached zero but the object is
  // still in its bucket. The count is put back to 1 below, so that the real release has a hold to
  // drop.
  o->holdCount = 0;
  o->objMutex.release();
  EXPECT_EQ(t->holdNamedObject(o), nullptr);
  o->objMutex.acquire();
  o->holdCount = 1;
  o->cacheObjReleM();
}

TEST_F(SharedHashTabTest, ANamedObjectKeepsItsKeyWhileOthersReuseTheEntries) {
  // Free entries are kept, never deleted: the addresses stay readable, as
  // the shared pool's do.
  SharedHashTab* t = world.table(ocTest, 0, 31, 64, 0);
  // At most six holds exist at once: one for each of three creators and two namers, and the kept
  // object's. The free list's 64 places are therefore plenty, and the test checks at the end that
  // no entry was deleted.
  constexpr int Creators = 3, Namers = 2, Keys = 6, Rounds = 400;
  std::atomic<CacheObj*> seen[Keys] = {};
  // One object stays held throughout: every pass of a namer holds it.
  CacheObj* kept = hold(t, LockWorld::key(Keys - 1), fsA);
  seen[Keys - 1].store(kept);
  std::atomic<int> wrong{0}, namedHeld{0}, creatorsDone{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < Creators; i++)
    ts.emplace_back([&, i] {
      std::minstd_rand pick(i + 1);
      for (int r = 0; r < Rounds; r++) {
        // The last key is left out, so the creators never touch the kept object.
        const uint32_t k = pick() % (Keys - 1);
        CacheObj* o = nullptr;
        if (t->lookupAndHold(&o, LockWorld::key(k), fsA, LO_CREAT) != E_OK) {
          wrong++;
          continue;
        }
        // Published while the object is still held. Once it is released, the entry may be reused
        // for another key at any time, so an address in "seen" can be stale, which is what the
        // namers are meant to meet.
        seen[k].store(o);
        o->cacheObjReleM();
      }
      creatorsDone++;
    });
  for (int i = 0; i < Namers; i++)
    ts.emplace_back([&] {
      // The body runs before the condition is tested, so each namer makes at least one pass even
      // if the creators finish first. The count of at least Namers checked below rests on this.
      do {
        for (auto& s : seen) {
          CacheObj* p = s.load();
          if (p == nullptr) continue;
          CacheObj* n = t->holdNamedObject(p);
          if (n == nullptr) continue;
          // Held, it is read without a lock: no release clears or reuses it.
          if (n != p || n->key.w[2] >= uint32_t(Keys) || !(n->key == LockWorld::key(n->key.w[2])) ||
              n->sgP != fsA)
            wrong++;
          namedHeld++;
          release(n);
        }
        std::this_thread::yield();
      } while (creatorsDone.load() < Creators);
    });
  for (std::thread& th : ts) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GE(namedHeld.load(), Namers) << "the kept object, once a pass at least";
  release(kept);
  EXPECT_EQ(t->nRegular, 0);
  EXPECT_EQ(world.log().deleted.load(), 0);
  EXPECT_EQ(world.log().created.load(), t->nFree) << "none lost";
}

// ---- Compaction of files.

class FileTableTest : public SharedHashTabTest {
 protected:
  // A file of the table holding an inode token, compactable or not.
  FileObj* file(SharedHashTab* t, uint32_t ino, bool compactable, uint8_t token = lmRO,
                uint16_t mode = 0x8000) {
    // The cast is valid only for a table of class ocFile, whose new_entry makes FileObj. The
    // object is returned still held, and the caller's release is its last one.
    auto* f = static_cast<FileObj*>(hold(t, LockWorld::key(ino), fsA));
    f->objMutex.acquire();
    // The token is written straight into the lock object, as if it had been granted, so no token
    // call is recorded for getting it.
    f->inode.ctMode = token;
    f->mode = mode;
    if (compactable) f->setFlags(CO_COMPACTABLE);
    f->objMutex.release();
    return f;
  }
};

TEST_F(FileTableTest, ACompactableFileWithTokensBecomesACompactedEntry) {
  SharedHashTab* t = world.table(ocFile, 0, 101, 8, 20);
  release(file(t, 5, true));
  EXPECT_EQ(world.log().releaseTokens.load(), 0) << "its tokens stay with the entry";
  EXPECT_EQ(t->nRegular, 0);
  EXPECT_EQ(t->nCompacted, 1);
  EXPECT_EQ(t->lruCount[LruCompactFiles], 1);
  EXPECT_EQ(t->stats.cInserts, 1u);
  EXPECT_EQ(t->nFree, 1) << "the regular object was recycled";

  // Accepted as it is: the table's mutex is held instead of an object's.
  CacheObj* e = nullptr;
  ASSERT_EQ(t->lookupAndHold(&e, LockWorld::key(5), fsA, LO_ACCEPT_COMPACTED), E_OK);
  // From here e points at a FileCompact, which has only the base part of a cached object. Members
  // that CacheObj adds, such as objMutex and holdCount, must not be touched through it.
  ASSERT_TRUE(e->isCompacted());
  EXPECT_TRUE(t->tabMutex.isHeld());
  EXPECT_EQ(t->stats.cHits, 1u);
  // For a compacted entry the release gives up the table's mutex. Without it the next lookup in
  // this table would block.
  e->cacheObjReleM();
  EXPECT_FALSE(t->tabMutex.isHeld());

  // A lookup that wants the object expands it with its token.
  auto* f = static_cast<FileObj*>(hold(t, LockWorld::key(5), fsA));
  EXPECT_FALSE(f->isCompacted());
  EXPECT_EQ(f->inode.ctMode, lmRO);
  EXPECT_EQ(f->inode.status, lkInvalid);
  EXPECT_TRUE(f->cacheObjFlags & CO_COMPACTABLE);
  EXPECT_EQ(t->nCompacted, 0);
  EXPECT_EQ(t->nCompactFree, 1);
  EXPECT_EQ(t->stats.cExpands, 1u);
  EXPECT_EQ(t->lruCount[LruCompactFiles], 0);
  EXPECT_EQ(t->lruCount[0], 1);
  f->objMutex.acquire();
  // Without the flag the last release returns the token instead of compacting the file a second
  // time, which takes releaseTokens from 0 to 1.
  f->clearFlags(CO_COMPACTABLE);
  f->cacheObjReleM();
  EXPECT_EQ(world.log().releaseTokens.load(), 1);
}

TEST_F(FileTableTest, ACompactedEntryIsNoNamedObject) {
  SharedHashTab* t = world.table(ocFile, 0, 101, 8, 20);
  FileObj* f = file(t, 5, true);
  release(f);
  ASSERT_EQ(t->nCompacted, 1);
  // This lookup serves only to learn the entry's address. The entry is released before the address
  // is named, because the lookup leaves the table's mutex held.
  CacheObj* e = nullptr;
  ASSERT_EQ(t->lookupAndHold(&e, LockWorld::key(5), fsA, LO_ACCEPT_COMPACTED), E_OK);
  e->cacheObjReleM();
  EXPECT_EQ(t->holdNamedObject(e), nullptr) << "the entry in the bucket";
  EXPECT_EQ(t->holdNamedObject(f), nullptr) << "the regular object it was";
}

TEST_F(FileTableTest, DirectoriesGoToTheirOwnListUpToTheirShare) {
  SharedHashTab* t = world.table(ocFile, 0, 101, 8, 20);  // 10 % of 20: two directories
  EXPECT_EQ(t->maxDirCompact, 2);
  // The third directory exceeds the share of two, so number 10, the oldest, moves over to the
  // files' list. File 20 then joins it there: directories 11 and 12, files 10 and 20, four entries
  // in all.
  for (uint32_t i = 0; i < 3; i++) release(file(t, 10 + i, true, lmRO, 0x4000 | 0755));
  release(file(t, 20, true));
  EXPECT_EQ(t->lruCount[LruCompactDirs], 2);
  EXPECT_EQ(t->lruCount[LruCompactFiles], 2) << "the oldest directory moved to the files' list";
  EXPECT_EQ(t->lruHead[LruCompactFiles].lruNextP->key, LockWorld::key(10));
  EXPECT_EQ(t->nCompacted, 4);
}

TEST_F(FileTableTest, WithoutTheCompactableFlagTheTokensGoBackFirst) {
  SharedHashTab* t = world.table(ocFile, 0, 101, 8, 20);
  FileObj* f = file(t, 6, false);
  BRWorld trees;
  BRTree cached(1);
  uint32_t ranges = 0;
  cached.btInsertRange(0, 99, brRO, 1, &ranges);
  // The tree is a local of the test, lent to the file. The recorded cleanup only unhooks it, so
  // the release must come before the tree is emptied and goes out of scope.
  f->fcntl.crtTreeP = &cached;  // a cached fcntl range
  release(f);
  EXPECT_EQ(world.log().releaseTokens.load(), 1);
  EXPECT_EQ(world.log().crtGiveUps.load(), 1) << "the last holder gives the fcntl ranges up";
  EXPECT_EQ(world.log().crtCleanups.load(), 1);
  cached.btDeleteAll(&ranges);
  EXPECT_EQ(t->nCompacted, 0);
  EXPECT_EQ(t->nRegular, 0);
  // Reading f after its last release is possible because the free list, with room for eight, keeps
  // the object.
  EXPECT_EQ(f->inode.lock_state & lsAcqPend, 0u);
  EXPECT_EQ(f->inode.ctMode, lmNL);
}

TEST_F(FileTableTest, WithMaxCompactZeroNothingIsCompacted) {
  SharedHashTab* t = world.table(ocFile, 0, 101, 8, 0);
  // The files are marked compactable, yet a limit of zero overrides the flag and all four give
  // their tokens back.
  for (uint32_t i = 0; i < 4; i++) release(file(t, i, true));
  EXPECT_EQ(t->nCompacted, 0);
  EXPECT_EQ(t->stats.cInserts, 0u);
  EXPECT_EQ(world.log().releaseTokens.load(), 4);
  EXPECT_EQ(world.log().compactsMade.load(), 0);
}

TEST_F(FileTableTest, SetMaxCompactZeroEvictsEveryEntry) {
  SharedHashTab* t = world.table(ocFile, 0, 101, 8, 20);
  for (uint32_t i = 0; i < 3; i++) release(file(t, i, true));
  release(file(t, 9, true, lmRO, 0x4000));
  ASSERT_EQ(t->nCompacted, 4);
  // Both compacted lists have to be emptied, the three files' and the directory's, and each
  // entry's tokens returned on the way.
  t->setMaxCompact(0);
  EXPECT_EQ(t->maxCompact, 0);
  EXPECT_EQ(t->maxDirCompact, 0);
  EXPECT_EQ(t->nCompacted, 0);
  EXPECT_EQ(t->lruCount[LruCompactFiles] + t->lruCount[LruCompactDirs], 0);
  EXPECT_EQ(world.log().releaseTokens.load(), 4) << "each evicted entry gave its tokens back";
  EXPECT_EQ(t->stats.cExpands, 0u) << "evictions are not counted as expansions";
  EXPECT_EQ(t->nRegular, 0);
}

TEST_F(FileTableTest, OverTheLimitTheOldestEntryTheKernelLetsGoIsStolen) {
  SharedHashTab* t = world.table(ocFile, 0, 101, 8, 1);
  release(file(t, 1, true));
  world.log().vfsBusy = 1;  // the kernel still uses every entry
  // The limit is not a hard one: when no entry can be taken from the kernel, the new one is still
  // kept and the table stands at two with a limit of one.
  release(file(t, 2, true));
  EXPECT_EQ(t->nCompacted, 2);
  EXPECT_EQ(t->stats.cSteals, 0u);
  world.log().vfsBusy = 0;
  // Each stolen entry's object is destroyed in turn, until the table is
  // within its limit again: the oldest two go, the newest stays.
  release(file(t, 3, true));
  EXPECT_EQ(t->stats.cSteals, 2u);
  EXPECT_EQ(t->nCompacted, 1);
  EXPECT_EQ(world.log().releaseTokens.load(), 2) << "the stolen entries' tokens went back";
  CacheObj* e = nullptr;
  ASSERT_EQ(t->lookupAndHold(&e, LockWorld::key(3), fsA, LO_ACCEPT_COMPACTED), E_OK);
  e->cacheObjReleM();
  EXPECT_EQ(t->lookupAndHold(&e, LockWorld::key(1), fsA, LO_ACCEPT_COMPACTED), E_NOENT)
      << "the least recently used entry was the one stolen";
}

TEST_F(FileTableTest, AFileSystemGoingAwayDropsTheTokensLocally) {
  SharedHashTab* t = world.table(ocFile, 0, 101, 8, 20);
  // The hook is global to the process and is consulted by the release, so it is set before and
  // reset only after it. Left in place, it would make later tests see every file system as going
  // away.
  cacheFsCalls.inNormalUse = [](StripeGroup*) { return false; };
  FileObj* f = file(t, 4, true);
  BRWorld trees;
  BRTree cached(1);
  uint32_t ranges = 0;
  cached.btInsertRange(0, 99, brRO, 1, &ranges);
  f->fcntl.crtTreeP = &cached;
  f->setFlags(CO_FCNTL_HELD);
  release(f);
  cacheFsCalls.inNormalUse = nullptr;
  EXPECT_EQ(world.log().releaseTokens.load(), 0) << "nothing is sent";
  EXPECT_EQ(world.log().crtGiveUps.load(), 0);
  EXPECT_EQ(world.log().crtCleanups.load(), 1);
  cached.btDeleteAll(&ranges);
  EXPECT_EQ(t->nCompacted, 0) << "not kept either";
  // No token call was made that could have cleared the mode, so the table itself must have dropped
  // it.
  EXPECT_EQ(f->inode.ctMode, lmNL);
}

TEST_F(FileTableTest, AFailedExpansionIsReturnedAndDroppedOnRequest) {
  SharedHashTab* t = world.table(ocFile, 0, 101, 8, 20);
  release(file(t, 1, true));
  world.log().failExpand = 1;
  CacheObj* o = nullptr;
  EXPECT_EQ(t->lookupAndHold(&o, LockWorld::key(1), fsA, LO_CREAT), E_NOMEM);
  // A failed expansion must not lose the entry, which still carries the file's token. Only
  // LO_DROP_COMPACTED, in the next lookup, removes it, and the error is returned all the same.
  EXPECT_EQ(t->nCompacted, 1) << "kept";
  EXPECT_EQ(t->lookupAndHold(&o, LockWorld::key(1), fsA, LO_CREAT | LO_DROP_COMPACTED), E_NOMEM);
  EXPECT_EQ(t->nCompacted, 0);
  EXPECT_EQ(t->nRegular, 0);
  world.log().failExpand = 0;
}

// ---- Traversals and the end of a file system's use.

TokenClass* const domainA = reinterpret_cast<TokenClass*>(0xA0);
TokenClass* const domainB = reinterpret_cast<TokenClass*>(0xB0);

class TraversalTest : public SharedHashTabTest {
 protected:
  void SetUp() override {
    // Maps the two made-up file systems to two made-up domains, so that a traversal of domainA has
    // to pass over the objects of fsB.
    cacheFsCalls.tokenDomain = [](StripeGroup* sg) { return sg == fsA ? domainA : domainB; };
  }
  void TearDown() override { cacheFsCalls.tokenDomain = nullptr; }
};

TEST_F(TraversalTest, AnEmptySetOfTablesEndsAtOnce) {
  SharedHashTabTraversal tr(domainA);
  // Both results start out as non-null junk, to show that the call at the end of the walk sets
  // them to null and does not merely leave them alone.
  CacheObj* o = reinterpret_cast<CacheObj*>(1);
  ClientToken* tok = reinterpret_cast<ClientToken*>(1);
  uint64_t cursor = 0;
  EXPECT_EQ(tr.nextTokenP(&o, &tok, &cursor, nullptr), E_NOENT);
  EXPECT_EQ(o, nullptr);
  EXPECT_EQ(tok, nullptr);
}

TEST_F(TraversalTest, EveryTokenOfTheDomainOnceAndRemovalsSurvived) {
  SharedHashTab* t = world.table(ocTest, 0, 7, 8, 0);
  std::vector<CacheObj*> mine;
  for (uint32_t i = 0; i < 5; i++) mine.push_back(hold(t, LockWorld::key(i), fsA));
  CacheObj* other = hold(t, LockWorld::key(100), fsB);

  SharedHashTabTraversal tr(domainA);
  std::vector<std::pair<CacheObj*, ClientToken*>> seen;
  CacheObj* o;
  ClientToken* tok;
  uint64_t cursor = 0;
  ASSERT_EQ(tr.nextTokenP(&o, &tok, &cursor, nullptr), E_OK);
  seen.push_back({o, tok});
  // The count marks the object the walk stands on; while it is set, the object cannot leave its
  // bucket and the walk's place in the chain stays valid.
  EXPECT_EQ(o->traverseCount, 1);

  // The object stood on: its last release waits until the walk moves on.
  CacheObj* stoodOn = o;
  std::atomic<bool> released{false};
  // This release needs a thread of its own: it blocks until the walk moves on, and only the test's
  // main thread moves it.
  std::thread rel([&] {
    release(stoodOn);
    released = true;
  });
  // Waits until the releaser is really asleep on the table's condition variable. Checked earlier,
  // "released" could be false merely because the thread had not yet started.
  waitUntil([&] {
    ThMutexHolder h(&t->tabMutex);
    return t->tabCond.waitCount == 1;
  });
  EXPECT_FALSE(released.load());
  // Others go meanwhile.
  for (CacheObj* m : mine)
    if (m != stoodOn && m != mine[4]) release(m);
  while (tr.nextTokenP(&o, &tok, &cursor, nullptr) == E_OK) {
    seen.push_back({o, tok});
    EXPECT_NE(o, other);
  }
  rel.join();
  EXPECT_TRUE(released.load());
  // The first object's two tokens, and whatever was still there after.
  EXPECT_GE(seen.size(), 2u);
  // The walk goes through an object's tokens before it leaves the object, so the second result is
  // again the first object, although its release is already waiting.
  EXPECT_EQ(seen[1].first, stoodOn);
  EXPECT_EQ(seen[0].second, static_cast<ClientToken*>(&static_cast<TestObj*>(stoodOn)->lk));
  EXPECT_EQ(seen[1].second, static_cast<ClientToken*>(&static_cast<TestObj*>(stoodOn)->second));
  bool sawLast = false;
  for (auto& s : seen) sawLast |= s.first == mine[4];
  EXPECT_TRUE(sawLast) << "an object held throughout is seen";
  release(mine[4]);
  release(other);
  EXPECT_EQ(t->nRegular, 0);
}

TEST_F(TraversalTest, WithoutRemovalsEachTokenComesOnce) {
  SharedHashTab* t = world.table(ocTest, 0, 3, 8, 0);
  std::vector<CacheObj*> objs;
  // Numbers 0, 3 and 6 go to fsB and the other six to fsA. With two lock objects each, the walk
  // has to return 12 tokens. Nine objects in three buckets also make it follow chains.
  for (uint32_t i = 0; i < 9; i++) objs.push_back(hold(t, LockWorld::key(i), i % 3 ? fsA : fsB));
  int n = 0;
  {
    SharedHashTabTraversal tr(domainA);
    CacheObj* o;
    ClientToken* tok;
    uint64_t cursor = 0;
    while (tr.nextTokenP(&o, &tok, &cursor, nullptr) == E_OK) {
      EXPECT_EQ(o->sgP, fsA);
      n++;
    }
  }
  EXPECT_EQ(n, 6 * 2);
  // A count left above zero would make the releases in the next line wait for a walk that is
  // already over.
  for (CacheObj* o : objs) EXPECT_EQ(o->traverseCount, 0);
  for (CacheObj* o : objs) release(o);
}

TEST_F(SharedHashTabTest, VerifyAllGoneCountsWhatIsLeft) {
  SharedHashTab* t = world.table(ocTest, 0, 101, 8, 0);
  CacheObj* o = hold(t, LockWorld::key(3), fsA);
  // The survivor is held but not cached, which is reported as E_BUSY and not treated as fatal.
  // Only objects of the file system asked about count, so fsB is already clear.
  EXPECT_EQ(t->verifyAllGone(fsA), E_BUSY);
  EXPECT_EQ(t->verifyAllGone(fsB), E_OK);
  release(o);
  EXPECT_EQ(t->verifyAllGone(fsA), E_OK);
}

TEST_F(SharedHashTabTest, ACachedSurvivorIsFatal) {
  SharedHashTab* t = world.table(ocTest, 0, 101, 8, 0);
  CacheObj* o = hold(t, LockWorld::key(3), fsA);
  o->cached = 1;
  // The death test runs the call in a child process. In this process the object is still held and
  // marked cached afterwards, so it is reset and released here.
  EXPECT_DEATH(t->verifyAllGone(fsA), "verifyAllGone failed: sgP 0x00001000, obj_class Test");
  o->cached = 0;
  release(o);
}

}  // namespace
