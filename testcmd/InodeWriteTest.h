#pragma once
// The debug console's "test inodewrite" command: a file's cached inode
// written back, its flags forced and its replication changed, operation by
// operation.

#include <cstdint>

#include "classes/basic/Errno.h"

// false when the line is not one the command takes.
bool runInodeWriteTest(const char* rest);

class OpenFile;
class StripeGroup;
struct LLOpenFile;

// A fresh cached user file of level L (0 a character device) in f, inode
// ino of the inode file ifile: empty, sg's default replicas, the stored
// record's generation, its pseudo-indirect block all NULL. replicas: the
// copies of every data and metadata pointer (0: sg's defaults).
Errno initTestInode(StripeGroup* sg, LLOpenFile* ifile, OpenFile* f, uint32_t ino, int level, int replicas = 0);
// Every descriptor of the file dropped, the pseudo-indirect one too.
void dropTestIndirects(OpenFile* f);

// "crash WHAT [M]" (InodeWriteCrash.cpp) on the file's cached inode: false
// for a WHAT it does not know.
bool runInodeWriteCrash(StripeGroup* sg, OpenFile* f, const char* what, uint32_t mask);

class FileMetadata;
class LogFile;
struct RepDiskAddr;

// The online check's report of an address in use, as the commands print
// it (" disk:sector ..." then " (subblocks)"); arg counts the reports (int).
void printIncoreReport(StripeGroup* sg, const RepDiskAddr& a, int nSubblocks, void* arg);

// Log group 0 of the descriptor: its replicas (none without logs).
RepDiskAddr inodeTestLogAddr(StripeGroup* sg);
// That log opened for append as sg's own while the file's inode is
// written (*lf set either way), and closed again: a logged change still
// pending written with the inode first, the inode's update logger forgets
// the log, which then awaits replay (16: the change is not on disk, and
// the log stays sg's).
Errno openInodeTestLog(StripeGroup* sg, LogFile** lf);
Errno closeInodeTestLog(StripeGroup* sg, FileMetadata& m, LogFile* lf);
