#pragma once
// The module's operation table (its slots are the layer's, OrvoSlot): the
// entry points that concern a whole mount (sync, the two unmount stages,
// dropping cached nodes) with the module-level queries.
// A slot the module leaves empty is an operation it does not offer: the
// layer answers it with 38.

#include "classes/basic/Errno.h"
#include "platform/cxi/cxiKernel.h"
#include "platform/cxi/cxiStatfs.h"

#include <cstdint>

struct orvoVfsData_t;
struct orvoNode_t;

namespace kext {

// Slot 1: a mount of the daemon's file system fsName on mountPoint. The
// record joins the list (16 for a mount point a live mount holds), then
// the daemon is asked (request 14) and sets it up before it answers. A
// refused mount leaves no record, null outputs and root inode -1. mountId
// -1 asks for a new id. With sharedVfs, a mount the daemon set up, the new
// one shares its file system: no request, no root node, and its unmount
// asks nothing either. The result is mapped to an errno value.
Errno orvoMount(void* kernelVfs, int pageSize, const char* fsName, const char* mountPoint,
                const char* options, orvoVfsData_t** vfsPP, orvoNode_t** rootNodePP, int64_t* rootInodeP,
                orvoVfsData_t* sharedVfs, int mountCmdSock, int mountId, int readOnly, int flag);
// Slot 2: the file system's statistics. 116 unless the mount is live; the
// hold's code unmapped when it fails.
Errno orvoStatfs(orvoVfsData_t* vfs, cxiStatfs_t* out);
// Slot 3: one daemon sync per pass of the operating system over its mounts.
// The first call for a mount only marks it; a call that finds its mount
// marked starts a new pass and sends request 23 for every file system
// (-1), without waiting. 116 unless the mount is live; the hold's code
// unmapped when it fails; otherwise the send's code.
Errno orvoSyncfs(orvoVfsData_t* vfs);
// Slot 40: every cached node of the mount made stale, unused ones dropped.
void orvoUncache(orvoVfsData_t* vfs);
// Slot 41: the first stage. A mounted first mount asks the daemon to
// unmount (46, 307 and 666 count as done); a mount the daemon never set
// up, or a daemon that is gone, unmounts locally. On failure the mount
// stays usable. The result is mapped to an errno value.
Errno orvoUnmount(orvoVfsData_t* vfs, int force);
// Slot 42: the last stage. A first mount the first stage left mounted is
// unmounted forcibly; then the record leaves the list and is freed.
void orvoFinishUnmount(orvoVfsData_t* vfs);
// Slot 47: 0 when the daemon's segment is mapped, valid and its daemon
// accepts requests, else 1.
int orvoReady();
// Slot 55: the daemon's process is gone (the layer's watch of the
// registered daemon runs it through kxDaemonGone). With a daemon
// registered: every cleanup step of the module, the record locks'
// communication state reset (kxSetCommState(0)), the segment's daemon-pid
// word -3, DaemonPID -2. Always 0.
int orvoCleanup();
// Slot 56: the configuration's "enableuidremap" as the daemon gave it.
int UIDremapOn();
// Fills the table's slots of the entry points above, of getattr
// (kxGetattr.h) and of the node cache.
void orvoFillOperations();

}  // namespace kext
