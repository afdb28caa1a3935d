// Writing the file-system descriptor to its replicas: one disk's area, the
// quorum write that stops once the written replicas carry a write quorum in
// both assignments, the propagation that ends a migration by writing every
// disk (marking down what fails, when enough replicas stay), and the repair
// of recovering disks. All of it passes through the one descriptor buffer
// under DescIoMutex.

#include <cstring>
#include <memory>
#include <new>
#include <set>

#include "classes/basic/LogAssert.h"
#include "classes/basic/Trace.h"
#include "disk/Buffer.h"
#include "disk/Disk.h"
#include "stripe/StripeGroup.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/threads/MultiThreadWork.h"

namespace {

constexpr ThreadName ThNamePropagateSGDesc = 58;  // "Propagate sgDesc worker"
constexpr ThreadName ThNameWriteSGDesc = 246;     // "Write sgDesc worker"
constexpr int DescWriteThreads = 8;

constexpr uint32_t TRC_DESC_WRITE = 0x312A0004u;  // configVersion, flags, result

// "panicondiskfail" values.
enum : int { PanicOnDiskFailOff = 0, PanicOnDiskFailOn = 1, PanicOnDiskFailMeta = 2 };

bool weighted(const SGDiskData* r) {
  return r != nullptr && (r->quorumWeight[0] > 0 || r->quorumWeight[1] > 0);
}

bool reachesQuorum(const int* written, const int16_t* writeQ) {
  return written[0] >= writeQ[0] && written[1] >= writeQ[1];
}

// Encodes desc into the descriptor buffer; *lenP gets the encoded length.
// 7 when it does not fit. Caller holds DescIoMutex.
Errno encodeToBuffer(StripeGroupDesc* desc, int* lenP) {
  Buffer* b = StripeGroupDesc::DescIoBufferP;
  const int s = desc->sectorSize > 0 ? desc->sectorSize : 512;
  const int len = desc->calcSize(0);
  const int64_t n = (int64_t(len) + s - 1) / s;
  if (n * s > b->getDataLen()) return E_2BIG;
  *lenP = len;
  return desc->writeToBuf(b->getDataP(), len, int(n * s), 0);
}

class WriteSGDescWork : public MultiThreadWork {
 public:
  WriteSGDescWork(StripeGroup* sg, StripeGroupDesc* d, int len)
      : MultiThreadWork(sg, -1), desc(d), length(len) {}
  Errno doOneStep(int slot) override {
    Disk* disk = sgP->disk(slot);
    if (disk == nullptr || sgP->isDiskExcluded(disk->nameP)) return E_OK;
    return desc->writeToOneDisk(disk, StripeGroupDesc::DescIoBufferP, length);
  }

 private:
  StripeGroupDesc* desc;
  int length;
};

class PropagateSGDescWork : public MultiThreadWork {
 public:
  PropagateSGDescWork(StripeGroup* sg, StripeGroupDesc* d, int len, Errno* errs)
      : MultiThreadWork(sg, -1), desc(d), length(len), errors(errs) {}
  // Writes a disk that holds no weight and is not marked down; never fails,
  // the outcome stays in the slot's entry.
  Errno doOneStep(int slot) override {
    errors[slot] = E_OK;
    const SGDiskData* r = desc->diskDataPP[slot];
    if (r == nullptr || r->status == DiskNotInUse || weighted(r) ||
        r->availability == AvailUnavailable)
      return E_OK;
    Disk* disk = sgP->disk(slot);
    errors[slot] = disk == nullptr || !StripeGroup::diskIsOnline(disk)
                       ? E_CANCELED
                       : desc->writeToOneDisk(disk, StripeGroupDesc::DescIoBufferP, length);
    return E_OK;
  }

 private:
  StripeGroupDesc* desc;
  int length;
  Errno* errors;
};

}  // namespace

