// Replay of the block allocation map's records of a failed node's log on
// the segments as recovery reads them. Each record carries the segment's
// objectVersion after its change: it is applied exactly when the segment on
// disk is one version behind, so a replay run twice changes nothing more.

#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/Checksum.h"
#include "classes/basic/LogAssert.h"
#include "disk/Buffer.h"
#include "fs/AllocSegment.h"
#include "log/LogFile.h"
#include "log/LogRecovery.h"
#include "stripe/StripeGroup.h"
#include "tasking/config/ConfigKeys.h"

// Turns each logged segment change into one edit of the segment's buffer, through two handlers
// that registerAllocSegmentRecords hands to the log code. A handler reads the record's fields and
// checks its address and its disk or elements on every pass, but goes on to the segment only on
// pass 2 and for an lsn above the address's done lsn. It gets the buffer from readReplayed;
// applyAllocRecord or applyDeallocMultiple then compares versions, changes the bits and has
// finishReplayed update the header. The dirty result decides whether the handler marks the buffer,
// and an error leaves it false.
AllocReplayCheckFn allocReplayCheckOf = nullptr;

namespace {

constexpr bool HostLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// Each format here must be the one the handler passes to getNextRecord for that type, because the
// output arguments there follow the format's order.
const LogRecordTypeReg allocSegRecordTypes[] = {
    {LogAllocOld, AllocOldLogFormat, RecoverAllocSegment, LRF_NON_BLOCKING},
    {LogDeallocOld, AllocOldLogFormat, RecoverAllocSegment, LRF_NON_BLOCKING},
    {LogAllocNew, AllocNewLogFormat, RecoverAllocSegment, LRF_NON_BLOCKING},
    {LogDeallocNew, AllocNewLogFormat, RecoverAllocSegment, LRF_NON_BLOCKING},
    {LogAllocOnlineFsck, AllocFsckLogFormat, RecoverAllocSegment, LRF_NON_BLOCKING},
    {LogDeallocMultiple, DeallocMultipleLogFormat, RecoverDeallocMultiple, LRF_RES_REQUIRED},
};

int sectorBytes(const StripeGroupDesc& d) { return d.sectorSize > 0 ? d.sectorSize : 512; }

bool replayTolerant(StripeGroup* sg) { return sg != nullptr && sg->replayTolerant(); }

// A disk whose free space the header's totals hold (as the segment's
// write counts them).
bool inTotals(const StripeGroupDesc& d, int disk) {
  // There is no null check here: callers run sectionOf on the disk first, which refuses a missing
  // descriptor.
  const SGDiskData* x = d.diskDataPP[disk];
  return (x->status == DiskInUse || x->status == DiskReplacement) && x->holdsData;
}

// The section of disk index d inside a record of avail bytes, its tag right.
Errno sectionOf(const StripeGroupDesc& d, int disk, const char* rec, int avail) {
  // The index is tested against both the item count and the table's size before the table is read.
  const SGDiskData* x = disk >= 0 && disk < d.nDiskDataItems && disk < SGDescMaxDisks
                            ? d.diskDataPP[disk]
                            : nullptr;
  if (x == nullptr) return E_METADATA;
  // Offsets count from the start of the record. With avail 4096, a section at 4000 of length 200
  // would end at 4200 and is refused before its tag is read.
  const int64_t off = x->allocSegOffset;
  if (off < AllocSegHeaderBytes || off + x->allocRegionLen > avail) return E_METADATA;
  // The suballocator's area has its own offset from the record's start, so the section's bounds do
  // not cover it.
  if (x->suballoc.dataOffset < 0 || x->suballoc.dataOffset + x->suballoc.areaBytes() > avail)
    return E_METADATA;
  if (getBE32(rec + off) != allocSectionMagic(disk)) return E_METADATA;
  return E_OK;
}

// The segment in the buffer after its change: totals moved, writer,
// time, version and checksum.
void finishReplayed(AllocSegHeader* h, int64_t totalDelta, int64_t unfragDelta, uint64_t version,
                    uint32_t writer) {
  // The deltas are signed and the fields unsigned, so the sum is formed in 64 bits and then
  // narrowed: 1000 with a delta of -8 becomes 992.
  h->totalSpace.set(uint32_t(int64_t(h->totalSpace.get()) + totalDelta));
  h->totalUnfragSpace.set(uint32_t(int64_t(h->totalUnfragSpace.get()) + unfragDelta));
  h->writerNode.set(writer);
  h->writeTime.set(uint32_t(time(nullptr)));
  h->objectVersion.set(version);
  // This comes last because the checksum covers the fields set above. A segment marked unchecked
  // keeps that mark.
  if (h->checksum.get() != AllocChecksumUnchecked)
    h->checksum.set(CalcChecksum(h, int(h->dataLen.get()), AllocSegChecksumOffset));
}

}  // namespace

