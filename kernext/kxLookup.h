#pragma once
// Name lookup in the module: a name searched in a directory's cached
// blocks under the directory's inode lock (its hashed block found by the
// levels the blocks' headers record, then that block's overflow chain),
// after the caller's search permission on the directory; and the lookup
// entry of the operation table (slot 37), which hands the layer the found
// file's node and attributes, fetched as getattr fetches them.
//
// Lock order: the directory's inode lock, then its block locks; the found
// file's locks only after the directory's are given back.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/ExtCred.h"
#include "fs/FileIds.h"

class KernelOperation;
struct OpenFile;
struct cxiVattr_t;
struct orvoNode_t;
struct orvoVfsData_t;

namespace kext {

// name (zero-ended, 1 to 255 bytes) in the directory of, held and locked
// in rf or stronger: 0 with *out the file and *modeType its mode type; 2
// not there; 20 not a directory; 214 for blocks whose levels or overflow
// chain do not hold together; the block locks' errors.
Errno DirSearch(KernelOperation* op, OpenFile* of, const char* name, FileUID* out, unsigned* modeType);

// name in the directory dir (MountRootDirectory for the root): the
// directory locked in rf, the caller's search permission checked (13), 20
// for no directory, then DirSearch. The directory's locks are given back
// before the return.
Errno LookupFile(KernelOperation* op, orvoVfsData_t* vfs, const FileUID& dir, const char* name,
                 ext_cred_t* cred, FileUID* out, unsigned* modeType);

// Slot 37: name in dir (null: the mount's root). 0 with *node the found
// file's node in the node cache, with a counted reference on its OS inode
// (the layer's put gives it back), and *va its attributes. On
// failure *node is null and *va zero but for inode number 0xFFFFFFFF: 36
// for a name of more than 255 bytes (before the mount is looked at), 116
// unless the mount is live, 20, 13, 2, or the daemon's answer, mapped to
// an errno value.
Errno orvoLookup(orvoVfsData_t* vfs, orvoNode_t* dir, const char* name, ext_cred_t* cred, orvoNode_t** node,
                 cxiVattr_t* va);
// The node of the file fid from the node cache, with a counted reference
// on its OS inode, and its attributes read under the file's own lock; the
// node goes back through slot 36. Unmapped errors.
Errno NodeOfFile(KernelOperation* op, orvoVfsData_t* vfs, const FileUID& fid, orvoNode_t** node,
                 cxiVattr_t* va);
// Slot 36: the operating system's release of a node it no longer uses
// (orvoNode_t::rele).
Errno orvoRele(orvoVfsData_t* vfs, orvoNode_t* node);

}  // namespace kext
