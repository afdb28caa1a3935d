// The page pool against its baselines, printed as ratios at the end: a
// 64 KiB buffer from the free queue and back against malloc and free; a
// buffer stolen from a full pool of cold buffers whose owners let go,
// against the free-queue allocation, for the same class and for 4 KiB cut
// from a stolen primary; and a transfer's start and end against a pair of
// atomic adds. The pool is this process's, as the daemon's is: mapped
// through a real vlexkernel, whose calls new headers make.

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/RatioReporter.h"
#include "bufmgr/PageAllocator.h"
#include "classes/basic/SegmentBase.h"
#include "classes/basic/SysPaths.h"
#include "lockmgr/CacheObj.h"
#include "pagemgr/StoragePool.h"
#include "platform/cxi/cxiAddrRanges.h"
#include "tasking/linux/kxCalls.h"
#include "tasking/segment/Shared.h"
#include "tests/support/VlexKernelProcess.h"

namespace bufmgr {
namespace {

constexpr int PoolKB = 64 * 1024;
PageAllocator* pa = nullptr;
CacheObj* owner = nullptr;
// Steals run on the benchmark's one thread: the count is a plain one, so
// that the callback adds no bus-locked instruction of its own to a steal.
long steals = 0;

int letGo(Buffer*, CacheObj*, int, int, uint16_t*) {
  steals++;
  return 0;
}

Errno piece(int kBytes, char** addrP) {
  cxiMemoryMapping_t rec{nullptr, static_cast<uint32_t>(kBytes), -1, 0};
  if (kxAllocSharedMemory(&rec, 1, 0) != 0 || rec.vaddr == nullptr) return E_NOMEM;
  *addrP = rec.vaddr;
  return E_OK;
}

// The segment header in slot 0 and the shared pool behind it, then the
// page allocator, as the start-up makes them.
bool makePool() {
  static cxiMemoryMapping_t seg{nullptr, 64, -1, 0};
  if (kxAllocSharedMemory(&seg, 1, 1) != 0) return false;
  Shared* s = new (seg.vaddr) Shared{};
  for (cxiMemoryMapping_t& m : s->memMapping) m = cxiMemoryMapping_t{nullptr, 0, -1, 0};
  s->memMapping[0] = seg;
  s->maxBlockSize = 1 << 20;
  SharedSegmentBase = s;
  s->shmAllocator.initDiscontigPool(64 << 20);
  setSharedPieceSource(piece);
  s->sharedPool.initPool(SharedPoolId, &s->shmAllocator, 0x20000);
  registerStoragePool(&s->sharedPool);
  char* lower = reinterpret_cast<char*>(kAddrMap.pagePool.base);
  void* m = sharedAlloc(sizeof(PageAllocator), mdPermanent, muGeneral);
  pa = new (m) PageAllocator(lower, reinterpret_cast<char*>(kAddrMap.pagePool.end()), PoolKB, 20, 10, 4096);
  PagePoolP.store(pa);
  s->pagePoolP = pa;
  setStealCallback(StealDataBuffer, letGo);
  owner = new CacheObj(ocTest);
  owner->holdCount = 1;
  return true;
}

// Every piece of the pool in a cold buffer of kb KiB with the owner.
std::vector<Buffer*> fillCold(int kb) {
  std::vector<Buffer*> all;
  while (Buffer* b = newBuffer(kb * 1024, BufData, StealDataBuffer, owner, 0, 1)) {
    all.push_back(b);
    if (all.size() * kb >= size_t(PoolKB)) break;
  }
  return all;
}

// Gives every buffer back and its memory to the inactive lists.
void drain(std::vector<Buffer*>& all) {
  for (Buffer* b : all) delete b;
  all.clear();
  pa->mutex.acquire();
  for (DLink_t& l : pa->freeQ)
    while (!l.isEmpty()) {
      Buffer* b = bufferOfClassLink(l.prev);
      pa->dequeueLeastRecent(b);
      pa->putInactiveDesc(pa->unassignBufferHeader(b), 0);
    }
  pa->mutex.release();
}

void BM_MallocFree64K(benchmark::State& state) {
  for (auto _ : state) {
    void* p = malloc(65536);
    benchmark::DoNotOptimize(p);
    free(p);
  }
  state.counters["allocs"] = double(state.iterations());
}
BENCHMARK(BM_MallocFree64K);

// The clock around one call, for the benchmarks that set the pool up again
// between their calls; the baseline they are held against is timed alike.
double timed(const std::function<void()>& call) {
  const auto t0 = std::chrono::steady_clock::now();
  call();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void freeQueue(benchmark::State& state, int size, bool manual) {
  Buffer* warm = newBuffer(size, BufData, StealDataBuffer, owner, 0, 1);
  delete warm;  // on the free queue from now on
  long reused = 0;
  for (auto _ : state) {
    Buffer* b = nullptr;
    if (manual)
      state.SetIterationTime(timed([&] { b = newBuffer(size, BufData, StealDataBuffer, owner, 0, 1); }));
    else
      b = newBuffer(size, BufData, StealDataBuffer, owner, 0, 1);
    reused += b == warm;
    delete b;
  }
  state.counters["reused"] = double(reused);
  std::vector<Buffer*> none;
  drain(none);
}
void BM_FreeQueueNewBufferDelete64K(benchmark::State& state) { freeQueue(state, 65536, false); }
BENCHMARK(BM_FreeQueueNewBufferDelete64K);
void BM_FreeQueueNewBuffer4KTimed(benchmark::State& state) { freeQueue(state, 4096, true); }
BENCHMARK(BM_FreeQueueNewBuffer4KTimed)->UseManualTime();

// The pool full of cold 64 KiB buffers; each new one is stolen from the
// least recent, and stays cold.
void BM_StealSameClass64K(benchmark::State& state) {
  std::vector<Buffer*> all = fillCold(64);
  const long before = steals;
  for (auto _ : state) {
    Buffer* b = newBuffer(65536, BufData, StealDataBuffer, owner, 0, 1);
    benchmark::DoNotOptimize(b);
  }
  state.counters["steals"] = double(steals - before);
  pa->mutex.acquire();
  all.clear();
  for (DLink_t* l = pa->cold[4].next; l != &pa->cold[4]; l = l->next) all.push_back(bufferOfClassLink(l));
  pa->mutex.release();
  drain(all);
}
BENCHMARK(BM_StealSameClass64K);

// The pool full of cold primaries; each 4 KiB buffer is cut from one
// stolen, which goes back whole (not timed) for the next. Both it and its
// baseline time each call with the clock around it.
void BM_StealSplit4KFromPrimary(benchmark::State& state) {
  std::vector<Buffer*> all = fillCold(1024);
  const long before = steals;
  for (auto _ : state) {
    Buffer* b = nullptr;
    state.SetIterationTime(timed([&] { b = newBuffer(4096, BufData, StealDataBuffer, owner, 0, 1); }));
    pa->mutex.acquire();
    pa->dequeueLeastRecent(b);
    pa->putInactiveDesc(pa->unassignBufferHeader(b), 0);
    pa->mutex.release();
    newBuffer(1 << 20, BufData, StealDataBuffer, owner, 0, 1);
  }
  state.counters["steals"] = double(steals - before);
  pa->mutex.acquire();
  all.clear();
  for (DLink_t* l = pa->cold[8].next; l != &pa->cold[8]; l = l->next) all.push_back(bufferOfClassLink(l));
  pa->mutex.release();
  drain(all);
}
BENCHMARK(BM_StealSplit4KFromPrimary)->UseManualTime();

void BM_AtomicAddPair(benchmark::State& state) {
  std::atomic<uint32_t> n{0};
  for (auto _ : state) {
    n.fetch_add(1, std::memory_order_acq_rel);
    n.fetch_sub(1, std::memory_order_acq_rel);
  }
  state.counters["pairs"] = double(state.iterations());
}
BENCHMARK(BM_AtomicAddPair);

void BM_StartEndIO(benchmark::State& state) {
  Buffer* b = newBuffer(65536, BufData, StealDataBuffer, owner, 0, 1);
  for (auto _ : state) {
    pa->startIO(b);
    pa->endIO(b);
  }
  state.counters["transfers"] = double(state.iterations());
  delete b;
}
BENCHMARK(BM_StartEndIO);

}  // namespace
}  // namespace bufmgr

int main(int argc, char** argv) {
  // The daemon never runs with one thread, and the C library's locks skip
  // their bus lock while a process has one.
  std::thread([] {}).join();
  VlexKernelProcess kernel;
  setSysRoot(kernel.root());
  if (!kernel.start() || kxOpenORVO() < 0 || kxRegisterVLEXDaemon(getpid()) != 0 || !bufmgr::makePool()) {
    fprintf(stderr, "pagepool_bench: no page pool\n%s", kernel.log().c_str());
    return 1;
  }
  RatioReporter reporter;
  runRepeated(argc, argv, 5, &reporter);
  printf("\n");
  printRatio(reporter, "free-queue newBuffer+delete 64K / malloc+free", "BM_FreeQueueNewBufferDelete64K",
             "BM_MallocFree64K", "at most 1.0");
  printRatio(reporter, "steal, same class / free-queue allocation", "BM_StealSameClass64K",
             "BM_FreeQueueNewBufferDelete64K", "at most 2.0");
  printRatio(reporter, "steal, 4K split from a primary / free-queue 4K",
             "BM_StealSplit4KFromPrimary/manual_time", "BM_FreeQueueNewBuffer4KTimed/manual_time",
             "at most 3.0");
  printRatio(reporter, "startIO+endIO / atomic add pair", "BM_StartEndIO", "BM_AtomicAddPair",
             "at most 2.0");
  kxRegisterVLEXDaemon(-2);
  kxCloseORVO();
  return 0;
}
