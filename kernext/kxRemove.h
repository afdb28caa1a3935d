#pragma once
// Slots 16, 17 and 18: a name of a file, or an empty directory, removed
// by the daemon, or a name moved.

#include "classes/basic/Errno.h"
#include "classes/basic/ExtCred.h"

struct orvoNode_t;
struct orvoVfsData_t;

namespace kext {

// Slot 16 (OrvoRemoveFn): name, which node names (null: whatever file the
// name names when the daemon looks), removed from dir (null: the mount's
// root). 36 for a name over 255 bytes, 2 for an empty one (both before the
// mount is looked at), 116 unless mounted, 30 on a read-only mount; else
// the daemon's answer (1, 2, 13, 21, ...), mapped to an errno value.
Errno orvoRemove(orvoVfsData_t* vfs, orvoNode_t* node, orvoNode_t* dir, const char* name, ext_cred_t* cred);

// Slot 18 (OrvoRmdirFn): the empty directory node, named name in dir (null:
// the mount's root), removed. 36, 2 as for slot 16, 22 for "." and 17 for
// ".." (before the mount is looked at), 22 without a node; else as slot
// 16, a directory that is not empty answering 39.
Errno orvoRmdir(orvoVfsData_t* vfs, orvoNode_t* node, orvoNode_t* dir, const char* name, ext_cred_t* cred);

// Slot 17 (OrvoRenameFn): srcName of srcDir (null: the mount's root), the
// name of node, renamed to dstName of dstDir (null: the root), over the
// file dstNode (null: none) that dstName names. 22 for a source "." or
// "..", 0 at once for a node and a dstNode of one file; 116, 30 as for
// slot 16; else the daemon's answer mapped, a directory replaced that is
// not empty answering 39.
Errno orvoRename(orvoVfsData_t* vfs, orvoNode_t* node, orvoNode_t* srcDir, const char* srcName,
                 orvoNode_t* dstNode, orvoNode_t* dstDir, const char* dstName, ext_cred_t* cred);

}  // namespace kext
