#pragma once
// The debug console's "test ialloc" command: an inode allocation map over a
// scratch map file of an open file system, driven operation by operation.

// false when the line is not one the command takes.
bool runIAllocTest(const char* rest);
