#pragma once
// The header of a stored directory block, as far as the read check looks at
// it, and the layout of a file system's directory blocks that the check
// reads. Every integer is big-endian; size, hashTabRef and freeListHead
// count in alignment units of the layout.

#include <cstddef>
#include <cstdint>

#include "classes/basic/BEFields.h"

constexpr uint32_t DIRBLOCK_MAGIC = 0xD14287B3u;
constexpr uint8_t DirHashLevelMask = 0x1F;  // of the header's and the inode's level bytes

// The directory block header.           offset
struct DirBlockHeaderRec {
  be32 magic;                          //  0 DIRBLOCK_MAGIC
  be16 size;                           //  4 units used by the block
  uint8_t other6;                      //  6
  uint8_t hashLevel;                   //  7 bits 4-0: the block's hash level
  uint8_t other8[4];                   //  8
  be16 nEntries;                       // 12 directory entries
  be16 nHashTabEntries;                // 14
  be16 hashTabRef;                     // 16 unit of the hash table
  be16 freeListHead;                   // 18 unit of the first free space, 0 none
  uint8_t other20[12];                 // 20
};
static_assert(sizeof(DirBlockHeaderRec) == 32);
static_assert(offsetof(DirBlockHeaderRec, size) == 4);
static_assert(offsetof(DirBlockHeaderRec, hashLevel) == 7);
static_assert(offsetof(DirBlockHeaderRec, nEntries) == 12);
static_assert(offsetof(DirBlockHeaderRec, nHashTabEntries) == 14);
static_assert(offsetof(DirBlockHeaderRec, hashTabRef) == 16);
static_assert(offsetof(DirBlockHeaderRec, freeListHead) == 18);

// Directory entry types: by the file system's disk-address width.
enum : int32_t { DirEntryNarrow = 1, DirEntryWide = 2 };
// The smallest directory entry of each type.
constexpr int DirEntryMinNarrow = 10;
constexpr int DirEntryMinWide = 14;

// The layout of a file system's directory blocks for one block size,
// computed from the descriptor and never stored.
struct DirLayout {
  int32_t dirBlockSize;   // bytes, at most 32768
  int32_t alignUnit;      // u: bytes of one unit, a power of two
  int32_t alignMask;      // ~(u - 1): rounds down to a whole unit
  int32_t alignLog2;      // log2 u
  int32_t hashTabShift;   // nHashTabEntries << shift: bytes of hash table
                          // (1 for 2-byte slots, from 257 units a block)
  int32_t hashBits;       // bits a position cookie gives the unit in a block
  int32_t entryType;      // DirEntryNarrow or DirEntryWide
  int32_t sectorSize;     // the disks' atomic write unit
  int32_t pages;          // 4096-byte pages of a block
  int32_t maxOv;          // bound on the block numbers of overflow blocks

  // From the descriptor's values: its atomic sector size, subblock size,
  // the directory's subblocks per block, the alignment shift and the disk
  // address width.
  void init(int atomicSectorSize, int subblockSize, int subblocksPerDirBlock, int alignShift,
            int diskAddrSize);
};
static_assert(sizeof(DirLayout) == 40);

// The largest hash level a directory can reach whose blocks are
// subblocksPerDirBlock subblocks and that addresses at most maxBlocks
// blocks: past the bits a block's units take, one level per doubling of
// the blocks, and no more than a 30-bit position cookie leaves; 0 for a
// directory that can address no block.
int dirMaxHashLevel(int subblockSize, int alignShift, int subblocksPerDirBlock, int64_t maxBlocks);

// The block-selecting hash of a name's hash h: reverseBits(h x 0x9E4167B9
// + 0x1EC20000) over all 32 bits; a block of hash level L holds the names
// whose hash, modulo 2^L, is its number.
uint32_t hashExternal(uint32_t h);
