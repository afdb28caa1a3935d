#pragma once
// The debug console's "test allocseg" command: the segments of a block
// allocation map over a scratch map file of an open file system, driven
// operation by operation, with a crash harness.

// false when the line is not one the command takes.
bool runAllocSegTest(const char* rest);
