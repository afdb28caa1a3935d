#pragma once
// The debug console's "test allocblocks" command: blocks allocated and freed
// in an open file system's own block allocation map.

// false when the line is not one the command takes.
bool runAllocBlocksTest(const char* rest);
