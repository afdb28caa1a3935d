/*
 * Keeps the Disk objects by descriptor slot and the excluded disk names, which lie in one buffer
 * with an array of pointers into it.
 */
#include "stripe/SGDiskTable.h"

#include <cstring>
#include <new>

#include "disk/Disk.h"
#include "disk/DiskSched.h"

SGDiskTable::~SGDiskTable() { dropExclDiskList(); }

int SGDiskTable::getDiskIndex(const char* name) const {
  if (name == nullptr) return -1;
  // A slot whose name was cleared names no disk.
  return findDisk([name](const Disk& d) { return d.nameP != nullptr && strcmp(d.nameP, name) == 0; });
}

bool SGDiskTable::diskIsOnline(Disk* d) {
  ThMutexHolder h(&d->schedP->mutex);
  return d->isOnline();
}

void SGDiskTable::deleteDiskM(int i) {
  // The slot is emptied first, so that disk() stops handing out the Disk before it is destroyed.
  Disk* d = disks[i];
  disks[i] = nullptr;
  delete d;
}

void SGDiskTable::deleteDisks() {
  for (Disk*& d : disks) {
    delete d;
    d = nullptr;
  }
}

bool SGDiskTable::isDiskExcluded(const char* name) const {
  if (name == nullptr) return false;
  // A disk asked for as "/dev/sdb" matches the entry "sdb".
  if (strncmp(name, "/dev/", 5) == 0) name += 5;
  for (int i = 0; i < nExclDisks; i++)
    if (strcmp(exclDisksPP[i], name) == 0) return true;
  return false;
}

Errno SGDiskTable::setExclDiskList(const char* text, size_t textLen, int n) {
  dropExclDiskList();
  if (n == 0) return E_OK;
  exclDisksBufP = new (std::nothrow) char[textLen];
  exclDisksPP = new (std::nothrow) char*[size_t(n)];
  // Dropping frees whichever allocation succeeded and leaves the list empty.
  if (exclDisksBufP == nullptr || exclDisksPP == nullptr) {
    dropExclDiskList();
    return E_NOMEM;
  }
  memcpy(exclDisksBufP, text, textLen);
  char* p = exclDisksBufP;
  for (int i = 0; i < n; i++) {
    // For the text "sda", NUL, "sdb", NUL the pointers are at offsets 0 and 4.
    exclDisksPP[i] = p;
    p += strlen(p) + 1;
  }
  nExclDisks = n;
  return E_OK;
}

void SGDiskTable::dropExclDiskList() {
  delete[] exclDisksBufP;
  delete[] exclDisksPP;
  exclDisksBufP = nullptr;
  exclDisksPP = nullptr;
  nExclDisks = 0;
}
