// Moving log replicas: off a disk that failed under the log's own I/O, or,
// on the file-system manager's request, off disks that are going, that no
// longer hold metadata, or that share a disk or failure group with another
// replica. A replica moves into a spare log file that the manager hands
// out: the log is copied into it, the manager records the new replica, and
// only then does this node's replica set change. Without a spare, a replica
// is dropped while enough remain.
//
// The log's mutex is held throughout, across the copy and the manager's
// requests, with an in-progress flag (the migration's, a tail update's or
// the write-behind's) keeping other log I/O out; the file system's
// descMutex is taken below it only to look at the replicas' disks.

#include <cstring>
#include <memory>

#include "classes/basic/EnumNames.h"
#include "classes/basic/Bitmap.h"
#include "classes/basic/LogAssert.h"
#include "disk/Buffer.h"
#include "disk/Disk.h"
#include "log/LogFile.h"
#include "stripe/StripeGroup.h"

namespace {

// Rounds of one migration: a manager that keeps handing out spares that
// fail cannot hold the log's mutex without end.
constexpr int MaxMigrateRounds = 16;

const SGDiskData* diskOf(const StripeGroup* sg, const DiskAddr96& da) {
  const int i = StripeGroup::diskIndexOf(da);
  return sg->validDiskIndex(i) ? sg->sgDesc.diskDataPP[i] : nullptr;
}

int32_t availabilityOf(const SGDiskData* d) {
  return __atomic_load_n(&d->availability, __ATOMIC_RELAXED);
}

// Bad only because it holds no metadata: relaxed mode accepts it.
bool relaxable(const SGDiskData* d) {
  return d != nullptr && diskIsInUse(d->status) && availabilityOf(d) != AvailUnavailable;
}

bool spareDiskFailure(Errno rc) {
  return rc == E_DISK_DOWN || rc == E_DISK_STOPPED || rc == E_NODEV || rc == E_IO;
}

}  // namespace

bool LogFile::replicaGood(int r, bool relaxed) const {
  const SGDiskData* d = diskOf(sgP, inodeAddr.addrs[r]);
  if (d == nullptr || !diskIsInUse(d->status)) return false;
  if (!relaxed && !d->holdsMetadata) return false;
  return availabilityOf(d) != AvailUnavailable;
}

// A replica on the disk of an earlier one, or in the failure group of an
// earlier one; -1 for none. *sameDisk tells which.
int LogFile::findDuplicate(bool* sameDisk, Errno* err) const {
  *err = E_OK;
  *sameDisk = false;
  const StripeGroupDesc& d = sgP->sgDesc;
  for (int j = 1; j < nReplicas; j++)
    for (int i = 0; i < j; i++)
      if (StripeGroup::diskIndexOf(inodeAddr.addrs[i]) == StripeGroup::diskIndexOf(inodeAddr.addrs[j])) {
        *sameDisk = true;
        return j;
      }
  const int n = d.nDiskDataItems;
  if (n <= 0) return -1;
  Bitmap collected(n, ZeroBit);
  if (collected.bitsP == nullptr) {
    *err = E_NOMEM;
    return -1;
  }
  for (int r = 0; r < nReplicas; r++) {
    const int idx = StripeGroup::diskIndexOf(inodeAddr.addrs[r]);
    const SGDiskData* rec = diskOf(sgP, inodeAddr.addrs[r]);
    if (rec == nullptr || !diskIsInUse(rec->status) || rec->fgIndex < 0 ||
        rec->fgIndex >= SGDescMaxDisks || d.failureGroupBitmapP[rec->fgIndex] == nullptr)
      return -1;
    if (collected.testBit(idx)) return r;
    Bitmap::OR(&collected, d.failureGroupBitmapP[rec->fgIndex], &collected);
  }
  return -1;
}

