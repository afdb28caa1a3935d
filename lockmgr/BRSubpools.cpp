#include "lockmgr/BRSubpools.h"

#include "classes/basic/HiResTime.h"
#include "classes/basic/LogAssert.h"
#include "tasking/threads/Thread.h"

BRSubpools brSubpools{};

void* brSubpoolAllocWaiting(StorageSubpool* sp, size_t size, int reasonCode, const char* reason) {
  LOGASSERT(sp != nullptr && size <= static_cast<size_t>(sp->objSize));
  for (;;) {
    void* p = nullptr;
    if (sp->spAllocE(&p) == E_OK) return p;
    Thread::delayFor(HiResTime(1, 0), reasonCode, reason);
  }
}
