// Disk space of cached blocks: new space assigned, grown again, committed,
// freed with the block and shrunk to the fragment the data needs; what the
// allocator handed out, what was freed (at once, or behind the log) and
// what the file's pointers name.

#include "BufFlushWorld.h"
#include "tests/support/ErrorLogOn.h"

namespace {

class BufferSpace : public BufFlushWorld {
 protected:
  // The last block given new space of n subblocks and written there while
  // another thread flushes the file: written, uncommitted.
  BufferDesc* writtenUncommitted(int n) {
    BufferDesc* d = acquire(f_, BwLast);
    EXPECT_EQ(d->getNewDataBlock(n), E_OK);
    dirty(d, 0, n * BwSubblock);
    flagHeldElsewhere(f_);
    EXPECT_EQ(d->flushBuffer(0), E_OK);
    flagFree(f_);
    EXPECT_TRUE(d->addrDirty && d->synchedStale && !d->isDirty());
    return d;
  }
  fsDiskAddr lastSpace() { return withSubblocks(slotAddr(3, 2), BwFragSubblocks); }
};

TEST_F(BufferSpace, AHoleWrittenTwiceBeforeAFlushAllocatesOnce) {
  BufferDesc* d = acquire(f_, BwHole);
  ASSERT_EQ(d->getNewDataBlock(0), E_OK);
  ASSERT_EQ(allocated().size(), 1u);
  EXPECT_EQ(d->assigned.nSubblocks, BwSubblocksPerBlock);
  EXPECT_TRUE(d->addrDirty && !d->synchedStale);
  EXPECT_TRUE(d->synched.isNULL());
  // The second write finds the space there: nothing to ask for.
  EXPECT_GE(d->allocatedBytes(d->assigned), BwBlock);
  EXPECT_TRUE(blockAddr(f_, BwHole).isNULL());
  EXPECT_TRUE(freed().empty());
}

TEST_F(BufferSpace, GrowingASurplusFragmentAgainFreesTheFirstSurplus) {
  BufferDesc* d = acquire(f_, BwLast);
  ASSERT_EQ(d->getNewDataBlock(8), E_OK);
  ASSERT_EQ(d->getNewDataBlock(16), E_OK);
  ASSERT_EQ(allocated().size(), 2u);
  EXPECT_EQ(freesOf(allocated()[0]), std::vector<long long>{0});
  EXPECT_TRUE(freesOf(allocated()[1]).empty());
  EXPECT_TRUE(same(d->assigned, allocated()[1]));
  EXPECT_EQ(d->assigned.nSubblocks, 16);
  EXPECT_TRUE(same(d->synched, lastSpace()));
  EXPECT_TRUE(d->addrDirty && !d->synchedStale);
  EXPECT_TRUE(same(blockAddr(f_, BwLast), lastSpace()));
  EXPECT_EQ(freed().size(), 1u);
}

TEST_F(BufferSpace, GrowingAWrittenUncommittedFragmentCommitsItFirst) {
  BufferDesc* d = writtenUncommitted(8);
  const fsDiskAddr first = allocated()[0];
  ASSERT_EQ(d->reallocAssigned(16, 0), E_OK);
  ASSERT_EQ(allocated().size(), 2u);
  // The written block is the file's now; the old fragment goes behind the
  // log, the new space waits in assigned.
  EXPECT_TRUE(same(blockAddr(f_, BwLast), first));
  EXPECT_TRUE(same(d->synched, first));
  EXPECT_EQ(freesOf(lastSpace()), std::vector<long long>{-1});
  EXPECT_TRUE(freesOf(first).empty());
  EXPECT_TRUE(same(d->assigned, allocated()[1]));
  EXPECT_TRUE(d->addrDirty && !d->synchedStale);
  EXPECT_EQ(md().staleDataBufs.load(), 0);
  EXPECT_FALSE(f_->inodeFlushFlag);
}

TEST_F(BufferSpace, GrowingAWrittenUncommittedFragmentWithTheFlagBusyCopiesIt) {
  BufferDesc* d = writtenUncommitted(8);
  const fsDiskAddr first = allocated()[0];
  flagHeldElsewhere(f_);
  resetIO();
  ASSERT_EQ(d->reallocAssigned(16, 0), E_OK);
  flagFree(f_);
  ASSERT_EQ(allocated().size(), 2u);
  const fsDiskAddr second = allocated()[1];
  // The data went to the new block directly; the old uncommitted one is
  // freed at once, the pointer still names the fragment.
  for (int rep = 0; rep < 2; rep++) {
    EXPECT_EQ(blockSectors(second, rep, true), range(0, 8));
    EXPECT_EQ(onDisk(second, rep, 0, 8 * BwSubblock), newBytes(BwLast, 0, 8 * BwSubblock));
  }
  EXPECT_EQ(freesOf(first), std::vector<long long>{0});
  EXPECT_TRUE(freesOf(lastSpace()).empty());
  EXPECT_TRUE(same(d->assigned, second));
  EXPECT_TRUE(d->addrDirty && d->synchedStale);
  EXPECT_TRUE(same(blockAddr(f_, BwLast), lastSpace()));
}

TEST_F(BufferSpace, DeallocatingABlockWithAnUncommittedNewBlockFreesBoth) {
  for (bool written : {false, true}) {
    layBlock(f_, BwLast, slotAddr(3, 2), BwFragSubblocks);
    BufferDesc* d = nullptr;
    if (written) {
      d = writtenUncommitted(8);
    } else {
      d = acquire(f_, BwLast);
      ASSERT_EQ(d->getNewDataBlock(8), E_OK);
      dirty(d, 0, 8 * BwSubblock);
    }
    const fsDiskAddr fresh = allocated().back();
    md().fragmentChanged = 0;
    ASSERT_EQ(d->deallocDataBlock(), E_OK) << written;
    EXPECT_TRUE(blockAddr(f_, BwLast).isNULL()) << written;
    EXPECT_EQ(freesOf(lastSpace()), std::vector<long long>{-1}) << written;
    EXPECT_EQ(freesOf(fresh), std::vector<long long>{0}) << written;
    EXPECT_TRUE(d->synched.isNULL() && d->assigned.isNULL()) << written;
    EXPECT_FALSE(d->isDirty() || d->addrDirty || d->synchedStale || d->dataValid) << written;
    EXPECT_EQ(md().dirtyDataBufs.load(), 0);
    EXPECT_EQ(md().staleDataBufs.load(), 0);
    EXPECT_EQ(md().fragmentChanged & 1, 1u) << written;
    EXPECT_EQ(md().fragmentSubblocks, 0) << written;
    fake->freed.clear();
    fake->freedLsn.clear();
    fake->freedFlags.clear();
    discard(d);
  }
}

TEST_F(BufferSpace, ShrinkingTheLastBlockLeavesTheFragmentItsDataNeeds) {
  struct Row {
    const char* what;
    int64_t block;  // made the last block
    int subblocks;  // its space
    int bytes;      // of it before end of file
    int need;       // subblocks after; equal: nothing changes
  } rows[] = {
      {"1 byte of a full block", BwFull3, BwSubblocksPerBlock, 1, 1},
      {"1500 bytes of a 4-subblock fragment", BwLast, BwFragSubblocks, 1500, 3},
      {"a fragment that fits", BwLast, BwFragSubblocks, 2048, BwFragSubblocks},
  };
  for (const Row& r : rows) {
    md().lastDataBlock = r.block;
    md().inode.fileSize = r.block * BwBlock + r.bytes;
    md().inode.lastBlockSubblocks = uint8_t(r.subblocks);
    md().fragmentChanged = 0;
    md().fragmentSubblocks = int16_t(r.subblocks);
    const size_t allocs = allocated().size();
    BufferDesc* d = acquire(f_, r.block);
    give(d, 0, r.bytes);
    flagHere(f_);
    ASSERT_EQ(d->shrinkToFit(), E_OK) << r.what;
    flagFree(f_);
    const bool shrunk = r.need != r.subblocks;
    EXPECT_EQ(allocated().size(), allocs + (shrunk ? 1 : 0)) << r.what;
    EXPECT_EQ(d->assigned.nSubblocks, r.need) << r.what;
    EXPECT_EQ(bool(d->addrDirty), shrunk) << r.what;
    EXPECT_EQ(d->isDirty(), shrunk) << r.what;
    EXPECT_EQ(md().fragmentChanged & 1, shrunk ? 1u : 0u) << r.what;
    EXPECT_EQ(md().fragmentSubblocks, r.need) << r.what;
    EXPECT_EQ(d->synched.nSubblocks, r.subblocks) << r.what;
    if (shrunk) {
      // Written and committed, the old space goes behind the log.
      const fsDiskAddr old = d->synched;
      flagHere(f_);
      EXPECT_EQ(d->flushBuffer(FB_FILE_FLUSH), E_OK) << r.what;
      flagFree(f_);
      EXPECT_TRUE(same(blockAddr(f_, r.block), d->assigned)) << r.what;
      EXPECT_EQ(md().inode.lastBlockSubblocks, r.need) << r.what;
      EXPECT_EQ(freesOf(old), std::vector<long long>{-1}) << r.what;
    }
    discard(d);
  }
}

TEST_F(BufferSpace, FailuresLeaveTheBlockAsItWasAndFreeWhatWasAllocated) {
  struct Row {
    const char* what;
    Errno want;
  } rows[] = {{"no space", E_NOSPC}, {"the copy reaches no replica", E_TOO_MANY_UNAVAIL}};
  for (const Row& r : rows) {
    const size_t allocs = allocated().size();
    BufferDesc* d = nullptr;
    if (r.want == E_NOSPC) {
      d = acquire(f_, BwHole);
      fakeData->fail = E_NOSPC;
    } else {
      d = writtenUncommitted(8);
      flagHeldElsewhere(f_);
      remoteMetanode(f_);
      // The new block's replicas both on disk 2, which is down.
      fileAllocCalls.allocBlock = allocOnDisk2<2>;
      diskDown(2);
    }
    const fsDiskAddr synched = d->synched, assigned = d->assigned;
    const bool addrDirty = d->addrDirty, stale = d->synchedStale;
    const size_t frees = freed().size();
    EXPECT_EQ(d->reallocAssigned(16, 0), r.want) << r.what;
    EXPECT_TRUE(d->synched == synched && d->assigned == assigned) << r.what;
    EXPECT_EQ(bool(d->addrDirty), addrDirty) << r.what;
    EXPECT_EQ(bool(d->synchedStale), stale) << r.what;
    // Whatever this call allocated went back at once.
    for (size_t i = allocs; i < allocated().size(); i++) {
      if (same(allocated()[i], assigned)) continue;
      EXPECT_EQ(freesOf(allocated()[i]), std::vector<long long>{0}) << r.what;
    }
    EXPECT_EQ(freed().size(), frees + (r.want == E_NOSPC ? 0 : 1)) << r.what;
    fakeData->fail = E_OK;
    fileAllocCalls.allocBlock = fakeAllocData;
    flagFree(f_);
    localMetanode();
    for (int i = 0; i < BwDisks; i++) rec(sg_, i).availability = AvailOK;
    discard(d);
  }
  // A shrink without space keeps the larger block.
  md().inode.fileSize = BwLast * BwBlock + 1;
  BufferDesc* d = acquire(f_, BwLast);
  give(d, 0, 1);
  fakeData->fail = E_NOSPC;
  flagHere(f_);
  EXPECT_EQ(d->shrinkToFit(), E_OK);
  flagFree(f_);
  EXPECT_FALSE(d->addrDirty || d->isDirty());
  EXPECT_EQ(d->assigned.nSubblocks, BwFragSubblocks);
}

TEST_F(BufferSpace, ACommitAgainstAnInodeWhoseLastBlockSizeDisagreesIsRefused) {
  BufferDesc* d = acquire(f_, BwLast);
  ASSERT_EQ(d->getNewDataBlock(8), E_OK);
  dirty(d, 0, 8 * BwSubblock);
  // The inode as read again from a disk says the last block has 6.
  md().inode.lastBlockSubblocks = 6;
  flagHere(f_);
  EXPECT_EQ(d->flushBuffer(FB_FILE_FLUSH), E_METADATA);
  flagFree(f_);
  EXPECT_TRUE(d->addrDirty && d->synchedStale);
  EXPECT_TRUE(same(d->synched, lastSpace()));
  EXPECT_TRUE(blockAddr(f_, BwLast).compAddr(lastSpace()));
  EXPECT_TRUE(freed().empty());
}

// The inode read again while the commit frees the old space: it records
// 6 subblocks for the last block, which now has 8.
Errno rereadWhileFreeing(const fsDiskAddr& a, OpenFile* f, long long lsn, int flags) {
  f->metadata.inode.lastBlockSubblocks = 6;
  return fakeDealloc(a, f, lsn, flags);
}

// A commit after which the inode disagrees stands: the pointer names the
// new block, the old one is freed once and the new one not at all, the
// flush succeeds, and the disagreement is logged as a structure error.
TEST_F(BufferSpace, ACommitAfterWhichTheRereadInodeDisagreesStandsAndIsLogged) {
  BufferDesc* d = acquire(f_, BwLast);
  ASSERT_EQ(d->getNewDataBlock(8), E_OK);
  dirty(d, 0, 8 * BwSubblock);
  const fsDiskAddr fresh = d->assigned;
  ErrorLogOn log;
  fileAllocCalls.deallocBlock = rereadWhileFreeing;
  flagHere(f_);
  EXPECT_EQ(d->flushBuffer(FB_FILE_FLUSH), E_OK);
  flagFree(f_);
  fileAllocCalls.deallocBlock = fakeDealloc;
  EXPECT_FALSE(d->addrDirty || d->synchedStale);
  EXPECT_TRUE(same(d->synched, fresh));
  EXPECT_TRUE(blockAddr(f_, BwLast).compAddr(fresh));
  EXPECT_EQ(freesOf(lastSpace()).size(), 1u);
  EXPECT_TRUE(freesOf(fresh).empty());
  EXPECT_EQ(log.count({"Invalid disk data structure.  Error code 101."}), 1);
  // A flush after it has nothing to commit and frees nothing more.
  flagHere(f_);
  EXPECT_EQ(d->flushBuffer(FB_FILE_FLUSH), E_OK);
  flagFree(f_);
  EXPECT_EQ(fake->freed.size(), 1u);
}

TEST_F(BufferSpace, TheCommitOfAPreallocatedBlockKeepsItsSpace) {
  BufferDesc* d = acquire(f_, BwPrealloc);
  dirty(d, 0, BwBlock);
  flagHere(f_);
  ASSERT_EQ(d->flushBuffer(FB_FILE_FLUSH | FB_NO_COMMIT), E_OK);
  // Written: a stale pointer.
  EXPECT_TRUE(!d->addrDirty && d->synchedStale);
  EXPECT_TRUE(BufferDesc::isPrealloc(d->synched));
  EXPECT_FALSE(BufferDesc::isPrealloc(d->assigned));
  EXPECT_TRUE(BufferDesc::isPrealloc(blockAddr(f_, BwPrealloc)));
  ASSERT_EQ(d->commitAssigned(0), E_OK);
  flagFree(f_);
  EXPECT_FALSE(BufferDesc::isPrealloc(blockAddr(f_, BwPrealloc)));
  EXPECT_FALSE(d->synchedStale);
  EXPECT_TRUE(freed().empty());
  EXPECT_TRUE(allocated().empty());
}

}  // namespace

