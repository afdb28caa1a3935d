#pragma once
// The disk descriptor (volume label) in sector 1 of every disk of a file
// system, and the small sector probes beside it: the NSD descriptor read of
// sector 2 and the scheduler's EIO retest of sector 1.
//
// DiskDesc: the first 48 bytes of sector 1, every number big-endian; the
// rest of the sector is zero. Kept in memory exactly as stored.
//   0  u32  magic 0x70CF9241
//   4  u32  version, 1
//   8  u32  length of the record, 48
//  12  u32  checksum of the whole sector (CalcChecksum, this word skipped);
//           66: not checked
//  16  8    unique id of the disk (DiskUID: creator's IPv4 address, creation
//           time in seconds)
//  24  u32  time of the last write of the sector, seconds since the epoch
//  28  u32  first sector of the file-system descriptor area (signed, widened)
//  32  u32  sectors of that area
//  36  12   zero

#include <cstdint>

#include "classes/basic/DiskUID.h"
#include "classes/basic/Errno.h"

class Buffer;
class Disk;

constexpr uint32_t DiskDescMagic = 0x70CF9241u;
constexpr uint32_t DiskDescVersion = 1;
constexpr uint32_t DiskDescLength = 48;
constexpr uint32_t ChecksumNotChecked = 66;
constexpr int DiskDescSector = 1;
constexpr int DiskDescChecksumOffset = 12;

struct DiskDesc {
  uint8_t bytes[DiskDescLength];
};
static_assert(sizeof(DiskDesc) == 48);

struct DiskDescFields {
  uint32_t magic;
  uint32_t version;
  uint32_t length;
  uint32_t checksum;
  DiskUID uid;
  uint32_t writeTime;
  int64_t firstSGDescSector;
  uint32_t nSGDescSectors;
};

void encodeDiskDesc(const DiskDescFields& f, DiskDesc* out);
DiskDescFields decodeDiskDesc(const DiskDesc& d);

// The NSD descriptor sector (its fields are the NSD layer's); valid with the
// big-endian magic first.
constexpr uint32_t NsdDescMagic = 0xD2938578u;
constexpr int NsdDescSector = 2;
struct nsd_disk_desc_t {
  uint8_t bytes[512];
};

// Reads and checks sector 1 and copies the record, still big-endian. A
// caller's buffer is used and left holding the sector; 126 for a sector that
// holds no valid label, 12 without a buffer, else the transfer's code.
Errno ReadDiskDesc(Disk* d, DiskDesc* out, Buffer* bufP);
// Writes the caller's record to sector 1 with a fresh time and checksum.
Errno WriteDiskDesc(Disk* d, const DiskDesc* desc);
// Reads sector 2, checks the NSD magic, writes the sector back unchanged
// (the device must take writes) and copies its 512 bytes.
Errno ReadNsdDesc(Disk* d, nsd_disk_desc_t* out);
// The scheduler's retest after an EIO: a read of sector 1 on the error
// recovery queue into a buffer of its own, so that it never waits for
// descriptor I/O in progress. Only the code matters.
Errno readDiskDescForEio(Disk* d);

// At daemon start: the retest's mutex and buffer.
void diskDescClassInit();
