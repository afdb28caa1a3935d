// Changing a lock under the token: the token is changed first when it does
// not permit the mode (after a local revoke when the new token would not
// cover the held one), then the local lock is taken, through lx when the
// object must be revalidated. The daemon's alone: the kernel side asks the
// daemon for what its token does not permit.

#include <cstdlib>

#include "classes/basic/EnumNames.h"
#include "classes/basic/LogAssert.h"
#include "classes/basic/RandomInteger.h"
#include "classes/zvcomm/RpcContext.h"
#include "lockmgr/CacheObj.h"
#include "lockmgr/LkObj.h"
#include "lockmgr/SharedHashTab.h"

namespace {

// Operation kinds that keep their own row when a request is widened.
bool keepsKind(int kind) { return (kind >= 2 && kind <= 6) || kind == 11; }

// One number in 0 to 65535 under the process-wide random mutex.
int random16() {
  ThMutexHolder h(&RandomInteger::randMutex);
  return static_cast<int>(random() & 0xFFFF);
}

bool approxMtime(CacheObj* obj) {
  return cacheFsCalls.approxMtime != nullptr && obj->sgP != nullptr &&
         cacheFsCalls.approxMtime(obj->sgP);
}

}  // namespace

// Step 4 of a lock change: the token must become weaker sideways (the token
// needed does not cover the one held), so the local holders that the
// reduced token would not permit are revoked here first.
Errno LkObj::localRevokeM(CacheObj* obj, LockModeEnum oldMode, LockModeEnum* needP,
                          int* acqFlags) {
  const LockModeEnum need = *needP;
  for (;;) {
    const uint8_t have = effToken;
    LockModeEnum down = TokenPermits[have][lmRF] && TokenPermits[need][lmRF] ? lmRF : lmRO;
    if (!TokenPermits[have][down])
      logAssertFailed(2, __FILE__, __LINE__, have, down, 0, nullptr, "TokenPermits[tm_have][tm_downgrade]");
    if (!TokenPermits[need][down])
      logAssertFailed(2, __FILE__, __LINE__, need, down, 0, nullptr, "TokenPermits[tm_need][tm_downgrade]");
    // Holding a lock already, every other holder must go; else only those
    // that the reduced token would not permit.
    const uint64_t conflict = oldMode == lmNL ? RevokeConflictMask[down] : RevokeConflictMask[lmNL];
    const uint64_t pending = oldMode == lmNL ? RevokePendingMask[down] : RevokePendingMask[lmNL];
    const uint64_t own = ls_update_table[oldMode];
    bool ownReservation = false;
    int waits = 0;
    bool changed = false;
    while (((lock_state - own) & conflict) != 0 || (lock_flags & lfRevokeProcessing)) {
      if (++waits > StarvationWaits && !(lock_flags & lfRevokeProcessing) && lock_reserve == 0) {
        lock_reserve = pending;
        ownReservation = true;
      }
      lockCond.wait(WaitLkFakeRevoke, "fake revoke waiting for conflicting lock");
      if (effToken != have) {
        changed = true;
        break;
      }
    }
    if (changed) {
      if (ownReservation) {
        lock_reserve = 0;
        lockCond.broadcast(E_OK);
      }
      continue;
    }

    lock_state = lock_state - own + pending;
    lock_flags |= lfFakeRevoke;
    const SharedHashClassOps* ops = SharedHashTab::classOps(obj->objClass());
    if (ctType == otInode && ops != nullptr && ops->widenMark != nullptr && ops->widenMark(obj))
      lock_flags |= lfWidenHint;
    Errno rc = E_OK;
    if (TokenRevokeFn revoke = ObjTypeCallbackTab[ctType].revoke) {
      NodeAddr requester = myNodeAddr.get();
      rc = revoke(obj, this, need, &requester, 0, nullptr, 0, &down, nullptr);
    }
    if (rc == E_OK) effToken = static_cast<uint8_t>(down);
    lock_state = lock_state - pending + own;
    if (ownReservation) lock_reserve = 0;
    lock_flags &= ~lfFakeRevoke;
    LockWakeup();
    if (rc != E_OK) return rc;

    // After a sideways change the request may be widened, so that the next
    // change of direction finds the token strong enough already.
    if (TokenPermits[lmWA][lmRS] || approxMtime(obj)) {
      if (!keepsKind((*acqFlags >> 24) & 0x0F)) *acqFlags = (*acqFlags & ~0x0F000000) | (3 << 24);
      if (need == lmWO || need == lmRF) {
        const int threshold = (lock_flags & lfWidenHint) ? 13107 : 655;
        lock_flags &= ~lfWidenHint;
        if (random16() < threshold) *needP = need == lmWO ? lmWF : lmRS;
      }
    }
    return E_OK;
  }
}

