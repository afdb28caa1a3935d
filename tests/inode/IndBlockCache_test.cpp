// The indirect-block descriptor cache on a page pool in the test process:
// the limit from maxFilesToCache and the steal of the attach beyond it, the
// pseudo-indirect descriptor outside the limit and never taken back, lookups
// without the create flag, the buffer manager's steal by its answers, the
// log wrap's write that misses replicas, discards by range, reservations,
// and the stealer's passes under a clock of the test's.

#include "inode/IndBlockDesc.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bufmgr/PoolWorld.h"
#include "kernext/KernelSync.h"
#include "lockmgr/SharedHashTab.h"
#include "openfile/OpenFile.h"
#include "openfile/handlers/OpenFilesInit.h"
#include "tasking/config/ConfigKeys.h"
#include "tests/support/Eventually.h"

namespace {

using bufmgr::Buffer;

class IndBlockCache : public bufmgr::PoolWorld {
 protected:
  void SetUp() override {
    PoolWorld::SetUp();
    make(16 * 1024);
    cfgValues.maxFilesToCache = 100;
    ASSERT_EQ(makeGlobalFS(), E_OK);
    ASSERT_EQ(indBlockDesc::classInit(), E_OK);
    f = new OpenFile;
    f->key = {{1, 2, 7, 0}};
    f->metadata.init();
    indBlockWrite = [](indBlockDesc*, int) { return writeAnswer; };
    writeAnswer = E_OK;
  }
  void TearDown() override {
    indBlockWrite = savedWrite;
    indStealClock = savedClock;
    // The objects go with the segment.
    f->metadata.indBlockList = {&f->metadata.indBlockList, &f->metadata.indBlockList};
    f->metadata.pseudoIbdP = nullptr;
    f->metadata.lastLeafP = nullptr;
    delete f;
    globalFS = nullptr;
    PoolWorld::TearDown();
  }

  // Descriptor (level, index), attached, with a page-pool buffer, unlocked.
  indBlockDesc* attach(int level, int64_t index) {
    indBlockDesc* d = nullptr;
    int created = 0;
    EXPECT_EQ(f->metadata.getIndirectDescriptor(level, index, IBD_CREATE, &d, &created), E_OK);
    if (d == nullptr) return nullptr;
    if (d->bufferP == nullptr) d->bufferP = bufmgr::newBuffer(4096, BufIndBlock, bufmgr::StealIndBlock, d, 0, 1);
    f->metadata.releaseIndirectBlock(d);
    return d;
  }
  // The pseudo-indirect descriptor of a level-2 file, as the tree code
  // makes it: its buffer from the shared segment.
  indBlockDesc* attachPseudo() {
    indBlockDesc* d = nullptr;
    EXPECT_EQ(f->metadata.getIndirectDescriptor(2, 0, IBD_CREATE, &d, nullptr), E_OK);
    d->bufferP = bufmgr::newUMALLOCBuffer(452, BufIndBlock);
    f->metadata.pseudoIbdP = d;
    globalFS->nPseudoIndBlockDescs++;
    f->metadata.releaseIndirectBlock(d);
    return d;
  }
  int cached() const { return globalFS->nIndBlockDescsCached.load(); }

