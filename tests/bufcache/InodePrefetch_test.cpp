// The directory-driven inode prefetch: which lookups count and start a
// prefetch, how an instance walks its directory, pauses, resumes and ends,
// how many workers run, and how a file system's prefetches stop.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "classes/basic/DumpOutput.h"
#include "tests/bufcache/InodePrefetchWorld.h"

namespace {

using namespace ipworld;

class InodePrefetch : public PrefetchWorld {};

// A directory of one block 0 holding n entries from inode first.
Blocks oneBlock(uint32_t first, int n) { return {{0, Block{0, entries(first, n)}}}; }

TEST_F(InodePrefetch, LookupsCountTowardsAStart) {
  struct Case {
    const char* name;
    bool opened;
    double readdirAgo;  // before the first lookup; < 0 none
    std::vector<std::pair<int32_t, double>> lookups;  // block, seconds after the previous one
    int startsAt;  // 1-based lookup that starts the prefetch, 0 none
  };
  auto same = [](int32_t b, int n, double gap) {
    return std::vector<std::pair<int32_t, double>>(size_t(n), {b, gap});
  };
  auto cat = [](std::vector<std::pair<int32_t, double>> a, const std::vector<std::pair<int32_t, double>>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  std::vector<std::pair<int32_t, double>> fourBlocks;
  for (int round = 0; round < 5; round++)
    for (int32_t b : {1, 2, 3, 4}) fourBlocks.push_back({b, 0.1});
  const Case cases[] = {
      {"five in one block within the window", true, -1, same(3, 5, 0.1), 5},
      {"the fifth after a window's gap starts at 1", true, -1, same(3, 5, 0.5), 5},
      {"a longer gap restarts the count", true, -1,
       cat(same(3, 4, 0.1), cat({{3, 0.6}}, same(3, 4, 0.1))), 9},
      {"four blocks counted apart", true, -1, fourBlocks, 17},
      {"a fifth block replaces the oldest record", true, -1,
       cat(same(1, 4, 0.05), cat({{2, 0.05}, {3, 0.05}, {4, 0.05}, {5, 0.05}}, same(1, 5, 0.05))), 13},
      {"unopened, read by readdir just before", false, 0.0, same(3, 5, 0.1), 5},
      {"unopened, no readdir", false, -1, same(3, 6, 0.1), 0},
      {"unopened, readdir longer ago than the window", false, 0.6, same(3, 6, 0.1), 0},
  };
  uint32_t ino = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    closeGate();  // a started prefetch stays put until the case ends
    ++ino;
    // Blocks 0 to 5, so that a started prefetch waits at its first inode.
    Blocks blocks;
    for (int32_t b = 0; b <= 5; b++) blocks[b] = Block{0, entries(5000 + 100 * ino + 10 * uint32_t(b), 3)};
    OpenFile* d = makeDir(ino, 0, 5, blocks, c.opened);
    if (c.readdirAgo >= 0) {
      readdir(d);
      advance(c.readdirAgo);
    }
    const int started = stat(&InodePrefetchStatics::nStarted);
    int at = 0;
    for (size_t i = 0; i < c.lookups.size(); i++) {
      advance(c.lookups[i].second);
      lookup(d, c.lookups[i].first);
      if (at == 0 && stat(&InodePrefetchStatics::nStarted) != started) at = int(i + 1);
    }
    EXPECT_EQ(at, c.startsAt);
    EXPECT_EQ(index(d) >= 0, c.startsAt != 0);
    openGate();
    // The instance ends, and then the directory lets go of it.
    waitUntil([&] { return stat(&InodePrefetchStatics::active) == 0 && index(d) == -1; });
    EXPECT_EQ(index(d), -1);
  }
}

// While the prefetch reads the first entry of its current block, lookups
// in the blocks it reads are not counted; once it pauses its next block is
// counted again.
TEST_F(InodePrefetch, BlocksThePrefetchReadsAreNotCounted) {
  // Level 1: block 0 then block 1.
  OpenFile* d = makeDir(200, 1, 1, {{0, Block{1, entries(6000, 20)}}, {1, Block{1, entries(6100, 3)}}});
  closeGate();
  const int i = start(d, 0);
  ASSERT_GE(i, 0);
  waitUntil([] { return waitingReads() > 0; });
  EXPECT_EQ(field(i, &InodePrefetchInstance::currentBlock), 0);
  EXPECT_EQ(field(i, &InodePrefetchInstance::nextBlock), 1);
  for (int32_t b : {0, 1}) {
    advance(0.01);
    lookup(d, b);
    EXPECT_EQ(recordCount(d, b), b == 0 ? 5 : 0) << b;  // block 0 holds the five that started it
  }
  openGate();
  // 20 fetched, none used: paused with block 1 next, which counts now.
  waitUntil([&] { return idlePausedOne(i); });
  advance(0.01);
  lookup(d, 1);
  EXPECT_EQ(recordCount(d, 1), 1);
}

TEST_F(InodePrefetch, DepthZeroStartsNothingAndWorkersExit) {
  OpenFile* d = makeDir(210, 0, 0, oneBlock(6200, 20));
  ASSERT_GE(start(d, 0), 0);
  waitUntil([] { return idlePaused(1); });
  waitUntil([] { return stat(&InodePrefetchStatics::threads) == 1; });
  InodePrefetchInstance::setInodePrefetchDepth(0);
  EXPECT_EQ(InodePrefetchInstance::getInodePrefetchDepth(), 0);
  OpenFile* e = makeDir(211, 0, 0, oneBlock(6300, 3));
  const int started = stat(&InodePrefetchStatics::nStarted);
  EXPECT_EQ(start(e, 0), -1);
  EXPECT_EQ(stat(&InodePrefetchStatics::nStarted), started);
  EXPECT_EQ(InodePrefetchInstance::StartInodePrefetch(sg, FileUID{0, 212, 0}, 0), -1);
  // The paused one ends; with it its worker.
  advance(MaxPauseTimeSec + 1);
  InodePrefetchInstance::RecyclePausedInstances();
  waitUntil([] { return stat(&InodePrefetchStatics::threads) == 0; });
  EXPECT_EQ(stat(&InodePrefetchStatics::active), 0);
}

TEST_F(InodePrefetch, ANinthDirectoryWaitsOrTakesThePausedLongest) {
  // Eight running prefetches, held at their first inode: none is paused.
  closeGate();
  std::vector<OpenFile*> busy;
  for (uint32_t k = 0; k < InodePrefetchInstances; k++) {
    busy.push_back(makeDir(300 + k, 0, 0, oneBlock(7000 + 100 * k, 20)));
    ASSERT_GE(start(busy.back(), 0), 0) << k;
  }
  OpenFile* ninth = makeDir(320, 0, 0, oneBlock(8000, 3));
  const int tooMany = stat(&InodePrefetchStatics::nTooMany);
  EXPECT_EQ(start(ninth, 0), -1);
  EXPECT_EQ(stat(&InodePrefetchStatics::nTooMany), tooMany + 1);
  // All eight pause one after the other (20 fetched, none used), one
  // second apart.
  openGate();
  waitUntil([] { return idlePaused(InodePrefetchInstances); });
  for (OpenFile* d : busy) {
    const int i = index(d);
    // Their pause times are the clock when each paused: set them apart.
    ThMutexHolder h(&InodePrefetchInstance::statics()->mutex);
    InodePrefetchInstance::instance(i)->pauseTime = HiResTime(2000u + 10 * unsigned(7 - i), 0u);
  }
  // The one paused longest is instance 7's directory.
  OpenFile* longest = nullptr;
  for (OpenFile* d : busy)
    if (index(d) == 7) longest = d;
  ASSERT_NE(longest, nullptr);
  const int canceled = stat(&InodePrefetchStatics::nCanceled);
  // The ninth's count stands at 5: its next lookup starts it, held at its
  // first inode.
  closeGate();
  advance(0.01);
  lookup(ninth, 0);
  EXPECT_EQ(index(ninth), 7);
  EXPECT_EQ(index(longest), -1);
  EXPECT_EQ(stat(&InodePrefetchStatics::nCanceled), canceled + 1);
}

TEST_F(InodePrefetch, TwentyFetchedNineUsedPausesTheTenthResumes) {
  OpenFile* d = makeDir(400, 1, 1, {{0, Block{1, entries(9000, 20)}}, {1, Block{1, entries(9100, 5)}}});
  const int pauses = stat(&InodePrefetchStatics::nPause);
  const int resumes = stat(&InodePrefetchStatics::nResume);
  const int completed = stat(&InodePrefetchStatics::nCompleted);
  const int i = start(d, 0);
  ASSERT_GE(i, 0);
  waitUntil([&] { return idlePausedOne(i); });
  EXPECT_EQ(field(i, &InodePrefetchInstance::fetched), 20);
  EXPECT_EQ(stat(&InodePrefetchStatics::nPause), pauses + 1);
  used(d, 0, 9);
  EXPECT_NE(field(i, &InodePrefetchInstance::paused), 0);  // 11 unused, 9 < 10
  used(d, 0, 1);
  EXPECT_EQ(field(i, &InodePrefetchInstance::paused), 0);
  EXPECT_EQ(stat(&InodePrefetchStatics::nResume), resumes + 1);
  // Block 1 follows, then the walk ends: completed, and the directory no
  // longer names the instance (it lets go just after the count drops).
  waitUntil([&] { return stat(&InodePrefetchStatics::active) == 0 && index(d) == -1; });
  EXPECT_EQ(stat(&InodePrefetchStatics::nCompleted), completed + 1);
  EXPECT_EQ(reads().size(), 25u);
  // What was read ahead stays in the file cache.
  for (uint32_t ino : {9000u, 9019u, 9104u}) EXPECT_TRUE(cachedFile(ino)) << ino;
  EXPECT_FALSE(cachedFile(9105));
}

// With one worker the inodes are read in the walk's order: bit-reversed
// hash blocks from the triggering block, missing and empty ones skipped,
// then the blocks past the hash range.
TEST_F(InodePrefetch, ReadsBlocksInBitReversedOrder) {
  InodePrefetchInstance::setInodePrefetchDepth(1);
  struct Case {
    const char* name;
    Blocks blocks;  // hash level 3: blocks 0-7, then 8 and 9
    int32_t trigger;
    std::vector<int32_t> order;
  };
  auto b = [](int32_t n, int level = 3) { return std::pair<const int32_t, Block>{n, Block{level, entries(10000 + 10 * n, 2)}}; };
  const Block empty{3, {}};
  const Case cases[] = {
      {"every block", {b(0), b(1), b(2), b(3), b(4), b(5), b(6), b(7), b(8), b(9)}, 0, {0, 4, 2, 6, 1, 5, 3, 7, 8, 9}},
      {"from block 2, no wrap", {b(0), b(1), b(2), b(3), b(4), b(5), b(6), b(7), b(8), b(9)}, 2, {2, 6, 1, 5, 3, 7, 8, 9}},
      {"4 missing, 6 empty", {b(0), b(1), b(2), b(3), {6, empty}, b(5), b(7), b(8), b(9)}, 0, {0, 2, 1, 5, 3, 7, 8, 9}},
      {"1 and 3 of level 2", {b(0), b(1, 2), b(2), b(3, 2), b(4), b(6), b(8), b(9)}, 0, {0, 4, 2, 6, 1, 3, 8, 9}},
      {"1 empty: the blocks split off it follow", {b(0), {1, empty}, b(2), b(3), b(4), b(5), b(6), b(7), b(8), b(9)}, 0, {0, 4, 2, 6, 5, 3, 7, 8, 9}},
      {"a missing block past the range", {b(0), b(1), b(2), b(3), b(4), b(5), b(6), b(7), b(9)}, 0, {0, 4, 2, 6, 1, 5, 3, 7, 9}},
  };
  uint32_t ino = 500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> g(world->m);
      world->reads.clear();
    }
    OpenFile* d = makeDir(++ino, 3, 9, c.blocks);
    ASSERT_GE(start(d, c.trigger), 0);
    waitUntil([] { return stat(&InodePrefetchStatics::active) == 0; });
    std::vector<uint32_t> want;
    for (int32_t n : c.order)
      for (int k = 0; k < 2; k++) want.push_back(10000 + 10 * uint32_t(n) + uint32_t(k));
    EXPECT_EQ(reads(), want);
  }
}

