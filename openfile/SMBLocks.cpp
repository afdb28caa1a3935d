// SMB share modes and oplocks of a file: the share check against this
// node's opens, the share-mode token, and the oplock token's acquire.

#include "openfile/SMBLocks.h"

#include <cstdio>

#include "classes/basic/EnumNames.h"
#include "classes/basic/LogAssert.h"
#include "openfile/OpenFile.h"
#include "tasking/linux/kxCalls.h"

namespace {

bool isShare(int mode) { return isShareMode(mode); }
int accessBits(int mode) { return shareAccess(mode); }
int denyBits(int mode) { return shareDeny(mode); }

// The file goes to the kernel as its address. SMBmodify_lock_vorle ignores the result and goes by
// a fresh test of the share bits.
Errno kernelFindCloseNFS(OpenFile* f) {
  return kxFindCloseNFS(reinterpret_cast<uint64_t>(f)) < 0 ? E_NOSYS : E_OK;
}

// The held bits once an instance's own holds are left out: a bit it alone
// holds (its counter 1) does not conflict with itself.
int withoutOwn(int held, const int32_t* counts, const OpenInstance* inst) {
  // Example: held 0x64, the instance's shareMode 0x64, counts[0] 2 and counts[3] 1 give 0x60. Its
  // own deny R drops out, while access R stays because a second hold has it.
  for (int i = 0; i < 6; i++)
    if ((inst->shareMode & ShareBits[i]) && counts[i] == 1) held &= ~ShareBits[i];
  return held;
}

}  // namespace

Errno (*smbFindCloseNFS)(OpenFile* file) = kernelFindCloseNFS;

LkObjSMB::LkObjSMB(CacheObj* obj, uint16_t type) : LkObj(obj, type), shareBits(0), counts{} {}

bool LkObjSMB::covers(int mode) const {
  // xw, the strongest token (and the effective mode where no tokens are
  // used), covers every share mode.
  if (isShare(mode) && effToken == lmXW) return true;
  // Share modes are bit sets, so a token covers a mode that adds no bit to it: 0x64 covers 0x60,
  // but not 0x50, since the union is 0x74.
  if (isShare(effToken) || isShare(mode)) return (effToken | mode) == effToken;
  return TokenPermits[effToken][mode] != 0;
}

bool LkObjSMB::conflicts(int mode, int held) const {
  // Tested both ways: an open that only denies R still conflicts with R access held earlier.
  return (accessBits(mode) & denyBits(held)) != 0 || (accessBits(held) & denyBits(mode)) != 0;
}

void LkObjSMB::LockStateAcquire(int mode) {
  for (int i = 0; i < 6; i++)
    if (mode & ShareBits[i]) counts[i]++;
  // This also sets the 0x40 marker, which has no counter of its own.
  shareBits |= mode;
}

void LkObjSMB::LockStateRelease(int mode) {
  for (int i = 0; i < 6; i++) {
    if (!(mode & ShareBits[i])) continue;
    // A counter already at 0 stays there.
    if (counts[i] >= 1) counts[i]--;
    if (counts[i] == 0) shareBits &= ~ShareBits[i];
  }
  // With the last counted bit gone only the marker is left. Releasing a lone 0x60 leaves 0x40,
  // which becomes 0, the value that means no locks.
  if (shareBits == ShareModeBit) shareBits = 0;
}

void LkObjSMB::SMBCloseM(OpenInstance* inst) {
  for (int i = 0; i < 6; i++) {
    // An instance may hold a bit several times, so its whole count leaves at once, not one hold as
    // in LockStateRelease.
    counts[i] -= inst->shareCounts[i];
    if (counts[i] < 0) counts[i] = 0;
    if (counts[i] == 0) shareBits &= ~ShareBits[i];
  }
  if (shareBits == ShareModeBit) shareBits = 0;
  for (int32_t& c : inst->shareCounts) c = 0;
  inst->furtherCount = 0;
  inst->shareMode = 0;
  inst->flags &= uint8_t(~OIIsNFS);
}

// Only new denies against access already held are looked at. M and A count as one here: a deny of
// either matches an open holding either.
OpenInstance* LkObjSMB::nfsCause(const OpenFile* f, int mode) const {
  for (OpenInstance* i = f->firstoiP; i != nullptr; i = i->nextoiP) {
    if (!i->isNFS()) continue;
    if ((mode & ShareDenyR) && i->shareCounts[0] > 0) return i;
    if ((mode & (ShareDenyM | ShareDenyA)) && (i->shareCounts[1] > 0 || i->shareCounts[2] > 0))
      return i;
  }
  return nullptr;
}

