// Replica repair of cached data blocks: which replicas are written, from
// the cache or disk to disk, what is allocated, committed and freed, and a
// block that cannot be read given up; checked on the disk images.

#include <gtest/gtest.h>

#include <thread>

#include "BufRepairWorld.h"
#include "tests/support/Eventually.h"

namespace {

// A block left alone, or filled from the cache or from disk, or written
// with its changes to every replica of its new address.
TEST_F(BufRepair, ReplicasFilledFromCacheOrDisk) {
  enum Cache { None, Clean, Dirty, DirtyWindow };
  constexpr int WinOff = 4608, WinLen = 512;  // one sector, sector 9
  struct Case {
    const char* name;
    bool single;  // block 3 on disk 1 alone, else on both disks
    Cache cache;
    // sectors moved on the kept replica (disk 1), read and written
    int keptRead, keptWritten;
    bool newReplica;  // a replica made on disk 2 and written whole
  };
  const Case cases[] = {
      {"distinct failure groups untouched", false, Clean, 0, 0, false},
      {"uncached, distinct groups untouched", false, None, 0, 0, false},
      {"clean, cached whole: cache to the new replica", true, Clean, 0, 0, true},
      {"uncached: disk to disk", true, None, BwBlockSectors, 0, true},
      {"dirty: every replica of the new address", true, Dirty, 0, BwBlockSectors, true},
      {"dirty window: the block copied, then the window to every replica", true, DirtyWindow,
       BwBlockSectors, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (c.single) {
      ASSERT_NO_FATAL_FAILURE(singleReplica(1));
    }
    const fsDiskAddr old = blockAddr(f_, BwFull3);
    BufferDesc* d = acquire(f_, BwFull3);
    ASSERT_NE(d, nullptr);
    if (c.cache == Clean) cacheClean(d);
    if (c.cache == Dirty) dirty(d, 0, BwBlock);
    if (c.cache == DirtyWindow) dirty(d, WinOff, WinLen, true);
    std::string want =
        c.cache == Dirty ? newBytes(BwFull3, 0, BwBlock) : content(BwDataIno, BwFull3, 0, BwBlock);
    if (c.cache == DirtyWindow) want.replace(WinOff, WinLen, newBytes(BwFull3, WinOff, WinLen));
    const size_t freesBefore = freed().size();

    ASSERT_EQ(repair(d, RPR_REPLICATE), E_OK);

    EXPECT_EQ(blockSectors(old, 0, false).size(), size_t(c.keptRead));
    EXPECT_EQ(blockSectors(old, 0, true).size(), size_t(c.keptWritten));
    EXPECT_EQ(freed().size(), freesBefore);
    EXPECT_FALSE(d->isDirty());
    const fsDiskAddr now = blockAddr(f_, BwFull3);
    if (!c.newReplica) {
      EXPECT_EQ(totalIO(), 0);
      EXPECT_TRUE(allocated().empty());
      EXPECT_TRUE(same(now, old));
      EXPECT_EQ(lastLsn(), commitsBefore_);  // nothing logged, nothing committed
      continue;
    }
    const RepDiskAddr added = firstNew(2);
    ASSERT_EQ(allocated().size(), 1u);
    EXPECT_TRUE(allocated()[0].compAddr(added));
    EXPECT_EQ(blockSectors(added, 0, true), range(0, BwBlockSectors));
    EXPECT_TRUE(blockSectors(added, 0, false).empty());
    // Committed: the kept replica and the new one.
    ASSERT_EQ(now.nReplicas, 2);
    EXPECT_TRUE(now.addrs[0] == old.addrs[0]);
    EXPECT_TRUE(now.addrs[1] == added.addrs[0]);
    EXPECT_EQ(now.nSubblocks, BwSubblocksPerBlock);
    EXPECT_TRUE(same(d->synched, now));
    EXPECT_TRUE(same(d->assigned, now));
    for (int r = 0; r < 2; r++) EXPECT_EQ(onDisk(now, r, 0, BwBlock), want) << "replica " << r;
  }
}

TEST_F(BufRepair, NoSpaceNeedsNoRepair) {
  struct Case {
    const char* name;
    int64_t block;
    RepDiskAddr addr;  // set on the block unless empty
  };
  RepDiskAddr broken;
  broken.broken = 1;
  RepDiskAddr ditto;
  ditto.append(realDittoDiskAddr96);
  const Case cases[] = {{"hole", BwHole, {}}, {"broken", BwFull3, broken}, {"ditto", BwFull3, ditto}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.addr.isNULL()) {
      ASSERT_NO_FATAL_FAILURE(setBlockAddr(f_, c.block, c.addr));
    }
    const fsDiskAddr old = blockAddr(f_, c.block);
    BufferDesc* d = acquire(f_, c.block);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(repair(d, RPR_REPLICATE | RPR_DELDISK), E_OK);
    EXPECT_EQ(totalIO(), 0);
    EXPECT_TRUE(allocated().empty());
    EXPECT_TRUE(same(blockAddr(f_, c.block), old));
    discard(d);
  }
}

// The only replica lies on a disk being emptied and cannot be read: given
// up, its old address reported, the replica made for it freed again.
TEST_F(BufRepair, UnreadableBlockOnEmptiedDiskGivenUp) {
  ASSERT_NO_FATAL_FAILURE(singleReplica(2));
  rec(sg_, 1).status = DiskBeingEmptied;
  const fsDiskAddr old = blockAddr(f_, BwFull3);
  cxiDiskFaultAdd(diskFaultSectors(DiskFault::IOError, sg_->disk(1)->devId, DiskFaultRead,
                                   int64_t(old.addrs[0].getSector()), BwBlockSectors));
  BufferDesc* d = acquire(f_, BwFull3);
  ASSERT_NE(d, nullptr);

  EXPECT_EQ(repair(d, RPR_DELDISK | RPR_REPLICATE | RPR_GIVE_UP_UNREADABLE), E_OK);

  EXPECT_TRUE(same(lost_, old));
  EXPECT_TRUE(blockAddr(f_, BwFull3).isBroken());
  EXPECT_TRUE(d->synched.isBroken());
  ASSERT_EQ(allocated().size(), 1u);
  EXPECT_EQ(freesOf(allocated()[0]).size(), 1u);  // made for the copy, never used
  EXPECT_EQ(freesOf(old).size(), 1u);             // the emptied disk's replica
  EXPECT_TRUE(blockSectors(allocated()[0], 0, true).empty());
  EXPECT_FALSE(d->isDirty());
}

// A failure after a replica was allocated ends the repair with the
// replica freed and the block's address as it was, nothing logged. A new
// replica whose write failed on a disk that stays up is no missed update:
// committed, it would be read as the block. A directory block with a
// logged change is written in place before it moves: when that write
// fails the block keeps its changes for a later flush. A file system that
// panics during the copy refuses the commit.
TEST_F(BufRepair, FailureFreesAllocatedReplicas) {
  enum Step { Read, Write, WriteFromCache, FlushLogged, Commit };
  struct Case {
    const char* name;
    Step step;
    int flags;
    Errno result;
  };
  const Case cases[] = {
      {"reading the kept replica", Read, RPR_REPLICATE, E_IO},
      {"writing the new replica", Write, RPR_REPLICATE, E_TOO_MANY_UNAVAIL},
      {"writing the new replica, unreadable blocks may be given up", Write,
       RPR_REPLICATE | RPR_GIVE_UP_UNREADABLE, E_TOO_MANY_UNAVAIL},
      {"writing the new replica from the cache", WriteFromCache, RPR_REPLICATE, E_TOO_MANY_UNAVAIL},
      {"writing a logged change to the kept replica", FlushLogged, RPR_REPLICATE, E_TOO_MANY_UNAVAIL},
      {"committing in a file system panicked meanwhile", Commit, RPR_REPLICATE, E_PANIC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // A missed update would be recorded at the metanode, and seen there;
    // a commit is logged here only on the metanode.
    if (c.step != Commit) {
      remoteMetanode(f_);
      remoteMetanode(dir_);
    }
    OpenFile* f = c.step == FlushLogged ? dir_ : f_;
    const int64_t b = c.step == FlushLogged ? 0 : BwFull3;
    // One replica where the file asks for two: one is made on disk 2 (the
    // failure group of its own).
    ASSERT_NO_FATAL_FAILURE(singleReplica(1, f, b));
    const fsDiskAddr old = blockAddr(f, b);
    const RepDiskAddr added = firstNew(2);
    if (c.step == Read)
      cxiDiskFaultAdd(diskFaultSectors(DiskFault::IOError, sg_->disk(0)->devId, DiskFaultRead,
                                       int64_t(old.addrs[0].getSector()), BwBlockSectors));
    else if (c.step == FlushLogged)
      cxiDiskFaultAdd(diskFaultSectors(DiskFault::IOError, sg_->disk(0)->devId, DiskFaultWrite,
                                       int64_t(old.addrs[0].getSector()), BwBlockSectors));
    else
      cxiDiskFaultAdd(diskFaultSectors(c.step == Commit ? DiskFault::Hold : DiskFault::IOError,
                                       sg_->disk(1)->devId, DiskFaultWrite, int64_t(added.addrs[0].getSector()),
                                       BwBlockSectors));
    BufferDesc* d = acquire(f, b);
    ASSERT_NE(d, nullptr);
    if (c.step == WriteFromCache) cacheClean(d);
    if (c.step == FlushLogged) {
      dirty(d, 0, BwBlock);
      ASSERT_NO_FATAL_FAILURE(logChange(d));
    }
    const int64_t lastBefore = sg_->lfP->getLastLsn();

    if (c.step == Commit) {
      // The panic comes while the new replica is being written.
      Errno rc = E_OK;
      std::thread repairing([&] { rc = repair(d, c.flags); });
      waitUntil([] { return cxiDiskFaultHeld() == 1; });
      Errno first = E_OK;
      sg_->markPanicked(E_IO, &first);
      cxiDiskFaultRelease();
      repairing.join();
      EXPECT_EQ(rc, c.result);
      EXPECT_EQ(blockSectors(added, 0, true), range(0, BwBlockSectors));
    } else {
      EXPECT_EQ(repair(d, c.flags), c.result);
    }
    if (c.step == FlushLogged) {
      EXPECT_TRUE(blockSectors(added, 0, true).empty());
    }

    ASSERT_EQ(allocated().size(), 1u);
    EXPECT_EQ(freesOf(allocated()[0]).size(), 1u);
    EXPECT_TRUE(same(blockAddr(f, b), old));
    EXPECT_TRUE(same(d->synched, old));
    EXPECT_TRUE(same(d->assigned, old));
    EXPECT_FALSE(d->addrDirty);
    EXPECT_EQ(sg_->lfP->getLastLsn(), lastBefore);
    EXPECT_TRUE(lost_.isNULL());
    EXPECT_EQ(forcedFlags->calls, 0);
    EXPECT_EQ(sg_->isPanicked(), c.step == Commit);
    sg_->clearPanicState();
    cxiDiskFaultClear();
    if (c.step == FlushLogged) {
      // The change is still the block's to write, and the file's flush
      // writes it in place.
      EXPECT_TRUE(d->isDirty());
      EXPECT_LT(d->dataUpdate.doneLsn, d->dataUpdate.lastUpdateLsn);
      flagHere(f);
      EXPECT_EQ(d->flushBuffer(FB_FILE_FLUSH), E_OK);
      flagFree(f);
      EXPECT_FALSE(d->isDirty());
      EXPECT_GE(d->dataUpdate.doneLsn, d->dataUpdate.lastUpdateLsn);
      EXPECT_EQ(onDisk(old, 0, 0, BwBlock), newBytes(b, 0, BwBlock));
    }
  }
}

// The new replica's disk went down after it was placed: the block keeps
// its replica and is committed with the new one too, stale, the inode
// flagged for a missed data update so that the replica is rewritten when
// its disk comes back.
TEST_F(BufRepair, NewReplicaOnDownDiskIsAMissedUpdate) {
  struct Case {
    const char* name;
    bool cached;  // clean and whole in the cache, else copied on disk
    int keptRead;
  };
  const Case cases[] = {
      {"copied on disk", false, BwBlockSectors},
      {"from the cache", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ASSERT_NO_FATAL_FAILURE(singleReplica(1));
    remoteMetanode(f_);
    diskDown(2);
    const fsDiskAddr old = blockAddr(f_, BwFull3);
    BufferDesc* d = acquire(f_, BwFull3);
    ASSERT_NE(d, nullptr);
    if (c.cached) cacheClean(d);

    ASSERT_EQ(repair(d, RPR_REPLICATE), E_OK);

    const RepDiskAddr added = firstNew(2);
    ASSERT_EQ(allocated().size(), 1u);
    EXPECT_TRUE(allocated()[0].compAddr(added));
    EXPECT_TRUE(freesOf(allocated()[0]).empty());
    EXPECT_EQ(blockSectors(old, 0, false).size(), size_t(c.keptRead));
    EXPECT_EQ(totalIO(), c.keptRead);  // nothing reached disk 2
    EXPECT_EQ(forcedFlags->mask, uint32_t(InodeMaskDataUpdateMiss));
    const fsDiskAddr now = blockAddr(f_, BwFull3);
    ASSERT_EQ(now.nReplicas, 2);
    EXPECT_TRUE(now.addrs[0] == old.addrs[0]);
    EXPECT_TRUE(now.addrs[1] == added.addrs[0]);
    EXPECT_TRUE(same(d->synched, now));
    EXPECT_FALSE(d->isDirty());
    EXPECT_EQ(onDisk(now, 0, 0, BwBlock), content(BwDataIno, BwFull3, 0, BwBlock));
    EXPECT_FALSE(sg_->isPanicked());
  }
}

// No replica can be placed: nothing is written, committed or freed.
TEST_F(BufRepair, NoSpaceChangesNothing) {
  struct Case {
    const char* name;
    int disk1Status;
    Errno result;
  };
  const Case cases[] = {
      {"one replica kept, none made in the other group", DiskInUse, Errno(220)},
      {"the only replica must move and cannot", DiskSuspended, E_NOSPC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ASSERT_NO_FATAL_FAILURE(singleReplica(1));
    rec(sg_, 0).status = c.disk1Status;
    fakeData->fail = E_NOSPC;
    const fsDiskAddr old = blockAddr(f_, BwFull3);
    const size_t freesBefore = freed().size();
    BufferDesc* d = acquire(f_, BwFull3);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(repair(d, RPR_REPLICATE), c.result);
    EXPECT_EQ(totalIO(), 0);
    EXPECT_TRUE(same(blockAddr(f_, BwFull3), old));
    EXPECT_EQ(freed().size(), freesBefore);
  }
}

}  // namespace
