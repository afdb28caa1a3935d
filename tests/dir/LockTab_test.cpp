// The lock table of a namespace operation on files of the open-file layer in
// the test process: the order it locks in, what an out-of-order add, an
// upgrade, a full table, the deferred open instances, an oplock conflict and
// a new snapshot make it release and take again, and the count of files
// held by lock tables, back to 0 after every path. Open instances and the
// snapshot copy are the fixture's, installed as the open layer installs
// them; two threads locking the same files in opposite add orders never
// deadlock.

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <map>
#include <set>
#include <thread>
#include <algorithm>
#include <vector>

#include "dir/LockTab.h"
#include "lockmgr/SharedHashTab.h"
#include "openfile/FileCache.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"
#include "tests/openfile/FileWorld.h"

namespace {

// The fixture's open instances: each remembers its file; every call the
// table makes is recorded.
struct FakeInstance {
  OpenFile* file = nullptr;
  bool conflict = false;  // the next non-blocking oplock open conflicts
};
struct Record {
  std::vector<uint32_t> locks;  // inodes in the order their lock was taken
  std::vector<uint32_t> copies;
  Errno copyRc = E_OK;
  int created = 0, deleted = 0, breaks = 0;
  std::set<uint32_t> conflictOnce;  // instances of these inodes conflict once
};
Record* rec = nullptr;

FakeInstance* fake(OpenInstance* oi) { return reinterpret_cast<FakeInstance*>(oi); }

Errno createInstance(OpenInstance** out, StripeGroup* sg, FileUID uid, FSOperation* op, OperationLockMode opMode,
                     LockModeEnum mode, int64_t, OpenInstancePurpose, int flags) {
  OpenFile* f = nullptr;
  if (Errno rc = op->createLockedFile(sg, uid, opMode, mode, &f, nullptr, flags)) return rc;
  auto* i = new FakeInstance;
  i->file = f;
  i->conflict = rec->conflictOnce.erase(uid.inodeNum) != 0;
  rec->created++;
  rec->locks.push_back(uid.inodeNum);
  *out = reinterpret_cast<OpenInstance*>(i);
  return E_OK;
}
void setInstanceFile(OpenInstance* oi, OpenFile* f) {
  fake(oi)->file = f;
  rec->locks.push_back(static_cast<CacheObj*>(f)->key.w[2]);
}
void deleteInstance(OpenInstance* oi) {
  rec->deleted++;
  delete fake(oi);
}
Errno oplockNonBlocking(OpenInstance* oi, int) {
  FakeInstance* i = fake(oi);
  return i->conflict ? E_OPLOCK_BREAK : E_OK;
}
Errno oplockWait(OpenInstance* oi, int) {
  rec->breaks++;
  fake(oi)->conflict = false;
  return E_OK;
}
Errno copyData(StripeGroup*, FileUID uid, int64_t offset, int64_t len) {
  EXPECT_EQ(offset, 0);
  EXPECT_EQ(len, INT64_MAX);
  rec->copies.push_back(uid.inodeNum);
  return rec->copyRc;
}

// A file entry that records when it takes its lock.
class ProbeLTE : public FileLTE {
 public:
  ProbeLTE(uint32_t ino, OpenFile** out = nullptr) : FileLTE(FileUID{0, ino, 0xFFFFFFFFu}, nullptr, out, 0) {}
  Errno lock(StripeGroup* sg) override {
    if (!locked) rec->locks.push_back(uid.inodeNum);
    return FileLTE::lock(sg);
  }
};

int held() { return globalFS->nLockTabFiles.load(); }

class LockTabTest : public fileworld::FileWorld {
 protected:
  void SetUp() override {
    FileWorld::SetUp();
    rec = new Record;
    saved_ = lockTabCalls;
    lockTabCalls = {createInstance, setInstanceFile, deleteInstance, oplockNonBlocking, oplockWait, copyData};
  }
  void TearDown() override {
    EXPECT_EQ(held(), 0);
    for (uint32_t ino : files_) {
      CacheObj* o = nullptr;
      const ObjKey key{{sg->id.words[0], sg->id.words[1], ino, 0}};
      if (table()->lookupAndHold(&o, key, sg, 0) != E_OK) continue;
      auto* f = static_cast<OpenFile*>(o);
      f->objMutex.release();
      RemoveOpenFile(f, 0);
      f->objMutex.acquire();
      f->cacheObjReleM();
    }
    lockTabCalls = saved_;
    delete rec;
    rec = nullptr;
    FileWorld::TearDown();
  }

