// The hashed block of a name in a directory's extendible hash: levels
// stepped down past missing blocks and up to split ones, the whole-file
// lock at the 51st change of outcome and 214 at the 53rd, damage answered.

#include "kernext/kxDirLevel.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace {

using namespace kext;

// A directory's blocks by number, each with its header's level.
struct Dir {
  std::map<int64_t, int> levels;
  std::function<Errno(int64_t, int*)> answer;  // replaces the map when set
  int accesses = 0, wholeLocks = 0;
  Errno lockAnswer = E_OK;

  DirLevelProbe probe() {
    return DirLevelProbe{this,
                         [](void* c, int64_t b, int* level) -> Errno {
                           Dir* d = static_cast<Dir*>(c);
                           d->accesses++;
                           if (d->answer) return d->answer(b, level);
                           auto it = d->levels.find(b);
                           if (it == d->levels.end()) return E_NO_BLOCK_ADDR;
                           *level = it->second;
                           return E_OK;
                         },
                         [](void* c) -> Errno {
                           Dir* d = static_cast<Dir*>(c);
                           d->wholeLocks++;
                           return d->lockAnswer;
                         }};
  }
};

TEST(KxDirLevel, TheNamesBlockIsTheOneWhoseOwnLevelSelectsIt) {
  struct Row {
    const char* what;
    std::map<int64_t, int> levels;
    int64_t lastBlock;
    int maxLevel;
    uint32_t ext;
    Errno want;
    int64_t block;
    int level;
  } rows[] = {
      {"one block", {{0, 0}}, 0, 5, 0x7, E_OK, 0, 0},
      {"four blocks at level 2", {{0, 2}, {1, 2}, {2, 2}, {3, 2}}, 3, 5, 0x6, E_OK, 2, 2},
      {"the inode's level bounds the start", {{0, 1}, {1, 1}}, 3, 1, 0x7, E_OK, 1, 1},
      // Blocks 0..2: level 2 gives 3, past the end: level 1 instead.
      {"a start past the last block goes a level down", {{0, 2}, {1, 1}, {2, 2}}, 2, 5, 0x3, E_OK, 1, 1},
      // Block 5 (level 3) missing: level 2 gives block 1.
      {"a missing block: the highest lower level that differs", {{0, 1}, {1, 1}}, 7, 5, 0x5, E_OK, 1, 2},
      {"a block split further: up to its level", {{0, 1}, {1, 2}, {3, 2}}, 3, 1, 0x3, E_OK, 3, 2},
      {"block 0 missing", {}, 3, 5, 0x4, E_METADATA, -1, -1},
      {"a header pointing past the end: the directory grew", {{0, 3}}, 0, 5, 0x6, E_AGAIN, -1, -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Dir d;
    d.levels = r.levels;
    int64_t block = -1;
    int level = -1;
    bool locked = true;
    EXPECT_EQ(kxDirHashedBlock(r.ext, r.lastBlock, r.maxLevel, d.probe(), &block, &level, &locked), r.want);
    EXPECT_FALSE(locked);
    if (r.want == E_OK) {
      EXPECT_EQ(block, r.block);
      EXPECT_EQ(level, r.level);
    }
  }
}

TEST(KxDirLevel, AFlippingDirectoryTakesTheWholeFileLockThenGivesUp) {
  // Block 0 says level 1, so the name's block is 1, which is never there:
  // the outcome changes at every access (other level, missing, ...) until
  // block 1 appears at access settleAt (0: never).
  for (int settleAt : {51, 52, 0}) {
    SCOPED_TRACE(settleAt);
    Dir d;
    d.answer = [&](int64_t b, int* level) -> Errno {
      if (b == 0) {
        *level = 1;
        return E_OK;
      }
      if (settleAt != 0 && d.accesses >= settleAt) {
        *level = 1;
        return E_OK;
      }
      return E_NO_BLOCK_ADDR;
    };
    int64_t block = -1;
    int level = -1;
    bool locked = false;
    const Errno rc = kxDirHashedBlock(0x1, 1, 1, d.probe(), &block, &level, &locked);
    if (settleAt == 0) {
      EXPECT_EQ(rc, E_METADATA);
      EXPECT_EQ(d.wholeLocks, 1);
      EXPECT_TRUE(locked);
    } else {
      EXPECT_EQ(rc, E_OK);
      EXPECT_EQ(d.wholeLocks, settleAt > 51 ? 1 : 0);
    }
  }
}

TEST(KxDirLevel, DamageAndProbeFailuresEndTheSearch) {
  Dir loop;
  // Two blocks whose headers send the search from one to the other.
  loop.answer = [](int64_t b, int* level) -> Errno {
    *level = b == 1 ? 2 : 1;
    return E_OK;
  };
  int64_t block;
  int level;
  bool locked;
  EXPECT_EQ(kxDirHashedBlock(0x7, 7, 1, loop.probe(), &block, &level, &locked), E_METADATA);

  Dir failing;
  failing.answer = [](int64_t, int*) -> Errno { return E_IO; };
  EXPECT_EQ(kxDirHashedBlock(0x7, 7, 3, failing.probe(), &block, &level, &locked), E_IO);

  Dir refusedLock;
  refusedLock.answer = [](int64_t b, int* lv) -> Errno {
    if (b != 0) return E_NO_BLOCK_ADDR;
    *lv = 1;
    return E_OK;
  };
  refusedLock.lockAnswer = E_INTR;
  EXPECT_EQ(kxDirHashedBlock(0x1, 1, 1, refusedLock.probe(), &block, &level, &locked), E_INTR);
  EXPECT_FALSE(locked);
}

}  // namespace
