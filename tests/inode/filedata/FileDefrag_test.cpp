// The defragmentation of one file: which of its blocks are looked at (the
// last one, or all of them when file blocks are smaller than disk blocks;
// only the indirect blocks when asked), each replica on a disk of the pass
// moved with its bytes, its pointer following and its old place freed; a
// leaf whose new replica takes no write kept at its new address with the
// missed update recorded. And the attribute record of a file.

#include <gtest/gtest.h>

#include "FileStepWorld.h"
#include "inode/DefragPrepare.h"
#include "inode/InodeAttrRecord.h"
#include "stripe/DefragData.h"
#include "tasking/linux/kxCalls.h"

namespace {

class FileDefrag : public FileStep {
 protected:
  void SetUp() override {
    FileStep::SetUp();
    if (HasFatalFailure()) return;
    dd_.sgP = sg_;
    dd_.curPass = 0;
    dd_.curIno = int32_t(Ino);
    dd_.curInoFragm = 1;
  }
  void TearDown() override {
    unlockFile();
    if (f_ != nullptr && f_->metadata.inode.indirectionLevel() == INDIRECTION_DIRECT)
      for (int64_t b = 0; b <= BwLast; b++) acquire(f_, b);
    FileStep::TearDown();
  }
  // The pass works through disk slot index alone (-1: no disk).
  void passOn(int index) {
    dd_.diskPass.assign(BwDisks, -1);
    if (index >= 0) dd_.diskPass[size_t(index)] = 0;
  }
  Errno run() {
    resetIO();
    if (op_.fsOfP == nullptr) lockFile();
    return md().defragFile(&op_, &dd_);
  }
  bool wasFreed(const DiskAddr96& da) {
    for (const fsDiskAddr& a : freed())
      for (int r = 0; r < a.nReplicas; r++)
        if (a.addrs[r] == da) return true;
    return false;
  }

