// Slots 16, 17 and 18 (kxRemove.h).

#include "kernext/kxRemove.h"

#include <cstring>

#include "classes/basic/ErrnoConv.h"
#include "kernext/KernelOperation.h"
#include "kernext/kxCredRemap.h"
#include "kernext/kxFileLock.h"
#include "kernext/kxLookup.h"
#include "kernext/kxRequests.h"
#include "kernext/vlexMount.h"
#include "kernext/vlexNode.h"

namespace kext {

namespace {

// The name's refusals, which do not depend on the mount.
Errno checkName(const char* name) {
  const size_t len = name ? strnlen(name, KX_NAME_MAX + 1) : 0;
  if (len > size_t(KX_NAME_MAX)) return E_NAMETOOLONG;
  if (len == 0) return E_NOENT;
  return E_OK;
}

// The victim as the daemon looks for it: its inode, whatever generation
// the name has now (the kernel's lookup just bound it).
FileUID victimOf(const orvoNode_t* node) {
  FileUID f{0, 0xFFFFFFFFu, 0xFFFFFFFFu};
  if (node == nullptr) return f;
  const FileUID id = node->fileId();
  f.snapId = id.snapId;
  f.inodeNum = id.inodeNum;
  return f;
}

}  // namespace

Errno orvoRemove(orvoVfsData_t* vfs, orvoNode_t* node, orvoNode_t* dir, const char* name, ext_cred_t* cred) {
  if (Errno rc = checkName(name)) return rc;
  KernelOperation op;
  Errno rc = enterChangeOp(op, vfs, cred);
  if (rc == E_OK)
    rc = RemoveFile(&op, vfs, node ? node->layer.osNode : nullptr, victimOf(node),
                    dir ? dir->fileId() : MountRootDirectory, name, cred);
  return VorleToUlmoErrno(rc);
}

Errno orvoRmdir(orvoVfsData_t* vfs, orvoNode_t* node, orvoNode_t* dir, const char* name, ext_cred_t* cred) {
  if (Errno rc = checkName(name)) return rc;
  if (strcmp(name, ".") == 0) return E_INVAL;
  if (strcmp(name, "..") == 0) return E_EXIST;
  if (node == nullptr) return E_INVAL;
  KernelOperation op;
  Errno rc = enterChangeOp(op, vfs, cred);
  if (rc == E_OK) rc = kQVSRmdir(&op, dir ? dir->fileId() : MountRootDirectory, name, victimOf(node), cred);
  // The daemon's "not empty" is the system's own code for it.
  if (rc == E_EXIST) return E_NOTEMPTY;
  return VorleToUlmoErrno(rc);
}

Errno orvoRename(orvoVfsData_t* vfs, orvoNode_t* node, orvoNode_t* srcDir, const char* srcName,
                 orvoNode_t* dstNode, orvoNode_t* dstDir, const char* dstName, ext_cred_t* cred) {
  if (node == nullptr || srcName == nullptr || dstName == nullptr) return E_INVAL;
  KernelOperation op;
  Errno rc = enterChangeOp(op, vfs, cred);
  if (rc == E_OK) {
    const FileUID replaced = dstNode ? dstNode->fileId() : FileUID{};
    rc = RenameFile(&op, node->fileId(), srcDir ? srcDir->fileId() : MountRootDirectory, srcName,
                    dstNode ? &replaced : nullptr, dstDir ? dstDir->fileId() : MountRootDirectory, dstName, cred);
  }
  if (rc == E_EXIST) return E_NOTEMPTY;
  return VorleToUlmoErrno(rc);
}

}  // namespace kext
