// A segment of the block allocation map: its data read on demand, checked on
// every read and before every write, written through its update logger,
// given back to the buffer cache, and its free totals kept without data.

#include "fs/AllocSegment.h"

#include <cstring>
#include <ctime>

#include "bufmgr/KeyHistory.h"
#include "bufmgr/PageAllocator.h"
#include "classes/basic/Checksum.h"
#include "classes/basic/DumpOutput.h"
#include "classes/basic/LogAssert.h"
#include "classes/basic/NodeAddr.h"
#include "disk/Buffer.h"
#include "disk/Disk.h"
#include "fs/AllocRegion.h"
#include "fs/FileIds.h"
#include "fs/fserrlog.h"
#include "log/LogFile.h"
#include "inode/LLOpenFile.h"
#include "stripe/StripeGroup.h"
#include "tasking/config/ConfigKeys.h"

namespace {

// A descriptor without a sector size falls back to 512, which also keeps the rounding in init()
// from dividing by zero.
int sectorBytes(const StripeGroupDesc& d) { return d.sectorSize > 0 ? d.sectorSize : 512; }

bool assertOnStructure() { return int32_t(cfgValues.assertOnStructureError) != 0; }

// The buffer holds a header this segment may refresh.
bool headerRefreshable(const AllocSegHeader* h, int activeBytes) {
  // refreshHeader() runs the checksum over dataLen bytes, so a length beyond the segment would
  // read past its data. A header that fails here is left untouched, and write() hands it to
  // validateAlloc() as it stands.
  const uint32_t len = h->dataLen.get();
  return h->magic.get() == ALLOCMAP_MAGIC && h->format.get() == AllocMapFormat &&
         len >= uint32_t(AllocSegHeaderBytes) && len <= uint32_t(activeBytes);
}

// fn(index, disk, unfragmented, fragmented, section tag) for every disk
// with bits in the cached segment; a tag beyond the bytes reads 0.
template <typename Fn>
void eachSection(const AllocSegment& seg, Fn fn) {
  // Needs a segment with its map set and its data buffer present, as neither is tested here. Disks
  // are taken whatever their status or use, so sums made from this walk can differ from
  // getTotalFreeSpace().
  const StripeGroupDesc& d = *seg.amP->sgDescP;
  const SuballocData* area = reinterpret_cast<const SuballocData*>(seg.segData());
  for (int i = 0; i < d.nDiskDataItems && i < SGDescMaxDisks; i++) {
    if (!seg.hasAllocInfoForDisk(i)) continue;
    const SGDiskData* x = d.diskDataPP[i];
    int u = 0, f = 0;
    x->suballoc.getTotalFreeSpace(area, &u, &f);
    const bool inside = x->allocSegOffset >= 0 && x->allocSegOffset + 4 <= seg.activeBytes;
    fn(i, x, u, f, inside ? getBE32(area + x->allocSegOffset) : 0u);
  }
}

}  // namespace

// ---- The map's defaults.

AllocSegmentData* AllocSegmentMap::provideRegionData(AllocSegment* seg) {
  Errno err = E_OK;
  // The constructor cannot return a failure, so it reports through err, and a half-made object is
  // deleted here. The caller gets either a usable buffer or null, and the segment later deletes it
  // in dropData().
  auto* d = new (std::nothrow) AllocSegmentData(this, seg->bufSize, &err);
  if (d != nullptr && err != E_OK) {
    delete d;
    d = nullptr;
  }
  return d;
}

// With a constant counter the stamp test in access() finds no change, so totals cached without
// data stay valid.
uint32_t AllocSegmentMap::diskChangeCounter() { return 0; }

// Gives 0 for a disk that contributes no space, whether unknown, without a segment number or in
// one of the excluded states. A partial subblock at the end is dropped: 1000003 sectors at 16 per
// subblock make 62500.
int64_t AllocSegmentMap::diskSubblocks(int i) {
  if (sgDescP == nullptr || i < 0 || i >= sgDescP->nDiskDataItems) return 0;
  const SGDiskData* x = sgDescP->diskDataPP[i];
  const int sps = allocSectorsPerSubblock(*sgDescP);
  if (x == nullptr || x->allocSegNum < 0 || x->status == DiskNotInUse ||
      x->status == DiskBeingFormatted || x->status == DiskReferencesBeingRemoved)
    return 0;
  return int64_t(uint64_t(x->nSectors) / uint64_t(sps));
}