TEST_F(InodePrefetch, OneWorkerWhileAllPauseNoneWhenNoneIsActive) {
  EXPECT_EQ(stat(&InodePrefetchStatics::threads), 0);
  OpenFile* a = makeDir(600, 0, 0, oneBlock(11000, 20));
  OpenFile* b = makeDir(601, 0, 0, oneBlock(11100, 20));
  ASSERT_GE(start(a, 0), 0);
  ASSERT_GE(start(b, 0), 0);
  waitUntil([] { return idlePaused(2); });
  waitUntil([] { return stat(&InodePrefetchStatics::threads) == 1; });
  advance(MaxPauseTimeSec + 1);
  InodePrefetchInstance::RecyclePausedInstances();
  EXPECT_EQ(stat(&InodePrefetchStatics::active), 0);
  waitUntil([] { return stat(&InodePrefetchStatics::threads) == 0; });
}

TEST_F(InodePrefetch, APauseOverMaxPauseTimeIsRecycled) {
  OpenFile* d = makeDir(700, 0, 0, oneBlock(12000, 20));
  const int i = start(d, 0);
  ASSERT_GE(i, 0);
  waitUntil([&] { return idlePausedOne(i); });
  const int canceled = stat(&InodePrefetchStatics::nCanceled);
  advance(MaxPauseTimeSec);
  InodePrefetchInstance::RecyclePausedInstances();
  EXPECT_TRUE(inUse(i));
  advance(0.001);
  InodePrefetchInstance::RecyclePausedInstances();
  EXPECT_FALSE(inUse(i));
  EXPECT_EQ(stat(&InodePrefetchStatics::nCanceled), canceled + 1);
  EXPECT_EQ(index(d), -1);
}