  // A cached file of inode: a directory, a regular file, with its inode
  // valid and copied into the snapshot snap. This node, the world's only
  // one, is its metanode: a stronger inode token has no other node's inode
  // to bring.
  void file(uint32_t ino, uint32_t mode = 0x81A4, int copiedSnap = 0) {
    OpenFile* f = nullptr;
    ASSERT_EQ(openFileHold(sg, ino, &f), E_OK);
    f->inodeLk.ctMode = lmRO;
    f->mnodeLk.effToken = f->mnodeLk.ctMode = lmWW;
    f->mnodeLk.k_set_mnode_mode_addr(1);
    f->objMutex.release();
    ASSERT_EQ(f->InitOpenFile(FileUID{0, ino, 0}, sg), E_OK);
    f->objMutex.acquire();
    FileMetadata& m = f->metadata;
    m.inode.mode = mode;
    m.inode.levelStatus = InodeUserFile;
    m.inode.nlink = 1;
    m.inode.generation = 0x07000100;
    m.inode.dataCopiedSnapId = copiedSnap;
    m.inodeCopiedSnapId = copiedSnap;
    f->setInodeValid(true);
    f->cacheObjReleM();
    files_.push_back(ino);
  }
  void files(std::initializer_list<uint32_t> inos) {
    for (uint32_t i : inos) ASSERT_NO_FATAL_FAILURE(file(i));
  }
  void snapshot(int id) {
    ThMutexHolder h(&sg->descMutex);
    sg->sgDesc.maxSGSnapId = id;
  }
  std::vector<uint32_t> locksTaken() {
    std::vector<uint32_t> v = rec->locks;
    rec->locks.clear();
    return v;
  }

  std::vector<uint32_t> files_;

