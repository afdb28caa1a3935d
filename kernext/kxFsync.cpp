// The fsync operation (slot 7): the daemon makes the whole file's data and
// inode stable.

#include "kernext/kxFsync.h"

#include "classes/basic/ErrnoConv.h"
#include "kernext/KernelOperation.h"
#include "kernext/kxFileLock.h"
#include "kernext/kxRequests.h"
#include "kernext/vlexMount.h"
#include "kernext/vlexNode.h"

namespace kext {

Errno orvoFsync(orvoVfsData_t* vfs, orvoNode_t* node, int, ext_cred_t* cred) {
  if (vfs == nullptr || cred == nullptr) return E_INVAL;
  KernelOperation op;
  if (Errno rc = enterOp(op, vfs, cred)) return VorleToUlmoErrno(rc);
  const FileUID fid = node ? node->fileId() : MountRootDirectory;
  return VorleToUlmoErrno(kQVSFsync(&op, fid.inodeNum, 0, 0, -1, cred));
}

}  // namespace kext
