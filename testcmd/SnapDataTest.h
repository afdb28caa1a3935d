#pragma once
// The debug console's "test snapdata" command: the versions of one user
// file in the live file system and in its snapshots, their data blocks
// resolved, copied, moved, restored and counted.

#include <cstdint>
#include <string>

#include "classes/basic/Errno.h"

struct OpenFile;

// false when the line is not one the command takes.
bool runSnapDataTest(const char* rest);

// The valid bytes of block b of f, as its buffer gives them (none past the
// end of the file; of a directory, one directory block at most).
Errno snapBlockBytes(OpenFile* f, int64_t b, std::string* out);
