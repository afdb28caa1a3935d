#pragma once
// The stored forms of disk addresses: the address of one block in the wide
// form (12 bytes) or the narrow one (6 bytes), their three special values,
// and the export form of a block's replicated address that node-to-node
// messages, recovery-log records and error records carry. A file system
// stores its addresses in one width, fixed at format time (the descriptor's
// diskAddrSize); in memory a single address is always wide.
//
// DiskAddr96, big-endian, the same in memory and on disk:
//   0  4  disk word: bits 31-28 flags, bits 27-0 disk number
//   4  8  sector on that disk, unsigned
// DiskAddr48, big-endian:
//   0  2  bits 15-12 flags, bits 11-0 disk number
//   2  4  sector, unsigned
// The disk number is the disk's slot in the file system's disk table plus
// one, so 0 is never a disk. The narrow form holds disks up to 4095 and
// sectors below 2^32. Flag bits 31 ("P ") and 30 ("S ") are printed; all four
// are carried through every copy and conversion and ignored by compAddr.
//
// Special values, all with an all-ones disk word, which no ordinary address
// has:
//   NULL    FFFFFFFF FFFFFFFF FFFFFFFF   FFFF FFFFFFFF   no block (a hole, an
//                                                        unused replica slot)
//   BROKEN  FFFFFFFF BAD0BAD1 BAD2BAD3   FFFF BAD1BAD1   the replicas are lost
//   DITTO   FFFFFFFF FFFED1D0 FFFED1D0   FFFF FFFED1D0   in a snapshot: as the
//                                                        next newer version
//
// Stored pointer arrays (an inode's, an indirect block's): pointer i is the
// nReplicas entries from i * nReplicas on, in the file system's width.
// Entries without a replica hold NULL; a broken pointer holds BROKEN in its
// first entry and NULL in the rest; a DITTO pointer holds DITTO first.
//
// Export form of a replicated address, a byte stream:
//   0                2  count: the replicas, or 0xFFFF when broken; in the
//                       writer's byte order
//   2     count*width   the replicas, each in the stored form of the width
//   2+count*width    2  fsDiskAddr only: the subblock count, writer's order
// A broken address is the count alone, a NULL one the count 0 alone (each
// with the subblock count for an fsDiskAddr). The width is not in the
// stream: writer and reader agree on it.

#include <cstddef>
#include <cstdint>

#include "classes/basic/BEFields.h"

constexpr int NARROWDASIZE = 6;
constexpr int WIDEDASIZE = 12;
constexpr int MAX_REPLICAS = 2;

// DiskAddr96 as stored.                  offset
struct DiskAddr96Rec {
  be32 diskWord;                       //  0 flags and disk number
  be64 sector;                         //  4
};
static_assert(sizeof(DiskAddr96Rec) == WIDEDASIZE);
static_assert(offsetof(DiskAddr96Rec, diskWord) == 0 && offsetof(DiskAddr96Rec, sector) == 4);

// DiskAddr48 as stored.
struct DiskAddr48Rec {
  be16 diskWord;                       //  0 flags and disk number
  be32 sector;                         //  2
};
static_assert(sizeof(DiskAddr48Rec) == NARROWDASIZE);
static_assert(offsetof(DiskAddr48Rec, diskWord) == 0 && offsetof(DiskAddr48Rec, sector) == 2);

constexpr uint32_t DA96FlagBits = 0xF0000000u;
constexpr uint32_t DA96DiskBits = 0x0FFFFFFFu;
constexpr uint16_t DA48FlagBits = 0xF000u;
constexpr uint16_t DA48DiskBits = 0x0FFFu;
constexpr uint32_t DAFlagP = 0x80000000u;  // printed "P "
constexpr uint32_t DAFlagS = 0x40000000u;  // printed "S "
constexpr uint32_t DASpecialDiskWord = 0xFFFFFFFFu;
constexpr uint16_t DA48SpecialDiskWord = 0xFFFFu;

// The bytes after the all-ones disk word: the 64-bit sector field of the
// wide form and the 32-bit one of the narrow form.
constexpr uint64_t DANullSector96 = 0xFFFFFFFFFFFFFFFFull;
constexpr uint64_t DABrokenSector96 = 0xBAD0BAD1BAD2BAD3ull;
constexpr uint64_t DADittoSector96 = 0xFFFED1D0FFFED1D0ull;
constexpr uint32_t DANullSector48 = 0xFFFFFFFFu;
constexpr uint32_t DABrokenSector48 = 0xBAD1BAD1u;
constexpr uint32_t DADittoSector48 = 0xFFFED1D0u;

// The export form.
constexpr int DAExportCountBytes = 2;
constexpr uint16_t DAExportBroken = 0xFFFF;
constexpr int DAExportSubblockBytes = 2;
// The longest export forms: a replicated address, and one of a file block.
constexpr int RepDAExportMax = DAExportCountBytes + MAX_REPLICAS * WIDEDASIZE;
constexpr int FsDAExportMax = RepDAExportMax + DAExportSubblockBytes;
static_assert(RepDAExportMax == 26 && FsDAExportMax == 28);
