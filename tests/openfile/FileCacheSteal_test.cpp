// Stealing from the file cache. Before a minimal token transfer every
// cached file that is closed, has nothing to flush and holds no
// record-lock state leaves the cache with its tokens; the others stay. A
// new file in a full cache takes a closed file's place and count (692 and
// over the limit when none can go, and always over it for a quota file);
// open files never count against the limit. What a removal answers by what
// the file holds, a steal never waiting for a lock; a stat-cache entry only
// for a file the kernel side used within 14400 s; a trim to the limit that
// finds nothing to take ends after its passes; the 64th file with extended
// attributes to leave hands the batch on; the file cleaner runs only near
// the limit and within its count; the flush flag has one holder. An empty
// cache answers 12 to every option.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "inode/FileSystem.h"
#include "openfile/FileCache.h"
#include "openfile/FileHashTab.h"
#include "openfile/OpenInstance.h"
#include "tests/openfile/FileWorld.h"
#include "tests/support/Eventually.h"

namespace {

class FileCacheSteal : public fileworld::FileWorld {
 protected:
  void SetUp() override {
    FileWorld::SetUp();
    savedLimit_ = globalFS->fileCacheLimit;
  }
  void TearDown() override {
    globalFS->fileCacheLimit = savedLimit_;
    FileWorld::TearDown();
  }
  // The cache filled up to its effective limit with files from inode
  // first on, set up as asked; their inodes.
  std::vector<uint32_t> fill(uint32_t first, void (*setUp)(OpenFile*) = nullptr) {
    std::vector<uint32_t> v;
    for (uint32_t i = first; globalFS->nCachedFiles.load() < globalFS->getEffFileCacheLimit(); i++) {
      cache(i, setUp);
      v.push_back(i);
    }
    return v;
  }
  int stillCached(const std::vector<uint32_t>& inodes) {
    int n = 0;
    for (uint32_t i : inodes) n += cached(i);
    return n;
  }
  static void opened(OpenFile* f) { f->openInstCount = 1; }
  int32_t savedLimit_ = 0;

  // The file of inode cached (under the cache's hold), set up as the case
  // asks.
  void cache(uint32_t inode, void (*setUp)(OpenFile*), StripeGroup* on = nullptr) {
    cacheFile(on != nullptr ? on : sg, inode, setUp);
  }
  // The file table's stat-cache entries.
  int32_t entries() {
    ThMutexHolder h(&table()->tabMutex);
    return table()->nCompacted;
  }
  // The file of inode is still a cached one.
  bool cached(uint32_t inode, StripeGroup* on = nullptr) {
    StripeGroup* s = on != nullptr ? on : sg;
    CacheObj* o = nullptr;
    const ObjKey key{{s->id.words[0], s->id.words[1], inode, 0}};
    if (table()->lookupAndHold(&o, key, s, 0) != E_OK) return false;
    const bool c = o->cached != 0;
    o->cacheObjReleM();
    return c;
  }
  // Every file the test cached leaves the cache (the next test's table).
  void dropAll(const std::vector<uint32_t>& inodes, StripeGroup* on = nullptr) {
    StripeGroup* s = on != nullptr ? on : sg;
    for (uint32_t i : inodes) {
      CacheObj* o = nullptr;
      const ObjKey key{{s->id.words[0], s->id.words[1], i, 0}};
      if (table()->lookupAndHold(&o, key, s, 0) != E_OK) continue;
      if (!o->cached) {
        o->cacheObjReleM();
        continue;
      }
      auto* f = static_cast<OpenFile*>(o);
      f->openInstCount = 0;
      f->metadata.dirtyDataBufs = 0;
      f->metadata.atimeDirty = 0;
      f->objMutex.release();
      EXPECT_EQ(RemoveOpenFile(f, 0), E_OK) << i;
      f->objMutex.acquire();
      f->cacheObjReleM();
    }
  }
};

TEST_F(FileCacheSteal, OnlyClosedCleanFilesLeaveTheCache) {
  struct Case {
    const char* name;
    uint32_t inode;
    void (*setUp)(OpenFile*);
    bool stays;
  };
  const Case cases[] = {
      {"closed and clean", 30, nullptr, false},
      {"open", 31, [](OpenFile* f) { f->openInstCount = 1; }, true},
      {"dirty data", 32, [](OpenFile* f) { f->metadata.dirtyDataBufs = 1; }, true},
      {"dirty access time", 33, [](OpenFile* f) { f->metadata.atimeDirty = 1; }, true},
      {"another closed and clean", 34, nullptr, false},
  };
  for (const Case& c : cases) cache(c.inode, c.setUp);
  const int callsBefore = fileworld::tokenCalls.load();
  ASSERT_EQ(StealOpenFile(StealMinimize, 0), E_OK);
  int released = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(cached(c.inode), c.stays) << c.name;
    if (!c.stays) released++;
  }
  // Each file that left gave its tokens back.
  EXPECT_EQ(fileworld::tokenCalls.load() - callsBefore, released);
  dropAll({31, 32, 33});
}

