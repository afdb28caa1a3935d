#pragma once
// The debug console's "test inodewrite" command: a file's cached inode
// written back, its flags forced and its replication changed, operation by
// operation.

// false when the line is not one the command takes.
bool runInodeWriteTest(const char* rest);