Errno LkObj::change_lock_vorle_m(CacheObj* obj, LockModeEnum oldMode, LockModeEnum newMode,
                                 LockModeEnum* gotMode, int lockFlags, int acqFlags) {
  // Most changes: the token permits the mode and the contents need no
  // revalidation, before and after the local lock is had.
  const LockModeEnum need = newMode == lmLX || (lockFlags & LKF_NO_TOKEN) ? lmNL : newMode;
  const bool upgrade =
      newMode != lmLX && !lmStrictlyWeakerOrEqual[newMode][oldMode] && !(lockFlags & LKF_NO_UPGRADE);
  const LockModeEnum chosen =
      (lockFlags & LKF_HOLD_RO) ? lmRO : (lockFlags & LKF_HOLD_XW) ? lmXW : newMode;
  if (chosen != lmLX && TokenPermits[effToken][need] && (!upgrade || status == lkValid)) {
    const Errno rc = modify_lock_vorle(obj, oldMode, chosen, lockFlags);
    if (rc != E_OK) {
      if (gotMode != nullptr) *gotMode = oldMode;
      return rc;
    }
    if (TokenPermits[effToken][need] && (!upgrade || status == lkValid)) {
      if (oldMode == lmNL) obj->holdCount++;  // every lock held carries a hold
      if (gotMode != nullptr) *gotMode = chosen;
      return E_OK;
    }
    // The token went down or the contents became invalid while it waited.
    modify_lock_vorle(obj, chosen, oldMode, LKF_NOWAIT);
  }
  return changeLockM(obj, oldMode, newMode, gotMode, lockFlags, acqFlags);
}

Errno LkObj::changeLockM(CacheObj* obj, LockModeEnum oldMode, LockModeEnum newMode,
                         LockModeEnum* gotMode, int lockFlags, int acqFlags) {
  LockModeEnum need = newMode == lmLX || (lockFlags & LKF_NO_TOKEN) ? lmNL : newMode;
  const bool upgrade =
      newMode != lmLX && !lmStrictlyWeakerOrEqual[newMode][oldMode] && !(lockFlags & LKF_NO_UPGRADE);
  const LockModeEnum chosen =
      (lockFlags & LKF_HOLD_RO) ? lmRO : (lockFlags & LKF_HOLD_XW) ? lmXW : newMode;
  LockModeEnum l = chosen;
  int acquiring = 0;  // a word: stored and read whole
  Errno rc = E_OK;
  LockModeEnum givenUp = lmNL;  // the caller's lock, let go while the token changes

  for (bool done = false; !done;) {
    // Step 2: the token first. A metanode acquire that this change made is
    // done once an ro grant names the metanode.
    if (!TokenPermits[effToken][need] &&
        !(acquiring && (acqFlags & CTM_A_METANODE_ACQUIRE) && TokenPermits[effToken][lmRO])) {
      if (lockFlags & LKF_NOWAIT) {
        rc = E_WOULDBLOCK;
        break;
      }
      while ((lock_state & (lsLxLock | lsAcqPend)) || (lock_flags & lfRevokeProcessing))
        lockCond.wait(WaitLkAcquirePending, "change_lock_vorle waiting to set acquirePending flag");
      if (!TokenPermits[effToken][need]) {
        if (acquiring) logAssertFailed(2, __FILE__, __LINE__, 0, 0, 0, nullptr, "!acquirePendingByMe");
        lock_state |= lsAcqPend;
        lockFlags &= ~LKF_RESERVE;
        acquiring = 1;
        if (!TokenPermits[need][effToken]) {
          rc = localRevokeM(obj, oldMode, &need, &acqFlags);
          if (rc != E_OK) break;
        }
        // An upgrade lets its own lock go while the token changes: a revoke
        // that the server sends for another node's request may need it, and
        // that node's grant may be what this change waits for.
        if (oldMode != lmNL) {
          givenUp = oldMode;
          lock_state -= ls_update_table[oldMode];
          if (lmIsSemiExclusive[oldMode]) {
            writer = -1;
            lock_flags &= ~lfDaemonWriter;
          }
          oldMode = lmNL;
          LockWakeup();
        }
        ChangeTokenFn change = ObjTypeCallbackTab[ctType].change;
        rc = change != nullptr ? change(obj, this, need, acqFlags, nullptr) : E_NOSYS;
        if (rc != E_OK) break;
        continue;
      }
    }

    // Step 6: the local lock.
    if (status == lkInvalid && upgrade) l = lmLX;
    for (;;) {
      const int f = lockFlags | (l == lmLX && !acquiring ? LKF_WAIT_ACQPEND : 0);
      rc = modify_lock_vorle(obj, oldMode, l, f);
      if (rc != E_OK) {
        done = true;
        break;
      }
      // The token was reduced while this thread waited.
      if (!TokenPermits[effToken][need] &&
          !(acquiring && (acqFlags & CTM_A_METANODE_ACQUIRE) && TokenPermits[effToken][lmRO])) {
        modify_lock_vorle(obj, l, oldMode, LKF_NOWAIT);
        l = chosen;
        if (acquiring) {
          lock_state &= ~lsAcqPend;
          acquiring = 0;
          LockWakeup();
        }
        break;  // back to the token
      }
      if (!upgrade || status == lkValid || l == lmLX) {
        if (upgrade && status == lkValid && l == lmLX) {
          modify_lock_vorle(obj, lmLX, chosen, LKF_NOWAIT);
          l = chosen;
        }
        done = true;
        break;
      }
      // Invalid meanwhile: revalidate through lx.
      modify_lock_vorle(obj, l, oldMode, LKF_NOWAIT);
      l = lmLX;
    }
  }

  // Every lock held carries a hold; a lock let go for the token kept its own.
  if (rc == E_OK && oldMode == lmNL && givenUp == lmNL) obj->holdCount++;
  if (acquiring) {
    lock_state &= ~lsAcqPend;
    LockWakeup();
  }
  if (rc != E_OK && givenUp != lmNL) {
    // The caller's lock back, while the token still permits it; else it is
    // gone with the token, and with it its hold.
    if (TokenPermits[effToken][givenUp] &&
        modify_lock_vorle(obj, lmNL, givenUp, lockFlags & ~LKF_FAIL_INVALID) == E_OK) {
      oldMode = givenUp;
    } else {
      obj->holdCount--;
    }
  }
  if (gotMode != nullptr) *gotMode = rc == E_OK ? l : oldMode;
  return rc;
}