TEST_F(FileCacheSteal, AnEmptyCacheIs12WhateverTheOption) {
  for (int option : {int(StealToLimit), int(StealForNewFile), int(StealMinimize), StealMinimizeAll + 1})
    EXPECT_EQ(StealOpenFile(option, 0), E_NOMEM) << option;
}

// With the cache at its effective limit (ten more than its open files
// even with a limit of 4), a new file takes a closed file's place and its
// count; a file of a file system with larger inodes charges the
// difference.
TEST_F(FileCacheSteal, ANewFileTakesTheCountOfAStolenOne) {
  globalFS->fileCacheLimit = 4;
  const int limit = globalFS->getEffFileCacheLimit();
  EXPECT_EQ(limit, globalFS->nOpenFiles + 10);
  const std::vector<uint32_t> closed = fill(100);
  const int32_t mem = globalFS->fileCacheMemUsed.load();
  const int32_t steals = sg->fsP->stealsForNewFiles.load();
  cache(200, nullptr);
  EXPECT_TRUE(cached(200));
  EXPECT_EQ(globalFS->nCachedFiles.load(), limit);
  EXPECT_EQ(globalFS->fileCacheMemUsed.load(), mem);
  EXPECT_EQ(stillCached(closed), int(closed.size()) - 1);
  EXPECT_EQ(sg->fsP->stealsForNewFiles.load(), steals + 1);

  StripeGroup* big = tmtest::makeFS("fwbig", 0x7100u);
  big->myAddr = NodeAddr(1u);
  big->sgDesc.inodeSize = sg->sgDesc.inodeSize + 512;
  big->fsP = FileSystem::newFileSystem(big);
  cache(300, nullptr, big);
  EXPECT_TRUE(cached(300, big));
  EXPECT_EQ(globalFS->nCachedFiles.load(), limit);
  EXPECT_EQ(globalFS->fileCacheMemUsed.load(), mem + 512);
  // The least recently used of them went (the look-ups above moved the
  // others on).
  std::vector<uint32_t> all = closed;
  all.push_back(200);
  EXPECT_EQ(stillCached(all), int(all.size()) - 2);
  dropAll({300}, big);
  dropAll(all);
}

// Nothing to steal (every cached file open), or a quota file: the new file
// is cached over the limit and nothing leaves.
TEST_F(FileCacheSteal, WithNothingToStealOrForAQuotaFileTheCacheGoesOverItsLimit) {
  globalFS->fileCacheLimit = 4;
  const int limit = globalFS->getEffFileCacheLimit();
  const std::vector<uint32_t> open = fill(100, opened);
  EXPECT_EQ(StealOpenFile(StealForNewFile, perFileSize(sg)), E_CHALLENGE_LATE);
  cache(200, nullptr);
  EXPECT_TRUE(cached(200));
  EXPECT_EQ(globalFS->nCachedFiles.load(), limit + 1);
  EXPECT_EQ(stillCached(open), int(open.size()));

  // A quota file steals nothing even where it could.
  dropAll({200});
  dropAll(open);
  const std::vector<uint32_t> closed = fill(400);
  sg->sgDesc.userQFInode = 500;
  cache(500, nullptr);
  EXPECT_TRUE(cached(500));
  EXPECT_EQ(globalFS->nCachedFiles.load(), limit + 1);
  EXPECT_EQ(stillCached(closed), int(closed.size()));
  sg->sgDesc.userQFInode = 0;
  std::vector<uint32_t> all = closed;
  all.push_back(500);
  dropAll(all);
}

