#pragma once
// The cached-block fixture with a fake placement of single replicas on the
// disk asked (from the fake allocator's range, recorded with its
// allocations) and a repair of one block with a scratch buffer kept across
// calls. Disk 1 and disk 2 lie in failure groups of their own.

#include "BufFlushWorld.h"
#include "openfile/ReplicaRepair.h"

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

  // Block 3 on one replica, on the disk given: the file asks for two.
  void singleReplica(int disk) {
    RepDiskAddr a;
    a.append(DiskAddr96::make(uint32_t(disk), uint64_t(BwLayoutFirst + 2 * BwBlockSectors)));
    ASSERT_NO_FATAL_FAILURE(layBlock(f_, BwFull3, a, BwSubblocksPerBlock));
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
