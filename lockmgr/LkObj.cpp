// The local locking of a lock object: waits for conflicting local holders,
// lowering and releasing locks, waking waiters. Shared with the kernel side,
// where a wait ends with 307 (and without the mutex) once the daemon has
// gone.

#include "lockmgr/LkObj.h"

#include "classes/basic/EnumNames.h"
#include "lockmgr/CacheObj.h"
#include "lockmgr/RevokeTabCalls.h"
#ifdef _KERNEL
#include "platform/cxi/cxiKernel.h"
#else
#include "tasking/threads/Thread.h"
#endif

RevokeTabCalls revokeTabCalls;

intptr_t lkWriterSelf() {
#ifdef _KERNEL
  return static_cast<intptr_t>(cxiGetThreadId());
#else
  if (Thread* t = Thread::currentThP()) return reinterpret_cast<intptr_t>(t);
  return static_cast<intptr_t>(daemonOwnerMark());
#endif
}

// Starting invalid with an nl token, the object sends a first ordinary daemon lock through the
// token change and revalidation.
LkObj::LkObj(CacheObj* obj, uint16_t type)
    : lock_state(0),
      lock_reserve(0),
      lock_flags(0),
      status(lkInvalid),
      effToken(lmNL),
      writer(-1),
      revokeP(nullptr) {
  ctInit(static_cast<uint8_t>(type), &obj->objMutex);
  lockCond.init(&obj->objMutex, CondvarNameLkObj);
}

void LkObj::setWriterM(LockModeEnum newMode, LockModeEnum oldMode) {
  // The new mode is tested first, so a change between two semi-exclusive modes records the caller
  // again instead of clearing the writer.
  if (lmIsSemiExclusive[newMode]) {
    writer = lkWriterSelf();
#ifndef _KERNEL
    // Tells a daemon thread's value from a kernel one, as both sides store into the same field.
    lock_flags |= lfDaemonWriter;
#endif
  } else if (lmIsSemiExclusive[oldMode]) {
    writer = -1;
    lock_flags &= ~lfDaemonWriter;
  }
}

// The caller's old lock stays counted during the wait and is subtracted in each test, so that it
// does not conflict with itself.
Errno LkObj::modifyWaitingM(CacheObj*, LockModeEnum oldMode, LockModeEnum newMode, int lockFlags) {
  const uint64_t mask = ConflictMask[newMode] | ((lockFlags & LKF_WAIT_ACQPEND) ? lsAcqPend : 0);
  const uint64_t own = ls_update_table[oldMode];
  uint64_t reserve = (lockFlags & LKF_RESERVE) ? lock_reserve : 0;
  bool ownReservation = false;
  int waits = 0;
  while (((lock_state - own) & mask) != 0 || (reserve & mask) != 0) {
    if (lockFlags & LKF_NOWAIT) return E_WOULDBLOCK;
    // A locker woken this often without success keeps later ones away,
    // unless only its mode's full count stands in its way.
    if (++waits > StarvationWaits && lock_reserve == 0 &&
        ((lock_state - own) & ConflictMaskNoOverflow[newMode]) != 0) {
      // Reached at the earliest on the sixteenth pass, after fifteen wake-ups. Only one
      // reservation stands at a time.
      lock_reserve = ls_update_table[newMode];
      ownReservation = true;
    }
    if (lockCond.kWait(wait_reason_tab[newMode].code, wait_reason_tab[newMode].text) ==
        E_DAEMON_DEATH)
      return E_DAEMON_DEATH;
    // The wait gave up the mutex, so the check made before it no longer holds.
    if ((lockFlags & LKF_FAIL_INVALID) && status == lkInvalid) {
      if (ownReservation) {
        lock_reserve = 0;
        lockCond.broadcast(E_OK);
      }
      return E_OBJ_INVALID;
    }
    // A locker must not be stopped by its own reservation, so it reads that as 0.
    reserve = (lockFlags & LKF_RESERVE) && !ownReservation ? lock_reserve : 0;
  }
  if (ownReservation) lock_reserve = 0;
  grantM(oldMode, newMode);
  // grantM wakes nobody when the mode only gets stronger, yet lockers held off by the reservation
  // alone can now go on.
  if (ownReservation) lockCond.broadcast(E_OK);
  return E_OK;
}

void LkObj::downgrade_lock_vorle(CacheObj* obj, LockModeEnum oldMode, LockModeEnum newMode,
                                 LockModeEnum* gotMode) {
  // Without the mutex nothing is lowered, and the caller is told it still has oldMode.
  if (obj->objMutex.kAcquire() != E_OK) {
    if (gotMode != nullptr) *gotMode = oldMode;
    return;
  }
  lowerM(oldMode, newMode);
  if (gotMode != nullptr) *gotMode = newMode;
  if (newMode == lmNL)
    obj->cacheObjReleM();
  else
    obj->objMutex.release();
}

void LkObj::unlock_vorle_m(CacheObj* obj, LockModeEnum mode) {
  lock_state -= ls_update_table[mode];
  if (lmIsSemiExclusive[mode]) {
    writer = -1;
    lock_flags &= ~lfDaemonWriter;
  }
  LockWakeup();
  obj->holdCount--;
}

Errno LkObj::unlock_vorle(CacheObj* obj, LockModeEnum mode) {
  if (Errno rc = obj->objMutex.kAcquire()) return rc;
  lock_state -= ls_update_table[mode];
  if (lmIsSemiExclusive[mode]) {
    writer = -1;
    lock_flags &= ~lfDaemonWriter;
  }
  // Has to precede cacheObjReleM, which gives up the mutex that guards the wait count and revokeP.
  LockWakeup();
  obj->cacheObjReleM();
  return E_OK;
}

void LkObj::wakeM() {
  lockCond.broadcast(E_OK);  // nothing when none waits
  if (revokeP != nullptr && revokeTabCalls.unpark != nullptr) {
    void* r = revokeP;
    // Cleared before the call, so that a parked request is handed back once. With no unpark set it
    // stays parked for a later wake-up.
    revokeP = nullptr;
    revokeTabCalls.unpark(r);
  }
}

Errno LkObj::waitForTokenRevoke() {
  // The condition is also broadcast for other changes, so the flag is tested after each wake-up.
  while (lock_flags & lfRevokeProcessing) {
    if (lockCond.kWait(WaitLkRevokeHandler, "change_token waiting for revoke handler to finish") ==
        E_DAEMON_DEATH)
      return E_DAEMON_DEATH;
  }
  return E_OK;
}
