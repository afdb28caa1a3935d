// The changes of a segment's bits: an allocation on one disk, a batch of
// frees, and the format of a segment from scratch. Allocation and freeing
// are logged before they count, under the segment's update logger, each
// raising objectVersion by one; a full log (213) undoes the allocation,
// wraps the log and tries again.

#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "classes/basic/LogAssert.h"
#include "disk/Disk.h"
#include "fs/AllocRegion.h"
#include "fs/AllocSegment.h"
#include "fs/fserrlog.h"
#include "fs/llalloc.h"
#include "log/LogFile.h"
#include "stripe/StripeGroup.h"
#include "tasking/config/ConfigKeys.h"

namespace {

bool assertOnStructure() { return int32_t(cfgValues.assertOnStructureError) != 0; }

// Any address size but the narrow one counts as wide. The answer picks the record type of an
// allocation and the element size of a free record, 12 bytes or 8.
bool wideAddrs(const StripeGroupDesc& d) { return d.diskAddrSize != NARROWDASIZE; }

// A disk whose bits no longer count: frees on it are dropped.
bool freesDropped(int status) {
  return status == DiskNotInUse || status == DiskBeingFormatted || status == DiskBeingDeleted ||
         status == DiskBeingDeletedP || status == DiskReferencesBeingRemoved;
}

}  // namespace

// With assertions on structure errors the segment must pass its check at
// every step of a change.
#define CHECK_SEGMENT_SOUND()                                                        \
  do {                                                                               \
    if (assertOnStructure()) {                                                       \
      hdr()->checksum.set(AllocChecksumUnchecked);                                   \
      AllocValidation v_ = validation();                                             \
      if (validateAlloc(segData(), activeBytes, &v_) != E_OK)                        \
        logAssertFailed(0, __FILE__, __LINE__, 0, 0, 0, nullptr, "err == E_OK");     \
    }                                                                                \
  } while (0)

// Called by alloc with the segment mutex held, which ranks outside the log's mutexes, and only
// after the open update was cancelled.
Errno AllocSegment::wrapLog() {
  ThMutexHolder h(&amP->lfP->mutex);
  return amP->lfP->wrapLogInternal(LogFile::wrapForSpace, 0);
}

// Appends one allocation record without touching the segment. A region under an online check takes
// the fsck record whatever the address width, and that record alone carries the region number. The
// version passed in is the one the segment will have after the change, so the caller stores it in
// the header only once the append has worked.
Errno AllocSegment::logAlloc(int d, int first, int n, uint64_t version, int64_t* lsn) {
  LogFile* lf = amP->lfP;
  const RepDiskAddr* rda = &recDA.recDA;
  const int ns = recDA.nSectors;
  AllocCheckRtn rtn = nullptr;
  uint32_t node = 0;
  if (amP->checkCovers(uint32_t(regNo), &rtn, &node))
    return lf->append(LogAllocOnlineFsck, singleRecord, 0, 0, lsn, AllocFsckLogFormat, rda, ns,
                      int64_t(version), uint32_t(d), uint32_t(first), n, uint32_t(regNo));
  if (wideAddrs(*amP->sgDescP))
    return lf->append(LogAllocNew, singleRecord, 0, 0, lsn, AllocNewLogFormat, rda, ns,
                      int64_t(version), uint32_t(d), uint32_t(first), n);
  return lf->append(LogAllocOld, singleRecord, 0, 0, lsn, AllocOldLogFormat, rda, ns,
                    int64_t(version), d, uint32_t(first), n);
}

