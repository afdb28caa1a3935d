#pragma once
// Slot 13: the operating system drops a file's inode for good.

#include "classes/basic/Errno.h"
#include "classes/basic/ExtCred.h"

struct orvoNode_t;
struct orvoVfsData_t;

namespace kext {

// Slot 13 (OrvoInodeDeleteFn): node's inode is gone from the operating
// system. The module's node is released in every case. A file without
// links that the daemon holds with the kernel's reference is then handed
// to the daemon (request 104 with flags 0, 105 without a reply otherwise),
// whose last-close processing frees it; any other file's reference is
// cleared here, as a release clears it. 116 unless mounted, 22 without a
// node, else the remap's or the request's result, not converted.
Errno orvoInodeDelete(orvoVfsData_t* vfs, orvoNode_t* node, unsigned int flags, ext_cred_t* cred);

}  // namespace kext
