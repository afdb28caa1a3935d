/*
 * Checks the module's global blocking mutexes: the class and rank they carry, who holds them, and
 * the order in which they may be taken. One table of name, address and class drives the first two
 * tests, so the same checks run on the loaded module and again after it was terminated and started
 * once more. The later tests find three of the mutexes in the symbol table, take five in an
 * accepted order, and then break the order in child processes that must die with a report. A test
 * that leaves a mutex held would disturb the ones after it, so the counts are checked back to
 * zero.
 */
#include "kernext/vfsLock.h"

#include <cstring>
#include <vector>

#include "kernext/InProcessModule.h"
#include "kernext/SegmentHold.h"
#include "kernext/kxGlobals.h"
#include "kernext/vlexModule.h"
#include "kernext/vlexMount.h"

using namespace kext;

namespace {

struct Global {
  const char* name;
  cxiBlockingMutex_t* mutex;
  int lockClass;
};

// Gives the mutexes by address, so a test sees their present state; the name serves only to label
// a failure.
std::vector<Global> globals() {
  return {{"nfs", &vorle_nfs_lock, 7},          {"mounts", &vorle_mounts_lock, 8},
          {"segment", &SegmentLock, 9},         {"shared memory", &SharedMemoryLock, 12},
          {"mmap", &MmapLockWord, 14},          {"record list", &VinfoListLock, 20}};
}

TEST_F(InProcessModule, EveryGlobalMutexHasItsClassAndIsTakenAndGivenBack) {
  for (const Global& g : globals()) {
    SCOPED_TRACE(g.name);
    EXPECT_EQ(g.mutex->lockClass, g.lockClass);
    // The order reports further down compare ranks, such as 20 for mounts_lock against 60 for
    // SegmentLock, so a mutex left at rank 0 fails here.
    EXPECT_NE(g.mutex->rank, 0);
    cxiBlockingMutexAcquire(g.mutex);
    EXPECT_TRUE(cxiBlockingMutexHeldByCaller(g.mutex));
    cxiBlockingMutexRelease(g.mutex);
    EXPECT_FALSE(cxiBlockingMutexHeldByCaller(g.mutex));
  }
  // The wrappers must reach the very mutexes of the table, which is seen by asking the mutex
  // itself.
  vlex_nfs_lock();
  EXPECT_TRUE(cxiBlockingMutexHeldByCaller(&vorle_nfs_lock));
  vlex_nfs_unlock();
  vlex_mounts_lock();
  EXPECT_TRUE(cxiBlockingMutexHeldByCaller(&vorle_mounts_lock));
  vlex_mounts_unlock();
  EXPECT_EQ(cxiBlockingMutexesHeld(), 0);
}

TEST_F(InProcessModule, ModuleReloadMakesTheMutexesAgain) {
  // Command 2 terminates the module and command 1 starts it. The start has to succeed, since the
  // fixture unloads the module afterwards.
  ASSERT_EQ(vlex(2), E_OK);
  ASSERT_EQ(vlex(1), E_OK);
  for (const Global& g : globals()) {
    SCOPED_TRACE(g.name);
    EXPECT_EQ(g.mutex->lockClass, g.lockClass);
    cxiBlockingMutexAcquire(g.mutex);
    cxiBlockingMutexRelease(g.mutex);
  }
}

TEST_F(InProcessModule, SymbolTableNamesTheThreeLocks) {
  struct Want {
    const char* name;
    void* address;
  } wants[] = {{"mounts_lock", &vorle_mounts_lock}, {"SegmentLock", &SegmentLock},
               {"nfs_lock", &vorle_nfs_lock}};
  for (const Want& w : wants) {
    SCOPED_TRACE(w.name);
    bool found = false;
    for (int i = 0; i < Symbol_table.count; i++)
      if (strncmp(Symbol_table.entries[i].name, w.name, sizeof Symbol_table.entries[i].name) == 0) {
        EXPECT_EQ(Symbol_table.entries[i].address, w.address);
        found = true;
      }
    // Without this a missing name would pass unnoticed, because the address is compared only on a
    // match.
    EXPECT_TRUE(found);
  }
}

TEST_F(InProcessModule, TheOrderedChainIsTakenWithoutComplaint) {
  vlex_mounts_lock();
  vlex_nfs_lock();
  cxiBlockingMutexAcquire(&SegmentLock);
  cxiBlockingMutexAcquire(&SharedMemoryLock);
  cxiBlockingMutexAcquire(&MmapLockWord);
#ifndef NDEBUG
  // The count of five is expected in debug builds only, while the zero at the end must hold in
  // both kinds of build.
  EXPECT_EQ(cxiBlockingMutexesHeld(), 5);
#endif
  // Given back out of order: the others stay counted.
  cxiBlockingMutexRelease(&SegmentLock);
  cxiBlockingMutexRelease(&MmapLockWord);
  cxiBlockingMutexRelease(&SharedMemoryLock);
  vlex_nfs_unlock();
  vlex_mounts_unlock();
  EXPECT_EQ(cxiBlockingMutexesHeld(), 0);
}

TEST_F(InProcessModule, OneTakenAgainstTheOrderStopsTheProcess) {
#ifdef NDEBUG
  GTEST_SKIP() << "the order is checked in debug builds only";
#endif
  // In this style the child runs the test program afresh up to the death statement instead of
  // going on from a bare fork, which matters once the process has other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    void (*take)();
    // A regular expression matched against the child's stderr. The dots around "rank 20" match any
    // one character, so the punctuation there is left open.
    const char* report;
  } cases[] = {
      {"the mounts under the segment",
       [] {
         cxiBlockingMutexAcquire(&SegmentLock);
         vlex_mounts_lock();
       },
       "\"mounts_lock\" .rank 20. taken while holding \"SegmentLock\" .rank 60."},
      {"the segment under the shared-memory regions",
       [] {
         cxiBlockingMutexAcquire(&SharedMemoryLock);
         cxiBlockingMutexAcquire(&SegmentLock);
       },
       "\"SegmentLock\" .rank 60. taken while holding \"SharedMemoryLock\""},
      {"the record list under the NFS lock",
       [] {
         vlex_nfs_lock();
         cxiBlockingMutexAcquire(&VinfoListLock);
       },
       "\"VinfoListLock\" .rank 5. taken while holding \"nfs_lock\""},
      {"a release by a thread that holds nothing",
       [] { cxiBlockingMutexRelease(&MmapLockWord); },
       "\"MmapLockWord\" released by a thread that does not hold it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The statement runs in a child process, so the mutexes it takes are not held here when the
    // next case starts.
    EXPECT_DEATH(c.take(), c.report);
  }
}

}  // namespace