// Takes n subblocks on one disk, with or without a log record. Finding no run is not an error: the
// result is then E_OK with *first at -1, so a caller must test both. The segment mutex is held
// from access to release, across any wrap of the log and retry.
Errno AllocSegment::alloc(int d, int n, int* first, int64_t* lsn, int* budget) {
  *first = -1;
  const StripeGroupDesc& desc = *amP->sgDescP;
  const int spb = desc.subblocksPerFullBlock > 0 ? desc.subblocksPerFullBlock : 32;
  if (d < 0 || d >= desc.nDiskDataItems || d >= SGDescMaxDisks || n < 1 || n > spb ||
      !hasAllocInfoForDisk(d))
    return E_INVAL;
  // *lsn is input as well as output, so the request is read before a logged allocation overwrites
  // it. The unlogged path leaves it as it was.
  const bool unlogged = *lsn == AllocNoLogLsn;
  if (!unlogged && amP->lfP == nullptr) return E_NO_LOG;
  if (Errno rc = access(LockData, 1, 1, unlogged ? nullptr : budget)) return rc;
  // This is the start of the whole segment, not of disk d's section. Every disk's suballocator is
  // handed the same pointer and finds its own bits from there.
  SuballocData* area = reinterpret_cast<SuballocData*>(segData());
  const BaseSuballocator& sa = suballoc(d);
  int run = -1, du = 0, df = 0;
  Errno rc = E_OK;
  if (unlogged) {
    // The logged path hands the record's address to beginUpdate. Without that step the address is
    // checked here, before a bit changes.
    if (recDA.recDA.nReplicas < 1) rc = E_METADATA;
    else if (recDA.recDA.broken) rc = E_DATA_LOST;
    if (rc == E_OK) {
      run = sa.subAlloc(n, area, &du, &df);
      if (run >= 0) {
        dataP->modified = 1;
        // Even without a record the version goes up by one for the changed bits.
        hdr()->objectVersion.set(objectVersion() + 1);
      } else {
        run = -1;
      }
    }
  } else {
    CHECK_SEGMENT_SOUND();
    StripeGroup* sg = amP->sgP;
    // Only a full log that was wrapped successfully leads to another pass. Each pass opens a new
    // update and searches again, so the run may differ from the one undone.
    for (;;) {
      if ((rc = allocUpdate.beginUpdate(amP->lfP, AllocSegmentBlock, &recDA, &recDA.recDA,
                                        recDA.nSectors)) != E_OK)
        break;
      run = sa.subAlloc(n, area, &du, &df);
      // Here rc is still E_OK. A result of -1 means just that no run of n is free, while other
      // negative values are reported first and then turned into -1 for the caller.
      if (run < 0) {
        allocUpdate.cancelUpdate();
        // A damaged index: reported, the allocation looks elsewhere.
        if (run != -1)
          LogFSError(FSErrAllocSegment, sg != nullptr ? sg->volumeName() : "", "4 4 4 4",
                     uint32_t(run), uint32_t(d), uint32_t(recordNo), uint32_t(n));
        run = -1;
        break;
      }
      // The header keeps its old version until the record is in the log. With the segment at 7 the
      // record says 8; if the log is full the header still says 7, and the next pass logs 8 again.
      const uint64_t version = objectVersion() + 1;
      int64_t recLsn = 0;
      rc = logAlloc(d, run, n, version, &recLsn);
      if (rc == E_LOG_FULL) {
        int u2 = 0, f2 = 0;
        // The bits go back before the update is cancelled, so the buffer again matches its
        // unchanged version. The deltas of the undo are dropped because the map has not yet been
        // told of the allocation.
        const Errno undo = sa.subDealloc(run, n, area, &u2, &f2);
        if (undo != E_OK) logAssertFailed(0, __FILE__, __LINE__, undo, 0, 0, nullptr, "e == E_OK");
        allocUpdate.cancelUpdate();
        run = -1;
        if ((rc = wrapLog()) != E_OK) break;
        continue;
      }
      AllocCheckRtn rtn = nullptr;
      uint32_t node = 0;
      // The check routine runs after the append and takes disk numbers from 1, hence d + 1. Its
      // failure is handled like a failed append: the file system panics and the caller gets
      // E_PANIC.
      if (rc == E_OK && amP->checkCovers(uint32_t(regNo), &rtn, &node) && rtn != nullptr)
        rc = rtn(node, sg, d + 1, regNo, run, n);
      if (rc != E_OK) {
        // The bits stay changed in the buffer; a panicked file system
        // writes nothing more.
        if (sg != nullptr) sg->SGPanic(rc, __FILE__, __LINE__);
        allocUpdate.cancelUpdate();
        rc = E_PANIC;
        run = -1;
        du = df = 0;
        break;
      }
      dataP->modified = 1;
      hdr()->objectVersion.set(version);
      allocUpdate.endUpdate(recLsn, recLsn, 1);
      *lsn = recLsn;
      break;
    }
    if (rc == E_OK) CHECK_SEGMENT_SOUND();
  }
  if (rc == E_OK && run >= 0) amP->updateRegionFreeSpace(regionP, d, du, df);
  release();
  *first = run;
  return rc;
}

