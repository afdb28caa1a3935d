#pragma once
// The disks of a file system on this node: the Disk object of each
// descriptor slot, the counts of disk status changes the dump prints, and
// the names of the exclusion file, which no descriptor search reads.
//
// Lock: the descriptor's descMutex (SGDescriptor.h): a slot's Disk changes
// with its record. The "Open disk" threads of an open fill their slots while
// the opening thread holds it. The exclusion list changes with the cached
// mount options, under openSGMutex.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "stripe/SGDescFormat.h"

class Disk;

class SGDiskTable {
 public:
  SGDiskTable() = default;
  ~SGDiskTable();
  SGDiskTable(const SGDiskTable&) = delete;
  SGDiskTable& operator=(const SGDiskTable&) = delete;

  // The first slot whose Disk has that name, or -1.
  int getDiskIndex(const char* name) const;
  // The disk's open state, as its scheduler's mutex guards it.
  static bool diskIsOnline(Disk* d);
  // Every Disk destroyed; descMutex held.
  void deleteDisks();

  // Whether the list names the disk ("/dev/" aside).
  bool isDiskExcluded(const char* name) const;
  // The list becomes the n names in text, each ending in a NUL; 12 leaves it
  // empty.
  Errno setExclDiskList(const char* text, size_t textLen, int n);
  void dropExclDiskList();

  Disk* disks[SGDescMaxDisks] = {};
  int32_t diskStatusChangeCount = 0;
  int32_t nDiskSuspensions = 0;
  int32_t nFreeSpaceDiskChanges = 1;
  char* exclDisksBufP = nullptr;
  char** exclDisksPP = nullptr;
  int32_t nExclDisks = 0;
};
