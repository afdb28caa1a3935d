// The repair of a whole file: which options run for the file's problem
// flags, its data blocks repaired leaf by leaf with holes skipped and lost
// blocks reported, its indirect blocks moved or rewritten with the parent's
// pointer following, and the problem flags cleared, kept or forced back.

#include <gtest/gtest.h>

#include "FileStepWorld.h"
#include "inode/filedata/FileRepair.h"
#include "stripe/BrokenAddrMsg.h"

namespace {

// The records a report handed over, entry by entry.
struct Reported {
  int64_t inode;
  int32_t snapId;
  int64_t block;
  RepDiskAddr addr;
};
std::vector<Reported>* reported = nullptr;

Errno keepReport(void*, NodeAddr, StripeGroup*, int count, const char* records, int len) {
  int at = 0;
  for (int i = 0; i < count && at + int(sizeof(BrokenAddrInodeRec)) <= len; i++) {
    BrokenAddrInodeRec r;
    memcpy(&r, records + at, sizeof r);
    at += int(sizeof r);
    for (int k = 0; k < r.nDA && at + int(sizeof(BrokenAddrEntryRec)) <= len; k++) {
      BrokenAddrEntryRec e;
      memcpy(&e, records + at, sizeof e);
      at += int(sizeof e);
      Reported x{r.inode, r.snapId, e.blockNo, {}};
      memcpy(&x.addr, e.addr, sizeof x.addr);
      reported->push_back(x);
    }
  }
  return E_OK;
}

Errno refuseForce(OpenFile*, NodeAddr, uint32_t, unsigned) { return E_IO; }

class FileRepair : public FileStep {
 protected:
  void SetUp() override {
    FileStep::SetUp();
    if (HasFatalFailure()) return;
    reported = new std::vector<Reported>;
    flagsOK_ = 1;
    for (int32_t& s : sg_->sgDesc.fileStateFlags) s = 0;
  }
  void TearDown() override {
    unlockFile();
    // The blocks the repair cached go with the fixture's own.
    if (f_ != nullptr && f_->metadata.inode.indirectionLevel() == INDIRECTION_DIRECT)
      for (int64_t b = 0; b <= BwLast; b++) acquire(f_, b);
    delete reported;
    reported = nullptr;
    FileStep::TearDown();
  }

  Errno run(int flags, BrokenAddrMsg* bam = nullptr) {
    resetIO();
    if (op_.fsOfP == nullptr) lockFile();
    return md().repairFile(flags, &op_, &flagsOK_, bam);
  }
  bool cachedBlock(int64_t b) {
    for (BufferDesc* d = f_->bufDescHeadP; d != nullptr; d = d->nextInFileP)
      if (d->blockNum() == b) return true;
    return false;
  }

  // Whether a's first replica holds what the leaf of index 0 at level
  // holds in the cache.
  bool onDiskAsCached(const RepDiskAddr& a, int level) {
    indBlockDesc* d = cached(level, 0);
    return d != nullptr && read(a, IndSectors) == std::string(d->bufferP->getDataP(), IndBytes);
  }

