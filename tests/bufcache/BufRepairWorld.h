#pragma once
// The cached-block fixture with a fake placement of single replicas on the
// disk asked (from the fake allocator's range, recorded with its
// allocations) and a repair of one block with a scratch buffer kept across
// calls. Disk 1 and disk 2 lie in failure groups of their own.

#include "BufFlushWorld.h"
#include "inode/ReplicaRepair.h"

namespace {

// One replica on exactly the disk slot asked, from the fake allocator's
// range; its answer fakeData->fail when set.
Errno fakeAllocReplica(StripeGroup*, const fsDiskAddr&, int diskIndex, int nSubblocks, unsigned,
                       DiskAddr96* out, long long*) {
  if (fakeData->fail != E_OK) return fakeData->fail;
  if (fakeData->next + BwBlockSectors > BwWatchEnd) return E_NOSPC;
  *out = DiskAddr96::make(uint32_t(diskIndex + 1), uint64_t(fakeData->next));
  fsDiskAddr a;
  a.append(*out);
  a.nSubblocks = uint8_t(nSubblocks);
  fakeData->allocated.push_back(a);
  fakeData->next += BwBlockSectors;
  return E_OK;
}

// Where the first replica the repair allocates on disk lies.
inline RepDiskAddr firstNew(int disk) {
  RepDiskAddr a;
  a.append(DiskAddr96::make(uint32_t(disk), uint64_t(BwAllocFirst)));
  return a;
}

class BufRepair : public BufFlushWorld {
 protected:
  void SetUp() override {
    BufFlushWorld::SetUp();
    if (HasFatalFailure()) return;
    fileAllocCalls.allocReplica = fakeAllocReplica;
    ASSERT_NE(sg_->diskTable().diskFailureGroup(0), sg_->diskTable().diskFailureGroup(1));
  }
  void TearDown() override {
    delete scratch_;
    scratch_ = nullptr;
    lost_ = fsDiskAddr{};
    for (int i = 0; i < BwDisks; i++) rec(sg_, i).status = DiskInUse;
    BufFlushWorld::TearDown();
  }

  // Block b of f (block 3 of the data file) on one replica, at its first
  // replica's sector on the disk given: the file asks for two.
  void singleReplica(int disk, OpenFile* f = nullptr, int64_t b = BwFull3) {
    if (f == nullptr) f = f_;
    RepDiskAddr a;
    a.append(DiskAddr96::make(uint32_t(disk), blockAddr(f, b).addrs[0].getSector()));
    ASSERT_NO_FATAL_FAILURE(layBlock(f, b, a, BwSubblocksPerBlock));
  }
  // A logged change of d's block, as a directory update makes one: the
  // block's logger is pending until the block is written.
  void logChange(BufferDesc* d) {
    LogFile* lf = sg_->lfP;
    ASSERT_EQ(d->dataUpdate.beginUpdate(lf, DataBlock, d->ofP->metadata.inodeDAm, &d->assigned, BwBlockSectors),
              E_OK);
    const DiskAddr96 da = DiskAddr96::make(1, 64);
    int64_t lsn = 0;
    ASSERT_EQ(lf->append(1, singleRecord, 0, 0, &lsn, "248dr", 1, 2u, int64_t(3), &da, &d->assigned), E_OK);
    d->dataUpdate.endUpdate(lsn, lsn, 1);
    ASSERT_LT(d->dataUpdate.doneLsn, d->dataUpdate.lastUpdateLsn);
  }
  // d holds the block as it lies on disk, clean.
  void cacheClean(BufferDesc* d) {
    give(d, 0, BwBlock);
    memcpy(d->dataBufP->getDataP(), content(BwDataIno, d->blockNum(), 0, BwBlock).data(), BwBlock);
  }
  Errno repair(BufferDesc* d, int flags) {
    resetIO();
    commitsBefore_ = lastLsn();
    return d->repairBuffer(op(), flags, 0, &scratch_, &lost_, 0);
  }
  long long lastLsn() { return sg_->lfP != nullptr ? sg_->lfP->getTail() : 0; }

  bufmgr::Buffer* scratch_ = nullptr;
  fsDiskAddr lost_;
  long long commitsBefore_ = 0;
};

}  // namespace
