#pragma once
// A file's attributes for the operating system's stat, answered in the
// module from the file's cached inode under its inode lock: the lock for
// attributes (lockGetattr), the getattr of the kernel file-system layer
// (kQVSGetattr) and its entry in the operation table (slot 30). The daemon
// is asked only for what the node does not have: the file's cached object
// or its inode token (an Inode fetch).

#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/FileIds.h"
#include "kernext/kxFileLock.h"
#include "platform/cxi/cxiVattr.h"

class KernelOperation;
struct OpenFile;
struct orvoNode_t;
struct orvoVfsData_t;

namespace kext {

// lockGetattr flags.
constexpr int GA_EXCLUSIVE = 0x1;  // the inode lock in xw instead of the read mode
constexpr int GA_NFS = 0x2;        // for the NFS server
constexpr int GA_GETATTR = 0x4;    // the getattr path's (a lookup passes 0)

// The file fid of vfs's file system locked for its attributes, and *va
// filled from its cached inode, with the mount's file-system id: 0 with
// the file held and its inode lock in the mode *wl records (its mutex not
// held), fid's generation then the file's. On failure nothing is held and
// *va is zero but for the file-system id, link count 1 and fid's inode
// number.
Errno lockGetattr(KernelOperation* op, orvoVfsData_t* vfs, FileUID& fid, int flags, WhatLocked* wl,
                  OpenFile** out, cxiVattr_t* va);
// The attributes of of, whose inode lock the caller holds, as lockGetattr
// fills them: 0 with fid's generation the file's, or the failure of
// reading or remapping them (*va then undefined).
Errno lockedGetattr(KernelOperation* op, orvoVfsData_t* vfs, FileUID& fid, OpenFile* of, cxiVattr_t* va);

// The attributes of node's file (null: the mount's root directory, whose
// node the layer does not keep), handed to the layer's node as well: 0,
// or lockGetattr's failure. flags asks for the exclusive lock, nfs marks
// the NFS server's call. The file is marked as referenced by the kernel.
Errno kQVSGetattr(KernelOperation* op, orvoVfsData_t* vfs, orvoNode_t* node, unsigned int flags,
                  unsigned int nfs, cxiVattr_t* va);

// Slot 30, stat: 116 unless the mount is live; the result mapped to an
// errno value.
Errno orvoGetattr(orvoVfsData_t* vfs, orvoNode_t* node, cxiVattr_t* va, int flags);

}  // namespace kext