// A panicked file system's prefetches are canceled: an idle one at once,
// a busy one when its worker returns; another file system's go on.
TEST_F(InodePrefetch, StopAllCancelsTheFileSystemsPrefetches) {
  StripeGroup* other = otherFS();
  OpenFile* paused = makeDir(800, 0, 0, oneBlock(13000, 20));
  const int p = start(paused, 0);
  ASSERT_GE(p, 0);
  waitUntil([&] { return idlePausedOne(p); });
  OpenFile* kept = makeDir(801, 0, 0, oneBlock(13100, 20), true, other);
  const int k = start(kept, 0);
  ASSERT_GE(k, 0);
  waitUntil([&] { return idlePausedOne(k); });
  closeGate();
  OpenFile* busy = makeDir(802, 0, 0, oneBlock(13200, 20));
  const int b = start(busy, 0);
  ASSERT_GE(b, 0);
  waitUntil([] { return waitingReads() > 0; });
  Errno first = E_OK;
  sg->markPanicked(E_PANIC, &first);
  InodePrefetchInstance::StopAllPrefetchesForSG(sg);
  EXPECT_FALSE(inUse(p));
  EXPECT_EQ(index(paused), -1);
  EXPECT_TRUE(inUse(b));
  EXPECT_NE(field(b, &InodePrefetchInstance::canceled), 0);
  EXPECT_TRUE(inUse(k));
  openGate();
  waitUntil([&] { return !inUse(b); });
  EXPECT_EQ(index(busy), -1);
  EXPECT_TRUE(inUse(k));
  sg->clearPanicState();
}