Errno LkObjSMB::SMBmodify_lock_vorle(CacheObj* obj, LockModeEnum oldMode, LockModeEnum newMode,
                                     int lockFlags, OpenInstance* inst) {
  if ((lockFlags & LKF_FAIL_INVALID) && status == lkInvalid) return E_OBJ_INVALID;
  if (!isShare(newMode) && !isShare(oldMode))
    return modify_lock_vorle(obj, oldMode, newMode, lockFlags);
  // The change from oldMode: its holds leave first.
  if (isShare(oldMode)) {
    // These holds must go before the check, or the open could conflict with the very mode it is
    // leaving.
    LockStateRelease(oldMode);
    if (inst != nullptr)
      for (int i = 0; i < 6; i++)
        if ((oldMode & ShareBits[i]) && inst->shareCounts[i] > 0) inst->shareCounts[i]--;
  }
  auto* f = static_cast<OpenFile*>(obj);
  bool conflict = isShare(newMode) && conflicts(newMode, shareBits);
  if (conflict && inst != nullptr && inst->isNFS())
    conflict = conflicts(newMode, withoutOwn(shareBits, counts, inst));
  if (conflict && f->openInstCount > 0) {
    if (nfsCause(f, newMode) != nullptr) {
      f->objMutex.release();
      smbFindCloseNFS(f);
      f->objMutex.acquire();
      // Opens may come and go while the mutex is free, so the earlier verdict no longer counts.
      conflict = conflicts(newMode, shareBits);
    }
  }
  if (conflict) {
    if (isShare(oldMode)) LockStateAcquire(oldMode);
    // A conflict is reported as such only if each open's furtherCount equals the sum of its three
    // deny counts.
    for (const OpenInstance* i = f->firstoiP; i != nullptr; i = i->nextoiP)
      if (i->furtherCount != i->shareCounts[3] + i->shareCounts[4] + i->shareCounts[5])
        return ShareCountsInconsistent;
    return E_SHARE_CONFLICT;
  }
  // A plain new mode gets here only when the old one was a share mode, and its release above was
  // the whole change.
  if (!isShare(newMode)) return E_OK;
  LockStateAcquire(newMode);
  if (inst != nullptr) {
    for (int i = 0; i < 6; i++)
      if (newMode & ShareBits[i]) inst->shareCounts[i]++;
    // This keeps the latest mode only, while shareCounts add up over calls.
    inst->shareMode = static_cast<uint8_t>(newMode);
  }
  return E_OK;
}

Errno LkObjSMB::SMBchange_token(CacheObj* obj, LockModeEnum mode, int acqFlags) {
  // The caller must have set lsAcqPend, which keeps other acquires of this token waiting
  // meanwhile.
  if (!(lock_state & lsAcqPend))
    logAssertFailed(2, __FILE__, __LINE__, 0, 0, 0, nullptr, "loP->lock_state & lsAcqPend");
  if (tokenClientCalls.ctAcquire == nullptr) return E_NOSYS;
  LockModeEnum granted = lmNL;
  const Errno rc = tokenClientCalls.ctAcquire(this, obj, mode, &granted,
                                              acqFlags | (mode == lmNL ? CTM_A_EXACT : 0), nullptr);
  // The granted mode is recorded, which may differ from the one asked for; callers test covers
  // again.
  if (rc == E_OK) effToken = static_cast<uint8_t>(granted);
  return rc;
}

Errno LkObjSMB::SMBchange_lock_vorle_m(CacheObj* obj, LockModeEnum oldMode, LockModeEnum newMode,
                                       LockModeEnum* gotMode, int acqFlags, OpenInstance* inst,
                                       unsigned tokenOnly) {
  bool acquiring = false;
  Errno rc = E_OK;
  // A further round happens only while acquiring is false. A thread that had set lsAcqPend would
  // otherwise wait below for its own flag.
  for (;;) {
    if (!covers(newMode)) {
      while ((lock_state & lsAcqPend) || (lock_flags & lfRevokeProcessing))
        lockCond.wait(WaitSMBAcquirePending,
                      "change_lock_vorle waiting to set acquirePending flag");
      // Another thread may have brought a sufficient token during the wait, and then no request is
      // needed.
      if (!covers(newMode)) {
        lock_state |= lsAcqPend;
        acquiring = true;
        if ((rc = SMBchange_token(obj, newMode, acqFlags)) != E_OK) break;
        status = lkValid;
      }
    }
    if (tokenOnly) {
      rc = E_AGAIN;
      break;
    }
    if ((rc = SMBmodify_lock_vorle(obj, oldMode, newMode, 0, inst)) != E_OK) break;
    // SMBmodify_lock_vorle can release the mutex, so the token may have weakened since the first
    // test. The hold is then undone and the round repeated.
    if (covers(newMode)) break;
    if (acquiring) {
      // Only a metanode acquire may leave the token short of the mode.
      if (!(acqFlags & CTM_A_METANODE_ACQUIRE))
        logAssertFailed(2, __FILE__, __LINE__, 0, 0, 0, nullptr, "Tflags & CTM_A_METANODE_ACQUIRE");
      break;
    }
    SMBmodify_lock_vorle(obj, newMode, oldMode, LKF_NOWAIT, inst);
  }
  // Every exit from the loop passes here, errors included, so the waiters for lsAcqPend are woken.
  if (acquiring) {
    lock_state &= ~lsAcqPend;
    LockWakeup();
  }
  if (gotMode != nullptr) *gotMode = rc == E_OK ? newMode : oldMode;
  return rc;
}

