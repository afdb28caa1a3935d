// The access operation (slot 31): a file's inode locked for reading and the
// caller's request answered by its mode bits or its ACL, in the module.

#include "classes/basic/ErrnoConv.h"
#include "kernext/KernelOperation.h"
#include "kernext/kxAccess.h"
#include "kernext/kxFileLock.h"
#include "kernext/vlexMount.h"
#include "kernext/vlexNode.h"
#include "openfile/OpenFile.h"

namespace kext {

namespace {

// The NFSv4 rights that ask what the mode bits' request asks.
unsigned nfs4MaskOf(int access) {
  unsigned m = 0;
  if (access & 4) m |= 0x1;        // read data, list a directory
  if (access & 2) m |= 0x2 | 0x4;  // write or append data, add a file or directory
  if (access & 1) m |= 0x20;       // execute, search
  if (access & 8) m |= 0x40000;    // change the ACL
  return m;
}

}  // namespace

Errno orvoAccess(orvoVfsData_t* vfs, orvoNode_t* node, int access, int who, ext_cred_t* cred) {
  if (vfs == nullptr || cred == nullptr || who != 0 || (access & ~0x3F) != 0) return E_INVAL;
  if (!vfs->fullyMounted()) return E_STALE;
  KernelOperation op;
  if (Errno rc = op.holdDaemonSeg(vfs, 1)) return VorleToUlmoErrno(rc);
  op.resetPageUsage();
  const FileUID fid = node ? node->fileId() : MountRootDirectory;
  OpenFile* of = nullptr;
  WhatLocked wl;
  Errno rc = lockFile(&op, vfs, 1, fid, lmRO, &of, &wl, 0);
  if (rc == E_OK) {
    rc = kxFileAccess(&op, vfs, of, unsigned(access), nfs4MaskOf(access), cred);
    // After 307 the daemon's objects are gone: nothing of theirs is touched.
    if (rc != E_DAEMON_DEATH) unlockFile(of, wl);
  }
  return VorleToUlmoErrno(rc);
}

}  // namespace kext
