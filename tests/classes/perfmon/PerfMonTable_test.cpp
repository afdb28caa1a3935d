/*
 * Checks two independent chains of counter tables that live in a shared memory pool. The first
 * table built becomes its chain's origin; adding a counter takes the slot at the head of the free
 * list, copies the name into the pool and chains another table when the 64 slots are used up.
 * Deleting returns the name and puts the slot back at the head. Chain state is static, so the
 * fixture resets it around each test. PerfMonTable fails an add outright when the pool is full,
 * while MBPerfMonTable falls back to a fixed name and counts the failure.
 */
#include "classes/perfmon/PerfMonTable.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "classes/basic/DumpOutput.h"
#include "pagemgr/MappedRange.h"

namespace {

constexpr int Slice = ContigStoragePoolAllocator::SliceSize;

perfMonValue i64(int64_t v) {
  perfMonValue x{};
  x.int64Val = v;
  return x;
}
perfMonValue i32(int32_t v) {
  perfMonValue x{};
  x.int32Val = v;
  return x;
}
perfMonValue dbl(double v) {
  perfMonValue x{};
  x.doubleVal = v;
  return x;
}

std::string displayed() {
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  setThreadDumpStream(out);
  PerfMonTable::display();
  setThreadDumpStream(nullptr);
  fclose(out);
  std::string s(buf, len);
  free(buf);
  return s;
}

// Takes everything the pool has left in pieces of these sizes, largest first.
void exhaust(StoragePool& p, std::vector<int> sizes) {
  // Each size is asked for until it is refused, so the closing 1 takes even the smallest pieces.
  // The blocks are not handed back; their memory goes with the fixture's pool.
  for (int n : sizes)
    while (p.shAlloc(n, mdShort, muGeneral) != nullptr) {
    }
}

template <class T>
T* newChain() {
  // The table is built in place in pool memory and is never deleted by the tests; forgetChain only
  // drops the pointers to it.
  void* mem = sharedAlloc(sizeof(T), mdLong, muGeneral);
  return mem == nullptr ? nullptr : new (mem) T(1);
}

// Both chains over a shared pool of the test's own memory.
class PerfMonTest : public testing::Test {
 protected:
  // The pool and the anchor must be in place before a test builds a table, because the first one
  // is allocated from the pool and published through the anchor.
  void SetUp() override {
    registerStoragePool(&mp.pool);
    PerfMonTable::anchorP = &anchor;
    PerfMonTable::forgetChain();
    MBPerfMonTable::forgetChain();
    MBPerfMonTable::numFails = 0;
  }
  // The chains are forgotten while the pool still exists, so that no static pointer is left into
  // memory that goes away with mp.
  void TearDown() override {
    PerfMonTable::forgetChain();
    MBPerfMonTable::forgetChain();
    PerfMonTable::anchorP = nullptr;
    unregisterStoragePool(SharedPoolId);
  }

