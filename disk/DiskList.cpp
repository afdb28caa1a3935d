/*
 * Keeps disks in a doubly linked list threaded through the disks themselves, so adding and
 * removing allocate nothing. One mutex covers both ends and every link, and diskListClassInit must
 * set it up before the other calls.
 */
#include "disk/DiskList.h"

#include "disk/Disk.h"
#include "tasking/sync/LockRanks.h"

namespace {

RankedMutex<RankDiskList> listMutex;
Disk* first = nullptr;
Disk* last = nullptr;

}  // namespace

void diskListClassInit() { listMutex.BaseMutexClass::init(MutexNameDiskList); }

void diskListAdd(Disk* d) {
  ThMutexHolder h(&listMutex);
  d->listPrev = last;
  d->listNext = nullptr;
  (last != nullptr ? last->listNext : first) = d;
  last = d;
}

void diskListRemove(Disk* d) {
  ThMutexHolder h(&listMutex);
  // A disk is listed once; one that is not listed is left alone.
  if (d->listPrev == nullptr && first != d) return;
  (d->listPrev != nullptr ? d->listPrev->listNext : first) = d->listNext;
  (d->listNext != nullptr ? d->listNext->listPrev : last) = d->listPrev;
  // Cleared links, with the disk no longer first, make a second removal return early.
  d->listPrev = d->listNext = nullptr;
}

void diskListForEach(void (*fn)(Disk* d, void* arg), void* arg) {
  ThMutexHolder h(&listMutex);
  for (Disk* d = first; d != nullptr; d = d->listNext) fn(d, arg);
}

void displayAllDisks() {
  diskListForEach([](Disk* d, void*) { d->display(); }, nullptr);
}
