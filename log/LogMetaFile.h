#pragma once
// A system file being made in a mounted file system, as creating a log
// replica drives it: the file layers (directories, open files, tokens and
// the buffer cache) provide it for a file system mounted here.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/FileIds.h"
#include "fs/inodcksm.h"

class StripeGroup;

class LogMetaFile {
 public:
  virtual ~LogMetaFile() = default;
  virtual FileUID fileId() const = 0;
  // The file's inode lock and an exclusive byte-range lock over
  // [0, bytes - 1]; unlock releases both.
  virtual Errno lock(int64_t bytes) = 0;
  virtual void unlock() = 0;
  // Writes file block b whole through the cache within one operation: data
  // null writes it without source bytes. A new block is allocated on the
  // file's disk.
  virtual Errno writeBlock(int64_t b, const char* data) = 0;
  // Forces the log, writes the dirty blocks, the indirect blocks and the
  // inode of the whole file.
  virtual Errno flush() = 0;
  // The inode in its stored form, len bytes (the inode size).
  virtual Errno getInode(char* image, int len) = 0;
  // A failed creation: link count 0, destroyed when closed, allocators
  // given back.
  virtual void markDestroy() = 0;
  // Closes the file and frees this object; kept, it also leaves the file
  // cache.
  virtual void close(bool kept) = 0;
};

// Creates a system file restricted to one disk of sg and holds it open, or
// fails; unset while no file system can be mounted here (116).
extern Errno (*logCreateMetaFileHook)(StripeGroup* sg, int disk, LogMetaFile** out);
