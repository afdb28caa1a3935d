#pragma once
// The open-file layer's start-up, which the daemon's start-up runs once
// before any file system opens.

#include "classes/basic/Errno.h"

// The global object, the file class's registration and table, and the
// open-file layer's calls in the lock and token layers: QVSInit's. 12
// without memory.
Errno QVSInitOpenFiles();
// The metadata setters' view of a file system (part of QVSInitOpenFiles).
void installMetadataFsCalls();
// The global object, its subpools and the indirect-block table, the
// segment's word pointing to it (QVSInitOpenFiles' first step).
Errno makeGlobalFS();