  MappedPool mp{SharedPoolId, 4 * Slice, Slice};
  PerfMonTable::Anchor anchor{nullptr, -1};
};

TEST_F(PerfMonTest, FirstTableIsPublishedAsTheOrigin) {
  PerfMonTable* t = newChain<PerfMonTable>();
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(mp.range.contains(t, sizeof *t));
  EXPECT_EQ(PerfMonTable::tblOriginP, t);
  EXPECT_EQ(anchor.tblOriginP, t);
  EXPECT_EQ(anchor.version, 1);
  EXPECT_EQ(t->freeHeadP, &t->entries[0]);
  for (const PerfMonEntry& e : t->entries) EXPECT_EQ(e.useCount(), 0u);
  EXPECT_EQ(t->nextTableP, nullptr);
}

TEST_F(PerfMonTest, SixtyFifthCounterChainsASecondTableAndFreedSlotsComeFirst) {
  PerfMonTable* t = newChain<PerfMonTable>();
  std::vector<PerfMonEntry*> es;
  // Counters 0 to 63 fill the first table, and number 64 has to go to a new one.
  for (int i = 0; i < 65; i++) {
    std::string name = "ctr" + std::to_string(i);
    es.push_back(PerfMonTable::addPerfMonItem(name.c_str(), perfMonInt32, i32(i)));
    ASSERT_NE(es.back(), nullptr);
  }
  EXPECT_EQ(es[0], &t->entries[0]);
  EXPECT_EQ(es[63], &t->entries[63]);
  PerfMonTable* second = t->nextTableP;
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(mp.range.contains(second, sizeof *second));
  EXPECT_EQ(es[64], &second->entries[0]);
  EXPECT_EQ(PerfMonTable::tblOriginP, t);

  // The freed slot goes ahead of the second table's free entries, so it is reused first; the add
  // after that continues at entry 1 of the second table.
  PerfMonTable::deletePerfMonItem(es[17]);
  PerfMonEntry* again = PerfMonTable::addPerfMonItem("reborn", perfMonInt32, i32(1));
  EXPECT_EQ(again, es[17]);
  EXPECT_STREQ(again->name, "reborn");
  EXPECT_EQ(PerfMonTable::addPerfMonItem("next", perfMonInt32, i32(1)), &second->entries[1]);
}

TEST_F(PerfMonTest, ReusedSlotShowsItsVersion) {
  newChain<PerfMonTable>();
  PerfMonEntry* a = PerfMonTable::addPerfMonItem("BytesRead", perfMonInt64, i64((5LL << 32) + 7));
  PerfMonEntry* b = PerfMonTable::addPerfMonItem("pmonReads", perfMonInt32, i32(-3));
  PerfMonTable::addPerfMonItem("ratio", perfMonDouble, dbl(1.5));
  ASSERT_NE(a, nullptr);
  PerfMonTable::deletePerfMonItem(b);
  // The use count rises on each add and each delete, so it is odd while the slot is in use: 1
  // after the first add, 2 after the delete, 3 when reused.
  EXPECT_EQ(b->useCount(), 2u);
  PerfMonEntry* b2 = PerfMonTable::addPerfMonItem("pmonWrites", perfMonInt32, i32(42));
  ASSERT_EQ(b2, b);
  EXPECT_EQ(b2->useCount(), 3u);
  EXPECT_EQ(b2->type(), perfMonInt32);
  // The 64-bit value prints as its high and low words, 5 and 7. A slot's version is the number of
  // earlier uses: 0 for count 1, 1 for count 3. The table version went to 1 with the first table
  // and up by one for each of four adds and one delete, giving 6.
  EXPECT_EQ(displayed(),
            "\nPerfMonTable:\n"
            " Version: 6\n"
            "\n  New Table\n"
            "    slot 0: Int64 5:000000007 Version 0 Name BytesRead\n"
            "    slot 1: Int32 42 Version 1 Name pmonWrites\n"
            "    slot 2: Double 1.500000 Version 0 Name ratio\n");
  EXPECT_EQ(anchor.version, 6);
}

TEST_F(PerfMonTest, NamesLiveInTheSharedPoolAndGoBackToIt) {
  newChain<PerfMonTable>();
  // Measured after the table is built, so that only the name's block makes the difference.
  int before = mp.pool.bytesInUse;
  char name[] = "counter name";
  PerfMonEntry* e = PerfMonTable::addPerfMonItem(name, perfMonInt32, i32(0));
  ASSERT_NE(e, nullptr);
  EXPECT_NE(e->name, name);
  EXPECT_TRUE(mp.range.contains(e->name, sizeof name));
  EXPECT_GT(mp.pool.bytesInUse, before);
  PerfMonTable::deletePerfMonItem(e);
  EXPECT_EQ(mp.pool.bytesInUse, before);
  PerfMonTable::deletePerfMonItem(nullptr);
}

TEST_F(PerfMonTest, FailedAddLeavesThePublishedChainAsItWas) {
  PerfMonTable* t = newChain<PerfMonTable>();
  for (int i = 0; i < 64; i++) PerfMonTable::addPerfMonItem("x", perfMonInt32, i32(i));
  // Room for a name, none for a second table.
  void* room = mp.pool.shAlloc(100, mdShort, muGeneral);
  // Filling the pool around the held block and then freeing that block leaves a gap which a short
  // name fits and a table does not.
  exhaust(mp.pool, {2000, 1000, 1});
  mp.pool.shFree(room, muGeneral);
  int version = anchor.version;
  int inUse = mp.pool.bytesInUse;
  EXPECT_EQ(PerfMonTable::addPerfMonItem("y", perfMonInt32, i32(0)), nullptr);
  EXPECT_EQ(t->nextTableP, nullptr);
  EXPECT_EQ(anchor.version, version);
  // Equal usage shows that the failed add kept nothing it had obtained.
  EXPECT_EQ(mp.pool.bytesInUse, inUse);
  // No room for the name either.
  PerfMonTable::deletePerfMonItem(&t->entries[5]);
  // The delete raised the version and gave back a name, so the version is read again and the pool
  // filled once more.
  version = anchor.version;
  exhaust(mp.pool, {1000, 100, 1});
  EXPECT_EQ(PerfMonTable::addPerfMonItem("z", perfMonInt32, i32(0)), nullptr);
  // The slot must still head the free list, or a failed add would lose it.
  EXPECT_EQ(t->freeHeadP, &t->entries[5]);
  EXPECT_EQ(anchor.version, version);
}

TEST_F(PerfMonTest, FileSystemCountersFallBackToTheDefaultName) {
  MBPerfMonTable* t = newChain<MBPerfMonTable>();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(MBPerfMonTable::tblOriginP, t);
  EXPECT_EQ(PerfMonTable::tblOriginP, nullptr);  // the chains are independent
  exhaust(mp.pool, {1000, 100, 1});
  MBPerfMonEntry* e = MBPerfMonTable::addPerfMonItem("BytesCache", perfMonInt64, i64(0));
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->name, "default mbperf mon name");
  EXPECT_EQ(MBPerfMonTable::numFails, 1);
  // The default name is not the pool's to take back.
  int frees = mp.pool.stats.nFrees;
  MBPerfMonTable::deletePerfMonItem(e);
  EXPECT_EQ(mp.pool.stats.nFrees, frees);
  EXPECT_EQ(t->freeHeadP, e);