Errno registerAllocSegmentRecords() {
  return LogConfig::registerLogRecordFormats(
      allocSegRecordTypes, int(sizeof allocSegRecordTypes / sizeof allocSegRecordTypes[0]));
}

Errno allocReplayVersion(uint64_t onDisk, uint64_t version, bool tolerant, bool* apply, bool* dirty) {
  *apply = *dirty = false;
  // For a record of version 8, a segment at 9 is left alone, at 8 is reported dirty without being
  // changed, at 7 gets the change, and at 5 fails with E_LOG_RECOVERY.
  if (onDisk > version) return E_OK;
  if (onDisk == version) {
    *dirty = true;
    return E_OK;
  }
  // onDisk is below version here, so adding one cannot wrap. A larger gap means a change in
  // between is absent, and this one cannot go on top.
  if (onDisk + 1 != version) {
    // Tolerance suppresses only the assert; the error is returned either way.
    if (int32_t(cfgValues.assertOnStructureError) != 0 && !tolerant)
      logAssertFailed(2, __FILE__, __LINE__, 0, 0, 0,
                      logAssertData("RecoverAllocSegment hdrP->objectVersion %d objectVersion %d",
                                    int(onDisk), int(version)),
                      "RecoverAllocSegment bad objectVersion");
    return E_LOG_RECOVERY;
  }
  *apply = *dirty = true;
  return E_OK;
}

Errno applyAllocRecord(const StripeGroupDesc& d, LogRecordType type, uint64_t version, int disk,
                       int first, int n, char* rec, int avail, uint32_t writer, bool tolerant,
                       bool* dirty) {
  *dirty = false;
  auto* h = reinterpret_cast<AllocSegHeader*>(rec);
  bool apply = false;
  if (Errno rc = allocReplayVersion(h->objectVersion.get(), version, tolerant, &apply, dirty))
    return rc;
  // When the versions are equal, dirty is already true here and reaches the caller with no bit
  // changed.
  if (!apply) return E_OK;
  *dirty = false;
  if (Errno rc = sectionOf(d, disk, rec, avail)) return rc;
  const BaseSuballocator& sa = d.diskDataPP[disk]->suballoc;
  // The suballocator is given the start of the record, not of the section, since its dataOffset
  // counts from there.
  auto* area = reinterpret_cast<SuballocData*>(rec);
  int du = 0, df = 0;
  Errno rc;
  if (type == LogAllocOld || type == LogAllocNew || type == LogAllocOnlineFsck) {
    rc = n < 1 ? Errno(E_INVAL) : sa.markInUse(first, n, area, &du, &df);
  } else {
    if (type != LogDeallocOld && type != LogDeallocNew)
      logAssertFailed(0, __FILE__, __LINE__, type, 0, 0, nullptr,
                      "recType == DeallocBlockLogRecOld || recType == DeallocBlockLogRecNew");
    rc = n < 1 ? Errno(E_INVAL) : sa.subDealloc(first, n, area, &du, &df);
  }
  if (rc != E_OK) return rc;
  // The bits of such a disk have changed all the same; only the header's sums stay put.
  if (!inTotals(d, disk)) du = df = 0;
  // The total moves by both parts, the unfragmented figure by du alone: du 32 and df -8 give 24
  // and 32.
  finishReplayed(h, int64_t(du) + df, du, version, writer);
  *dirty = true;
  return E_OK;
}

Errno decodeDeallocElems(const char* room, int len, int count, bool wide, bool swap,
                         deallocFuncshipElement* out) {
  // This bound must come first: it limits both the product below and the writes to out, which the
  // caller sizes for MaxDeallocElems.
  if (count < 0 || count > MaxDeallocElems) return E_METADATA;
  const int each = wide ? DeallocElemBytesWide : DeallocElemBytesNarrow;
  if (len != count * each) return E_METADATA;
  for (int i = 0; i < count; i++) {
    const char* p = room + size_t(i) * size_t(each);
    if (wide) {
      uint32_t w[3];
      memcpy(w, p, sizeof w);
      for (uint32_t& x : w) x = sw32(x, swap);
      // The disk index and the count are the low 16 bits of their words.
      out[i].diskIndex = uint32_t(int32_t(int16_t(w[0] & 0xFFFF)));
      // The count is signed too: 0xFFFF widens to -1, which applyDeallocMultiple refuses as less
      // than 1.
      out[i].nSubblocks = uint32_t(int32_t(int16_t(w[1] & 0xFFFF)));
      out[i].firstSubblock = w[2];
    } else {
      // A narrow element holds the disk index at byte 0, the count at byte 2 and the first
      // subblock at byte 4.
      const uint16_t dsk = rdSw16(p, swap);
      const uint16_t n = rdSw16(p + 2, swap);
      const uint32_t first = rdSw32(p + 4, swap);
      // Sign extension turns 0xFFFF into 0xFFFFFFFF, which reads back as -1, the disk value
      // applyDeallocMultiple passes over.
      out[i].diskIndex = uint32_t(int32_t(int16_t(dsk)));
      out[i].nSubblocks = uint32_t(int32_t(int16_t(n)));
      out[i].firstSubblock = first;
    }
  }
  return E_OK;
}

