#pragma once
// System files made and destroyed in the file system's inode allocation
// map: reserved files (status 3, link count 1) without a directory entry.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/FileIds.h"

class SGInodeMap;
class StripeGroup;

// Both with sg's inode allocation map im held open (OpenAllocMaps.h).
// A new reserved system file of blocks of subblocksPerBlock subblocks in a
// fresh inode of im, its inode written and its allocation finished in the
// map; *uid names it. disk: a disk the file is bound to, -1 for none. 28
// with no free inode; the map's, the preparation's or the write's error
// (the inode given back then).
Errno sysFileCreate(StripeGroup* sg, SGInodeMap* im, int disk, int subblocksPerBlock, FileUID* uid);
// The system file of inode ino destroyed: its space freed, its inode
// written deleted and given back to im.
Errno sysFileRemove(StripeGroup* sg, SGInodeMap* im, uint32_t ino);
