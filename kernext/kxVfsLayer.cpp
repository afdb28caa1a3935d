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

// The root directory's node is made from its attributes, which the daemon
// gives under the file's lock; the module asks for none, so no mount is
// set up with a root (38).
Errno findRoot(KernelOperation*, orvoVfsData_t*, void** rootOSNode, orvoNode_t** rootNode) {
  *rootOSNode = nullptr;
  *rootNode = nullptr;
  return E_NOSYS;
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
