// The file allocator's outcomes: copies placed, kept or freed by the file's
// strictness, a configuration change between copies, a failed disk closed,
// copies on unreadable disks checked and replaced, a panicked file system,
// and its dump.

#include <cstdio>
#include <string>

#include "classes/basic/DumpOutput.h"
#include "tests/fs/PlacementWorld.h"

namespace placementtest {
namespace {

using FileAllocatorTest = PlacementWorld;

// Every draw 0 and groups A (0, 1) and B (2, 3): the first block's copies go
// to disks 2 and 1.
TEST_F(FileAllocatorTest, TwoCopiesInTwoGroups) {
  makeDisks({1, 1, 2, 2});
  FileAllocator* fa = allocator(StripeRoundRobin);
  fsDiskAddr da;
  long long hint = 0;
  ASSERT_EQ(fa->alloc(2, 32, 2, &da, &hint), E_OK);
  ASSERT_EQ(da.nReplicas, 2);
  EXPECT_EQ(diskOf(da.addrs[0]), 2);
  EXPECT_EQ(diskOf(da.addrs[1]), 1);
  EXPECT_EQ(da.nSubblocks, 32);
  EXPECT_TRUE(map_->freed.empty());
}

TEST_F(FileAllocatorTest, ConfigurationChangeBetweenCopiesPlacesTheBlockAgain) {
  makeDisks({1, 1, 2, 2});
  FileAllocator* fa = allocator(StripeRoundRobin);
  int calls = 0;
  map_->beforeAlloc = [&] {
    if (++calls == 2) changeConfig();
  };
  fsDiskAddr da;
  long long hint = 0;
  ASSERT_EQ(fa->alloc(2, 32, 2, &da, &hint), E_OK);
  EXPECT_EQ(da.nReplicas, 2);
  // Both copies of the first attempt were freed, the allocator reset to the
  // new configuration, and the block placed from the start.
  EXPECT_EQ(map_->freed.size(), 2u);
  EXPECT_EQ(fa->nChanges, desc_->diskConfigVersion);
  EXPECT_EQ(map_->calls, 4);
}

// One group: the second copy has no disk of its own and the map, asked to
// choose, has no space: as many copies as the groups allow (219). Two
// groups with the second copy's disk full: fewer than they allow (220).
TEST_F(FileAllocatorTest, SecondCopyWithoutSpaceByStrictness) {
  struct Row {
    std::vector<int> groups;
    int fullDisk;
    int strict;
    Errno rc;
    bool kept;
  } rows[] = {
      {{1, 1}, 0, 0, E_REPL_FG_LIMIT, true},     {{1, 1}, 0, 1, E_REPL_FG_LIMIT, false},
      {{1, 1}, 0, 2, E_REPL_FG_LIMIT, false},    {{1, 1, 2, 2}, 1, 0, E_REPL_NO_SPACE, true},
      {{1, 1, 2, 2}, 1, 1, E_REPL_NO_SPACE, false}, {{1, 1, 2, 2}, 1, 2, E_REPL_NO_SPACE, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.groups.size() << " disks strict " << r.strict);
    owned_.clear();
    desc_.reset(new StripeGroupDesc);
    makeDisks(r.groups);
    map_->failures[r.fullDisk] = {E_NOSPC};
    FileAllocator* fa = allocator(StripeRoundRobin);
    fsDiskAddr da;
    long long hint = 0;
    EXPECT_EQ(fa->alloc(2, 32, r.strict, &da, &hint), r.rc);
    EXPECT_EQ(da.nReplicas, r.kept ? 1 : 0);
    EXPECT_EQ(map_->freed.size(), r.kept ? 0u : 1u);
  }
}

TEST_F(FileAllocatorTest, FailedDiskIsClosedInMapAndMethod) {
  makeDisks({1, 1, 2, 2});
  FileAllocator* fa = allocator(StripeRoundRobin);
  map_->failures[2] = {E_NOSPC};
  fsDiskAddr da;
  long long hint = 0;
  EXPECT_EQ(fa->alloc(1, 32, 0, &da, &hint), E_NOSPC);
  EXPECT_EQ(da.nReplicas, 0);
  EXPECT_FALSE(map_->open.testBit(2));
  auto* rr = static_cast<RoundRobinStripeMethod*>(fa->stripeMethod);
  EXPECT_FALSE(rr->allocCycleBitmapP->testBit(2));
  for (int b = 0; b < 6; b++) {
    ASSERT_EQ(fa->alloc(1, 32, 0, &da, &hint), E_OK);
    EXPECT_NE(diskOf(da.addrs[0]), 2);
  }
}

TEST_F(FileAllocatorTest, FirstCopyFailingUnderStrictness2Is221) {
  makeDisks({1, 1, 2, 2});
  FileAllocator* fa = allocator(StripeRoundRobin);
  map_->failures[2] = {E_ALLOC_TOO_HARD};
  fsDiskAddr da;
  long long hint = 0;
  EXPECT_EQ(fa->alloc(2, 32, 2, &da, &hint), E_ALLOC_FIRST_FAILED);
  EXPECT_EQ(da.nReplicas, 0);
}

// Disk 2 is in use but unreadable: the copy placed there is checked. Under
// strictness 2 the block is given up (222); otherwise it is replaced by a
// copy on a readable disk (222, kept), or, with no readable disk left, the
// block is freed (218).
TEST_F(FileAllocatorTest, CopiesOnAnUnreadableDisk) {
  struct Row {
    int strict;
    bool othersUnreadable;
    Errno rc;
    int keptOn;  // -1: freed
  } rows[] = {
      {2, false, E_REPL_UNAVAIL, -1},
      {1, false, E_REPL_UNAVAIL, 0},
      {0, false, E_REPL_UNAVAIL, 0},
      {0, true, E_TOO_MANY_UNAVAIL, -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "strict " << r.strict);
    owned_.clear();
    desc_.reset(new StripeGroupDesc);
    makeDisks({1, 1, 2, 2});
    desc_->diskDataPP[2]->availability = AvailUnavailable;
    if (r.othersUnreadable)
      for (int d : {0, 1, 3}) desc_->diskDataPP[d]->availability = AvailUnavailable;
    FileAllocator* fa = allocator(StripeRoundRobin);
    fsDiskAddr da;
    long long hint = 0;
    EXPECT_EQ(fa->alloc(1, 32, r.strict, &da, &hint), r.rc);
    if (r.keptOn < 0) {
      EXPECT_EQ(da.nReplicas, 0);
    } else {
      ASSERT_EQ(da.nReplicas, 1);
      EXPECT_EQ(diskOf(da.addrs[0]), r.keptOn);
    }
    // The copy on disk 2 is freed either way.
    ASSERT_FALSE(map_->freed.empty());
    EXPECT_EQ(diskOf(map_->freed[0]), 2);
  }
}

TEST_F(FileAllocatorTest, ReallocWithAnotherCopyCountIsAnAlloc) {
  makeDisks({1, 1, 2, 2});
  FileAllocator* fa = allocator(StripeRoundRobin);
  fsDiskAddr old;
  old.append(DiskAddr96::make(4, 9999));
  old.nSubblocks = 16;
  fsDiskAddr da;
  long long hint = 0;
  ASSERT_EQ(fa->realloc(old, 2, 2, 1, &da, &hint), E_OK);
  ASSERT_EQ(da.nReplicas, 2);
  EXPECT_EQ(da.nSubblocks, 16);
  EXPECT_EQ(diskOf(da.addrs[0]), 2);
  EXPECT_EQ(diskOf(da.addrs[1]), 1);
  EXPECT_EQ(fa->stripeMethod->restripeData, nullptr);
}

TEST_F(FileAllocatorTest, ReallocKeepsACopyThatStays) {
  makeDisks({1, 1, 2, 2});
  map_->cap = {1000, 1000, 1000, 1000};
  map_->free = {500, 500, 500, 500};
  FileAllocator* fa = allocator(StripeRoundRobin);
  fsDiskAddr old;
  old.append(DiskAddr96::make(1, 100));
  old.append(DiskAddr96::make(3, 200));
  old.nSubblocks = 32;
  fsDiskAddr da;
  long long hint = 0;
  // Balanced disks: the first copy stays; the second, of the same block,
  // follows the rotation outside the first copy's group.
  ASSERT_EQ(fa->realloc(old, 2, 2, 1, &da, &hint), E_OK);
  ASSERT_EQ(da.nReplicas, 2);
  EXPECT_EQ(da.addrs[0], old.addrs[0]);
  EXPECT_EQ(fa->sg.failureGroupOf(diskOf(da.addrs[1])), 1);
  EXPECT_TRUE(map_->freed.empty());
  EXPECT_EQ(counts_.restripeCreates, 1);
  fa->clean();
  EXPECT_EQ(fa->stripeMethod->restripeData, nullptr);
  EXPECT_EQ(counts_.restripeDeletes, 1);
}

TEST_F(FileAllocatorTest, PanickedFileSystemFailsEveryCopyWith666) {
  makeDisks({1, 1, 2, 2});
  FileAllocator* fa = allocator(StripeRoundRobin);
  Errno first = E_OK;
  panic_.markPanicked(E_PANIC, &first);
  fsDiskAddr da;
  long long hint = 0;
  for (int strict : {0, 1, 2}) {
    EXPECT_EQ(fa->alloc(2, 32, strict, &da, &hint), E_PANIC);
    EXPECT_EQ(da.nReplicas, 0);
  }
  EXPECT_EQ(map_->calls, 0);
}

TEST_F(FileAllocatorTest, RestrictedAllocatorUsesTheMapsRestrictedSlot) {
  makeDisks({1, 2, 3});
  FileAllocator* fa = allocator(StripeRestricted, 0, 2);
  fsDiskAddr da;
  long long hint = 0;
  for (int b = 0; b < 3; b++) {
    ASSERT_EQ(fa->alloc(1, 8, 2, &da, &hint), E_OK);
    EXPECT_EQ(diskOf(da.addrs[0]), 2);
  }
  EXPECT_EQ(map_->restrictedCalls, 3);
}

TEST_F(FileAllocatorTest, DumpPrintsTheAllocator) {
  makeDisks({1, 2});
  FileAllocator* fa = allocator(StripeRoundRobin, 0);
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  setThreadDumpStream(f);
  fa->dump();
  setThreadDumpStream(nullptr);
  fflush(f);
  rewind(f);
  std::string text;
  char buf[512];
  while (fgets(buf, sizeof buf, f) != nullptr) text += buf;
  fclose(f);
  EXPECT_NE(text.find("  Dump of metadata FileAllocator at 0x"), std::string::npos) << text;
  EXPECT_NE(text.find("    disks 2 Status 1 dataVersion 1 used 0 of 507\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  RoundRobin fileAllocator:\n"), std::string::npos) << text;
  EXPECT_NE(text.find("    diskEffortP = NULL\n"), std::string::npos) << text;
  EXPECT_NE(text.find("    disk 1 size 128 minFreeRequired[0..2] = NULL NULL NULL\n"), std::string::npos)
      << text;
}

}  // namespace
}  // namespace placementtest
