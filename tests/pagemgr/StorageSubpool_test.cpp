/*
 * Checks how StorageSubpool cuts chunks from a parent StoragePool into objects of one size, and
 * how it counts them. Each test lays a subpool over a MappedPool, takes and frees objects singly
 * or in batches, and compares the subpool's counters with the parent's allocation count. The later
 * tests let several threads use one subpool at the same time without any locking of their own.
 * Only the threads' results are checked after the joins.
 */
#include "pagemgr/StorageSubpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "classes/basic/DumpOutput.h"
#include "pagemgr/MappedRange.h"

namespace {

constexpr int Slice = ContigStoragePoolAllocator::SliceSize;

// first must be the object at the very start of its chunk, since lower addresses are turned down.
bool inChunkOf(const void* obj, const void* first) {
  auto o = reinterpret_cast<uintptr_t>(obj), f = reinterpret_cast<uintptr_t>(first);
  return o >= f && o < f + StorageSubpool::ChunkBytes;
}

TEST(StorageSubpool, ChunksHoldWholeObjectsOfOneSize) {
  struct Case {
    // A chunk has 4096 bytes and the rest is not used: three objects of 1365 take 4095, while 2049
    // leaves no room for a second one.
    int objSize, perChunk;
  } cases[] = {{8, 512}, {24, 170}, {100, 40}, {1365, 3}, {2049, 1}, {4096, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.objSize);
    MappedPool mp(SharedPoolId, 4 * Slice, Slice);
    StorageSubpool sp{};
    sp.spInit(c.objSize, "test", &mp.pool, muTmTokenSubpool);
    EXPECT_EQ(sp.spChunkSize, c.perChunk);
    std::vector<void*> objs(c.perChunk + 1);
    ASSERT_EQ(sp.spAllocM(c.perChunk, objs.data()), E_OK);
    EXPECT_EQ(sp.total, c.perChunk);
    // The parent is asked for the objects' bytes, not for a full chunk: 170 objects of 24 bytes
    // are 4080, a block of 4088.
    EXPECT_EQ(mp.pool.bytesInUseBy[muTmTokenSubpool], blockSizeFor(c.objSize * c.perChunk));
    std::set<uintptr_t> seen;
    for (int i = 0; i < c.perChunk; i++) {
      EXPECT_TRUE(mp.range.contains(objs[i], c.objSize));
      EXPECT_TRUE(seen.insert(reinterpret_cast<uintptr_t>(objs[i])).second) << "handed out twice";
      memset(objs[i], 0xEE, c.objSize);
    }
    // One more object takes a second chunk from the parent pool.
    ASSERT_EQ(sp.spAllocE(&objs[c.perChunk]), E_OK);
    // total counts the objects of whole chunks, handed out or not.
    EXPECT_EQ(sp.total, 2 * c.perChunk);
    EXPECT_EQ(sp.inUse, c.perChunk + 1);
    EXPECT_EQ(sp.nAllocs, c.perChunk + 1);
    EXPECT_EQ(mp.pool.stats.nAllocs, 2);
  }
}

TEST(StorageSubpool, FreedObjectsAreReusedAndPointersCleared) {
  MappedPool mp(SharedPoolId, 4 * Slice, Slice);
  StorageSubpool sp{};
  sp.spInit(64, "reuse", &mp.pool, muGeneral);
  void* objs[4] = {};
  ASSERT_EQ(sp.spAllocM(3, objs), E_OK);
  // Kept aside because spFreeM clears the slots. It frees in array order, so this object is the
  // last one freed.
  void* again = objs[2];
  objs[3] = nullptr;
  sp.spFreeM(4, objs);  // the null slot is skipped
  for (void* o : objs) EXPECT_EQ(o, nullptr);
  EXPECT_EQ(sp.inUse, 0);
  EXPECT_EQ(sp.nFrees, 3);
  void* one = nullptr;
  ASSERT_EQ(sp.spAllocE(&one), E_OK);
  EXPECT_EQ(one, again);  // last freed, first reused
  sp.spFree(one);
  // One chunk holds 4096 / 64 = 64 objects, and freeing does not lower the total.
  EXPECT_EQ(sp.total, 64);
  EXPECT_EQ(mp.pool.stats.nAllocs, 1);  // chunks are never given back
}

TEST(StorageSubpool, LimitRefusesWholeRequests) {
  MappedPool mp(SharedPoolId, 4 * Slice, Slice);
  StorageSubpool sp{};
  sp.spInit(32, "limited", &mp.pool, muGeneral);
  sp.spSetLimit(3);
  void* objs[5] = {};
  // Three objects would fit under the limit, but a batch is granted whole or not at all.
  EXPECT_EQ(sp.spAllocM(5, objs), E_NOMEM);
  EXPECT_EQ(sp.inUse, 0);
  // One failure per request, not per object.
  EXPECT_EQ(sp.nFailLimit, 1);
  for (void* o : objs) EXPECT_EQ(o, nullptr);
  ASSERT_EQ(sp.spAllocM(3, objs), E_OK);
  void* extra = nullptr;
  EXPECT_EQ(sp.spAllocE(&extra), E_NOMEM);
  EXPECT_EQ(sp.nFailLimit, 2);
  sp.spSetLimit(0);
  EXPECT_EQ(sp.limit, StorageSubpool::NoLimit);
  EXPECT_EQ(sp.spAllocE(&extra), E_OK);
  EXPECT_EQ(sp.inUse, 4);
}

TEST(StorageSubpool, FailedRefillGivesBackWhatWasTaken) {
  MappedPool mp(SharedPoolId, 2 * Slice, Slice);
  StorageSubpool sp{};
  sp.spInit(1024, "big objects", &mp.pool, muGeneral);
  void* first = nullptr;
  ASSERT_EQ(sp.spAllocE(&first), E_OK);  // a chunk of 4, 3 left free
  // Uses up the parent until not even a block of 2008 bytes is left, so a chunk of 4096 cannot be
  // had.
  while (mp.pool.shAlloc(2000, mdShort, muGeneral) != nullptr) {
  }
  void* objs[6] = {};
  EXPECT_EQ(sp.spAllocM(6, objs), E_NOMEM);
  EXPECT_EQ(sp.inUse, 1);
  EXPECT_EQ(sp.nFailMem, 1);
  // The three free objects were taken before the refill failed, and putting them back counts as
  // three frees.
  EXPECT_EQ(sp.nFrees, 3);
  // Left set, this would make later allocators wait for a refill that nobody is doing.
  EXPECT_EQ(sp.expandInProgress, 0);
  for (void* o : objs) EXPECT_EQ(o, nullptr);
  // The free objects are all still there.
  ASSERT_EQ(sp.spAllocM(3, objs), E_OK);
  for (int i = 0; i < 3; i++) EXPECT_TRUE(inChunkOf(objs[i], first));
}

TEST(StorageSubpool, DumpShowsCounts) {
  MappedPool mp(SharedPoolId, 4 * Slice, Slice);
  StorageSubpool sp{};
  sp.spInit(512, "dumped", &mp.pool, muGeneral);
  sp.spSetLimit(100);
  void* objs[3];
  ASSERT_EQ(sp.spAllocM(3, objs), E_OK);
  sp.spFree(objs[0]);
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  setThreadDumpStream(out);
  sp.spDump();
  setThreadDumpStream(nullptr);
  // The buffer and its length are final only once the stream is closed, so the string is built
  // after this. The buffer is then ours to free.
  fclose(out);
  std::string s(buf, len);
  free(buf);
  EXPECT_NE(s.find("\nStorage subpool 'dumped' at 0x"), std::string::npos) << s;
  EXPECT_NE(s.find("\n  objSize 512 spChunkSize 8 expandInProgress 0\n"), std::string::npos);
  EXPECT_NE(s.find("\n  inUse 2 free 6 total 8 limit 100\n"), std::string::npos);
  EXPECT_NE(s.find("\n  nAllocs 3 nFrees 1 nFailLimit 0 nFailMem 0\n"), std::string::npos);
  EXPECT_NE(s.find("\n  spFreeHeadP 0x"), std::string::npos);
}

// Two threads meet an empty subpool at once: one refills, the other waits
// for that chunk instead of taking a second one.
TEST(StorageSubpoolThreads, RacingAllocatorsShareOneChunk) {
  // Whether the threads really meet depends on timing, hence many rounds.
  for (int round = 0; round < 300; round++) {
    SCOPED_TRACE(round);
    MappedPool mp(SharedPoolId, 4 * Slice, Slice);
    StorageSubpool sp{};
    sp.spInit(256, "race", &mp.pool, muGeneral);
    std::atomic<int> ready{0};
    void* got[2] = {};
    Errno errs[2] = {-1, -1};
    auto body = [&](int i) {
      ready.fetch_add(1);
      // Spins until both threads are running, so that they reach the empty subpool together.
      while (ready.load() < 2) {
      }
      errs[i] = sp.spAllocE(&got[i]);
    };
    std::thread a(body, 0), b(body, 1);
    a.join();
    b.join();
    ASSERT_EQ(errs[0], E_OK);
    ASSERT_EQ(errs[1], E_OK);
    ASSERT_NE(got[0], got[1]);
    EXPECT_EQ(mp.pool.stats.nAllocs, 1);
    EXPECT_EQ(sp.total, sp.spChunkSize);
    EXPECT_EQ(sp.inUse, 2);
  }
}

TEST(StorageSubpoolThreads, ChurnNeverHandsAnObjectOutTwice) {
  MappedPool mp(SharedPoolId, 16 * Slice, Slice);
  StorageSubpool sp{};
  sp.spInit(48, "churn", &mp.pool, muGeneral);
  constexpr int Threads = 4;
  std::atomic<int> bad{0};
  auto body = [&](int id) {
    std::vector<void*> mine;
    for (int i = 0; i < 3000; i++) {
      // Two steps in three take a batch of 3 and the third frees one, so a thread soon gets near
      // 40 objects and holds 42 at most.
      if (mine.size() < 40 && (i % 3 != 2)) {
        void* objs[3] = {};
        if (sp.spAllocM(3, objs) != E_OK) continue;
        for (void* o : objs) {
          memset(o, id, 48);
          mine.push_back(o);
        }
      } else if (!mine.empty()) {
        void* o = mine.back();
        mine.pop_back();
        // Checked before the free, since afterwards another thread may own and fill the object.
        // The mismatch is only counted here and judged after the join.
        for (int k = 0; k < 48; k++)
          if (static_cast<unsigned char*>(o)[k] != id) bad.fetch_add(1);
        sp.spFree(o);
      }
    }
    sp.spFreeM(static_cast<int>(mine.size()), mine.data());
  };
  std::vector<std::thread> ts;
  // Ids start at 1, so memory that is still zero cannot pass for a thread's own pattern.
  for (int i = 1; i <= Threads; i++) ts.emplace_back(body, i);
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(sp.inUse, 0);
  EXPECT_EQ(sp.nAllocs, sp.nFrees);
  EXPECT_EQ(sp.total % sp.spChunkSize, 0);
}

}  // namespace
