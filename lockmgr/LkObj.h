#pragma once
// A lock object: the lock of one token type inside a cached object. It joins
// the token this node holds for the object (its ClientToken base) with the
// local locks that threads of this node take under it. A lock in a mode is
// granted when the effective token permits the mode and no local holder
// conflicts (the lock-state word and the conflict masks of LockModes.h);
// otherwise the token is changed first through the type's change-token
// callback, after a local revoke through the type's revoke callback when the
// new token would not cover what local holders keep.
//
// Every field is guarded by the cached object's mutex; every wait is on the
// lock condition (or the client token's) with that mutex. The kernel side
// works on the same words under the same mutex. Operations ending in _m
// expect the caller to hold the mutex and leave it held; the others take it.
//
// The local locking (modify, downgrade, unlock, wake-up) is shared with the
// kernel side; the lock change with its token calls is the daemon's.

#include <cstddef>
#include <cstdint>

#include "classes/basic/Errno.h"
#include "lockmgr/ClientToken.h"
#include "lockmgr/LockModes.h"
#include "lockmgr/ObjTypes.h"
#include "tasking/sync/ThCond.h"

class CacheObj;

// Lock flags: the int argument of the lock operations.
constexpr int LKF_NOWAIT = 0x02;         // 41 instead of waiting
constexpr int LKF_NO_TOKEN = 0x08;       // the token needed is nl
constexpr int LKF_NO_UPGRADE = 0x10;     // no revalidation through lx on an increase
constexpr int LKF_HOLD_RO = 0x20;        // hold the local lock in ro
constexpr int LKF_HOLD_XW = 0x40;        // hold the local lock in xw
constexpr int LKF_WAIT_ACQPEND = 0x100;  // also wait while lsAcqPend is set
constexpr int LKF_FAIL_INVALID = 0x800;  // 205 when the object is invalid
constexpr int LKF_MUTEX_HELD = 0x1000;   // change_lock_vfs: the caller holds the mutex
constexpr int LKF_RESERVE = 0x2000;      // honour lock_reserve

// lock_flags.
constexpr uint16_t lfDaemonWriter = 0x01;       // "dmn": writer names a daemon thread
constexpr uint16_t lfRevokePending = 0x02;      // "rvk": a revoke request is queued
constexpr uint16_t lfRevokeProcessing = 0x04;   // "pro": a revoke is being carried out
constexpr uint16_t lfFakeRevoke = 0x08;         // "frv": a local revoke runs
constexpr uint16_t lfWidenHint = 0x10;          // the next token request is more likely widened

// Object status.
enum LkObjStatus : uint8_t { lkValid = 0, lkInvalid = 1 };

// The token state of one lock object of a compacted entry (the stat cache):
// the effective token at compaction, then the packed client token
// (ClientToken::ctCompact, mode << 8 | flags) in bytes 2 and 3.
struct LkTokenState {
  uint8_t effToken;
  uint8_t unused;
  uint8_t ctFlags;
  uint8_t ctMode;
  int packed() const { return ctMode << 8 | ctFlags; }
};
static_assert(sizeof(LkTokenState) == 4);

// After this many wake-ups without success a locker or revoke reserves its bits.
constexpr int StarvationWaits = 15;

class LkObj : public ClientToken {
 public:
  LkObj(CacheObj* obj, uint16_t type);
  LkObj(const LkObj&) = delete;
  LkObj& operator=(const LkObj&) = delete;

