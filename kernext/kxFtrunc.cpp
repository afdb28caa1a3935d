// Slot 27 and the truncation that set-attributes shares (kxFtrunc.h).

#include "kernext/kxFtrunc.h"

#include "classes/basic/ErrnoConv.h"
#include "kernext/KernelOperation.h"
#include "kernext/kxFileLock.h"
#include "kernext/kxOpenClose.h"
#include "kernext/kxRequests.h"
#include "kernext/kxVinfo.h"
#include "kernext/vlexMount.h"
#include "kernext/vlexNode.h"

namespace kext {

namespace {

// The instance of an open's record that is of the mount as it is now:
// null when the mount changed or the daemon's cleanup took it. The list's
// lock, which guards the instance word, is taken with no other held.
OpenInstance* currentInstance(orvoVfsData_t* vfs, VLEXVInfo* v) {
  vinfoLock(v);
  const bool current = vinfoCurrent(vfs, v);
  vinfoUnlock(v);
  OpenInstance* oi = current ? vinfoInstance(v) : nullptr;
  return oi == VINFO_DETACHED_INSTANCE ? nullptr : oi;
}

}  // namespace

Errno ftruncInternal(KernelOperation* op, orvoVfsData_t* vfs, orvoNode_t* node, int flags, int64_t size,
                     VLEXVInfo* vinfo, ext_cred_t* cred) {
  const FileUID fid = node ? node->fileId() : MountRootDirectory;
  if (fid.snapId != 0) return E_PERM;
  OpenInstance* opened = nullptr;
  VLEXVInfo* own = nullptr;
  Errno rc = E_OK;
  if (vinfo == nullptr) {
    if ((rc = openForCall(op, vfs, fid, flags | KX_OPEN_WRITE, cred, &opened, &own)) != E_OK)
      return VorleToUlmoErrno(rc);
    vinfo = own;
  }
  // 681: the daemon asks for the truncation again, from the record on.
  do {
    OpenInstance* oi = currentInstance(vfs, vinfo);
    rc = oi == nullptr ? Errno(E_STALE) : kQVSFtrunc(op, fid, oi, flags, size, cred, 0, 0);
  } while (rc == E_SIZE_CHANGED);
  op->resetPageUsage();
  if (own != nullptr && rc != E_DAEMON_DEATH) {
    const Errno closed = closeInstance(op, own, opened, 0);
    if (rc == E_OK) rc = closed;
  }
  return VorleToUlmoErrno(rc);
}

Errno orvoFtrunc(orvoVfsData_t* vfs, orvoNode_t* node, int flags, int64_t size, void* vinfo, ext_cred_t* cred,
                 int) {
  if (vfs == nullptr || cred == nullptr) return E_INVAL;
  KernelOperation op;
  if (Errno rc = enterChangeOp(op, vfs, cred)) return rc;
  return ftruncInternal(&op, vfs, node, flags, size, static_cast<VLEXVInfo*>(vinfo), cred);
}

}  // namespace kext
