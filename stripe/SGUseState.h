#pragma once
// The uses of a file system and its exceptions: how many uses are taken
// (the kernel's among them), the cleanup that the last one starts, and per
// kind of exception whether it is needed and whether a thread runs it
// (SGUse.cpp and SGException.cpp take and end them).
//
// Lock: SGTableMutex (StripeGroupCfg.h) guards every count and flag here;
// the lock layer reads the use count and the cleanup mark without it
// (StripeGroup::inNormalUse), so those two are stored atomically.
// newVfsUserMutex and newVfsUserCond serve the kernel users' transitions.

#include <cstdint>

#include "stripe/SGLocks.h"
#include "tasking/sync/ThCond.h"
#include "tasking/sync/ThMutex.h"

enum SGException : int32_t {
  sgExceptionLocalPanic = 0,
  sgExceptionForcedUnmount = 1,
  sgExceptionRemoteFailure = 2,
  sgExceptionQuiesceResign = 3,
  sgExceptionQuiesceQuota = 4,
  sgExceptionEndUse = 5,
  sgExceptionLogAlmostFull = 6,
  sgExceptionLogBufferFull = 7,
  sgExceptionPhase2Recovery = 8,
  sgExceptionRedriveOnLease = 9,
  sgExceptionMax = 10,
};

class SGUseState {
 public:
  SGUseState();
  SGUseState(const SGUseState&) = delete;
  SGUseState& operator=(const SGUseState&) = delete;

  // Caller holds SGTableMutex.
  void incrUseCount() { __atomic_fetch_add(&useCount, 1, __ATOMIC_RELAXED); }
  void decrUseCount() { __atomic_fetch_sub(&useCount, 1, __ATOMIC_RELAXED); }
  void setCleanupInProgressM(bool on) {
    __atomic_store_n(&cleanupInProgress, on ? 1 : 0, __ATOMIC_RELAXED);
  }
  // Without the mutex: uses are taken and no cleanup runs.
  bool usedAndNotCleaning() const {
    return __atomic_load_n(&useCount, __ATOMIC_RELAXED) > 0 &&
           __atomic_load_n(&cleanupInProgress, __ATOMIC_RELAXED) == 0;
  }
  bool exceptionPendingM(SGException kind) const {
    return exceptionNeeded[kind] != 0 || exceptionRunning[kind] != 0;
  }
  void clearExceptionsM();

  int32_t useCount = 0;
  int32_t vfsUsers = 0;
  int32_t cleanupInProgress = 0;
  int32_t finalCleanupInProgress = 0;
  // Holds of a dump (not uses: ending one starts no cleanup), and the
  // removal from the table that the last use left to the last hold.
  int32_t dumpPins = 0;
  bool removalDue = false;
  int32_t exceptionNeeded[sgExceptionMax] = {};
  int32_t exceptionRunning[sgExceptionMax] = {};
  SGNewVfsUserMutex newVfsUserMutex;
  ThCond newVfsUserCond;
};
