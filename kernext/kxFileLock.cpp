// The module's locks on a file: the hold of its cached object and its inode
// lock, granted here under the node's token and asked of the daemon
// otherwise. The file's mutex (its object's) is given up around every
// request to the daemon and taken again after it.

#include "kernext/kxFileLock.h"

#include "fs/IndirectBlockFormat.h"
#include "kernext/kxErrorLog.h"
#include "kernext/kxShHash.h"
#include "kernext/vlexMount.h"
#include "lockmgr/LkObj.h"
#include "lockmgr/ObjTypes.h"
#include "lockmgr/SharedHashTab.h"
#include "openfile/FileHashTab.h"
#include "openfile/OpenFile.h"

namespace kext {

namespace {

// The Inode fetch's record: the file, no inode to prefetch.
OpenFileReq inodeFetchReq(FileUID fid) {
  OpenFileReq r{};
  r.inodeNum = fid.inodeNum;
  r.gen = fid.gen;
  r.snapId = fid.snapId;
  r.prefetchDirInode = -1;
  r.prefetchBlock = -1;
  r.prefetchSnapId = 0;
  r.spare[0] = -1;
  r.spare[1] = 0xFFFF;
  return r;
}

// The daemon fetches the inode lock in mode for this thread: 0 with it
// held and the mutex taken again; 307 without the mutex.
Errno fetchInodeLockM(KernelOperation* op, OpenFile* of, FileUID fid, LockModeEnum mode,
                      int flags) {
  of->objMutex.release();
  const OpenFileReq req = inodeFetchReq(fid);
  const Errno rc = kShHashFetch(op, of, otInode, static_cast<int16_t>(mode), flags, &req,
                                static_cast<int>(sizeof req), 0);
  if (rc == E_DAEMON_DEATH) return rc;
  if (Errno taken = of->objMutex.kAcquire()) {
    // The lock the daemon handed over goes with the daemon.
    return taken;
  }
  return rc;
}

bool inodeDeleted(const OpenFile* of) { return of->metadata.inode.status() == InodeDeleted; }

// The common part of lockFile and lockFile2: the file found and held, its
// mutex held on 0.
Errno holdFile(orvoVfsData_t* vfs, FileUID fid, OpenFile** out, WhatLocked* wl, int flags) {
  *out = nullptr;
  *wl = WhatLocked{};
  SharedHashTab* t = SharedHashTab::ofClass(ocFile);
  if (t == nullptr || vfs == nullptr) return E_STALE;
  CacheObj* o = nullptr;
  // An entry found empty (a steal clearing it, or one not filled yet) is
  // held as a new one is: the inode lock's fetch fills it. Refused, it
  // would make an existing file answer ENOENT.
  if (Errno rc = t->lookupAndHold(&o, kxFileKey(vfs, fid), vfs->fileSystem(),
                                  (flags & ~LO_ACCEPT_COMPACTED) | LO_CREAT))
    return rc;
  *out = static_cast<OpenFile*>(o);
  wl->held = 1;
  return E_OK;
}

// The end of lockFile and lockFile2: the mutex given up (it is not held
// after 307), and on failure what was taken.
Errno finish(OpenFile* of, WhatLocked* wl, Errno rc) {
  if (rc != E_DAEMON_DEATH) of->objMutex.release();
  if (rc != E_OK) {
    // After 307 nothing of the daemon's is touched: its objects are gone.
    if (rc != E_DAEMON_DEATH) unlockFile(of, *wl);
    *wl = WhatLocked{};
  }
  return rc;
}

}  // namespace

Errno lockFileHeldM(KernelOperation* op, OpenFile* of, FileUID fid, LockModeEnum mode, int flags) {
  LkObj& lk = of->inodeLk;
  Errno rc = lk.lock_vfs_m(of, mode, flags);
  if (rc == E_OK) {
    if (fid.gen != AnyGeneration && !generationMatches(fid.gen, of->metadata.inode.generation)) {
      lk.unlock_vfs_m(of, mode);
      return E_NOENT;
    }
    if (!modeChangesInode(mode)) {
      if (!inodeDeleted(of)) return E_OK;
      lk.unlock_vfs_m(of, mode);
      return E_NOENT;
    }
    // A write mode: never on a snapshot's file; on the active file system
    // the daemon copies the inode to the newest snapshot first.
    lk.unlock_vfs_m(of, mode);
    if (static_cast<int32_t>(of->key.w[3]) != 0) return E_SNAP_NOT_PERMITTED;
    rc = E_NEED_DAEMON;
  } else if (rc == E_NEED_DAEMON && modeChangesInode(mode) &&
             static_cast<int32_t>(of->key.w[3]) != 0) {
    return E_SNAP_NOT_PERMITTED;
  }
  if (rc != E_NEED_DAEMON || (flags & LO_NO_DAEMON)) return rc;
  if ((rc = fetchInodeLockM(op, of, fid, mode, flags)) != E_OK) return rc;
  if (inodeDeleted(of)) {
    lk.unlock_vfs_m(of, mode);
    return E_NOENT;
  }
  return E_OK;
}

Errno lockFileHeld(KernelOperation* op, OpenFile* of, FileUID fid, LockModeEnum mode, int flags) {
  if (Errno rc = of->objMutex.kAcquire()) return rc;
  const Errno rc = lockFileHeldM(op, of, fid, mode, flags);
  if (rc != E_DAEMON_DEATH) of->objMutex.release();
  return rc;
}

// The DMAPI lock is not the module's (oplm chooses only its mode).
Errno lockFile(KernelOperation* op, orvoVfsData_t* vfs, OperationLockMode, FileUID fid,
               LockModeEnum mode, OpenFile** out, WhatLocked* wl, int flags) {
  if (Errno rc = holdFile(vfs, fid, out, wl, flags)) return rc;
  OpenFile* of = *out;
  Errno rc = E_OK;
  if (mode != lmNL && (rc = lockFileHeldM(op, of, fid, mode, flags)) == E_OK)
    wl->inodeMode = static_cast<uint8_t>(mode);
  return finish(of, wl, rc);
}

Errno lockFile2(KernelOperation* op, orvoVfsData_t* vfs, OperationLockMode, FileUID fid,
                LockModeEnum wanted, LockModeEnum least, OpenFile** out, WhatLocked* wl,
                int flags) {
  if (Errno rc = holdFile(vfs, fid, out, wl, flags)) return rc;
  OpenFile* of = *out;
  // The token mode is the daemon's word in shared memory: one that is no
  // token mode is an error, never an index.
  const unsigned token = of->inodeLk.effToken;
  if (token >= unsigned(TokenModeCount) || unsigned(wanted) >= unsigned(LockModeCount) ||
      unsigned(least) >= unsigned(LockModeCount)) {
    const Errno rc = finish(of, wl, E_INVAL);
    logGenIF(1, __FILE__, __LINE__, rc, int(token), "inode lock of a file with a mode out of range",
             nullptr, 0);
    return rc;
  }
  LockModeEnum mode = least;
  Errno rc = E_WOULDBLOCK;
  if (wanted != least && tokenPermits(token, wanted) && of->dsMode == dsNotDS) {
    rc = lockFileHeldM(op, of, fid, wanted, flags | LKF_NOWAIT);
    if (rc == E_OK) mode = wanted;
  }
  if (rc == E_WOULDBLOCK && mode != lmNL) rc = lockFileHeldM(op, of, fid, mode, flags);
  else if (rc == E_WOULDBLOCK) rc = E_OK;
  if (rc == E_OK) wl->inodeMode = static_cast<uint8_t>(mode);
  return finish(of, wl, rc);
}

Errno upgradeFileLock(KernelOperation* op, OpenFile* of, FileUID fid, LockModeEnum* held,
                      LockModeEnum wanted, int flags) {
  LkObj& lk = of->inodeLk;
  // Into a write mode from a mode that cannot change the inode the
  // daemon's step is needed (see lockFileHeldM): no conversion in place.
  if (*held != lmNL && (!modeChangesInode(wanted) || modeChangesInode(*held))) {
    const Errno rc = lk.change_lock_vfs(of, *held, wanted, LKF_NOWAIT);
    if (rc == E_OK) {
      *held = wanted;
      return E_OK;
    }
    if (rc != E_WOULDBLOCK) return rc;
  }
  if (*held != lmNL) {
    if (Errno rc = lk.unlock_vfs(of, *held)) return rc;
    *held = lmNL;
  }
  if (Errno rc = lockFileHeld(op, of, fid, wanted, flags)) return rc;
  *held = wanted;
  return E_AGAIN;
}

ObjKey kxFileKey(const orvoVfsData_t* vfs, FileUID fid) {
  return ObjKey{{vfs->uid.words[0], vfs->uid.words[1], fid.inodeNum, static_cast<uint32_t>(fid.snapId)}};
}

void unlockFile(OpenFile* of, WhatLocked wl) {
  if (of == nullptr) return;
  if (!wl.held) {
    if (wl.dmMode != lmNL) of->dmapiLk.unlock_vfs(of, static_cast<LockModeEnum>(wl.dmMode));
    return;
  }
  if (of->objMutex.kAcquire() != E_OK) return;
  if (wl.inodeMode != lmNL) of->inodeLk.unlock_vfs_m(of, static_cast<LockModeEnum>(wl.inodeMode));
  if (wl.dmMode != lmNL) of->dmapiLk.unlock_vfs_m(of, static_cast<LockModeEnum>(wl.dmMode));
  of->cacheObjReleM();
}

}  // namespace kext