// Eleven files open through their instances with a limit of 1: open files
// do not count against it, a trim to the limit takes none of them, and ten
// closed ones more fit without a steal. Only the file after those takes a
// closed one's place; no open file leaves.
TEST_F(FileCacheSteal, ElevenOpenFilesWithALimitOfOneStealNothing) {
  Errno (*savedAlloc)(OpenInstance*) = oiAllocVinfo;
  oiAllocVinfo = [](OpenInstance*) { return Errno(E_OK); };
  globalFS->fileCacheLimit = 1;
  const int32_t openBefore = globalFS->nOpenFiles;
  std::vector<uint32_t> open;
  std::vector<OpenInstance*> instances;
  for (uint32_t i = 900; i < 911; i++) {
    cache(i, nullptr);
    OpenFile* f = nullptr;
    ASSERT_EQ(openFileHold(sg, i, &f), E_OK);
    f->objMutex.release();
    OpenInstance* oi = nullptr;
    ASSERT_EQ(NewOpenInstance(&oi, f, 0), E_OK);
    f->objMutex.acquire();
    f->cacheObjReleM();
    open.push_back(i);
    instances.push_back(oi);
  }
  EXPECT_EQ(globalFS->nOpenFiles, openBefore + 11);
  const int limit = globalFS->getEffFileCacheLimit();
  EXPECT_EQ(limit, globalFS->nOpenFiles + globalFS->nOpenFiles2 + 10);
  const int32_t steals = sg->fsP->stealsForNewFiles.load();
  EXPECT_EQ(StealOpenFile(StealToLimit, 0), E_OK);
  EXPECT_EQ(stillCached(open), 11);

  const std::vector<uint32_t> closed = fill(1000);
  EXPECT_GE(closed.size(), 10u);
  EXPECT_EQ(stillCached(closed), int(closed.size()));
  EXPECT_EQ(sg->fsP->stealsForNewFiles.load(), steals);

  cache(2000, nullptr);
  EXPECT_TRUE(cached(2000));
  EXPECT_EQ(globalFS->nCachedFiles.load(), limit);
  EXPECT_EQ(sg->fsP->stealsForNewFiles.load(), steals + 1);
  EXPECT_EQ(stillCached(closed), int(closed.size()) - 1);
  EXPECT_EQ(stillCached(open), 11);

  for (OpenInstance* oi : instances) EXPECT_EQ(oi->deleteOpenInstance(), E_OK);
  EXPECT_EQ(globalFS->nOpenFiles, openBefore);
  oiAllocVinfo = savedAlloc;
  std::vector<uint32_t> all = closed;
  all.insert(all.end(), open.begin(), open.end());
  all.push_back(2000);
  dropAll(all);
}

// What keeps a file in the cache, and a file that is not cached. A steal
// does not wait for a lock another thread holds: 41.
TEST_F(FileCacheSteal, RemovalAnswersByWhatTheFileHolds) {
  static LockModeEnum inodeHeld = lmNL;
  struct Case {
    const char* name;
    void (*setUp)(OpenFile*);
    int flags;
    Errno rc;
  } cases[] = {
      {"open", opened, 0, E_BUSY},
      {"to be destroyed", [](OpenFile* f) { f->destroyOnLastClose = 1; }, 0, E_BUSY},
      {"record locks of the kernel side", [](OpenFile* f) { f->recordLocks = 1; }, 0, E_BUSY},
      {"record locks, as a steal", [](OpenFile* f) { f->recordLocks = 1; }, IS_STEAL, E_BUSY},
      {"dirty, only a clean one asked", [](OpenFile* f) { f->metadata.dirtyDataBufs = 1; }, MINIMIZE_CACHE,
       E_WOULDBLOCK},
      {"its inode lock held, as a steal",
       [](OpenFile* f) { ASSERT_EQ(f->inodeLk.lock_vorle_m(f, lmRO, &inodeHeld, 0, 0), E_OK); }, IS_STEAL,
       E_WOULDBLOCK},
      {"closed and clean", nullptr, 0, E_OK},
      {"closed and clean, as a steal", nullptr, IS_STEAL, E_OK},
  };
  uint32_t inode = 600;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cache(++inode, c.setUp);
    OpenFile* f = nullptr;
    ASSERT_EQ(openFileHold(sg, inode, &f), E_OK);
    f->objMutex.release();
    EXPECT_EQ(RemoveOpenFile(f, c.flags), c.rc);
    EXPECT_EQ(cached(inode), c.rc != E_OK);
    // Not cached any more: 114.
    if (c.rc == E_OK) {
      EXPECT_EQ(RemoveOpenFile(f, 0), E_ALREADY);
    }
    f->objMutex.acquire();
    f->destroyOnLastClose = 0;
    f->recordLocks = 0;
    if (inodeHeld != lmNL) f->inodeLk.unlock_vorle_m(f, inodeHeld);
    inodeHeld = lmNL;
    f->cacheObjReleM();
  }
  std::vector<uint32_t> all;
  for (uint32_t i = 601; i <= inode; i++) all.push_back(i);
  dropAll(all);
}

