// The catalogue's calls of the kernel file-system layer (KxVfsLayer) as the
// running module answers them: mount set-up and unmount go to the
// portability layer's FUSE sessions, the invalidations to the node cache.
// The layer serves no NFS, SMB or lock-daemon threads and keeps no open
// records of its own.

#include "kernext/kxVfsLayer.h"

#include "kernext/kxFileLock.h"
#include "kernext/vlexMount.h"
#include "kernext/vlexNode.h"
#include "platform/cxi/cxiFuse.h"

namespace kext {

namespace {

// The root directory's node, from the attributes read under its lock.
Errno findRoot(KernelOperation* op, orvoVfsData_t* vfs, void** rootOSNode, orvoNode_t** rootNode) {
  return orvoNode_t::findOrCreateWithAttrs(op, vfs, MountRootDirectory, rootOSNode, rootNode, nullptr);
}

void invalidateAll(int fsNumber, int flags) { (void)orvoNode_t::invalidateAllOSNode(fsNumber, flags); }

const KxVfsLayer osLayer = {
    cxiSetMountInfo,
    cxiUnmount,
    findRoot,
    cxiPutOSNode,
    invalidateAll,
    orvoNode_t::invalidateOSNodeByUID,
    orvoNode_t::updateOSNode,
    orvoNode_t::invalidateVolatileOSNodes,
    nullptr,
    [](void*) -> VLEXVInfo* { return nullptr; },
    [] { return false; },
    [] { return false; },
};

// The layer's inode table behind the node cache, and the notifications
// that make what the kernel caches of a node stale.
const KxNodeLayer nodeLayer = {
    cxiRefOSNode,        cxiSetOSNode,
    cxiSetOSNodeType,    cxiInactiveOSNode,
    cxiFreeOSNode,       cxiPutOSNode,
    cxiInvalidatePerm,   cxiInvalidateDCacheEntry,
    cxiInvalidateNegDCacheEntry, cxiPruneDCacheEntry,
    cxiDestroyOSNode,    cxiNewOSNode,
    cxiCanUncacheOSNode, cxiInvalidateAttr,
};

}  // namespace

void kxInstallVfsLayer() {
  kxSetNodeLayer(&nodeLayer);
  kxSetVfsLayer(&osLayer);
}

void kxRemoveVfsLayer() {
  if (kxVfsLayer() == &osLayer) kxSetVfsLayer(nullptr);
  if (kxNodeLayer() == &nodeLayer) kxSetNodeLayer(nullptr);
}

}  // namespace kext