Errno StripeGroupDesc::writeToOneDisk(Disk* d, Buffer* buf, int length) {
  if (!StripeGroup::diskIsOnline(d)) return E_DISK_STOPPED;
  if (d->notFormatted) return E_NOT_FORMATTED;
  const int s = d->effectiveSectorSize();
  const int64_t n = (int64_t(length) + s - 1) / s;
  const int slot = d->indexInStripeGroup;
  const SGDiskData* r = slot >= 0 && slot < nDiskDataItems ? diskDataPP[slot] : nullptr;
  if (n > d->nSGDescSectors) return E_NOSPC;
  const int64_t first = d->firstSGDescSector;
  if (r != nullptr && first <= r->inode0Sector && r->inode0Sector <= first + n)
    return E_NOSPC;
  // Sector 1 holds the label: an area at sector 0 comes from a damaged one.
  if (first <= 0) return E_WRITE_SECTOR0;
  return d->doIO(DiskWrite, first, int(n), buf, nullptr, nullptr, 0, QueueErrorRecovery, 0, 0);
}

Errno StripeGroupDesc::writeSome(StripeGroup* sg, int flags) {
  const int nSlots = nDiskDataItems;
  // Entry 0 the pseudo-disk, then one per slot; -1 for not tried.
  std::unique_ptr<Errno[]> errs(new (std::nothrow) Errno[size_t(nSlots) + 1]);
  if (errs == nullptr) return E_NOMEM;
  errs[0] = E_DISK_STOPPED;
  for (int i = 0; i < nSlots; i++) errs[i + 1] = -1;

  ThMutexHolder h(&DescIoMutex);
  int len = 0;
  if (Errno rc = encodeToBuffer(this, &len)) return rc;

  if (flags & SGDescWriteEveryDisk) {
    WriteSGDescWork work(sg, this, len);
    work.init(0, nSlots, 0);
    return work.doit(DescWriteThreads, ThNameWriteSGDesc);
  }

  int written[2] = {0, 0}, tried[2] = {0, 0}, excluded[2] = {0, 0};
  const bool writeAll = cfgValues.writeAllDescReplicas != 0;
  for (int pass = 0; pass < 2; pass++) {
    for (int i = 0; i < nSlots; i++) {
      if (reachesQuorum(written, writeQuorum) && (!(flags & SGDescWriteAllWeighted) || pass == 1) &&
          !writeAll)
        goto counted;
      const SGDiskData* r = diskDataPP[i];
      Disk* disk = sg->disk(i);
      if (disk == nullptr || !weighted(r) || errs[i + 1] != -1) continue;
      if (pass == 0 && r->availability == AvailUnavailable) continue;
      if (sg->isDiskExcluded(disk->nameP)) {
        excluded[0] += r->quorumWeight[0];
        excluded[1] += r->quorumWeight[1];
        errs[i + 1] = E_OK;
        continue;
      }
      tried[0] += r->quorumWeight[0];
      tried[1] += r->quorumWeight[1];
      Errno rc;
      if (StripeGroup::diskIsOnline(disk)) {
        rc = writeToOneDisk(disk, DescIoBufferP, len);
      } else {
        rc = disk->devOpen(sg, DevOpenFormatted, DescIoBufferP);
        // The open used the buffer as scratch.
        const Errno e = encodeToBuffer(this, &len);
        LOGASSERT(e == E_OK);
        if (rc == E_OK) {
          rc = writeToOneDisk(disk, DescIoBufferP, len);
          disk->devClose(0, rc);
        }
      }
      errs[i + 1] = rc;
      if (rc == E_OK) {
        written[0] += r->quorumWeight[0];
        written[1] += r->quorumWeight[1];
      }
    }
  }
counted:
  if (written[0] > 0 && written[1] > 0 && written[0] >= tried[0] && written[1] >= tried[1])
    for (int c = 0; c < 2; c++) written[c] += excluded[c];
  if (reachesQuorum(written, writeQuorum)) return E_OK;
  // The first real failure; a replica written counts for none.
  for (int i = 0; i <= nSlots; i++) {
    const Errno e = errs[i];
    if (e != -1 && e != E_OK && e != E_IO && e != E_DISK_STOPPED && e != E_DISK_DOWN) return e;
  }
  return E_TOO_MANY_UNAVAIL;
}

