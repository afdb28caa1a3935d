#pragma once
// The stored form of one inode-allocation segment: one record of the
// inode-allocation-map file (inode 2), filling one block of it. Every
// integer is big-endian.
//
//   offset size field
//        0    4 magic 0x3E587B34
//        4    4 format version: 2 (1 is read and rewritten as 2)
//        8    4 length: the segment's size in bytes (bytesPerSegment)
//       12    4 checksum over length bytes, this word left out; 66: none
//       16    8 objectVersion: 0 when formatted, +1 with each logged change
//       24   16 reserved, zero
//       40  4*w entries: two bits per inode, sixteen to a word, the first
//               inode in the top bits (the FatBitmap's words)
//
// Entry values: 0 InodeUsed, 1 ToBeDeleted, 2 BeingCreated, 3 InodeFree.

#include <cstddef>
#include <cstdint>

#include "classes/basic/BEFields.h"
#include "classes/basic/Errno.h"

constexpr uint32_t IAllocMagic = 0x3E587B34;
constexpr uint32_t IAllocFormatV1 = 1;
constexpr uint32_t IAllocFormatV2 = 2;
constexpr uint32_t IAllocNoChecksum = 66;
constexpr int IAllocHeaderBytes = 40;
constexpr int IAllocInodesPerWord = 16;

enum IAllocEntry : int32_t {
  InodeUsedBit = 0,
  ToBeDeletedBit = 1,
  BeingCreatedBit = 2,
  InodeFreeBit = 3,
};
// "InodeUsed", "ToBeDeleted", "BeingCreated", "InodeFree"; "??" outside.
const char* iallocEntryName(int v);

struct IAllocSegHeader {
  be32 magic;          // 0
  be32 format;         // 4
  be32 length;         // 8: bytes of the whole record
  be32 checksum;       // 12
  be64 objectVersion;  // 16
  uint8_t reserved[16];  // 24
};
static_assert(sizeof(IAllocSegHeader) == IAllocHeaderBytes);
static_assert(offsetof(IAllocSegHeader, magic) == 0);
static_assert(offsetof(IAllocSegHeader, format) == 4);
static_assert(offsetof(IAllocSegHeader, length) == 8);
static_assert(offsetof(IAllocSegHeader, checksum) == 12);
static_assert(offsetof(IAllocSegHeader, objectVersion) == 16);
static_assert(offsetof(IAllocSegHeader, reserved) == 24);
constexpr int IAllocChecksumOffset = offsetof(IAllocSegHeader, checksum);

// The header's values in host form.
struct IAllocSegHdr {
  uint32_t magic = IAllocMagic;
  uint32_t format = IAllocFormatV2;
  uint32_t length = 0;
  uint32_t checksum = IAllocNoChecksum;
  int64_t objectVersion = 0;
};

// Bytes of a segment of n inodes: whole words of sixteen entries and the
// header. n >= 0; 64-bit so that no descriptor value wraps it.
constexpr int64_t iallocBytesPerSegment(int64_t n) {
  return 4 * ((n + IAllocInodesPerWord - 1) / IAllocInodesPerWord) + IAllocHeaderBytes;
}
// Inodes that a segment of bytes holds.
constexpr int64_t iallocInodesPerSegment(int64_t bytes) {
  return bytes < IAllocHeaderBytes ? 0 : ((bytes - IAllocHeaderBytes) / 4) * IAllocInodesPerWord;
}
static_assert(iallocBytesPerSegment(16) == 44 && iallocBytesPerSegment(17) == 48);
static_assert(iallocInodesPerSegment(48) == 32);

void encodeIAllocHdr(const IAllocSegHdr& h, void* rec);
// The header of a record of avail bytes: 214 when avail is below the header.
Errno decodeIAllocHdr(const void* rec, int avail, IAllocSegHdr* h);

// The read check of a record of avail bytes: 214 for a wrong magic or
// format, a length below the header or beyond avail (the checksum is never
// taken past the buffer), or a checksum that does not match (66 passes).
Errno validateIAllocRecord(const void* rec, int avail);
// The checksum of a record of length bytes, stored at offset 12.
void stampIAllocChecksum(void* rec, int length);
// A formatted record of length bytes: header with objectVersion 0 and
// checksum 66, every entry InodeUsed.
void formatIAllocRecord(void* rec, int length);
// The entry words of a record start here.
inline uint32_t* iallocWords(void* rec) {
  return reinterpret_cast<uint32_t*>(static_cast<char*>(rec) + IAllocHeaderBytes);
}