void AllocSegmentMap::updateRegionFreeSpace(AllocRegion*, int, int32_t, int32_t) {}
void AllocSegmentMap::updateCursorStamps(AllocRegion*, int, int, const DeltaPerDisk*) {}

void AllocSegmentMap::markRegionBad(AllocRegion* r) {
  if (r == nullptr) return;
  // Adds one bit and keeps the other status bits, so marking a region twice changes nothing more.
  r->info.status = amStatus(amStatusBits(r->info.status) | AllocFlagB);
}

bool AllocSegmentMap::checkCovers(uint32_t, AllocCheckRtn*, uint32_t*) { return false; }

uint32_t AllocSegmentMap::localNodeAddr() { return allocNodeIp(sgP); }

// The output is filled in only when the result is true; for a missing, offline or unformatted disk
// it keeps its old contents.
bool AllocSegmentMap::diskAreas(int d, AllocDiskAreas* out) {
  const Disk* disk = sgP != nullptr ? sgP->disk(d) : nullptr;
  if (disk == nullptr || !disk->online || disk->notFormatted) return false;
  out->firstDescSector = disk->firstSGDescSector;
  out->nDescSectors = disk->nSGDescSectors;
  out->firstPaxosSector = disk->firstPaxosSector;
  out->nPaxosSectors = disk->nPaxosSectors;
  out->sectorSize = disk->sectorSize;
  return true;
}

// Every failed lookup gives 0, and so does an address of all ones, so callers have one value to
// test for. The result goes into the segment header as the writer.
uint32_t allocNodeIp(StripeGroup* sg) {
  if (sg == nullptr) return 0;
  const NodeAddr a = sg->myAddr;
  if (NodeAddrDirectory::clusterOf == nullptr) return 0;
  const NodeAddrDirectory* dir = NodeAddrDirectory::clusterOf(a.clusterIndex());
  if (dir == nullptr) return 0;
  const uint32_t ip = dir->nodeIpAddr(a);
  return ip == 0xFFFFFFFFu ? 0 : ip;
}

// ---- Data.

AllocSegmentData::AllocSegmentData(AllocSegmentMap* am, int size, Errno* err)
    : amP(am), nDisks(am->sgDescP != nullptr ? am->sgDescP->nDiskDataItems : 0) {
  // Without memory the object still exists, with null bufP and hdrP, and only err tells the
  // caller.
  bufP = ::Buffer::newBuffer(size, BufAllocSeg, ::Buffer::NoStealFallBack);
  hdrP = bufP != nullptr ? reinterpret_cast<AllocSegHeader*>(bufP->getDataP()) : nullptr;
  *err = bufP != nullptr ? E_OK : Errno(E_NOMEM);
}

// hdrP points into this buffer, so it must not be used once the data object is gone.
AllocSegmentData::~AllocSegmentData() { delete bufP; }

char* AllocSegmentData::data() const { return bufP != nullptr ? bufP->getDataP() : nullptr; }

// ---- Lifecycle.

AllocSegment::AllocSegment()
    : segMutex(MutexNameSGAllocMapSegment),
      allocUpdate(writeForLogger, this, CondvarNameUpdateLoggerInstance) {}

// recycle() does not flush, so changes that exist only in the buffer are lost here. Whoever needs
// them on disk must flush first.
AllocSegment::~AllocSegment() { recycle(); }

