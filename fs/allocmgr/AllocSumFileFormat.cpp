// The allocation summary file's header and record codec, field by field.

#include "fs/allocmgr/AllocSumFileFormat.h"

#include <cstring>

#include "classes/basic/Checksum.h"

void encodeAllocSumHeader(AllocSumHeader* h, void* out) {
  auto* d = static_cast<AllocSumHeaderDisk*>(out);
  putBE32(d->magic, h->magic);
  putBE32(d->blockNo, h->blockNo);
  putBE32(d->writer, h->writer);
  putBE32(d->writeTime, h->writeTime);
  putBE32(d->totalRecords, h->totalRecords);
  putBE32(d->freeInodes, uint32_t(h->freeInodes));
  memset(d->reserved, 0, sizeof d->reserved);
  // Computed last, because it covers the other fields and the zeroed reserved bytes. The caller's
  // header gets it too.
  h->checksum = CalcChecksum(d, AllocSumHeaderBytes, AllocSumChecksumOffset);
  putBE32(d->checksum, h->checksum);
}

void encodeAllocSumRecord(AllocSumRecord* r, void* out) {
  auto* d = static_cast<AllocSumRecordDisk*>(out);
  // Already in the file's order.
  memcpy(d->status, &r->status, sizeof d->status);
  memset(d->reserved1, 0, sizeof d->reserved1);
  putBE64(d->freeData, uint64_t(r->freeData));
  putBE64(d->freeMeta, uint64_t(r->freeMeta));
  memset(d->reserved2, 0, sizeof d->reserved2);
  r->checksum = CalcChecksum(d, AllocSumRecordBytes, AllocSumChecksumOffset);
  putBE32(d->checksum, r->checksum);
}

// Fills every field even when the checksum is wrong, so the caller must test the result before
// using them. Magic, block number and region count are left for the caller to check.
bool decodeAllocSumHeader(const void* in, AllocSumHeader* h) {
  const auto* d = static_cast<const AllocSumHeaderDisk*>(in);
  h->magic = getBE32(d->magic);
  h->blockNo = getBE32(d->blockNo);
  h->writer = getBE32(d->writer);
  h->writeTime = getBE32(d->writeTime);
  h->totalRecords = getBE32(d->totalRecords);
  h->freeInodes = int32_t(getBE32(d->freeInodes));
  h->checksum = getBE32(d->checksum);
  return h->checksum == CalcChecksum(d, AllocSumHeaderBytes, AllocSumChecksumOffset);
}

bool decodeAllocSumRecord(const void* in, AllocSumRecord* r) {
  const auto* d = static_cast<const AllocSumRecordDisk*>(in);
  memcpy(&r->status, d->status, sizeof r->status);
  r->freeData = int64_t(getBE64(d->freeData));
  r->freeMeta = int64_t(getBE64(d->freeMeta));
  r->checksum = getBE32(d->checksum);
  return r->checksum == CalcChecksum(d, AllocSumRecordBytes, AllocSumChecksumOffset);
}

// The division rounds down: 4096 bytes give (4096 - 32) / 32 = 127 records, 64 bytes give one, and
// 32 bytes give none.
int allocSumRecordsPerBlock(int blockBytes) {
  return blockBytes > AllocSumHeaderBytes ? (blockBytes - AllocSumHeaderBytes) / AllocSumRecordBytes : 0;
}

// Adds one header per started group of R records to the records' bytes and rounds up to whole
// blocks. For 4096-byte blocks and 300 regions, R is 127, so there are 3 headers, 96 + 9600 = 9696
// bytes and 3 blocks.
int allocSumBlocks(int blockBytes, uint32_t nRegions) {
  const int R = allocSumRecordsPerBlock(blockBytes);
  if (R <= 0 || nRegions == 0) return 0;
  // The 64-bit sum keeps a region count near the 32-bit limit from wrapping.
  const int64_t headers = (int64_t(nRegions) + R - 1) / R;
  const int64_t bytes = headers * AllocSumHeaderBytes + int64_t(nRegions) * AllocSumRecordBytes;
  return int((bytes + blockBytes - 1) / blockBytes);
}