namespace {

// The context word the allocation saw.
intptr_t contextSeen = -1;
Errno allocSeeingContext(OpenFile* f, FileAllocator* a, int strict, fsDiskAddr* out, int nSubblocks) {
  Thread* t = Thread::currentThP();
  contextSeen = t != nullptr ? t->perThreadGlobals[PTW_CALLER_CONTEXT] : -1;
  return fakeAllocData(f, a, strict, out, nSubblocks);
}

// Reallocations of a block of the file on a daemon thread, as the
// daemon's threads make them.
struct ContextRun {
  BufferDesc* d;
  intptr_t seen[2] = {-1, -1};
  intptr_t after[2] = {-1, -1};
  Errno rc[2] = {E_NOSYS, E_NOSYS};
  std::atomic<bool> done{false};
  static void body(void* arg) {
    auto* r = static_cast<ContextRun*>(arg);
    intptr_t& word = Thread::currentThP()->perThreadGlobals[PTW_CALLER_CONTEXT];
    word = 77;
    for (unsigned flags : {0u, 1u}) {
      r->rc[flags] = r->d->reallocAssigned(BwSubblocksPerBlock, flags);
      r->seen[flags] = contextSeen;
      r->after[flags] = word;
    }
    r->done = true;
  }
};

TEST_F(BufferSpace, AReallocationForAShrinkRunsInContextThree) {
  fileAllocCalls.allocBlock = allocSeeingContext;
  ContextRun run;
  run.d = acquire(f_, BwHole);
  ASSERT_NE(newThread(ThNameTestThread, ContextRun::body, &run, ThPoolNone), nullptr);
  waitUntil(run.done);
  for (unsigned flags : {0u, 1u}) {
    EXPECT_EQ(run.rc[flags], E_OK) << flags;
    EXPECT_EQ(run.seen[flags], flags ? 3 : 77) << flags;
    EXPECT_EQ(run.after[flags], 77) << flags;
  }
}

}  // namespace
