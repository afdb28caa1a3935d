// The shape of the allocation-map file: every region formatted when a file
// system is built and rewritten after disks were added or deleted, each on
// 8 worker threads; the file grown for a new disk's segments; and the
// blocks a new file's records need. Also the map's dumps.

#include <cstring>
#include <mutex>

#include "classes/basic/DumpOutput.h"
#include "classes/basic/RandomInteger.h"
#include "fs/SGAllocMap.h"
#include "fs/SysFileFormat.h"
#include "inode/FileSystem.h"
#include "inode/LLOpenFile.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupCfg.h"
#include "tasking/threads/MultiThreadWork.h"

namespace {

constexpr int MapWorkers = 8;
constexpr ThreadName ThNameAllocMapFormatWorker = 251;   // "Alloc map format worker"
constexpr ThreadName ThNameAllocMapRewriteWorker = 252;  // "Alloc map rewrite worker"

// A worker's shuffles draw from its own batch of random numbers.
class AllocMapWork : public MultiThreadWork {
 public:
  // The map pointer is borrowed. Both work objects are locals of SGAllocMap methods that pass
  // themselves in, so the map outlives its workers' use of it.
  AllocMapWork(SGAllocMap* m, int out) : MultiThreadWork(m->sgP, out), map(m) {}
  void initWorker() override { RandomInteger::initBatch(); }
  void termWorker() override { RandomInteger::terminateBatch(); }

 protected:
  SGAllocMap* map;
};

// One region formatted from the format-time map's disk usage: each of its
// segments, written and dropped.
class AllocFormatWork : public AllocMapWork {
 public:
  AllocFormatWork(SGAllocMap* m, int out, LLAllocMap* ll) : AllocMapWork(m, out), llMap(ll) {}
  // Formats region regNo on one worker. When initRegion fails there is no region to unlock, so the
  // error returns at once; after it succeeds, every path runs through unlockRegion below.
  Errno doOneStep(int regNo) override {
    AllocRegion* r = nullptr;
    Errno rc = map->regions->initRegion(uint32_t(regNo), map->regions->mgrChangeCount, accMgmt,
                                        nullptr, nullptr, &r);
    if (rc != E_OK) return rc;
    // The first failing segment ends the loop, and its error becomes the step's result. The
    // region's later segments are then left unformatted, unlike in rewriteRegion, which goes on
    // past errors.
    for (int seg = 0; rc == E_OK && seg < map->sgDescP->nSegmentsPerRegion; seg++) {
      AllocSegment* s = nullptr;
      rc = map->regions->getAllocSegmentP(r, seg, AllocSegCreate, &s);
      if (rc == E_OK) rc = s->format(llMap);
    }
    map->regions->unlockRegion(r);
    return rc;
  }

 private:
  LLAllocMap* llMap;
};

// One region taken from the manager and rewritten.
class AllocRewriteWork : public AllocMapWork {
 public:
  using AllocMapWork::AllocMapWork;
  Errno doOneStep(int regNo) override {
    // Ownership can only be taken through the client, so without one the step fails with E_AGAIN
    // before any region is touched.
    if (map->client == nullptr) return E_AGAIN;
    AllocRegion* r = nullptr;
    Errno rc = map->client->acquireRegionOwnership(uint32_t(regNo), &r);
    if (rc != E_OK) return rc;
    rc = map->rewriteRegion(r);
    // Runs after a failed rewrite too, so the region taken above never stays locked. The rewrite's
    // result is passed along, and its error takes precedence over one from giving the region up.
    const Errno urc = map->regions->unlockAndDeleteRegion(r, rc, 0);
    return rc != E_OK ? rc : urc;
  }
};

}  // namespace

// Rewrites every segment of a region the caller holds. A failure doesn't stop the loop: the
// remaining segments are still tried and the first error is returned, so E_OK means that all of
// them were rewritten.
Errno SGAllocMap::rewriteRegion(AllocRegion* r) {
  // The larger of the two counts is used, so that no segment is skipped while the map and the
  // descriptor differ. With nSegments 12 and nSegmentsPerRegion 10, segments 0 to 11 are visited.
  const int32_t n = nSegments > sgDescP->nSegmentsPerRegion ? nSegments : sgDescP->nSegmentsPerRegion;
  Errno first = E_OK;
  for (int32_t seg = 0; seg < n; seg++) {
    AllocSegment* s = nullptr;
    Errno rc = regions->getAllocSegmentP(r, seg, AllocSegCreate, &s);
    if (rc == E_OK) rc = allocSegmentRewrite(s);
    if (rc != E_OK && first == E_OK) first = rc;
  }
  return first;
}

