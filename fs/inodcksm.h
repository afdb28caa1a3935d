#pragma once
// The checks that the block and record readers run on what they read from
// disk: one inode, a block of inodes, a directory block. Each answers 0 or
// 214 (invalid data on disk) and has no side effects; the readers then try
// another replica or report the error. The module's side runs the same
// rules.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/DirBlockFormat.h"
#include "fs/InodeFormat.h"

// The shape of the readers' checks: the data read, and the check's
// argument.
using BlockValidateFn = Errno (*)(const char* data, void* arg);

class Inode {
 public:
  // 128 with 12-byte disk addresses, else 104.
  static constexpr int getHeaderLen(int diskAddrSize) { return inodeHeaderLen(diskAddrSize); }
  // The variable area: right after the header.
  static char* getVar(void* inode, int diskAddrSize) {
    return static_cast<char*>(inode) + getHeaderLen(diskAddrSize);
  }
  static const char* getVar(const void* inode, int diskAddrSize) {
    return static_cast<const char*>(inode) + getHeaderLen(diskAddrSize);
  }
  // Entries of the pointer array of an inode of inodeSize bytes.
  static constexpr int pointerEntries(int inodeSize, int diskAddrSize) {
    return (inodeSize - getHeaderLen(diskAddrSize)) / diskAddrSize;
  }

  // 0 when the stored checksum is 66 or the sum over inodeSize bytes;
  // else 214.
  static Errno validateInode(const void* image, int inodeSize);
  // The same as a reader's check; arg points to the inode size (int32).
  static Errno validateInodeCB(const char* data, void* arg);
  // The checksum to store in an inode of inodeSize bytes.
  static uint32_t checksumOf(const void* image, int inodeSize);
};

// What ValidateInodeBlock checks: nInodes inodes of inodeSize bytes each.
struct InodeBlockCheck {
  int32_t inodeSize;
  int32_t nInodes;
};

// Each inode in order (arg: an InodeBlockCheck); the first error. A count
// of 0 or less gives 0.
Errno ValidateInodeBlock(const char* buffer, void* arg);
// The header of a directory block of the layout (arg: a DirLayout, or null:
// only the magic is checked).
Errno ValidateDirBlock(const char* buffer, void* arg);
