#pragma once
// The debug console's "test bufblock" command: cached blocks of a file
// written, read, flushed and freed through the buffer cache, operation by
// operation, their log replayed and the disks held against what was
// written.

// false when the line is not one the command takes.
bool runBufBlockTest(const char* rest);
