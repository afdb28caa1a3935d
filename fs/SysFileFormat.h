#pragma once
// The stored form of a system file's own inode and the record geometry of
// system files. System files hold fixed-size records as data blocks: a record
// never straddles a block and starts on a sector boundary; the tail of a
// block that holds no whole record is unused. The encoders here are the ones
// the daemon's system-file code and the layout tool share.

#include <cstdint>

#include "classes/basic/Errno.h"

// System inode numbers; snapshot 0 is the live file system.
constexpr int INODENUM_INODE_FILE = 0;
constexpr int INODENUM_ALLOC_FILE = 1;
constexpr int INODENUM_IALLOC_FILE = 2;
constexpr int INODENUM_ROOT_DIR = 3;
constexpr int INODENUM_ACLDATA_FILE = 4;
constexpr int INODENUM_XATTR_FILE = 5;
// The logs' inodes follow the fixed ones (the inode file, both maps, the
// root directory, the ACL and extended-attribute files): this is also the
// count of inodes a new file system reserves besides its logs'.
constexpr int INODENUM_FIRST_LOG = 6;
constexpr int SNAPID_ROOT = 0;

// Block-size codes (log2 of a file's subblocks per block) lie below this.
constexpr int MAX_FILE_BLOCK_SIZES = 8;
// The block-size code of a block of n subblocks: 22, and *code untouched,
// unless n is a power of two below 1 << MAX_FILE_BLOCK_SIZES.
Errno GetFblockSize(int nSubblocks, int* code);

// The usable bytes of one block (the largest record): rounded down to 4.
int32_t llEffBlockSize(int subblockSize, int subblocksPerBlock);
// The largest multiple of align of which nRecords records fit into a x b
// bytes.
int32_t llMaxRecordSize(int a, int align, int b, int nRecords);
// Records of recordSize bytes in one block of subblocksPerBlock subblocks.
int32_t llRecordsPerBlock(int sectorSize, int subblockSize, int subblocksPerBlock, int recordSize);
// Blocks that nRecords records take; recordsPerBlock must be 1 or more.
int64_t llNBlocks(int sectorSize, int subblockSize, int subblocksPerBlock, int recordSize,
                  int64_t nRecords);

// What a new system file's inode is made of.
struct SysInodeParms {
  int32_t inodeNum;
  int32_t level;            // indirection level, 1 or more
  int32_t blockCode;        // GetFblockSize of its block size
  int32_t currentReplicas;
  int32_t maxReplicas;
  int32_t restrictedDisk;   // -1, or the disk of a recovery log file
};

// A new, empty system file's inode image of inodeSize bytes: generation 1,
// nlink 1, status 3 (5 for a log file on a restricted disk; inode 3, the
// root directory, status 1 with mode 0x41ED and nlink 2), every pointer
// entry NULL, checksum 66 until the inode is first written.
void formatSysFileInode(void* image, int inodeSize, int diskAddrSize, const SysInodeParms& p);
// As a system file's inode is written: atime and mtime set to the time
// given, the checksum computed and stored.
void stampSysFileInode(void* image, int inodeSize, uint32_t sec, uint32_t nsec);
// A free inode of a new inode block: deleted, no pointers, checksum 66.
void formatFreeInode(void* image, int inodeSize, int diskAddrSize);
// A new block of the inode file, len bytes: nInodes free inodes (those that
// fit), each with the generation given, the rest of the block zero.
void formatFreeInodeBlock(void* block, int len, int nInodes, int inodeSize, int diskAddrSize, uint32_t generation);
// The extended-attribute file's block, in subblocks: the smallest file block
// size of at least 16384 bytes, or the largest one where none is.
constexpr int XattrFileMinBlockBytes = 16384;
int xattrFileBlockSubblocks(int subblockSize);
// n inodes, inodeSize bytes apart, to the form a snapshot shows them in when
// they come from a newer version: an inode with pointers (not a device) gets
// DITTO in every pointer entry, a user file without links the deleted
// status; each one changed gets checksum 66.
void clearInodeIndirectPtrs(void* inodes, int n, int inodeSize, int diskAddrSize);