TEST_F(InodePrefetch, DumpShowsInstancesAndTheDirectorysCounts) {
  OpenFile* d = makeDir(900, 0, 0, oneBlock(14000, 20));
  const int i = start(d, 0);
  ASSERT_EQ(i, 0);
  waitUntil([&] { return idlePausedOne(i); });
  waitUntil([] { return stat(&InodePrefetchStatics::threads) == 1; });
  char* text = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&text, &len);
  setThreadDumpStream(out);
  InodePrefetchInstance::DumpAll();
  {
    ThMutexHolder h(&d->objMutex);
    d->metadata.dumpFetchStats();
  }
  setThreadDumpStream(nullptr);
  fclose(out);
  const std::string dump(text, len);
  free(text);
  for (const char* line :
       {"\nInodePrefetchInstance dump\n  active 1 paused 1 threads 1 (needed 1 wanted 8)\n",
        "  0: inum 900, canceled 0, list 0x0, block prev -1 cur 0 next 1, eof 0\n"
        "     paused 1, work 0, pending blk 0 ino 0, fetched 20 used 0\n  1: (inactive)\n",
        "  7: (inactive)\nstatistics:\n  nStarted ", "  nPause ",
        "  inodePrefetchIndex 0 lastReaddir now-", " (b 0 n 5 t now-0.000000) ]\n"})
    EXPECT_NE(dump.find(line), std::string::npos) << line << "\n" << dump;
}

// ---- The walk on hostile directories: levels, counts and the last block
// come from disk.