// Expects a new or recycled segment: dataP is overwritten without being deleted, so a buffer still
// attached would leak.
void AllocSegment::init(AllocSegmentMap* am, AllocRegion* region, int r, int s) {
  amP = am;
  regionP = region;
  regNo = r;
  segNo = s;
  recordNo = int32_t(allocSegRecord(*am->sgDescP, uint32_t(r), s));
  activeBytes = calcActiveSegmentLen(*am->sgDescP, s);
  const int ss = sectorBytes(*am->sgDescP);
  // Rounds up to whole sectors: 1000 active bytes with 512-byte sectors give 1511 / 512 = 2
  // sectors, or 1024 bytes. The buffer gets this size, while reads, writes and validation use
  // activeBytes.
  bufSize = (activeBytes + ss - 1) / ss * ss;
  readStamp = 0;
  cachedTotal = cachedUnfrag = 0;
  dataValid = 0;
  dataP = nullptr;
}

// Leaves dataValid alone on purpose. Set while dataP is null, it means that cachedTotal and
// cachedUnfrag still hold; a caller that wants those gone too must clear it.
void AllocSegment::dropData() {
  delete dataP;
  dataP = nullptr;
}

void AllocSegment::recycle() {
  dropData();
  // Has to come before amP is cleared, as the panic state is reached through it.
  allocUpdate.cleanup(amP != nullptr && amP->sgP != nullptr && amP->sgP->isPanicked());
  recDA.setToNULL();
  amP = nullptr;
  regionP = nullptr;
  regNo = segNo = recordNo = -1;
  dataValid = 0;
}

uint64_t AllocSegment::objectVersion() const {
  // Version 0 stands for no header in memory.
  return hdr() != nullptr ? hdr()->objectVersion.get() : 0;
}

bool AllocSegment::hasAllocInfoForDisk(int d) const {
  // The leading :: selects the free function; without it the method would hide that one.
  return amP != nullptr && ::hasAllocInfoForDisk(*amP->sgDescP, d, segNo);
}

const BaseSuballocator& AllocSegment::suballoc(int d) const {
  // No checks: d must be a valid index with an entry in the descriptor, as hasAllocInfoForDisk()
  // establishes for the walks.
  return amP->sgDescP->diskDataPP[d]->suballoc;
}

AllocValidation AllocSegment::validation() const {
  return AllocValidation{amP->sgDescP, activeBytes, segNo};
}

// The callback form that readRecord() takes. Without an argument only the header's length is
// offered for checking.
Errno AllocSegment::validate(const char* data, void* arg) {
  const auto* v = static_cast<const AllocValidation*>(arg);
  return validateAlloc(data, v != nullptr ? v->availLen : AllocSegHeaderBytes, v);
}

// ---- Access.

Errno AllocSegment::access(int mode, int need, int provide, int* budget) {
  // On success with a mode other than NoLock the mutex stays held until release(); on failure it
  // is given back here. With NoLock the caller must already hold it. need asks for valid contents
  // or totals, provide for a buffer even if totals would do.
  if (mode != NoLock) segMutex.acquire();
  auto fail = [&](Errno rc) {
    if (mode != NoLock) segMutex.release();
    return rc;
  };
  // Totals cached under another disk configuration are stale.
  if (dataValid && dataP == nullptr && amP->diskChangeCounter() != readStamp) dataValid = 0;
  // need with valid totals and no buffer passes both tests and returns E_OK with dataP still null,
  // so callers must be ready for that.
  if (dataP == nullptr && (provide || (need && !dataValid))) {
    dataP = amP->provideRegionData(this);
    if (dataP == nullptr) return fail(E_NOMEM);
    // The new buffer is empty. From here the flag speaks of the buffer and no longer of the cached
    // totals, so a needed read is not skipped.
    dataValid = 0;
  }
  if (need && !dataValid) {
    // A null budget means no limit. A spent one refuses the read, but a buffer provided above
    // stays attached for the next call.
    if (budget != nullptr && *budget <= 0) return fail(E_ALLOC_TOO_HARD);
    if (Errno rc = read()) return fail(rc);
    dataValid = 1;
  }
  return E_OK;
}

void AllocSegment::release() { segMutex.release(); }

