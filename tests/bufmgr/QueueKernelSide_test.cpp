// The kernel side's build of the buffer queues against the daemon's, in two
// processes on one segment and one page pool mapped at the same addresses:
// a process acting as the module moves buffers between queues while the
// test's threads allocate, steal and give back buffers, all under the one
// "Page allocator" mutex whose contended waits both processes serve on the
// segment's wait records. The queues' page counts and the rule that every
// descriptor is on one list or owned by one buffer hold afterwards.

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kernext/KernelSync.h"
#include "tasking/segment/SharedSegment.h"
#include "tests/bufmgr/PoolWorld.h"
#include "tests/lockmgr/LineChild.h"

namespace bufmgr {
namespace {

constexpr int Moves = 1000000;

std::string range(uint64_t start, uint64_t len) {
  char b[64];
  snprintf(b, sizeof b, "%lx-%lx", static_cast<unsigned long>(start), static_cast<unsigned long>(start + len));
  return b;
}

// A thread's buffers, guarded by its owner object's mutex: a steal lets go
// of a buffer its owner still has, and refuses one its owner is giving back.
struct Owner {
  Owner() : obj(ocTest) { obj.holdCount = 1; }
  CacheObj obj;
  std::set<Buffer*> mine;
};

int letGo(Buffer* b, CacheObj* o, int, int, uint16_t*) {
  Owner* owner = reinterpret_cast<Owner*>(o);
  o->objMutex.acquire();
  const bool had = owner->mine.erase(b) != 0;
  o->objMutex.release();
  return had ? 0 : 16;
}

// The pool's own invariants; the mutex held. Empty when they hold.
std::string violations(PageAllocator* pa) {
  std::string out;
  auto bad = [&](const std::string& what) {
    if (out.size() < 2000) out += what + "\n";
  };
  std::set<const Buffer*> queued;
  int hotPages = 0, prefetchPages = 0;
  const Buffer::BufferQueue_t classQueues[] = {Buffer::queueFree, Buffer::queueCold, Buffer::queueHot,
                                               Buffer::queuePrefetch, Buffer::queueDone};
  for (Buffer::BufferQueue_t q : classQueues)
    for (int c = 0; c < NumSizeClasses; c++) {
      DLink_t* head = pa->classList(q, c);
      for (DLink_t* l = head->next; l != head; l = l->next) {
        Buffer* b = bufferOfClassLink(l);
        if (b->getQueue() != q || b->getSizeClass() != c) bad("buffer on the wrong class list");
        if (!queued.insert(b).second) bad("buffer on two class lists");
        if (q == Buffer::queueHot) hotPages += b->pages();
        if (q == Buffer::queuePrefetch) prefetchPages += b->pages();
        if (b->descP == nullptr || b->descP->owner != b) bad("queued buffer without its piece");
      }
    }
  for (Buffer::BufferQueue_t q : {Buffer::queueHot, Buffer::queuePrefetch, Buffer::queueNoSteal}) {
    DLink_t* head = pa->globalList(q);
    for (DLink_t* l = head->next; l != head; l = l->next) {
      Buffer* b = bufferOfGlobalLink(l);
      if (b->getQueue() != q) bad("buffer on the wrong global list");
      if (q == Buffer::queueNoSteal && !queued.insert(b).second) bad("no-steal buffer twice");
    }
  }
  if (hotPages != pa->curHotListPages) bad("hot pages " + std::to_string(hotPages) + " counted " +
                                           std::to_string(pa->curHotListPages));
  if (prefetchPages != pa->curPrefetchPages) bad("prefetch pages counted wrong");
  std::map<const cxiMemoryDesc_t*, int> onLists;
  auto walk = [&](DLink_t* head) {
    for (DLink_t* l = head->next; l != head; l = l->next) onLists[descOfListLink(l)]++;
  };
  for (DLink_t& h : pa->inactive) walk(&h);
  for (DLink_t& h : pa->noStealDesc) walk(&h);
  walk(&pa->outside);
  int64_t bytes = 0;
  cxiMemoryDesc_t* d = pa->firstSibling;
  do {
    bytes += d->bytes();
    const int lists = onLists.count(d) ? onLists[d] : 0;
    if ((d->owner != nullptr) + lists != 1) bad("a piece on " + std::to_string(lists) + " lists, owned " +
                                               std::to_string(d->owner != nullptr));
    if (d->owner != nullptr && d->owner->descP != d) bad("an owner that owns another piece");
    d = descOfSiblingLink(d->siblingLink.next);
  } while (d != pa->firstSibling);
  if (bytes != int64_t(pa->totalPages) * PoolPageBytes) bad("the pieces do not add up to the pool");
  return out;
}

class QueueKernelSide : public InProcessModule {
 protected:
  void SetUp() override {
    InProcessModule::SetUp();
    uint32_t remaining = 0;
    ASSERT_EQ(CreateSharedMemory(&remaining), E_OK);
    s_ = SharedSegmentBase;
    s_->maxBlockSize = MiBytes;
    s_->shmAllocator.initDiscontigPool(64 * MiBytes);
    setSharedPieceSource(piece);
    s_->sharedPool.initPool(SharedPoolId, &s_->shmAllocator, 0x20000);
    registerStoragePool(&s_->sharedPool);
    // Contended waits sleep on the segment's records, as with a daemon.
    KernelSynch::enableMutexWaits();
  }
  void TearDown() override {
    setStealCallback(StealDataBuffer, nullptr);
    PagePoolP.store(nullptr);
    unregisterStoragePool(SharedPoolId);
    KernelSynch::disableMutexWaits();
    KernelSynch::detachShared();
    BaseMutexClass::listHeadsP = nullptr;
    SharedSegmentValid = 0;
    SharedSegmentBase = nullptr;
    kxFreeAllSharedMemory();
    InProcessModule::TearDown();
  }
  static Errno piece(int kBytes, char** addrP) {
    cxiMemoryMapping_t rec{nullptr, static_cast<uint32_t>(kBytes), -1, 0};
    if (kxAllocSharedMemory(&rec, 1, 0) != 0 || rec.vaddr == nullptr) return E_NOMEM;
    *addrP = rec.vaddr;
    return E_OK;
  }
  Shared* s_ = nullptr;
};

TEST_F(QueueKernelSide, TheKernelBuildMovesBuffersWhileTheDaemonAllocatesAndSteals) {
  char* lower = reinterpret_cast<char*>(kAddrMap.pagePool.base);
  void* m = sharedAlloc(sizeof(PageAllocator), mdPermanent, muGeneral);
  auto* pa = new (m) PageAllocator(lower, reinterpret_cast<char*>(kAddrMap.pagePool.end()), 8 * 1024, 20, 10, 512);
  PagePoolP.store(pa);
  s_->pagePoolP = pa;
  setStealCallback(StealDataBuffer, letGo);

  // Every region of the segment and every region of the pool.
  std::vector<std::string> args{std::to_string(getpid()),
                                std::to_string(reinterpret_cast<uintptr_t>(s_)), std::to_string(Moves)};
  const CxiRegionList* list = cxiKernelRegionList();
  ASSERT_NE(list, nullptr);
  for (uint32_t i = 0; i < list->count; i++) args.push_back(range(list->entries[i].addr, list->entries[i].len));
  for (int i = 1; i < SharedMemMappings; i++)
    if (s_->memMapping[i].kBytes != 0)
      args.push_back(range(reinterpret_cast<uintptr_t>(s_->memMapping[i].vaddr), uint64_t(s_->memMapping[i].kBytes) * 1024));

  std::atomic<bool> stop{false};
  std::atomic<long> allocations{0};
  // The owners outlive every steal: a steal holds the owner it calls.
  Owner owners[2];
  auto daemonThread = [&](unsigned seed) {
    std::minstd_rand pick(seed);
    Owner& owner = owners[seed - 1];
    auto giveBack = [&](Buffer* b) {
      owner.obj.objMutex.acquire();
      const bool had = owner.mine.erase(b) != 0;
      owner.obj.objMutex.release();
      if (had) delete b;
    };
    std::vector<Buffer*> order;
    while (!stop.load()) {
      const int size = 4096 << (pick() % 9);
      if (Buffer* b = newBuffer(size, BufData, StealDataBuffer, &owner.obj, 0, 0)) {
        allocations++;
        owner.obj.objMutex.acquire();
        owner.mine.insert(b);
        owner.obj.objMutex.release();
        order.push_back(b);
      }
      if (order.size() > 24 || (!order.empty() && pick() % 3 == 0)) {
        const size_t i = pick() % order.size();
        giveBack(order[i]);
        order.erase(order.begin() + long(i));
      }
    }
    owner.obj.objMutex.acquire();
    std::set<Buffer*> left;
    left.swap(owner.mine);
    owner.obj.objMutex.release();
    for (Buffer* b : left) delete b;
  };
  std::thread t1(daemonThread, 1u), t2(daemonThread, 2u);
  LineChild k(ORVO_BUILD_DIR "/tests/bufmgr/bkernel", args);
  const std::string said = k.line();
  stop = true;
  t1.join();
  t2.join();
  EXPECT_EQ(k.wait(), 0) << said;
  ASSERT_EQ(said.rfind("moved ", 0), 0u) << said;
  EXPECT_GT(atoi(said.c_str() + 6), 0) << "the kernel side moved buffers";
  EXPECT_GT(allocations.load(), 100) << "the daemon's side allocated meanwhile";
  pa->mutex.acquire();
  EXPECT_EQ(violations(pa), "");
  pa->mutex.release();
}

}  // namespace
}  // namespace bufmgr
