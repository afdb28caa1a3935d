#pragma once
// The stored directory block: its header, hash table, used and free entries,
// the layout of a file system's directory blocks that every size and offset
// derives from, the three name hashes and the position cookie. Every integer
// is big-endian. Offsets and lengths inside a block are multiples of the
// layout's unit; a reference is an offset divided by the unit, 0 for none.
//
//   0        header (32 bytes)
//   32       entries, used and free, up to the hash table; none crosses a
//            multiple of the sector size counted from the block's start
//   hashTab  nHashTabEntries slots of 1 byte (2, big-endian, from 257 units
//            a block) to the end of the block: each the reference of the
//            newest entry of its chain
//
// Used entry, form 2 (12-byte disk addresses):    form 1 (6-byte addresses):
//   0  4  kind << 29                                0  4  kind << 29 | inode
//   4  4  inode number                              4  2  generation, low 16 bits
//   8  2  generation, low 16 bits                   6  2  level and next
//  10  2  bits 15-11 the block's level when         8     the name, zero-ended
//         written (0 for ".."), 10-0 the next
//         entry of the chain
//  12     the name, zero-ended (at most 255 bytes)
// and as its last byte the entry's length in units minus 1 (an entry of one
// unit: 0, which may be the name's zero). Form 1 keeps 28 bits of the inode
// number; bit 7 of a used entry's first byte is 0 in both forms.
//
// Free entry (at least 8 bytes, so a unit is never smaller):
//   0  1  0x80                     4  2  next free reference, 0 at the end
//   1  1  0                        6  1  0 (ignored by readers)
//   2  2  previous free reference  7  1  length in units minus 1, again
//                                        as the entry's last byte
// The free list is doubly linked from freeListHead; the head's previous is
// the last member (a single member names itself), the last's next is 0.

#include <cstddef>
#include <cstdint>

#include "classes/basic/BEFields.h"

constexpr uint32_t DIRBLOCK_MAGIC = 0xD14287B3u;
constexpr uint8_t DirHashLevelMask = 0x1F;  // of the header's and the inode's level bytes
constexpr int DirHeaderBytes = 32;
constexpr int MaxDirBlockBytes = 32768;
// The longest name; longer ones hash on their first MAX_DIR_NAME bytes.
constexpr int MAX_DIR_NAME = 255;

// The directory block header.           offset
struct DirBlockHeaderRec {
  be32 magic;                          //  0 DIRBLOCK_MAGIC
  be16 size;                           //  4 units used by the block
  uint8_t alignShift;                  //  6 the unit's shift when formatted: written, not checked
  uint8_t hashLevel;                   //  7 bits 4-0: the block's hash level; 7-5 kept
  be32 overflowBlockNum;               //  8 next block of the overflow chain, all ones for none
  be16 nEntries;                       // 12 used entries
  be16 nHashTabEntries;                // 14 hash-table slots
  be16 hashTabRef;                     // 16 unit of the hash table
  be16 freeListHead;                   // 18 unit of the first free entry, 0 none
  uint8_t reserved20[12];              // 20 zero
};
static_assert(sizeof(DirBlockHeaderRec) == DirHeaderBytes);
static_assert(offsetof(DirBlockHeaderRec, size) == 4);
static_assert(offsetof(DirBlockHeaderRec, alignShift) == 6);
static_assert(offsetof(DirBlockHeaderRec, hashLevel) == 7);
static_assert(offsetof(DirBlockHeaderRec, overflowBlockNum) == 8);
static_assert(offsetof(DirBlockHeaderRec, nEntries) == 12);
static_assert(offsetof(DirBlockHeaderRec, nHashTabEntries) == 14);
static_assert(offsetof(DirBlockHeaderRec, hashTabRef) == 16);
static_assert(offsetof(DirBlockHeaderRec, freeListHead) == 18);

// The fixed part of a used entry of form 2, and of form 1; the name follows.
struct DirEntryWideRec {
  be32 kindWord;   //  0
  be32 inodeNum;   //  4
  be16 gen;        //  8
  be16 levelNext;  // 10
};
struct DirEntryNarrowRec {
  be32 kindInode;  //  0
  be16 gen;        //  4
  be16 levelNext;  //  6
};
static_assert(sizeof(DirEntryWideRec) == 12 && offsetof(DirEntryWideRec, levelNext) == 10);
static_assert(sizeof(DirEntryNarrowRec) == 8 && offsetof(DirEntryNarrowRec, levelNext) == 6);

// A free entry's first 8 bytes.
struct DirEntryFreeRec {
  uint8_t mark;      // 0 DirFreeMark
  uint8_t zero;      // 1
  be16 prevFree;     // 2
  be16 nextFree;     // 4
  uint8_t reserved;  // 6
  uint8_t lenUnits;  // 7 length in units minus 1
};
static_assert(sizeof(DirEntryFreeRec) == 8 && offsetof(DirEntryFreeRec, lenUnits) == 7);
constexpr int DirFreeEntryBytes = int(sizeof(DirEntryFreeRec));
constexpr uint8_t DirFreeMark = 0x80;

