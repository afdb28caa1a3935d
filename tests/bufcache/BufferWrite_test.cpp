// Cached blocks written and committed: what reaches each replica's sectors,
// the flags the block is left with, the pointer in the file's metadata and
// the space allocated and freed, for blocks in place, in new space, in
// preallocated space, with a replica's disk down and with the file's flush
// flag busy.

#include "BufFlushWorld.h"
#include "inode/filedata/SysFile.h"

namespace {

class BufferWrite : public BufFlushWorld {};

TEST_F(BufferWrite, ACleanBlockWithNothingPendingIsNotWritten) {
  for (int flags : {0, FB_FILE_FLUSH, FB_CLEANING, FB_FILE_FLUSH | FB_NO_COMMIT, FB_NO_WRITE}) {
    BufferDesc* d = acquire(f_, BwFull);
    give(d, 0, BwBlock);
    if (flags & FB_FILE_FLUSH) flagHere(f_);
    resetIO();
    EXPECT_EQ(d->flushBuffer(flags), E_OK) << flags;
    flagFree(f_);
    EXPECT_EQ(totalIO(), 0) << flags;
    EXPECT_FALSE(d->isDirty());
    EXPECT_FALSE(d->addrDirty || d->synchedStale) << flags;
    discard(d);
  }
  EXPECT_TRUE(allocated().empty());
  EXPECT_TRUE(freed().empty());
}

TEST_F(BufferWrite, ADirtyBlockInPlaceReachesBothReplicas) {
  const RepDiskAddr at = blockAddr(f_, BwFull);
  struct Row {
    int flags;
    bool written;
  } rows[] = {{0, true}, {FB_FILE_FLUSH, true}, {FB_CLEANING, true}, {FB_NO_WRITE, false}};
  for (const Row& r : rows) {
    writeReplicas(at, content(BwDataIno, BwFull, 0, BwBlock));
    BufferDesc* d = acquire(f_, BwFull);
    dirty(d, 0, BwBlock);
    if (r.flags & FB_FILE_FLUSH) flagHere(f_);
    resetIO();
    EXPECT_EQ(d->flushBuffer(r.flags), E_OK) << r.flags;
    flagFree(f_);
    for (int rep = 0; rep < 2; rep++) {
      EXPECT_EQ(blockSectors(at, rep, true), r.written ? range(0, BwBlockSectors) : std::vector<int>{})
          << r.flags << " replica " << rep;
      EXPECT_EQ(onDisk(at, rep, 0, BwBlock),
                r.written ? newBytes(BwFull, 0, BwBlock) : content(BwDataIno, BwFull, 0, BwBlock))
          << r.flags;
    }
    EXPECT_FALSE(d->isDirty()) << r.flags;
    EXPECT_EQ(md().dirtyDataBufs.load(), 0);
    EXPECT_FALSE(d->addrDirty || d->synchedStale) << r.flags;
    EXPECT_TRUE(same(blockAddr(f_, BwFull), d->synched));
    EXPECT_EQ(d->ioState.load(), BufferNoIO);
    // The logger's begin record was followed by its done record.
    EXPECT_LE(d->dataUpdate.lastUpdateLsn, d->dataUpdate.doneLsn);
    EXPECT_FALSE(d->dataUpdate.listed());
    discard(d);
  }
  EXPECT_TRUE(allocated().empty());
  EXPECT_TRUE(freed().empty());
}

TEST_F(BufferWrite, WrittenToNewSpaceWhileTheFlushFlagIsBusyCommitsOnTheFileFlush) {
  BufferDesc* d = acquire(f_, BwHole);
  ASSERT_EQ(d->getNewDataBlock(0), E_OK);
  ASSERT_EQ(allocated().size(), 1u);
  const fsDiskAddr fresh = allocated()[0];
  EXPECT_TRUE(d->addrDirty);
  EXPECT_TRUE(same(d->assigned, fresh));
  dirty(d, 0, BwBlock);
  flagHeldElsewhere(f_);
  resetIO();
  EXPECT_EQ(d->flushBuffer(0), E_OK);
  for (int rep = 0; rep < 2; rep++) {
    EXPECT_EQ(blockSectors(fresh, rep, true), range(0, BwBlockSectors));
    EXPECT_EQ(onDisk(fresh, rep, 0, BwBlock), newBytes(BwHole, 0, BwBlock));
  }
  // Clean, written, not committed: the pointer still names the hole.
  EXPECT_FALSE(d->isDirty());
  EXPECT_TRUE(d->addrDirty && d->synchedStale);
  EXPECT_EQ(md().staleDataBufs.load(), 1);
  EXPECT_TRUE(blockAddr(f_, BwHole).isNULL());
  flagFree(f_);

  // The file's flush commits it and writes nothing.
  flagHere(f_);
  resetIO();
  EXPECT_EQ(d->flushBuffer(FB_FILE_FLUSH), E_OK);
  flagFree(f_);
  EXPECT_EQ(totalIO(), 0);
  EXPECT_FALSE(d->addrDirty || d->synchedStale);
  EXPECT_EQ(md().staleDataBufs.load(), 0);
  EXPECT_TRUE(same(blockAddr(f_, BwHole), fresh));
  EXPECT_TRUE(same(d->synched, fresh));
  EXPECT_EQ(allocated().size(), 1u);
  EXPECT_TRUE(freed().empty());  // a hole had no space
}

TEST_F(BufferWrite, APreallocatedBlocksFirstWriteRewritesItsPointerAndFreesNothing) {
  for (int flags : {0, FB_FILE_FLUSH}) {
    // The block preallocated again.
    const RepDiskAddr space = slotAddr(1, 2);
    setBlockAddr(f_, BwPrealloc, preallocated(space));
    BufferDesc* d = acquire(f_, BwPrealloc);
    ASSERT_TRUE(BufferDesc::isPrealloc(d->assigned));
    dirty(d, 0, BwBlock);
    if (flags & FB_FILE_FLUSH) flagHere(f_);
    resetIO();
    EXPECT_EQ(d->flushBuffer(flags), E_OK) << flags;
    flagFree(f_);
    for (int rep = 0; rep < 2; rep++) {
      EXPECT_EQ(blockSectors(space, rep, true), range(0, BwBlockSectors)) << flags;
      EXPECT_EQ(onDisk(space, rep, 0, BwBlock), newBytes(BwPrealloc, 0, BwBlock)) << flags;
    }
    const fsDiskAddr now = blockAddr(f_, BwPrealloc);
    EXPECT_FALSE(BufferDesc::isPrealloc(now)) << flags;
    EXPECT_TRUE(now == d->assigned) << flags;  // flag nibbles included
    EXPECT_TRUE(d->synched == d->assigned) << flags;
    EXPECT_FALSE(d->addrDirty || d->synchedStale) << flags;
    EXPECT_EQ(md().staleDataBufs.load(), 0);
    discard(d);
  }
  EXPECT_TRUE(allocated().empty());
  EXPECT_TRUE(freed().empty());
}

TEST_F(BufferWrite, AWriteThatMissesOneReplicaSetsTheDataUpdateMissedFlag) {
  const RepDiskAddr at = blockAddr(f_, BwFull3);
  BufferDesc* d = acquire(f_, BwFull3);
  dirty(d, 0, BwBlock);
  remoteMetanode(f_);
  diskDown(2);
  resetIO();
  EXPECT_EQ(d->flushBuffer(0), E_OK);
  EXPECT_EQ(blockSectors(at, 0, true), range(0, BwBlockSectors));
  EXPECT_TRUE(blockSectors(at, 1, true).empty());
  EXPECT_EQ(onDisk(at, 0, 0, BwBlock), newBytes(BwFull3, 0, BwBlock));
  EXPECT_EQ(forcedFlags->mask, uint32_t(InodeMaskDataUpdateMiss));
  EXPECT_EQ(md().assignedInodeFlags & InodeMaskDataUpdateMiss, uint32_t(InodeMaskDataUpdateMiss));
  EXPECT_EQ(md().committedInodeFlags & InodeMaskDataUpdateMiss, uint32_t(InodeMaskDataUpdateMiss));
  EXPECT_FALSE(d->isDirty());
  EXPECT_FALSE(d->addrDirty || d->synchedStale);
}

TEST_F(BufferWrite, AWindowIsWrittenAsExactlyItsSectors) {
  const RepDiskAddr at = blockAddr(f_, BwFull3);
  struct Row {
    int off, len;
    bool small;
    std::vector<int> sectors;
  } rows[] = {
      {4608, 512, true, {9}},
      {4608, 512, false, {9}},
      {1024, 1536, false, range(2, 5)},
      {0, 1024, true, {0, 1}},
      {0, BwBlock, false, range(0, BwBlockSectors)},
  };
  for (const Row& r : rows) {
    writeReplicas(at, content(BwDataIno, BwFull3, 0, BwBlock));
    BufferDesc* d = acquire(f_, BwFull3);
    dirty(d, r.off, r.len, r.small);
    resetIO();
    EXPECT_EQ(d->flushBuffer(0), E_OK) << r.off;
    std::string want = content(BwDataIno, BwFull3, 0, BwBlock);
    want.replace(size_t(r.off), size_t(r.len), newBytes(BwFull3, r.off, r.len));
    for (int rep = 0; rep < 2; rep++) {
      EXPECT_EQ(blockSectors(at, rep, true), r.sectors) << r.off << " " << r.len;
      EXPECT_EQ(onDisk(at, rep, 0, BwBlock), want) << r.off << " " << r.len;
    }
    EXPECT_FALSE(d->isDirty());
    discard(d);
  }
}

TEST_F(BufferWrite, ATotallyFailedWriteLeavesTheBlockAsItWas) {
  // Both replicas on disk 2, which is down.
  RepDiskAddr both = slotAddr(0, 1);
  both.addrs[0] = DiskAddr96::make(2, both.addrs[0].getSector());
  both.append(DiskAddr96::make(2, slotAddr(1, 1).addrs[0].getSector()));
  setBlockAddr(f_, BwFull, both);
  BufferDesc* d = acquire(f_, BwFull);
  dirty(d, 0, BwBlock);
  const fsDiskAddr before = d->assigned;
  remoteMetanode(f_);
  diskDown(2);
  for (int flags : {0, FB_CLEANING}) {
    EXPECT_EQ(d->flushBuffer(flags), E_TOO_MANY_UNAVAIL) << flags;
    EXPECT_TRUE(d->isDirty());
    EXPECT_FALSE(d->addrDirty || d->synchedStale);
    EXPECT_TRUE(d->assigned == before && d->synched == before);
    EXPECT_EQ(d->ioState.load(), BufferNoIO);
  }
  EXPECT_EQ(forcedFlags->mask, uint32_t(InodeMaskDataUpdateMiss));
  EXPECT_TRUE(allocated().empty());
  EXPECT_TRUE(freed().empty());
}

TEST_F(BufferWrite, AFileFlushRewritesToNewSpaceWhenNoReplicaTookTheBlock) {
  // The block has one replica, on disk 1, which is down.
  fsDiskAddr one;
  one.append(slotAddr(2, 1).addrs[0]);
  one.nSubblocks = BwSubblocksPerBlock;
  setBlockAddr(f_, BwFull3, one);
  fileAllocCalls.allocBlock = allocOnDisk2<1>;
  BufferDesc* d = acquire(f_, BwFull3);
  dirty(d, 0, BwBlock);
  diskDown(1);
  // Without the file's flush the failure is returned.
  EXPECT_EQ(d->flushBuffer(0), E_TOO_MANY_UNAVAIL);
  EXPECT_TRUE(allocated().empty());
  flagHere(f_);
  EXPECT_EQ(d->flushBuffer(FB_FILE_FLUSH), E_OK);
  flagFree(f_);
  ASSERT_EQ(allocated().size(), 1u);
  const fsDiskAddr fresh = allocated()[0];
  EXPECT_EQ(onDisk(fresh, 0, 0, BwBlock), newBytes(BwFull3, 0, BwBlock));
  EXPECT_TRUE(same(blockAddr(f_, BwFull3), fresh));
  EXPECT_TRUE(same(d->synched, fresh));
  // The old block is freed behind the log; the new one stays.
  EXPECT_EQ(freesOf(one), std::vector<long long>{-1});
  EXPECT_TRUE(freesOf(fresh).empty());
  EXPECT_FALSE(d->isDirty() || d->addrDirty || d->synchedStale);
  // One replica: nothing to record in the inode.
  EXPECT_EQ(forcedFlags->calls, 0);
}

TEST_F(BufferWrite, WithQuotasACleaningFlushCommitsOnlyWhatKeepsItsBlocks) {
  int quotaClient = 0;
  sg_->setQuotaClient(&quotaClient);
  // New space: the cleaning flush writes it and leaves it uncommitted.
  BufferDesc* hole = acquire(f_, BwHole);
  ASSERT_EQ(hole->getNewDataBlock(0), E_OK);
  dirty(hole, 0, BwBlock);
  EXPECT_EQ(hole->flushBuffer(FB_CLEANING), E_OK);
  EXPECT_TRUE(hole->addrDirty && hole->synchedStale);
  EXPECT_TRUE(blockAddr(f_, BwHole).isNULL());
  flagHere(f_);
  EXPECT_EQ(hole->commitAssigned(CA_CLEANING), E_MUST_WAIT);
  EXPECT_TRUE(hole->addrDirty && hole->synchedStale);
  EXPECT_EQ(hole->flushBuffer(FB_FILE_FLUSH | FB_CLEANING), E_OK);
  EXPECT_TRUE(hole->addrDirty);
  EXPECT_EQ(hole->flushBuffer(FB_FILE_FLUSH), E_OK);
  EXPECT_FALSE(hole->addrDirty || hole->synchedStale);
  flagFree(f_);
  // A preallocated block keeps its blocks: committed.
  BufferDesc* pre = acquire(f_, BwPrealloc);
  dirty(pre, 0, BwBlock);
  EXPECT_EQ(pre->flushBuffer(FB_CLEANING), E_OK);
  EXPECT_FALSE(pre->addrDirty || pre->synchedStale);
  EXPECT_FALSE(BufferDesc::isPrealloc(blockAddr(f_, BwPrealloc)));
  EXPECT_TRUE(freed().empty());
}

TEST_F(BufferWrite, ThePanickedFileSystemWritesNothing) {
  BufferDesc* d = acquire(f_, BwFull);
  dirty(d, 0, BwBlock);
  Errno first = E_OK;
  sg_->markPanicked(E_IO, &first);
  resetIO();
  EXPECT_EQ(d->flushBuffer(0), E_PANIC);
  EXPECT_EQ(totalIO(), 0);
  EXPECT_TRUE(d->isDirty());
  sg_->clearPanicState();
}

TEST_F(BufferWrite, DiscardingFreesTheSurplusAndForgetsTheBlock) {
  BufferDesc* d = acquire(f_, BwHole);
  ASSERT_EQ(d->getNewDataBlock(0), E_OK);
  dirty(d, 0, BwBlock);
  resetIO();
  d->discardBuffer();
  EXPECT_EQ(totalIO(), 0);
  EXPECT_FALSE(d->isDirty() || d->addrDirty || d->synchedStale || d->addrValid || d->dataValid);
  EXPECT_EQ(d->dataBufP, nullptr);
  EXPECT_EQ(d->lk.status, lkInvalid);
  EXPECT_EQ(md().dirtyDataBufs.load(), 0);
  ASSERT_EQ(allocated().size(), 1u);
  EXPECT_EQ(freesOf(allocated()[0]), std::vector<long long>{0});
  EXPECT_TRUE(blockAddr(f_, BwHole).isNULL());
}

TEST_F(BufferWrite, TheLogWrapWritesADirectoryBlockInPlace) {
  const RepDiskAddr at = blockAddr(dir_, 0);
  BufferDesc* d = acquire(dir_, 0);
  dirty(d, 0, BwBlock);
  {
    ThMutexHolder h(&d->objMutex);
    d->lk.status = lkValid;
  }
  resetIO();
  EXPECT_EQ(BufferDesc::writeForLogWrap(d, nullptr), E_OK);
  for (int rep = 0; rep < 2; rep++) {
    EXPECT_EQ(blockSectors(at, rep, true), range(0, BwBlockSectors));
    EXPECT_EQ(onDisk(at, rep, 0, BwBlock), newBytes(0, 0, BwBlock));
  }
  EXPECT_FALSE(d->isDirty());
  EXPECT_EQ(d->ioState.load(), BufferNoIO);
}

// The conditional flushes a token downgrade asks for write the file's data
// when their condition holds and leave it when it does not; the one
// without a condition always writes it.
TEST_F(BufferWrite, AConditionalFileFlushWritesTheDataExactlyWhenItsConditionHolds) {
  const RepDiskAddr at = blockAddr(f_, BwFull);
  const struct Row {
    int flags;
    bool grown, mtime;  // the size beyond the synched size; the mtime dirty
    bool written;
  } rows[] = {
      {FF_IF_GROWN, true, false, true},   {FF_IF_GROWN, false, true, false},
      {FF_IF_MTIME, false, true, true},   {FF_IF_MTIME, true, false, false},
      {FF_IF_EITHER, true, false, true},  {FF_IF_EITHER, false, true, true},
      {FF_IF_EITHER, false, false, false}, {FF_ALWAYS, false, false, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.flags);
    writeReplicas(at, content(BwDataIno, BwFull, 0, BwBlock));
    BufferDesc* d = acquire(f_, BwFull);
    dirty(d, 0, BwBlock);
    opOf(d)->releaseBuffer(d->blockNum(), 0, lmNL);
    md().synchedFileSize = r.grown ? BwFileSize - 1 : BwFileSize;
    md().mtimeDirty = r.mtime ? 1 : 0;
    // The data alone: the fixture has no inode file to write the inode to.
    EXPECT_EQ(flushWholeFile(f_, r.flags | FF_DATA_ONLY), E_OK);
    EXPECT_EQ(d->isDirty(), !r.written);
    for (int rep = 0; rep < 2; rep++)
      EXPECT_EQ(onDisk(at, rep, 0, BwBlock),
                r.written ? newBytes(BwFull, 0, BwBlock) : content(BwDataIno, BwFull, 0, BwBlock))
          << "replica " << rep;
    if (d->isDirty()) d->markClean();
    BufferDesc* again = acquire(f_, BwFull);
    discard(again);
  }
  md().mtimeDirty = 0;
}

// The ranged flush of a file's cached blocks, with and without the toss:
// the blocks a range touches, wholly or in part, are written (with the toss
// then thrown away); those outside it stay dirty and keep their data; the
// flags that leave the data write nothing.
TEST_F(BufferWrite, ARangedFlushWritesTheBlocksItsRangeTouchesAndATossDropsThem) {
  const int64_t B = BwBlock;
  const int64_t blocks[] = {BwFull, BwFull3};
  const struct Row {
    const char* what;
    int flags;
    ByteRange range;
    bool written[2];  // of blocks BwFull and BwFull3
    bool toss;
  } rows[] = {
      {"a toss of the first block", TossFlags, {0, uint64_t(B - 1)}, {true, false}, true},
      {"a toss of a few bytes inside block 3", TossFlags, {uint64_t(3 * B + 10), uint64_t(3 * B + 20)},
       {false, true}, true},
      {"a toss from the first block's last byte to block 3's first", TossFlags, {uint64_t(B - 1), uint64_t(3 * B)},
       {true, true}, true},
      {"a toss of the blocks between", TossFlags, {uint64_t(B), uint64_t(3 * B - 1)}, {false, false}, true},
      {"a toss to the end of the file", TossFlags, {uint64_t(B), ByteRangeInf}, {false, true}, true},
      {"a flush of the whole file", FF_FLAG_HELD, {0, ByteRangeInf}, {true, true}, false},
      {"a visit that writes nothing", FAB_VISIT_CLEAN | FAB_NO_WRITE, {0, ByteRangeInf}, {false, false}, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    BufferDesc* d[2];
    for (int i = 0; i < 2; i++) {
      writeReplicas(blockAddr(f_, blocks[i]), content(BwDataIno, blocks[i], 0, BwBlock));
      d[i] = acquire(f_, blocks[i]);
      ASSERT_NE(d[i], nullptr);
      dirty(d[i], 0, BwBlock);
      opOf(d[i])->releaseBuffer(d[i]->blockNum(), 0, lmNL);
      // Its lock valid, as the token a cached block's data came under
      // leaves it.
      ThMutexHolder h(&d[i]->objMutex);
      d[i]->lk.status = lkValid;
    }
    flagHere(f_);
    int nWritten = 0;
    EXPECT_EQ(flushFileBuffers(f_, r.flags, r.range, &nWritten), E_OK);
    flagFree(f_);
    EXPECT_EQ(nWritten, int(r.written[0]) + int(r.written[1]));
    for (int i = 0; i < 2; i++) {
      SCOPED_TRACE("block " + std::to_string(blocks[i]));
      const RepDiskAddr at = blockAddr(f_, blocks[i]);
      for (int rep = 0; rep < 2; rep++)
        EXPECT_EQ(onDisk(at, rep, 0, BwBlock), r.written[i] ? newBytes(blocks[i], 0, BwBlock)
                                                             : content(BwDataIno, blocks[i], 0, BwBlock))
            << "replica " << rep;
      EXPECT_EQ(d[i]->isDirty(), !r.written[i]);
      // A tossed block has no data left; any other keeps what was written.
      const bool dropped = r.toss && r.written[i];
      EXPECT_EQ(d[i]->dataValid != 0, !dropped);
      EXPECT_EQ(d[i]->lk.get_obj_status() == lkValid, !dropped);
      if (!dropped) {
        EXPECT_EQ(bytes(d[i], 0, BwBlock), newBytes(blocks[i], 0, BwBlock));
      }
      if (d[i]->isDirty()) d[i]->markClean();
      discard(acquire(f_, blocks[i]));
    }
    EXPECT_EQ(md().dirtyDataBufs.load(), 0);
  }
  EXPECT_TRUE(allocated().empty());
  EXPECT_TRUE(freed().empty());
}

}  // namespace