Errno SGAllocMap::rewriteAllocMaps(int out) {
  // Shared is enough here because each step takes ownership of its own region first; format()
  // takes the flag exclusively instead. The flag is held until doit has returned and is released
  // whatever the result.
  acquireAllocFlag(AllocFlagShared, 0);
  AllocRewriteWork work(this, out);
  work.init(0, nRegions, 0);
  const Errno rc = work.doit(MapWorkers, ThNameAllocMapRewriteWorker);
  releaseAllocFlag(0);
  return rc;
}

// Runs one AllocFormatWork step per region with the allocation flag held exclusively, which keeps
// out the shared holders such as rewriteAllocMaps and the region part of dump(). llMap is only
// borrowed and must stay valid until this returns.
Errno SGAllocMap::format(LLAllocMap* llMap, int out) {
  if (llMap == nullptr) return E_INVAL;
  acquireAllocFlag(AllocFlagExclusive, 0);
  AllocFormatWork work(this, out, llMap);
  work.init(0, nRegions, 0);
  const Errno rc = work.doit(MapWorkers, ThNameAllocMapFormatWorker);
  releaseAllocFlag(0);
  return rc;
}

namespace {

// Converts a count of segment records into file blocks. The subblock count made for allocation-map
// blocks is used when it is set; a value of zero or less falls back to that of a full block.
int64_t neededBlocks(const StripeGroupDesc& d, int64_t records) {
  const int spb =
      d.subblocksPerAllocMapBlock > 0 ? d.subblocksPerAllocMapBlock : d.subblocksPerFullBlock;
  return llNBlocks(d.sectorSize, d.subblockSize, spb, d.bytesPerAllocSegment, records);
}

// Counts whole blocks only: a file two and a half blocks long counts as 2. A block size of zero
// gives 0 rather than a division by zero.
int64_t presentBlocks(LLOpenFile* f) {
  return f->dataBytesPerFileBlock > 0 ? f->fileSize() / f->dataBytesPerFileBlock : 0;
}

}  // namespace

// Grows the map file until it can hold nSegs segments for every region. nSegs is the new total per
// region, not the number added: with 4 regions and nSegs 5, room for 20 records is needed. A file
// that is already long enough is left untouched, so a repeated call does no harm.
Errno SGAllocMap::addSegmentToAllocMapFile(int nSegs) {
  if (nSegs < 0 || sgDescP->nAllocRegions <= 0) return E_INVAL;
  // Widened before the multiplication, since the product can exceed 32 bits.
  const int64_t need = neededBlocks(*sgDescP, int64_t(nSegs) * sgDescP->nAllocRegions);
  const int64_t have = presentBlocks(allocMapFile);
  if (have >= need) return E_OK;
  // Counts only this call's blocks, so that undoing a failure can't cut into the blocks that were
  // there before. If 8 blocks are present, 10 are needed and the second append fails, one trunc
  // brings the file back to 8.
  int64_t appended = 0;
  Errno rc = E_OK;
  for (int64_t b = have; b < need && rc == E_OK; b++) {
    rc = allocMapFile->append(nullptr, nullptr);
    if (rc == E_OK) appended++;
  }
  if (rc != E_OK) {
    // Nothing half-grown is left: the blocks appended go again.
    for (; appended > 0; appended--)
      if (Errno trc = allocMapFile->trunc()) {
        // A failed trunc replaces the append's error and ends the undoing, so the file may then
        // stay longer than it was.
        rc = trc;
        break;
      }
    (void)allocMapFile->sync();
    return rc;
  }
  return allocMapFile->sync();
}

// Sizes the file from the descriptor passed in, not from the map's own sgDescP. Blocks already
// present count, so only the shortfall is appended. On failure the blocks appended so far stay,
// and nothing is synced here; both are left to the caller.
Errno SGAllocMap::allocFile(StripeGroupDesc* d, LLOpenFile* file, bufmgr::Buffer*) {
  if (d->nAllocRegions <= 0 || d->nSegmentsPerRegion <= 0 || d->bytesPerAllocSegment <= 0)
    return E_METADATA;
  const int64_t need = neededBlocks(*d, int64_t(d->nAllocRegions) * d->nSegmentsPerRegion);
  for (int64_t b = presentBlocks(file); b < need; b++)
    if (Errno rc = file->append(nullptr, nullptr)) return rc;
  return E_OK;
}

// ---- Dumps.