  unsigned flagsOK_ = 1;
};

// Each option runs only where the file has its problem or the descriptor
// says every file may have it; otherwise nothing is locked, read or
// written. Block 3 holds one replica of the two the file wants.
TEST_F(FileRepair, OptionsRunForTheFilesConditions) {
  struct Case {
    const char* name;
    int flags;
    uint32_t fileFlags;  // mask form
    FileStateFlag state;
    bool allFiles;       // the descriptor's state 2 for the condition
    bool runs;
    bool replicaMade;
  };
  const Case cases[] = {
      {"no ill-replication", RPR_REPLICATE, 0, UserFilesIllReplicated, false, false, false},
      {"ill-replicated file", RPR_REPLICATE, InodeMaskIllReplicated, UserFilesIllReplicated, false, true, true},
      {"every file ill-replicated", RPR_REPLICATE, 0, UserFilesIllReplicated, true, true, true},
      {"no imbalance", RPR_BALANCE, 0, UserFilesUnbalanced, false, false, false},
      {"every file unbalanced", RPR_BALANCE, 0, UserFilesUnbalanced, true, true, false},
      {"no missed update", RPR_RECOVER, 0, UserFilesExposed, false, false, false},
      {"exposure asked of an ill-replicated file", RPR_MIGRATE, InodeMaskIllReplicated, UserFilesExposed,
       false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ASSERT_NO_FATAL_FAILURE(singleReplica(1));
    haveFlags(c.fileFlags);
    if (c.allFiles) sg_->sgDesc.fileStateFlags[c.state] = 2;
    const fsDiskAddr old = blockAddr(f_, BwFull3);

    EXPECT_EQ(run(c.flags), E_OK);

    EXPECT_EQ(op_.fileLockMode, c.runs ? lmRF : lmXW);
    EXPECT_EQ(c.runs, cachedBlock(BwFull));
    EXPECT_EQ(allocated().size(), c.replicaMade ? 1u : 0u);
    EXPECT_EQ(blockAddr(f_, BwFull3).nReplicas, c.replicaMade ? 2 : 1);
    if (!c.runs) {
      EXPECT_EQ(totalIO(), 0);
      EXPECT_TRUE(same(blockAddr(f_, BwFull3), old));
      EXPECT_EQ(cachedFlags(), c.fileFlags);
    } else {
      EXPECT_EQ(cachedFlags() & InodeMaskIllReplicated, 0u);  // repaired
    }
    EXPECT_FALSE(f_->underRepair);
  }
}

// A cached block written to new space that the file's pointer does not
// name yet gets its pointer set before the blocks are repaired, also when
// only the metadata is to be repaired.
TEST_F(FileRepair, WrittenBlockCommittedFirst) {
  BufferDesc* d = acquire(f_, BwHole);
  ASSERT_EQ(d->getNewDataBlock(0), E_OK);
  dirty(d, 0, BwBlock);
  flagHeldElsewhere(f_);
  ASSERT_EQ(d->flushBuffer(0), E_OK);
  flagFree(f_);
  ASSERT_TRUE(d->synchedStale && !d->isDirty());
  ASSERT_TRUE(blockAddr(f_, BwHole).isNULL());
  opOf(d)->releaseBuffer(BwHole, 0, lmNL);
  haveFlags(InodeMaskMetaUpdateMiss);

  EXPECT_EQ(run(RPR_RECOVER), E_OK);

  EXPECT_FALSE(d->synchedStale || d->addrDirty);
  ASSERT_EQ(allocated().size(), 1u);
  EXPECT_TRUE(same(blockAddr(f_, BwHole), allocated()[0]));
  EXPECT_EQ(onDisk(allocated()[0], 1, 0, BwBlock), newBytes(BwHole, 0, BwBlock));
}

// A hole has nothing to repair and gets no cached block; the blocks around
// it are repaired.
TEST_F(FileRepair, HoleSkipped) {
  ASSERT_NO_FATAL_FAILURE(singleReplica(1));
  haveFlags(InodeMaskIllReplicated);
  EXPECT_EQ(run(RPR_REPLICATE), E_OK);
  EXPECT_FALSE(cachedBlock(BwHole));
  EXPECT_TRUE(cachedBlock(BwFull3));
  EXPECT_EQ(blockAddr(f_, BwFull3).nReplicas, 2);
  EXPECT_TRUE(blockAddr(f_, BwHole).isNULL());
}

// The only replica of block 3 lies on a disk being emptied and cannot be
// read: given up, its old address reported for the file, and the repair
// goes on to its end; the blocks after it keep their replica on disk 1
// alone (220, the worst result).
TEST_F(FileRepair, UnreadableBlockReportedRepairGoesOn) {
  ASSERT_NO_FATAL_FAILURE(singleReplica(2));
  rec(sg_, 1).status = DiskBeingEmptied;
  haveFlags(InodeMaskIllReplicated);
  const fsDiskAddr old = blockAddr(f_, BwFull3);
  cxiDiskFaultAdd(diskFaultSectors(DiskFault::IOError, sg_->disk(1)->devId, DiskFaultRead,
                                   int64_t(old.addrs[0].getSector()), BwBlockSectors));
  BrokenAddrMsg bam(BrokenAddrMsg::DefaultSize, NodeAddr(1u), sg_, keepReport, nullptr);

  EXPECT_EQ(run(RPR_DELDISK | RPR_REPLICATE | RPR_GIVE_UP_UNREADABLE, &bam), E_REPL_NO_SPACE);

  ASSERT_EQ(reported->size(), 1u);
  EXPECT_EQ((*reported)[0].inode, int64_t(BwDataIno));
  EXPECT_EQ((*reported)[0].snapId, 0);
  EXPECT_EQ((*reported)[0].block, BwFull3);
  EXPECT_TRUE((*reported)[0].addr.compAddr(old));
  EXPECT_TRUE(blockAddr(f_, BwFull3).isBroken());
  EXPECT_EQ(blockAddr(f_, BwLast).nReplicas, 1);  // visited after it
}

// A repair that stops at a block leaves the problems it was to repair on
// disk: the flag, the file's or one the descriptor names for every file,
// is forced (again); a force that fails is told through inodeFlagsOK.
TEST_F(FileRepair, StoppedRepairLeavesTheFlagsOnDisk) {
  struct Case {
    const char* name;
    bool fileHasFlag;
    bool forceFails;
  };
  const Case cases[] = {
      {"the file's flag is forced back", true, false},
      {"the flag every file may need is forced", false, false},
      {"the force fails", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ASSERT_NO_FATAL_FAILURE(singleReplica(1));
    if (c.fileHasFlag)
      haveFlags(InodeMaskIllReplicated);
    else
      sg_->sgDesc.fileStateFlags[UserFilesIllReplicated] = 2;
    remoteMetanode(f_);
    if (c.forceFails) metanodeCalls.forceInodeFlags = refuseForce;
    // Block 3's only replica cannot be read for its copy.
    cxiDiskFaultAdd(diskFaultSectors(DiskFault::IOError, sg_->disk(0)->devId, DiskFaultRead,
                                     int64_t(blockAddr(f_, BwFull3).addrs[0].getSector()), BwBlockSectors));

    EXPECT_NE(run(RPR_REPLICATE), E_OK);

    EXPECT_FALSE(cachedBlock(BwLast));  // stopped at block 3
    EXPECT_EQ(blockAddr(f_, BwFull3).nReplicas, 1);
    EXPECT_EQ(flagsOK_, c.forceFails ? 0u : 1u);
    EXPECT_EQ(cachedFlags() & InodeMaskIllReplicated, uint32_t(InodeMaskIllReplicated));
    EXPECT_EQ(md().assignedInodeFlags & InodeMaskIllReplicated, uint32_t(InodeMaskIllReplicated));
    if (!c.forceFails) {
      EXPECT_EQ(md().committedInodeFlags & InodeMaskIllReplicated, uint32_t(InodeMaskIllReplicated));
    }
    EXPECT_EQ(forcedFlags->mask, c.forceFails ? 0u : uint32_t(InodeMaskIllReplicated));
    EXPECT_FALSE(f_->underRepair);
  }
}

// A missed update that is raised again while the repair runs (a replica's
// disk is unavailable) stays set; without that it is cleared.
TEST_F(FileRepair, FlagRaisedMeanwhileStays) {
  for (bool down : {false, true}) {
    SCOPED_TRACE(down ? "disk 2 unavailable" : "every disk up");
    TearDown();
    SetUp();
    haveFlags(InodeMaskDataUpdateMiss);
    if (down) diskDown(2);
    EXPECT_EQ(run(RPR_RECOVER), E_OK);
    EXPECT_EQ(cachedFlags() & InodeMaskDataUpdateMiss, down ? uint32_t(InodeMaskDataUpdateMiss) : 0u);
    EXPECT_EQ(md().committedInodeFlags & InodeMaskDataUpdateMiss,
              down ? uint32_t(InodeMaskDataUpdateMiss) : 0u);
  }
}

// A leaf that must gain a replica on a disk that takes no write: the
// write that reached none of the new replicas counts as one that missed
// some, since the kept replica holds the block; the file is marked as
// having missed a metadata update and the leaf's new address is stored.
TEST_F(FileRepair, IndirectBlockWriteMissedRecordedAsMissedUpdate) {
  const RepDiskAddr leaf = levelTwoFile(2);
  haveFlags(InodeMaskIllReplicated);
  remoteMetanode(f_);
  diskDown(2);

  EXPECT_EQ(run(RPR_REPLICATE), E_OK);

  expectKeptWithMissedUpdate(leaf);
}

// A leaf on a disk being emptied moves: written to its new replica, the
// parent's pointer set to it, the old replica freed behind the log.
TEST_F(FileRepair, LeafMovedOffDiskBeingEmptied) {
  const RepDiskAddr leaf = levelTwoFile(1);
  const std::string bytes = read(leaf, IndSectors);
  haveFlags(InodeMaskExposed);
  rec(sg_, 0).status = DiskBeingEmptied;

  EXPECT_EQ(run(RPR_MIGRATE), E_OK);

  ASSERT_EQ(allocated().size(), 1u);
  const RepDiskAddr now = leafPointer();
  ASSERT_EQ(now.nReplicas, 1);
  EXPECT_TRUE(now.addrs[0] == allocated()[0].addrs[0]);
  EXPECT_EQ(now.addrs[0].getDiskNum(), 2);
  EXPECT_TRUE(static_cast<RepDiskAddr&>(cached(1, 0)->assignedIndDA).compAddr(now));
  EXPECT_EQ(read(now, IndSectors), bytes);
  EXPECT_TRUE(freedBehindLog(leaf));
  EXPECT_EQ(cachedFlags() & InodeMaskExposed, 0u);
}

// In a file of level 3 the leaf moves first, its parent's pointer changed
// under the log; the parent moves after it with that change, and the
// inode's pointer follows.
TEST_F(FileRepair, UpperBlockMovedAfterItsLeaf) {
  dropFile();
  f_ = makeFile(3, 0, 1, Ino, InodeSector);
  FileMetadata& m = f_->metadata;
  f_->inodeLk.status = lkValid;
  setGeometry(m);
  m.lastDataBlock = 0;
  m.inode.fileSize = 100;
  const RepDiskAddr leaf = storeBlock(BwLayoutFirst, 1, 0, {});
  const RepDiskAddr upper = storeBlock(BwLayoutFirst + IndSectors, 2, 0, {{0, leaf}});
  setPointer(m.pseudoIbdP, 0, upper);
  indBlockDesc* d = nullptr;
  ASSERT_EQ(m.accessIndirectBlock(0, FileMetadata::AIB_VALID, &d), E_OK);
  m.releaseIndirectBlock(d);
  haveFlags(InodeMaskExposed);
  rec(sg_, 0).status = DiskBeingEmptied;

  EXPECT_EQ(run(RPR_MIGRATE), E_OK);

  ASSERT_EQ(allocated().size(), 2u);
  const RepDiskAddr newLeaf = allocated()[0], newUpper = allocated()[1];
  EXPECT_EQ(newLeaf.addrs[0].getDiskNum(), 2);
  EXPECT_EQ(newUpper.addrs[0].getDiskNum(), 2);
  EXPECT_TRUE(pointer(cached(2, 0), 0).compAddr(newLeaf));
  EXPECT_TRUE(pointer(m.pseudoIbdP, 0).compAddr(newUpper));
  EXPECT_TRUE(onDiskAsCached(newLeaf, 1));
  EXPECT_TRUE(onDiskAsCached(newUpper, 2));
  EXPECT_TRUE(freedBehindLog(leaf));
  EXPECT_TRUE(freedBehindLog(upper));
  EXPECT_EQ(cachedFlags() & InodeMaskExposed, 0u);
}

}  // namespace
