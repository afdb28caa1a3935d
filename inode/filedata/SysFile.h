#pragma once
// System files of a file system reached by inode number, without a
// directory entry: opened with their inode cached, read and written one
// record (one file block) at a time through the buffer cache, flushed
// whole (their creation in the inode allocation map: SysFileCreate.h).
//
// Lock: an instance holds its file in the file table; each record access
// takes the block's lock for its own length, so that several threads may
// work on different records of one instance at once. A flush holds the
// file's flush flag.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/FileIds.h"

class StripeGroup;
struct OpenFile;

// Open flags of a system-file instance.
constexpr int SysOpenRead = 0x1;
constexpr int SysOpenWrite = 0x2;

struct SysFileInstance {
  StripeGroup* sg = nullptr;
  OpenFile* f = nullptr;
  uint32_t ino = 0;
  int recordSize = 0;  // the file's block size
  int openFlags = 0;
};

// The file of inode ino, any generation, with its inode read and checked;
// records of the file's block size. 22 for a record size that is not the
// file's block size, 2 for a deleted inode, 12, the inode read's error.
Errno sysFileOpen(StripeGroup* sg, uint32_t ino, int openFlags, SysFileInstance** out);
// The instance given back; one opened for writing is flushed first (its
// error returned).
Errno sysFileClose(SysFileInstance* oi);

// Record rec (recordSize bytes) into buf: zeros past the end of the file.
// 22 for a negative record; the read's error.
Errno sysFileReadRecord(SysFileInstance* oi, int64_t rec, char* buf);
// Record rec from buf, left dirty in the cache; the file grows (and gets
// disk space) as needed. 9 for an instance not opened for writing.
Errno sysFileWriteRecord(SysFileInstance* oi, int64_t rec, const char* buf);

// Every dirty cached block of the file written under its flush flag (the
// caller does not hold it): the first error.
Errno flushFileBlocks(OpenFile* f);
// The same, then its inode when dirty: the first error.
Errno sysFileFlush(OpenFile* f);
// The whole file flushed by the flush flags (flushFile's word, FF_FLAG_HELD
// when the caller holds the flush flag): its dirty blocks unless the flags
// leave the data, then its dirty inode where this node is the metanode
// unless they leave the inode step. Nothing for a file whose inode lock is
// not valid, or whose conditional flush (FF_IF_GROWN, FF_IF_MTIME,
// FF_IF_EITHER) finds its condition false. The first error.
Errno flushWholeFile(OpenFile* f, int flags);
