#pragma once
// The debug console's "test allocmap" command: a file system's block
// allocation map object over a scratch map file, driven operation by
// operation.

// false when the line is not one the command takes.
bool runAllocMapTest(const char* rest);
