/*
 * Makes, counts and frees the disk layer's I/O buffers, from the page pool once its hooks are set
 * and from the aligned heap before that. The hooks sit in one atomic pointer that newBuffer reads
 * on each call. A buffer's poolBuf_ records where its data came from and so steers the transfer
 * counting and the destructor, whatever hooks are set later.
 */
#include "disk/Buffer.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "classes/basic/LogAssert.h"
#include "platform/cxi/cxiDiskIO.h"

namespace {

std::atomic<const BufferPoolHooks*> poolHooks{nullptr};

}  // namespace

void setBufferPoolHooks(const BufferPoolHooks* hooks) {
  LOGASSERT(hooks != nullptr && hooks->alloc != nullptr && hooks->free != nullptr &&
            hooks->startIO != nullptr && hooks->endIO != nullptr);
  poolHooks.store(hooks, std::memory_order_release);
}

Buffer* Buffer::newBuffer(int size, BufferType type, Source source) {
  if (size <= 0) return nullptr;
  if (const BufferPoolHooks* h = poolHooks.load(std::memory_order_acquire)) {
    char* data = nullptr;
    void* pb = h->alloc(size, type, source == NoStealFallBack, &data);
    if (pb == nullptr) return nullptr;
    Buffer* b = new (std::nothrow) Buffer(data, size, type, pb);
    // No Buffer exists yet to own the pool memory, so it has to be returned here.
    if (b == nullptr) h->free(pb);
    return b;
  }
  // aligned_alloc wants a multiple of the alignment: at 4096, a size of 5000 takes 8192 bytes,
  // while getDataLen still says 5000.
  const size_t rounded = (static_cast<size_t>(size) + CXI_DIO_ALIGN - 1) & ~size_t{CXI_DIO_ALIGN - 1};
  char* data = static_cast<char*>(aligned_alloc(CXI_DIO_ALIGN, rounded));
  if (data == nullptr) return nullptr;
  memset(data, 0, rounded);
  Buffer* b = new (std::nothrow) Buffer(data, size, type, nullptr);
  if (b == nullptr) free(data);
  return b;
}

Buffer* Buffer::over(char* data, int len, BufferType type, void* poolBuf) {
  if (data == nullptr || len <= 0) return nullptr;
  return new (std::nothrow) Buffer(data, len, type, poolBuf, false);
}

Buffer::~Buffer() {
  if (!owned_) return;
  if (poolBuf_ == nullptr)
    free(dataP_);
  else
    poolHooks.load(std::memory_order_acquire)->free(poolBuf_);
}

void Buffer::startIO() const {
  if (poolBuf_ != nullptr) poolHooks.load(std::memory_order_acquire)->startIO(poolBuf_);
}

void Buffer::endIO() const {
  if (poolBuf_ != nullptr) poolHooks.load(std::memory_order_acquire)->endIO(poolBuf_);
}