Errno applyDeallocMultiple(const StripeGroupDesc& d, uint64_t version,
                           const deallocFuncshipElement* elems, int count, char* rec, int avail,
                           uint32_t writer, bool tolerant, bool* dirty) {
  *dirty = false;
  auto* h = reinterpret_cast<AllocSegHeader*>(rec);
  bool apply = false;
  if (Errno rc = allocReplayVersion(h->objectVersion.get(), version, tolerant, &apply, dirty))
    return rc;
  if (!apply) return E_OK;
  *dirty = false;
  // The elements go into a copy of the record: one that fails part-way
  // leaves the record as it was, never bits changed under a header and a
  // checksum that no longer match them.
  if (avail < AllocSegHeaderBytes) return E_METADATA;
  std::unique_ptr<char[]> copy(new (std::nothrow) char[size_t(avail)]);
  if (copy == nullptr) return E_NOMEM;
  memcpy(copy.get(), rec, size_t(avail));
  auto* area = reinterpret_cast<SuballocData*>(copy.get());
  int64_t total = 0, unfrag = 0;
  for (int i = 0; i < count; i++) {
    const deallocFuncshipElement& e = elems[i];
    const int disk = int32_t(e.diskIndex);
    const int n = int32_t(e.nSubblocks);
    if (disk == -1) continue;
    if (Errno rc = sectionOf(d, disk, copy.get(), avail)) return rc;
    // subDealloc takes an int, so a first subblock above INT32_MAX would turn negative in the cast
    // below.
    if (n < 1 || e.firstSubblock > uint32_t(INT32_MAX)) return E_INVAL;
    int du = 0, df = 0;
    if (Errno rc = d.diskDataPP[disk]->suballoc.subDealloc(int(e.firstSubblock), n, area, &du, &df))
      return rc;
    // This skips the sums only; the subblocks are already freed in the copy.
    if (!inTotals(d, disk)) continue;
    total += n;
    unfrag += du;
  }
  // h points into rec, not into the copy, so the header may be updated only after this copy back,
  // which would otherwise overwrite it.
  memcpy(rec, copy.get(), size_t(avail));
  finishReplayed(h, total, unfrag, version, writer);
  *dirty = true;
  return E_OK;
}

namespace {

// Reads the segment a record names through the replay's cache: 0 with the
// buffer, 0 with a null buffer when a tolerated 214 skips it, or an error.
Errno readReplayed(StripeGroup* sg, LogRecovery* recovery, const RepDiskAddr& rda, int nSectors,
                   int segNum, Buffer** buf, void** handle, int* avail) {
  const StripeGroupDesc& d = sg->sgDesc;
  // The limit rounds up to whole sectors: 1000 bytes in 512-byte sectors allow 2.
  const int ss = sectorBytes(d);
  // The sector count came from the log: it must fit one segment record.
  const int64_t most = (int64_t(d.bytesPerAllocSegment) + ss - 1) / ss;
  if (nSectors < 1 || nSectors > most || segNum < 0 || segNum >= d.nSegmentsPerRegion)
    return E_METADATA;
  *avail = nSectors * ss;
  AllocValidation v{&d, *avail, segNum};
  *buf = nullptr;
  Errno rc = recovery->getData(rda, nSectors, buf, handle, AllocSegment::validate, &v,
                               LogRecovery::DefaultFlushCB, nullptr, -1, RepDiskAddr());
  // The caller sees E_OK with a null buffer and returns success without applying the record.
  if (rc == E_METADATA && replayTolerant(sg)) {
    *buf = nullptr;
    return E_OK;
  }
  return rc;
}

bool addressUsable(const RepDiskAddr& rda) { return !rda.broken && rda.nReplicas >= 1; }

}  // namespace

