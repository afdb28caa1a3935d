#pragma once
// The create entry of the operation table (slot 34): a regular file made
// by the daemon under a name in a directory, the new file bound to a node
// with its attributes, and, when asked, opened for the caller with its
// per-open record. The daemon makes the file; the module's part is the
// checks before the request and the binding after it.

#include "classes/basic/Errno.h"
#include "classes/basic/ExtCred.h"

struct cxiVattr_t;
struct orvoNode_t;
struct orvoVfsData_t;

namespace kext {

// Slot 34 (OrvoCreateFn): on failure *node and *vinfo are null and *va
// zero but for inode number 0xFFFFFFFF: 116 unless mounted, 30 on a
// read-only mount, 17 for "." and "..", 20 for a dir that is not a
// directory, 36 for a name over 255 bytes, 2 for an empty one; else the
// daemon's answer (13, 17, 28, ...), mapped to an errno value. A failure
// after the daemon made the file leaves it made.
Errno orvoCreate(orvoVfsData_t* vfs, orvoNode_t* dir, const char* name, unsigned mode, unsigned umask,
                 int openFlags, ext_cred_t* cred, orvoNode_t** node, cxiVattr_t* va, void** vinfo);

}  // namespace kext