struct FakeDir {
  std::map<int32_t, std::pair<int, int>> blocks;  // level, entries
  int reads = 0;
  static Errno read(void* arg, int32_t block, int* level, int* n) {
    auto* d = static_cast<FakeDir*>(arg);
    d->reads++;
    auto it = d->blocks.find(block);
    if (it == d->blocks.end()) return E_NO_BLOCK_ADDR;
    *level = it->second.first;
    *n = it->second.second;
    return E_OK;
  }
};

// The blocks a whole walk from start finds, at most limit of them.
std::vector<int32_t> walk(const DirWalkGeometry& g, FakeDir* d, int64_t start, int limit = 100) {
  std::vector<int32_t> out;
  int64_t next = start;
  for (int i = 0; i < limit; i++) {
    int32_t found = -1;
    int n = 0;
    if (dirWalkFind(g, DirBlockProbe{FakeDir::read, d}, &next, &found, &n) != E_OK) break;
    out.push_back(found);
  }
  return out;
}

TEST(DirWalk, HostileGeometryNeitherOverflowsNorSpins) {
  struct Case {
    const char* name;
    unsigned levelField;
    int64_t lastBlock;
    std::map<int32_t, std::pair<int, int>> blocks;
    int64_t start;
    std::vector<int32_t> found;
  };
  const Case cases[] = {
      {"block 0 missing: the hash range ends", 3, 9, {{4, {3, 1}}, {8, {0, 1}}}, 0, {8}},
      {"hash level 31", 31, 0, {{0, {31, 1}}, {1 << 30, {31, 1}}}, 0, {0, 1 << 30}},
      {"hash level 31, block 0 missing", 31, 0, {{5, {31, 1}}}, 0, {}},
      {"last block past the 32-bit fields", 0, int64_t(1) << 40, {{0, {0, 1}}, {1, {0, 1}}}, 0, {0, 1}},
      {"a block's level above the directory's", 2, 3, {{0, {31, 1}}, {2, {31, 1}}, {1, {2, 1}}}, 0, {0, 2, 1}},
      {"a level below the block's number skips ahead", 3, 7,
       {{0, {3, 1}}, {4, {1, 1}}, {2, {3, 1}}, {1, {3, 1}}, {5, {3, 1}}}, 0, {0, 4, 1, 5}},
      {"the field's high bits", 0xE1, 1, {{0, {0xE1, 1}}, {1, {1, 1}}}, 0, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDir d{c.blocks};
    const DirWalkGeometry g = DirWalkGeometry::of(c.levelField, c.lastBlock);
    EXPECT_GE(g.nBuckets, 1);
    EXPECT_LE(g.lastBlock, INT32_MAX);
    EXPECT_EQ(walk(g, &d, c.start), c.found);
    EXPECT_LE(d.reads, int(c.found.size() + 1) * DirWalkMaxReads);
  }
}

// Random headers and geometry through the walk: every search reads a
// bounded number of blocks, no block is found twice, and the walk ends.
TEST(DirWalk, FuzzedHeadersEndTheWalk) {
  std::mt19937 rng(20261231);
  for (int round = 0; round < 400; round++) {
    const unsigned field = rng() & 0xFF;
    const int64_t last = int64_t(rng() % 3 == 0 ? uint64_t(rng()) << (rng() % 24) : rng() % 64);
    const DirWalkGeometry g = DirWalkGeometry::of(field, last);
    FakeDir d;
    const int nBlocks = int(rng() % 64);
    const int64_t span = std::min<int64_t>(std::max<int64_t>(g.nBuckets, g.lastBlock + 1), int64_t(1) << 31);
    for (int i = 0; i < nBlocks; i++)
      d.blocks[int32_t(uint64_t(rng()) % uint64_t(span))] = {int(rng() & 0xFF), int(rng() % 3)};
    int64_t next = int64_t(rng() % 4 == 0 ? uint64_t(rng()) % uint64_t(span) : 0);
    std::set<int32_t> seen;
    int searches = 0;
    for (;;) {
      const int before = d.reads;
      int32_t found = -1;
      int n = 0;
      const Errno rc = dirWalkFind(g, DirBlockProbe{FakeDir::read, &d}, &next, &found, &n);
      ASSERT_LE(d.reads - before, DirWalkMaxReads) << round;
      if (rc != E_OK) {
        ASSERT_EQ(rc, E_RANGE);
        break;
      }
      ASSERT_TRUE(seen.insert(found).second) << round << " block " << found;
      ASSERT_GT(n, 0);
      ASSERT_LE(++searches, nBlocks) << round;
    }
  }
}

}  // namespace
