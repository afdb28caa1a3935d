#pragma once
// The file cache: the shared table of the File class (the global object's
// OpenFileHTP), with the limits that bound the files it caches and the
// memory they charge, and the file cleaner that flushes the least recently
// used closed files ahead of stealing so that steals find clean files.
//
// LRU lists: 0 holds files as they are released, 1 ("clean1") files the
// cleaner flushed the data of, 2 ("clean2") files it flushed whole; 3 and 4
// the compacted entries.
//
// Lock: the table's mutex guards the lists and the cleaner fields; it is
// released before any lock of a file is taken and before any flush. The
// cache counters change by compare-and-swap, so that the kernel side may
// count as well.

#include <cstddef>
#include <cstdint>

#include "classes/basic/Errno.h"
#include "lockmgr/SharedHashTab.h"

class KernelMailbox;
class StripeGroup;

// The record of a fetch of a file's inode lock (type 2) that the kernel
// side sends: the file, the directory (-1: none) whose prefetch the lookup
// that ends here counts for, with the block looked up in and its snapshot,
// and two words passed on.
struct OpenFileReq {
  uint32_t inodeNum;
  uint32_t gen;  // stored form; 0xFFFFFFFF any
  int32_t snapId;
  int32_t prefetchDirInode;
  int32_t prefetchBlock;
  int32_t prefetchSnapId;
  int32_t spare[2];
};
static_assert(sizeof(OpenFileReq) == 32);
static_assert(offsetof(OpenFileReq, prefetchDirInode) == 12);
static_assert(offsetof(OpenFileReq, prefetchSnapId) == 20);

class FileHashTab : public SharedHashTab {
 public:
  // A table for files cached files and stat stat-cache entries.
  FileHashTab(int files, int stat);

  // The File class's fetch (openfile/handlers/FileFetch.cpp): the lock of
  // type (2 inode, 4 DMAPI, 5 SMB open) in mode for the kernel side; for
  // type 2 data is an OpenFileReq of len bytes, the file is cached and its
  // inode read. 116 for a file system not open here or panicked, or an
  // invalid snapshot; 22 for another type, a short record, another file,
  // or nl; 314 for a mode that changes a snapshot file; the lock's or the
  // read's error (nothing stays locked).
  static Errno fetch(SharedHashTab* t, CacheObj* o, uint16_t type, LockModeEnum mode, int flags, void* data,
                     int len);

  // The cleaner's targets from the file-cache limit.
  void setTargets(int files);

  // Called by handlers of kernel requests after their work: unless enough
  // cleaners run or the cache needs none, the request is answered now and
  // this worker, named "Clean file", flushes the least recently used closed
  // files onto the clean lists, then steals when the cache is still over
  // its limit. A null mailbox: no reply to send.
  void becomeFileCleaner(KernelMailbox* mb);
  // The table's mutex held (released around each flush): files of list
  // from moved to list to until it holds target, each flushed with
  // flushFlags; *examined, *moved and *skipped are added to.
  void cleanList(int from, int to, int target, int flushFlags, int* examined, int* moved, int* skipped);

  int32_t maxFileCleaners = 0;
  int32_t clean1Target = 0;
  int32_t clean2Target = 0;
  int32_t nFileCleaners = 0;
};

// LRU lists of the file cache.
constexpr int LruReleased = 0, LruClean1 = 1, LruClean2 = 2;
// The cleaner's flush flags for its two lists.
constexpr int CleanDataFlushFlags = 1029;
constexpr int CleanInodeFlushFlags = 2053;
// Free OpenFile objects the table keeps for reuse.
constexpr int FileMaxFree = 100;

// What one cached file of sg charges: its openFileMemSize and the file
// system's inode size.
int perFileSize(StripeGroup* sg);
// One more file of size counted, unless the cache is at a limit: true
// when it was counted.
bool CheckLimitsAndIncrementCacheUse(int size);
// One more file of size counted regardless.
void IncrementCacheUse(int size);
// The cache is above one of its effective limits.
bool IsOverFileCacheLimit();
