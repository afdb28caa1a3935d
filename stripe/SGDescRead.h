#pragma once
// Reading one disk's replica of the file-system descriptor from its
// descriptor area: the fixed part first, to learn the recorded length, then
// the whole record, decoded. The sectors come from a source, so that the
// same steps serve a disk of the daemon and a disk file read directly.

#include <cstdint>

#include "classes/basic/Errno.h"

class StripeGroup;
class StripeGroupDesc;

struct DescSectorSource {
  // Reads n whole sectors from sector first into buf; 0 or an Errno.
  Errno (*read)(void* ctx, int64_t first, int n, char* buf);
  void* ctx;
  int sectorSize;  // -1 reads as 512
};

// Decodes the replica in the area [firstSector, firstSector + nSectors) into
// desc, an empty descriptor; buf of bufLen bytes holds the sectors read.
// 22 for an area or buffer too small for the record, 126 and 236 (with
// message 28/1) for a foreign or incompatible one, else readFromBuf's result.
Errno readDescFromArea(StripeGroupDesc* desc, const DescSectorSource& src, int64_t firstSector,
                       int64_t nSectors, char* buf, int bufLen, int printTarget, StripeGroup* sg);

// The descriptor replica on the disk file at path (512-byte sectors): its
// label in sector 1 names the descriptor area. 126 when the label is not one
// of this system; an error of open or read as it comes (5 for a short read).
Errno readDescFromDiskFile(const char* path, int printTarget, StripeGroupDesc* desc);

