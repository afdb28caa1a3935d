#pragma once
// A page pool in the test process, with the module loaded into it: a
// segment header in a region of its own (slot 0 of its memMapping), the
// shared pool behind it, and page allocators made over the page-pool range
// as the start-up makes one. Owners are cached objects whose steal callback
// the test chooses.

#include <sys/mman.h>

#include <functional>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "bufmgr/PageAllocator.h"
#include "classes/basic/SegmentBase.h"
#include "kernext/InProcessModule.h"
#include "lockmgr/CacheObj.h"
#include "pagemgr/StoragePool.h"
#include "platform/cxi/cxiAddrRanges.h"
#include "tasking/segment/Shared.h"

namespace bufmgr {

inline constexpr int KiB = 1024;
inline constexpr int MiBytes = 1 << 20;

// What the owners' callback answers; the test sets it.
inline std::function<int(Buffer*, int pass, uint16_t* seq)> stealAnswer;

class PoolWorld : public InProcessModule {
 protected:
  void SetUp() override {
    InProcessModule::SetUp();
    seg_ = cxiMemoryMapping_t{nullptr, 64, -1, 0};
    ASSERT_EQ(kxAllocSharedMemory(&seg_, 1, 1), 0);
    Shared* s = new (seg_.vaddr) Shared{};
    for (cxiMemoryMapping_t& m : s->memMapping) m = cxiMemoryMapping_t{nullptr, 0, -1, 0};
    s->memMapping[0] = seg_;
    s->maxBlockSize = MiBytes;
    SharedSegmentBase = s;
    s->shmAllocator.initDiscontigPool(64 * MiBytes);
    setSharedPieceSource(piece);
    s->sharedPool.initPool(SharedPoolId, &s->shmAllocator, 0x20000);
    registerStoragePool(&s->sharedPool);
    setStealCallback(StealDataBuffer, callback);
    stealAnswer = [](Buffer*, int, uint16_t*) { return 0; };
  }
  void TearDown() override {
    setStealCallback(StealDataBuffer, nullptr);
    for (CacheObj* o : owners_) delete o;
    PagePoolP.store(nullptr);
    PseudoIndBlockSubpoolP = nullptr;
    unregisterStoragePool(SharedPoolId);
    SharedSegmentBase = nullptr;
    kxFreeAllSharedMemory();
    InProcessModule::TearDown();
  }

  // A pool of poolKB over the first windowBytes of the page-pool range.
  PageAllocator* make(int poolKB, int64_t windowBytes = 0, int prefetchPct = 20, int hotPct = 10,
                      int histLen = 4096) {
    char* lower = reinterpret_cast<char*>(kAddrMap.pagePool.base);
    char* upper = windowBytes > 0 ? lower + windowBytes : reinterpret_cast<char*>(kAddrMap.pagePool.end());
    void* m = sharedAlloc(sizeof(PageAllocator), mdPermanent, muGeneral);
    auto* pa = new (m) PageAllocator(lower, upper, poolKB, prefetchPct, hotPct, histLen);
    PagePoolP.store(pa);
    return pa;
  }

  // An owner held by the test (its last hold never goes through the table).
  CacheObj* owner() {
    auto* o = new CacheObj(ocTest);
    o->holdCount = 1;
    owners_.push_back(o);
    return o;
  }

  static int count(DLink_t* head) {
    int n = 0;
    for (DLink_t* l = head->next; l != head; l = l->next) n++;
    return n;
  }
  static bool listed(DLink_t* head, Buffer* b) {
    for (DLink_t* l = head->next; l != head; l = l->next)
      if (l == &b->classLink || l == &b->globalLink) return true;
    return false;
  }

 private:
  static Errno piece(int kBytes, char** addrP) {
    cxiMemoryMapping_t rec{nullptr, static_cast<uint32_t>(kBytes), -1, 0};
    if (kxAllocSharedMemory(&rec, 1, 0) != 0 || rec.vaddr == nullptr) return E_NOMEM;
    *addrP = rec.vaddr;
    return E_OK;
  }
  static int callback(Buffer* b, CacheObj*, int, int pass, uint16_t* seq) {
    return stealAnswer(b, pass, seq);
  }

  cxiMemoryMapping_t seg_{};
  std::vector<CacheObj*> owners_;
};

}  // namespace bufmgr
