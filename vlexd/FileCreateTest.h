#pragma once
// The debug console's "test filecreate" command: files created in new
// inodes of an open file system's inode allocation map, and creations
// cancelled.

// false when the line is not one the command takes.
bool runFileCreateTest(const char* rest);
