// The operating system's periodic flusher as vlexkernel plays it: one
// thread that marks itself as that thread and, every period, has each
// mounted file system synced through the module's sync slot.

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/cxi/cxiFuse.h"
#include "platform/cxi/cxiKernel.h"

namespace {

std::mutex flusherMutex;  // innermost: no pass runs under it
std::condition_variable flusherWake;
bool flusherStopping = false;
std::thread flusher;

void flushLoop(std::chrono::seconds period) {
  cxiSetKernelThreadId();
  cxiMarkKupdateThread();
  std::unique_lock<std::mutex> g(flusherMutex);
  while (!flusherWake.wait_for(g, period, [] { return flusherStopping; })) {
    g.unlock();
    cxiFlushMounts();
    g.lock();
  }
  g.unlock();
  cxiReleaseKernelThreadId();
}

}  // namespace

Errno cxiStartFlusher(unsigned periodSeconds) {
  if (periodSeconds == 0) return E_OK;
  std::lock_guard<std::mutex> g(flusherMutex);
  if (flusher.joinable()) return E_BUSY;
  try {
    flusher = std::thread(flushLoop, std::chrono::seconds(periodSeconds));
  } catch (const std::system_error& e) {
    return static_cast<Errno>(e.code().value());
  }
  pthread_setname_np(flusher.native_handle(), "vlexflush");
  return E_OK;
}

void cxiStopFlusher() {
  std::thread ending;
  {
    std::lock_guard<std::mutex> g(flusherMutex);
    if (!flusher.joinable()) return;
    flusherStopping = true;
    ending = std::move(flusher);
  }
  flusherWake.notify_all();
  ending.join();
  std::lock_guard<std::mutex> g(flusherMutex);
  flusherStopping = false;
}