  static inline Errno writeAnswer = E_OK;
  Errno (*savedWrite)(indBlockDesc*, int) = indBlockWrite;
  IndStealClock savedClock = indStealClock;
  OpenFile* f = nullptr;
};

TEST_F(IndBlockCache, TheLimitAndTheStealOfTheAttachBeyondIt) {
  EXPECT_EQ(globalFS->maxIndBlockDescs, 512);
  std::vector<indBlockDesc*> ds;
  for (int i = 0; i < 512; i++) ds.push_back(attach(1, i));
  EXPECT_EQ(cached(), 512);
  for (indBlockDesc* d : ds) ASSERT_TRUE(d->cached);
  // The 513th steals the least recently found one first.
  indBlockDesc* extra = attach(1, 512);
  ASSERT_NE(extra, nullptr);
  EXPECT_EQ(cached(), 512);
  EXPECT_FALSE(ds[0]->cached);
  EXPECT_EQ(ds[0]->bufferP, nullptr);
  EXPECT_TRUE(ds[1]->cached);
  EXPECT_TRUE(extra->cached);
}

TEST_F(IndBlockCache, ThePseudoDescriptorIsOutsideTheLimitAndNeverTakenBack) {
  std::vector<indBlockDesc*> ds;
  for (int i = 0; i < 512; i++) ds.push_back(attach(1, i));
  // Compared with the limit before it counts as pseudo: one is stolen.
  indBlockDesc* p = attachPseudo();
  EXPECT_EQ(cached(), 512);
  EXPECT_FALSE(ds[0]->cached);
  // Counted as pseudo, it leaves room for one more.
  attach(1, 600);
  EXPECT_EQ(cached(), 513);
  EXPECT_TRUE(ds[1]->cached);
  p->recycleIndBlockDesc(0);
  EXPECT_TRUE(p->cached);
  uint16_t seq = 0;
  EXPECT_EQ(StealIndBlockBufferCallback(p->bufferP, p, 0, 1, &seq), E_WOULDBLOCK);
  EXPECT_NE(p->bufferP, nullptr);
}

TEST_F(IndBlockCache, WithoutCreateAnUnattachedDescriptorIsNotFound) {
  indBlockDesc* d = reinterpret_cast<indBlockDesc*>(1);
  int created = 7;
  EXPECT_EQ(f->metadata.getIndirectDescriptor(1, 5, 0, &d, &created), E_NOENT);
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(created, 0);
  EXPECT_EQ(cached(), 0);
  // Left unlocked: a lock that may not wait gets it.
  EXPECT_EQ(f->metadata.getIndirectDescriptor(1, 5, IBD_CREATE | IBD_NOWAIT, &d, &created), E_OK);
  EXPECT_EQ(created, 1);
  EXPECT_EQ(d->indLockMode, lmLX);
  // Now locked: another may-not-wait lookup gets 41.
  indBlockDesc* again = nullptr;
  EXPECT_EQ(f->metadata.getIndirectDescriptor(1, 5, IBD_NOWAIT, &again, nullptr), E_WOULDBLOCK);
  f->metadata.releaseIndirectBlock(d);
  EXPECT_EQ(f->metadata.getIndirectDescriptor(1, 5, 0, &again, &created), E_OK);
  EXPECT_EQ(again, d);
  EXPECT_EQ(created, 0);
  f->metadata.releaseIndirectBlock(d);
}

TEST_F(IndBlockCache, TheBufferManagersStealByItsAnswers) {
  indBlockDesc* d = attach(1, 3);
  d->assignedIndDA.append(DiskAddr96::make(1, 64));
  Buffer* other = bufmgr::newBuffer(4096, BufIndBlock, bufmgr::StealIndBlock, d, 0, 1);
  uint16_t seq = 0;
  EXPECT_EQ(StealIndBlockBufferCallback(other, d, 0, 1, &seq), E_NOENT);
  d->indDirty = 1;
  f->metadata.dirtyIndBufs = 1;
  EXPECT_EQ(StealIndBlockBufferCallback(d->bufferP, d, 1, 1, &seq), E_BUSY);
  EXPECT_NE(d->bufferP, nullptr);
  // Leaves of a file mapped for writing stay.
  f->mappedRW = 1;
  EXPECT_EQ(StealIndBlockBufferCallback(d->bufferP, d, 0, 1, &seq), E_WOULDBLOCK);
  f->mappedRW = 0;
  // Dirty without clean-only: written, then let go.
  Buffer* b = d->bufferP;
  EXPECT_EQ(StealIndBlockBufferCallback(b, d, 0, 1, &seq), E_OK);
  EXPECT_EQ(d->bufferP, nullptr);
  EXPECT_EQ(d->indDirty.load(), 0u);
  EXPECT_EQ(f->metadata.dirtyIndBufs.load(), 0);
  EXPECT_TRUE(d->cached);
  EXPECT_EQ(d->lk.status, lkInvalid);
  EXPECT_NE(b->key, 0u);
  delete other;
  delete b;
}

TEST_F(IndBlockCache, AFullPoolStealsThroughCallbackSeven) {
  // The pool's memory all in descriptors' buffers.
  std::vector<indBlockDesc*> ds;
  for (int i = 0; i < 512; i++) {
    indBlockDesc* d = nullptr;
    ASSERT_EQ(f->metadata.getIndirectDescriptor(1, i, IBD_CREATE, &d, nullptr), E_OK);
    d->bufferP = bufmgr::newBuffer(65536, BufIndBlock, bufmgr::StealIndBlock, d, 0, 1);
    f->metadata.releaseIndirectBlock(d);
    if (d->bufferP == nullptr) break;
    ds.push_back(d);
  }
  ASSERT_GT(ds.size(), 16u);
  Buffer* b = bufmgr::newBuffer(65536, BufData, bufmgr::StealDataBuffer, owner(), 0, 8);
  ASSERT_NE(b, nullptr);
  int stolen = 0;
  for (indBlockDesc* d : ds) {
    if (d->bufferP != nullptr) continue;
    stolen++;
    EXPECT_TRUE(d->cached);
    EXPECT_EQ(d->lk.status, lkInvalid);
  }
  EXPECT_GE(stolen, 1);
  delete b;
}

TEST_F(IndBlockCache, ALogWrapWriteThatMissesReplicas) {
  indBlockDesc* d = attach(1, 4);
  d->assignedIndDA.append(DiskAddr96::make(1, 64));
  d->assignedIndDA.append(DiskAddr96::make(2, 64));
  d->lk.status = lkValid;
  // The flag is forced by the file's metanode, node 2, which answers.
  f->setInodeValid(true);
  f->mnodeLk.mnodeAddr = NodeAddr(2u);
  f->mnodeLk.mnodeFailPanicCount = 0;
  const MetanodeCalls saved = metanodeCalls;
  static uint32_t forced = 0;
  metanodeCalls.forceInodeFlags = [](OpenFile*, NodeAddr, uint32_t mask, unsigned) -> Errno {
    forced |= mask;
    return E_OK;
  };
  struct Row {
    Errno write, result;
    uint32_t dirtyAfter;
  } rows[] = {{E_OK, E_OK, 0}, {E_DISK_DOWN, E_OK, 0}, {E_TOO_MANY_UNAVAIL, E_TOO_MANY_UNAVAIL, 1}};
  for (const Row& r : rows) {
    d->indDirty = 1;
    f->metadata.dirtyIndBufs = 1;
    f->metadata.assignedInodeFlags = f->metadata.committedInodeFlags = 0;
    f->metadata.inode.blockCodeFlags = 0;
    forced = 0;
    writeAnswer = r.write;
    EXPECT_EQ(indBlockDesc::writeIndForLogWrapCB(d, nullptr), r.result) << r.write;
    EXPECT_EQ(d->indDirty.load(), r.dirtyAfter) << r.write;
    EXPECT_EQ(f->metadata.dirtyIndBufs.load(), int(r.dirtyAfter)) << r.write;
    // A missed replica is a missed metadata update of the inode.
    EXPECT_EQ(f->metadata.assignedInodeFlags, r.write == E_OK ? 0u : 16u) << r.write;
    EXPECT_EQ(f->metadata.committedInodeFlags, r.write == E_OK ? 0u : 16u) << r.write;
    EXPECT_EQ(forced, r.write == E_OK ? 0u : 16u) << r.write;
  }
  // Established in all three copies: the metanode is not asked again.
  forced = 0;
  EXPECT_EQ(f->metadata.logMissingUpdate(16, 1), E_OK);
  EXPECT_EQ(forced, 0u);
  metanodeCalls = saved;
  d->indDirty = 0;
}

TEST_F(IndBlockCache, DiscardTakesIndexZeroOfEveryLevel) {
  indBlockDesc* leaf0 = attach(1, 0);
  indBlockDesc* leaf1 = attach(1, 1);
  indBlockDesc* mid0 = attach(2, 0);
  // The pseudo-indirect descriptor of a level-3 file: index 0 too.
  indBlockDesc* root = nullptr;
  ASSERT_EQ(f->metadata.getIndirectDescriptor(3, 0, IBD_CREATE, &root, nullptr), E_OK);
  f->metadata.pseudoIbdP = root;
  globalFS->nPseudoIndBlockDescs++;
  f->metadata.releaseIndirectBlock(root);
  ASSERT_EQ(cached(), 4);
  f->metadata.discardIndirects(0, 0, 0);
  EXPECT_FALSE(leaf0->cached);
  EXPECT_FALSE(mid0->cached);
  EXPECT_FALSE(root->cached);
  EXPECT_TRUE(leaf1->cached);
  EXPECT_EQ(f->metadata.pseudoIbdP, nullptr);
  EXPECT_EQ(globalFS->nPseudoIndBlockDescs.load(), 0);
  EXPECT_EQ(cached(), 1);
  // DITTO only: an ordinary address stays.
  leaf1->assignedIndDA.append(DiskAddr96::make(1, 8));
  f->metadata.discardIndirects(0, 9, 1);
  EXPECT_TRUE(leaf1->cached);
  leaf1->assignedIndDA = fsDiskAddr();
  leaf1->assignedIndDA.append(realDittoDiskAddr96);
  f->metadata.discardIndirects(0, 9, 1);
  EXPECT_FALSE(leaf1->cached);
  EXPECT_EQ(f->metadata.indBlockList.nextIndBlockP, &f->metadata.indBlockList);
}

// The leaf a file found last is found again through the file alone, the
// same descriptor, locked; a leaf that leaves the file is never found that
// way again.
TEST_F(IndBlockCache, TheLastLeafIsFoundAgainUntilItLeavesTheFile) {
  FileMetadata& m = f->metadata;
  auto lookup = [&](int64_t index, int flags, indBlockDesc** d) {
    const Errno rc = m.getIndirectDescriptor(INDLEV_LEAF, index, flags, d, nullptr);
    if (rc == E_OK) {
      EXPECT_EQ((*d)->indLockMode, lmLX);
      m.releaseIndirectBlock(*d);
    }
    return rc;
  };
  indBlockDesc* leaf = attach(INDLEV_LEAF, 5);
  EXPECT_EQ(m.lastLeafP, leaf);
  indBlockDesc* d = nullptr;
  ASSERT_EQ(lookup(5, 0, &d), E_OK);
  EXPECT_EQ(d, leaf);
  // Another leaf takes the place; the first is still found, by the table.
  indBlockDesc* other = attach(INDLEV_LEAF, 6);
  EXPECT_EQ(m.lastLeafP, other);
  ASSERT_EQ(lookup(5, 0, &d), E_OK);
  EXPECT_EQ(d, leaf);
  EXPECT_EQ(m.lastLeafP, leaf);
  // Discarded, it leaves the file: not found without the create flag, and
  // a new attach is of its own.
  m.discardIndirects(5, 5, 0);
  EXPECT_FALSE(leaf->cached);
  EXPECT_EQ(m.lastLeafP, nullptr);
  EXPECT_EQ(lookup(5, 0, &d), E_NOENT);
  indBlockDesc* fresh = attach(INDLEV_LEAF, 7);
  EXPECT_EQ(m.lastLeafP, fresh);
  ASSERT_EQ(lookup(7, 0, &d), E_OK);
  EXPECT_EQ(d, fresh);
  EXPECT_TRUE(fresh->cached);
  EXPECT_EQ(cached(), 2);
}

TEST_F(IndBlockCache, ASecondReservationWaitsForTheFirst) {
  // Waits as a daemon thread, without the mutex lists: the pool's segment
  // goes with each test, and a mutex linked from it would outlive it.
  DaemonShuttingDown = 0;
  SharedSegmentValid = 1;
  KernelSynch::kxThreadInitOrTerm(0);
  indBlockDesc::GetDescriptorReservation(200);
  std::atomic<bool> got{false};
  std::thread t([&] {
    indBlockDesc::GetDescriptorReservation(100);
    got = true;
  });
  waitUntil([] { return indBlockDesc::reservationWaiters() == 1; });
  EXPECT_FALSE(got.load());
  EXPECT_EQ(indBlockDesc::reservedNow(), 200);
  indBlockDesc::ReleaseDescriptorReservation(200);
  t.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(indBlockDesc::reservedNow(), 100);
  indBlockDesc::ReleaseDescriptorReservation(100);
}

// The stealer's clock: the time the sleeps add up to, and each sleep.
struct FakeClock {
  static inline uint64_t ms = 0;
  static inline std::vector<std::pair<std::string, unsigned>> sleeps;
  static inline std::function<void()> onSleep;
  static void install() {
    ms = 0;
    sleeps.clear();
    onSleep = nullptr;
    indStealClock.now = [] { return HiResTime(unsigned(ms / 1000), unsigned(ms % 1000) * 1000000u); };
    indStealClock.sleep = [](unsigned n, const char* reason) {
      sleeps.emplace_back(reason, n);
      ms += n;
      if (onSleep) onSleep();
    };
    indStealClock.fatal = [](const char* text) {
      fprintf(stderr, "%s\n", text);
      abort();
    };
  }
  static int count(unsigned n) {
    int k = 0;
    for (auto& s : sleeps) k += s.second == n;
    return k;
  }
};

TEST_F(IndBlockCache, TheStealersPassesUnderItsClock) {
  std::vector<indBlockDesc*> ds;
  for (int i = 0; i < 512; i++) ds.push_back(attach(1, i));
  // Every attached one busy: locked by the test.
  for (indBlockDesc* d : ds) ASSERT_EQ(d->lockLX(false), E_OK);
  FakeClock::install();
  // At the first long sleep the descriptors are let go.
  FakeClock::onSleep = [&] {
    if (FakeClock::sleeps.back().second == 1000)
      for (indBlockDesc* d : ds)
        if (d->indLockMode != lmNL) d->unlockLX();
  };
  indBlockDesc* extra = attach(1, 999);
  ASSERT_NE(extra, nullptr);
  // Passes 1 to 4 back to back; 5 to 99 a short sleep each; from 100 long.
  EXPECT_EQ(FakeClock::count(50), 95);
  EXPECT_EQ(FakeClock::count(1000), 1);
  EXPECT_EQ(FakeClock::sleeps.front().first, "StealIndBlockDesc loop wrapping, short sleep");
  EXPECT_EQ(FakeClock::sleeps.back().first, "StealIndBlockDesc loop wrapping, long sleep");
  EXPECT_EQ(cached(), 512);
}

TEST_F(IndBlockCache, TheStealerGivesUpAfterTwentyTwoMinutes) {
  std::vector<indBlockDesc*> ds;
  for (int i = 0; i < 512; i++) ds.push_back(attach(1, i));
  for (indBlockDesc* d : ds) ASSERT_EQ(d->lockLX(false), E_OK);
  FakeClock::install();
  EXPECT_DEATH(
      {
        attach(1, 999);
        fprintf(stderr, "after %d long sleeps\n", FakeClock::count(1000));
      },
      "More than 22 minutes searching for an indirect block descriptor to steal");
  for (indBlockDesc* d : ds) d->unlockLX();
}

TEST_F(IndBlockCache, AnEmptyFirstListEndsTheSearchWith12) {
  std::vector<indBlockDesc*> ds;
  for (int i = 0; i < 512; i++) ds.push_back(attach(1, i));
  for (indBlockDesc* d : ds) ASSERT_EQ(d->lockLX(false), E_OK);
  FakeClock::install();
  // At the first sleep every object leaves list 0 for list 1.
  SharedHashTab* t = globalFS->IndBlockHTP;
  FakeClock::onSleep = [t] {
    ThMutexHolder h(&t->tabMutex);
    BaseCacheObj* h0 = &t->lruHead[0];
    BaseCacheObj* h1 = &t->lruHead[1];
    while (h0->lruNextP != h0) {
      BaseCacheObj* o = h0->lruNextP;
      o->lruPrevP->lruNextP = o->lruNextP;
      o->lruNextP->lruPrevP = o->lruPrevP;
      o->lruPrevP = h1->lruPrevP;
      o->lruNextP = h1;
      h1->lruPrevP->lruNextP = o;
      h1->lruPrevP = o;
      o->setList(1);
      t->lruCount[0]--;
      t->lruCount[1]++;
    }
  };
  indBlockDesc* d = reinterpret_cast<indBlockDesc*>(1);
  EXPECT_EQ(f->metadata.getIndirectDescriptor(1, 999, IBD_CREATE, &d, nullptr), E_NOMEM);
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(cached(), 512);
  EXPECT_EQ(FakeClock::sleeps.size(), 1u);  // after pass 5; pass 6 found the list empty
  for (indBlockDesc* x : ds) x->unlockLX();
}

// A file leaving the cache: while it is cached its descriptors, the
// pseudo-indirect one too, its allocator, its finished indirect updates and
// its per-file state go; an object never cached is only checked. A queued
// update that is not done yet must not be left behind.
TEST_F(IndBlockCache, CleaningACachedFileTakesWhatItHolds) {
  static int allocatorsBack = 0;
  const FileAllocCalls saved = fileAllocCalls;
  fileAllocCalls.freeDataAllocator = [](StripeGroup*, FileAllocator*) { allocatorsBack++; };
  alignas(8) static char handle[8];
  LLCachedRecAddr rec;
  FileMetadata& m = f->metadata;
  auto batch = [](uint8_t state) {
    auto* b = static_cast<IndirectUpdateBatch*>(sharedAlloc(sizeof(IndirectUpdateBatch), mdShort,
                                                             muFsIndBlockDesc));
    b->next = nullptr;
    b->nEntries = 1;
    b->entries[0] = {state, 1};
    return b;
  };
  for (const bool isCached : {true, false}) {
    allocatorsBack = 0;
    f->cached = isCached ? 1 : 0;
    m.mtimeUpdate = 9;
    m.loggedUpdatesPresent = 1;
    m.fetchStats.inodePrefetchIndex = 5;
    m.inodeDAm = &rec;
    if (isCached) {
      attach(1, 4);
      attachPseudo();
      m.dataAllocP = reinterpret_cast<FileAllocator*>(handle);
      m.restrictedAllocationDisk = 2;
      m.dirLayoutP = sharedAlloc(64, mdShort, muGeneral);
      m.indirectUpdateChainP = m.indirectUpdateChainTailP = batch(2);
    }
    m.clean();
    EXPECT_EQ(cached(), 0) << isCached;
    EXPECT_EQ(globalFS->nPseudoIndBlockDescs.load(), 0) << isCached;
    EXPECT_EQ(m.pseudoIbdP, nullptr) << isCached;
    EXPECT_EQ(m.getDataAllocP(), nullptr) << isCached;
    EXPECT_EQ(allocatorsBack, isCached ? 1 : 0);
    EXPECT_EQ(m.dirLayoutP, nullptr) << isCached;
    EXPECT_EQ(m.indirectUpdateChainP, nullptr) << isCached;
    EXPECT_EQ(m.restrictedAllocationDisk, -1) << isCached;
    // Of an object never cached nothing is reset.
    EXPECT_EQ(m.mtimeUpdate, isCached ? 0u : 9u);
    EXPECT_EQ(m.loggedUpdatesPresent, isCached ? 0u : 1u);
    EXPECT_EQ(m.fetchStats.inodePrefetchIndex, isCached ? -1 : 5);
    EXPECT_EQ(m.inodeDAm, isCached ? nullptr : &rec);
  }
  m.inodeDAm = nullptr;
  f->cached = 1;
  m.indirectUpdateChainP = m.indirectUpdateChainTailP = batch(0);
  // The world runs a thread of its own: a forked child could wait for a
  // lock that thread held at the fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(m.clean(), "indirectUpdateChainP == NULL");
  {
    ThMutexHolder h(&m.indirectUpdateChainMutex);
    m.indirectUpdateChainP->entries[0].state = 2;
    m.cleanIndirectUpdates();
  }
  f->cached = 0;
  fileAllocCalls = saved;
}

}  // namespace