  // ---- Shared with the kernel side.
  // The local part of a lock change: waits for conflicting local holders.
  Errno modify_lock_vorle(CacheObj* obj, LockModeEnum oldMode, LockModeEnum newMode, int lockFlags) {
    if ((lockFlags & LKF_FAIL_INVALID) && status == lkInvalid) return E_OBJ_INVALID;
    const uint64_t mask = ConflictMask[newMode] | ((lockFlags & LKF_WAIT_ACQPEND) ? lsAcqPend : 0);
    const uint64_t reserve = (lockFlags & LKF_RESERVE) ? lock_reserve : 0;
    if (((lock_state - ls_update_table[oldMode]) & mask) != 0 || (reserve & mask) != 0)
      return modifyWaitingM(obj, oldMode, newMode, lockFlags);
    grantM(oldMode, newMode);
    return E_OK;
  }
  // Lowers a held lock; never waits. nl drops the lock's hold on the object
  // too (the last through the object's release, which releases the mutex).
  void downgrade_lock_vorle(CacheObj* obj, LockModeEnum oldMode, LockModeEnum newMode,
                            LockModeEnum* gotMode);
  // Releases one lock and its hold (the last hold through the object's
  // release). The error of taking the mutex on the kernel side (307).
  Errno unlock_vorle(CacheObj* obj, LockModeEnum mode);
  // The same with the mutex held; only decrements the hold count: the caller
  // must hold the object otherwise too.
  void unlock_vorle_m(CacheObj* obj, LockModeEnum mode);
  // Wakes the lock's waiters and hands a parked revoke request back.
  void LockWakeup() {
    // Read under the mutex: the count is exact.
    if (lockCond.waitCount != 0 || revokeP != nullptr) wakeM();
  }
  // Waits while a revoke of this object is being carried out.
  Errno waitForTokenRevoke();

  // ---- The daemon's.
  Errno lock_vorle_m(CacheObj* obj, LockModeEnum mode, LockModeEnum* gotMode, int lockFlags,
                     int acqFlags);
  Errno change_lock_vorle(CacheObj* obj, LockModeEnum oldMode, LockModeEnum newMode,
                          LockModeEnum* gotMode, int lockFlags, int acqFlags);
  Errno change_lock_vorle_m(CacheObj* obj, LockModeEnum oldMode, LockModeEnum newMode,
                            LockModeEnum* gotMode, int lockFlags, int acqFlags);
  // Converts the daemon's lock to xfer (not stronger) and hands it to owner.
  void xfer_lock_to_vfs(CacheObj* obj, LockModeEnum have, LockModeEnum xfer, int owner);
  void xfer_lock_to_vfs(LockModeEnum mode, int owner);
  // The kernel side's locks; the daemon has none: 307. Granted only under
  // the token this node holds on a valid object (lx on any), with one hold
  // of the object for the lock; otherwise 201 (41 with LKF_NOWAIT): the
  // daemon must fetch. A waiter woken often without success posts its mode
  // in lock_reserve, which every later kernel locker honours.
  Errno lock_vfs_m(CacheObj* obj, LockModeEnum mode, int lockFlags);
  // As lock_vfs_m, an invalid object locked in lx instead (unless
  // LKF_NO_UPGRADE) for the caller to validate; LKF_NO_TOKEN tests the token
  // against nl. The mode granted in *granted.
  Errno lock_vfs_v(CacheObj* obj, LockModeEnum mode, int lockFlags, LockModeEnum* granted);
  // A held kernel lock converted, the mutex held, without a token check:
  // waits as lock_vfs_m does (posting after sixteen waits, honouring a
  // posting). Only LKF_NOWAIT of lockFlags counts.
  Errno modify_lock_vfs(CacheObj* obj, LockModeEnum oldMode, LockModeEnum newMode, int lockFlags);
  // The conversion under the node's token: 201 (41 with LKF_NOWAIT) when it
  // does not permit newMode, before the wait or after it (the lock is then
  // back in oldMode). Takes and releases the mutex unless LKF_MUTEX_HELD;
  // 307 returns without it.
  Errno change_lock_vfs(CacheObj* obj, LockModeEnum oldMode, LockModeEnum newMode, int lockFlags);
  // To a weaker mode, never waiting; the lock keeps its hold. 307 when the
  // mutex cannot be had.
  Errno downgrade_lock_vfs(CacheObj* obj, LockModeEnum oldMode, LockModeEnum newMode);
  // The kernel lock released with its hold: unlock_vorle and unlock_vorle_m.
  Errno unlock_vfs(CacheObj* obj, LockModeEnum mode);
  void unlock_vfs_m(CacheObj* obj, LockModeEnum mode);
  // The default change-token callback.
  static Errno change_token(CacheObj* obj, LkObj* lk, LockModeEnum mode, int acqFlags,
                            LockModeEnum* gotMode);