Errno LogFile::migrate() {
  ThMutexHolder h(&mutex);
  LOGASSERT(state == lfOpenForAppend);
  beginMigrateM();
  const Errno rc = migrateRounds(false, errSetTail);
  endMigrateM();
  return rc;
}

Errno LogFile::migrateLockHeld(ErrorDetectedWhere where) {
  LOGASSERT((state == lfOpenForAppend && replicaIOHeld()) || state == lfInTransition);
  if (where < errPrepareForIO || where > errSetTail)
    logAssertFailed(2, __FILE__, __LINE__, 0, 0, 0, nullptr,
                    "bad 'where' parameter in LogFile::migrateLockHeld");
  if (state != lfOpenForAppend) return migrateRounds(true, where);
  // A buffer write and a tail update run at once, each with the log's
  // mutex released for its I/O: neither may meet a replica set that the
  // other's migration changes.
  beginIOMigrateM(where == errWritebehind ? &writebehindLogIOInProgress : &setTailInProgress);
  const Errno rc = migrateRounds(true, where);
  endMigrateM();
  return rc;
}

// The rounds of both forms: lockHeld moves bad replicas only, with the
// update of the kind `where` calls for; migrate also resolves duplicates
// and adds a missing replica, always copying.
Errno LogFile::migrateRounds(bool lockHeld, ErrorDetectedWhere where) {
  const UpdateWhat what = !lockHeld                 ? copyAndUpdateAll
                          : where == errPrepareForIO ? updateInodeAddrOnly
                          : where == errReadDescriptor ? updateAllAddrs
                                                       : copyAndUpdateAll;
  const int allowCreate = lockHeld && where <= errWriteDescriptor && !sgP->sgMgrData.isMgr();
  const int defaultReplicas = sgP->sgDesc.defaultMetadataReplicas;
  bool relaxed = false;
  Errno rc = E_OK;
  for (int round = 0; round < MaxMigrateRounds; round++) {
    int bad = -1;
    for (int r = 0; r < nReplicas && bad < 0; r++)
      if (!replicaGood(r, relaxed)) bad = r;
    int from = bad;
    bool sameDisk = false, missing = false;
    if (bad < 0) {
      if (lockHeld) return rc;
      Errno err;
      {
        ThMutexHolder d(&sgP->descMutex);
        from = findDuplicate(&sameDisk, &err);
      }
      if (err != E_OK) return err;
      if (from < 0) {
        if (nReplicas >= defaultReplicas || nReplicas >= MAX_REPLICAS) return E_OK;
        missing = true;
      }
    }
    const DiskAddr96 oldAddr = missing ? realInvDiskAddr96 : inodeAddr.addrs[from];
    if (!lockHeld && !missing && nReplicas > defaultReplicas && nReplicas > 2) {
      rc = removeReplica(from, what);
    } else {
      DiskAddr96 spare = realInvDiskAddr96;
      const int widen = lockHeld ? 1 : (bad >= 0 || sameDisk);
      const int widenMore = lockHeld ? 1 : (bad >= 0);
      const Errno g = sgP->SGGetSpareLogFile(allowCreate, widen, widenMore, oldAddr, &spare);
      if (g == E_OK && !spare.isNull()) {
        rc = migrateReplica(oldAddr, spare, what);
        if (rc != E_OK) sgP->SGReleaseSpareLogFile(spare);
      } else if (g == E_OK) {
        // No spare: the replica is dropped, a missing one stays missing.
        if (missing) return E_OK;
        rc = removeReplica(from, what);
      } else {
        LOGASSERT(g != E_CONFIGCHANGE);
        if (bad < 0) return E_OK;  // a duplicate or missing replica is tolerated
        if (nReplicas > 2) {
          rc = removeReplica(bad, what);
        } else if (!relaxed && relaxable(diskOf(sgP, oldAddr))) {
          relaxed = true;
          continue;
        } else {
          return g;
        }
      }
    }
    if (lockHeld && rc != E_OK && rc != E_LOG_RECOVERY2) return rc;
    if (rc != E_OK && rc != E_CONFIGCHANGE && rc != E_LOG_RECOVERY2) return rc;
  }
  return rc != E_OK ? rc : E_CONFIGCHANGE;
}

