#pragma once
// The daemon's invalidation calls, and the vfs-use transition of a mount's
// file system. Addresses (the FileUID of op 69) are the caller's.

#include "classes/basic/Errno.h"
#include "fs/FileIds.h"

class OpenFile;
class StripeGroup;
struct orvoVfsData_t;

namespace kext {

Errno kxInvalidateOSNode(StripeGroup* sg, const FileUID* uidAddr, int flags);  // op 69
Errno kxUpdateOSNode(OpenFile* file, int flags);                              // op 75, always 0
// Op 92: 22 for no file system or an index outside 0 to 31; counter
// snapIndex of the file system's mount advanced.
Errno kxInvalidateSnapshot(StripeGroup* sg, int snapIndex);
Errno kxInvalidateVolatileOSNodes(StripeGroup* sg, int flags);                // op 100
Errno kxCleanupStaleNFS();                                                    // op 93

// Waits until no kernel operation that began on the mount's file system
// before the call remains on it; operations that begin meanwhile do not
// hold it up. The kernel file-system layer runs it before it unmounts a
// mount that still has its file system.
Errno kVfsUseTransition(orvoVfsData_t* mount);
// The same for the daemon or the superuser, by mount id (no device call
// reaches it).
Errno kxVfsUseTransition(int mountId);

}  // namespace kext
