// Pinning of buffer memory: page-pool memory is locked when it is mapped,
// so its buffers are pinned from the start and a transfer only counts
// itself; memory of the other areas, and memory being taken out of the
// pool, moves through the states of Buffer::MemState_t. A buffer in
// memPinning is waited for on one of eight conditions, chosen by its
// address, and only a buffer with waiters causes a broadcast.
//
// The mutex is let go around every memory lock, unlock and sleep.

#include <errno.h>
#include <sys/mman.h>

#include "bufmgr/PageAllocator.h"
#include "classes/basic/LogAssert.h"
#include "classes/basic/Trace.h"
#include "tasking/linux/kxCalls.h"
#include "tasking/threads/Thread.h"

namespace bufmgr {

namespace {

constexpr int PinTries = 10;
constexpr uint32_t TrcDisclaim = 0x3A860010u;
constexpr int AdviceRelease = 4;

// The bytes a pin covers: the piece for page-pool memory, else what the
// owner asked for.
int pinLength(const Buffer* b) { return b->descP != nullptr ? b->memLen() : b->getDataLen(); }

}  // namespace

StaticThCond* PageAllocator::condOf(Buffer* buf) {
  return &memStateCond[(reinterpret_cast<uintptr_t>(buf) >> 6) & 7];
}

void PageAllocator::startIO(Buffer* buf) {
  buf->ioCount.fetch_add(1, std::memory_order_acq_rel);
  if (buf->getMemState() == Buffer::memPinned) return;
  mutex.acquire();
  waitForMemState(buf);
  if (buf->getMemState() != Buffer::memPinned) {
    const int err = pinBuffer(buf, 1);
    LOGASSERT(err == E_OK);
  }
  mutex.release();
}

void PageAllocator::endIO(Buffer* buf) { buf->ioCount.fetch_sub(1, std::memory_order_acq_rel); }

int PageAllocator::pinBuffer(Buffer* buf, unsigned retry) {
  if (buf->getMemState() == Buffer::memPinned) return 0;
  buf->setMemState(Buffer::memPinning);
  const int len = pinLength(buf);
  int rc = 0;
  for (int i = 0; i < PinTries; i++) {
    nBytesPinned += len;
    mutex.release();
    rc = mlock(buf->getDataP(), size_t(len)) == 0 ? 0 : errno;
    mutex.acquire();
    if (rc == 0) {
      buf->setMemState(Buffer::memPinned);
      if (buf->waiters > 0) condOf(buf)->broadcast(E_OK);
      return 0;
    }
    nBytesPinned -= len;
    if (!retry) break;
    mutex.release();
    Thread::delayFor(HiResTime(0, 100000000), 0, "wait to retry pin");
    mutex.acquire();
  }
  buf->setMemState(Buffer::memAssigned);
  if (buf->waiters > 0) condOf(buf)->broadcast(E_OK);
  return rc;
}

void PageAllocator::unpinBuffer(Buffer* buf, unsigned disclaim) {
  const int len = pinLength(buf);
  const Buffer::MemState_t state = buf->getMemState();
  bool unlock = false;
  if (state == Buffer::memPinned) {
    buf->setMemState(Buffer::memUnpinning);
    nBytesPinned -= len;
    unlock = true;
  } else {
    LOGASSERT(buf->getMemState() == Buffer::memAssigned);
    if (!disclaim) return;
  }
  mutex.release();
  if (unlock) munlock(buf->getDataP(), size_t(len));
  if (disclaim) cxiDisclaim(buf->getDataP(), unsigned(len));
  mutex.acquire();
  buf->setMemState(Buffer::memAssigned);
  if (buf->waiters > 0) condOf(buf)->broadcast(E_OK);
}

void PageAllocator::waitForMemState(Buffer* buf) {
  while (buf->getMemState() == Buffer::memPinning) {
    buf->waiters++;
    condOf(buf)->wait(0, "wait for buffer memState change");
    buf->waiters--;
  }
}

void cxiDisclaim(char* addr, unsigned len) {
  // The pages go back to the system; a failure only costs memory.
  if (kxMadvise(addr, len, AdviceRelease) != 0)
    TRACE(TRC_SHARED, 1, TrcDisclaim, uint32_t(uintptr_t(addr)), len, uint32_t(errno));
}

void cxiAllocKernelIOBuffer(cxiIOBuffer_t* io, int len) {
  uint32_t handle = 0;
  int rc = kxPinKernelIOBuffer(io->addr, uint64_t(len), &handle);
  if (rc == -1) rc = errno;
  LOGASSERT(rc == E_OK || rc == E_DAEMON_DEATH);
  if (rc == E_OK) {
    const void* pinnedP = reinterpret_cast<const void*>(uintptr_t(handle));
    LOGASSERT(pinnedP != NULL);
  }
  io->kernelHandle = handle;
  io->pinned = 1;
}

void cxiFreeKernelIOBuffer(cxiIOBuffer_t* io) {
  if (!io->pinned) return;
  int rc = kxUnpinKernelIOBuffer(io->kernelHandle);
  if (rc == -1) rc = errno;
  LOGASSERT(rc == E_OK || rc == E_DAEMON_DEATH);
  io->pinned = 0;
  io->kernelHandle = 0;
}

}  // namespace bufmgr
