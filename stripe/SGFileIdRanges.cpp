// The sought sector ranges of a file-id lookup in the manager's data: one
// range list per disk, the use count that keeps them while walks read them,
// and the tests of disk addresses against them.
//
// Lock: fiduMutex guards diskListPP, nFiduDisks and fiduUseCount; it is a
// leaf of the file-system object's band (stripe/SGLocks.h), nothing taken
// inside it.

#include <cstdint>
#include <new>

#include "classes/basic/LogAssert.h"
#include "stripe/SGMgrData.h"

RangeTree::~RangeTree() {
  while (head_ != nullptr) {
    Range* r = head_;
    head_ = r->next;
    delete r;
  }
  count_ = 0;
}

Errno RangeTree::addRange(long long start, long long end) {
  Range* r = new (std::nothrow) Range{start, end, head_};
  if (r == nullptr) return E_NOMEM;
  head_ = r;
  count_++;
  return E_OK;
}

Errno RangeTree::findInRange(long long a, long long b) const {
  LOGASSERT(head_ != NULL);
  for (const Range* r = head_; r != nullptr; r = r->next)
    if (r->start <= b && a <= r->end) return E_EXIST;
  return E_OK;
}

// No walk outlives the file system's object, and the table destroys the
// object with its own mutex held: fiduMutex is not taken.
SGMgrData::~SGMgrData() { freeFiduRangesM(); }

Errno SGMgrData::createFIDUDiskAddrList(int nDisks) {
  if (nDisks < 1) return E_INVAL;
  ThMutexHolder h(&fiduMutex);
  if (diskListPP != nullptr) return E_ALREADY;
  diskListPP = new (std::nothrow) FIDUDiskAddr*[size_t(nDisks)]();
  if (diskListPP == nullptr) return E_NOMEM;
  nFiduDisks = nDisks;
  return E_OK;
}

FIDUDiskAddr* SGMgrData::getFIDUReference(int diskNum) {
  ThMutexHolder h(&fiduMutex);
  LOGASSERT(diskListPP != NULL);
  if (diskNum < 1 || diskNum > nFiduDisks) return nullptr;
  FIDUDiskAddr*& slot = diskListPP[diskNum - 1];
  if (slot == nullptr) {
    auto* e = new (std::nothrow) FIDUDiskAddr;
    if (e == nullptr) return nullptr;
    e->rangeTree = new (std::nothrow) RangeTree;
    if (e->rangeTree == nullptr) {
      delete e;
      return nullptr;
    }
    e->diskNum = diskNum;
    slot = e;
  }
  return slot;
}

void SGMgrData::destroyFIDUDiskAddrList() {
  ThMutexHolder h(&fiduMutex);
  while (fiduUseCount > 0) fiduCond.wait(0, "Waiting for zero fidu use count");
  freeFiduRangesM();
}

void SGMgrData::freeFiduRangesM() {
  if (diskListPP == nullptr) return;
  for (int i = 0; i < nFiduDisks; i++) {
    FIDUDiskAddr* e = diskListPP[i];
    if (e == nullptr) continue;
    LOGASSERT(e->rangeTree != NULL);
    delete e->rangeTree;
    e->rangeTree = nullptr;
    e->diskNum = -1;
    delete e;
  }
  delete[] diskListPP;
  diskListPP = nullptr;
  nFiduDisks = 0;
}

Errno SGMgrData::setFiduRefCount() {
  ThMutexHolder h(&fiduMutex);
  if (diskListPP == nullptr) return E_INVAL;
  fiduUseCount++;
  return E_OK;
}

void SGMgrData::resetFiduRefCount() {
  ThMutexHolder h(&fiduMutex);
  if (diskListPP == nullptr || fiduUseCount <= 0) return;
  if (--fiduUseCount == 0) fiduCond.broadcast(E_OK);
}

Errno SGMgrData::CheckDiskAddress(int, int diskNum, long long sector, int nSectors) {
  LOGASSERT(diskListPP != NULL);
  if (diskNum < 1 || diskNum > nFiduDisks || nSectors < 1) return E_OK;
  // Sectors come from disk: one past any disk's end lies in no range.
  if (sector < 0 || sector > INT64_MAX - nSectors) return E_OK;
  const FIDUDiskAddr* e = diskListPP[diskNum - 1];
  if (e == nullptr || e->rangeTree->count() == 0) return E_OK;
  return e->rangeTree->findInRange(sector, sector + (nSectors - 1));
}

Errno SGMgrData::CheckDiskAddress(diskAddr_par* par, fsDiskAddr* out) {
  LOGASSERT(diskListPP != NULL);
  for (int i = 0; i < par->nEntries; i++) {
    // The stop comes first, so that nothing at or past it is ever tested.
    if (par->stopFlag && i >= par->stopIndex) return E_OK;
    const DiskAddr96 da = par->entries[i];
    if (da.isNull() || da.isDitto()) continue;
    if (da.isBroken()) {
      if (!fiduWantBroken) continue;
      *out = fsDiskAddr{};
      out->broken = 1;
      return E_EXIST;
    }
    const int diskNum = int(da.diskWord() & ~DA96FlagBits);
    if (CheckDiskAddress(par->inodeNum, diskNum, static_cast<long long>(da.getSector()),
                         par->sectorsPerEntry) != E_EXIST)
      continue;
    *out = fsDiskAddr{};
    out->getFromArray(par->entries, i, 1);
    out->nSubblocks = uint8_t(out->nReplicas > 0 && !out->isBroken() && !out->addrs[0].isDitto() ? 1 : 0);
    return E_EXIST;
  }
  return E_OK;
}
