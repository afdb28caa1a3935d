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
