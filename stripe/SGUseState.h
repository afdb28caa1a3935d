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
  // The uses taken; read atomically, also without the mutex.
  int32_t useCountNow() const { return __atomic_load_n(&useCount, __ATOMIC_RELAXED); }
  // Every use dropped without its end: for a table torn down whole.
  void resetUseCountM() { __atomic_store_n(&useCount, 0, __ATOMIC_RELAXED); }
  // The kernel's users of the file system, which its last use waits out.
  int32_t vfsUserCountM() const { return vfsUsers; }
  void setVfsUsersM(int32_t n) { vfsUsers = n; }
  // The cleanup that the last use starts; read atomically, also without
  // the mutex.
  bool cleanupRunning() const { return __atomic_load_n(&cleanupInProgress, __ATOMIC_RELAXED) != 0; }
  // Its final step, while the object's parts above go: no use is taken.
  bool finalCleanupRunningM() const { return finalCleanupInProgress != 0; }
  void setFinalCleanupM(bool on) { finalCleanupInProgress = on ? 1 : 0; }
  // A dump's hold of the object, and its end: true when the last hold is
  // let go and the object's removal was left to it (no longer due then).
  void pinForDumpM() { dumpPins++; }
  bool unpinForDumpM();
  bool dumpPinnedM() const { return dumpPins > 0; }
  void setRemovalDueM(bool due) { removalDue = due; }
  bool exceptionPendingM(SGException kind) const {
    return exceptionNeeded[kind] != 0 || exceptionRunning[kind] != 0;
  }
  bool exceptionNeededM(SGException kind) const { return exceptionNeeded[kind] != 0; }
  bool exceptionRunningM(SGException kind) const { return exceptionRunning[kind] != 0; }
  // The kind marked needed; false when it was already.
  bool markExceptionNeededM(SGException kind);
  // A handler takes the needed kind, and ends its run.
  void startExceptionM(SGException kind) {
    exceptionRunning[kind] = 1;
    exceptionNeeded[kind] = 0;
  }
  void endExceptionM(SGException kind) { exceptionRunning[kind] = 0; }
  void clearExceptionsM();

  // What the dump prints, read without a lock.
  struct UseFigures {
    int32_t uses;
    int32_t vfsUsers;
    bool cleanup;
    bool finalCleanup;
  };
  __attribute__((no_sanitize("thread"))) UseFigures useFiguresUnlocked() const {
    return {useCount, vfsUsers, cleanupInProgress != 0, finalCleanupInProgress != 0};
  }
  __attribute__((no_sanitize("thread"))) void copyExceptionFlagsUnlocked(int32_t* needed,
                                                                           int32_t* running) const;

 private:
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
