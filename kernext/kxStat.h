#pragma once
// A file's attributes as the module reports them, from a copy of its cached
// inode header taken under the file's lock: the operating system's inode
// number, the space in use in 512-byte units, the size and the device
// number, and the attributes of the synthetic snapshot-link directory.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "platform/cxi/cxiVattr.h"

struct CachedInodeHeader;
struct OpenFile;

namespace kext {

// What stat reads of the file's file system.
struct KxStatFs {
  int32_t subblockSize = 0;         // bytes
  bool uidRemap = false;            // its ids need remapping
  bool ignoreReplicaSpace = false;  // space of a replicated file shown once
};

// The inode number the operating system sees: a snapshot's root directory
// (inode 3) gets 0xFFFF0000 plus the snapshot id's low 16 bits, the
// snapshot-link directory (snapshot -2) 0xFFFF0000, everything else its
// own number.
uint32_t makeExternalInodeNum(uint32_t inodeNum, int32_t snapId);

// The whole record from header h of file (inodeNum, snapId): 0; 214 when the
// header's replica counts are out of range (each current count 1 or 2 and
// at most its maximum) or the file system's subblock size is unknown.
Errno kxStatHeader(const CachedInodeHeader& h, uint32_t inodeNum, int32_t snapId,
                   const KxStatFs& fs, cxiVattr_t* va);

// The file system's figures of the snapshot-link directory.
struct KxSnapLinkFs {
  int32_t subblockSize = 0;
  int32_t subblocksPerBlock = 0;
  int32_t snapshots = 0;   // snapshots that exist
  uint32_t created = 0;    // the file system's creation time, seconds
};
void snapLinkGetattr(const KxSnapLinkFs& fs, cxiVattr_t* va);

// The record of a held file whose inode lock the caller holds: its header
// copied under its mutex, its file system's figures from the daemon's view.
// 307 when the mutex cannot be had, else as kxStatHeader.
Errno kxStatFile(OpenFile* of, cxiVattr_t* va);

}  // namespace kext
