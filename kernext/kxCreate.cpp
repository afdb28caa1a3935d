// Slot 34: a regular file created by the daemon, then its node, its
// attributes and the caller's open.

#include "kernext/kxCreate.h"

#include <cstring>

#include "classes/basic/ErrnoConv.h"
#include "kernext/KernelOperation.h"
#include "kernext/kxOpenClose.h"
#include "kernext/kxCredRemap.h"
#include "kernext/kxFileLock.h"
#include "kernext/kxLookup.h"
#include "kernext/kxRequests.h"
#include "kernext/vlexMount.h"
#include "kernext/vlexNode.h"
#include "platform/cxi/cxiVattr.h"

namespace kext {

namespace {

constexpr unsigned ModeTypeMask = 0xF000;
constexpr unsigned ModeRegular = 0x8000;

void failedCreate(orvoNode_t** node, cxiVattr_t* va, void** vinfo) {
  *node = nullptr;
  *va = cxiVattr_t{};
  va->inodeNum = 0xFFFFFFFF;
  if (vinfo) *vinfo = nullptr;
}

// The daemon's part and the binding, inside the operation's frame.
Errno createInternal(KernelOperation* op, orvoVfsData_t* vfs, orvoNode_t* dir, const char* name, unsigned mode,
                     unsigned umask, int openFlags, ext_cred_t* cred, orvoNode_t** node, cxiVattr_t* va,
                     void** vinfoOut) {
  if ((mode & ModeTypeMask) == 0) mode |= ModeRegular;
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return E_EXIST;
  if (dir != nullptr && dir->layer.nodeType != CXI_NODE_DIR) return E_NOTDIR;
  if (Errno rc = checkCredRemap(op, cred)) return rc;
  FileUID fid{};
  OpenInstance* oi = nullptr;
  // The new file's OpenFile stays the daemon's: its inode lock is not
  // handed to the module, so the attributes come under the file's own lock.
  if (Errno rc = kQVSCreate(op, dir ? dir->fileId() : MountRootDirectory, name, openFlags, cred, mode, umask, 0,
                            nullptr, vinfoOut ? &oi : nullptr, &fid))
    return rc;
  if (Errno rc = NodeOfFile(op, vfs, fid, node, va)) {
    // The file stays made; the open the daemon made for it ends.
    if (oi != nullptr) closeInstance(op, nullptr, oi, openFlags);
    return rc;
  }
  if (oi == nullptr) return E_OK;
  VLEXVInfo* vinfo = nullptr;
  if (Errno rc = bindOpen(op, vfs, *node, oi, openFlags, &vinfo)) {
    // The node's reference goes back to the layer, which lets it go.
    if (const KxNodeLayer* l = kxNodeLayer()) l->putOSNode((*node)->layer.osNode);
    *node = nullptr;
    return rc;
  }
  *vinfoOut = vinfo;
  return E_OK;
}

}  // namespace

Errno orvoCreate(orvoVfsData_t* vfs, orvoNode_t* dir, const char* name, unsigned mode, unsigned umask,
                 int openFlags, ext_cred_t* cred, orvoNode_t** node, cxiVattr_t* va, void** vinfo) {
  failedCreate(node, va, vinfo);
  if (!vfs->fullyMounted()) return E_STALE;
  if (vfs->readOnly()) return E_ROFS;
  const size_t len = name ? strnlen(name, KX_NAME_MAX + 1) : 0;
  if (len > size_t(KX_NAME_MAX)) return E_NAMETOOLONG;
  if (len == 0) return E_NOENT;
  KernelOperation op;
  if (Errno rc = op.holdDaemonSeg(vfs, 1)) return VorleToUlmoErrno(rc);
  // The directory's blocks and the new file may be fetched: no pages stay
  // declared.
  op.resetPageUsage();
  const Errno rc = createInternal(&op, vfs, dir, name, mode, umask, openFlags, cred, node, va, vinfo);
  if (rc != E_OK) failedCreate(node, va, vinfo);
  return VorleToUlmoErrno(rc);
}

}  // namespace kext
