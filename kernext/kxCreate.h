#pragma once
// The entries of the operation table that make a name in a directory: a
// regular file (slot 34), a device, fifo or socket (slot 35), a directory
// (slot 9) or a symbolic link (slot 20) made by the daemon, or a hard link to an existing file (slot 10); the
// named file bound to a node with its attributes, and a created regular
// file, when asked, opened for the caller with its per-open record. The
// daemon makes the name; the module's part is the checks before the
// request and the binding after it.

#include <cstdint>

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

// Slot 35 (OrvoMknodFn): the name made in dir (null: the mount's root) as a
// device, fifo, socket or regular file by mode (a regular file when it has
// no type), an exclusive create with no open; rdev is a device's number.
// On failure *node is null and *va zero but for inode number 0xFFFFFFFF:
// 22 for a directory or symbolic link mode and a device number over 16
// bits; the rest as slot 34's.
Errno orvoMknod(orvoVfsData_t* vfs, orvoNode_t* dir, const char* name, unsigned mode, unsigned umask,
                uint64_t rdev, ext_cred_t* cred, orvoNode_t** node, cxiVattr_t* va);

// Slot 9 (OrvoMkdirFn): the directory name made in dir (null: the mount's
// root) with mode (the directory bit added, less umask unless the parent
// has a default ACL). With node not null, *node and *va the new
// directory's node and attributes; with node null no node is made. On
// failure *node is null and *va zero but for inode number 0xFFFFFFFF: 36
// for a name over 255 bytes and 17 for "." and ".." (both before the mount
// is looked at), 2 for an empty name, 116 unless mounted, 30 on a
// read-only mount; else the daemon's answer (13, 17, 20, 28, 31, ...),
// mapped to an errno value. A failure after the daemon made the directory
// leaves it made.
Errno orvoMkdir(orvoVfsData_t* vfs, orvoNode_t* dir, const char* name, unsigned mode, unsigned umask,
                ext_cred_t* cred, orvoNode_t** node, cxiVattr_t* va);

// Slot 20 (OrvoSymlinkFn): the symbolic link name made in dir (null: the
// mount's root) holding linkText; node and va as for slot 9. 36 for a name
// over 255 bytes or a text over 1023, 2 for an empty name, 17 for "." and
// ".." (all before the mount is looked at), 116 unless mounted, 30 on a
// read-only mount; else the daemon's answer (13, 17, 20, 28, ...), mapped
// to an errno value.
Errno orvoSymlink(orvoVfsData_t* vfs, orvoNode_t* dir, const char* name, const char* linkText, ext_cred_t* cred,
                  orvoNode_t** node, cxiVattr_t* va);

// Slot 10 (OrvoLinkFn): the name made in dir (null: the mount's root) for
// target, an existing file of the same mount. With node not null, *node
// and *va the target's node (the one the node cache holds) and its
// attributes after the link; with node null no node is taken. On failure
// *node is null and *va zero but for inode number 0xFFFFFFFF: 36 for a
// name over 255 bytes, 2 for an empty one (both before the mount is looked
// at), 116 unless mounted, 30 on a read-only mount, 1 for a target or
// directory in a snapshot; else the daemon's answer (1, 2, 13, 17, 20, 31,
// ...), mapped to an errno value. A failure after the daemon made the link
// leaves it made.
Errno orvoLink(orvoVfsData_t* vfs, orvoNode_t* target, orvoNode_t* dir, const char* name, ext_cred_t* cred,
               orvoNode_t** node, cxiVattr_t* va);

}  // namespace kext
