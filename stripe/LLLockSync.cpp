/*
 * Makes node recovery and range locks take turns through one mutex, one condition variable, two
 * status words and a count. Waiters loop on their own condition, so one broadcast can serve them
 * all. A range lock goes from llRepairPrepare through the caller's broadcast to llRepairLockSet,
 * and ends with llRepairLockUnset. Before a repeat, llRepairLockUnset has to come first, since
 * llRepairWaitForRecovery asserts llNone.
 */
#include "stripe/LLLockSync.h"

#include "classes/basic/DumpOutput.h"
#include "classes/basic/LogAssert.h"
#include "stripe/StripeGroup.h"

void LLLockSync::nodeRecoveryBegin() {
  ThMutexHolder h(&mutex);
  LOGASSERT(nodeRecoveryStatus == lrNone);
  // Only llLocked holds a recovery back. One that meets llPrepairing runs at once, and
  // llRepairLockSet then waits for its end.
  while (llLockStatus == llLocked) {
    nodeRecoveryStatus = lrWaiting;
    cond.wait(0, "Log recovery waiting for ll range lock release");
  }
  // Counted at the start, not the end: waiters on the count may go on now, and a repeated
  // llRepairPrepare still waits for lrNone.
  recoveryCount++;
  nodeRecoveryStatus = lrRunning;
  cond.broadcast(E_OK);
}

void LLLockSync::nodeRecoveryEnd() {
  ThMutexHolder h(&mutex);
  LOGASSERT(nodeRecoveryStatus == lrRunning);
  nodeRecoveryStatus = lrNone;
  cond.broadcast(E_OK);
}

Errno LLLockSync::getMountDestsInternal(bool prepare, StripeGroup* sg, NodeAddr* dests,
                                        int* nDests, int* count) {
  *nDests = 0;
  {
    ThMutexHolder h(&mutex);
    while (nodeRecoveryStatus != lrNone)
      cond.wait(0, "LLLockSync waiting for pending recovery to complete");
    // The mark is set and the count read under one hold of the mutex, so a recovery that begins
    // later changes the count from the value handed out.
    if (prepare) {
      LOGASSERT(llLockStatus == llNone);
      llLockStatus = llPrepairing;
    }
    *count = recoveryCount;
  }
  // Not under the mutex: the list is read under the cluster's.
  return sg != nullptr ? sg->getMountDests(dests, nDests) : Errno(E_OK);
}

Errno LLLockSync::llRepairPrepare(StripeGroup* sg, NodeAddr* dests, int* nDests, int* count) {
  return getMountDestsInternal(true, sg, dests, nDests, count);
}

Errno LLLockSync::getMountDests(StripeGroup* sg, NodeAddr* dests, int* nDests, int* count) {
  return getMountDestsInternal(false, sg, dests, nDests, count);
}

void LLLockSync::llRepairLockSet() {
  ThMutexHolder h(&mutex);
  LOGASSERT(llLockStatus == llPrepairing);
  while (nodeRecoveryStatus != lrNone)
    cond.wait(0, "ll range lock waiting for pending recovery to complete");
  llLockStatus = llLocked;
}

void LLLockSync::llRepairLockUnset() {
  ThMutexHolder h(&mutex);
  llLockStatus = llNone;
  cond.broadcast(E_OK);
}

// Does not sleep if the count has already moved on: with 4 handed out and one recovery begun
// since, recoveryCount is 5 and the loop is not entered.
void LLLockSync::waitForRecoveryInternal(bool repair, int count) {
  ThMutexHolder h(&mutex);
  if (repair) {
    LOGASSERT(llLockStatus == llNone);
    llLockStatus = llRecovWait;
  }
  while (recoveryCount == count) cond.wait(0, "ll range lock waiting for node recovery to run");
  if (repair) llLockStatus = llNone;
  cond.broadcast(E_OK);
}

void LLLockSync::llRepairWaitForRecovery(int count) { waitForRecoveryInternal(true, count); }

void LLLockSync::waitForRecovery(int count) { waitForRecoveryInternal(false, count); }

void LLLockSync::wakeupWaitersOnPanic() {
  ThMutexHolder h(&mutex);
  // Waiters test the count again on waking, so a broadcast alone would send them back to sleep.
  recoveryCount++;
  cond.broadcast(E_OK);
}

int32_t LLLockSync::recoveryStatus() const {
  ThMutexHolder h(&mutex);
  return nodeRecoveryStatus;
}

int32_t LLLockSync::lockStatus() const {
  ThMutexHolder h(&mutex);
  return llLockStatus;
}

int32_t LLLockSync::recoveries() const {
  ThMutexHolder h(&mutex);
  return recoveryCount;
}

int LLLockSync::waiters() const {
  ThMutexHolder h(&mutex);
  return cond.waitCount;
}

void LLLockSync::dump() const {
  int32_t rs, ls;
  {
    ThMutexHolder h(&mutex);
    rs = nodeRecoveryStatus;
    ls = llLockStatus;
  }
  const char* r = rs == lrNone ? "none" : rs == lrWaiting ? "waiting" : rs == lrRunning ? "running" : "???";
  // A range being broadcast has no word of its own.
  const char* l = ls == llNone ? "none" : ls == llLocked ? "locked" : ls == llRecovWait ? "recovWait" : "???";
  dprintf("  llLockSync: recovery %s, ll lock %s\n", r, l);
}
