// The getattr path of the module: the file locked for reading its
// attributes, the record filled from one copy of its cached inode, the lock
// given back before the record reaches the operating system.

#include "kernext/kxGetattr.h"

#include "classes/basic/ErrnoConv.h"
#include "kernext/KernelOperation.h"
#include "kernext/kxCredRemap.h"
#include "kernext/kxStat.h"
#include "kernext/vlexMount.h"
#include "kernext/vlexNode.h"
#include "lockmgr/LockModes.h"
#include "openfile/OpenFile.h"

namespace kext {

namespace {

// The record of a failed lock: nothing of the file but what was asked.
void failedAttrs(const orvoVfsData_t* vfs, const FileUID& fid, cxiVattr_t* va) {
  *va = cxiVattr_t{};
  va->fsId = vfs ? vfs->fsValue : 0;
  va->nlink = 1;
  va->inodeNum = fid.inodeNum;
}

}  // namespace

Errno lockedGetattr(KernelOperation* op, orvoVfsData_t* vfs, FileUID& fid, OpenFile* of, cxiVattr_t* va) {
  Errno rc = kxStatFile(of, va);
  if (rc == E_OK && kxIsStatRemapNeeded(of->sgP)) rc = remapAttrIDs(op, va);
  if (rc == E_OK && (rc = of->objMutex.kAcquire()) == E_OK) {
    fid.gen = of->metadata.inode.generation;
    of->objMutex.release();
  }
  if (rc == E_OK) va->fsId = vfs->fsValue;
  return rc;
}

Errno lockGetattr(KernelOperation* op, orvoVfsData_t* vfs, FileUID& fid, int flags, WhatLocked* wl,
                  OpenFile** out, cxiVattr_t* va) {
  // The read mode is rf: this module keeps no exact modification times
  // (the mount option that would ask for rs).
  const LockModeEnum mode = (flags & GA_EXCLUSIVE) ? lmXW : lmRF;
  OpenFile* of = nullptr;
  Errno rc = lockFile(op, vfs, 1, fid, mode, &of, wl, 0);
  if (rc == E_OK) rc = lockedGetattr(op, vfs, fid, of, va);
  if (rc != E_OK) {
    // After 307 the daemon's objects are gone: nothing of theirs is touched.
    if (of != nullptr && rc != E_DAEMON_DEATH) unlockFile(of, *wl);
    *wl = WhatLocked{};
    failedAttrs(vfs, fid, va);
    *out = nullptr;
    return rc;
  }
  *out = of;
  return E_OK;
}

Errno kQVSGetattr(KernelOperation* op, orvoVfsData_t* vfs, orvoNode_t* node, unsigned int flags,
                  unsigned int nfs, cxiVattr_t* va) {
  FileUID fid = node ? node->fileId() : MountRootDirectory;
  const int gaFlags = GA_GETATTR | (flags ? GA_EXCLUSIVE : 0) | (nfs ? GA_NFS : 0);
  WhatLocked wl;
  OpenFile* of = nullptr;
  Errno rc = lockGetattr(op, vfs, fid, gaFlags, &wl, &of, va);
  va->reserved[2] = 0;
  const KxNodeLayer* layer = kxNodeLayer();
  if (node && layer && layer->setOSNode) layer->setOSNode(vfs->osVfs, &node->layer, va);
  if (rc != E_OK) return rc;
  // The kernel now knows the file: the daemon tells the module before it
  // lets the file go.
  if ((rc = of->objMutex.kAcquire()) == E_OK) {
    of->vfsReference = 1;
    of->objMutex.release();
  }
  if (rc != E_DAEMON_DEATH) unlockFile(of, wl);
  return rc;
}

Errno orvoGetattr(orvoVfsData_t* vfs, orvoNode_t* node, cxiVattr_t* va, int flags) {
  if (!vfs->fullyMounted()) return E_STALE;
  KernelOperation op;
  if (Errno rc = op.holdDaemonSeg(vfs, 1)) return VorleToUlmoErrno(rc);
  // Fetching the attributes may wait for the daemon: no pages stay declared.
  op.resetPageUsage();
  return VorleToUlmoErrno(kQVSGetattr(&op, vfs, node, flags != 0, 0, va));
}

}  // namespace kext
