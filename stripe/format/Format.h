#pragma once
// The low-level format of a new file system whose descriptor the creation
// filled and whose disks carry their disk descriptors: the layout, the
// reserved files, the descriptor quorum, the open of the new file system
// and its allocation maps written. The descriptor itself is written by the
// creation afterwards.

#include "classes/basic/Errno.h"

class FileSystem;
class LLAllocMap;
class StripeGroup;

// On success the file system is open here (without a log) with both maps
// written and flushed, the descriptor holds the whole layout and the
// largest disk that can be added has been printed. Messages to conn; the
// failing step's error (a departed command program's, without a message).
Errno QVSFormat(StripeGroup* sg, int conn);

// Both allocation maps of the opened new file system formatted from the
// format-time map llMap (the inodes of the reserved files and logs in use)
// and flushed: the first failure.
Errno QVSBuildAllocMaps(FileSystem* fs, StripeGroup* sg, LLAllocMap* llMap, int conn);

// The objects the format's open made (the maps, the per-node object and
// its inode files) given up without I/O: the next use of the file system
// opens it from its disks, with what a format leaves out (the allocation
// manager's table of free inodes, which it reads under the segments'
// tokens).
void dropFormatOpen(StripeGroup* sg);

// A creation that fails once the format has opened the file system: the
// open given up and the file system no longer formatted, so that the
// stripe group keeps no object, map or allocation server of the disks the
// creation invalidates next.
void abandonFormatOpen(StripeGroup* sg);
