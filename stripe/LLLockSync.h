#pragma once
// Keeps the record range locks of system-file repair and the log recovery
// of failed nodes out of each other's way, one per file system: no range
// lock is set while a node recovery runs, a recovery waits while a range
// lock is held, and a broadcast that lost nodes waits until a recovery has
// run before it is repeated. Its own mutex, a leaf of the file-system
// object's band (stripe/SGLocks.h), never held while messages are sent.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/NodeAddr.h"
#include "stripe/SGLocks.h"
#include "tasking/sync/ThCond.h"

class StripeGroup;

class LLLockSync {
 public:
  enum RecoveryStatus : int32_t { lrNone = 0, lrWaiting = 1, lrRunning = 2 };
  enum LockStatus : int32_t { llNone = 0, llPrepairing = 1, llLocked = 2, llRecovWait = 3 };

  LLLockSync() = default;
  LLLockSync(const LLLockSync&) = delete;
  LLLockSync& operator=(const LLLockSync&) = delete;

  // Around the log recovery of failed nodes on the manager; the begin
  // waits while a range lock is held.
  void nodeRecoveryBegin();
  void nodeRecoveryEnd();
  // The mounting nodes other than this one (dests: room for
  // StripeGroup::SGMaxMountDests; none without sg) and the recovery count,
  // once no recovery runs; the first also marks a range lock as being
  // broadcast. The destination list's error (231 off the manager).
  Errno llRepairPrepare(StripeGroup* sg, NodeAddr* dests, int* nDests, int* count);
  Errno getMountDests(StripeGroup* sg, NodeAddr* dests, int* nDests, int* count);
  // The broadcast range lock is held (waits for a running recovery to
  // end) / is no longer held.
  void llRepairLockSet();
  void llRepairLockUnset();
  // Until a recovery started (or a panic woke all) since count was handed
  // out; the first marks the range lock as waiting meanwhile.
  void llRepairWaitForRecovery(int count);
  void waitForRecovery(int count);
  void wakeupWaitersOnPanic();
  void dump() const;

  // The state, for the dump and the tests.
  int32_t recoveryStatus() const;
  int32_t lockStatus() const;
  int32_t recoveries() const;
  int waiters() const;

 private:
  Errno getMountDestsInternal(bool prepare, StripeGroup* sg, NodeAddr* dests, int* nDests,
                              int* count);
  void waitForRecoveryInternal(bool repair, int count);

  mutable LLLockSyncMutex mutex{MutexNameLLLockSync};
  ThCond cond{&mutex, CondvarNameLLLockSync};
  int32_t nodeRecoveryStatus = lrNone;
  int32_t llLockStatus = llNone;
  int32_t recoveryCount = 0;
};