// A file leaves a stat-cache entry only when the kernel side touched it
// within statCacheMaxAge (14400 s) of the removal.
TEST_F(FileCacheSteal, AStatCacheEntryIsKeptOnlyForARecentlyUsedFile) {
  struct Case {
    int32_t age;  // seconds since the kernel side's last access
    bool entry;
  } cases[] = {{100, true}, {14399, true}, {14401, false}, {100000, false}};
  uint32_t inode = 800;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.age);
    cache(++inode, nullptr);
    OpenFile* f = nullptr;
    ASSERT_EQ(openFileHold(sg, inode, &f), E_OK);
    f->vfsAccess = vfsAccessNow() - c.age;
    f->objMutex.release();
    const int32_t before = entries();
    EXPECT_EQ(RemoveOpenFile(f, TO_STAT_CACHE), E_OK);
    f->objMutex.acquire();
    f->cacheObjReleM();
    EXPECT_FALSE(cached(inode));
    EXPECT_EQ(entries() - before, c.entry ? 1 : 0);
  }
}

// A trim to the limit that finds only open files gives up after its
// passes and says so; once a file may go, it is done.
TEST_F(FileCacheSteal, TheTrimToTheLimitEndsWhenNothingCanGo) {
  globalFS->fileCacheLimit = 4;
  const int limit = globalFS->getEffFileCacheLimit();
  std::vector<uint32_t> open = fill(100, opened);
  sg->sgDesc.userQFInode = 200;
  cache(200, opened);  // over the limit
  sg->sgDesc.userQFInode = 0;
  open.push_back(200);
  ASSERT_EQ(globalFS->nCachedFiles.load(), limit + 1);
  EXPECT_EQ(StealOpenFile(StealToLimit, 0), E_BUSY);
  EXPECT_EQ(stillCached(open), int(open.size()));
  // One of them closes: it goes, and the cache is at its limit.
  OpenFile* f = nullptr;
  ASSERT_EQ(openFileHold(sg, open[0], &f), E_OK);
  f->openInstCount = 0;
  f->cacheObjReleM();
  EXPECT_EQ(StealOpenFile(StealToLimit, 0), E_OK);
  EXPECT_FALSE(cached(open[0]));
  EXPECT_EQ(globalFS->nCachedFiles.load(), limit);
  dropAll(open);
}

// The batches of files with extended attributes that left the cache.
std::mutex batchesMutex;
std::vector<std::vector<int32_t>> batches;
void recordBatch(StripeGroup*, const int32_t* inodes, int n) {
  std::lock_guard<std::mutex> g(batchesMutex);
  batches.emplace_back(inodes, inodes + n);
}

// The 64th file with extended attributes to leave the cache hands the
// batch to a thread of its own, its inode numbers ascending as signed
// numbers; files without them are not counted.
TEST_F(FileCacheSteal, TheSixtyFourthAttributeFileGivesTheBatchBack) {
  const auto saved = fileInodeCalls.relinquishAttrByteRange;
  fileInodeCalls.relinquishAttrByteRange = recordBatch;
  sg->incrUseCount();  // the test's: the thread's use ends beside it
  CachedFileList* list = sg->fsP;
  std::vector<int32_t> want;
  auto leave = [&](uint32_t inode, bool attrs) {
    void (*withAttrs)(OpenFile*) = [](OpenFile* f) {
      f->metadata.inode.dmSummary |= InodeHeaderRec::DmSummaryHasXAttr;
    };
    cache(inode, attrs ? withAttrs : nullptr);
    dropAll({inode});
  };
  leave(50, false);
  for (int i = 0; i < RelinquishAttrBatch - 1; i++) {
    // High inode numbers first: as signed numbers they come first.
    const uint32_t inode = i % 2 != 0 ? 0x80000000u + uint32_t(i) : 1000u - uint32_t(i);
    leave(inode, true);
    want.push_back(int32_t(inode));
  }
  leave(51, false);
  EXPECT_EQ(list->nAttrFiles, RelinquishAttrBatch - 1);
  leave(2000, true);
  want.push_back(2000);
  EXPECT_EQ(list->nAttrFiles, 0);
  ASSERT_TRUE(eventually([] {
    std::lock_guard<std::mutex> g(batchesMutex);
    return !batches.empty();
  }));
  std::sort(want.begin(), want.end());
  {
    std::lock_guard<std::mutex> g(batchesMutex);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0], want);
  }
  fileInodeCalls.relinquishAttrByteRange = saved;
}

