// The allocation entry points of a block allocation map. Lock order at the
// top of fs/SGAllocMapRegions.h.

#include "fs/AllocEntry.h"

// Wraps local allocation for callers on this node and for requests from others. Both kinds follow
// one path: take the alloc flag shared, check the disk, alternate between local allocation and
// shipping until one gives a final answer, then release cursor and flag and count the outcome. The
// cursor opened by the first round is passed to the next ones, and the counters change under the
// regions' statsMutex.
AllocEntry::AllocEntry(AllocLocal* l, AllocEntryCalls* c) : local(l), calls(c) {}

Errno AllocEntry::checkDisk(int disk) const {
  const AllocDiskTable& dt = local->regions->calls->disks();
  if (disk < 0 || disk >= dt.nDisks()) return E_NXIO;
  return allocDiskEligible(dt.disk(disk)) ? E_OK : E_CONFIGCHANGE;
}

// Success adds to none of the three counters. A remote request that ends in E_ALLOC_SHIP is
// counted among the errors.
void AllocEntry::countOutcome(AllocEntryStats::Counts& c, Errno rc) {
  SGAllocMapRegions* r = local->regions;
  r->statsMutex.acquire();
  if (rc == E_NOSPC)
    c.noSpace++;
  else if (rc == E_ALLOC_TOO_HARD)
    c.tooHard++;
  else if (rc != E_OK)
    c.errors++;
  r->statsMutex.release();
}

Errno AllocEntry::allocReplica(const fsDiskAddr& prev, int disk, int nSubblocks, unsigned isData,
                               DiskAddr96* out, long long* lsn) {
  return replicaAs(true, prev, disk, nSubblocks, isData, out, lsn);
}

Errno AllocEntry::allocRestricted(int disk, int nSubblocks, unsigned, DiskAddr96* out, long long* lsn) {
  return restrictedAs(true, disk, nSubblocks, out, lsn);
}

// Passes ship as false, so E_ALLOC_SHIP goes back to the requesting node instead of leading to
// another hop.
Errno AllocEntry::allocForRemote(bool replica, const fsDiskAddr& prev, int disk, int nSubblocks,
                                 unsigned isData, DiskAddr96* out, long long* lsn) {
  return replica ? replicaAs(false, prev, disk, nSubblocks, isData, out, lsn)
                 : restrictedAs(false, disk, nSubblocks, out, lsn);
}

Errno AllocEntry::replicaAs(bool ship, const fsDiskAddr& prev, int disk, int nSubblocks, unsigned isData,
                            DiskAddr96* out, long long* lsn) {
  *out = realInvDiskAddr96;
  SGAllocMapRegions* r = local->regions;
  calls->acquireAllocFlagShared();
  r->statsMutex.acquire();
  stats.replica.calls++;
  stats.replica.subblocks += nSubblocks;
  if (++stats.thds > stats.thdsMax) stats.thdsMax = stats.thds;
  r->statsMutex.release();
  // -1 means any disk, so there is nothing to check yet.
  Errno rc = disk == -1 ? E_OK : checkDisk(disk);
  AllocCursor* c = nullptr;
  while (rc == E_OK) {
    // c stays open from round to round, so a region that shipping obtained is looked for under the
    // same cursor.
    rc = local->allocLocalReplica(accLocalAlloc, prev, disk, nSubblocks, isData, out, lsn, &c);
    if (rc != E_ALLOC_SHIP || !ship) break;
    rc = calls->allocShip(c, prev, true, disk, nSubblocks, isData, out, lsn);
    // Any answer but E_AGAIN is final, success on the other node included.
    if (rc != E_AGAIN) break;
    rc = E_OK;
  }
  // Gives back the one use local allocation took. The manager need not be told (0), and
  // closeCursor takes the mutex itself (0).
  if (c != nullptr) local->cursors->closeCursor(c, 1, 0, 0);
  calls->releaseAllocFlag();
  countOutcome(stats.replica, rc);
  r->statsMutex.acquire();
  stats.thds--;
  r->statsMutex.release();
  return rc;
}

Errno AllocEntry::restrictedAs(bool ship, int disk, int nSubblocks, DiskAddr96* out, long long* lsn) {
  *out = realInvDiskAddr96;
  SGAllocMapRegions* r = local->regions;
  calls->acquireAllocFlagShared();
  r->statsMutex.acquire();
  stats.restricted.calls++;
  stats.restricted.subblocks += nSubblocks;
  if (++stats.restrictedThds > stats.restrictedThdsMax) stats.restrictedThdsMax = stats.restrictedThds;
  r->statsMutex.release();
  Errno rc = checkDisk(disk);
  unsigned isData = 0;
  if (rc == E_OK) {
    // The kind follows the disk.
    const AllocDiskInfo d = r->calls->disks().disk(disk);
    // A disk usable for both kinds counts as data; one usable for neither is refused before any
    // region is touched.
    if (allocDiskDataUsable(d))
      isData = 1;
    else if (!allocDiskMetaUsable(d))
      rc = E_CONFIGCHANGE;
  }
  AllocCursor* c = nullptr;
  // A restricted request has no existing replicas to avoid, so shipping gets an empty address.
  const fsDiskAddr none;
  while (rc == E_OK) {
    rc = local->allocLocalRestricted(accLocalAlloc, disk, nSubblocks, isData, out, lsn, &c);
    if (rc != E_ALLOC_SHIP || !ship) break;
    rc = calls->allocShip(c, none, false, disk, nSubblocks, isData, out, lsn);
    if (rc != E_AGAIN) break;
    rc = E_OK;
  }
  if (c != nullptr) local->cursors->closeCursor(c, 1, 0, 0);
  calls->releaseAllocFlag();
  countOutcome(stats.restricted, rc);
  r->statsMutex.acquire();
  stats.restrictedThds--;
  r->statsMutex.release();
  return rc;
}
