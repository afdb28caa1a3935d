#pragma once
// The crash harness of the console's snapdata command over a block moved
// or copied into a snapshot file (testcmd/SnapDataCrash.cpp).

#include <cstdint>

#include "classes/basic/Errno.h"

struct OpenFile;
class StripeGroup;

// f's inode written with its pointers, as a file's flush writes a file of
// level 1: changed pointers go with the inode, not as a block (a snapshot
// version's too).
Errno writeInodeWithPointers(OpenFile* f);

// "crash move|copy S B" of inode ino: false for another WHAT.
bool runSnapDataCrash(StripeGroup* sg, uint32_t ino, int snap, int64_t block, const char* what);