  // A full chain with no room for another table: none, counted.
  for (int i = 0; i < 64; i++) ASSERT_NE(MBPerfMonTable::addPerfMonItem("f", perfMonInt32, i32(i)), nullptr);
  EXPECT_EQ(MBPerfMonTable::addPerfMonItem("g", perfMonInt32, i32(0)), nullptr);
  // One failure from BytesCache, one for each of the 64 names and one for the table that could not
  // be had: 66.
  EXPECT_EQ(MBPerfMonTable::numFails, 66);
}

TEST_F(PerfMonTest, DefaultEntriesServeMissingCounters) {
  struct Case {
    MBPerfMonEntry* e;
    perfMonType type;
  } cases[] = {{&Int64MBPerfMonItem::defaultEntry, perfMonInt64},
               {&Int32MBPerfMonItem::defaultEntry, perfMonInt32},
               {&DblMBPerfMonItem::defaultEntry, perfMonDouble}};
  newChain<MBPerfMonTable>();
  for (const Case& c : cases) {
    EXPECT_STREQ(c.e->name, "default entry name");
    EXPECT_EQ(c.e->type(), c.type);
    EXPECT_EQ(c.e->value.int64Val, 0);
    // The default entries are static, so their counts carry over from earlier use and are compared
    // with the values before the delete.
    uint32_t count = c.e->useCount();
    int version = MBPerfMonTable::version;
    // Deleting one belongs to no table: only the counts move.
    MBPerfMonTable::deletePerfMonItem(c.e);
    EXPECT_EQ(c.e->useCount(), count + 1);
    EXPECT_EQ(MBPerfMonTable::version, version + 1);
    EXPECT_STREQ(c.e->name, "default entry name");
  }
}

TEST_F(PerfMonTest, WithoutASharedPoolNothingIsAdded) {
  unregisterStoragePool(SharedPoolId);
  EXPECT_EQ(PerfMonTable::addPerfMonItem("a", perfMonInt32, i32(0)), nullptr);
  EXPECT_EQ(MBPerfMonTable::addPerfMonItem("a", perfMonInt32, i32(0)), nullptr);
  EXPECT_EQ(MBPerfMonTable::numFails, 1);
  EXPECT_EQ(PerfMonTable::tblOriginP, nullptr);
}

}  // namespace
