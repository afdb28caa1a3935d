#pragma once
// A file system opened here for allocation: its block allocation map (the
// inode file's allocator), its allocation-manager server and its inode
// allocation map on the FileSystem object, the inode map seen by
// the server, each segment given its bookkeeping (IAllocMgr.h) and, on the
// file system's manager, the manager's table built. Closed again at the
// file system's last use (its daemon's stop, a panic's cleanup).
//
// Lock: one open or close at a time (the layer's own mutex, taken before
// any ranked mutex); the allocation manager's threads use the maps under
// it too (fs/allocmgr/OpenAllocMaps.h).

#include "classes/basic/Errno.h"

class StripeGroup;

// After the file system's own files are open (openFileSystemFiles). 214
// for descriptor values the map cannot be built over, 12 without memory
// or when the map cannot be made; messages to conn.
Errno openForAllocation(StripeGroup* sg, int conn);
// Both maps written back and relinquished before the file system closes
// here (nothing once it panicked): the first error.
Errno flushForClose(StripeGroup* sg);
// The server and the maps dropped; nothing when the file system has none.
void closeForAllocation(StripeGroup* sg);
// At start-up: the open and close of a file system take these steps.
void allocOpenInit();