Errno LogFile::handleIOError(int replica, Errno error, ErrorDetectedWhere where) {
  if (sgP->isPanicked()) return E_PANIC;
  int idx = StripeGroup::diskIndexOf(inodeAddr.addrs[replica]);
  const SGDiskData* d = diskOf(sgP, inodeAddr.addrs[replica]);
  if (d != nullptr && availabilityOf(d) != AvailUnavailable) {
    Errno e = error;
    if (sgP->SGDiskFailed(1, &idx, &e) != E_OK) {
      sgP->SGPanic("log/migratelog", __LINE__, E_TOO_MANY_UNAVAIL, error, PanicMsgNone);
      return E_PANIC;
    }
    error = E_DISK_DOWN;
  }
  if (error == E_DISK_DOWN || error == E_DISK_STOPPED)
    return migrateLockHeld(where) == E_OK ? E_OK : E_DISK_DOWN;
  return error;
}

Errno LogFile::reportSpareFailed(const DiskAddr96& spare) {
  int idx = StripeGroup::diskIndexOf(spare);
  const SGDiskData* d = diskOf(sgP, spare);
  if (d != nullptr && availabilityOf(d) != AvailUnavailable) {
    Errno e = E_DISK_DOWN;
    if (sgP->SGDiskFailed(1, &idx, &e) != E_OK) {
      sgP->SGPanic("log/migratelog", __LINE__, E_TOO_MANY_UNAVAIL, E_DISK_DOWN, PanicMsgNone);
      return E_PANIC;
    }
  }
  return E_LOG_RECOVERY2;
}

// The log into the spare: the descriptor sectors when the spare's are
// older, both slots, every extent's sectors at the end of the spare's
// blocks, then the descriptor in force on both of its copies.
Errno LogFile::copyLogToSpare(const DiskAddr96& spare, const LogReplicaPlaces& p,
                              const char* image) {
  const StripeGroupDesc& d = sgP->sgDesc;
  Buffer* buf = migBufferP;
  const int chunk = buf->getDataLen() / sectorSize;
  auto toSpare = [&](const DiskAddr96& at, int n) {
    const Errno rc = sgP->writeDA(at, n, buf, 0);
    return rc == E_OK ? E_OK : spareDiskFailure(rc) ? reportSpareFailed(spare) : rc;
  };
  Errno rc = sgP->readDA(p.lfd0, 1, buf, 0);
  if (rc != E_OK) return spareDiskFailure(rc) ? reportSpareFailed(spare) : rc;
  if (reinterpret_cast<const LogFileDescriptor*>(buf->getDataP())->getTailLsn() < desc.getTailLsn()) {
    if ((rc = sgP->readRepDA(lfd0Addr, 2, buf, 0, nullptr, nullptr)) != E_OK) return rc;
    if ((rc = toSpare(p.lfd0, 2)) != E_OK) return rc;
  }
  if ((rc = sgP->readRepDA(partial0Addr, 1, buf, 0, nullptr, nullptr)) != E_OK) return rc;
  if ((rc = toSpare(p.slot0, 1)) != E_OK) return rc;
  if ((rc = sgP->readRepDA(partial1Addr, 1, buf, 0, nullptr, nullptr)) != E_OK) return rc;
  if ((rc = toSpare(p.slot1, 1)) != E_OK) return rc;
  const int perBlock = spb();
  for (int e = 0; e < nExtents; e++) {
    const int n = extentP[e].nSectors;
    if (n == 0) continue;
    const DiskAddr96 start =
        logAddrPlus(logReplicaBlock(image, e, d.diskAddrSize).addrs[0], perBlock - n);
    for (int off = 0; off < n; off += chunk) {
      const int k = n - off < chunk ? n - off : chunk;
      if ((rc = sgP->readRepDA(logAddrPlus(extentP[e].addr, off), k, buf, 0, nullptr, nullptr)) != E_OK)
        return rc;
      if ((rc = toSpare(logAddrPlus(start, off), k)) != E_OK) return rc;
    }
  }
  for (int c = 0; c < 2; c++) {
    writeLogDescSector(desc, lfdBufferP->getDataP(), sectorSize);
    rc = sgP->writeDA(logAddrPlus(p.lfd0, c), 1, lfdBufferP, 0);
    if (rc != E_OK) return spareDiskFailure(rc) ? reportSpareFailed(spare) : rc;
  }
  return E_OK;
}

