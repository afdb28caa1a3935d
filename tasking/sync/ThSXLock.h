#pragma once
// A reader/writer lock of three modes on one ThMutex and one ThCond. Shared
// holders read; a weak-exclusive holder runs beside shared holders but
// excludes other weak-exclusive and exclusive holders; an exclusive holder
// excludes everybody. Releases broadcast and every waiter re-tests: there is
// no queueing, so a stream of shared holders can starve an exclusive request.
//
// Lock order: the thread-state mutex guards the global list (constructor,
// destructor); a lock's own mutex guards its holder fields.

#include <cstddef>
#include <cstdint>

#include "classes/basic/Errno.h"
#include "tasking/sync/ThCond.h"
#include "tasking/sync/ThMutex.h"

class ThSXLock {
 public:
  ThSXLock(MutexName mName, CondvarName cName);
  ~ThSXLock();
  ThSXLock(const ThSXLock&) = delete;
  ThSXLock& operator=(const ThSXLock&) = delete;

  // On a kernel thread a failed kAcquire or wait is returned (lock not held).
  Errno acquireShared();
  void acquireWeakExcl();
  void acquireExclusive();
  int tryExclusive();
  void upgradeToWeakExcl();
  void releaseShared();
  void releaseWeakExcl();
  void releaseExclusive();

  static void dumpState();
  static ThSXLock* listHeadP;

  ThSXLock* next;
  ThSXLock* prev;
  int32_t shareCount;
  // A Thread descriptor's address, a kernel thread id, or 0.
  uintptr_t weakExclHolder;
  uintptr_t exclHolder;
  ThMutex mutex;
  ThCond cond;
};

// The value a holder field gets for the calling thread.
uintptr_t sxHolderValue();

// The x86_64 layout, beside the words of its mutex and condition variable
// (SyncLayout.h).
static_assert(offsetof(ThSXLock, next) == 0);
static_assert(offsetof(ThSXLock, prev) == 8);
static_assert(offsetof(ThSXLock, shareCount) == 16);
static_assert(offsetof(ThSXLock, weakExclHolder) == 24);
static_assert(offsetof(ThSXLock, exclHolder) == 32);
static_assert(offsetof(ThSXLock, mutex) == 40);
static_assert(offsetof(ThSXLock, cond) == 72);
static_assert(sizeof(ThSXLock) == 96);