// Needs dataP in place, which access() sees to. Success records the disk configuration in
// readStamp, by which access() later judges totals kept without data.
Errno AllocSegment::read() {
  AllocValidation v = validation();
  const Errno rc = amP->allocFileP->readRecord(recordNo, dataP->bufP, 0, activeBytes, validate, &v,
                                               &recDA);
  if (rc == E_OK) {
    dataValid = 1;
    dataP->modified = 0;
    readStamp = amP->diskChangeCounter();
    amP->segCounters.reads++;
    return E_OK;
  }
  dataValid = 0;
  // A failed validation is counted here and again as an I/O error below, so the two counters
  // overlap.
  if (rc == E_METADATA) amP->segCounters.validateFails++;
  amP->segCounters.ioErrors++;
  // The region is marked whatever the cause, a failed transfer as well as bad contents.
  amP->markRegionBad(regionP);
  return rc;
}

void AllocSegment::refreshHeader() {
  AllocSegHeader* h = hdr();
  int32_t total = 0, unfrag = 0;
  // Takes the totals from the buffer through access() without locking, so segMutex must be held
  // and the data valid.
  getTotalFreeSpace(&total, &unfrag);
  cachedTotal = total;
  cachedUnfrag = unfrag;
  h->totalSpace.set(uint32_t(total));
  h->totalUnfragSpace.set(uint32_t(unfrag));
  h->writerNode.set(amP->localNodeAddr());
  h->writeTime.set(uint32_t(time(nullptr)));
  // Must come last: the sum covers the header fields set above, and a later change to one would
  // make it wrong.
  h->checksum.set(CalcChecksum(h, int(h->dataLen.get()), AllocSegChecksumOffset));
}

// The steps depend on their order: the header is refreshed, the whole segment is validated, and
// only then is it written. The data must be present, and the caller holds segMutex.
Errno AllocSegment::write() {
  StripeGroup* sg = amP->sgP;
  // An online check hears of the region's changes before they reach disk.
  // (The allocation message queues towards the checker flush here.)
  AllocCheckRtn rtn = nullptr;
  uint32_t node = 0;
  (void)amP->checkCovers(uint32_t(regNo), &rtn, &node);
  if (headerRefreshable(hdr(), activeBytes)) refreshHeader();
  AllocValidation v = validation();
  Errno rc = validateAlloc(segData(), activeBytes, &v);
  if (rc != E_OK) {
    amP->segCounters.validateFails++;
    // Never written: the segment is reported whole and the file system
    // stops using its map.
    const DiskAddr96 none{};
    LogFSError(FSErrBlockValidation, sg != nullptr ? sg->volumeName() : "", "2 d2 r v", 6, &none, 0,
               &recDA.recDA, static_cast<const void*>(segData()), uint32_t(activeBytes));
    // With the setting on, the assert comes before the panic call, while the segment is still in
    // memory.
    if (assertOnStructure())
      logAssertFailed(0, __FILE__, __LINE__, rc, 0, 0, nullptr, "err == E_OK");
    if (sg != nullptr) sg->SGPanic(rc, __FILE__, __LINE__);
    return rc;
  }
  rc = amP->allocFileP->writeRecord(recordNo, dataP->bufP, activeBytes, &recDA, nullptr,
                                    AllocSegmentBlock, 0);
  // The same bytes passed before the write, so a failure now means that they changed while it ran.
  // The extra pass is made only when the setting asks for it.
  if (assertOnStructure() && validateAlloc(segData(), activeBytes, &v) != E_OK)
    logAssertFailed(0, __FILE__, __LINE__, 0, 0, 0, nullptr,
                    "validateAlloc(dataP->bufP->getDataAddr(), (void*)&avi) == E_OK");
  if (rc == E_OK) {
    // Cleared only after a successful write, so a failed one stays modified and the next flush()
    // tries again.
    dataP->modified = 0;
    amP->segCounters.writes++;
    return E_OK;
  }
  amP->segCounters.ioErrors++;
  amP->markRegionBad(regionP);
  return rc;
}

