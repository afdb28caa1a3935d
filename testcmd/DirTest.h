#pragma once
// The debug console's "test dir" command: a directory of an open file
// system read block by block through the daemon's directory lookup, and
// names looked up in it.

// false when the line is not one the command takes.
bool runDirTest(const char* rest);