void SGAllocMap::displayDeallocStats() const {
  const DeallocStats& s = deallocStats;
  // Rounds down, so a row of percentages may add up to less than 100: 2 of 3 gives 66 and 1 of 3
  // gives 33. A zero total gives 0.
  auto pct = [](int64_t part, int64_t total) { return total != 0 ? int(100 * part / total) : 0; };
  const int64_t all = s.flush.flushed;
  dprintf("  dealloc flush calls %d running %d max %d flushed %lld\n", s.flush.calls,
          s.flush.running, s.flush.max, (long long)s.flush.flushed);
  dprintf("  dealloc conscript calls %d running %d max %d flushed %lld (%d%%) lastSeq %lld\n",
          s.conscript.calls, s.conscript.running, s.conscript.max, (long long)s.conscript.flushed,
          pct(s.conscript.flushed, all), (long long)s.conscript.lastSeq);
  dprintf("  dealloc helper calls %d running %d max %d/%d flushed %lld (%d%%)\n", s.helper.calls,
          s.helper.running, s.helper.max, 16, (long long)s.helper.flushed,
          pct(s.helper.flushed, all));
  dprintf("  dealloc sync calls %d running %d max %d flushed %lld (%d%%) lastSeq %lld\n",
          s.sync.calls, s.sync.running, s.sync.max, (long long)s.sync.flushed,
          pct(s.sync.flushed, all), (long long)s.sync.lastSeq);
  dprintf("  dealloc alloc calls %d running %d max %d flushed %lld (%d%%) lastSeq %lld\n",
          s.alloc.calls, s.alloc.running, s.alloc.max, (long long)s.alloc.flushed,
          pct(s.alloc.flushed, all), (long long)s.alloc.lastSeq);
  // The "other" line is what remains of the flush totals after these four kinds. With 10 flush
  // calls, of which 3 conscript, 2 helper, 1 sync and 1 alloc, it shows 3. deleteReg isn't
  // subtracted, and a maximum can't be derived this way, hence "n/a".
  const DeallocFlushKind* named[] = {&s.conscript, &s.helper, &s.sync, &s.alloc};
  int32_t otherCalls = s.flush.calls, otherRunning = s.flush.running;
  int64_t otherFlushed = s.flush.flushed;
  for (const DeallocFlushKind* k : named) {
    otherCalls -= k->calls;
    otherRunning -= k->running;
    otherFlushed -= k->flushed;
  }
  dprintf("  dealloc other calls %d running %d max n/a flushed %lld (%d%%)\n", otherCalls,
          otherRunning, (long long)otherFlushed, pct(otherFlushed, all));
  dprintf("  dealloc wait calls %d cons %d alloc %d thds %d max %d lastSeqNum %lld\n", s.waitCalls,
          s.waitCons, s.waitAlloc, s.waitThds, s.waitMax, (long long)s.lastSeqNum);
  dprintf("  dealloc deleteReg calls %d waits %d running %d max %d flushed %lld (%d%%)\n",
          s.deleteReg.calls, s.deleteRegWaits, s.deleteReg.running, s.deleteReg.max,
          (long long)s.deleteReg.flushed, pct(s.deleteReg.flushed, all));
  const char* causes[4] = {"rem", "qry", "log", "reg"};
  for (int c = 0; c < 4; c++) {
    const int32_t* v = s.cause[c];
    int32_t total = 0;
    for (int k = 0; k < 7; k++) total += v[k];
    // What is left after taking off v[0] to v[5] is v[6]. v[0] counts in the total but has no
    // column: for 5, 3, 0, 0, 0, 0, 2 the line shows total 10, con 3-30% and oth 2-20%.
    int32_t oth = total;
    for (int k = 0; k < 6; k++) oth -= v[k];
    dprintf("    %s %d con %d-%d%% hpr %d-%d%% syn %d-%d%% al %d-%d%% del %d-%d%% oth %d-%d%%\n",
            causes[c], total, v[1], pct(v[1], total), v[2], pct(v[2], total), v[3],
            pct(v[3], total), v[4], pct(v[4], total), v[5], pct(v[5], total), oth,
            pct(oth, total));
  }
  dprintf("  dealloc requests sent %d blocks %d subblocks %d\n", s.requestsSent, s.requestBlocks,
          s.requestSubblocks);
  dprintf("    reply notOwner %d notReady %d nodeFailed %d (lost %d blk %d sub) errors %d\n",
          s.replyNotOwner, s.replyNotReady, s.replyNodeFailed, s.lostBlocks, s.lostSubblocks,
          s.replyErrors);
}

