#pragma once
// Creating a file system (command code 1, zvcrfs): the options read into a
// new descriptor, a disk descriptor written on every disk, the format, and
// the file-system descriptor written last, so that only a whole file system
// ever opens from the disks. A failure after the first disk descriptor
// invalidates every disk again, for a new creation to take.

#include "classes/basic/Errno.h"

struct CmdCall;

// The handler of command code 1.
Errno runZVCreateFS(CmdCall& call);
// At start-up: command code 1 is served by runZVCreateFS.
void createFSCmdInit();
