#pragma once
// How the file-system layers name a file and a record of a system file: a
// file by its snapshot and inode number, a record by the block that holds it.

#include <cstdint>

#include "fs/fsDiskAddr.h"

constexpr uint32_t INVALID_INODE_NUMBER = 0xFFFFFFFFu;

// A file's identity within its file system: the snapshot, the inode and
// its generation.
struct FileUID {
  int32_t snapId = -1;
  uint32_t inodeNum = INVALID_INODE_NUMBER;
  uint32_t gen = 0;
  bool operator==(const FileUID&) const = default;
};

// The cached address of one record of a system file: the block that holds
// it and the block's sector count.
struct LLCachedRecAddr {
  RepDiskAddr repDA;
  int32_t nSectors = 0;
};
