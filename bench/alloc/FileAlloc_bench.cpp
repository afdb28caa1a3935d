// The file allocator's cost over the map's: FileAllocator::alloc of
// two-copy full blocks, round robin over 8 disks in 4 failure groups, over
// a format-time allocation map, against the two allocReplica calls alone
// on a second map of the same disks, measured beside it.

#include <cstring>
#include <memory>

#include "bench/RatioReporter.h"
#include "fs/fileAlloc.h"
#include "fs/llalloc.h"
#include "pagemgr/MappedRange.h"
#include "stripe/SGAllocState.h"
#include "stripe/StripeGroupDesc.h"
#include "tasking/config/ConfigKeys.h"

namespace {

constexpr int NDisks = 8;
constexpr int Sps = 16;
// Room for every chunk a long run takes.
constexpr long long DiskSubblocks = 1LL << 36;

struct World {
  // The pool is registered before anything is taken with sharedAlloc, and calcStripeGroupParms2
  // runs last, once the geometry and all the disk items are in place.
  World() : pool(SharedPoolId, 16 * ContigStoragePoolAllocator::SliceSize,
                 ContigStoragePoolAllocator::SliceSize) {
    registerStoragePool(&pool.pool);
    configReset();
    desc.reset(new StripeGroupDesc);
    desc->sectorSize = 512;
    // The sizes must agree with each other and with Sps: 8192 / 512 = 16 sectors per subblock, and
    // 32 * 16 = 512 sectors per full block, 256 KiB.
    desc->subblockSize = 8192;
    desc->subblocksPerFullBlock = 32;
    desc->sectorsPerFullBlock = 512;
    for (int i = 0; i < NDisks; i++) {
      auto* r = static_cast<SGDiskData*>(sharedAlloc(sizeof(SGDiskData), mdLong, muGeneral));
      memset(static_cast<void*>(r), 0, sizeof *r);
      r->status = DiskInUse;
      r->availability = AvailOK;
      // Neighbouring disks share a group: 0 and 1 are in group 1, 6 and 7 in group 4.
      r->failureGroupId = i / 2 + 1;
      r->holdsData = r->holdsMetadata = 1;
      r->nSectors = DiskSubblocks * Sps;
      desc->diskDataPP[i] = r;
    }
    desc->nDiskDataItems = NDisks;
    desc->calcStripeGroupParms2();
  }
  // Members are destroyed only after this body has run, so desc is released by hand while the pool
  // is still registered.
  ~World() {
    desc.reset();
    unregisterStoragePool(SharedPoolId);
  }
  // Each benchmark call builds its own map, so neither side meets blocks the other took. The loops
  // free nothing, so a map only fills up during a run.
  static std::unique_ptr<LLAllocMap> newMap() {
    Errno err = E_OK;
    std::unique_ptr<LLAllocMap> m(new LLAllocMap(NDisks, 32, Sps, &err));
    for (int i = 0; i < NDisks; i++) m->setDiskExtents(i, 0, DiskSubblocks - 1, 0);
    return m;
  }
  MappedPool pool;
  std::unique_ptr<StripeGroupDesc> desc;
  SGDescMutex mutex{MutexNameChangeSGDesc};
  SGAllocatorCounts counts{};
};

World* world;

void BM_FileAllocatorAlloc(benchmark::State& state) {
  std::unique_ptr<LLAllocMap> map = World::newMap();
  Errno err = E_OK;
  std::unique_ptr<FileAllocator> fa(newFileAllocator(
      map.get(), AllocSGView(world->desc.get(), &world->mutex, nullptr, &world->counts),
      StripeRoundRobin, 1, -1, &err));
  if (fa == nullptr) return state.SkipWithError("no allocator");
  long long hint = 0;
  int64_t copies = 0;
  for (auto _ : state) {
    fsDiskAddr da;
    if (fa->alloc(2, 32, 2, &da, &hint) != E_OK) return state.SkipWithError("alloc failed");
    copies += da.nReplicas;
    benchmark::DoNotOptimize(da);
  }
  state.counters["copies"] = countPerIteration(double(copies));
}
BENCHMARK(BM_FileAllocatorAlloc);

void BM_AllocReplicaPair(benchmark::State& state) {
  std::unique_ptr<LLAllocMap> map = World::newMap();
  long long hint = 0;
  int64_t copies = 0;
  int disk = 0;
  for (auto _ : state) {
    fsDiskAddr da;
    DiskAddr96 out;
    if (map->allocReplica(da, disk, 32, 1, &out, &hint) != E_OK) return state.SkipWithError("alloc failed");
    da.append(out);
    // Two disks on is always the next failure group, as FileAllocator's copies need: disk 0 (group
    // 1) pairs with 2 (group 2), and disk 7 (group 4) wraps to 1 (group 1).
    if (map->allocReplica(da, (disk + 2) % NDisks, 32, 1, &out, &hint) != E_OK)
      return state.SkipWithError("alloc failed");
    da.append(out);
    copies += da.nReplicas;
    disk = (disk + 1) % NDisks;
    benchmark::DoNotOptimize(da);
  }
  state.counters["copies"] = countPerIteration(double(copies));
}
BENCHMARK(BM_AllocReplicaPair);

}  // namespace

int main(int argc, char** argv) {
  World w;
  // Set before the benchmarks run, since BM_FileAllocatorAlloc reads the descriptor, mutex and
  // counts through it.
  world = &w;
  RatioReporter reporter;
  runRepeated(argc, argv, 5, &reporter);
  printf("\n");
  // The names must equal the registered run names, which have no suffix here; with a mismatch
  // runRatios returns nothing and no ratio is printed.
  printRatio(reporter, "FileAllocator::alloc / two allocReplica", "BM_FileAllocatorAlloc",
             "BM_AllocReplicaPair", "<= 2");
  return 0;
}