// The flushes the file cleaner asks for, by their flags.
std::mutex flushesMutex;
std::vector<int> flushes;
Errno recordFlush(OpenFile*, int flags) {
  std::lock_guard<std::mutex> g(flushesMutex);
  flushes.push_back(flags);
  return E_OK;
}

// The file cleaner does nothing while the cache is well below its limit or
// as many cleaners run as may; at the limit it flushes closed files onto
// the two clean lists (data first, then the inode) up to their targets.
TEST_F(FileCacheSteal, TheFileCleanerRunsOnlyNearTheLimitAndWithinItsCount) {
  FileHashTab* t = globalFS->OpenFileHTP;
  ASSERT_NE(t, nullptr);
  const auto saved = fileInodeCalls.flushFile;
  fileInodeCalls.flushFile = recordFlush;
  globalFS->fileCacheLimit = 64;
  t->setTargets(64);
  ASSERT_EQ(t->clean1Target, 4);
  ASSERT_EQ(t->clean2Target, 4);
  ASSERT_GE(t->maxFileCleaners, 1);
  const int32_t rounds = globalFS->totalFileCleaners;

  // Well below: the floor is the limit less both targets.
  std::vector<uint32_t> closed;
  for (uint32_t i = 0; i < 20; i++) {
    cache(100 + i, nullptr);
    closed.push_back(100 + i);
  }
  t->becomeFileCleaner(nullptr);
  EXPECT_EQ(globalFS->totalFileCleaners, rounds);

  // At the limit, but every cleaner that may run runs.
  const std::vector<uint32_t> more = fill(200);
  closed.insert(closed.end(), more.begin(), more.end());
  const int32_t running = t->nFileCleaners;
  t->nFileCleaners = t->maxFileCleaners;
  t->becomeFileCleaner(nullptr);
  EXPECT_EQ(globalFS->totalFileCleaners, rounds);
  t->nFileCleaners = running;

  t->becomeFileCleaner(nullptr);
  EXPECT_GT(globalFS->totalFileCleaners, rounds);
  EXPECT_EQ(t->nFileCleaners, running);
  {
    std::lock_guard<std::mutex> g(flushesMutex);
    // Four onto list 1, those four on to list 2, four more onto list 1.
    const int data = 1029 | FF_FLAG_HELD, inode = 2053 | FF_FLAG_HELD;
    const std::vector<int> want = {data, data, data, data, inode, inode, inode, inode, data, data, data, data};
    EXPECT_EQ(flushes, want);
  }
  fileInodeCalls.flushFile = saved;
  t->setTargets(savedLimit_);
  dropAll(closed);
}

// The flush flag: one holder; without waiting a second one is 41; the
// holder's own operation takes it only once; a release of a flag nobody
// holds is a fault.
TEST_F(FileCacheSteal, TheFlushFlagHasOneHolder) {
  cache(700, nullptr);
  OpenFile* f = nullptr;
  ASSERT_EQ(openFileHold(sg, 700, &f), E_OK);
  f->objMutex.release();
  ASSERT_EQ(f->AcquireFlushFlag(0, 1), E_OK);
  EXPECT_EQ(f->AcquireFlushFlag(0, 1), E_WOULDBLOCK);
  bool took = true;
  EXPECT_EQ(f->AcquireFlushFlagUnlessOwned(0, &took), E_OK);
  EXPECT_FALSE(took);
  Errno other = E_OK;
  std::thread([&] { other = f->AcquireFlushFlag(0, 1); }).join();
  EXPECT_EQ(other, E_WOULDBLOCK);
  f->ReleaseFlushFlag(0);
  EXPECT_EQ(f->AcquireFlushFlag(0, 1), E_OK);
  f->ReleaseFlushFlag(0);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(f->ReleaseFlushFlag(0), "inodeFlushFlag");
  f->objMutex.acquire();
  f->cacheObjReleM();
  dropAll({700});
}

}  // namespace
