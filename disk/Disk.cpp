// The Disk object: construction in the shared pool, closing, invalidating
// the labels, the keyword tables and the geometry query.

#include "disk/Disk.h"

#include <unistd.h>

#include <cstring>
#include <new>

#include "disk/DiskList.h"
#include "disk/DiskSched.h"
#include "disk/NsdHook.h"
#include "logger/ErrorLog.h"
#include "pagemgr/StoragePool.h"
#include "platform/cxi/cxiDiskIO.h"
#include "kernext/kxDiskIO.h"
#include "tasking/linux/kxCalls.h"
#include "tasking/sync/ThMutex.h"

// Its close entry may be null; devClose tests it before the call.
DiskNsdHooks diskNsdHooks;

namespace {

struct Keyword {
  const char* text;
  int value;
};

const Keyword driverTable[] = {{"disk", DT_DISK}, {"file", DT_FILE}, {"nsd", DT_NSD}};
const Keyword FTTypeTable[] = {{"QLD", FT_QLD}, {"PR", FT_PR}, {"DLEASE", FT_DLEASE}};

// N is deduced from the array, so a keyword added to a table is found without a count to update. A
// null keyword gives otherwise.
template <size_t N>
int lookUp(const Keyword (&table)[N], const char* keyword, int otherwise) {
  if (keyword != nullptr)
    for (const Keyword& k : table)
      if (strcmp(k.text, keyword) == 0) return k.value;
  return otherwise;
}

}  // namespace

DiskDriverType driverType2val(const char* keyword) {
  return static_cast<DiskDriverType>(lookUp(driverTable, keyword, DT_UNKNOWN));
}

FT ftType2val(const char* keyword) { return static_cast<FT>(lookUp(FTTypeTable, keyword, FT_DLEASE)); }

// Because it is noexcept, a null from sharedAlloc makes the new expression yield null without
// running the constructor.
void* Disk::operator new(size_t n) noexcept {
  return sharedAlloc(static_cast<int>(n), mdLong, muGeneral);
}

void Disk::operator delete(void* p) {
  if (p != nullptr) sharedFree(p, muGeneral);
}

Disk::Disk(const char* name, const char* driverType, int sectorSizeArg, DiskFileSystem*,
           int indexInSG, int ioParallelism, Errno* errP, FT ft)
    : nameP(nullptr), diskSize(DiskSizeUnlimited), fd(-1), firstSGDescSector(0),
      nSGDescSectors(0), firstPaxosSector(4090), nPaxosSectors(8), ftType(ft), sgP(nullptr),
      indexInStripeGroup(indexInSG), devId(DevIdClosed), uid(), online(0), notFormatted(0),
      devOpenErr(E_OK), schedP(nullptr), sectorSize(sectorSizeArg), totalSectors(0),
      maxRequestSectors(-1), trackBoundarySectors(0), startPhysicalSector(0), devType(0),
      devSubT(0), dtype(driverType2val(driverType)), lanAttached(0), nsdClientP(nullptr),
      nsdServed(0) {
  LOGASSERT(SharedSegmentValid != 0);
  *errP = E_OK;
  nameP = sharedCopy(name);
  schedP = new DiskSched(this, ioParallelism);
  diskListAdd(this);
  // Tested last, so a disk that failed with E_NOMEM is already on the disk list and still has to
  // be deleted; the destructor copes with either pointer being null.
  if (nameP == nullptr || schedP == nullptr) *errP = E_NOMEM;
}

Disk::~Disk() {
  diskListRemove(this);
  // devClose uses schedP without a test, and locks its mutex, so the null check belongs here and
  // the scheduler is deleted only afterwards. With noWait 0 the close goes through whatever
  // quiesce returns.
  if (schedP != nullptr) devClose(0, E_OK);
  if (nameP != nullptr) sharedFree(nameP, muGeneral);
  delete schedP;
}

Errno Disk::devClose(unsigned noWait, Errno reason) {
  // With noWait, a nonzero quiesce ends the call before the fields below are touched, so the disk
  // keeps its device. Without it the result is ignored.
  if (schedP->quiesce(noWait, reason) != 0 && noWait) return E_DISK_QUIESCED;
  Errno rc = E_OK;
  ThMutexHolder h(&schedP->mutex);
  online = 0;
  // The first error is kept. A close with reason E_OK records ENODEV, so after a close devOpenErr
  // is never E_OK.
  if (devOpenErr == E_OK) devOpenErr = reason != E_OK ? reason : ENODEV;
  if (fd >= 0 && !lanAttached) {
    // The unregister takes the fd, so it must precede the close.
    if (devType != 'Z') cxiDiskUnregister(devId, fd);
    // A failed close is reported through rc, but the fields below are reset all the same and the
    // fd is not tried again.
    if (close(fd) != 0) rc = errno;
  }
  // Called before nsdClientP is cleared, so the hook still finds it in the disk; it also runs
  // under the scheduler's mutex.
  if (nsdClientP != nullptr && diskNsdHooks.close != nullptr) diskNsdHooks.close(this);
  nsdClientP = nullptr;
  lanAttached = 0;
  uid = DiskUID();
  diskSize = DiskSizeUnlimited;
  // The constructor's value again, as with the size and the fd.
  devId = DevIdClosed;
  fd = -1;
  return rc;
}

Errno Disk::invalidate(Buffer* bufP) {
  const int ss = effectiveSectorSize();
  // Each write puts one sector of the caller's bufP on the disk as it is, so the caller prepares
  // the contents. The first error ends the sequence with the later sectors unwritten.
  if (Errno rc = doIO(DiskWrite, 8, 1, bufP, nullptr, nullptr, 0, QueueLowPriority, 0, 0)) return rc;
  if (Errno rc = doIO(DiskWrite, 1, 1, bufP, nullptr, nullptr, 0, QueueLowPriority, 0, 0)) return rc;
  // This is the sector at byte 4096: sector 4 with 1024-byte sectors, sector 8 with 512. With
  // 4096-byte sectors the quotient is 1, which was just written, so nothing more is done.
  if (4096 / ss >= 2) return doIO(DiskWrite, 4096 / ss, 1, bufP, nullptr, nullptr, 0, QueueLowPriority, 0, 0);
  return E_OK;
}

const char* Disk::getRawDevNameP(char* buf, int len) const {
  if (len > 0) buf[0] = '\0';
  return buf;
}

void Disk::setIOParallelism(int n) {
  if (schedP != nullptr) schedP->setIOParallelism(n);
}

void Disk::redriveOnLease() {
  if (schedP != nullptr) schedP->redriveOnLease();
}

void Disk::resetIOifQuiescing() {
  if (schedP != nullptr) schedP->resetIOifQuiescing();
}

Errno getDiskInfo(uint64_t dev, int64_t* totalSectors, int32_t* maxRequestSectors,
                  int32_t* trackBoundarySectors, int64_t* startPhysicalSector, char* devType,
                  char* devSubT, int32_t* sectorSize) {
  *maxRequestSectors = -1;
  *trackBoundarySectors = 0;
  *startPhysicalSector = 0;
  *devType = 'x';
  *devSubT = 'y';
  cxiDiskInfo_t info{};
  // On failure the presets above are already stored, but *totalSectors and *sectorSize keep what
  // the caller had in them.
  if (int rc = kxGetDiskInfo(&dev, &info)) return rc;
  *totalSectors = static_cast<int64_t>(info.totalSectors);
  *sectorSize = static_cast<int32_t>(info.sectorSize);
  return E_OK;
}