// The update logger gets this function at construction, with the segment as its argument. It calls
// write() directly, because flush() would enter the logger again. Absent, invalid or unmodified
// data counts as done.
Errno AllocSegment::writeForLogger(void* arg, ::Buffer*) {
  auto* seg = static_cast<AllocSegment*>(arg);
  if (seg->dataP == nullptr || !seg->dataValid || !seg->dataP->modified) return E_OK;
  return seg->write();
}

// Modified data goes through beginWrite(), write(), endWrite() and doneUpdate(). Without a log the
// write is made on its own. Every exit sets lsnOut, when given, to doneLsn, also after an error or
// when there was no data.
Errno AllocSegment::flush(int64_t* lsnOut) {
  Errno rc = E_OK;
  if (dataValid && dataP != nullptr) {
    if (dataP->modified) {
      LogFile* lf = amP->lfP;
      // Remembers that endWrite() is owed; it must be called only after a beginWrite() that
      // succeeded.
      bool begun = false;
      if (lf != nullptr) {
        rc = allocUpdate.beginWrite(lf, AllocSegmentBlock, -1, 0, 0, &recDA, &recDA.recDA,
                                    recDA.nSectors);
        if (rc != E_OK) {
          if (lsnOut != nullptr) *lsnOut = allocUpdate.doneLsn;
          return rc;
        }
        begun = true;
      }
      rc = write();
      if (begun) {
        // Called after a failed write too, so that the logger learns the result. The write's own
        // error takes precedence over the one from ending it.
        const Errno end = allocUpdate.endWrite(rc, 1);
        if (rc == E_OK) rc = end;
      }
      if (rc != E_OK) {
        if (lsnOut != nullptr) *lsnOut = allocUpdate.doneLsn;
        return rc;
      }
      rc = allocUpdate.doneUpdate(1);
    } else {
      // Unmodified data needs no write, but the logger is still told that the update is over.
      rc = allocUpdate.doneUpdate(0);
    }
  }
  if (lsnOut != nullptr) *lsnOut = allocUpdate.doneLsn;
  return rc;
}

// Flushes, forces the log up to the returned LSN, and only then drops the buffer. A failure at
// either step returns with the data still in memory.
Errno AllocSegment::flushAndDiscardData() {
  int64_t lsn = 0;
  if (Errno rc = flush(&lsn)) return rc;
  if (amP->lfP != nullptr && lsn != 0) {
    // The holder covers only this block, so the log's mutex is free again before the buffer is
    // deleted.
    ThMutexHolder h(&amP->lfP->mutex);
    if (Errno rc = amP->lfP->forceHaveLock(lsn)) return rc;
  }
  // Unlike a stolen buffer, this gives up the cached totals as well, so the next access that needs
  // them reads the segment again.
  dataValid = 0;
  dropData();
  return E_OK;
}

bool AllocSegment::isClean(int64_t lsn) const {
  // Data still in memory makes the segment not clean even when unmodified. With the buffer gone
  // and doneLsn 480, it is clean for LSN 500 but not for 400.
  return dataP == nullptr && allocUpdate.doneLsn <= lsn;
}

// ---- Buffer stealing.

Errno AllocSegment::recycleDataBuffer(const ::Buffer* buf, int stealFlags, int skipHistory,
                                      uint16_t* hist) {
  // The buffer cache must not wait here, so a busy mutex is refused at once. The flag is tested
  // first, so this return is reached only without the mutex and owes no release.
  if ((stealFlags & 0x4) != 0 || !segMutex.tryAcquire()) return E_WOULDBLOCK;
  Errno rc = E_OK;
  // The caller found this segment without holding segMutex, so the buffer may have been replaced
  // or dropped since; the match is made again under the mutex.
  if (dataP == nullptr || dataP->bufP != buf) {
    rc = E_NOENT;
  } else {
    StripeGroup* sg = amP->sgP;
    const uint32_t key = bufmgr::ReaccessKey(sg != nullptr ? sg->localId : 0, 0,
                                             INODENUM_ALLOC_FILE, uint64_t(uint32_t(recordNo)));
    bufmgr::PageAllocator* pa = bufmgr::PagePoolP.load();
    // A key found in the history keeps the buffer in place with E_BUSY, unless the caller asks to
    // skip the history.
    if (!skipHistory && pa != nullptr && pa->historyP != nullptr && pa->historyP->find(key, 0, hist)) {
      rc = E_BUSY;
    } else {
      rc = flush(nullptr);
      if (rc == E_OK && dataValid) {
        // Must run while the buffer is still there, since afterwards only the cached figures could
        // be returned. With dataValid left set and a fresh stamp, getTotalFreeSpace() can later
        // answer without a read.
        getTotalFreeSpace(&cachedTotal, &cachedUnfrag);
        readStamp = amP->diskChangeCounter();
      }
      // A panicked file system writes nothing more: the buffer goes.
      if (rc == E_PANIC) rc = E_OK;
      // After any other error the buffer stays, as it may hold the only copy of the changes.
      if (rc == E_OK) dropData();
    }
  }
  segMutex.release();
  return rc;
}

