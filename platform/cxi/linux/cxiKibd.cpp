// Daemon buffers pinned for kernel I/O and the daemon's pageout thread. The
// daemon's memory is its own here; a pin records the buffer so that kernel
// I/O can find it, once a probe has found both ends there.
//
// Lock order: pinLock is innermost.

#include <mutex>
#include <vector>

#include "platform/cxi/cxiKernel.h"

namespace {

struct Pin {
  int pid;
  const char* addr;
  int len;
  bool inUse;
};

std::mutex pinLock;
std::vector<Pin> pins;  // the handle is the index + 1
std::atomic<uint32_t> pageoutThread{0};

}  // namespace

Errno cxiKibdProbe(const void* addr, int len) {
  if (addr == nullptr || len <= 0) return E_INVAL;
  const char* p = static_cast<const char*>(addr);
  char probe;
  if (cxiCopyIn(p, &probe, 1) || cxiCopyIn(p + len - 1, &probe, 1)) return E_FAULT;
  return E_OK;
}

Errno cxiKibdPin(void* addr, int len, uint32_t* handleP) {
  if (addr == nullptr || len <= 0) return E_INVAL;
  const char* p = static_cast<const char*>(addr);
  std::lock_guard<std::mutex> g(pinLock);
  size_t i = 0;
  while (i < pins.size() && pins[i].inUse) i++;
  if (i == pins.size()) pins.push_back({});
  pins[i] = {cxiGetCallerPid(), p, len, true};
  *handleP = static_cast<uint32_t>(i + 1);
  return E_OK;
}

Errno cxiKibdUnpin(uint32_t handle) {
  std::lock_guard<std::mutex> g(pinLock);
  if (handle == 0 || handle > pins.size() || !pins[handle - 1].inUse) return E_INVAL;
  pins[handle - 1].inUse = false;
  return E_OK;
}

void cxiKibdUnpinAll() {
  std::lock_guard<std::mutex> g(pinLock);
  pins.clear();
}

void cxiKibdUnpinProcess(int pid) {
  std::lock_guard<std::mutex> g(pinLock);
  for (Pin& p : pins)
    if (p.pid == pid) p.inUse = false;
}

int cxiKibdPinCount() {
  std::lock_guard<std::mutex> g(pinLock);
  int n = 0;
  for (const Pin& p : pins) n += p.inUse;
  return n;
}

Errno cxiSetPageoutThread() {
  pageoutThread.store(cxiGetThreadId());
  return E_OK;
}

Errno cxiClearPageoutThread() {
  uint32_t me = cxiGetThreadId();
  pageoutThread.compare_exchange_strong(me, 0);
  return E_OK;
}

uint32_t cxiPageoutThread() { return pageoutThread.load(); }
