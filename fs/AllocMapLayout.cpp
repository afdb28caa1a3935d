/*
 * Converts between places in the allocation map (region and subblock) and places on disk (block or
 * sector), and measures and checks the map's segments. The conversions rest on two layouts,
 * scatter and cluster, with each direction built from a block step and a sector step that undo one
 * another. Segment lengths and checks both walk the descriptor's disks and select sections by
 * segment number and disk status. Disk arguments of the conversions count from 1, while the
 * indexes used for segments count from 0.
 */
#include "fs/AllocMapLayout.h"

#include <initializer_list>

#include "classes/basic/Checksum.h"
#include "classes/basic/LogAssert.h"
#include "classes/basic/Trace.h"

namespace {

// Whole blocks only: 1024 bits at 32 subblocks a block give 32. The disk number is not checked, so
// it must name an existing entry.
int64_t blocksPerRegion(const StripeGroupDesc& d, int disk) {
  return d.diskDataPP[disk - 1]->allocBitsPerRegion / d.subblocksPerFullBlock;
}

const SGDiskData* diskOf(const StripeGroupDesc& d, int index) {
  if (index < 0 || index >= d.nDiskDataItems || index >= SGDescMaxDisks) return nullptr;
  return d.diskDataPP[index];
}

bool isStatus(int status, std::initializer_list<int> set) {
  for (int s : set)
    if (status == s) return true;
  return false;
}

// The largest end of the sections of segment seg, leaving out the disks of
// the statuses given, in 64 bits: a damaged offset or length ends it past
// the record, never at a wrapped int. No further than the record (whose
// check then refuses the section that reaches past it).
int segmentEnd(const StripeGroupDesc& d, int seg, std::initializer_list<int> leftOut) {
  // Starting from the header means that a segment with no counted section still has the header's
  // length.
  int64_t end = AllocSegHeaderBytes;
  for (int i = 0; i < d.nDiskDataItems && i < SGDescMaxDisks; i++) {
    const SGDiskData* x = d.diskDataPP[i];
    if (x == nullptr || x->allocSegNum != seg || isStatus(x->status, leftOut)) continue;
    const int64_t e = int64_t(x->allocSegOffset) + int64_t(x->allocRegionLen);
    if (e > end) end = e;
  }
  // A record size no larger than the header counts as no limit, and INT32_MAX then keeps the
  // result within an int.
  const int64_t record = d.bytesPerAllocSegment > AllocSegHeaderBytes ? d.bytesPerAllocSegment
                                                                      : int64_t(INT32_MAX);
  return int(end < record ? end : record);
}

// The disks whose sections a segment's active bytes hold.
constexpr std::initializer_list<int> NoSection = {DiskNotInUse, DiskBeingFormatted,
                                                  DiskReferencesBeingRemoved};

}  // namespace

// Scatter deals consecutive disk blocks to the regions in turn; cluster gives each region one run.
// Block 2 of region 3 is disk block 3 + 10 * 2 = 23 when scattered over 10 regions, and 3 * 100 +
// 2 = 302 when clustered at 100 blocks a region.
int64_t allocBlk2DiskBlk(uint32_t region, int64_t block, int disk, const StripeGroupDesc& d) {
  switch (d.blockMapType) {
    case ImapScatter: return int64_t(region) + int64_t(d.nAllocRegions) * block;
    case ImapCluster: return int64_t(region) * blocksPerRegion(d, disk) + block;
  }
  LOGASSERT(!"invalid blockMapType in SGAllocMap::allocBlk2DiskBlk");
  return -1;
}

// With 32 subblocks a block, 16 sectors a subblock, alignSectors 8 and 10 scattered regions,
// subblock 70 of region 3 is subblock 6 of block 2. That is disk block 23, so the sector is (23 *
// 32 + 6) * 16 - 8 = 11864.
int64_t allocSubblk2DiskSector(uint32_t region, int64_t subblock, int disk,
                               const StripeGroupDesc& d) {
  const int64_t spb = d.subblocksPerFullBlock, sps = d.subblockSize / d.sectorSize;
  const int64_t block = allocBlk2DiskBlk(region, subblock / spb, disk, d);
  return (block * spb + subblock % spb) * sps - d.diskDataPP[disk - 1]->alignSectors;
}

void diskBlk2AllocBlk(int64_t diskBlock, int disk, const StripeGroupDesc& d, uint32_t* region,
                      int64_t* block) {
  // A geometry without regions or blocks names no place.
  const int64_t per = d.blockMapType == ImapScatter ? d.nAllocRegions : blocksPerRegion(d, disk);
  // This also keeps the divisions below from dividing by zero. Callers can recognise the case by
  // region 0xFFFFFFFF.
  if (per <= 0) {
    *region = 0xFFFFFFFFu;
    *block = -1;
    return;
  }
  switch (d.blockMapType) {
    case ImapScatter:
      *region = uint32_t(diskBlock % d.nAllocRegions);
      *block = diskBlock / d.nAllocRegions;
      return;
    case ImapCluster:
      *region = uint32_t(diskBlock / per);
      *block = diskBlock % per;
      return;
  }
  LOGASSERT(!"invalid blockMapType in SGAllocMap::allocBlk2DiskBlk");
}

