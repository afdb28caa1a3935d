#pragma once
// The block allocation map file (inode 1) as every node and every disk shares
// it: each disk's space cut into allocation regions, the record (segment) of
// each region that holds each disk's bits, the segment header and the disk
// sections, and the conversions between a place in the map (region, block or
// subblock within the region, disk) and a disk block or sector. The
// geometry comes from the file-system descriptor; disk arguments are disk
// numbers (disk index + 1) as in disk addresses. All integers of a segment
// are big-endian.

#include <cstddef>
#include <cstdint>

#include "classes/basic/BEFields.h"
#include "classes/basic/Errno.h"
#include "stripe/StripeGroupDesc.h"

constexpr uint32_t ALLOCMAP_MAGIC = 0x04535474;
constexpr uint32_t AllocMapFormat = 1;
constexpr uint32_t AllocSectionMagicBase = 0x27000018;
// A stored checksum of this value is not checked.
constexpr uint32_t AllocChecksumUnchecked = 66;

// The tag of disk index d's section.
constexpr uint32_t allocSectionMagic(int d) { return AllocSectionMagicBase | (uint32_t(d) << 8); }

struct AllocSegHeader {
  be32 magic;
  be32 format;
  be32 dataLen;          // bytes the checksum covers; at least the header
  be32 checksum;
  be64 objectVersion;    // +1 for every logged change
  be32 totalSpace;       // free subblocks of the segment's disks
  be32 totalUnfragSpace; // of those, in wholly free blocks
  be32 writerNode;       // IPv4 address of the last writer
  be32 writeTime;        // seconds
  be32 reserved[2];
};
static_assert(offsetof(AllocSegHeader, magic) == 0 && offsetof(AllocSegHeader, format) == 4);
static_assert(offsetof(AllocSegHeader, dataLen) == 8 && offsetof(AllocSegHeader, checksum) == 12);
static_assert(offsetof(AllocSegHeader, objectVersion) == 16);
static_assert(offsetof(AllocSegHeader, totalSpace) == 24);
static_assert(offsetof(AllocSegHeader, totalUnfragSpace) == 28);
static_assert(offsetof(AllocSegHeader, writerNode) == 32 && offsetof(AllocSegHeader, writeTime) == 36);
static_assert(offsetof(AllocSegHeader, reserved) == 40 && offsetof(AllocSegHeader, reserved[1]) == 44);
static_assert(sizeof(AllocSegHeader) == 48);
constexpr int AllocSegHeaderBytes = sizeof(AllocSegHeader);
constexpr int AllocSegChecksumOffset = offsetof(AllocSegHeader, checksum);

// Record of the allocation-map file that holds segment s of region r.
inline int64_t allocSegRecord(const StripeGroupDesc& d, uint32_t region, int seg) {
  return int64_t(region) + int64_t(seg) * d.nAllocRegions;
}

// Block b of region r on disk number disk; the sector of subblock s; and back.
int64_t allocBlk2DiskBlk(uint32_t region, int64_t block, int disk, const StripeGroupDesc& d);
int64_t allocSubblk2DiskSector(uint32_t region, int64_t subblock, int disk, const StripeGroupDesc& d);
void diskBlk2AllocBlk(int64_t diskBlock, int disk, const StripeGroupDesc& d, uint32_t* region,
                      int64_t* block);
void diskSector2AllocSubblk(int64_t sector, int disk, const StripeGroupDesc& d, uint32_t* region,
                            int64_t* subblock);

// The bytes of segment seg that are read and written; the dataLen a format
// or rewrite stores; whether disk index i has bits there.
int calcActiveSegmentLen(const StripeGroupDesc& d, int seg);
int calcNewSegmentDataLen(const StripeGroupDesc& d, int seg);
bool hasAllocInfoForDisk(const StripeGroupDesc& d, int index, int seg);

// What a read or write knows of the segment beside its bytes.
struct AllocValidation {
  const StripeGroupDesc* desc;
  int availLen;          // bytes of the segment at hand
  int segNum;            // the segment's number within its region
};

// 0, or 214 for a segment that is not a sound segment of this map. segBytes
// bounds every read: a dataLen beyond it (or beyond the validation record's
// length) is 214. Without a validation record only the header is judged.
Errno validateAlloc(const void* seg, int segBytes, const AllocValidation* v);