Errno StripeGroupDesc::writeSGDesc(StripeGroup* sg, int flags) {
  LOGASSERT(!sg->isBeingFormatted());
  if (sg->isPanicked()) return E_PANIC;
  LOGASSERT(configVersion <= configVersionOnDisk + 1);
  if (!(flags & SGDescWriteKeepPending)) {
    bool changed = false;
    auto commit = [&changed](int16_t* e) {
      if (e[0] != e[1]) changed = true;
      e[0] = e[1];
    };
    commit(readQuorum);
    commit(writeQuorum);
    commit(catQuorumWeight);
    for (int i = 0; i < nDiskDataItems; i++)
      if (diskDataPP[i] != nullptr) commit(diskDataPP[i]->quorumWeight);
    if (changed) {
      LOGASSERT(configVersion != configVersionOnDisk);
      diskDataVersion++;
    }
  }
  // A setting local to this node is not written.
  sg->swapLocalDiskSettingsM();
  const Errno rc = writeSome(sg, flags);
  sg->swapLocalDiskSettingsM();
  TRACE(TRC_FS, 2, TRC_DESC_WRITE, configVersion, uint32_t(flags), uint32_t(rc));
  if (rc == E_OK) configVersionOnDisk = configVersion;
  return rc;
}

Errno StripeGroupDesc::propagateSGDesc(StripeGroup* sg) {
  if (!descMigratePending) return E_OK;
  configVersion++;
  if (Errno rc = writeSGDesc(sg, SGDescWriteAllWeighted)) return rc;

  const int nSlots = nDiskDataItems;
  std::unique_ptr<Errno[]> errs(new (std::nothrow) Errno[size_t(nSlots > 0 ? nSlots : 1)]);
  if (errs == nullptr) return E_NOMEM;
  {
    ThMutexHolder h(&DescIoMutex);
    int len = 0;
    sg->swapLocalDiskSettingsM();
    const Errno encoded = encodeToBuffer(this, &len);
    sg->swapLocalDiskSettingsM();
    if (encoded != E_OK) return encoded;
    PropagateSGDescWork work(sg, this, len, errs.get());
    work.init(0, nSlots, 0);
    work.doit(DescWriteThreads, ThNamePropagateSGDesc);
  }

  Errno first = E_OK;
  for (int i = 0; i < nSlots && first == E_OK; i++) first = errs[i];
  if (first != E_OK) {
    // Failure groups left without this descriptor: the failed disks and
    // those already down, counting the disks whose loss matters.
    const int mode = cfgValues.unmountOnDiskFail;
    std::set<int> groups;
    for (int i = 0; i < nSlots; i++) {
      const SGDiskData* r = diskDataPP[i];
      if (r == nullptr || r->status == DiskNotInUse) continue;
      if (errs[i] == E_OK && r->availability != AvailUnavailable) continue;
      if (r->holdsMetadata || (r->holdsData && mode != PanicOnDiskFailMeta))
        groups.insert(r->fgIndex);
    }
    if (mode == PanicOnDiskFailOn) return first;
    const int limit = maxAllowedReplicas != 0 ? maxAllowedReplicas : inode0Addr.nReplicas;
    if (int(groups.size()) >= limit) return first;
    for (int i = 0; i < nSlots; i++) {
      if (errs[i] == E_OK) continue;
      SGDiskData* r = diskDataPP[i];
      if (r->availability == AvailOK) r->failureConfigVersion = int32_t(configVersion);
      r->availability = AvailUnavailable;
      if (Disk* disk = sg->disk(i); disk != nullptr && StripeGroup::diskIsOnline(disk)) disk->devClose(1, errs[i]);
    }
    diskDataVersion++;
  }
  configVersion++;
  descMigratePending = 0;
  return writeSGDesc(sg, 0);
}

Errno StripeGroupDesc::repairSGDesc(StripeGroup* sg) {
  ThMutexHolder d(&sg->descMutex);
  ThMutexHolder h(&DescIoMutex);
  int len = 0;
  if (Errno rc = encodeToBuffer(this, &len)) return rc;
  Errno first = E_OK;
  for (int i = 0; i < nDiskDataItems; i++) {
    const SGDiskData* r = diskDataPP[i];
    if (r == nullptr || r->availability != AvailRecovering) continue;
    Disk* disk = sg->disk(i);
    const Errno rc = disk == nullptr || !StripeGroup::diskIsOnline(disk)
                         ? E_CANCELED
                         : writeToOneDisk(disk, DescIoBufferP, len);
    if (first == E_OK) first = rc;
  }
  return first;
}
