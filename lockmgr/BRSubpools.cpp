/*
 * Hands out and takes back subpool objects, with different behaviour in its two builds. The
 * module's build gets none, while in the daemon a caller either must handle null at once or sleeps
 * until an object is free.
 */
#include "lockmgr/BRSubpools.h"

#include "classes/basic/LogAssert.h"
#ifndef _KERNEL
#include "classes/basic/HiResTime.h"
#include "tasking/threads/Thread.h"
#endif

// Zero-initialised, so until the pointers are set brSubpoolAlloc returns null and the daemon's
// waiting form fails its assertion.
BRSubpools brSubpools{};

#ifdef _KERNEL
void* brSubpoolAlloc(StorageSubpool*) { return nullptr; }

void brSubpoolFree(StorageSubpool*, void* obj) {
  // Nothing the module took can come back.
  LOGASSERT(obj == nullptr);
}

void* brSubpoolAllocWaiting(StorageSubpool*, size_t, int, const char*) {
  logAssertFailed(2, __FILE__, __LINE__, 0, 0, 0, nullptr, "holder sets are the daemon's");
}
#else
void* brSubpoolAlloc(StorageSubpool* sp) {
  void* p = nullptr;
  if (sp == nullptr || sp->spAllocE(&p) != E_OK) return nullptr;
  return p;
}

void brSubpoolFree(StorageSubpool* sp, void* obj) { sp->spFree(obj); }

void* brSubpoolAllocWaiting(StorageSubpool* sp, size_t size, int reasonCode, const char* reason) {
  LOGASSERT(sp != nullptr && size <= static_cast<size_t>(sp->objSize));
  for (;;) {
    void* p = nullptr;
    if (sp->spAllocE(&p) == E_OK) return p;
    Thread::delayFor(HiResTime(1, 0), reasonCode, reason);
  }
}
#endif