// Directory entry types: by the file system's disk-address width.
enum : int32_t { DirEntryNarrow = 1, DirEntryWide = 2 };
// The smallest directory entry of each type.
constexpr int DirEntryMinNarrow = 10;
constexpr int DirEntryMinWide = 14;
constexpr int DirEntryFixedNarrow = int(sizeof(DirEntryNarrowRec));
constexpr int DirEntryFixedWide = int(sizeof(DirEntryWideRec));
// The level and next-reference word.
constexpr uint16_t DirNextRefMask = 0x07FF;
constexpr int DirEntryLevelShift = 11;
// The kind in a kind word, and the inode bits form 1 keeps beside it.
constexpr int DirKindShift = 29;
constexpr uint32_t DirKindMask = 3;
constexpr uint32_t DirNarrowInodeMask = 0x0FFFFFFF;
// Entry kinds; the kind is recorded from this format version on.
enum : uint32_t { DirKindOther = 0, DirKindFile = 1, DirKindDirectory = 2, DirKindSymlink = 3 };
constexpr int DirKindFmtVersion = 7;
// A block's overflow word for none.
constexpr uint32_t DirNoOverflow = 0xFFFFFFFFu;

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
  // Whether blocks of this layout can be formatted and read at all: units of
  // 8 bytes or more that divide the sector, lengths whose unit counts fit an
  // entry's length byte and a chain's 11-bit references, the longest entry
  // within a sector, blocks of whole sectors. A descriptor that fails it is
  // refused at the mount (214).
  bool serves() const;

  int slotBytes() const { return 1 << hashTabShift; }
  // 32 for both units the format uses.
  int firstEntryOffset() const { return (alignUnit + 31) & alignMask; }
  int fixedPart() const { return entryType == DirEntryWide ? DirEntryFixedWide : DirEntryFixedNarrow; }
  // The bytes of a used entry whose name has nameLen bytes.
  int entryLength(int nameLen) const {
    const int l = fixedPart() + nameLen + 1;
    return l <= alignUnit ? alignUnit : (l + alignUnit) & alignMask;
  }
  // The 64-bit position cookie of unit in block blockNum of hash level
  // blockLevel, in a directory of maximum hash level maxLevel: hash-tree
  // blocks ordered by their reversed number (block 0's units from 2 on),
  // overflow blocks above them all.
  int64_t readdirOffset(int64_t blockNum, int blockLevel, int maxLevel, int unit) const;
  // "<prefix>sec S blk B pag P align A 0xM L hash H slot N maxOv O DirEntryType T\n".
  void dump(int connection, const char* prefix) const;
};
static_assert(sizeof(DirLayout) == 40);

// The format-time choice for a new file system of subblocks of subblockSize
// bytes: the fewest subblocks of the file block sizes (1 to 128) that make
// 4096 bytes or more, and units of 16 bytes up to 8192-byte blocks, 32 past.
void dirFormatChoice(int subblockSize, int* subblocksPerDirBlock, int* alignShift);

// The largest hash level a directory can reach whose blocks are
// subblocksPerDirBlock subblocks and that addresses at most maxBlocks
// blocks: past the bits a block's units take, one level per doubling of
// the blocks, and no more than a 30-bit position cookie leaves; 0 for a
// directory that can address no block.
int dirMaxHashLevel(int subblockSize, int alignShift, int subblocksPerDirBlock, int64_t maxBlocks);

// The hash input of a name: the sum, modulo 2^32, of its first 255 bytes
// read as big-endian words, the last one filled with zero bytes.
uint32_t foldName(const char* name);
// The block-selecting hash of a name's hash h: reverseBits(h x 0x9E4167B9
// + 0x1EC20000) over all 32 bits; a block of hash level L holds the names
// whose hash, modulo 2^L, is its number.
uint32_t hashExternal(uint32_t h);
// The slot of h in a block of nSlots slots (0 for none): the top bits of
// h x 0x6A55B593 - 0x0A6A0000, below nSlots also when it is no power of two.
inline uint32_t hashInternalOf(uint32_t h, uint32_t nSlots) {
  if (nSlots == 0) return 0;
  const int shift = __builtin_clz(nSlots) + 1;
  uint32_t x = shift >= 32 ? 0 : (h * 0x6A55B593u - 0x0A6A0000u) >> shift;
  if (x >= nSlots) x %= nSlots;
  return x;
}

// The header checks of a block of the layout, over the length bytes of
// memory that hold it: 0, or the first failing code. Minimal: 1 magic, 2 a
// size past the layout's block (or no header), 3 a hash table that does not
// start past the first entry or ends past the size (its units rounded up)
// or has no slot. Full: also 5 more entries than the entry area holds, 7 a
// free-list head outside the entry area.
int dirCheckHeaderMinimal(const DirLayout& l, const void* block, int length);
int dirCheckHeader(const DirLayout& l, const void* block, int length);