// The inverse of allocSubblk2DiskSector: sector 11864 there becomes subblock 742, disk block 23,
// then region 3 and subblock 70. The sectors of one subblock all give the same answer. For a
// geometry that names no place, *subblock is negative but not always -1, so test the region.
void diskSector2AllocSubblk(int64_t sector, int disk, const StripeGroupDesc& d, uint32_t* region,
                            int64_t* subblock) {
  const int64_t spb = d.subblocksPerFullBlock, sps = d.subblockSize / d.sectorSize;
  const int64_t t = (sector + d.diskDataPP[disk - 1]->alignSectors) / sps;
  int64_t b;
  diskBlk2AllocBlk(t / spb, disk, d, region, &b);
  *subblock = b * spb + t % spb;
}

// Sections of disks being deleted still count here, unlike in calcNewSegmentDataLen. With an
// in-use section ending at 40000 and one being deleted ending at 60000, in a larger record, this
// gives 60000 and the other 40000.
int calcActiveSegmentLen(const StripeGroupDesc& d, int seg) { return segmentEnd(d, seg, NoSection); }

int calcNewSegmentDataLen(const StripeGroupDesc& d, int seg) {
  return segmentEnd(d, seg,
                    {DiskNotInUse, DiskBeingFormatted, DiskReferencesBeingRemoved, DiskBeingDeleted,
                     DiskBeingDeletedP});
}

// Leaves out the same five statuses as calcNewSegmentDataLen; keep the two lists in step. An index
// out of range or an empty entry gives false.
bool hasAllocInfoForDisk(const StripeGroupDesc& d, int index, int seg) {
  const SGDiskData* x = diskOf(d, index);
  return x != nullptr && x->allocSegNum == seg &&
         !isStatus(x->status, {DiskNotInUse, DiskBeingFormatted, DiskBeingDeleted,
                               DiskBeingDeletedP, DiskReferencesBeingRemoved});
}

namespace {

Errno judgeSegment(const void* seg, int segBytes, const AllocValidation* v);

}  // namespace

Errno validateAlloc(const void* seg, int segBytes, const AllocValidation* v) {
  const Errno rc = judgeSegment(seg, segBytes, v);
  // The header is traced only when the buffer is long enough to hold one; the verdict itself is
  // passed on unchanged.
  if (rc != E_OK && seg != nullptr && segBytes >= AllocSegHeaderBytes) {
    const AllocSegHeader* h = static_cast<const AllocSegHeader*>(seg);
    TRACE(TRC_ALLOC, 1, TrcAllocSegInvalid, h->magic.get(), h->format.get(), h->dataLen.get(),
          h->checksum.get(), uint32_t(segBytes), uint32_t(v != nullptr ? v->segNum : -1));
  }
  return rc;
}

namespace {

Errno judgeSegment(const void* seg, int segBytes, const AllocValidation* v) {
  if (seg == nullptr || segBytes < AllocSegHeaderBytes) return E_METADATA;
  const AllocSegHeader* h = static_cast<const AllocSegHeader*>(seg);
  if (h->magic.get() != ALLOCMAP_MAGIC || h->format.get() != AllocMapFormat) return E_METADATA;
  int avail = segBytes;
  // availLen can only narrow the range, never extend it past the buffer.
  if (v != nullptr && v->availLen < avail) avail = v->availLen;
  const uint32_t dataLen = h->dataLen.get();
  // A damaged length is judged, never followed past the bytes at hand.
  if (dataLen < uint32_t(AllocSegHeaderBytes) || dataLen > uint32_t(avail)) return E_METADATA;
  // A stored AllocChecksumUnchecked skips the sum. Otherwise it covers dataLen bytes, which is why
  // the length is judged first.
  const uint32_t sum = h->checksum.get();
  if (sum != AllocChecksumUnchecked &&
      sum != CalcChecksum(seg, int(dataLen), AllocSegChecksumOffset))
    return E_METADATA;
  // Without a descriptor, E_OK speaks for the header and checksum alone, not for the disks'
  // sections.
  if (v == nullptr || v->desc == nullptr) return E_OK;
  const StripeGroupDesc& d = *v->desc;
  const uint8_t* bytes = static_cast<const uint8_t*>(seg);
  for (int i = 0; i < d.nDiskDataItems && i < SGDescMaxDisks; i++) {
    const SGDiskData* x = d.diskDataPP[i];
    // Every section the segment holds lies inside it, a disk being added
    // included, whose section is not formatted yet.
    if (x == nullptr || x->allocSegNum != v->segNum || isStatus(x->status, NoSection)) continue;
    // Widened to 64 bits so that off + len cannot wrap and slip under the limit.
    const int64_t off = x->allocSegOffset, len = x->allocRegionLen;
    if (off < AllocSegHeaderBytes || len < 0 || off + len > avail) return E_METADATA;
    // Disks in other states, such as one being deleted, have only their section's bounds checked.
    if (!isStatus(x->status, {DiskInUse, DiskSuspended, DiskBeingEmptied, DiskBeingReplaced,
                              DiskReplacement}))
      continue;
    // The expected magic is derived from the disk's index, so the section must belong to this
    // entry of the descriptor.
    if (getBE32(bytes + off) != allocSectionMagic(i)) return E_METADATA;
  }
  return E_OK;
}

}  // namespace
