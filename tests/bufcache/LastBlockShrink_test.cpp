// A file's last block trimmed on close to the subblocks its data needs
// (OpenFile::shrinkLastBuffer): through the file's own look-up, read whole
// when it is not in the cache, left dirty in its new space, which the flush
// then writes and commits, and released from the operation's slot.

#include "BufFlushWorld.h"

namespace {

class LastBlockShrink : public BufFlushWorld {
 protected:
  // The file's size and last block as a close finds them, the inode's and
  // the cache's last-block subblocks those of its space.
  void endFileAt(int64_t last, int64_t size, int subblocks) {
    md().lastDataBlock = last;
    md().inode.fileSize = size;
    md().inode.lastBlockSubblocks = uint8_t(subblocks);
    md().fragmentSubblocks = int16_t(subblocks);
    md().fragmentChanged = 0;
  }
  // The shrink by an operation of its own under the flush flag; the
  // operation holds no block afterwards.
  Errno shrink() {
    FSOperation o;
    flagHere(f_);
    const Errno rc = f_->shrinkLastBuffer(&o);
    flagFree(f_);
    EXPECT_EQ(o.nBuffers, 0);
    EXPECT_EQ(o.activeBuf, nullptr);
    return rc;
  }
  // d's data written and committed by a file flush.
  void flush(BufferDesc* d) {
    flagHere(f_);
    EXPECT_EQ(d->flushBuffer(FB_FILE_FLUSH), E_OK);
    flagFree(f_);
  }
  // The descriptor of block b as the cache holds it, locked by an operation
  // of the fixture: the shrink let its lock go.
  BufferDesc* cached(int64_t b) { return acquire(f_, b); }
};

TEST_F(LastBlockShrink, AnEmptyFileHasNothingToShrink) {
  endFileAt(-1, 0, 0);
  BufferDesc* const head = f_->bufDescHeadP;
  EXPECT_EQ(shrink(), E_OK);
  EXPECT_EQ(f_->bufDescHeadP, head) << "no block looked up";
  EXPECT_TRUE(allocated().empty());
  EXPECT_EQ(md().fragmentChanged, 0u);
}

// The block not in the cache: read whole from its space, then given the
// space its bytes before end of file need, or left as it is.
TEST_F(LastBlockShrink, TheLastBlockKeepsTheSubblocksItsDataNeeds) {
  // The last block is block 3, full, or the file's 4-subblock fragment.
  struct Case {
    const char* what;
    bool full;
    int bytes;  // of the block before end of file
    int need;   // subblocks after; equal to its space: nothing changes
  } cases[] = {
      {"a size an exact multiple of the block size", true, BwBlock, BwSubblocksPerBlock},
      {"a fragment that fits", false, BwFragSubblocks * BwSubblock, BwFragSubblocks},
      {"one byte in a full block", true, 1, 1},
      {"1500 bytes in a 4-subblock fragment", false, BwLastBytes, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const struct {
      int64_t block;
      int subblocks;
      int bytes, need;
    } r{c.full ? BwFull3 : BwLast, c.full ? BwSubblocksPerBlock : BwFragSubblocks, c.bytes, c.need};
    endFileAt(r.block, r.block * BwBlock + r.bytes, r.subblocks);
    const fsDiskAddr before = blockAddr(f_, r.block);
    const size_t allocs = allocated().size();
    resetIO();
    ASSERT_EQ(shrink(), E_OK);
    const bool shrunk = r.need != r.subblocks;
    BufferDesc* d = cached(r.block);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->assigned.nSubblocks, r.need);
    EXPECT_EQ(allocated().size(), allocs + (shrunk ? 1 : 0));
    EXPECT_EQ(d->isDirty(), shrunk);
    EXPECT_EQ(bool(d->addrDirty), shrunk);
    EXPECT_EQ(md().fragmentChanged & 1, shrunk ? 1u : 0u);
    EXPECT_EQ(md().fragmentSubblocks, r.need);
    EXPECT_TRUE(same(blockAddr(f_, r.block), before)) << "nothing committed before the flush";
    if (!shrunk) {
      EXPECT_EQ(totalIO(), 0) << "a block that keeps its size is not read";
      discard(d);
      continue;
    }
    // The whole old block was read, from one replica.
    EXPECT_EQ(blockSectors(before, 0).size() + blockSectors(before, 1).size(), size_t(r.subblocks));
    const fsDiskAddr fresh = d->assigned;
    flush(d);
    EXPECT_TRUE(same(blockAddr(f_, r.block), fresh));
    EXPECT_EQ(md().inode.lastBlockSubblocks, r.need);
    EXPECT_EQ(freesOf(before), std::vector<long long>{-1}) << "the old space goes behind the log";
    for (int rep = 0; rep < 2; rep++)
      EXPECT_EQ(onDisk(fresh, rep, 0, r.bytes), content(BwDataIno, r.block, 0, r.bytes)) << rep;
    discard(d);
  }
}

// A new small file as a write leaves it: one byte dirty in a whole new
// block that was never written. The shrink swaps it for a fragment at once
// and gives the whole block back unwritten; the flush writes the fragment.
TEST_F(LastBlockShrink, ANewBlockNeverWrittenIsGivenBackForTheFragment) {
  constexpr int64_t New = BwLast + 1;
  endFileAt(New, New * BwBlock + 1, 0);
  BufferDesc* d = cached(New);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->getNewDataBlock(0), E_OK);
  dirty(d, 0, 1);
  op()->releaseBuffer(New, 0, lmNL);
  const fsDiskAddr whole = allocated().back();
  ASSERT_EQ(whole.nSubblocks, BwSubblocksPerBlock);
  resetIO();
  ASSERT_EQ(shrink(), E_OK);
  EXPECT_EQ(totalIO(), 0) << "the cached byte needs no read, the whole block no write";
  ASSERT_EQ(allocated().size(), 2u);
  EXPECT_EQ(freesOf(whole), std::vector<long long>{0});
  d = cached(New);
  EXPECT_EQ(d->assigned.nSubblocks, 1);
  EXPECT_TRUE(same(d->assigned, allocated()[1]));
  EXPECT_TRUE(d->isDirty() && d->addrDirty && !d->synchedStale);
  flush(d);
  EXPECT_TRUE(same(blockAddr(f_, New), allocated()[1]));
  EXPECT_EQ(md().inode.lastBlockSubblocks, 1);
  for (int rep = 0; rep < 2; rep++) EXPECT_EQ(onDisk(allocated()[1], rep, 0, 1), newBytes(New, 0, 1)) << rep;
}

// Without space for the fragment the block keeps the space it has.
TEST_F(LastBlockShrink, WithoutSpaceTheBlockKeepsItsSize) {
  endFileAt(BwFull3, BwFull3 * BwBlock + 1, BwSubblocksPerBlock);
  const fsDiskAddr before = blockAddr(f_, BwFull3);
  fakeData->fail = E_NOSPC;
  EXPECT_EQ(shrink(), E_OK);
  fakeData->fail = E_OK;
  BufferDesc* d = cached(BwFull3);
  EXPECT_TRUE(same(d->assigned, before));
  EXPECT_FALSE(d->isDirty() || d->addrDirty);
  EXPECT_EQ(md().fragmentChanged, 0u);
  EXPECT_TRUE(freed().empty());
}

}  // namespace
