// Slots 28 and 29 (kxRdWr.h).

#include "kernext/kxRdWr.h"

#include "classes/basic/ErrnoConv.h"
#include "kernext/KernelOperation.h"
#include "kernext/kxFileLock.h"
#include "kernext/kxReadWrite.h"
#include "kernext/kxRequests.h"
#include "kernext/kxVinfo.h"
#include "kernext/vlexMount.h"
#include "kernext/vlexNode.h"
#include "platform/cxi/cxiUio.h"

namespace kext {

namespace {

enum class Dir { Read, Write };

// The checks both entries make before they hold anything: 0 to go on, or
// the result (E_OK for a count of 0).
Errno checkRequest(orvoVfsData_t* vfs, orvoNode_t* node, const cxiUio_t* uio, void* vinfo, Dir dir, bool* done) {
  *done = true;
  if (uio == nullptr || uio->resid < 0 || uio->offset < 0) return E_INVAL;
  if (uio->resid == 0) return E_OK;
  if (node == nullptr || vinfo == nullptr) return E_BADF;
  if (dir == Dir::Write && node->fileId().snapId != 0) return E_PERM;
  if (!vfs->fullyMounted()) return E_STALE;
  if (dir == Dir::Write && vfs->readOnly()) return E_ROFS;
  if (!vinfoCurrent(vfs, static_cast<VLEXVInfo*>(vinfo))) return E_STALE;
  *done = false;
  return E_OK;
}

// The file locked for the call, the call made under the open's record
// mutex, everything given back.
template <typename Call>
Errno underFile(orvoVfsData_t* vfs, orvoNode_t* node, VLEXVInfo* v, int oplm, LockModeEnum wanted,
                LockModeEnum least, Call call) {
  KernelOperation op;
  if (Errno rc = op.holdDaemonSeg(vfs, 1)) return rc;
  // The fetches may wait for the daemon: no pages stay declared.
  op.resetPageUsage();
  const FileUID fid = node->fileId();
  vinfoLock(v);
  unsigned vinfoLocked = 1;
  OpenFile* of = nullptr;
  WhatLocked wl;
  Errno rc = wanted == least ? lockFile(&op, vfs, oplm, fid, wanted, &of, &wl, 0)
                             : lockFile2(&op, vfs, oplm, fid, wanted, least, &of, &wl, 0);
  if (rc == E_OK) {
    rc = call(&op, fid, of, &wl, &vinfoLocked);
    if (rc != E_DAEMON_DEATH) unlockFile(of, wl);
  }
  if (vinfoLocked) vinfoUnlock(v);
  return rc;
}

// The data and inode of the range a synchronous write wrote made stable
// by the daemon.
Errno syncWritten(orvoVfsData_t* vfs, orvoNode_t* node, ByteRange written, ext_cred_t* cred) {
  KernelOperation op;
  if (Errno rc = enterOp(op, vfs, cred)) return rc;
  return kQVSFsync(&op, node->fileId().inodeNum, 0, int64_t(written.start), int64_t(written.end), cred);
}

}  // namespace

Errno orvoRead(orvoVfsData_t* vfs, orvoNode_t* node, int flags, cxiUio_t* uio, void* vinfo, ext_cred_t* cred) {
  bool done = false;
  if (Errno rc = checkRequest(vfs, node, uio, vinfo, Dir::Read, &done); done) return rc;
  auto* v = static_cast<VLEXVInfo*>(vinfo);
  const Errno rc = underFile(vfs, node, v, 1, lmRF, lmRO,
                             [&](KernelOperation* op, FileUID fid, OpenFile* of, WhatLocked* wl, unsigned* locked) {
                               unsigned sawUnallocated = 0;
                               return kQVSRead(op, vfs, node, v, KX_RW_READER, uio, flags, fid, of, cred, wl,
                                               &sawUnallocated, 0, locked);
                             });
  return VorleToUlmoErrno(rc);
}

Errno orvoWrite(orvoVfsData_t* vfs, orvoNode_t* node, int flags, cxiUio_t* uio, void* vinfo, ext_cred_t* cred) {
  bool done = false;
  if (Errno rc = checkRequest(vfs, node, uio, vinfo, Dir::Write, &done); done) return rc;
  auto* v = static_cast<VLEXVInfo*>(vinfo);
  const int64_t resid = uio->resid;
  const bool append = (flags & KX_OPEN_APPEND) != 0;
  ByteRange written{};
  Errno rc = underFile(vfs, node, v, 2, append ? lmWA : lmWF, append ? lmWA : lmWO,
                       [&](KernelOperation* op, FileUID fid, OpenFile* of, WhatLocked* wl, unsigned* locked) {
                         unsigned dioFellBack = 0;
                         return kQVSWrite(op, vfs, node, v, 0, uio, flags, fid, of, cred, wl, 0, 0,
                                          &dioFellBack, &written, locked);
                       });
  if (rc != E_OK && uio->resid < resid) rc = E_OK;
  // A synchronous open's write returns once what it wrote is stable; a
  // failed sync is the write's result.
  if (rc == E_OK && (flags & KX_OPEN_SYNC) && uio->resid < resid) rc = syncWritten(vfs, node, written, cred);
  return VorleToUlmoErrno(rc);
}

}  // namespace kext
