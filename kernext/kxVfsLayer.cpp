// The catalogue's calls of the kernel file-system layer (KxVfsLayer) as the
// running module answers them: mount set-up and unmount go to the
// portability layer's FUSE sessions, the invalidations to the node cache.
// The layer serves no NFS, SMB or lock-daemon threads and keeps no open
// records of its own.

#include "kernext/kxVfsLayer.h"

#include "kernext/vlexMount.h"
#include "kernext/vlexNode.h"
#include "platform/cxi/cxiFuse.h"

namespace kext {

namespace {

// The mount sets up no node of the root directory: the session's root
// entry stands for it, and its node is made from the attributes the daemon
// gives under the file's lock, when a request first needs them.
Errno findRoot(KernelOperation*, orvoVfsData_t*, void** rootOSNode, orvoNode_t** rootNode) {
  *rootOSNode = nullptr;
  *rootNode = nullptr;
  return E_OK;
}

void invalidateAll(int fsNumber, int flags) { (void)orvoNode_t::invalidateAllOSNode(fsNumber, flags); }

const KxVfsLayer osLayer = {
    cxiSetMountInfo,
    cxiUnmount,
    findRoot,
    nullptr,  // no root OS node is ever handed out to be put back
    invalidateAll,
    orvoNode_t::invalidateOSNodeByUID,
    nullptr,  // no node carries the daemon's attributes to update
    orvoNode_t::invalidateVolatileOSNodes,
    nullptr,
    [](void*) -> VLEXVInfo* { return nullptr; },
    [] { return false; },
    [] { return false; },
};

}  // namespace

void kxInstallVfsLayer() { kxSetVfsLayer(&osLayer); }

void kxRemoveVfsLayer() {
  if (kxVfsLayer() == &osLayer) kxSetVfsLayer(nullptr);
}

}  // namespace kext
