// Buffers handed out and given back: newBuffer's rounds of steal passes,
// the release that keeps a page-pool buffer's memory on the free queue,
// buffers of shared-segment memory, the headers and the allocation
// statistics behind the pool-shortage message.

#include <new>

#include "bufmgr/PageAllocator.h"
#include "classes/basic/AllocFaults.h"
#include "classes/basic/LogAssert.h"
#include "pagemgr/StoragePool.h"
#include "tasking/threads/Thread.h"

namespace bufmgr {

StorageSubpool* PseudoIndBlockSubpoolP = nullptr;
bool PoolHelperWanted = false;

namespace {

constexpr double ShortageShare = 0.15;
constexpr int ShortageSyncs = 9;              // more syncs in a row than this
constexpr uint32_t ShortageQuietSeconds = 3601;
const HiResTime RoundPause(0, 50000000);      // between rounds of steal passes

std::atomic<bool> helperStarting{false};

}  // namespace

void Buffer::init(unsigned fresh) {
  globalLink.init();
  classLink.init();
  setBits(BufFree | uint32_t(NoSizeClass) << 18);
  key = 0;
  if (fresh) ioCount.store(0, std::memory_order_relaxed);
  waiters = 0;
  useCount = 0;
  owner = nullptr;
  ioBuf = cxiIOBuffer_t{-1, 0, nullptr, 0};
  descP = nullptr;
}

void Buffer::releaseAreaMemory() {
  if (getMemArea() == areaSubpool && PseudoIndBlockSubpoolP != nullptr && ioBuf.addr != nullptr)
    PseudoIndBlockSubpoolP->spFree(ioBuf.addr);
  else if (getMemArea() == areaSharedPool && ioBuf.addr != nullptr)
    sharedFree(ioBuf.addr, muFsBuffer);
  ioBuf.dataLen = 0;
  setMemState(memUnassigned);
  ioBuf.addr = nullptr;
}

void Buffer::operator delete(void* p) {
  Buffer* b = static_cast<Buffer*>(p);
  PageAllocator* pa = PagePoolP.load(std::memory_order_acquire);
  LOGASSERT(pa != nullptr);
  if (b->getStealIndex() == StealReserved)
    pa->putReservedBuffer(b);
  else
    pa->release(b, 0);
}

Buffer* newBuffer(int size, BufferType type, BufferStealFunctionIndex steal, CacheObj* owner,
                  int stealFlags, int maxPasses) {
  PageAllocator* pa = PagePoolP.load(std::memory_order_acquire);
  return pa != nullptr ? pa->newBuffer(size, type, steal, owner, stealFlags, maxPasses) : nullptr;
}

// The rounds of steal passes; *noSteal cleared when a steal index 1
// request falls back to ordinary memory.
Buffer* PageAllocator::stealRoundsM(int size, BufferStealFunctionIndex steal, int stealFlags,
                                    int maxPasses, unsigned* noSteal) {
  Buffer* b = nullptr;
  bool counted = false;
  for (int p = 0; maxPasses >= 0; p += 3) {
    for (int i = 0; i < 3 && b == nullptr; i++) b = stealEngine(stealFlags, size, *noSteal, p + i);
    if (b != nullptr) break;
    mutex.release();
    Thread::delayFor(RoundPause, 0, "stealEngine loop wrapping");
    mutex.acquire();
    if (steal == StealNeverFallBack) *noSteal = 0;
    if (!counted) {
      allocStats.waits++;
      counted = true;
    }
    if (maxPasses != 0 && p + 3 >= maxPasses) break;
  }
  return b;
}

Buffer* PageAllocator::newBuffer(int size, BufferType type, BufferStealFunctionIndex steal,
                                 CacheObj* owner, int stealFlags, int maxPasses) {
  // No piece is larger than a primary one: a request above it would never
  // be met.
  if (size < 0 || size > PrimaryDescAllocBytes || steal >= NumStealIndexes || allocFaultNow())
    return nullptr;
  mutex.acquire();
  allocStats.bufferAllocs++;
  unsigned noSteal = steal < FirstStealableIndex;
  Buffer* b = nullptr;
  // What the engine's first pass does first: a free buffer of the class is
  // reused whole.
  const int c = sizeClassOf(size);
  if (!noSteal && maxPasses >= 0 && !freeQ[c].isEmpty()) {
    // Off its lists only: the queue bits are written with the rest below.
    b = bufferOfClassLink(freeQ[c].prev);
    unlinkM(b, Buffer::queueFree);
  } else {
    b = stealRoundsM(size, steal, stealFlags, maxPasses, &noSteal);
  }
  if (b != nullptr) {
    b->ioBuf.dataLen = size;
    if (isDataOrMetadata(type)) numDataBuffers++;
    b->useCount++;
    b->owner = owner;
    if (steal < FirstStealableIndex) nBytesNonStealable += b->memLen();
    const Buffer::BufferQueue_t q = noSteal ? Buffer::queueNoSteal : Buffer::queueCold;
    const uint32_t w = b->getBits();
    b->setBits((w & ~(Buffer::TypeMask | Buffer::QueueMask | Buffer::StealMask)) |
               (uint32_t(type) & Buffer::TypeMask) | Buffer::queueBits(q) | Buffer::stealBits(steal));
    linkM(b, q, Buffer::sizeClassOfBits(w), true);
  }
  // An allocation of the start-up before its threads exist leaves the
  // helper to the first one made on a daemon thread.
  const bool startHelper = PoolHelperWanted && helperThread == nullptr &&
                           TH.initialised && !helperStarting.exchange(true);
  mutex.release();
  if (startHelper) newHelperThread(1);
  return b;
}

// The last hold of a buffer that leaves its memory: a no-steal buffer's
// piece goes back to the no-steal lists, a header without one is freed.
void PageAllocator::releaseMemoryM(Buffer* buf, uint32_t w) {
  const Buffer::BufferQueue_t q = Buffer::queueOfBits(w);
  if (q != Buffer::queueNone) unlinkM(buf, q);
  buf->setBits(w & ~Buffer::QueueMask);
  forgetKeyM(buf);
  if (q == Buffer::queueNoSteal) {
    cxiMemoryDesc_t* d = putInactiveDesc(unassignBufferHeader(buf), 1);
    // A whole primary free again serves any buffer.
    if (d->bytes() == PrimaryDescAllocBytes) {
      d->listLink.remove();
      d->listLink.pushHead(&inactive[d->sizeClass()]);
    }
  } else {
    freeBufferHeader(buf);
  }
}

int PageAllocator::release(Buffer* buf, unsigned locked) {
  if (!locked) mutex.acquire();
  LOGASSERT(buf->useCount > 0);
  const int left = --buf->useCount;
  const uint32_t w = buf->getBits();
  // A buffer being stolen is finished by its stealer.
  if (left == 0 && !buf->isBeingStolen()) {
    const Buffer::BufferQueue_t q = Buffer::queueOfBits(w);
    const bool nonStealable = (w & Buffer::StealMask) < Buffer::stealBits(FirstStealableIndex);
    const int len = nonStealable ? buf->memLen() : 0;
    if (q == Buffer::queueNoSteal || buf->descP == nullptr) {
      releaseMemoryM(buf, w);
    } else {
      // It keeps its memory, on the free queue of its class.
      if (q != Buffer::queueNone) unlinkM(buf, q);
      forgetKeyM(buf);
      if (isDataOrMetadata(w & Buffer::TypeMask)) numDataBuffers--;
      // Fields that are mostly 0 already are written only when they are
      // not: fewer stores wait for the mutex's release.
      if (buf->key != 0) buf->key = 0;
      if (buf->ioCount.load(std::memory_order_relaxed) != 0) buf->ioCount.store(0, std::memory_order_relaxed);
      if (buf->waiters != 0) buf->waiters = 0;
      buf->owner = nullptr;
      buf->ioBuf.dataLen = 0;
      // Type free, steal index 0, on the free queue: one store.
      buf->setBits((w & ~(Buffer::TypeMask | Buffer::QueueMask | Buffer::StealMask)) | BufFree |
                   Buffer::queueBits(Buffer::queueFree));
      linkM(buf, Buffer::queueFree, Buffer::sizeClassOfBits(w), true);
    }
    if (nonStealable) nBytesNonStealable -= len;
  }
  if (!locked) mutex.release();
  return left;
}

Buffer* PageAllocator::newBufferHeader(int dataLen, int sizeClass, Buffer::MemState_t state,
                                       Buffer::MemArea_t area, cxiMemoryDesc_t* desc) {
  Buffer* b = allocHeaderM();
  if (b == nullptr) return nullptr;
  b->ioBuf.addr = cxiMapMemoryDesc(desc);
  b->descP = desc;
  b->ioBuf.dataLen = dataLen;
  b->setSizeClass(sizeClass);
  b->setMemState(state);
  b->setMemArea(area);
  desc->owner = b;
  cxiAllocKernelIOBuffer(&b->ioBuf, desc->bytes());
  return b;
}

cxiMemoryDesc_t* PageAllocator::unassignBufferHeader(Buffer* buf) {
  cxiFreeKernelIOBuffer(&buf->ioBuf);
  cxiMemoryDesc_t* d = buf->descP;
  if (d != nullptr) d->owner = nullptr;
  buf->descP = nullptr;
  freeBufferHeader(buf);
  return d;
}

void PageAllocator::freeBufferHeader(Buffer* buf) {
  if (isDataOrMetadata(buf->getType())) numDataBuffers--;
  buf->init(1);
  freeHeaderMemoryM(buf);
}

void PageAllocator::resetHeaderForReuseM(Buffer* buf) {
  // It keeps its memory, size class, memory state and kernel pin: type
  // free, queue none and steal index 0 in one store.
  buf->setBits((buf->getBits() & ~(Buffer::TypeMask | Buffer::QueueMask | Buffer::StealMask)) | BufFree);
  buf->ioBuf.dataLen = 0;
  buf->key = 0;
  buf->ioCount.store(0, std::memory_order_relaxed);
  buf->waiters = 0;
  buf->useCount = 0;
  buf->owner = nullptr;
}

Buffer* newUMALLOCBuffer(int size, BufferType type) {
  PageAllocator* pa = PagePoolP.load(std::memory_order_acquire);
  if (pa == nullptr || size <= 0) return nullptr;
  void* p = nullptr;
  if (pa->bufferSubpool.spAllocE(&p) != E_OK || p == nullptr) return nullptr;
  Buffer* b = new (p) Buffer;
  b->init(1);
  void* mem = nullptr;
  StorageSubpool* sub = PseudoIndBlockSubpoolP;
  if (sub != nullptr && size == sub->objSize) {
    if (sub->spAllocE(&mem) != E_OK) mem = nullptr;
    b->setMemArea(Buffer::areaSubpool);
  } else {
    mem = sharedAlloc(size, mdShort, muFsBuffer);
    b->setMemArea(Buffer::areaSharedPool);
  }
  if (mem == nullptr) {
    b->init(1);
    pa->bufferSubpool.spFree(b);
    return nullptr;
  }
  if (isDataOrMetadata(type)) {
    pa->mutex.acquire();
    pa->numDataBuffers++;
    pa->mutex.release();
  }
  b->ioBuf.addr = static_cast<char*>(mem);
  b->useCount = 1;
  b->setType(type);
  b->setMemState(Buffer::memAssigned);
  b->ioBuf.dataLen = size;
  return b;
}

int PageAllocator::checkBufferStarvation(HiResTime now) {
  mutex.acquire();
  AllocStats& s = allocStats;
  if (s.waits != 0 && s.waits >= ShortageShare * s.bufferAllocs)
    s.consecutiveSyncs++;
  else
    s.consecutiveSyncs = 0;
  s.waits = 0;
  s.bufferAllocs = 0;
  int due = 0;
  if (s.consecutiveSyncs > ShortageSyncs) {
    // Whole seconds passed, saturating at 0 for a clock that went back.
    const HiResTime& last = lastShortageMsg;
    uint32_t since = 0;
    if (now.seconds > last.seconds)
      since = now.seconds - last.seconds - (now.nanoseconds < last.nanoseconds ? 1 : 0);
    if (since >= ShortageQuietSeconds) {
      lastShortageMsg = now;
      s.consecutiveSyncs = 0;
      due = 1;
    }
  }
  mutex.release();
  return due;
}

// No buffer is ever reserved: nothing to set up, and a reserved buffer
// given back is a fault of its caller.
void PageAllocator::setupReservedBuffers() {}
void PageAllocator::putReservedBuffer(Buffer*) { LOGASSERT(0); }

}  // namespace bufmgr
