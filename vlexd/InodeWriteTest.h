#pragma once
// The debug console's "test inodewrite" command: a file's cached inode
// written back, its flags forced and its replication changed, operation by
// operation.

#include <cstdint>

// false when the line is not one the command takes.
bool runInodeWriteTest(const char* rest);

class OpenFile;
class StripeGroup;

// "crash WHAT [M]" (InodeWriteCrash.cpp) on the file's cached inode: false
// for a WHAT it does not know.
bool runInodeWriteCrash(StripeGroup* sg, OpenFile* f, const char* what, uint32_t mask);
