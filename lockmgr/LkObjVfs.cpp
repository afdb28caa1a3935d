// The kernel side's local locks on the daemon's cached objects. The kernel
// never talks to the token manager: a lock is granted only when the token
// this node holds permits it and the object is valid; otherwise the caller
// goes to the daemon (201). Waits are on the lock condition with the
// object's mutex, which the daemon's threads take on the same words.

#include "lockmgr/LkObj.h"

#include "lockmgr/CacheObj.h"

namespace {

Errno needDaemon(int lockFlags) { return (lockFlags & LKF_NOWAIT) ? E_WOULDBLOCK : E_NEED_DAEMON; }

}  // namespace

Errno LkObj::lock_vfs_m(CacheObj* obj, LockModeEnum mode, int lockFlags) {
  const uint64_t mask = ConflictMask[mode];
  bool posted = false;  // lock_reserve is this request's
  int waits = 0;
  for (;;) {
    const bool permitted = (status == lkValid || mode == lmLX) &&
                           tokenPermits(effToken, (lockFlags & LKF_NO_TOKEN) ? lmNL : mode);
    if (!permitted) {
      if (posted) {
        lock_reserve = 0;
        lockCond.broadcast(E_OK);
      }
      return needDaemon(lockFlags);
    }
    const uint64_t reserve = posted ? 0 : lock_reserve;
    if (((lock_state | reserve) & mask) == 0) {
      grantM(lmNL, mode);
      obj->holdCount++;
      if (posted) {
        lock_reserve = 0;
        lockCond.broadcast(E_OK);  // those that waited behind the posting
      }
      return E_OK;
    }
    if (lockFlags & LKF_NOWAIT) return E_WOULDBLOCK;
    // Only real holders justify posting: a request whose own counter is full
    // waits for one of its own mode to go, and must not hold others off.
    if (++waits > StarvationWaits && lock_reserve == 0 &&
        (lock_state & ConflictMaskNoOverflow[mode]) != 0) {
      lock_reserve = ls_update_table[mode];
      posted = true;
    }
    // 307 returns without the mutex: the daemon is gone, nothing is touched.
    if (Errno rc = lockCond.kWait(wait_reason_tab[mode].code, wait_reason_tab[mode].text)) {
      if (rc != E_DAEMON_DEATH && posted) {
        lock_reserve = 0;
        lockCond.broadcast(E_OK);
      }
      return rc;
    }
  }
}

Errno LkObj::lock_vfs_v(CacheObj* obj, LockModeEnum mode, int lockFlags, LockModeEnum* granted) {
  LockModeEnum m = mode;
  int flags = lockFlags;
  if (mode == lmLX)
    flags |= LKF_NO_TOKEN;
  else if (status != lkValid && !(lockFlags & LKF_NO_UPGRADE))
    m = lmLX;  // the caller validates the object, then converts
  const Errno rc = lock_vfs_m(obj, m, flags);
  if (rc == E_OK && granted != nullptr) *granted = m;
  return rc;
}

Errno LkObj::modify_lock_vfs(CacheObj* obj, LockModeEnum oldMode, LockModeEnum newMode,
                             int lockFlags) {
  return modify_lock_vorle(obj, oldMode, newMode, (lockFlags & LKF_NOWAIT) | LKF_RESERVE);
}

Errno LkObj::change_lock_vfs(CacheObj* obj, LockModeEnum oldMode, LockModeEnum newMode,
                             int lockFlags) {
  const bool held = lockFlags & LKF_MUTEX_HELD;
  if (!held)
    if (Errno rc = obj->objMutex.kAcquire()) return rc;
  Errno rc = E_OK;
  if (!tokenPermits(effToken, newMode)) {
    rc = needDaemon(lockFlags);
  } else {
    rc = modify_lock_vfs(obj, oldMode, newMode, lockFlags);
    if (rc == E_DAEMON_DEATH) return rc;  // without the mutex
    if (rc == E_OK && !tokenPermits(effToken, newMode)) {
      // The token went while this waited: the caller keeps what it had.
      // Back from a sideways conversion a holder of the old mode's conflicts
      // may have come meanwhile; the caller's counts must stay exact, so
      // that one is waited for.
      rc = modify_lock_vorle(obj, newMode, oldMode, LKF_NOWAIT);
      if (rc == E_WOULDBLOCK) rc = modify_lock_vorle(obj, newMode, oldMode, 0);
      if (rc == E_DAEMON_DEATH) return rc;
      rc = needDaemon(lockFlags);
    }
  }
  if (!held) obj->objMutex.release();
  return rc;
}

Errno LkObj::downgrade_lock_vfs(CacheObj* obj, LockModeEnum oldMode, LockModeEnum newMode) {
  if (Errno rc = obj->objMutex.kAcquire()) return rc;
  lowerM(oldMode, newMode);
  obj->objMutex.release();
  return E_OK;
}

Errno LkObj::unlock_vfs(CacheObj* obj, LockModeEnum mode) { return unlock_vorle(obj, mode); }

void LkObj::unlock_vfs_m(CacheObj* obj, LockModeEnum mode) { unlock_vorle_m(obj, mode); }