// Locks the region without waiting, looks for the segment that owns the buffer, and lets it give
// the buffer up. E_WOULDBLOCK means the region or segment was not available, E_NOENT that no
// segment here has this buffer.
Errno StealAllocSegmentBufferCallback(::Buffer* buf, AllocRegion* r, int stealFlags,
                                      int skipHistory, uint16_t* hist) {
  if (r == nullptr) return E_NOENT;
  {
    // The buffer cache never waits for a region.
    ThMutexHolder h(&r->objMutex);
    if (r->lk.modify_lock_vorle(r, lmNL, lmXW, LKF_NOWAIT) != E_OK) return E_WOULDBLOCK;
    // Counted under the same objMutex as the lock grant, so nobody holding that mutex sees one
    // without the other.
    r->holdCount++;  // the lock's hold
  }
  Errno rc = E_WOULDBLOCK;
  // Tested only once the lock is held. A region that is uncached or being deleted keeps the
  // E_WOULDBLOCK set above.
  if (r->cached && (r->flags.load() & RgBeingDeleted) == 0) {
    rc = E_NOENT;
    for (int s = 0; s < r->nSegs && r->segList != nullptr; s++) {
      auto* seg = static_cast<AllocSegment*>(r->segList[s]);
      if (seg != nullptr && seg->dataP != nullptr && seg->dataP->bufP == buf) {
        rc = seg->recycleDataBuffer(buf, stealFlags, skipHistory, hist);
        break;
      }
    }
  }
  // Reached on every path after the lock was granted, so no return may be added between the two.
  r->lk.unlock_vorle(r, lmXW);
  return rc;
}

// ---- Free space.

void AllocSegment::getTotalFreeSpace(int32_t* total, int32_t* unfrag) {
  *total = *unfrag = 0;
  // Both figures are already zero here, so a segment beyond the region's layout reports no space.
  if (amP == nullptr || segNo >= amP->sgDescP->nSegmentsPerRegion) return;
  // segMutex must already be held, as NoLock takes nothing. A failed read also gives zeros, since
  // there is no error to return.
  if (access(NoLock, 1, 0, nullptr) != E_OK) return;
  // Valid without a buffer: the totals saved when the buffer was given back are the answer.
  if (dataP == nullptr) {
    *total = cachedTotal;
    *unfrag = cachedUnfrag;
    return;
  }
  const StripeGroupDesc& d = *amP->sgDescP;
  SuballocData* area = reinterpret_cast<SuballocData*>(segData());
  for (int i = 0; i < d.nDiskDataItems && i < SGDescMaxDisks; i++) {
    const SGDiskData* x = d.diskDataPP[i];
    if (x == nullptr || !hasAllocInfoForDisk(i)) continue;
    // Only data disks in use or replacing another count, so metadata-only disks are missing from
    // the header totals. A disk with 64 whole-block and 5 fragment subblocks adds 69 to total and
    // 64 to unfrag.
    if (x->status != DiskInUse && x->status != DiskReplacement) continue;
    if (!x->holdsData) continue;
    int u = 0, f = 0;
    x->suballoc.getTotalFreeSpace(area, &u, &f);
    *total += u + f;
    *unfrag += u;
  }
}