Errno LkObj::lock_vorle_m(CacheObj* obj, LockModeEnum mode, LockModeEnum* gotMode, int lockFlags,
                          int acqFlags) {
  return change_lock_vorle_m(obj, lmNL, mode, gotMode, lockFlags, acqFlags);
}

Errno LkObj::change_lock_vorle(CacheObj* obj, LockModeEnum oldMode, LockModeEnum newMode,
                               LockModeEnum* gotMode, int lockFlags, int acqFlags) {
  ThMutexHolder h(&obj->objMutex);
  return change_lock_vorle_m(obj, oldMode, newMode, gotMode, lockFlags, acqFlags);
}

Errno LkObj::change_token(CacheObj* obj, LkObj* lk, LockModeEnum mode, int acqFlags,
                          LockModeEnum* gotMode) {
  if (!(lk->lock_state & lsAcqPend))
    logAssertFailed(2, __FILE__, __LINE__, 0, 0, 0, nullptr, "loP->lock_state & lsAcqPend");
  if (mode == lmNL) acqFlags |= CTM_A_EXACT;
  if (tokenClientCalls.ctAcquire == nullptr) return E_NOSYS;
  LockModeEnum granted = lmNL;
  const Errno rc = tokenClientCalls.ctAcquire(lk, obj, mode, &granted, acqFlags, nullptr);
  if (rc != E_OK) return rc;
  LockModeEnum result = granted;
  if (!(acqFlags & (CTM_A_OPLOCK_READER | CTM_A_METANODE_ACQUIRE | CTM_A_OPLOCK_WRITER))) {
    if (granted != lmNL && !lmStrictlyStrongerOrEqual[granted][mode])
      logAssertFailed(2, __FILE__, __LINE__, rc, 0, 0,
                      logAssertData("gotMode %d tm %d err %d Tflags 0x%X", granted, mode, rc,
                                    acqFlags),
                      "(lmStrictlyStrongerOrEqual[gotMode][tm])");
    result = mode;
  }
  if (gotMode != nullptr)
    *gotMode = result;
  else
    lk->effToken = static_cast<uint8_t>(result);
  return E_OK;
}

void LkObj::xfer_lock_to_vfs(CacheObj* obj, LockModeEnum have, LockModeEnum xfer, int owner) {
  if (!lmStrictlyStrongerOrEqual[have][xfer])
    logAssertFailed(2, __FILE__, __LINE__, have, xfer, 0, nullptr, "lmStrictlyStrongerOrEqual[lmHave][lmXfer]");
  LockModeEnum got;
  change_lock_vorle_m(obj, have, xfer, &got, LKF_NOWAIT, 0);
  xfer_lock_to_vfs(xfer, owner);
}

void LkObj::xfer_lock_to_vfs(LockModeEnum mode, int owner) {
  if (lmIsSemiExclusive[mode]) {
    writer = owner;
    lock_flags &= ~lfDaemonWriter;
  }
}

// The daemon's build holds no kernel locks: taking or converting one is
// 307, and there is none to give back.
Errno LkObj::lock_vfs_m(CacheObj*, LockModeEnum, int) { return E_DAEMON_DEATH; }
Errno LkObj::change_lock_vfs(CacheObj*, LockModeEnum, LockModeEnum, int) { return E_DAEMON_DEATH; }
Errno LkObj::unlock_vfs(CacheObj*, LockModeEnum) { return E_DAEMON_DEATH; }
void LkObj::unlock_vfs_m(CacheObj*, LockModeEnum) {}