Errno RecoverAllocSegment(StripeGroup* sg, LogRecovery* recovery, LogFile* lf, LogRecordType type,
                          int64_t lsn, int pass, unsigned* eol) {
  RepDiskAddr rda;
  int16_t nSectors = 0, n = 0;
  int64_t version = 0;
  int32_t disk = 0, first = 0, region = 0;
  Errno rc;
  // The old format carries a 16-bit disk index. It is widened with its sign, so a negative one
  // fails the range check below.
  if (type == LogAllocOld || type == LogDeallocOld) {
    int16_t d16 = 0;
    rc = lf->getNextRecord(type, eol, AllocOldLogFormat, &rda, &nSectors, &version, &d16, &first, &n);
    disk = d16;
  } else if (type == LogAllocOnlineFsck) {
    rc = lf->getNextRecord(type, eol, AllocFsckLogFormat, &rda, &nSectors, &version, &disk, &first,
                           &n, &region);
  } else {
    rc = lf->getNextRecord(type, eol, AllocNewLogFormat, &rda, &nSectors, &version, &disk, &first, &n);
  }
  if (rc != E_OK || *eol) return rc;
  const StripeGroupDesc& d = sg->sgDesc;
  // Checked before the pass test, so a bad disk is reported on every pass and the table lookups
  // further down are in range.
  if (!addressUsable(rda) || disk < 0 || disk >= d.nDiskDataItems || disk >= SGDescMaxDisks ||
      d.diskDataPP[disk] == nullptr)
    return E_METADATA;
  if (pass != 2) return E_OK;
  if (lsn <= recovery->getDoneLsn(rda)) return E_OK;
  // Only this record type carries the region that the hook needs. The callback gets the disk index
  // plus one, and an error from it ends the replay of this record before the segment is read.
  if (type == LogAllocOnlineFsck && allocReplayCheckOf != nullptr) {
    AllocCheckRtn rtn = nullptr;
    uint32_t node = 0;
    if (allocReplayCheckOf(sg, uint32_t(region), &rtn, &node) && rtn != nullptr)
      if (Errno crc = rtn(node, sg, disk + 1, region, first, n)) return crc;
  }
  Buffer* buf = nullptr;
  void* handle = nullptr;
  int avail = 0;
  // The record names no segment number, so the one to validate against comes from the disk's
  // descriptor.
  if ((rc = readReplayed(sg, recovery, rda, nSectors, d.diskDataPP[disk]->allocSegNum, &buf,
                         &handle, &avail)) != E_OK || buf == nullptr)
    return rc;
  bool dirty = false;
  rc = applyAllocRecord(d, type, uint64_t(version), disk, first, n, buf->getDataP(), avail,
                        allocNodeIp(sg), replayTolerant(sg), &dirty);
  if (dirty) recovery->makeBufDirty(handle);
  return rc;
}

Errno RecoverDeallocMultiple(StripeGroup* sg, LogRecovery* recovery, LogFile* lf,
                             LogRecordType type, int64_t lsn, int pass, unsigned* eol) {
  RepDiskAddr rda;
  int16_t nSectors = 0, count = 0;
  uint32_t segNum = 0;
  int64_t version = 0;
  // The count and the elements come out of one read: room for the most
  // elements a record may carry, a longer payload refused by the read.
  char room[DeallocReplayRoom];
  // Passed in as the room's size; decodeDeallocElems then requires the payload's length to equal
  // count elements exactly.
  int len = int(sizeof room);
  Errno rc = lf->getNextRecord(type, eol, DeallocMultipleLogFormat, &rda, &nSectors, &segNum,
                               &version, &count, &len, room);
  if (rc != E_OK || *eol) return rc;
  if (!addressUsable(rda)) return E_METADATA;
  const StripeGroupDesc& d = sg->sgDesc;
  const bool wide = d.diskAddrSize != NARROWDASIZE;
  // Fields are swapped only when the log's byte order differs from this host's; two little-endian
  // sides need no swap.
  const bool swap = logFieldsLittleEndian(lf->desc.sysFlags.get()) != HostLittleEndian;
  deallocFuncshipElement elems[MaxDeallocElems];
  // Decoding precedes the pass test, so a malformed payload fails on every pass. Only the first
  // count entries of elems are filled.
  if ((rc = decodeDeallocElems(room, len, count, wide, swap, elems)) != E_OK) return rc;
  if (pass != 2) return E_OK;
  if (lsn <= recovery->getDoneLsn(rda)) return E_OK;
  Buffer* buf = nullptr;
  void* handle = nullptr;
  int avail = 0;
  // The segment number comes from the log; one too large for an int turns negative in the cast and
  // readReplayed refuses it.
  if ((rc = readReplayed(sg, recovery, rda, nSectors, int(segNum), &buf, &handle, &avail)) != E_OK ||
      buf == nullptr)
    return rc;
  bool dirty = false;
  rc = applyDeallocMultiple(d, uint64_t(version), elems, count, buf->getDataP(), avail,
                            allocNodeIp(sg), replayTolerant(sg), &dirty);
  if (dirty) recovery->makeBufDirty(handle);
  return rc;
}