// Frees a batch under one log record and one version step. An element that cannot be freed does
// not fail the call: it is marked with disk index -1 and the rest go on, so E_OK does not mean
// that every element was freed. A count of 0, or a batch with every element dropped, still logs a
// record and raises the version.
Errno AllocSegment::deallocMultiple(deallocFuncshipElement* elems, int count, DeltaPerDisk* deltas) {
  LogFile* lf = amP->lfP;
  if (lf == nullptr) return E_NO_LOG;
  if (count < 0 || count > MaxDeallocElems || (count > 0 && elems == nullptr)) return E_INVAL;
  const StripeGroupDesc& desc = *amP->sgDescP;
  const bool wide = wideAddrs(desc);
  // The same figure must go to reserve, append and releaseReservation. Ten elements make 120 bytes
  // with wide addresses and 80 with narrow ones.
  const int payload = count * (wide ? DeallocElemBytesWide : DeallocElemBytesNarrow);
  // The packing room of narrow addresses comes first: a failure here
  // leaves the bits, the figures and the log as they were.
  std::unique_ptr<char[]> packed;
  if (!wide && count > 0) {
    packed.reset(new (std::nothrow) char[size_t(payload)]);
    if (packed == nullptr) return E_NOMEM;
  }
  // Log space is set aside before the mutex is taken and any bit changes. That is why this method,
  // unlike alloc, has no undo and retry for a full log.
  if (Errno rc = lf->reserve(LogDeallocMultiple, payload, 1)) return rc;
  bool reserved = true;
  if (Errno rc = access(LockData, 1, 1, nullptr)) {
    lf->releaseReservation(LogDeallocMultiple, payload, 1);
    return rc;
  }
  const int nDisks = desc.nDiskDataItems < SGDescMaxDisks ? desc.nDiskDataItems : SGDescMaxDisks;
  // The caller's record, or one of this call's own when it has too few disks.
  DeltaPerDisk own;
  if (deltas == nullptr || deltas->nDisks < nDisks) {
    if (own.reset(nDisks) != E_OK) {
      release();
      lf->releaseReservation(LogDeallocMultiple, payload, 1);
      return E_NOMEM;
    }
    deltas = &own;
  }
  Errno rc = allocUpdate.beginUpdate(lf, AllocSegmentBlock, &recDA, &recDA.recDA, recDA.nSectors);
  bool open = rc == E_OK;
  StripeGroup* sg = amP->sgP;
  const int spb = desc.subblocksPerFullBlock > 0 ? desc.subblocksPerFullBlock : 32;
  SuballocData* area = reinterpret_cast<SuballocData*>(segData());
  int firstDisk = INT_MAX, lastDisk = -1;
  if (rc == E_OK) {
    CHECK_SEGMENT_SOUND();
    for (int i = 0; i < count; i++) {
      deallocFuncshipElement& e = elems[i];
      const int d = int32_t(e.diskIndex);
      const int n = int32_t(e.nSubblocks);
      // Dropped elements are not counted or reported as errors. The mark is set before the record
      // is built, so the record carries it too.
      if (d >= 0 && d < nDisks && desc.diskDataPP[d] != nullptr &&
          freesDropped(desc.diskDataPP[d]->status)) {
        e.diskIndex = uint32_t(-1);
        continue;
      }
      // Starting from E_INVAL sends an element that fails the range checks down the same path as
      // one the suballocator refuses.
      Errno err = E_INVAL;
      int du = 0, df = 0;
      // The element may come from another node: its disk and run are
      // checked before the bits are touched.
      if (d >= 0 && d < nDisks && hasAllocInfoForDisk(d) && n >= 1 && n <= spb &&
          e.firstSubblock <= uint32_t(INT_MAX))
        err = suballoc(d).subDealloc(int(e.firstSubblock), n, area, &du, &df);
      if (err != E_OK) {
        if (sg != nullptr) {
          ThMutexHolder h(&sg->fileAllocPoolMutex);
          sg->countDeallocErrorM(n, spb);
        }
        // A disk index out of range gives no disk to compute a sector for, so -1 is reported
        // instead.
        const int64_t sector =
            d >= 0 && d < nDisks
                ? allocSubblk2DiskSector(uint32_t(regNo), int64_t(e.firstSubblock), d + 1, desc)
                : -1;
        LogFSError(FSErrDeallocMultiple, sg != nullptr ? sg->volumeName() : "", "4 4 8 4 4 4 4",
                   uint32_t(err), uint32_t(d + 1), sector, uint32_t(n),
                   uint32_t(regNo), uint32_t(segNo), e.firstSubblock);
        e.diskIndex = uint32_t(-1);
        continue;
      }
      // Added rather than assigned, since several elements may lie on one disk.
      deltas->deltas[d].unfrag += du;
      deltas->deltas[d].frag += df;
      // Frees on disks 5, 2 and 9 leave 2 and 9 here, and the cursors are later given the range
      // from 2 up to but not including 10.
      if (d < firstDisk) firstDisk = d;
      if (d > lastDisk) lastDisk = d;
    }
    // The record in this node's byte order: 12-byte elements as they
    // stand, or packed into 8 bytes for narrow disk addresses.
    const char* bytes = reinterpret_cast<const char*>(elems);
    if (packed != nullptr) {
      for (int i = 0; i < count; i++) {
        // Narrowing keeps the mark of a dropped element: 0xFFFFFFFF becomes -1 in 16 bits. Packing
        // must therefore follow the loop that sets the marks.
        const int16_t d16 = int16_t(int32_t(elems[i].diskIndex));
        const int16_t n16 = int16_t(int32_t(elems[i].nSubblocks));
        memcpy(&packed[size_t(i) * 8], &d16, 2);
        memcpy(&packed[size_t(i) * 8 + 2], &n16, 2);
        memcpy(&packed[size_t(i) * 8 + 4], &elems[i].firstSubblock, 4);
      }
      bytes = packed.get();
    }
    if (rc == E_OK) {
      const uint64_t version = objectVersion() + 1;
      int64_t lsn = 0;
      rc = lf->append(LogDeallocMultiple, singleRecord, LogFile::AppendReserved, payload, &lsn,
                      DeallocMultipleLogFormat, &recDA.recDA, recDA.nSectors, uint32_t(segNo),
                      int64_t(version), count, payload, bytes);
      if (rc != E_OK) {
        if (rc != E_PANIC) logAssertFailed(0, __FILE__, __LINE__, rc, 0, 0, nullptr, "err == E_PANIC");
      } else {
        // The append has used up the reservation and endUpdate closes the update. Clearing both
        // flags keeps the common exit below from giving either back a second time.
        reserved = false;
        dataP->modified = 1;
        hdr()->objectVersion.set(version);
        allocUpdate.endUpdate(lsn, lsn, 1);
        open = false;
        CHECK_SEGMENT_SOUND();
      }
    }
  }
  if (lastDisk >= 0) {
    // The cursors must see the deltas before the loop below sets them to zero.
    if (regionP != nullptr && regionP->nSet > 0)
      amP->updateCursorStamps(regionP, firstDisk, lastDisk + 1, deltas);
    for (int d = firstDisk; d <= lastDisk; d++) {
      DeltaPerDiskEntry& x = deltas->deltas[d];
      if (x.unfrag == 0 && x.frag == 0) continue;
      amP->updateRegionFreeSpace(regionP, d, x.unfrag, x.frag);
      // Amounts already handed to the map are cleared, so a caller that passes the same record in
      // again does not count them twice.
      x.unfrag = x.frag = 0;
    }
  }
  release();
  if (open) allocUpdate.cancelUpdate();
  if (reserved) lf->releaseReservation(LogDeallocMultiple, payload, 1);
  return rc;
}

