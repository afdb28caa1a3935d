#pragma once
// The disks of a file system on this node: the Disk object of each
// descriptor slot, the counts of disk status changes the dump prints, and
// the names of the exclusion file, which no descriptor search reads.
//
// Lock: the descriptor's descMutex (SGDescriptor.h): a slot's Disk changes
// with its record, and the change counts move with them (M: descMutex
// held). The "Open disk" threads of an open fill their slots while the
// opening thread holds it. The exclusion list changes with the cached mount
// options, under openSGMutex.

#include <cstddef>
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

  // The Disk of slot i; null for an empty slot or an index out of range.
  // The I/O paths read it without descMutex.
  Disk* disk(int i) const { return i >= 0 && i < SGDescMaxDisks ? disks[i] : nullptr; }
  // Slot i takes d (null empties it); the Disk it held is the caller's.
  void setDiskM(int i, Disk* d) { disks[i] = d; }
  // Slot i emptied and its Disk destroyed.
  void deleteDiskM(int i);
  // f(d) for the Disk of every slot that holds one, by slot.
  template <class F>
  void forEachDisk(F f) const {
    for (Disk* d : disks)
      if (d != nullptr) f(*d);
  }
  // The first slot whose Disk satisfies pred, or -1.
  template <class Pred>
  int findDisk(Pred pred) const {
    for (int i = 0; i < SGDescMaxDisks; i++)
      if (disks[i] != nullptr && pred(*disks[i])) return i;
    return -1;
  }
  // The first slot whose Disk has that name, or -1.
  int getDiskIndex(const char* name) const;
  // The disk's open state, as its scheduler's mutex guards it.
  static bool diskIsOnline(Disk* d);
  // Every Disk destroyed; descMutex held.
  void deleteDisks();

  // A disk's status, availability or a slot's Disk changed, or the stripe
  // method did.
  void noteDiskStatusChangeM() { diskStatusChangeCount++; }
  // A change of the disks that changes the free space: the allocation map
  // reads the count without a lock to see that its figures are stale.
  void noteFreeSpaceDiskChangeM() {
    __atomic_store_n(&nFreeSpaceDiskChanges, nFreeSpaceDiskChanges + 1, __ATOMIC_RELAXED);
  }
  int32_t freeSpaceDiskChangesNow() const {
    return __atomic_load_n(&nFreeSpaceDiskChanges, __ATOMIC_RELAXED);
  }
  // The file system's state forgotten: no use holds the object.
  void resetFreeSpaceDiskChanges() { __atomic_store_n(&nFreeSpaceDiskChanges, 0, __ATOMIC_RELAXED); }
  // What the dump prints, read without a lock.
  struct DiskChangeCounts {
    int32_t statusChanges;
    int32_t suspensions;
    int32_t freeSpaceChanges;
  };
  __attribute__((no_sanitize("thread"))) DiskChangeCounts diskChangeCountsUnlocked() const {
    return {diskStatusChangeCount, nDiskSuspensions, nFreeSpaceDiskChanges};
  }

  // Whether the list names the disk ("/dev/" aside).
  bool isDiskExcluded(const char* name) const;
  // The list becomes the n names in text, each ending in a NUL; n 0 leaves
  // it empty.
  Errno setExclDiskList(const char* text, size_t textLen, int n);
  void dropExclDiskList();
  // The names of the list, k below exclDiskCountUnlocked; read without a
  // lock, for the dump.
  __attribute__((no_sanitize("thread"))) int exclDiskCountUnlocked() const { return nExclDisks; }
  __attribute__((no_sanitize("thread"))) const char* exclDiskNameUnlocked(int k) const {
    return exclDisksPP[k];
  }

 private:
  Disk* disks[SGDescMaxDisks] = {};
  int32_t diskStatusChangeCount = 0;
  int32_t nDiskSuspensions = 0;
  int32_t nFreeSpaceDiskChanges = 1;
  char* exclDisksBufP = nullptr;
  char** exclDisksPP = nullptr;
  int32_t nExclDisks = 0;
};
