#pragma once
// How the running module holds a block of a mount's ACL file: the file's
// inode locked ro, then the block read in place through the Data table
// (a fetch of kind BufReqAclBlock when it is not cached and valid), its
// buffer locked ro. The daemon takes a cached ACL block in xw before it
// changes the block on disk, so a held block never changes under its
// reader.

#include "kernext/kxAccess.h"

namespace kext {

// The reader over the buffer cache (kxSetAclBlockReader installs it).
const KxAclBlockReader* kxBufferAclReader();

}  // namespace kext
