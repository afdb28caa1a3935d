// Slot 11: an open of an existing file by the daemon's open request, and
// the binding of a new open to its record, which the create shares.

#include "kernext/kxOpenClose.h"

#include <cerrno>

#include "classes/basic/ErrnoConv.h"
#include "kernext/KernelOperation.h"
#include "kernext/kxRequests.h"
#include "kernext/kxVinfo.h"
#include "kernext/vlexMount.h"
#include "kernext/vlexNode.h"

namespace kext {

namespace {

constexpr int OpenRead = 0x1;
constexpr int OpenWrite = 0x2;
constexpr int OpenTruncate = 0x200;

}  // namespace

Errno bindOpen(KernelOperation* op, orvoVfsData_t* vfs, orvoNode_t* node, OpenInstance* oi, int flags,
               VLEXVInfo** vinfo) {
  *vinfo = nullptr;
  VLEXVInfo* v = nullptr;
  if (Errno rc = vinfoOpenInstance(oi, &v)) {
    closeInstance(op, nullptr, oi, flags);
    return rc;
  }
  getMountVersion(vfs, node->fileId(), v);
  __atomic_fetch_add(&node->openCount, 1, __ATOMIC_ACQ_REL);
  *vinfo = v;
  return E_OK;
}

Errno openForCall(KernelOperation* op, orvoVfsData_t* vfs, const FileUID& fid, int openFlags,
                  ext_cred_t* cred, OpenInstance** oi, VLEXVInfo** vinfo) {
  *oi = nullptr;
  *vinfo = nullptr;
  FileUID opened = fid;
  OpenInstance* got = nullptr;
  Errno rc = kQVSOpen(op, &opened, openFlags, &got, cred, vfs, 0, 0, nullptr);
  if (rc == E_OK && got == nullptr) rc = E_INVAL;
  if (rc != E_OK) return rc;
  VLEXVInfo* v = nullptr;
  if ((rc = vinfoOpenInstance(got, &v)) != E_OK) {
    (void)closeInstance(op, nullptr, got, 0);
    return rc;
  }
  getMountVersion(vfs, fid, v);
  if (!vinfoCurrent(vfs, v)) {
    (void)closeInstance(op, v, got, 0);
    return E_STALE;
  }
  *oi = got;
  *vinfo = v;
  return E_OK;
}

Errno orvoOpen(orvoVfsData_t* vfs, orvoNode_t* node, int flags, int openOptions, void* spare, void** vinfo,
               ext_cred_t* cred) {
  (void)openOptions;
  (void)spare;
  *vinfo = nullptr;
  // A snapshot's file is kept as it was: it is neither truncated nor
  // opened without read.
  if (node != nullptr && node->fileId().snapId != 0 && ((flags & OpenTruncate) || !(flags & OpenRead)))
    return E_PERM;
  if (!vfs->fullyMounted()) return E_STALE;
  const bool changes = (flags & (OpenWrite | OpenTruncate)) != 0;
  if (changes && vfs->readOnly()) return E_ROFS;
  // The mount's root (null) and every directory open through opendir.
  if (node == nullptr || cxiNodeTypeOf(&node->layer) == CXI_NODE_DIR) return changes ? E_ISDIR : E_INVAL;
  KernelOperation op;
  if (Errno rc = op.holdDaemonSeg(vfs, 1)) return VorleToUlmoErrno(rc);
  op.resetPageUsage();
  FileUID fid = node->fileId();
  OpenInstance* oi = nullptr;
  Errno rc = kQVSOpen(&op, &fid, flags, &oi, cred, vfs, 0, 0, nullptr);
  if (rc == E_OK && oi == nullptr) rc = E_INVAL;
  VLEXVInfo* v = nullptr;
  if (rc == E_OK) rc = bindOpen(&op, vfs, node, oi, flags, &v);
  *vinfo = v;
  return VorleToUlmoErrno(rc);
}

}  // namespace kext
