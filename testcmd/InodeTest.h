#pragma once
// The debug console's file commands (InodeTest.cpp); each false when the
// line is not one it takes.
//   lockfile sgName inodeNum lm     the cached file's inode lock taken in lm
//                                   (1 to 4) and left held
//   unlockfile sgName inodeNum lm   that lock released
//   inode sgName inodeNum [gen|any [flags]]   the inode read through the
//                                   file's metadata (flags 2: a link count
//                                   of 0 taken, 4: a deleted inode), where it
//                                   came from and what
//   inode merge sgName inodeNum [size [mtime]]  a cached file's inode merged
//                                   with the disk's after a local size and
//                                   modification time (each when positive)
//   inode fuzz sgName seed rounds [inodeNum]   mutated images read and merged
bool runLockFileTest(const char* rest);
bool runUnlockFileTest(const char* rest);
bool runInodeTest(const char* rest);

class StripeGroup;
struct OpenFile;
// The file system used (EndUse when done) and its files open, or null
// after the message.
StripeGroup* useFs(const char* name);
// A test command's read of a file's inode ended: the record's address
// detached, and a file that did not become a cached one keeps nothing of
// the read.
void endTestInodeRead(OpenFile* f);