Errno LogFile::migrateReplica(DiskAddr96 oldAddr, DiskAddr96 newAddr, UpdateWhat what) {
  LOGASSERT((state == lfOpenForAppend && replicaIOHeld()) || state == lfInTransition);
  int i = -1;
  if (!oldAddr.isNull()) {
    ThMutexHolder h(&sgP->descMutex);
    i = replicaAt(oldAddr);
    if (i < 0) return E_CONFIGCHANGE;
  } else if (inodeAddr.nReplicas >= MAX_REPLICAS) {
    return E_CONFIGCHANGE;
  }
  const StripeGroupDesc& d = sgP->sgDesc;
  std::unique_ptr<char[]> image;
  LogReplicaPlaces places{};
  int64_t nb = 0;
  if (what != updateInodeAddrOnly) {
    Errno rc = sgP->readDA(newAddr, hdrSectors(), migBufferP, 0);
    if (rc != E_OK) return spareDiskFailure(rc) ? reportSpareFailed(newAddr) : rc;
    image.reset(new (std::nothrow) char[size_t(d.inodeSize)]);
    if (!image) return E_NOMEM;
    memcpy(image.get(), migBufferP->getDataP(), size_t(d.inodeSize));
    if (!checkReplicaInode(image.get(), newAddr, &nb) || nb < nExtents ||
        !calcLogFileDiskAddrs(image.get(), &places.lfd0, &places.slot0, &places.slot1))
      return E_INVAL;
    // A single replica's last forced sector may stand in a slot only,
    // which a log of two never reads: it goes to its place before the copy,
    // so that both replicas hold it once the manager records the second.
    if (what == copyAndUpdateAll && i < 0 && nReplicas == 1) {
      Buffer* const bufs[2] = {migBufferP, lfdBufferP};
      if ((rc = repairFromSlots(desc.getTailLsn() / sectorSize, bufs)) != E_OK) return rc;
    }
    if (what == copyAndUpdateAll)
      if ((rc = copyLogToSpare(newAddr, places, image.get())) != E_OK) return rc;
  }
  // Nothing fails after the manager recorded the replica: a failed
  // migration gives its spare back.
  if (Errno rc = sgP->SGChangeLogGroup(oldAddr, newAddr)) return rc;

  if (i >= 0)
    inodeAddr.replace(i, newAddr);
  else
    inodeAddr.append(newAddr);
  if (what != updateInodeAddrOnly)
    placeReplica(i, places, image.get(), d.diskAddrSize, nb, spb(), hdrSectors());
  nReplicas = inodeAddr.nReplicas;
  // Readers of several replicas read descriptor copy 0 only.
  if (nReplicas > 1) whichDesc = 0;
  return E_OK;
}

Errno LogFile::removeReplica(int replica, UpdateWhat what) {
  // The last replica stays: without one the log could not be written.
  if (nReplicas <= 1) return E_TOO_MANY_UNAVAIL;
  if (Errno rc = sgP->SGChangeLogGroup(inodeAddr.addrs[replica], realInvDiskAddr96)) return rc;
  dropReplica(replica, what != updateInodeAddrOnly);
  return E_OK;
}