Errno LkObjSMB::SMBlock_vorle_m(CacheObj* obj, LockModeEnum mode, LockModeEnum* gotMode,
                                int acqFlags) {
  // Without an instance only the object's counts change, so SMBCloseM cannot take this hold out;
  // SMBunlock_vorle does.
  return SMBchange_lock_vorle_m(obj, lmNL, mode, gotMode, acqFlags, nullptr, 0);
}

Errno LkObjSMB::SMBchange_lock_vorle(CacheObj* obj, LockModeEnum oldMode, LockModeEnum newMode,
                                     LockModeEnum* gotMode, int acqFlags, OpenInstance* inst) {
  ThMutexHolder h(&obj->objMutex);
  return SMBchange_lock_vorle_m(obj, oldMode, newMode, gotMode, acqFlags, inst, 0);
}

void LkObjSMB::SMBunlock_vorle(CacheObj* obj, LockModeEnum mode) {
  ThMutexHolder h(&obj->objMutex);
  // Only the local hold ends; effToken stays as it is.
  LockStateRelease(mode);
}

char* LkObjSMB::SMBlockStateToString(char* buf) const {
  static const char* const names[3] = {" R", " M", " A"};
  // buf must have SMBStateTextSize bytes. Six ten-digit counts with " acq" make 94 characters and
  // the terminator, which fits in 96.
  int n = snprintf(buf, SMBStateTextSize, "[");
  auto put = [&](const char* text) {
    n += snprintf(buf + n, SMBStateTextSize - n, "%s", text);
  };
  if (shareBits == 0) put(" (no locks)");
  if (lock_state & lsAcqPend) put(" acq");
  // One R access and one deny R print as "[ R(1) D: R(1) ]".
  for (int i = 0; i < 6; i++) {
    if (i == 3) put(" D:");
    if (counts[i] == 0) continue;
    put(names[i % 3]);
    n += snprintf(buf + n, SMBStateTextSize - n, "(%d)", counts[i]);
  }
  put(" ]");
  return buf;
}

Errno SMBOpLkLkObj::acquireOplockTokenM(OpenFile* file, LockModeEnum mode, int acqFlags, unsigned) {
  while ((lock_state & lsAcqPend) || (lock_flags & lfRevokeProcessing))
    lockCond.wait(WaitOplockAcquirePending, "acquireOplockTokenM waiting to set acquirePending flag");
  // Tested after the wait, as the token may have changed during it.
  if (TokenPermits[effToken][mode]) return E_OK;
  lock_state |= lsAcqPend;
  const bool firstKind = counts[2] > 0;
  if (effToken == lmWF) effToken = lmRO;
  // The flags are compared whole: CTM_A_OPLOCK_READER combined with another bit does not keep rf.
  if (effToken == lmRF && !firstKind && acqFlags != CTM_A_OPLOCK_READER) effToken = lmRO;
  int flags;
  if (mode == lmRF)
    flags = acqFlags | 0xD008000;
  else if (acqFlags & CTM_A_OPLOCK_WRITER)
    flags = acqFlags | 0x2008000;
  else
    flags = acqFlags | 0x1008000;
  // The flags above were chosen from the mode the caller passed, so this switch to xw has to come
  // after them.
  if (firstKind && !TokenPermits[mode][lmRF]) {
    mode = lmXW;
    flags &= ~CTM_A_MULTIACQUIRE;
  }
  ChangeTokenFn change = ObjTypeCallbackTab[ctType].change;
  if (change == nullptr) change = LkObj::change_token;
  Errno rc = change(file, this, mode, flags, nullptr);
  // Cleared on failure too, or later acquires would wait forever.
  lock_state &= ~lsAcqPend;
  LockWakeup();
  if (rc == E_BUSY) rc = E_OPLOCK_BUSY;
  return rc;
}
