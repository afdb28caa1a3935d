#pragma once
// A file system's disks in memory for the placement tests: a descriptor
// with disks in the failure groups a test names, the mutex that guards it,
// a panic mark and restripe counters, an allocation map whose answers a test
// scripts, and a random source that hands out the numbers a test sets.

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "classes/basic/Bitmap.h"
#include "fs/fileAlloc.h"
#include "fs/fileMethods.h"
#include "pagemgr/MappedRange.h"
#include "stripe/SGAllocState.h"
#include "stripe/SGPanicState.h"
#include "stripe/StripeGroupDesc.h"
#include "tasking/config/ConfigKeys.h"

namespace placementtest {

// The numbers placement draws, in order; 0 once they run out.
inline std::deque<long>& scriptedDraws() {
  static std::deque<long> d;
  return d;
}
inline int& drawsTaken() {
  static int n = 0;
  return n;
}
inline long scriptedRandom() {
  drawsTaken()++;
  if (scriptedDraws().empty()) return 0;
  const long r = scriptedDraws().front();
  scriptedDraws().pop_front();
  return r;
}

// A map of disks with a size and free space each; an allocation takes the
// next sector of its disk, unless the test queued an error for that disk.
class ScriptedMap final : public BaseAllocMap {
 public:
  explicit ScriptedMap(int n) : open(n, OneBit), cap(size_t(n), 1 << 20), free(size_t(n), 1 << 20) {}

  Errno allocReplica(const fsDiskAddr& da, int disk, int n, unsigned, DiskAddr96* out,
                     long long*) override {
    calls++;
    if (beforeAlloc) beforeAlloc();
    if (disk == -1) {
      // The map's own choice: the first open disk without a copy.
      for (int d = 0; d < open.size && disk < 0; d++) {
        bool holds = false;
        for (int k = 0; k < da.nReplicas; k++) holds |= da.addrs[k].getDiskNum() == d + 1;
        if (open.testBit(d) && !holds && !fails(d)) disk = d;
      }
      if (disk < 0) return E_NOSPC;
    }
    auto f = failures.find(disk);
    if (f != failures.end() && !f->second.empty()) {
      const Errno e = f->second.front();
      f->second.pop_front();
      return e;
    }
    *out = DiskAddr96::make(uint32_t(disk + 1), next);
    next += uint64_t(n) * 16;
    return E_OK;
  }
  Errno allocRestricted(int disk, int n, unsigned isData, DiskAddr96* out, long long* h) override {
    restrictedCalls++;
    return allocReplica(fsDiskAddr{}, disk, n, isData, out, h);
  }
  Errno dealloc(const fsDiskAddr& da, long long, int) override {
    for (int k = 0; k < da.nReplicas; k++) freed.push_back(da.addrs[k]);
    return E_OK;
  }
  int isFileSystemAlmostFull(unsigned, unsigned) const override { return 0; }
  int isDiskAlmostFull(int) const override { return 0; }
  int64_t getDiskFreeSpace(int d) override { return free[size_t(d)]; }
  int64_t getDiskSubblocks(int d) const override { return cap[size_t(d)]; }
  Errno getAllocWeights(StripeMethod, unsigned, float* w, int* version) override {
    if (weightsError != E_OK) return weightsError;
    for (size_t d = 0; d < weights.size(); d++) w[d] = weights[d];
    *version = 1;
    return E_OK;
  }
  Bitmap* getAllocDisksBitmapP() const override { return const_cast<Bitmap*>(&open); }
  Errno resetAllocDisksBitmap() override { return E_OK; }
  Errno setAllocDisksBitmap(int d, unsigned on, int) override {
    if (on)
      open.setToOne(d);
    else
      open.setToZero(d);
    return E_OK;
  }

  bool fails(int d) const {
    auto f = failures.find(d);
    return f != failures.end() && !f->second.empty();
  }

  Bitmap open;
  std::vector<int64_t> cap, free;
  std::vector<float> weights;
  Errno weightsError = E_OK;
  std::map<int, std::deque<Errno>> failures;
  std::function<void()> beforeAlloc;
  std::vector<DiskAddr96> freed;
  uint64_t next = 4096;
  int calls = 0;
  int restrictedCalls = 0;
};

class PlacementWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pool_.ok());
    registerStoragePool(&pool_.pool);
    configReset();
    desc_.reset(new StripeGroupDesc);
    placementRandom = scriptedRandom;
    scriptedDraws().clear();
    drawsTaken() = 0;
  }
  void TearDown() override {
    owned_.clear();
    desc_.reset();
    unregisterStoragePool(SharedPoolId);
  }

  // Disk i in failure group groups[i], in use, readable, holding both.
  void makeDisks(const std::vector<int>& groups, int64_t sectors = 1 << 16) {
    StripeGroupDesc* d = desc_.get();
    d->sectorSize = 512;
    d->subblockSize = 8192;
    d->subblocksPerFullBlock = 32;
    d->sectorsPerSubblock = 16;
    d->sectorsPerFullBlock = 512;
    for (size_t i = 0; i < groups.size(); i++) {
      auto* r = static_cast<SGDiskData*>(sharedAlloc(sizeof(SGDiskData), mdLong, muGeneral));
      ASSERT_NE(r, nullptr);
      memset(static_cast<void*>(r), 0, sizeof *r);
      r->status = DiskInUse;
      r->availability = AvailOK;
      r->failureGroupId = groups[i];
      r->holdsData = r->holdsMetadata = 1;
      r->nSectors = sectors;
      r->allocSegNum = -1;
      d->diskDataPP[i] = r;
    }
    d->nDiskDataItems = int(groups.size());
    d->diskConfigVersion = 1;
    d->diskDataVersion = 1;
    ASSERT_EQ(d->calcStripeGroupParms2(), E_OK);
    map_.reset(new ScriptedMap(int(groups.size())));
  }
  // A change of the disk configuration, as adding or changing a disk makes.
  void changeConfig() { desc_->diskConfigVersion++; }

  AllocSGView view() { return AllocSGView(desc_.get(), &mutex_, &panic_, &counts_); }

  FileAllocator* allocator(StripeMethod sm, unsigned isData = 1, int restricted = -1,
                           BaseAllocMap* map = nullptr) {
    Errno err = E_OK;
    FileAllocator* fa =
        newFileAllocator(map != nullptr ? map : map_.get(), view(), sm, isData, restricted, &err);
    EXPECT_EQ(err, E_OK);
    owned_.emplace_back(fa);
    return fa;
  }

  static int diskOf(const DiskAddr96& a) { return a.getDiskNum() - 1; }

  // The allocator's restripe data made afresh from the map's counts.
  const RestripeData* freshRestripeData(FileAllocator* fa) {
    mutex_.acquire();
    const Errno rc = fa->stripeMethod->resetRestripeData(StripeRoundRobin);
    mutex_.release();
    EXPECT_EQ(rc, E_OK);
    return fa->stripeMethod->restripeData;
  }

  MappedPool pool_{SharedPoolId, 64 * ContigStoragePoolAllocator::SliceSize,
                   ContigStoragePoolAllocator::SliceSize};
  std::unique_ptr<StripeGroupDesc> desc_;
  SGDescMutex mutex_{MutexNameChangeSGDesc};
  SGPanicState panic_;
  SGAllocatorCounts counts_{};
  std::unique_ptr<ScriptedMap> map_;
  std::vector<std::unique_ptr<FileAllocator>> owned_;
};

}  // namespace placementtest
