#pragma once
// The allocation summary file's blocks: each block b begins with a 32-byte
// header and holds up to (B - 32) / 32 region records of 32 bytes, region
// r in block r / R at slot r % R; bytes past the last record are zero.
// Every integer is big-endian on disk; a region's status word is kept
// big-endian in memory too and copied as is. Each header and record ends
// with CalcChecksum over its 32 bytes without the checksum word.
//
//   header: 0 magic, 4 block number, 8 writer (IPv4), 12 write time (s),
//           16 totalRecords (regions), 20 free inodes, 24 reserved,
//           28 checksum
//   record: 0 status, 4 reserved, 8 free data (s64), 16 free metadata
//           (s64), 24 reserved, 28 checksum

#include <cstddef>
#include <cstdint>

#include "classes/basic/ByteOrder.h"

constexpr uint32_t AllocSumMagic = 0xA0509010;
constexpr int AllocSumHeaderBytes = 32;
constexpr int AllocSumRecordBytes = 32;
constexpr int AllocSumChecksumOffset = 28;

struct AllocSumHeaderDisk {
  uint8_t magic[4];
  uint8_t blockNo[4];
  uint8_t writer[4];
  uint8_t writeTime[4];
  uint8_t totalRecords[4];
  uint8_t freeInodes[4];
  uint8_t reserved[4];
  uint8_t checksum[4];
};
static_assert(sizeof(AllocSumHeaderDisk) == AllocSumHeaderBytes);
static_assert(offsetof(AllocSumHeaderDisk, blockNo) == 4);
static_assert(offsetof(AllocSumHeaderDisk, writer) == 8);
static_assert(offsetof(AllocSumHeaderDisk, writeTime) == 12);
static_assert(offsetof(AllocSumHeaderDisk, totalRecords) == 16);
static_assert(offsetof(AllocSumHeaderDisk, freeInodes) == 20);
static_assert(offsetof(AllocSumHeaderDisk, reserved) == 24);
static_assert(offsetof(AllocSumHeaderDisk, checksum) == AllocSumChecksumOffset);

struct AllocSumRecordDisk {
  uint8_t status[4];
  uint8_t reserved1[4];
  uint8_t freeData[8];
  uint8_t freeMeta[8];
  uint8_t reserved2[4];
  uint8_t checksum[4];
};
static_assert(sizeof(AllocSumRecordDisk) == AllocSumRecordBytes);
static_assert(offsetof(AllocSumRecordDisk, reserved1) == 4);
static_assert(offsetof(AllocSumRecordDisk, freeData) == 8);
static_assert(offsetof(AllocSumRecordDisk, freeMeta) == 16);
static_assert(offsetof(AllocSumRecordDisk, reserved2) == 24);
static_assert(offsetof(AllocSumRecordDisk, checksum) == AllocSumChecksumOffset);

// A header in host order (checksum as stored or computed).
struct AllocSumHeader {
  uint32_t magic = 0;
  uint32_t blockNo = 0;
  uint32_t writer = 0;
  uint32_t writeTime = 0;
  uint32_t totalRecords = 0;
  int32_t freeInodes = 0;
  uint32_t checksum = 0;
};

// A record: status big-endian (the region's AllocFlags as held), counts in
// host order.
struct AllocSumRecord {
  uint32_t status = 0;
  int64_t freeData = 0;
  int64_t freeMeta = 0;
  uint32_t checksum = 0;
};

// Encoding fills in the checksum (also into h / r when given non-const).
void encodeAllocSumHeader(AllocSumHeader* h, void* out);
void encodeAllocSumRecord(AllocSumRecord* r, void* out);
// Decoding; the result tells whether the stored checksum is right.
bool decodeAllocSumHeader(const void* in, AllocSumHeader* h);
bool decodeAllocSumRecord(const void* in, AllocSumRecord* r);

// Records per block of blockBytes (0 for a block too small to hold one),
// blocks of a file of nRegions regions, and where region r lives.
int allocSumRecordsPerBlock(int blockBytes);
int allocSumBlocks(int blockBytes, uint32_t nRegions);
inline int allocSumRecordOffset(int slot) { return AllocSumHeaderBytes + AllocSumRecordBytes * slot; }
