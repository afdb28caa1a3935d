// Shrinking the file cache before a minimal token transfer: every cached
// file that is closed, has nothing to flush and holds no record-lock state
// leaves the cache with its tokens; the others stay. An empty cache
// answers 12, an option it does not know 22.

#include <gtest/gtest.h>

#include "openfile/FileCache.h"
#include "tests/openfile/FileWorld.h"

namespace {

class FileCacheSteal : public fileworld::FileWorld {
 protected:
  // The file of inode made a cached one (under the cache's hold), set up
  // as the case asks.
  void cache(uint32_t inode, void (*setUp)(OpenFile*)) {
    OpenFile* f = nullptr;
    ASSERT_EQ(openFileHold(sg, inode, &f), E_OK);
    f->inodeLk.ctMode = lmRO;
    f->cached = 1;
    if (setUp != nullptr) setUp(f);
    f->objMutex.release();
  }
  // The file of inode is still a cached one.
  bool cached(uint32_t inode) {
    CacheObj* o = nullptr;
    const ObjKey key{{sg->id.words[0], sg->id.words[1], inode, 0}};
    if (table()->lookupAndHold(&o, key, sg, 0) != E_OK) return false;
    const bool c = o->cached != 0;
    o->cacheObjReleM();
    return c;
  }
  // Every file the test cached leaves the cache (the next test's table).
  void dropAll(std::initializer_list<uint32_t> inodes) {
    for (uint32_t i : inodes) {
      CacheObj* o = nullptr;
      const ObjKey key{{sg->id.words[0], sg->id.words[1], i, 0}};
      if (table()->lookupAndHold(&o, key, sg, 0) != E_OK) continue;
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

TEST_F(FileCacheSteal, AnEmptyCacheIs12AndAnUnknownOption22) {
  EXPECT_EQ(StealOpenFile(StealMinimize, 0), E_NOMEM);
  EXPECT_EQ(StealOpenFile(0, 0), E_INVAL);
  EXPECT_EQ(StealOpenFile(StealMinimizeAll + 1, 0), E_INVAL);
}

}  // namespace
