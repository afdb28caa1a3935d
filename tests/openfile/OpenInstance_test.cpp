// Open instances of a file in the process: the hold and hide protocol with
// threads, the counts of attach and close (the node's open files counted
// once, by the last close), a refused kernel record that leaves every count
// as it was, and the recycling of an instance that keeps a kernel record;
// a low-level file's record-address cache entries filled under a reader's
// update cookie, and its readers held off by a wanted update.

#include <gtest/gtest.h>

#include <thread>

#include "inode/LLOpenFile.h"
#include "openfile/FileHashTab.h"
#include "openfile/OpenInstance.h"
#include "tests/openfile/FileWorld.h"

namespace {

// Until pred holds, yielding; the threads it waits for make progress.
template <typename P>
void waitFor(P pred) {
  while (!pred()) std::this_thread::yield();
}

TEST(OpenInstanceHold, HidingAnUnheldInstanceTakesOneSwap) {
  OpenInstance oi;
  EXPECT_EQ(oi.holdWord(), 1u);
  EXPECT_EQ(oi.hideAndWaitUntilIdle(), E_OK);
  EXPECT_EQ(oi.holdWord(), OIHiddenIdle);
  // Hidden again: nothing to do.
  EXPECT_EQ(oi.hideAndWaitUntilIdle(), E_OK);
  EXPECT_EQ(oi.holdInst(), E_INVAL);
  EXPECT_EQ(oi.holdWord(), OIHiddenIdle);
}

TEST(OpenInstanceHold, TheHiderWaitsForBothUsersWhoStillRelease) {
  OpenInstance oi;
  ASSERT_EQ(oi.holdInst(), E_OK);
  ASSERT_EQ(oi.holdInst(), E_OK);
  EXPECT_EQ(oi.holdWord(), 3u);
  std::atomic<bool> done{false};
  std::thread hider([&] {
    EXPECT_EQ(oi.hideAndWaitUntilIdle(), E_OK);
    done = true;
  });
  waitFor([&] { return oi.holdWord() == (OIHiddenBit | 3u); });
  // No new user; the two present ones release.
  EXPECT_EQ(oi.holdInst(), E_INVAL);
  oi.releaseInst();
  EXPECT_EQ(oi.holdWord(), OIHiddenBit | 2u);
  EXPECT_FALSE(done.load());
  {
    ThMutexHolder h(&oi.mutex);
    oi.releaseInstM();
  }
  hider.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(oi.holdWord(), OIHiddenIdle);
}

// Many users holding and releasing while one hides: the hider returns once
// all are gone, and no user got in after the hidden bit was set.
TEST(OpenInstanceHold, UsersRacingAHiderNeverHoldAHiddenInstance) {
  OpenInstance oi;
  std::atomic<bool> hidden{false};
  std::atomic<int> lateHolds{0};
  std::vector<std::thread> users;
  for (int t = 0; t < 4; t++)
    users.emplace_back([&] {
      for (int i = 0; i < 2000; i++) {
        const bool wasHidden = hidden.load();
        if (oi.holdInst() == E_OK) {
          if (wasHidden) lateHolds++;
          oi.releaseInst();
        }
      }
    });
  std::thread hider([&] {
    EXPECT_EQ(oi.hideAndWaitUntilIdle(), E_OK);
    hidden = true;
  });
  hider.join();
  for (auto& u : users) u.join();
  EXPECT_EQ(lateHolds.load(), 0);
  EXPECT_EQ(oi.holdWord(), OIHiddenIdle);
}

class OpenInstances : public fileworld::FileWorld {
 protected:
  void SetUp() override {
    FileWorld::SetUp();
    static uint32_t inode = 300;
    ASSERT_EQ(openFileHold(sg, inode++, &f), E_OK);
    f->objMutex.release();
    savedAlloc = oiAllocVinfo;
    oiAllocVinfo = [](OpenInstance*) { return Errno(E_OK); };
  }
  void TearDown() override {
    oiAllocVinfo = savedAlloc;
    f->objMutex.acquire();
    f->cacheObjReleM();
    FileWorld::TearDown();
  }
  struct Counts {
    int32_t inst, open;
    int64_t mem;
    bool operator==(const Counts&) const = default;
  };
  Counts counts() {
    ThMutexHolder h(&globalFS->mutex);
    return {f->openInstCount, globalFS->nOpenFiles, int64_t(globalFS->openFileMemUsed)};
  }
  OpenFile* f = nullptr;
  Errno (*savedAlloc)(OpenInstance*) = nullptr;
};

TEST_F(OpenInstances, TheNodeCountsAFileOpenFromItsFirstInstanceToItsLastClose) {
  const Counts before = counts();
  OpenInstance* a = nullptr;
  OpenInstance* b = nullptr;
  ASSERT_EQ(NewOpenInstance(&a, f, 77), E_OK);
  ASSERT_EQ(NewOpenInstance(&b, f, 5), E_OK);
  EXPECT_EQ(f->lastAllocLsn, 77);
  EXPECT_EQ(f->firstoiP, b);
  EXPECT_EQ(b->nextoiP, a);
  EXPECT_EQ(a->ofP, f);
  const Counts two = counts();
  EXPECT_EQ(two.inst, before.inst + 2);
  EXPECT_EQ(two.open, before.open + 1);
  EXPECT_EQ(two.mem, before.mem + perFileSize(sg));

  EXPECT_EQ(b->deleteOpenInstance(), E_OK);
  const Counts one = counts();
  EXPECT_EQ(one.inst, before.inst + 1);
  EXPECT_EQ(one.open, before.open + 1);
  EXPECT_EQ(f->firstoiP, a);

  // The last close: the file's open ends in releaseOpenFile, counted once.
  EXPECT_EQ(a->deleteOpenInstance(), E_OK);
  EXPECT_EQ(counts(), before);
  EXPECT_EQ(f->firstoiP, nullptr);
}

TEST_F(OpenInstances, ARefusedKernelRecordLeavesEveryCountAsItWas) {
  OpenInstance* held = nullptr;
  ASSERT_EQ(NewOpenInstance(&held, f, 0), E_OK);
  struct Case {
    const char* what;
    bool fileOpen;  // another instance holds the file open
  };
  for (const Case& c : {Case{"first open", false}, Case{"second open", true}}) {
    SCOPED_TRACE(c.what);
    if (!c.fileOpen) {
      ASSERT_EQ(held->deleteOpenInstance(), E_OK);
    }
    const Counts before = counts();
    OpenInstance* const listBefore = f->firstoiP;
    oiAllocVinfo = [](OpenInstance*) { return Errno(E_NOMEM); };
    OpenInstance* oi = nullptr;
    EXPECT_EQ(NewOpenInstance(&oi, f, 0), E_NOMEM);
    EXPECT_EQ(oi, nullptr);
    EXPECT_EQ(counts(), before);
    EXPECT_EQ(f->firstoiP, listBefore);
    oiAllocVinfo = [](OpenInstance*) { return Errno(E_OK); };
    if (!c.fileOpen) {
      ASSERT_EQ(NewOpenInstance(&held, f, 0), E_OK);
    }
  }
  EXPECT_EQ(held->deleteOpenInstance(), E_OK);
}

TEST_F(OpenInstances, AnInstanceWithAKernelRecordIsRecycledAndStartsAfresh) {
  static uint8_t record;  // stands for the kernel side's record
  oiAllocVinfo = [](OpenInstance* oi) {
    oi->vinfoP = reinterpret_cast<VLEXVInfo*>(&record);
    return Errno(E_OK);
  };
  OpenInstance* oi = nullptr;
  ASSERT_EQ(NewOpenInstance(&oi, f, 0), E_OK);
  oi->flags = OIHasWritten | OIIsNFS | 0x40;
  oi->prefetch.direction = AccessForward;
  oi->nPrefetchedBuffers = 3;
  oi->shareCounts[2] = 1;
  oi->oplkMode = 2;
  ASSERT_EQ(oi->holdInst(), E_OK);
  oi->releaseInst();
  ASSERT_EQ(oi->hideAndWaitUntilIdle(), E_OK);
  OpenInstance* const freeBefore = globalFS->freeInstanceList;
  ASSERT_EQ(oi->deleteOpenInstance(), E_OK);
  EXPECT_EQ(globalFS->freeInstanceList, oi);
  EXPECT_EQ(oi->nextoiP, freeBefore);

  // The next open takes it from the list without a new record.
  oiAllocVinfo = [](OpenInstance*) { return Errno(E_NOMEM); };
  OpenInstance* again = nullptr;
  ASSERT_EQ(NewOpenInstance(&again, f, 0), E_OK);
  EXPECT_EQ(again, oi);
  EXPECT_EQ(globalFS->freeInstanceList, freeBefore);
  EXPECT_EQ(again->holdWord(), 1u);
  EXPECT_EQ(again->flags, 0x40);
  EXPECT_EQ(again->prefetch.direction, AccessNone);
  EXPECT_EQ(again->nPrefetchedBuffers, 0);
  EXPECT_EQ(again->shareCounts[2], 0);
  EXPECT_EQ(again->oplkMode, 0);
  EXPECT_EQ(again->targetMaxVersionNumber, -1);
  EXPECT_EQ(again->userSetBuffering, -1);
  EXPECT_EQ(again->vinfoP, reinterpret_cast<VLEXVInfo*>(&record));

  // Without a record it is freed: the free list stays as it was.
  again->vinfoP = nullptr;
  ASSERT_EQ(again->deleteOpenInstance(), E_OK);
  EXPECT_EQ(globalFS->freeInstanceList, freeBefore);
}

// A record address looked up under an update cookie: cached unless block
// addresses moved since, marked when an out-of-band update came after it.
TEST_F(OpenInstances, ARecordAddressFoundUnderAStaleVersionIsNotCached) {
  Errno err = E_OK;
  LLOpenFile* llf = new LLOpenFile(sg, nullptr, &err);
  ASSERT_NE(llf, nullptr);
  ASSERT_EQ(err, E_OK);
  llf->recordsPerBlock = 4;
  const int ss = llf->sgDescP->sectorSize;
  RepDiskAddr da;
  da.append(DiskAddr96::make(1, 800));
  llf->asyncUpdateTick = 7;
  llf->lastMigrateUpdateTick = 8;  // a move after cookie 7
  llf->lastOutOfBandUpdateTick = 6;
  {
    LLCachedRecAddr rec;
    EXPECT_EQ(llf->kSetCachedRecAddr(3, ss + 1, da, 7, &rec), E_NEED_DAEMON);
    EXPECT_EQ(rec.llfP, nullptr);
    EXPECT_EQ(rec.nSectors, 0);
  }
  const struct {
    uint32_t version;
    RepDiskAddr da;
    int sectors;
    int outOfBand;
  } rows[] = {{8, da, 2, 0}, {5, RepDiskAddr(), 0, 1}};
  for (const auto& r : rows) {
    if (r.version < llf->lastMigrateUpdateTick) llf->lastMigrateUpdateTick = r.version;
    LLCachedRecAddr rec;
    ASSERT_EQ(llf->kSetCachedRecAddr(3, ss + 1, r.da, r.version, &rec), E_OK);
    EXPECT_EQ(rec.llfP, llf);
    EXPECT_EQ(rec.recordNum, 3);
    EXPECT_TRUE(rec.recDA == r.da);
    EXPECT_EQ(rec.nSectors, r.sectors) << r.version;
    EXPECT_EQ(rec.outOfBandUpdate, r.outOfBand) << r.version;
    // Filled again for the same record: its sectors follow the length.
    ASSERT_EQ(llf->kSetCachedRecAddr(3, 3 * ss, r.da, r.version, &rec), E_OK);
    EXPECT_EQ(rec.nSectors, r.da.isNULL() ? 0 : 3);
    rec.detach();
  }
  EXPECT_EQ(llf->N_read, 0);
  delete llf;
}

// A reader of a low-level file waits while an update is wanted, though no
// update runs yet, so that readers cannot starve one.
TEST_F(OpenInstances, AReaderWaitsWhileAnUpdateIsWanted) {
  Errno err = E_OK;
  LLOpenFile* llf = new LLOpenFile(sg, nullptr, &err);
  ASSERT_NE(llf, nullptr);
  ASSERT_EQ(err, E_OK);
  auto underMutex = [llf](auto get) {
    ThMutexHolder h(&llf->rangeLockMutex);
    return get();
  };
  underMutex([llf] { return llf->WantUpdate = 1; });
  std::thread reader([llf] { llf->readLockAcquire(); });
  waitFor([&] { return underMutex([llf] { return int(llf->rangeLockCond.waitCount); }) == 1; });
  EXPECT_EQ(underMutex([llf] { return llf->N_read; }), 0);
  llf->updateLockRelease();
  reader.join();
  EXPECT_EQ(underMutex([llf] { return llf->N_read; }), 1);
  llf->readLockRelease();
  EXPECT_EQ(llf->N_read, 0);
  delete llf;
}

}  // namespace
