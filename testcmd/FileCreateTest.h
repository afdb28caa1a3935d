#pragma once
// The debug console's "test filecreate" command: files created in new
// inodes of an open file system's inode allocation map, and creations
// cancelled.

#include "classes/basic/Errno.h"

class StripeGroup;
struct OpenFile;

// false when the line is not one the command takes.
bool runFileCreateTest(const char* rest);

// The cached inode dropped, so that the next read comes from disk; a dirty
// one, or one with a logged update off the disk, stays.
void dropCachedInode(OpenFile* f);
// A file of kind ("file", "dir") made in the free inode ino of sg's live
// inode file, outside the inode allocation map; its inode written.
Errno createFileAt(StripeGroup* sg, int ino, const char* kind);