// ---- Format.

Errno AllocSegment::markAllFree() {
  // Only a map without a log may be formatted, and only a segment with no logged update, because
  // the version that replay compares against restarts at 0 below.
  LOGASSERT(amP->lfP == NULL);
  LOGASSERT(allocUpdate.lastUpdateLsn == 0);
  const StripeGroupDesc& desc = *amP->sgDescP;
  char* data = segData();
  memset(data, 0, size_t(bufSize));
  AllocSegHeader* h = hdr();
  h->magic.set(ALLOCMAP_MAGIC);
  h->format.set(AllocMapFormat);
  h->dataLen.set(uint32_t(calcNewSegmentDataLen(desc, segNo)));
  h->checksum.set(AllocChecksumUnchecked);
  h->objectVersion.set(0);
  h->totalSpace.set(0);
  h->totalUnfragSpace.set(0);
  h->writerNode.set(amP->localNodeAddr());
  h->writeTime.set(uint32_t(time(nullptr)));
  Errno last = E_OK;
  for (int i = 0; i < desc.nDiskDataItems && i < SGDescMaxDisks; i++) {
    if (!hasAllocInfoForDisk(i)) continue;
    const SGDiskData* x = desc.diskDataPP[i];
    // The section must lie behind the header and end within the buffer before its magic and bits
    // are written.
    if (x->allocSegOffset < AllocSegHeaderBytes ||
        x->allocSegOffset + x->allocRegionLen > bufSize)
      return E_METADATA;
    putBE32(data + x->allocSegOffset, allocSectionMagic(i));
    // A failed disk does not stop the others; the last error is returned after all were tried.
    if (Errno rc = x->suballoc.reinit(desc.blockMapType == 0, reinterpret_cast<SuballocData*>(data)))
      last = rc;
  }
  // The contents were built here and not read, so they are declared valid by hand.
  dataValid = 1;
  dataP->modified = 1;
  return last;
}

