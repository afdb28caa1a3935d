#pragma once
// The debug console's "test bufblock" command: cached blocks of a file
// written, read, flushed and freed through the buffer cache, operation by
// operation, their log replayed and the disks held against what was
// written.

// false when the line is not one the command takes.
bool runBufBlockTest(const char* rest);

class OpenFile;

// Every cached block of f dropped: a dirty one's data and its unwritten
// space discarded, a clean one's state let go.
void dropTestBlocks(OpenFile* f);