// ---- Dumps.

void AllocSegment::dump(int level) const {
  dprintf("\n  AllocSegment: ");
  dprintf("  regNo %d segNo %d recordNo %d dataValid %d addr 0x%lX\n", regNo, segNo, recordNo,
          dataValid, static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)));
  dprintf("  activeBytes %d bufSize %d recDA", activeBytes, bufSize);
  if (recDA.recDA.nReplicas < 1) dprintf(" has NoValidAddrs");
  for (int i = 0; i < recDA.recDA.nReplicas; i++)
    dprintf(" %d:%lld", int(recDA.recDA.addrs[i].getDiskNum()),
            static_cast<long long>(recDA.recDA.addrs[i].getSector()));
  dprintf("\n");
  dprintf("  updateLsn 0x%llX doneLsn 0x%llX\n",
          static_cast<unsigned long long>(allocUpdate.lastUpdateLsn),
          static_cast<unsigned long long>(allocUpdate.doneLsn));
  // Level 0 ends before the buffer is touched, so it works for a segment without data.
  if (level < 1) return;
  if (dataP == nullptr || !dataValid) {
    dprintf("  No data cached; free space summmary: %d total, %d unfragmented\n\n", cachedTotal,
            cachedUnfrag);
    return;
  }
  const AllocSegHeader* h = hdr();
  char node[NODEADDR_STRLEN];
  const uint32_t w = h->writerNode.get();
  snprintf(node, sizeof node, "%u.%u.%u.%u", w >> 24, (w >> 16) & 0xFF, (w >> 8) & 0xFF, w & 0xFF);
  const time_t t = time_t(h->writeTime.get());
  char when[32] = "";
  struct tm tmv;
  // If the time cannot be converted, the text stays empty and the raw number is still printed.
  if (localtime_r(&t, &tmv) != nullptr) strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tmv);
  dprintf("  modified %d updateLsn 0x%X doneLsn 0x%X version %lld\n", dataP->modified,
          unsigned(allocUpdate.lastUpdateLsn), unsigned(allocUpdate.doneLsn),
          static_cast<long long>(h->objectVersion.get()));
  dprintf("  written by Node=%s at=%u (%s) reserved=%d %d\n", node, h->writeTime.get(), when,
          int(h->reserved[0].get()), int(h->reserved[1].get()));
  // The fallback keeps the division into full blocks below from dividing by zero.
  const int spb = amP->sgDescP->subblocksPerFullBlock > 0 ? amP->sgDescP->subblocksPerFullBlock : 32;
  const SuballocData* area = reinterpret_cast<const SuballocData*>(segData());
  eachSection(*this, [&](int i, const SGDiskData* x, int u, int f, uint32_t magic) {
    dprintf("\n  Disk %d: %d free blocks, %d subblocks, %d fragmented\n", i, u / spb, u + f, f);
    dprintf("    hdrP 0x%lX +off 0x%lX magic 0x%lX=0x%lX (%s) bits %d\n",
            static_cast<unsigned long>(reinterpret_cast<uintptr_t>(h)),
            static_cast<unsigned long>(x->allocSegOffset), static_cast<unsigned long>(magic),
            static_cast<unsigned long>(allocSectionMagic(i)),
            magic == allocSectionMagic(i) ? "OK" : "INVALID", x->allocBitsPerRegion);
    x->suballoc.display(area, 0, level > 1);
  });
}

