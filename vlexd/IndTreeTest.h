#pragma once
// The debug console's "test indtree" command: a cached file's indirect tree
// grown and read operation by operation under the file system's log, its
// records replayed and held against the cache.

// false when the line is not one the command takes.
bool runIndTreeTest(const char* rest);
