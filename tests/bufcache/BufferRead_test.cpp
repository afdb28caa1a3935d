// Reading cached blocks of a file on a file system of the in-process layer:
// the sectors each read moves, the window it leaves and the bytes the
// window holds; holes and preallocated blocks without I/O, small windows of
// rarely used blocks, a fragment's end, a replicated directory's damaged
// replica and the errors that leave no valid data.

#include "BufWorld.h"

namespace {

// Each test acquires a block's descriptor, clears the I/O record just before the call it measures,
// runs that call (mostly mbv), then compares the sectors moved, the window left and the bytes in
// it with what the fixture's file should hold. A window is written as a start offset in the block
// and a length, and a sector is 512 bytes. Whether a block gets a small window or a whole one
// depends on the shared BuffAccessCount set against the descriptor's smallBufferUse, so tests
// adjust one or the other first. Tests that loop over rows discard the descriptor after each row,
// so that no cached data reaches the next.
class BufRead : public BufWorld {
 protected:
  // An offset and length of 0 ask for the whole block, which for a last block stored as a fragment
  // means the fragment alone.
  Errno mbv(BufferDesc* d, int off, int len, int flags = 0) {
    return d->makeBufferValid(opOf(d), off, len, flags);
  }
  // Block sectors read on each replica of the block's address.
  std::vector<int> reads(BufferDesc* d, int r) { return blockSectors(d->synched, r); }
};

// The first vector is taken by value, so the caller's copy stays as it was.
std::vector<int> cat(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(BufRead, TheFixtureLaysOutTheFile) {
  const fsDiskAddr a = blockAddr(f_, BwFull);
  ASSERT_EQ(a.nReplicas, 2);
  EXPECT_EQ(readReplica(a, 1, BwBlockSectors), expected(f_, BwFull, 0, BwBlock));
  EXPECT_TRUE(blockAddr(f_, BwHole).isNULL());
  EXPECT_TRUE(BufferDesc::isPrealloc(blockAddr(f_, BwPrealloc)));
  EXPECT_EQ(blockAddr(f_, BwLast).nSubblocks, BwFragSubblocks);
  // The checks above may have moved sectors themselves; from here only the two-sector read below
  // is counted.
  resetIO();
  EXPECT_EQ(readReplica(a, 0, 2).size(), 1024u);
  // Shows that I/O is recorded per replica and by sector within the block; the tests that expect
  // no reads rely on this record.
  EXPECT_EQ(blockSectors(a, 0), (std::vector<int>{0, 1}));
  EXPECT_EQ(blockSectors(a, 1), std::vector<int>{});
  EXPECT_EQ(totalIO(), 2);
}

TEST_F(BufRead, HolesAndPreallocatedBlocksReadAsZerosWithoutIO) {
  const struct {
    const char* what;
    int64_t block;
    int off, len;
  } rows[] = {
      {"a hole, whole", BwHole, 0, 0},
      {"a hole, 100 bytes at 5000", BwHole, 5000, 100},
      {"a preallocated block, whole", BwPrealloc, 0, 0},
      {"a preallocated block, 100 bytes at 5000", BwPrealloc, 5000, 100},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    BufferDesc* d = acquire(f_, r.block);
    ASSERT_NE(d, nullptr);
    resetIO();
    // The request for 100 bytes at 5000 must give the same whole-block window as the request for
    // everything, since zeros cost no I/O.
    ASSERT_EQ(mbv(d, r.off, r.len), E_OK);
    EXPECT_EQ(totalIO(), 0);
    // Before the end of the file: the whole block.
    EXPECT_EQ(window(d), std::make_pair(0, BwBlock));
    EXPECT_EQ(bytes(d, 0, BwBlock), std::string(BwBlock, '\0'));
    EXPECT_EQ(d->lk.status, lkValid);
    EXPECT_TRUE(f_->dioFlushNeeded);
    EXPECT_EQ(d->ioState.load(), uint32_t(BufferNoIO));
    discard(d);
  }
}

TEST_F(BufRead, ARarelyUsedBlockGetsASmallWindowThatGrowsByTheMissingSectors) {
  // Acquired in lmRO so that the check after the loop can see the read raise the mode to lmXW.
  BufferDesc* d = acquire(f_, BwFull, lmRO);
  ASSERT_NE(d, nullptr);
  // The steps share one descriptor and build on each other, so their order matters. Byte 5000 lies
  // in sector 9 (9 * 512 = 4608), and 5100 is still below that sector's end at 5120. The fourth
  // step keeps sector 9 and reads the other 31.
  const struct {
    const char* what;
    int off, len;
    std::vector<int> read;  // of replica 0; replica 1 reads nothing
    std::pair<int, int> window;
    int blockOffset;
    int64_t takes;  // small-buffer takes so far
  } steps[] = {
      {"100 bytes at 5000: sector 9 only", 5000, 100, {9}, {4608, 512}, 4608, 1},
      {"the same again: the fast path", 5000, 100, {}, {4608, 512}, 4608, 1},
      {"other bytes of the window: the fast path", 4700, 300, {}, {4608, 512}, 4608, 1},
      {"bytes at 100: the buffer grows, the window moves to 0", 100, 200, cat(range(0, 9), range(10, 32)),
       {0, BwBlock}, 0, 1},
      {"the whole block: the fast path", 0, 0, {}, {0, BwBlock}, 0, 1},
  };
  // The counter is global, so takes are measured from its value here.
  const int64_t count0 = BuffAccessCount.load();
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    resetIO();
    ASSERT_EQ(mbv(d, s.off, s.len), E_OK);
    EXPECT_EQ(reads(d, 0), s.read);
    EXPECT_EQ(reads(d, 1), std::vector<int>{});
    EXPECT_EQ(window(d), s.window);
    // The block offset at which the buffer's memory begins: 4608 for the small buffer, 0 once it
    // holds the whole block.
    EXPECT_EQ(d->blockOffset, s.blockOffset);
    EXPECT_EQ(BuffAccessCount.load() - count0, s.takes);
    const int len = s.len > 0 ? s.len : BwBlock;
    EXPECT_EQ(bytes(d, s.off, len), expected(f_, BwFull, s.off, len));
  }
  EXPECT_EQ(opOf(d)->activeMode, lmXW) << "raised for the reads";
  EXPECT_EQ(bytes(d, 0, BwBlock), expected(f_, BwFull, 0, BwBlock));
}

TEST_F(BufRead, TheWindowAReadLeaves) {
  // Windows are the request rounded out to sectors: 1000 to 1100 becomes 512 to 1536. The last
  // block has 4 sectors (2048 bytes) on disk, so 2000 to 2200 gives 1536 to 2560, where sector 3
  // is read and the rest is zeros.
  const struct {
    const char* what;
    int64_t block;
    int off, len, flags;
    bool recentlyUsed;
    std::vector<int> read;  // of replica 0
    std::pair<int, int> window;
    int blockOffset;
  } rows[] = {
      {"a recently used block: the whole block", BwFull, 5000, 100, 0, true, range(0, 32), {0, BwBlock}, 0},
      {"small buffer forbidden (flags 5): the request's sectors, a full buffer", BwFull, 1000, 100, 5, false,
       {1, 2}, {512, 1024}, 0},
      {"modify intent allowing small (flags 0x11)", BwFull, 1000, 100, 0x11, false, {1, 2}, {512, 1024}, 512},
      {"a directory lookup's small window regardless of use (0x20)", BwFull, 5000, 100, 0x20, true, {9},
       {4608, 512}, 4608},
      {"past the fragment: the whole fragment, zeros after", BwLast, 3000, 100, 0, false, range(0, 4),
       {0, 3584}, 0},
      {"across the fragment's end: its last sector, zeros after", BwLast, 2000, 200, 0, false, {3},
       {1536, 1024}, 1536},
      {"the whole last block: the fragment", BwLast, 0, 0, 0, false, range(0, 4), {0, 2048}, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    BufferDesc* d = acquire(f_, r.block);
    ASSERT_NE(d, nullptr);
    // Makes the block's last use equal to the present count, hence recent; a block left as
    // acquired counts as rarely used.
    if (r.recentlyUsed) d->smallBufferUse = int32_t(BuffAccessCount.load());
    resetIO();
    ASSERT_EQ(mbv(d, r.off, r.len, r.flags), E_OK);
    EXPECT_EQ(reads(d, 0), r.read);
    EXPECT_EQ(reads(d, 1), std::vector<int>{});
    EXPECT_EQ(window(d), r.window);
    EXPECT_EQ(d->blockOffset, r.blockOffset);
    // For a whole-block request only the window is compared, as the last block's ends at 2048.
    const int len = r.len > 0 ? r.len : r.window.second;
    EXPECT_EQ(bytes(d, r.off, len), expected(f_, r.block, r.off, len));
    // initDataLength is an offset in the block, not a count from the window's start: it must cover
    // the request and may stop short of the window's end.
    EXPECT_GE(d->initDataLength, r.off + len);
    EXPECT_LE(d->initDataLength, d->windowEnd());
    discard(d);
  }
}

TEST_F(BufRead, BeforeAWriteTheWindowsTailIsZeroed) {
  BufferDesc* d = acquire(f_, BwLast);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(mbv(d, 3000, 100), E_OK);
  ASSERT_EQ(window(d), std::make_pair(0, 3584));
  ASSERT_EQ(d->initDataLength, 3100);
  // Garbage from 3100 to the window's end makes any byte that is not zeroed show up in the last
  // comparison.
  memset(d->dataBufP->getDataP() + 3100, 0x55, 3584 - 3100);
  d->prepareToWriteBuffer(6);  // 3072 bytes: initialised already
  EXPECT_EQ(d->initDataLength, 3100);
  // Asks for the whole block, yet zeroing stops at 3584 because the window ends there.
  d->prepareToWriteBuffer(BwSubblocksPerBlock);
  EXPECT_EQ(d->initDataLength, 3584) << "up to the window's end";
  EXPECT_EQ(bytes(d, 0, 3584), expected(f_, BwLast, 0, 3584));
}

TEST_F(BufRead, DirtyDataIsWrittenBeforeItsBufferGivesWayToASmallWindow) {
  BufferDesc* d = acquire(f_, BwFull);
  ASSERT_NE(d, nullptr);
  const fsDiskAddr a = d->synched;
  FilePosition pos{1000, BwFull, 1000};
  const std::string src(100, 'W');
  ASSERT_EQ(d->modifyBuffer(opOf(d), src.data(), 100, &pos, 0), E_OK);
  ASSERT_EQ(window(d), std::make_pair(512, 1024));
  // Without this the block would still count as recently used, and the read would take the whole
  // block instead of sector 9.
  BuffAccessCount.fetch_add(40);  // not used recently
  resetIO();
  ASSERT_EQ(mbv(d, 5000, 100), E_OK);
  // Bytes 1000 to 1099 touch sectors 1 and 2. Both replicas must receive them before the buffer is
  // reused, or the change would be lost.
  EXPECT_EQ(blockSectors(a, 0, true), range(1, 3)) << "the dirty window written";
  EXPECT_EQ(blockSectors(a, 1, true), range(1, 3));
  EXPECT_EQ(reads(d, 0), std::vector<int>{9});
  EXPECT_FALSE(d->isDirty());
  EXPECT_EQ(window(d), std::make_pair(4608, 512));
  EXPECT_EQ(bytes(d, 5000, 100), expected(f_, BwFull, 5000, 100));
  std::string want = expected(f_, BwFull, 512, 1024);
  // The string starts at block offset 512, so the change lies at 488 in it.
  want.replace(1000 - 512, 100, src);
  EXPECT_EQ(readReplica(a, 1, 3).substr(512), want);
}

TEST_F(BufRead, AReplicatedDirectoryBlockIsTakenFromAReplicaThatChecks) {
  // Replicas are tried in order, the second only when the first fails its check. A window that
  // leaves out the header cannot be checked, so the last row accepts sector 9 from the damaged
  // replica.
  const struct {
    const char* what;
    std::vector<int> damaged;
    int off, len, flags;
    Errno rc;
    std::vector<int> read0, read1;
  } rows[] = {
      {"both replicas good", {}, 0, 0, 0x20, E_OK, range(0, 32), {}},
      {"the first replica damaged", {0}, 0, 0, 0x20, E_OK, range(0, 32), range(0, 32)},
      {"both replicas damaged", {0, 1}, 0, 0, 0x20, E_METADATA, range(0, 32), range(0, 32)},
      {"a small window past the header: not checked", {0}, 5000, 100, 0x20, E_OK, {9}, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const fsDiskAddr a = blockAddr(dir_, 0);
    // Damage is done on disk and outlives the descriptor, so both replicas are rewritten for each
    // row, before the block is acquired.
    ASSERT_NO_FATAL_FAILURE(writeReplicas(a, stored(dir_, 0, BwBlock, false)));
    for (int k : r.damaged) ASSERT_NO_FATAL_FAILURE(damage(a, k));
    BufferDesc* d = acquire(dir_, 0);
    ASSERT_NE(d, nullptr);
    resetIO();
    ASSERT_EQ(mbv(d, r.off, r.len, r.flags), r.rc);
    EXPECT_EQ(reads(d, 0), r.read0);
    EXPECT_EQ(reads(d, 1), r.read1);
    EXPECT_EQ(d->ioState.load(), uint32_t(BufferNoIO));
    if (r.rc != E_OK) {
      EXPECT_FALSE(d->dataValid);
    } else {
      const int len = r.len > 0 ? r.len : BwBlock;
      EXPECT_EQ(bytes(d, r.off, len), stored(dir_, 0, BwBlock, false).substr(size_t(r.off), size_t(len)));
      EXPECT_EQ(d->dataBufP->getType(), uint32_t(BufMetadata));
    }
    discard(d);
  }
}

TEST_F(BufRead, AFailedReadLeavesNoValidData) {
  const struct {
    const char* what;
    int64_t block;
    bool brokenAddress;
    bool diskErrors;  // on both replicas
    Errno rc;
  } rows[] = {
      {"a broken address", BwFull3, true, false, E_IO},
      {"both replicas unreadable", BwFull, false, true, E_IO},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    if (r.brokenAddress) {
      // Must come before acquire, so that the descriptor is set up with the broken address.
      ASSERT_NO_FATAL_FAILURE(setBlockAddr(f_, r.block, broken()));
    }
    BufferDesc* d = acquire(f_, r.block);
    ASSERT_NE(d, nullptr);
    d->smallBufferUse = int32_t(BuffAccessCount.load());  // the whole block
    resetIO();
    std::vector<int> faults;
    // Replica k is taken to lie on disk k. The loop adds nothing for the broken address, which has
    // no sectors to fail.
    for (int k = 0; r.diskErrors && k < 2; k++)
      faults.push_back(cxiDiskFaultAdd(diskFaultSectors(DiskFault::IOError, sg_->disk(k)->devId, DiskFaultRead,
                                                        int64_t(d->synched.addrs[k].getSector()),
                                                        BwBlockSectors)));
    // EXPECT lets a wrong result still reach the removal of the faults below; ASSERT would return
    // with them in place.
    EXPECT_EQ(mbv(d, 0, 0), r.rc);
    for (int id : faults) cxiDiskFaultRemove(id);
    EXPECT_FALSE(d->dataValid);
    EXPECT_EQ(d->lk.status, lkInvalid);
    // A failed read must also end its I/O state, not just report the error.
    EXPECT_EQ(d->ioState.load(), uint32_t(BufferNoIO));
    if (r.brokenAddress) {
      EXPECT_EQ(totalIO(), 0);
    } else {
      // Only that each replica was tried is checked, not how many sectors were attempted before
      // the error.
      EXPECT_FALSE(reads(d, 0).empty());
      EXPECT_FALSE(reads(d, 1).empty()) << "the second replica tried too";
    }
    discard(d);
  }
}

}  // namespace