void AllocSegment::dbfs_dump(int level) const {
  const StripeGroupDesc& d = *amP->sgDescP;
  const AllocSegHeader* h = hdr();
  if (dataP == nullptr) {
    dprintf("  No data cached\n");
    return;
  }
  // Header fields are read only when the active bytes are long enough to contain a header.
  if (h == nullptr || activeBytes < AllocSegHeaderBytes) {
    dprintf("  No alloc segment header\n");
    return;
  }
  const bool magicOk = h->magic.get() == ALLOCMAP_MAGIC;
  const uint32_t len = h->dataLen.get();
  const uint32_t sum = h->checksum.get();
  const bool lenOk = len >= uint32_t(AllocSegHeaderBytes) && len <= uint32_t(activeBytes);
  // The unchecked marker passes without any calculation. Otherwise the length must be in range
  // first, because a damaged dataLen would carry the checksum beyond the segment.
  const bool sumOk = sum == AllocChecksumUnchecked ||
                     (lenOk && sum == CalcChecksum(h, int(len), AllocSegChecksumOffset));
  const uint32_t w = h->writerNode.get();
  char node[NODEADDR_STRLEN];
  snprintf(node, sizeof node, "%u.%u.%u.%u", w >> 24, (w >> 16) & 0xFF, (w >> 8) & 0xFF, w & 0xFF);
  const SuballocData* area = reinterpret_cast<const SuballocData*>(segData());
  int nDisks = 0;
  long long unfrag = 0, frag = 0;
  // A first walk for the sums, which the one-line form and the closing total both use. nDisks
  // counts the disks with bits in this segment, not those of the file system.
  eachSection(*this, [&](int, const SGDiskData*, int u, int f, uint32_t) {
    nDisks++;
    unfrag += u;
    frag += f;
  });
  if (level == 0) {
    // The magic is judged first, so a header with both faults shows BadMagic.
    dprintf("regNo %d segNo %d: %s written %u by %s  nDisks %d unfrag %lld frag %lld\n", regNo,
            segNo, !magicOk ? "BadMagic" : !sumOk ? "BadCksm" : "OK", h->writeTime.get(), node,
            nDisks, unfrag, frag);
    return;
  }
  dprintf("AllocSegment: regNo %d segNo %d recordNo %d recDA", regNo, segNo, recordNo);
  for (int i = 0; i < recDA.recDA.nReplicas; i++)
    dprintf(" %d:%lld", int(recDA.recDA.addrs[i].getDiskNum()),
            static_cast<long long>(recDA.recDA.addrs[i].getSector()));
  dprintf("\n  activeBytes %d, bufSize %d dataValid %d\n", activeBytes, bufSize, dataValid);
  dprintf("  magic=0x%X (%s) format=%d dataLen=%d checksum=0x%X (%s)\n", h->magic.get(),
          magicOk ? "OK" : "INVALID", int(h->format.get()), int(len), sum,
          sum == AllocChecksumUnchecked ? "Override" : sumOk ? "OK" : "INVALID");
  dprintf("  objectVersion=%lld totalSpace=%d totalUnfragSpace=%d\n",
          static_cast<long long>(h->objectVersion.get()), int(h->totalSpace.get()),
          int(h->totalUnfragSpace.get()));
  dprintf("  written by Node=%s at=%u reserved=%d %d\n", node, h->writeTime.get(),
          int(h->reserved[0].get()), int(h->reserved[1].get()));
  const int spb = d.subblocksPerFullBlock > 0 ? d.subblocksPerFullBlock : 32;
  eachSection(*this, [&](int i, const SGDiskData* x, int u, int f, uint32_t magic) {
    dprintf("\n  Disk %d: %d free blocks, %d subblocks, %d frags\n", i, u / spb, u + f, f);
    if (magic != allocSectionMagic(i)) {
      dprintf(" BadMagic(%d)\n", int(magic));
      // Leaves only this disk's callback; the walk goes on with the next one. The disk's figures
      // were already printed and remain part of the total.
      return;
    }
    dprintf("    +off 0x%X magic 0x%X bits %d\n", unsigned(x->allocSegOffset), magic,
            x->allocBitsPerRegion);
    if (level == 1) dprintf("    totalUnfragmentedSpace %d, totalFragmentedSpace %d\n", u, f);
    // The bitmap display replaces the two level 1 figures at higher levels and does not add to
    // them.
    if (level >= 2) x->suballoc.display(area, 0, false);
  });
  dprintf("\n  Total: %d nDisks, %lld unfrag + %lld frag subblocks\n", nDisks, unfrag, frag);
}
