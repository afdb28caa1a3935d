#pragma once
// The file-system layer's start-up, which the daemon's start-up runs once
// before any file system opens (its row "QVSInit").

#include "classes/basic/Errno.h"

// In order: the global object (its sizes, subpools, tables and token
// types; a pool too small for the caches stops the daemon), the file
// layer's classes with the allocation maps', the 64-bit access mutex, the
// lock tables here and in the kernel side, the prefetches and inode scans
// and the log-wrap helpers. A failure is fatal to the caller.
Errno QVSInit();
// The file layer's part alone (no allocation maps, lock tables or log-wrap
// helpers), for a process that runs the file layer without the daemon's
// start-up around it. 12 without memory.
Errno QVSInitOpenFiles();
// The metadata setters' view of a file system.
void installMetadataFsCalls();
// The global object, the segment's word pointing to it, and the calls the
// lower layers reach the file layer by (QVSInit's first step).
Errno makeGlobalFS();