// Marks the part of a disk's sector range that falls into this segment's region. The range may
// span many regions or miss this one, which gives E_OK with nothing changed, so the same range can
// be applied to each segment in turn.
Errno AllocSegment::markSectorRange(int d, int64_t start, int64_t count, int free) {
  if (!hasAllocInfoForDisk(d)) return E_OK;
  const StripeGroupDesc& desc = *amP->sgDescP;
  const SGDiskData* x = desc.diskDataPP[d];
  const int64_t sps = allocSectorsPerSubblock(desc);
  const int64_t spb = desc.subblocksPerFullBlock > 0 ? desc.subblocksPerFullBlock : 32;
  // Whole subblocks from the allocation origin: a free range shrinks to
  // them, a range in use grows to them.
  int64_t r = (int64_t(x->alignSectors) + start) % sps;
  // The remainder of a negative sum is negative in C++: -5 with 16 sectors per subblock becomes
  // 11.
  if (r < 0) r += sps;
  if (free) {
    if (r != 0) {
      start += sps - r;
      count -= sps - r;
    }
    if (count <= 0) return E_OK;
  } else {
    start -= r;
    count += r;
  }
  if (count % sps != 0) {
    if (free) {
      count -= count % sps;
      if (count <= 0) return E_OK;
    } else {
      count += sps - count % sps;
    }
  }
  uint32_t r1 = 0, r2 = 0;
  int64_t s1 = 0, s2 = 0;
  diskSector2AllocSubblk(start, d + 1, desc, &r1, &s1);
  // The end is exclusive: it is the position of the first sector after the range.
  diskSector2AllocSubblk(start + count, d + 1, desc, &r2, &s2);
  const uint32_t R = uint32_t(regNo);
  const int64_t bits = x->allocBitsPerRegion;
  auto above = [&](int64_t s) { return (s / spb + 1) * spb; };
  auto below = [&](int64_t s) { return s / spb * spb; };
  // Here one block row runs through all regions in order. Take a start in region 3 at subblock 70
  // with 32 subblocks per block: region 1 has its block 64 to 95 before the start and begins at
  // 96, while region 5 has it after the start and begins at 64. The end is moved by the same rule.
  if (desc.blockMapType == 0) {
    if (R < r1) s1 = above(s1);
    else if (R > r1) s1 = below(s1);
    if (R < r2) s2 = above(s2);
    else if (R > r2) s2 = below(s2);
  } else {
    // Here each region is one contiguous stretch. For a range from region 2 to region 5, region 3
    // gets 0 to bits, all of it, and region 6 gets 0 to 0, nothing.
    if (R < r1) s1 = bits;
    else if (R > r1) s1 = 0;
    if (R < r2) s2 = bits;
    else if (R > r2) s2 = 0;
  }
  if (s1 < 0) s1 = 0;
  if (s2 > bits) s2 = bits;
  if (s2 - s1 <= 0) return E_OK;
  SuballocData* area = reinterpret_cast<SuballocData*>(segData());
  if (free) return x->suballoc.markFree(int(s1), int(s2 - s1), area);
  int du = 0, df = 0;
  return x->suballoc.markInUse(int(s1), int(s2 - s1), area, &du, &df);
}