 private:
  LockTabCalls saved_{};
};

using V = std::vector<uint32_t>;

TEST_F(LockTabTest, LocksInAscendingOrderAndRefusesAFileTwiceOrANullEntry) {
  files({10, 20, 30});
  struct Case {
    const char* name;
    V adds;
    bool null;
    Errno rc;
    V order;
  };
  const Case cases[] = {
      {"three files added out of order", {30, 10, 20}, false, E_OK, {10, 20, 30}},
      {"two entries of one inode", {20, 10, 20}, false, E_INVAL, {}},
      {"an entry whose allocation failed", {10, 20}, true, E_NOMEM, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::map<uint32_t, OpenFile*> out;  // outlives the table, which clears it
      LockTab t;
      for (uint32_t i : c.adds) t.add(new ProbeLTE(i, &out[i]), LockTab::Permanent);
      if (c.null) t.add(nullptr, LockTab::Permanent);
      EXPECT_EQ(t.lockAll(sg), c.rc);
      EXPECT_EQ(locksTaken(), c.order);
      EXPECT_EQ(held(), int(c.order.size()));
      for (uint32_t i : c.order) {
        ASSERT_NE(out[i], nullptr);
        EXPECT_EQ(static_cast<CacheObj*>(out[i])->key.w[2], i);
        EXPECT_EQ(t.lookup(int(i))->op->fileLockMode, lmXW);
      }
    }
    EXPECT_EQ(held(), 0);
  }
}

TEST_F(LockTabTest, TheThirteenthAddEvictsTheOldestTransientEntry) {
  for (uint32_t i = 100; i < 113; i++) ASSERT_NO_FATAL_FAILURE(file(i));
  LockTab t;
  // Permanent, then transient ones born 1, 2, ...: the oldest transient
  // is 102, added second.
  t.add(new ProbeLTE(100), LockTab::Permanent);
  for (uint32_t i = 102; i < 112; i++) t.add(new ProbeLTE(i), LockTab::Transient);
  t.add(new ProbeLTE(101), LockTab::Permanent);
  ASSERT_EQ(t.nEntries, 12);
  ASSERT_EQ(t.lockAll(sg), E_OK);
  EXPECT_EQ(held(), 12);
  t.add(new ProbeLTE(112), LockTab::Transient);
  EXPECT_EQ(t.nEntries, 12);
  EXPECT_EQ(t.lookup(102), nullptr);
  for (uint32_t i : {100u, 101u, 103u, 111u, 112u}) EXPECT_NE(t.lookup(int(i)), nullptr) << i;
  // The evicted entry's file went with it.
  EXPECT_EQ(held(), 11);
  locksTaken();
  ASSERT_EQ(t.lockAll(sg), E_OK);
  EXPECT_EQ(locksTaken(), V{112});
  // Transients released, permanents kept.
  t.releaseTransients();
  EXPECT_TRUE(t.lookup(100)->locked);
  EXPECT_TRUE(t.lookup(101)->locked);
  EXPECT_FALSE(t.lookup(103)->locked);
  EXPECT_FALSE(t.lookup(112)->locked);
  t.releaseAll();
  EXPECT_EQ(t.nEntries, 0);
  EXPECT_EQ(held(), 0);
}

TEST_F(LockTabTest, AnEntryBelowALockedOneRelocksFromTheFirstUnlocked) {
  files({10, 15, 20, 30, 40});
  LockTab t;
  for (uint32_t i : {10u, 20u, 30u}) t.add(new ProbeLTE(i), LockTab::Permanent);
  ASSERT_EQ(t.lockAll(sg), E_OK);
  EXPECT_EQ(locksTaken(), (V{10, 20, 30}));
  struct Step {
    const char* name;
    uint32_t add;  // 0: none
    V relocked;
  };
  const Step steps[] = {
      {"15 below 20 and 30: both taken again after it", 15, {15, 20, 30}},
      {"40 above all: only it", 40, {40}},
      {"nothing added: nothing taken", 0, {}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.add != 0) t.add(new ProbeLTE(s.add), LockTab::Permanent);
    ASSERT_EQ(t.lockAll(sg), E_OK);
    EXPECT_EQ(locksTaken(), s.relocked);
  }
  EXPECT_EQ(held(), 5);
}

TEST_F(LockTabTest, UpgradeLockRelocksInTheNewModeAndRefusesAnAbsentInode) {
  files({10, 20});
  file(5, 0x41ED);
  OpenFile* d = nullptr;  // outlives the table, which clears it
  LockTab t;
  t.add(new DirLTE(FileUID{0, 5, 0xFFFFFFFFu}, 0, lmRO, nullptr, &d, 0), LockTab::Permanent);
  t.add(new ProbeLTE(10), LockTab::Permanent);
  t.add(new ProbeLTE(20), LockTab::Permanent);
  ASSERT_EQ(t.lockAll(sg), E_OK);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(t.lookup(5)->op->fileLockMode, lmRO);
  EXPECT_EQ(t.upgradeLock(sg, 7, lmXW), E_INVAL);
  locksTaken();
  ASSERT_EQ(t.upgradeLock(sg, 5, lmXW), E_OK);
  EXPECT_FALSE(t.lookup(5)->locked);
  EXPECT_EQ(d, nullptr);
  ASSERT_EQ(t.lockAll(sg), E_OK);
  EXPECT_EQ(t.lookup(5)->op->fileLockMode, lmXW);
  // The directory came first: what followed it is taken again.
  EXPECT_EQ(locksTaken(), (V{10, 20}));
  EXPECT_NE(d, nullptr);
}

TEST_F(LockTabTest, TenDeferredInstancesReleaseEverythingAndStartAgain) {
  for (uint32_t i = 200; i < 212; i++) ASSERT_NO_FATAL_FAILURE(file(i));
  std::vector<OpenInstance*> inst(10, nullptr);
  LockTab t;
  t.add(new ProbeLTE(200), LockTab::Permanent);
  t.add(new ProbeLTE(211), LockTab::Permanent);
  auto addInst = [&](uint32_t ino, OpenInstance** out) {
    auto* e = new InstLTE;
    e->ILTECreate(FileUID{0, ino, 0xFFFFFFFFu}, nullptr, 0, 1, out, 0, 0);
    t.add(e, LockTab::Transient);
  };
  for (int k = 0; k < 9; k++) {
    addInst(uint32_t(201 + k), &inst[size_t(k)]);
    ASSERT_EQ(t.lockAll(sg), E_OK);
    ASSERT_NE(inst[size_t(k)], nullptr);
    t.del(201 + k);
    EXPECT_EQ(inst[size_t(k)], nullptr) << "the table took the instance over";
  }
  EXPECT_EQ(t.nDefer, 9);
  locksTaken();
  // Nine deferred: the locked entries stay.
  ASSERT_EQ(t.lockAll(sg), E_OK);
  EXPECT_EQ(locksTaken(), V{});
  addInst(210, &inst[9]);
  ASSERT_EQ(t.lockAll(sg), E_OK);
  EXPECT_EQ(locksTaken(), (V{210, 211})) << "210 below 211";
  t.del(210);
  EXPECT_EQ(t.nDefer, 10);
  EXPECT_EQ(rec->deleted, 0);
  // Ten: every entry released, the instances deleted, all taken again.
  ASSERT_EQ(t.lockAll(sg), E_OK);
  EXPECT_EQ(locksTaken(), (V{200, 211}));
  EXPECT_EQ(rec->deleted, 10);
  EXPECT_EQ(t.nDefer, 0);
  EXPECT_EQ(held(), 2);
}

// A table that goes out of scope without releaseAll (an operation's early
// return) still ends the instances its entries hold, locked or deferred,
// and leaves an extracted one alone.
TEST_F(LockTabTest, TheDestructorEndsTheInstancesItsEntriesHold) {
  ASSERT_NO_FATAL_FAILURE(files({300, 301, 302}));
  OpenInstance* kept = nullptr;
  {
    std::vector<OpenInstance*> inst(3, nullptr);
    LockTab t;
    for (uint32_t k = 0; k < 3; k++) {
      auto* e = new InstLTE;
      e->ILTECreate(FileUID{0, 300 + k, 0xFFFFFFFFu}, nullptr, 0, 1, &inst[k], 0, 0);
      t.add(e, LockTab::Permanent);
    }
    ASSERT_EQ(t.lockAll(sg), E_OK);
    EXPECT_EQ(rec->created, 3);
    t.del(300);
    EXPECT_EQ(t.nDefer, 1);
    kept = t.lookup(302)->extractOI();
    ASSERT_NE(kept, nullptr);
  }
  EXPECT_EQ(rec->deleted, 2) << "the locked one and the deferred one";
  EXPECT_EQ(held(), 0);
  deleteInstance(kept);
}

TEST_F(LockTabTest, AnOplockConflictReleasesWhatCameBeforeBreaksAndRelocksFromTheStart) {
  files({10, 30});
  file(20);
  file(25, 0x41ED);
  struct Case {
    const char* name;
    uint32_t inst;
    OpenInstancePurpose purpose;
    unsigned noOplock;
    int breaks;
    V order;
  };
  const Case cases[] = {
      {"purpose 2 on a regular file", 20, OIPurposeOplock, 0, 1, {10, 20, 10, 20, 30}},
      {"the no-oplock flag", 20, OIPurposeOplock, 1, 0, {10, 20, 30}},
      {"another purpose", 20, 1, 0, 0, {10, 20, 30}},
      {"a directory", 25, OIPurposeOplock, 0, 0, {10, 25, 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec->breaks = 0;
    rec->conflictOnce = {c.inst};
    OpenInstance* oi = nullptr;
    {
      LockTab t;
      t.add(new ProbeLTE(10), LockTab::Permanent);
      auto* e = new InstLTE;
      e->ILTECreate(FileUID{0, c.inst, 0xFFFFFFFFu}, nullptr, 7, c.purpose, &oi, c.noOplock, 0);
      t.add(e, LockTab::Permanent);
      t.add(new ProbeLTE(30), LockTab::Permanent);
      ASSERT_EQ(t.lockAll(sg), E_OK);
      EXPECT_EQ(rec->breaks, c.breaks);
      EXPECT_EQ(locksTaken(), c.order);
      EXPECT_NE(oi, nullptr);
      EXPECT_TRUE(t.lookup(10)->locked);
      EXPECT_TRUE(t.lookup(int(c.inst))->locked);
      // Instances are not counted as held files.
      EXPECT_EQ(held(), 2);
      t.releaseAll();
      EXPECT_EQ(oi, nullptr);
    }
    EXPECT_EQ(rec->created, rec->deleted);
  }
}

TEST_F(LockTabTest, ADirectoryBehindANewSnapshotIsCopiedOnceAndRelocked) {
  file(5, 0x41ED, 1);
  file(6, 0x41ED, 2);
  struct Case {
    const char* name;
    uint32_t dir;
    Errno copyRc;
    V copies;
    Errno rc;
  };
  const Case cases[] = {
      {"copied to snapshot 1 of 2: copied once", 5, E_OK, {5}, E_OK},
      {"copied to the newest already", 6, E_OK, {}, E_OK},
      {"the copy fails", 5, E_NOSPC, {5}, E_NOSPC},
  };
  snapshot(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec->copies.clear();
    rec->copyRc = c.copyRc;
    {
      OpenFile* d = nullptr;
      LockTab t;
      t.add(new DirLTE(FileUID{0, c.dir, 0xFFFFFFFFu}, 0, lmXW, nullptr, &d, 0), LockTab::Permanent);
      EXPECT_EQ(t.lockAll(sg), c.rc);
      EXPECT_EQ(rec->copies, c.copies);
      EXPECT_EQ(t.lookup(int(c.dir))->locked, c.rc == E_OK);
      EXPECT_EQ(d != nullptr, c.rc == E_OK);
    }
    EXPECT_EQ(held(), 0);
  }
}

TEST_F(LockTabTest, ADirectoryEntryOfAnotherGenerationIsRefused) {
  file(5, 0x41ED);
  OpenFile* d = nullptr;  // outlives the table, which clears it
  LockTab t;
  t.add(new DirLTE(FileUID{0, 5, 0x07000200}, 0, lmRO, nullptr, &d, 0), LockTab::Permanent);
  EXPECT_EQ(t.lockAll(sg), E_NOENT);
  EXPECT_FALSE(t.lookup(5)->locked);
  EXPECT_EQ(d, nullptr);
}

TEST_F(LockTabTest, TheDestructorAboveTheCacheLimitTrimsTheFileCache) {
  // Ten files more than the open ones may always stay cached: fourteen
  // closed files stand above a limit of 2.
  std::vector<uint32_t> inos;
  for (uint32_t ino = 50; ino < 64; ino++) {
    inos.push_back(ino);
    ASSERT_NO_FATAL_FAILURE(file(ino));
  }
  const int savedLimit = globalFS->fileCacheLimit;
  auto cachedFiles = [&] {
    int n = 0;
    for (uint32_t ino : inos) {
      CacheObj* o = nullptr;
      const ObjKey key{{sg->id.words[0], sg->id.words[1], ino, 0}};
      if (table()->lookupAndHold(&o, key, sg, 0) != E_OK) continue;
      n += o->cached != 0 ? 1 : 0;
      o->cacheObjReleM();
    }
    return n;
  };
  const struct {
    const char* name;
    int limit;
    bool lockFirst;
    int cachedAfter;
  } cases[] = {
      {"no file locked: nothing trimmed", 2, false, 14},
      {"under the limit: nothing trimmed", 100, true, 14},
      {"above the limit: closed clean files leave down to it", 2, true, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    globalFS->fileCacheLimit = c.limit;
    ASSERT_EQ(globalFS->getEffFileCacheLimit(), std::max(c.limit, 10));
    {
      LockTab t;
      t.add(new ProbeLTE(50), LockTab::Permanent);
      if (c.lockFirst) {
        ASSERT_EQ(t.lockAll(sg), E_OK);
      }
    }
    EXPECT_EQ(cachedFiles(), c.cachedAfter);
  }
  globalFS->fileCacheLimit = savedLimit;
}

TEST_F(LockTabTest, TwoThreadsAddingInOppositeOrdersNeverDeadlock) {
  files({60, 61, 62});
  const int rounds = 300;
  // Each file is held by one thread at a time: the locks conflict.
  std::atomic<int> inside[3] = {};
  auto entry = [](uint32_t ino) { return new DirLTE(FileUID{0, ino, 0xFFFFFFFFu}, 2, lmLX, nullptr, nullptr, 0); };
  auto worker = [&](V order) {
    for (int r = 0; r < rounds; r++) {
      LockTab t;
      t.add(entry(order[0]), LockTab::Permanent);
      ASSERT_EQ(t.lockAll(sg), E_OK);
      // The rest added while the first is held: below it they make the
      // table take it again in order.
      for (size_t k = 1; k < order.size(); k++) t.add(entry(order[k]), LockTab::Transient);
      ASSERT_EQ(t.lockAll(sg), E_OK);
      for (uint32_t i : order) {
        ASSERT_TRUE(t.lookup(int(i))->locked);
        EXPECT_EQ(inside[i - 60].fetch_add(1), 0) << i;
      }
      std::this_thread::yield();
      for (uint32_t i : order) inside[i - 60].fetch_sub(1);
    }
  };
  std::thread a([&] { worker({60, 61, 62}); });
  std::thread b([&] { worker({62, 61, 60}); });
  a.join();
  b.join();
  EXPECT_EQ(held(), 0);
}

}  // namespace
