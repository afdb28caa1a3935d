// Modifying cached blocks of a file on a file system of the in-process
// layer: the sectors read before a copy, the window left, the space a hole
// or a grown fragment gets, a fetch that only prepares, the position after
// the copy and the dirty accounting.

#include "BufWorld.h"

namespace {

// Each test acquires a block, sets up a FilePosition and copies through modifyBuffer, then
// compares the sectors transferred, the valid window and the inode with what the copy should cost.
// The I/O record and the allocator's list are cumulative, so a test resets them just before the
// copy it measures. Rows that share a block discard it at their end, as the next row expects it
// uncached.
class BufModify : public BufWorld {
 protected:
  // A position at offset off of block b of a file of 16 KiB blocks.
  static FilePosition at(int64_t b, int off) { return {b * BwBlock + off, b, off}; }
  // The bytes are letters and never zero, so copied data stands out from the zeros of a hole or of
  // a cleared tail.
  static std::string source(int len) {
    std::string s(size_t(len), '\0');
    for (int i = 0; i < len; i++) s[size_t(i)] = char('A' + i % 26);
    return s;
  }
  // The position is passed by pointer because a successful copy advances it. Callers build a new
  // one for each copy.
  Errno modify(BufferDesc* d, const std::string& src, FilePosition* pos, int flags = 0) {
    return d->modifyBuffer(opOf(d), src.data(), int(src.size()), pos, flags);
  }
  // Block sectors read on replica r of the block's committed address.
  std::vector<int> reads(BufferDesc* d, int r) { return blockSectors(d->synched, r); }
  // The block's bytes [from, to) as they must read after src was copied
  // to off over the block's old contents (zeros past its old data).
  std::string after(int64_t b, int from, int to, int off, const std::string& src) {
    std::string s = expected(f_, b, from, to - from);
    for (size_t i = 0; i < src.size(); i++) {
      // Offsets are within the block, and copied bytes outside the window are dropped. With a
      // window from 512 and a copy at 1000, the first source byte lands at index 488.
      const int at = off + int(i);
      if (at >= from && at < to) s[size_t(at - from)] = src[i];
    }
    return s;
  }
  // Walks the list itself under its mutex and also asks for the block's own flag, so a flag and a
  // list that disagree give false for a block that is linked.
  bool onDirtyList(const BufferDesc* d) {
    ThMutexHolder h(&globalFS->dirtyListMutex);
    for (BufferDesc* x = globalFS->dirtyListHeadP; x != nullptr; x = x->nextBdOnDirtyP)
      if (x == d) return d->isOnDirtyList != 0;
    return false;
  }
  static bool same(const HiResTime& a, const HiResTime& b) {
    return a.seconds == b.seconds && a.nanoseconds == b.nanoseconds;
  }
  // Both parities are added, because the slot a block counts in depends on the sync generation and
  // not on the test.
  int dirtyListed() { return globalFS->numBufsOnDirtyList[0].load() + globalFS->numBufsOnDirtyList[1].load(); }
};

// Sectors are 512 bytes. A copy of 100 bytes at 1000 ends at 1100, so it covers sectors 1 and 2
// only in part: both are read and the window becomes 512 to 1536. A copy at 1024 of 512 bytes
// fills sector 2 exactly and needs no read.
TEST_F(BufModify, OnlyTheSectorsACopyCoversPartlyAreRead) {
  const struct {
    const char* what;
    int64_t block;
    int off, len;
    bool recentlyUsed;
    std::vector<int> read;  // of replica 0; replica 1 reads nothing
    std::pair<int, int> window;
    int blockOffset;
  } rows[] = {
      {"512 bytes at 1024: whole sectors, nothing read", BwFull, 1024, 512, false, {}, {1024, 512}, 1024},
      {"100 bytes at 1000: the sectors of both ends", BwFull, 1000, 100, false, {1, 2}, {512, 1024}, 512},
      {"100 bytes at 600: one sector holds both ends", BwFull, 600, 100, false, {1}, {512, 512}, 512},
      {"in the fragment: the sector of the end", BwLast, 0, 100, false, {0}, {0, 512}, 0},
      {"a recently used clean block: still a small window", BwFull, 1000, 100, true, {1, 2}, {512, 1024}, 512},
      {"a preallocated block: a full buffer of zeros, nothing read", BwPrealloc, 1000, 100, false, {}, {0, BwBlock},
       0},
      {"the whole block: nothing read", BwFull, 0, BwBlock, false, {}, {0, BwBlock}, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    BufferDesc* d = acquire(f_, r.block);
    ASSERT_NE(d, nullptr);
    // Makes the block look just used. Recent use widens the window of a dirty block only; this one
    // is clean and still gets a small window.
    if (r.recentlyUsed) d->smallBufferUse = int32_t(BuffAccessCount.load());
    const fsDiskAddr was = d->synched;
    const int64_t size = md().inode.fileSize;
    resetIO();
    FilePosition pos = at(r.block, r.off);
    const std::string src = source(r.len);
    ASSERT_EQ(modify(d, src, &pos), E_OK);
    EXPECT_EQ(reads(d, 0), r.read);
    EXPECT_EQ(reads(d, 1), std::vector<int>{});
    EXPECT_EQ(blockSectors(d->synched, 0, true), std::vector<int>{}) << "nothing written";
    EXPECT_EQ(window(d), r.window);
    EXPECT_EQ(d->blockOffset, r.blockOffset);
    EXPECT_EQ(d->synched, was);
    EXPECT_FALSE(d->addrDirty) << "the block keeps its space";
    EXPECT_TRUE(allocated().empty());
    EXPECT_EQ(md().inode.fileSize, size);
    // Fills whatever part of the buffer has no data yet, so it has to run before the bytes are
    // compared.
    d->prepareToWriteBuffer(BwSubblocksPerBlock);
    const auto [from, len] = window(d);
    EXPECT_EQ(bytes(d, from, len), after(r.block, from, from + len, r.off, src));
    discard(d);
  }
}

// The steps share one block, and each starts from the window the last one left. The second copy
// ends in sector 15, so sectors 3 to 15 are read to join it to the window ending at 1536, which
// gives 512 to 8192. The last copy lies within sector 23, apart from the old window, so sectors 0
// to 15 are written to both replicas and only sector 23 stays cached.
TEST_F(BufModify, ADirtyBlockGrowsItsWindowOrIsWrittenBeforeASmallOne) {
  BufferDesc* d = acquire(f_, BwFull);
  ASSERT_NE(d, nullptr);
  const fsDiskAddr a = d->synched;
  const struct {
    const char* what;
    int off, len, flags;
    bool notRecentlyUsed;
    std::vector<int> read;     // of replica 0
    std::vector<int> written;  // of each replica
    std::pair<int, int> window;
  } steps[] = {
      {"a first copy: a small window", 1000, 100, 0, false, {1, 2}, {}, {512, 1024}},
      {"recently used: the window grows up to the copy", 8000, 100, 0, false, range(3, 16), {}, {512, 7680}},
      {"kept whole (0x04): the front sector read", 100, 100, MB_KEEP_DIRTY_WHOLE, true, {0}, {}, {0, 8192}},
      {"not recently used: written, then a small window", 12000, 100, 0, true, {23}, range(0, 16),
       {11776, 512}},
  };
  std::string want = expected(f_, BwFull, 0, BwBlock);
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    // Recent use is judged against this shared access count, so moving it on ages the block
    // without touching it.
    if (s.notRecentlyUsed) BuffAccessCount.fetch_add(40);
    resetIO();
    FilePosition pos = at(BwFull, s.off);
    const std::string src = source(s.len);
    ASSERT_EQ(modify(d, src, &pos, s.flags), E_OK);
    EXPECT_EQ(blockSectors(a, 0), s.read);
    EXPECT_EQ(blockSectors(a, 1), std::vector<int>{});
    EXPECT_EQ(blockSectors(a, 0, true), s.written);
    EXPECT_EQ(blockSectors(a, 1, true), s.written);
    EXPECT_EQ(window(d), s.window);
    EXPECT_TRUE(d->isDirty());
    // Still 1 in the last step, where the block is written and then made dirty again by the new
    // copy.
    EXPECT_EQ(md().dirtyDataBufs.load(), 1);
    if (!s.written.empty()) {
      // The expected bytes do not hold this step's copy yet, since they are updated further down.
      // What reached the disk is the result of the earlier steps alone.
      EXPECT_EQ(readReplica(a, 1, BwBlockSectors).substr(0, 8192), want.substr(0, 8192)) << "what was written";
    }
    want.replace(size_t(s.off), size_t(s.len), src);
    const auto [from, len] = window(d);
    d->prepareToWriteBuffer(BwSubblocksPerBlock);
    EXPECT_EQ(bytes(d, from, len), want.substr(size_t(from), size_t(len)));
  }
}

TEST_F(BufModify, AHoleOrAGrownFragmentGetsAFullBlock) {
  // A hole lies inside the file, so filling it leaves the size and the last fragment alone.
  // Growing the fragment makes it a full block, but the size ends at the last byte copied, 3100 or
  // 4000 into the block. The copy from 0 to 4000 covers all the old data, so that row reads
  // nothing.
  const struct {
    const char* what;
    int64_t block;
    std::vector<std::pair<int, int>> writes;  // offset, length
    std::vector<int> read;                    // of the old space's replica 0
    int16_t fragmentSubblocks;
    uint32_t fragmentChanged;
    int64_t size;
  } rows[] = {
      {"a hole", BwHole, {{1000, 100}}, {}, BwFragSubblocks, 0, BwFileSize},
      {"a hole written twice", BwHole, {{1000, 100}, {8000, 200}}, {}, BwFragSubblocks, 0, BwFileSize},
      {"a hole written whole", BwHole, {{0, BwBlock}}, {}, BwFragSubblocks, 0, BwFileSize},
      {"past the last fragment", BwLast, {{3000, 100}}, range(0, BwFragSubblocks), BwSubblocksPerBlock, 1,
       BwLast * BwBlock + 3100},
      {"the last fragment rewritten from 0 past its end", BwLast, {{0, 4000}}, {}, BwSubblocksPerBlock, 1,
       BwLast * BwBlock + 4000},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    dropFile();  // each row on the file as laid out
    ASSERT_NO_FATAL_FAILURE(newDataFile());
    BufferDesc* d = acquire(f_, r.block);
    ASSERT_NE(d, nullptr);
    const fsDiskAddr was = d->synched;
    // Cleared after the file is laid out and the block acquired, so that only the space and the
    // transfers of the copies are counted.
    fakeData->allocated.clear();
    resetIO();
    std::string want = expected(f_, r.block, 0, BwBlock);
    for (const auto& [off, len] : r.writes) {
      FilePosition pos = at(r.block, off);
      const std::string src = source(len);
      ASSERT_EQ(modify(d, src, &pos), E_OK);
      want.replace(size_t(off), size_t(len), src);
      // Initialised data runs from 0 to the end of the furthest copy: 1100 after the first write
      // to the hole, 8200 after the second. The gap from 1100 to 8000 must therefore already be
      // zeros, which the final comparison checks.
      EXPECT_EQ(d->initDataLength, std::max(off + len, r.read.empty() ? 0 : BwFragSubblocks * BwSubblock))
          << "the rest is zeroed before the write";
    }
    EXPECT_EQ(blockSectors(was, 0), r.read);
    EXPECT_EQ(blockSectors(was, 1), std::vector<int>{});
    EXPECT_EQ(totalIO(), int(r.read.size())) << "nothing else read or written";
    // In the row with two writes, the second has to find the space already assigned and not ask
    // for more.
    ASSERT_EQ(allocated().size(), 1u) << "one full block, once";
    EXPECT_EQ(allocated()[0].nSubblocks, BwSubblocksPerBlock);
    EXPECT_EQ(allocated()[0].nReplicas, 2);
    EXPECT_EQ(d->assigned, allocated()[0]);
    EXPECT_EQ(d->synched, was) << "committed only after the write";
    EXPECT_TRUE(d->addrDirty);
    EXPECT_TRUE(f_->newBlock);
    EXPECT_EQ(window(d), std::make_pair(0, BwBlock));
    EXPECT_EQ(md().fragmentSubblocks, r.fragmentSubblocks);
    EXPECT_EQ(md().fragmentChanged & 1, r.fragmentChanged);
    EXPECT_EQ(md().inode.fileSize, r.size);
    d->prepareToWriteBuffer(BwSubblocksPerBlock);
    EXPECT_EQ(bytes(d, 0, BwBlock), want) << "zeros around the copies in a hole";
    discard(d);
  }
}

TEST_F(BufModify, AFetchPreparesTheBlockAndChangesNothingElse) {
  const struct {
    const char* what;
    int64_t block;
    int off, len;
    LockModeEnum mode;
    bool newSpace;
  } rows[] = {
      {"an allocated block", BwFull, 1000, 100, lmXW, false},
      {"a hole", BwHole, 1000, 100, lmLX, true},
      {"past the last fragment", BwLast, 3000, 100, lmXW, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    BufferDesc* d = acquire(f_, r.block, r.mode);
    ASSERT_NE(d, nullptr);
    const HiResTime mtime = md().inode.mtime;
    FilePosition pos = at(r.block, r.off);
    const FilePosition before = pos;
    // A source is passed as for a real copy. The later comparison with the old contents shows that
    // none of it reached the buffer.
    ASSERT_EQ(modify(d, source(r.len), &pos, MB_IS_FETCH), E_OK);
    EXPECT_TRUE(d->dataValid);
    EXPECT_TRUE(windowHolds(d, r.off, r.len));
    EXPECT_FALSE(d->isDirty());
    EXPECT_FALSE(onDirtyList(d));
    EXPECT_EQ(md().dirtyDataBufs.load(), 0);
    EXPECT_EQ(md().inode.fileSize, BwFileSize);
    EXPECT_TRUE(same(md().inode.mtime, mtime));
    EXPECT_EQ(pos.offset, before.offset);
    EXPECT_EQ(pos.blockOffset, before.blockOffset);
    // Space is assigned during the preparation, so the address can be dirty while the data is not
    // and the block is on no dirty list.
    EXPECT_EQ(bool(d->addrDirty), r.newSpace);
    EXPECT_EQ(bytes(d, r.off, r.len), expected(f_, r.block, r.off, r.len));
    discard(d);
  }
}

// A copy that ends on the block boundary must not leave blockOffset at 16384. From 16284, 100
// bytes bring the file offset to the boundary, which is written as the next block with offset 0.
TEST_F(BufModify, ThePositionMovesPastTheCopy) {
  const struct {
    const char* what;
    int64_t block;
    int off, len;
    FilePosition want;
  } rows[] = {
      {"inside the block", BwFull, 1000, 100, at(BwFull, 1100)},
      {"the block's last bytes: offset 0 of the next block", BwFull, BwBlock - 100, 100, at(BwFull + 1, 0)},
      {"the whole block", BwFull3, 0, BwBlock, at(BwFull3 + 1, 0)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    BufferDesc* d = acquire(f_, r.block);
    ASSERT_NE(d, nullptr);
    FilePosition pos = at(r.block, r.off);
    ASSERT_EQ(modify(d, source(r.len), &pos), E_OK);
    EXPECT_EQ(pos.offset, r.want.offset);
    EXPECT_EQ(pos.blockNum, r.want.blockNum);
    EXPECT_EQ(pos.blockOffset, r.want.blockOffset);
    discard(d);
  }
}

TEST_F(BufModify, AModifiedBlockIsDirtyOnceAndTheFileChanges) {
  BufferDesc* d = acquire(f_, BwFull);
  ASSERT_NE(d, nullptr);
  // Starts from zero so that the first copy's time update is certain to show.
  md().inode.mtime = HiResTime(0);
  const struct {
    const char* what;
    int off, len, flags;
    bool mtimeSet;
  } steps[] = {
      {"a first copy", 1000, 100, 0, true},
      {"a second copy, no time update", 4000, 100, MB_NO_TIME, false},
      {"a third copy", 6000, 100, 0, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    const HiResTime mtime0 = md().inode.mtime;
    FilePosition pos = at(BwFull, s.off);
    ASSERT_EQ(modify(d, source(s.len), &pos, s.flags), E_OK);
    EXPECT_TRUE(d->isDirty());
    EXPECT_TRUE(onDirtyList(d));
    EXPECT_EQ(dirtyListed(), 1) << "listed once";
    EXPECT_EQ(md().dirtyDataBufs.load(), 1);
    // Checked in both directions: a plain copy has to move the time and MB_NO_TIME has to leave it
    // as it was.
    EXPECT_EQ(!same(md().inode.mtime, mtime0), s.mtimeSet);
    EXPECT_TRUE(f_->dioFlushNeeded);
  }
  // Three copies leave the block's lock as valid as before.
  EXPECT_EQ(d->lk.status, lkValid);
}

TEST_F(BufModify, AFailedPreparationCopiesNothing) {
  const struct {
    const char* what;
    int64_t block;
    int off, len;
    Errno allocation;  // the allocator's answer
    bool readErrors;   // the copy's first sector unreadable on both replicas
    Errno rc;
  } rows[] = {
      {"no space for a hole", BwHole, 1000, 100, E_NOSPC, false, E_NOSPC},
      {"no space for a grown fragment", BwLast, 3000, 100, E_NOSPC, false, E_NOSPC},
      {"a read error before the copy", BwFull, 1000, 100, E_OK, true, E_IO},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    BufferDesc* d = acquire(f_, r.block);
    ASSERT_NE(d, nullptr);
    const fsDiskAddr was = d->synched;
    // Set only after the block is acquired, so the failure meets the copy and not the set-up.
    fakeData->fail = r.allocation;
    std::vector<int> faults;
    // Sector 1 holds byte 1000, where the copy begins. It fails on both replicas, so neither can
    // supply it; rows without read errors skip the loop.
    for (int k = 0; r.readErrors && k < 2; k++)
      faults.push_back(cxiDiskFaultAdd(diskFaultSectors(DiskFault::IOError, sg_->disk(k)->devId, DiskFaultRead,
                                                        int64_t(was.addrs[k].getSector()) + 1, 1)));
    FilePosition pos = at(r.block, r.off);
    EXPECT_EQ(modify(d, source(r.len), &pos), r.rc);
    // The faults and the allocator's answer are taken back before the checks, so that a failed
    // expectation cannot carry them into later rows.
    for (int id : faults) cxiDiskFaultRemove(id);
    fakeData->fail = E_OK;
    EXPECT_FALSE(d->dataValid);
    EXPECT_FALSE(d->isDirty());
    EXPECT_FALSE(d->addrDirty);
    // The old address stays in place, and with the size, the fragment and the position unchanged
    // the caller sees the file as it was before the attempt.
    EXPECT_EQ(d->assigned, was);
    EXPECT_EQ(md().dirtyDataBufs.load(), 0);
    EXPECT_EQ(md().inode.fileSize, BwFileSize);
    EXPECT_EQ(md().fragmentSubblocks, BwFragSubblocks);
    EXPECT_EQ(pos.blockOffset, r.off);
    discard(d);
  }
}

// Acquiring the block works; the copy is what fails. A block added here would leave the short
// fragment in the middle of the file, so the call returns E_METADATA before it allocates, reads or
// writes, and the position stays put.
TEST_F(BufModify, ABlockPastALastFragmentTheInodeStillHasIsRefused) {
  BufferDesc* d = acquire(f_, BwLast + 1);
  ASSERT_NE(d, nullptr);
  resetIO();
  FilePosition pos = at(BwLast + 1, 0);
  EXPECT_EQ(modify(d, source(100), &pos), E_METADATA);
  EXPECT_FALSE(d->dataValid);
  EXPECT_FALSE(d->isDirty());
  EXPECT_TRUE(allocated().empty());
  EXPECT_EQ(totalIO(), 0);
  EXPECT_EQ(pos.blockOffset, 0);
}

}  // namespace