Errno AllocSegment::markReserved(int d) {
  const StripeGroupDesc& desc = *amP->sgDescP;
  auto used = [&](int64_t start, int64_t n) {
    const Errno rc = markSectorRange(d, start, n, 0);
    // Ranges in use grow to whole subblocks and so can meet. With 16 sectors per subblock and no
    // alignment, sectors 0, 1 and 2 to 7 all land in the first subblock, so E_BUSY is accepted.
    return rc == E_BUSY ? Errno(E_OK) : rc;
  };
  if (Errno rc = used(0, 1)) return rc;
  if (Errno rc = used(1, 1)) return rc;
  if (Errno rc = used(2, 6)) return rc;
  AllocDiskAreas areas;
  if (!amP->diskAreas(d, &areas)) return E_CANCELED;
  if (Errno rc = used(areas.firstDescSector, areas.nDescSectors)) return rc;
  // The paxos area sits beside a descriptor area of the standard length
  // only; elsewhere its sectors are the file system's.
  const int64_t dss = areas.sectorSize > 0 ? areas.sectorSize : 512;
  // The length is rounded up to whole sectors: 4082 sectors of 512 bytes, or 511 of 4096.
  if (areas.nDescSectors == (0x1FE400 + dss - 1) / dss && areas.nPaxosSectors > 0)
    if (Errno rc = used(areas.firstPaxosSector, areas.nPaxosSectors)) return rc;
  const SGDiskData* x = desc.diskDataPP[d];
  const int ss = desc.sectorSize > 0 ? desc.sectorSize : 512;
  const int sectorsPerInode = desc.inodeSize > ss ? desc.inodeSize / ss : 1;
  if (Errno rc = used(x->inode0Sector, sectorsPerInode)) return rc;
  // The bits start alignSectors before sector 0 of the disk, and this negative range keeps that
  // stretch from being allocated.
  if (x->alignSectors > 0)
    if (Errno rc = used(-int64_t(x->alignSectors), x->alignSectors)) return rc;
  const int64_t sps = allocSectorsPerSubblock(desc);
  const int64_t covered = int64_t(x->allocBitsPerRegion) * desc.nAllocRegions;
  const int64_t size = amP->diskSubblocks(d);
  // The regions' bits can reach past the end of the disk. If they cover 10000 subblocks and the
  // disk has 9900, the last 100 are marked in use. Subtracting alignSectors turns the subblock
  // position back into a sector.
  if (covered > size)
    if (Errno rc = used(size * sps - x->alignSectors, (covered - size) * sps)) return rc;
  return E_OK;
}

Errno AllocSegment::format(LLAllocMap* ll) {
  // Asks for a buffer but not for valid contents, since the old record is about to be replaced and
  // need not be readable.
  if (Errno rc = access(LockBuffer, 0, 1, nullptr)) return rc;
  Errno rc = markFormatted(ll);
  if (rc == E_OK) rc = flushAndDiscardData();
  release();
  return rc;
}

// The order decides the result: everything free, then the reserved sectors, then the range in use
// of ll, and last the holes inside that range. Freeing the holes before marking the range would
// lose them. A null ll leaves just the reserved sectors in use.
Errno AllocSegment::markFormatted(LLAllocMap* ll) {
  Errno rc = markAllFree();
  const StripeGroupDesc& desc = *amP->sgDescP;
  for (int i = 0; rc == E_OK && i < desc.nDiskDataItems && i < SGDescMaxDisks; i++) {
    if (!hasAllocInfoForDisk(i)) continue;
    if ((rc = markReserved(i)) != E_OK) break;
    if (ll == nullptr || i >= ll->nDisks) continue;
    long long first = 0, n = 0;
    ll->getSectorRangeInUse(i, &first, &n);
    if (n > 0) {
      const Errno e = markSectorRange(i, first, n, 0);
      if (e != E_OK) logAssertFailed(0, __FILE__, __LINE__, e, 0, 0, nullptr, "e == E_OK");
    }
    int cursor = 0;
    HoleInfo* hole = nullptr;
    long long hs = 0, hn = 0;
    // The cursor and hole carry the position from call to call, and any result but E_OK ends the
    // walk. A hole shrinks to whole subblocks, so a subblock it covers only in part stays in use.
    while (ll->getNextHole(i, &cursor, &hole, &hs, &hn) == E_OK) {
      const Errno e = markSectorRange(i, hs, hn, 1);
      if (e != E_OK) logAssertFailed(0, __FILE__, __LINE__, e, 0, 0, nullptr, "e == E_OK");
    }
  }
  return rc;
}
