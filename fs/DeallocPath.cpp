// Freeing a block's replicas at once or through the dealloc queues. Lock
// order at the top of fs/SGAllocMapRegions.h.

#include "fs/DeallocPath.h"

// Walks an address's replicas and, for each on a usable disk, locks the region and either frees
// the subblocks there or pushes them on the region's queue. The alloc flag is held across the
// walk, the region lock is taken inside it and the dealloc mutex inside that. Unless the caller
// asked only to queue, dealloc then checks cursor access, copies the list's counts into the queue
// state and decides on a helper or a flush of its own. With a null state, q refers to the path's
// own counts.
DeallocPath::DeallocPath(SGAllocMapRegions* r, DeallocRegionList* l, DeallocCalls* c,
                         DeallocQueueState* state)
    : regions(r), list(l), calls(c), q(state != nullptr ? *state : own) {}

Errno DeallocPath::dealloc(const fsDiskAddr& addr, long long lsn, int flags) {
  const bool queueOnly = (flags & DeallocQueueOnly) != 0;
  calls->acquireAllocFlag(queueOnly ? 2 : 0);
  regions->statsMutex.acquire();
  stats.calls++;
  stats.replicas += addr.nReplicas;
  stats.subblocks += int64_t(addr.nReplicas) * addr.nSubblocks;
  if (++stats.thds > stats.thdsMax) stats.thdsMax = stats.thds;
  regions->statsMutex.release();

  const AllocDiskTable& dt = regions->calls->disks();
  const uint32_t me = regions->calls->localNode();
  Errno result = E_OK;
  uint32_t fgMask = 0;
  for (int i = 0; i < addr.nReplicas; i++) {
    // A broken address frees nothing: its disk number is not valid.
    const DiskAddr96 a = addr.broken ? realBrknDiskAddr96 : addr.addrs[i];
    const int disk = a.getDiskNum() - 1;
    if (disk < 0 || disk >= dt.nDisks()) {
      result = E_INVAL;
      continue;
    }
    const AllocDiskInfo d = dt.disk(disk);
    if (d.status == AllocDiskNotInUse || d.status == AllocDiskBeingFormatted ||
        d.status == AllocDiskBeingAdded) {
      calls->logFreeOnUnusedDisk(a);
      continue;
    }
    if (d.status == AllocDiskBeingDeleted || d.status == AllocDiskBeingDeletedP ||
        d.status == AllocDiskRefsBeingRemoved)
      continue;
    if (allocDiskEligible(d)) fgMask |= allocFGBit(d.failureGroup);
    uint32_t regNo = 0, subblock = 0;
    calls->sectorToRegion(disk, int64_t(a.getSector()), &regNo, &subblock);
    AllocRegion* r = nullptr;
    // On success the region stays locked until unlockRegion on either path below; a failure leaves
    // the loop with nothing to unlock.
    result = regions->initRegion(regNo, regions->mgrChangeCount, accLocalDealloc, nullptr, nullptr, &r);
    if (result != E_OK) break;
    const deallocFuncshipElement e{uint32_t(disk), uint32_t(addr.nSubblocks), subblock};
    if (lsn == 0 && !queueOnly && r->ownedBy(me)) {
      result = calls->regionDealloc(r, &e, 1);
      regions->unlockRegion(r);
      regions->statsMutex.acquire();
      if (result == E_OK) {
        stats.immed++;
        stats.immedSubblocks += addr.nSubblocks;
      } else {
        stats.lost++;
        stats.lostSubblocks += addr.nSubblocks;
      }
      regions->statsMutex.release();
      if (result != E_OK) break;
      continue;
    }
    long long queuedLsn = lsn;
    // An lsn of -1 takes the log's last lsn at this moment; without a log it is queued as -1.
    if (queuedLsn == -1 && calls->hasLog()) queuedLsn = calls->lastLsn();
    regions->deallocMutex.acquire();
    // With highSeq 100 and 8 subblocks, the element gets number 101, a flushedSeqNum of 0 becomes
    // 100 and highSeq moves to 108, so the next element starts at 109.
    result = calls->queueOf(r)->pushQueueElem(e, q.highSeq + 1, queuedLsn);
    if (result == E_OK) {
      stats.queued++;
      stats.queuedSubblocks += addr.nSubblocks;
      if (r->flushedSeqNum == 0) r->flushedSeqNum = q.highSeq;
      q.qSub += addr.nSubblocks;
      q.highSeq += addr.nSubblocks;
      // The flag keeps a region from entering the list twice, so it must change together with the
      // list under the dealloc mutex.
      if ((r->flags2.load() & Rg2OnDealloc) == 0) {
        list->enqueue(r);
        r->flags2 |= Rg2OnDealloc;
      }
    } else {
      stats.lost++;
      stats.lostSubblocks += addr.nSubblocks;
    }
    regions->deallocMutex.release();
    regions->unlockRegion(r);
    if (result != E_OK) break;
  }

  if (!queueOnly) {
    regions->lockMain();
    if (calls->cursorsHoldAccess()) calls->checkCursorAccess(fgMask);
    regions->unlockMain();
  }
  bool conscript = false;
  if (!queueOnly) {
    regions->deallocMutex.acquire();
    q.nRegions = list->nRegions;
    q.nRemote = list->nRemote;
    q.nUnknown = list->nUnknown;
    if (deallocStartHelper(q)) {
      calls->startHelper();
      stats.helpersStarted++;
    }
    // Decided under the mutex but acted on only after the alloc flag is released, so the flush
    // starts with neither held.
    conscript = deallocConscript(q);
    regions->deallocMutex.release();
  }
  calls->releaseAllocFlag();
  if (conscript) {
    stats.conscripted++;
    calls->flushDeallocQueue(DeallocConscriptFlags);
  }
  regions->statsMutex.acquire();
  if (result != E_OK) stats.errors++;
  stats.thds--;
  regions->statsMutex.release();
  return result;
}
