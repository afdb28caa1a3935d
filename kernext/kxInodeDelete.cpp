// Slot 13 (kxInodeDelete.h).

#include "kernext/kxInodeDelete.h"

#include "kernext/KernelOperation.h"
#include "kernext/SegmentHold.h"
#include "kernext/kxCredRemap.h"
#include "kernext/kxFileLock.h"
#include "kernext/kxRequests.h"
#include "kernext/vlexMount.h"
#include "kernext/vlexNode.h"
#include "lockmgr/ObjTypes.h"
#include "lockmgr/SharedHashTab.h"
#include "openfile/OpenFile.h"

namespace kext {

namespace {

// Whether the daemon's cached file of fid is a removed one the kernel's
// node still keeps: only its last close is left for the daemon to run.
// Never waits for the daemon: a file it has not cached is not asked for.
bool removedButReferenced(orvoVfsData_t* vfs, const FileUID& fid) {
  SharedHashTab* t = SharedHashTab::ofClass(ocFile);
  // The mount may lose its file system meanwhile (an unmount's detach).
  StripeGroup* sg = vfs->fileSystem();
  CacheObj* o = nullptr;
  if (t == nullptr || sg == nullptr || t->lookupAndHold(&o, kxFileKey(vfs, fid), sg, LO_NO_DAEMON) != E_OK)
    return false;
  // Held, with its mutex.
  auto* of = static_cast<OpenFile*>(o);
  const bool removed = of->vfsReference && of->isInodeValid() && of->metadata.inode.nlink == 0;
  of->cacheObjReleM();
  return removed;
}

}  // namespace

Errno orvoInodeDelete(orvoVfsData_t* vfs, orvoNode_t* node, unsigned int flags, ext_cred_t* cred) {
  if (node == nullptr) return E_INVAL;
  KernelOperation op;
  const FileUID fid = node->fileId();
  void* os = node->layer.osNode;
  Errno rc = E_STALE;
  if (vfs != nullptr && vfs->fullyMounted()) rc = op.holdDaemonSeg(vfs, 0);
  // A drop on the daemon's behalf asks nothing of it: the daemon may hold
  // the file while it calls the module.
  const bool toDaemon = rc == E_OK && !kxCallerIsDaemon() && removedButReferenced(vfs, fid);
  if (toDaemon) rc = checkCredRemap(&op, cred);
  // The daemon clears the reference of a file it is told of; the release
  // clears any other.
  (void)node->rele(&op, vfs, os, toDaemon ? 0 : 1);
  if (!toDaemon) return rc;
  if (rc != E_OK) return rc;
  // The file the daemon has cached, whatever generation the node recorded.
  FileUID cached = fid;
  cached.gen = 0xFFFFFFFFu;
  return kQVSInodeDelete(&op, cached, int(flags), cred, vfs);
}

}  // namespace kext
