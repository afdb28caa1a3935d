// The page pool's buffers as the disk layer hands them out (disk/Buffer.h):
// the log's, the NSD server's, the descriptors', the disk election's and
// recovery's. None has an owner and none is ever stolen; the pool's
// allocation waits for memory as long as it takes, and fails only as an
// allocation of the daemon can.

#include <cstring>

#include "bufmgr/PageAllocator.h"
#include "disk/Buffer.h"

namespace bufmgr {

namespace {

void* allocDiskBuffer(int size, BufferType type, bool fallBack, char** dataP) {
  Buffer* b = newBuffer(size, type, fallBack ? StealNeverFallBack : StealNever, nullptr, 0, 0);
  if (b == nullptr) return nullptr;
  // A reused piece holds what its last user left.
  memset(b->getDataP(), 0, size_t(size));
  *dataP = b->getDataP();
  return b;
}

void freeDiskBuffer(void* p) { delete static_cast<Buffer*>(p); }

void startDiskIO(void* p) {
  PagePoolP.load(std::memory_order_acquire)->startIO(static_cast<Buffer*>(p));
}

void endDiskIO(void* p) { PagePoolP.load(std::memory_order_acquire)->endIO(static_cast<Buffer*>(p)); }

const BufferPoolHooks diskBufferHooks = {allocDiskBuffer, freeDiskBuffer, startDiskIO, endDiskIO};

}  // namespace

void installDiskBufferHooks() { setBufferPoolHooks(&diskBufferHooks); }

}  // namespace bufmgr