  // The token into its compacted form: the client token cleared, and the
  // effective token nl where tokens pass between nodes. The packed client
  // token.
  int compactToken(CacheObj* obj, LkTokenState* ts);
  // Back from it, with the sequence number of the table's highest seen.
  void expandToken(CacheObj* obj, const LkTokenState* ts);

  int get_obj_status() const { return status; }
  // The cached object that holds this lock object as its type's.
  CacheObj* cacheObjP(uint16_t type) {
    return reinterpret_cast<CacheObj*>(reinterpret_cast<char*>(this) - ObjTypeOffsetTab[type]);
  }
  // Dump lines; full adds the client token.
  void dump(const char* prefix, unsigned full) const;
  static char* lockStateToString(uint64_t state, char* buf) { return ::lockStateToString(state, buf); }
  static char* lockFlagsToString(unsigned flags, char* buf) { return ::lockFlagsToString(flags, buf); }

  uint64_t lock_state;    // holders by mode (LockModes.h)
  uint64_t lock_reserve;  // bits reserved by a starving locker or revoke
  uint16_t lock_flags;
  uint8_t status;    // LkObjStatus
  uint8_t effToken;  // the token mode local locks rely on ("eff token")
  // The owner of the semi-exclusive lock: a daemon thread's descriptor (or
  // its owner mark when it has none), or the kernel owner a lock was handed
  // to; -1 when none.
  intptr_t writer;
  ThCond lockCond;  // "LkObj", on the cached object's mutex
  void* revokeP;    // a revoke request parked until local holders go

 private:
  // The whole lock change, with its token change and revalidation.
  Errno changeLockM(CacheObj* obj, LockModeEnum oldMode, LockModeEnum newMode,
                    LockModeEnum* gotMode, int lockFlags, int acqFlags);
  // The local revoke before a sideways token change; may widen *need.
  Errno localRevokeM(CacheObj* obj, LockModeEnum oldMode, LockModeEnum* need, int* acqFlags);
  void setWriterM(LockModeEnum newMode, LockModeEnum oldMode);
  // The lock changes from oldMode to newMode.
  void grantM(LockModeEnum oldMode, LockModeEnum newMode) {
    lock_state = lock_state - ls_update_table[oldMode] + ls_update_table[newMode];
    if (lmIsSemiExclusive[newMode] | lmIsSemiExclusive[oldMode]) setWriterM(newMode, oldMode);
    if (!lmStrictlyStrongerOrEqual[newMode][oldMode]) LockWakeup();
  }
  // The state from oldMode to the weaker newMode, the writer cleared when
  // only oldMode was semi-exclusive, waiters woken.
  void lowerM(LockModeEnum oldMode, LockModeEnum newMode) {
    lock_state = lock_state - ls_update_table[oldMode] + ls_update_table[newMode];
    if (lmIsSemiExclusive[oldMode] && !lmIsSemiExclusive[newMode]) {
      writer = -1;
      lock_flags &= ~lfDaemonWriter;
    }
    LockWakeup();
  }
  // modify_lock_vorle when a local holder conflicts.
  Errno modifyWaitingM(CacheObj* obj, LockModeEnum oldMode, LockModeEnum newMode, int lockFlags);
  void wakeM();
};

// The calling thread's owner value for a semi-exclusive lock.
intptr_t lkWriterSelf();


// ---- x86_64 layout: the kernel side works on these words in place.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(LkObj, lock_state) == 40);
static_assert(offsetof(LkObj, lock_reserve) == 48);
static_assert(offsetof(LkObj, lock_flags) == 56);
static_assert(offsetof(LkObj, status) == 58);
static_assert(offsetof(LkObj, effToken) == 59);
static_assert(offsetof(LkObj, writer) == 64);
static_assert(offsetof(LkObj, lockCond) == 72);
static_assert(offsetof(LkObj, revokeP) == 96);
static_assert(sizeof(LkObj) == 104);
#pragma GCC diagnostic pop