  defragData dd_;
};

// A file with nothing on the pass's disks keeps every address; its dirty
// blocks are still written.
TEST_F(FileDefrag, NothingOnThePassDisksLeavesTheFileInPlace) {
  passOn(-1);
  BufferDesc* d = acquire(f_, BwFull3);
  dirty(d, 0, BwBlock);
  opOf(d)->releaseBuffer(BwFull3, 0, lmNL);
  std::vector<fsDiskAddr> before;
  for (int64_t b = 0; b <= BwLast; b++) before.push_back(blockAddr(f_, b));

  EXPECT_EQ(run(), E_OK);

  EXPECT_TRUE(allocated().empty());
  EXPECT_TRUE(freed().empty());
  for (int64_t b = 0; b <= BwLast; b++) EXPECT_TRUE(same(blockAddr(f_, b), before[size_t(b)])) << b;
  EXPECT_FALSE(d->isDirty());
  EXPECT_EQ(onDisk(blockAddr(f_, BwFull3), 0, 0, BwBlock), newBytes(BwFull3, 0, BwBlock));
  EXPECT_EQ(op_.fileLockMode, lmRF);
  EXPECT_FALSE(f_->underDefrag);
}

// With the pass on disk 1, a file whose blocks fill a disk block has only
// its last block moved; with smaller file blocks every block with space
// on disk 1 is (the preallocated one with nothing to copy). The replica on
// disk 2 stays, the new one holds the block's bytes, the old one is freed.
TEST_F(FileDefrag, BlocksLookedAtFollowTheFileBlockSize) {
  struct Case {
    const char* name;
    int subblocksPerFileBlock;
    std::vector<int64_t> moved;
  };
  const Case cases[] = {
      {"file blocks fill disk blocks", BwSubblocksPerBlock, {BwLast}},
      {"file blocks smaller than disk blocks", 16, {BwFull, BwPrealloc, BwFull3, BwLast}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    passOn(0);
    md().subblocksPerFileBlock = c.subblocksPerFileBlock;
    std::vector<fsDiskAddr> before;
    for (int64_t b = 0; b <= BwLast; b++) before.push_back(blockAddr(f_, b));

    EXPECT_EQ(run(), E_OK);

    EXPECT_EQ(allocated().size(), c.moved.size());
    for (int64_t b = 0; b <= BwLast; b++) {
      SCOPED_TRACE(b);
      const fsDiskAddr& old = before[size_t(b)];
      const fsDiskAddr now = blockAddr(f_, b);
      const bool moves = std::find(c.moved.begin(), c.moved.end(), b) != c.moved.end();
      if (!moves) {
        EXPECT_TRUE(same(now, old));
        continue;
      }
      ASSERT_EQ(now.nReplicas, 2);
      EXPECT_EQ(now.nSubblocks, old.nSubblocks);
      EXPECT_EQ(now.addrs[0].getDiskNum(), 1);
      EXPECT_FALSE(now.addrs[0].getSector() == old.addrs[0].getSector());
      EXPECT_TRUE(now.addrs[1] == old.addrs[1]);
      EXPECT_TRUE(wasFreed(old.addrs[0]));
      if (!BufferDesc::isPrealloc(now)) {
        const int len = now.nSubblocks * BwSubblock;
        EXPECT_EQ(onDisk(now, 0, 0, len), stored(f_, b, len, false));
      }
    }
  }
}

// A block whose new replica takes no write stays where it was and its new
// place is freed again; the blocks after it still move.
TEST_F(FileDefrag, FailedMoveLeavesTheBlockAndTheOthersGoOn) {
  passOn(0);
  md().subblocksPerFileBlock = 16;
  const fsDiskAddr old = blockAddr(f_, BwFull);
  const fsDiskAddr old3 = blockAddr(f_, BwFull3), oldLast = blockAddr(f_, BwLast);
  const RepDiskAddr firstPlace = firstNew(1);  // block 0's, the first allocated
  cxiDiskFaultAdd(diskFaultSectors(DiskFault::IOError, sg_->disk(0)->devId, DiskFaultWrite,
                                   int64_t(firstPlace.addrs[0].getSector()), BwBlockSectors));

  EXPECT_EQ(run(), E_OK);

  EXPECT_TRUE(same(blockAddr(f_, BwFull), old));
  EXPECT_TRUE(wasFreed(firstPlace.addrs[0]));
  EXPECT_FALSE(wasFreed(old.addrs[0]));
  EXPECT_TRUE(wasFreed(old3.addrs[0]));
  EXPECT_TRUE(wasFreed(oldLast.addrs[0]));
  EXPECT_FALSE(blockAddr(f_, BwLast).addrs[0] == oldLast.addrs[0]);
}

// The places of one address: a replica on a disk of the pass gets a new one
// on the same disk with its flag bits, the others stay; a replica that
// finds no space stays too; nothing is taken once the file system has
// panicked.
TEST_F(FileDefrag, PrepareDefragMovesOnlyThePassReplicas) {
  struct Case {
    const char* name;
    int passIndex;
    bool noSpace;
    bool panicked;
    Errno result;
    int moved;
  };
  const Case cases[] = {
      {"replica on disk 1 moves", 0, false, false, E_OK, 1},
      {"no disk of the pass", -1, false, false, E_OK, 0},
      {"no space on disk 1", 0, true, false, E_OK, 0},
      {"panicked", 0, false, true, E_PANIC, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    passOn(c.passIndex);
    fakeData->allocated.clear();
    fakeData->fail = c.noSpace ? Errno(E_NOSPC) : Errno(E_OK);
    if (c.panicked) sg_->markPanicked(E_OK);
    const fsDiskAddr old = withSubblocks(preallocated(slotAddr(3, 2)), BwFragSubblocks);
    fsDiskAddr newDA, copyDA, allocDA, freeDA;
    long long lsn = -1;

    EXPECT_EQ(PrepareDefrag(old, newDA, copyDA, allocDA, freeDA, &lsn, &dd_), c.result);

    sg_->clearPanicState();
    fakeData->fail = E_OK;
    EXPECT_EQ(allocated().size(), size_t(c.moved));
    EXPECT_EQ(copyDA.nReplicas, c.moved);
    EXPECT_EQ(allocDA.nReplicas, c.moved);
    EXPECT_EQ(freeDA.nReplicas, c.moved);
    if (c.result != E_OK) continue;
    ASSERT_EQ(newDA.nReplicas, 2);
    EXPECT_EQ(newDA.nSubblocks, BwFragSubblocks);
    EXPECT_TRUE(newDA.addrs[1] == old.addrs[1]);
    if (c.moved == 0) {
      EXPECT_TRUE(newDA.addrs[0] == old.addrs[0]);
      continue;
    }
    EXPECT_EQ(newDA.addrs[0].getDiskNum(), 1);
    EXPECT_TRUE(BufferDesc::isPrealloc(newDA));
    EXPECT_TRUE(copyDA.addrs[0] == newDA.addrs[0] && allocDA.addrs[0] == newDA.addrs[0]);
    EXPECT_TRUE(freeDA.addrs[0] == old.addrs[0]);
  }
}

// Indirect blocks move only in a file of level 2 or more; with
// DEFRAG_IND_ONLY its data blocks stay where they are.
TEST_F(FileDefrag, IndirectBlocksOnlyWhereTheFileHasThem) {
  for (int level : {1, 2}) {
    SCOPED_TRACE(level);
    TearDown();
    SetUp();
    passOn(0);
    dd_.curInoFragm = DEFRAG_IND_ONLY;
    const RepDiskAddr data = slotAddr(6, 1);
    RepDiskAddr leaf;
    std::string bytes;
    if (level == 2) {
      leaf = levelTwoFile(1, {{0, data}});
      bytes = read(leaf, IndSectors);
    }

    EXPECT_EQ(run(), E_OK);

    if (level == 1) {
      EXPECT_TRUE(allocated().empty());
      EXPECT_TRUE(freed().empty());
      continue;
    }
    ASSERT_EQ(allocated().size(), 1u);
    const RepDiskAddr now = leafPointer();
    ASSERT_EQ(now.nReplicas, 1);
    EXPECT_TRUE(now.addrs[0] == allocated()[0].addrs[0]);
    EXPECT_TRUE(static_cast<RepDiskAddr&>(cached(1, 0)->assignedIndDA).compAddr(now));
    EXPECT_EQ(read(now, IndSectors), bytes);
    EXPECT_TRUE(freedBehindLog(leaf));
    EXPECT_TRUE(pointer(cached(1, 0), 0).compAddr(data));
  }
}

// The leaf's new replica lies on a disk that takes no write: the leaf
// keeps its replica on disk 1 and names the new one, the file is marked
// as having missed a metadata update, and the old replica is freed.
TEST_F(FileDefrag, LeafWrittenToFewerReplicasKeptWithMissedUpdate) {
  const RepDiskAddr leaf = levelTwoFile(2, {}, true);
  passOn(1);
  remoteMetanode(f_);
  diskDown(2);

  EXPECT_EQ(run(), E_OK);

  expectKeptWithMissedUpdate(leaf);
  EXPECT_TRUE(wasFreed(leaf.addrs[1]));
}

// ---- The attribute record.

uint32_t word(const char* rec, int off) {
  uint32_t v;
  memcpy(&v, rec + off, 4);
  return v;
}
uint16_t half(const char* rec, int off) {
  uint16_t v;
  memcpy(&v, rec + off, 2);
  return v;
}

TEST_F(FileDefrag, AttributeRecordOfARegularFile) {
  CachedInodeHeader& h = md().inode;
  h.mode = 0x81A4;
  h.uid = 1001;
  h.gid = 2002;
  h.nlink = 3;
  h.generation = GenNum::fromHost(0x00012345).stored;
  h.atime = HiResTime(100u, 1u);
  h.mtime = HiResTime(200u, 2u);
  h.ctime = HiResTime(300u, 3u);
  h.fileModifiedSnapId = 7;
  h.accessAcl = 0;
  h.currentMetadataReplicas = h.currentDataReplicas = 1;
  char rec[OrvoIattrBytes + 4];
  memset(rec, 0xAA, sizeof rec);

  md().cachedInode2iattr(rec, OrvoIattrBytes);

  const struct {
    int off;
    uint32_t value;
  } words[] = {{0, 1},     {4, 104},   {8, 0},   {12, 0x81A4}, {16, 1001}, {20, 2002}, {24, Ino},
               {28, 0x00012345}, {60, 100}, {64, 1}, {68, 200}, {72, 2}, {76, 300}, {80, 3},
               {84, 0},    {88, 0},    {92, 7}};
  for (const auto& w : words) EXPECT_EQ(word(rec, w.off), w.value) << "offset " << w.off;
  EXPECT_EQ(half(rec, 32), 3);
  EXPECT_EQ(half(rec, 34), 0);
  EXPECT_EQ(std::string(rec + 36, 24), std::string(24, '\0'));
  EXPECT_EQ(std::string(rec + 96, 8), std::string(8, '\0'));
  EXPECT_EQ(std::string(rec + OrvoIattrBytes, 4), std::string(4, '\xAA'));  // nothing past it

  // Too short a record is not written.
  memset(rec, 0xAA, sizeof rec);
  md().cachedInode2iattr(rec, OrvoIattrBytes - 1);
  EXPECT_EQ(std::string(rec, 8), std::string(8, '\xAA'));
}

TEST_F(FileDefrag, AttributeRecordFlagsAndDevice) {
  struct Case {
    const char* name;
    void (*set)(CachedInodeHeader& h, StripeGroupDesc& d);
    uint16_t flags;
    uint32_t rdev;
    uint32_t acl;
  };
  const Case cases[] = {
      {"user quota file", [](CachedInodeHeader&, StripeGroupDesc& d) { d.userQFInode = int32_t(Ino); },
       IattrUserQuotaFile, 0, 0},
      {"group quota file", [](CachedInodeHeader&, StripeGroupDesc& d) { d.groupQFInode = int32_t(Ino); },
       IattrGroupQuotaFile, 0, 0},
      {"metadata replicated", [](CachedInodeHeader& h, StripeGroupDesc&) { h.currentMetadataReplicas = 2; },
       IattrMetaReplicated, 0, 0},
      {"data replicated", [](CachedInodeHeader& h, StripeGroupDesc&) { h.currentDataReplicas = 2; },
       IattrDataReplicated, 0, 0},
      {"every problem flag",
       [](CachedInodeHeader& h, StripeGroupDesc&) {
         h.blockCodeFlags |= InodeFlagExposed | InodeFlagIllReplicated | InodeFlagUnbalanced |
                             InodeFlagDataUpdateMiss | InodeFlagMetaUpdateMiss;
       },
       uint16_t(IattrExposed | IattrIllReplicated | IattrUnbalanced | IattrDataUpdateMiss | IattrMetaUpdateMiss),
       0, 0},
      {"access ACL", [](CachedInodeHeader& h, StripeGroupDesc&) { h.accessAcl = 5; }, 0, 0, 1},
      {"character device",
       [](CachedInodeHeader& h, StripeGroupDesc&) {
         h.mode = InodeModeCharDev | 0644;
         const uint32_t dev = (9u << 16) | 4u;
         memcpy(h.ptrs.slots[0], &dev, sizeof dev);
       },
       0, (9u << 8) | 4u, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CachedInodeHeader& h = md().inode;
    const CachedInodeHeader saved = h;
    StripeGroupDesc& d = sg_->sgDesc;
    const int32_t userQF = d.userQFInode, groupQF = d.groupQFInode;
    d.userQFInode = d.groupQFInode = 0;
    h.currentMetadataReplicas = h.currentDataReplicas = 1;
    h.blockCodeFlags &= uint8_t(~InodeHeaderRec::InodeFlagsMask);
    c.set(h, d);
    char rec[OrvoIattrBytes];
    md().cachedInode2iattr(rec, OrvoIattrBytes);
    EXPECT_EQ(half(rec, 34), c.flags);
    EXPECT_EQ(word(rec, 84), c.rdev);
    EXPECT_EQ(word(rec, 88), c.acl);
    h = saved;
    d.userQFInode = userQF;
    d.groupQFInode = groupQF;
  }
}

// The inode's time of day: both words big-endian, between two readings of
// the clock.
TEST(InodeTimeValue, NowIsTheTimeOfDayBigEndian) {
  HiResTime before, after;
  ASSERT_EQ(kxGetTimeOfDay(&before), 0);
  InodeTimeValue t;
  t.now();
  ASSERT_EQ(kxGetTimeOfDay(&after), 0);
  const uint32_t sec = getBE32(&t.words[0]);
  const uint32_t nsec = getBE32(&t.words[1]);
  EXPECT_LE(before.seconds, sec);
  EXPECT_LE(sec, after.seconds);
  EXPECT_LT(nsec, HiResTime::NS_PER_SEC);
}

}  // namespace
