#pragma once
// The stored indirect block: a 44-byte big-endian header, then B disk
// addresses in the file system's width (B = (indirect-block size - 44) /
// diskAddrSize; the bytes after the last entry are zero). A block is
// formatted whole once (header zeroed, its fields set, every entry NULL, or
// DITTO for a snapshot file that asks for it) and only its entries change
// after that. An open file holds its inode's own pointers behind the same
// header (the pseudo-indirect block, index 0, level the inode's); that image
// never goes to disk as such.
//
// The tree: a node of level lev and index k holds the pointers of children
// k * fanout(lev) to k * fanout(lev) + fanout(lev) - 1 of level lev - 1; at
// level 1 (the leaf) the children are data blocks by their number in the
// file. The root is the inode's pointer area, of the inode's level L.

#include <cstddef>
#include <cstdint>

#include "classes/basic/BEFields.h"
#include "classes/basic/Errno.h"
#include "fs/DiskAddrFormat.h"
#include "fs/InodeFormat.h"

struct RepDiskAddr;

// offset
struct IndirectBlockRec {
  be32 ibMagic;          //  0 IndBlockMagic; never checked on read
  be32 ibGeneration;     //  4 the file's generation in its stored form
  be64 ibBlockNum;       //  8 the node's index within its level, below 2^56
  be32 ibInodeNum;       // 16
  be32 ibChecksum;       // 20 always INODE_NO_CHECKSUM; never checked
  uint8_t reserved24[3]; // 24 zero
  uint8_t ibLevel;       // 27 the node's level minus 1 (0 for a leaf)
  uint8_t reserved28[16];// 28 zero
};                       // 44 the pointer area
static_assert(sizeof(IndirectBlockRec) == IndirectBlockHeaderLen);
static_assert(offsetof(IndirectBlockRec, ibMagic) == 0);
static_assert(offsetof(IndirectBlockRec, ibGeneration) == 4);
static_assert(offsetof(IndirectBlockRec, ibBlockNum) == 8);
static_assert(offsetof(IndirectBlockRec, ibInodeNum) == 16);
static_assert(offsetof(IndirectBlockRec, ibChecksum) == 20);
static_assert(offsetof(IndirectBlockRec, reserved24) == 24);
static_assert(offsetof(IndirectBlockRec, ibLevel) == 27);
static_assert(offsetof(IndirectBlockRec, reserved28) == 28);

constexpr uint32_t IndBlockMagic = 0x112DF307;

// Inode levels (the 5-bit indirectionLevel).
constexpr int INDIRECTION_INODE = 0;
constexpr int INDIRECTION_DIRECT = 1;
constexpr int INDIRECTION_INDIRECT = 2;
constexpr int INDIRECTION_INDIRECT_MAX = 31;
constexpr int INDLEV_LEAF = 1;

// Entries of an indirect block of blockBytes.
constexpr int indBlockEntries(int blockBytes, int diskAddrSize) {
  return (blockBytes - IndirectBlockHeaderLen) / diskAddrSize;
}
// The bytes of an open file's pseudo-indirect block of A entries: the header
// and the pointer area, rounded up to a multiple of 4.
constexpr int pseudoIndirectBlockSize(int diskAddrSize, int entries) {
  return ((diskAddrSize * entries + IndirectBlockHeaderLen + 3) / 4) * 4;
}

// Formats an image of len bytes (at least the header): header, every entry
// NULL, or DITTO when ditto is set; bytes after the last entry zero.
void formatIndirectBlock(void* image, int len, int diskAddrSize, uint32_t storedGeneration,
                         int64_t index, uint32_t inodeNum, int level, unsigned ditto);

// Two generations in their stored form, read as big-endian numbers: equal
// in full when both high halves are nonzero, else in their low halves.
bool generationMatches(uint32_t storedA, uint32_t storedB);

// The expected values of the two read checks, host order.
struct IndBlockCheck {
  uint32_t inodeNum;
  uint32_t generation;  // stored form of the inode's generation
  int64_t index;
  int32_t level;
};
struct IndBlockReplayCheck {
  uint32_t inodeNum;
  int32_t level;
  int64_t index;
};

// A user file's block read (arg: an IndBlockCheck): inode number, then the
// generation (compared whole when both high halves are nonzero, else by
// their low halves), index and level; 0 or 214.
Errno ValidateIndirectBlock(const char* block, void* arg);
// Log replay's read (arg: an IndBlockReplayCheck): level, index, inode
// number; no generation. 0 or 214.
Errno ValidateIndBlock(const char* block, void* arg);

// The shape of a file's tree: the pointers that fit in its inode and in an
// indirect block, by pointer kind, for the inode's replica counts.
struct IndGeometry {
  int32_t level;                       // the inode's indirectionLevel
  int32_t dataPtrsPerInode;
  int32_t indPtrsPerInode;
  int32_t dataBlocksPerIndirectBlock;
  int32_t indPtrsPerIndirectBlock;

  // From the entry counts of the inode (A) and of an indirect block (B).
  static IndGeometry of(int level, int inodeEntries, int indEntries, int maxDataReplicas,
                        int maxMetadataReplicas);
  // The pointers a node of level lev holds.
  int indFanout(int lev) const;
  // The data blocks the tree addresses: 1 at level 0, else the product of
  // the fanouts (saturating at INT64_MAX).
  int64_t capacity() const;
  // The block lies beyond the current level's reach.
  bool needIndirectionLevelIncrease(int64_t blockNum) const;
  // Data block b's node index and pointer number at each level 1..level:
  // index[lev], ptrnum[lev]; arrays of INDIRECTION_INDIRECT_MAX + 2.
  void path(int64_t b, int64_t* index, int32_t* ptrnum) const;
  // The nodes above child c of level v: x[v] = c and x[lev + 1] = x[lev] /
  // indFanout(lev) for lev = v to level; x of INDIRECTION_INDIRECT_MAX + 3.
  void pathFrom(int v, int64_t c, int64_t* x) const;
  // The nodes of level v the tree can hold: 1 at the root's level, times
  // the fanouts of the levels above v (saturating at INT64_MAX).
  int64_t nodesAt(int v) const;
};

// A pointer area of entries with addr as pointer 0 (n entries each) and
// every other entry NULL: the root after the level was raised.
void setSoleFirstPointer(char* ptrs, int entries, int diskAddrSize, const RepDiskAddr& addr, int n);
// The new block of a level raise from the old root's image: the old root's
// header and the start of its area (index 0, the old level), its
// inodeEntries entries, the entries after them up to the block's NULL, or
// DITTO when ditto is set; bytes after the last entry zero.
void raisedRootBlock(char* block, int blockBytes, const char* oldRoot, int inodeEntries,
                     int diskAddrSize, unsigned ditto);
// The root after the raise to newLevel: ibLevel newLevel - 1, pointer 0 the
// new block's address of n entries, the other entries NULL.
void raisedRootPointers(char* root, int newLevel, const RepDiskAddr& block, int n,
                        int inodeEntries, int diskAddrSize);