void SGAllocMap::dump(int level) {
  // Printed even while another thread holds the mutexes.
  const bool held = regions->tryLockMain();
  dprintf("\nSpace allocation dump for stripe group %s:\n", sgP->getFullName());
  if (!held) dprintf("  (alloc mutex not held)\n");
  dprintf("  nRegions %d nSegments %d nDisks %d sectorsPerSubblock %d subblocksPerBlock %d\n",
          nRegions, nSegments, nDisksV, sectorsPerSubblock, subblocksPerBlock);
  // What changes under the alloc mutex is printed only while it is held
  // here: the free-space figures may be freed meanwhile.
  if (held) {
    dprintf("  allocFlag shared %d/%d exclusive %d/%d\n", sharedInUse, sharedWait, exclusiveInUse,
            exclusiveWait);
    dprintf("  allocList %d of %d version %d (sgVersion %d) full %d updateFailures %d\n",
            regions->nOnList, allocListMax, allocListVersion(), sgVersion(), allocListFull,
            allocListUpdateFailures);
  }
  dprintf("  allocatable disks: data %d meta %d; maxAvail data %d (0x%08X) meta %d (0x%08X)\n",
          nData, nMeta, maxAvailDataDisks, maxAvailDataFGs, maxAvailMetaDisks, maxAvailMetaFGs);
  dprintf("  totalFreeSpace:\n");
  totalFreeSpace().display();
  for (int32_t i = 0; i < nDisksV; i++)
    dprintf("  disk %d: %lld subblocks\n", i, (long long)getDiskSubblocks(i));
  if (held) {
    dprintf("  freeInfo: nDisks %d time %ld period %u err %d version %d requested %d\n",
            freeInfoNDisks, freeInfoTime, freeInfoPeriod, freeInfoErr, freeInfoVersion,
            freeInfoRequested);
    for (int32_t i = 0; i < freeInfoNDisks && freeInfoPerDiskP != nullptr; i++)
      dprintf("    disk %d: (full,sub) free blocks (%lld,%lld)\n", i,
              (long long)freeInfoPerDiskP[i].fullBlocks, (long long)freeInfoPerDiskP[i].subblocks);
  }
  dprintf("  segment reads %lld writes %lld ioErrors %lld validateFails %lld\n",
          (long long)segCounters.reads.load(), (long long)segCounters.writes.load(),
          (long long)segCounters.ioErrors.load(), (long long)segCounters.validateFails.load());
  if (held) {
    dprintf("  lists: owned %d remote %d free %d changed %d deleted %d\n", regions->ownedList.count,
            regions->remoteList.count, regions->freeList.count, regions->changedList.count,
            regions->deletedList.count);
  }
  // Released before the region loop below, which takes the allocation flag and region locks. From
  // here on, held only records that the mutex was free at the start.
  if (held) regions->unlockMain();
  // Also only tried. The mutex stays held while the list is walked, so that the links and queues
  // can't change underfoot.
  if (regions->deallocMutex.tryAcquire()) {
    deallocList.display("deallocList", level);
    if (level > 0)
      for (AllocRegion* r = deallocList.head; r != nullptr; r = r->deallocLinks.next) {
        dprintf("    region %u: %d subblocks queued\n", r->regNo(),
                deallocQueue(r->regNo())->subblocks);
        deallocQueue(r->regNo())->display();
      }
    regions->deallocMutex.release();
  } else {
    dprintf("  (dealloc mutex not held)\n");
  }
  displayDeallocStats();
  if (local != nullptr) local->dump(level);
  // This part can wait for the flag and for region locks, so it is skipped if the alloc mutex was
  // busy at the start. A region that can't be locked is left out and the loop goes on.
  if (level > 0 && held) {
    acquireAllocFlag(AllocFlagShared, 0);
    for (int32_t n = 0; n < nRegions; n++) {
      AllocRegion* r = nullptr;
      if (regions->lockRegion(uint32_t(n), 0, accMgmt, &r) != E_OK || r == nullptr) continue;
      regions->display(r, level - 1);
      regions->unlockRegion(r);
    }
    releaseAllocFlag(0);
  }
}

// Level 1 calls dump(0), without per-region detail; level 2 calls dump(1), which adds the queues
// and the regions. Level 0 with stats set prints the deallocation figures alone.
void QVSDumpAlloc(int level, int stats, int) {
  StripeGroup* sgs[MAX_STRIPE_GROUPS];
  // The pins keep the stripe groups in place during the loop. Skip a group with continue, not
  // return, so that the unpin at the end is reached.
  const int n = StripeGroupCfg::pinSGTable(sgs);
  for (int i = 0; i < n; i++) {
    SGAllocMap* m = SGAllocMap::of(sgs[i]);
    if (m == nullptr) continue;
    if (level > 0) m->dump(level - 1);
    if (stats) m->displayDeallocStats();
  }
  StripeGroupCfg::unpinSGTable(sgs, n);
}

void QVSDumpDealloc(int level) {
  StripeGroup* sgs[MAX_STRIPE_GROUPS];
  const int n = StripeGroupCfg::pinSGTable(sgs);
  for (int i = 0; i < n; i++) {
    SGAllocMap* m = SGAllocMap::of(sgs[i]);
    if (m == nullptr) continue;
    // A group with a local map prints that map's deallocation state in place of the shared
    // counters, not in addition to them.
    if (m->local != nullptr) {
      m->local->dumpDealloc(level);
      continue;
    }
    dprintf("\nDealloc queue for stripe group %s:\n", sgs[i]->getFullName());
    m->displayDeallocStats();
  }
  StripeGroupCfg::unpinSGTable(sgs, n);
}
