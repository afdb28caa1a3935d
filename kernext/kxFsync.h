#pragma once
// The module's fsync of a file (slot 7).

#include "classes/basic/Errno.h"

struct ext_cred_t;
struct orvoNode_t;
struct orvoVfsData_t;

namespace kext {

// The whole file of node (null: the mount's root directory) made stable by
// the daemon, for cred; flags are not read. 116 for a mount that is not
// fully mounted; the daemon's answer.
Errno orvoFsync(orvoVfsData_t* vfs, orvoNode_t* node, int flags, ext_cred_t* cred);

}  // namespace kext
