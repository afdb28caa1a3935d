#pragma once
// What the file-system layers here need of the stored inode and inode
// allocation map formats: the inode header, its checksum, and the geometry
// the descriptor's derived parameters use.
//
// The stored inode header, all integers big-endian:
//   0 objectVersion u64
//   8 bits 7-3 indirection level, bits 2-0 status
//   9 directory hash level; 10 block-size code and flags; 11 subblocks of
//     the last block
//  12 checksum: CalcChecksum over the whole inode with this word left out;
//     66 is not checked
//  16 fileSize i64; 24 nFullBlocks i64
//  33 current and 35 maximum metadata replicas; 37 current and 39 maximum
//     data replicas
//  40 atime, 48 mtime, 56 ctime: seconds u32, nanoseconds u32
//  64 generation; 68 mode; 72 uid; 76 gid; 80 dataRate; 84 nlink u16
//  88 file-modified and 92 data-copied snapshot ids; 96 and 100 ACL indexes
// 104 with 12-byte disk addresses only: six reserved words
// The variable part follows the header: for an inode whose level is 1 or
// more, its pointer array in the file system's address width.

#include <cstddef>
#include <cstdint>

#include "classes/basic/DiskAddr.h"
#include "classes/basic/Errno.h"
#include "stripe/SGDescFormat.h"

enum InodeStatus : uint8_t {
  InodeDeleted = 0,
  InodeUserFile = 1,
  InodeReserved = 3,
  InodeLogFile = 5,
  InodeSnapLink = 7,
};
enum : uint8_t { InodeLevelNone = 0, InodeLevelDirect = 1 };
constexpr uint32_t INODE_NO_CHECKSUM = 66;

struct InodeHeaderRec {
  be64 objectVersion;              //   0
  uint8_t levelStatus;             //   8 level << 3 | status
  uint8_t dirHashLevel;            //   9
  uint8_t blockCodeFlags;          //  10
  uint8_t lastBlockSubblocks;      //  11
  be32 checksum;                   //  12
  be64 fileSize;                   //  16 bytes, signed
  be64 nFullBlocks;                //  24 signed
  uint8_t dmBits;                  //  32
  uint8_t currentMetadataReplicas; //  33
  uint8_t dmSummary;               //  34
  uint8_t maxMetadataReplicas;     //  35
  uint8_t reserved36;              //  36
  uint8_t currentDataReplicas;     //  37
  uint8_t reserved38;              //  38
  uint8_t maxDataReplicas;         //  39
  uint8_t atime[8];                //  40
  uint8_t mtime[8];                //  48
  uint8_t ctime[8];                //  56
  be32 generation;                 //  64
  be32 mode;                       //  68
  be32 uid;                        //  72
  be32 gid;                        //  76
  be32 dataRate;                   //  80
  be16 nlink;                      //  84
  be16 reserved86;                 //  86
  be32 fileModifiedSnapId;         //  88
  be32 dataCopiedSnapId;           //  92
  be32 accessAcl;                  //  96
  be32 defaultAcl;                 // 100

  int status() const { return levelStatus & 7; }
  int indirectionLevel() const { return levelStatus >> 3; }
};
static_assert(sizeof(InodeHeaderRec) == 104);
static_assert(offsetof(InodeHeaderRec, checksum) == 12 && offsetof(InodeHeaderRec, fileSize) == 16);
static_assert(offsetof(InodeHeaderRec, nFullBlocks) == 24);
static_assert(offsetof(InodeHeaderRec, currentDataReplicas) == 37);
static_assert(offsetof(InodeHeaderRec, generation) == 64 && offsetof(InodeHeaderRec, nlink) == 84);
static_assert(offsetof(InodeHeaderRec, defaultAcl) == 100);
constexpr int InodeChecksumOffset = offsetof(InodeHeaderRec, checksum);
constexpr int InodeFlagsOffset = offsetof(InodeHeaderRec, blockCodeFlags);
static_assert(InodeFlagsOffset == 10);
// Flags of byte 10: a rewrite after a failure missed a replica of the
// inode's metadata or of its data.
enum : uint8_t { InodeFlagMetaMiss = 1, InodeFlagDataMiss = 2 };

class Inode {
 public:
  // The inode header: 128 bytes with wide disk addresses, else 104.
  static constexpr int getHeaderLen(int diskAddrSize) {
    return diskAddrSize == WIDEDASIZE ? 128 : 104;
  }
  // 0 when the stored checksum is 66 or the sum over inodeSize bytes; else 214.
  static Errno validateInode(const void* image, int inodeSize);
  // The checksum to store in an inode of inodeSize bytes.
  static uint32_t checksumOf(const void* image, int inodeSize);
};

// The cached address of one record of a system file: the block that holds
// it and the block's sector count.
struct LLCachedRecAddr {
  RepDiskAddr repDA;
  int32_t nSectors = 0;
};

// A file's identity within its file system: the snapshot and the inode.
struct FileUID {
  int32_t snapId = -1;
  uint32_t inodeNum = 0xFFFFFFFFu;
  bool operator==(const FileUID&) const = default;
};
constexpr uint32_t INVALID_INODE_NUMBER = 0xFFFFFFFFu;

// The header of an indirect block, before its disk addresses.
constexpr int IndirectBlockHeaderLen = 44;

class SGInodeMap {
 public:
  // Bytes of one inode-allocation segment of bitsPerSegment bits: the words
  // the bits need, and a 40-byte header.
  static constexpr int64_t calcBytesPerSegment(int64_t bitsPerSegment) {
    return 4 * ((bitsPerSegment + 31) / 32) + 40;
  }
};
