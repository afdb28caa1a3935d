#pragma once
// The stored inode: a fixed-size record of the inode file (inode 0), a
// big-endian header and, after it, the variable area up to the inode size
// (the descriptor's inodeSize, a power of two). The header is 104 bytes in a
// file system with 6-byte disk addresses and 128 with 12-byte ones, whose
// last 24 bytes are six reserved words. Fields marked "kept" are read into
// the cached header and written back unchanged; a new inode has them zero.
//
// Variable part:
//   - block and character devices (mode type 0x6000 or 0x2000): word 0 the
//     device number (major in the high 16 bits, minor in the low 16), words
//     1 and 2 carried unchanged, the rest zero;
//   - any other inode of indirection level 1 or more: its pointer array in
//     the file system's address width (fs/DiskAddrFormat.h), room for
//     (inodeSize - header) / diskAddrSize entries; a pointer takes
//     maxDataReplicas entries at level 1 (DIRECT) and maxMetadataReplicas
//     from level 2 (INDIRECT) on; unused entries hold NULL_DISKADDR.
//   A DELETED inode has level 0, zero fileSize, nFullBlocks and
//   lastBlockSubblocks, and every pointer entry NULL.
//
// Checksum: the word at byte 12 is CalcChecksum over the whole inode
// (inodeSize bytes) with that word left out. A stored 66 is never checked
// and is accepted whatever the contents (dumps show "OVERRIDE").

#include <cstddef>
#include <cstdint>

#include "classes/basic/BEFields.h"
#include "fs/DiskAddrFormat.h"

// Seconds and nanoseconds.
struct InodeTimeRec {
  be32 sec;
  be32 nsec;
};
static_assert(sizeof(InodeTimeRec) == 8);

// The header as every inode has it.      offset  meaning
struct InodeHeaderRec {
  be64 objectVersion;                  //   0 u64, raised by the metanode on changes
  uint8_t levelStatus;                 //   8 bits 7-3 indirectionLevel, 2-0 status
  uint8_t dirHashLevel;                //   9 bits 4-0 dirMaxHashLevel; 7-5 kept
  uint8_t blockCodeFlags;              //  10 bits 7-5 block-size code c (a file
                                       //     block is 2^c subblocks); 4-0 flags
  uint8_t lastBlockSubblocks;          //  11 subblocks of the last block's fragment
  be32 checksum;                       //  12 see above
  be64 fileSize;                       //  16 bytes, signed
  be64 nFullBlocks;                    //  24 full blocks allocated, signed
  uint8_t dmBits;                      //  32 bits 6-5 dmOpaqueAttr1, 4-3
                                       //     dmOpaqueAttr2; 7 and 2-0 kept
  uint8_t currentMetadataReplicas;     //  33
  uint8_t dmSummary;                   //  34 bits 7-6 dmEventListSummary, 5 read,
                                       //     4 write, 3 truncate, 2 opaque-attr
                                       //     summary, 1 hasXAttr, 0 pyxHyperAllocated
  uint8_t maxMetadataReplicas;         //  35
  uint8_t reserved36;                  //  36 kept
  uint8_t currentDataReplicas;         //  37
  uint8_t reserved38;                  //  38 kept
  uint8_t maxDataReplicas;             //  39 1 to MAX_REPLICAS
  InodeTimeRec atime;                  //  40
  InodeTimeRec mtime;                  //  48
  InodeTimeRec ctime;                  //  56
  be32 generation;                     //  64 GenNum
  be32 mode;                           //  68 POSIX type and permission bits
  be32 uid;                            //  72
  be32 gid;                            //  76
  be32 dataRate;                       //  80
  be16 nlink;                          //  84 u16
  be16 reserved86;                     //  86 kept
  be32 fileModifiedSnapId;             //  88 latest snapshot id the file changed in
  be32 dataCopiedSnapId;               //  92 latest snapshot id its data went to
  be32 accessAcl;                      //  96 ACL file index, 0 none
  be32 defaultAcl;                     // 100 ACL file index, 0 none

  int status() const { return levelStatus & InodeStatusMask; }
  int indirectionLevel() const { return levelStatus >> InodeLevelShift; }
  int flags() const { return blockCodeFlags & InodeFlagsMask; }
  int blockSizeCode() const { return blockCodeFlags >> InodeBlockCodeShift; }

  static constexpr uint8_t InodeStatusMask = 0x07;
  static constexpr int InodeLevelShift = 3;
  static constexpr uint8_t InodeFlagsMask = 0x1F;
  static constexpr int InodeBlockCodeShift = 5;
  // dmSummary bit 1: the file has extended attributes.
  static constexpr uint8_t DmSummaryHasXAttr = 0x02;
};
static_assert(sizeof(InodeHeaderRec) == 104);
static_assert(offsetof(InodeHeaderRec, levelStatus) == 8);
static_assert(offsetof(InodeHeaderRec, dirHashLevel) == 9);
static_assert(offsetof(InodeHeaderRec, blockCodeFlags) == 10);
static_assert(offsetof(InodeHeaderRec, lastBlockSubblocks) == 11);
static_assert(offsetof(InodeHeaderRec, checksum) == 12);
static_assert(offsetof(InodeHeaderRec, fileSize) == 16);
static_assert(offsetof(InodeHeaderRec, nFullBlocks) == 24);
static_assert(offsetof(InodeHeaderRec, dmBits) == 32);
static_assert(offsetof(InodeHeaderRec, currentMetadataReplicas) == 33);
static_assert(offsetof(InodeHeaderRec, dmSummary) == 34);
static_assert(offsetof(InodeHeaderRec, maxMetadataReplicas) == 35);
static_assert(offsetof(InodeHeaderRec, reserved36) == 36);
static_assert(offsetof(InodeHeaderRec, currentDataReplicas) == 37);
static_assert(offsetof(InodeHeaderRec, reserved38) == 38);
static_assert(offsetof(InodeHeaderRec, maxDataReplicas) == 39);
static_assert(offsetof(InodeHeaderRec, atime) == 40);
static_assert(offsetof(InodeHeaderRec, mtime) == 48);
static_assert(offsetof(InodeHeaderRec, ctime) == 56);
static_assert(offsetof(InodeHeaderRec, generation) == 64);
static_assert(offsetof(InodeHeaderRec, mode) == 68);
static_assert(offsetof(InodeHeaderRec, uid) == 72);
static_assert(offsetof(InodeHeaderRec, gid) == 76);
static_assert(offsetof(InodeHeaderRec, dataRate) == 80);
static_assert(offsetof(InodeHeaderRec, nlink) == 84);
static_assert(offsetof(InodeHeaderRec, reserved86) == 86);
static_assert(offsetof(InodeHeaderRec, fileModifiedSnapId) == 88);
static_assert(offsetof(InodeHeaderRec, dataCopiedSnapId) == 92);
static_assert(offsetof(InodeHeaderRec, accessAcl) == 96);
static_assert(offsetof(InodeHeaderRec, defaultAcl) == 100);

// The header of a file system with 12-byte disk addresses.
struct InodeWideHeaderRec {
  InodeHeaderRec h;                    //   0
  be32 reserved104[6];                 // 104 kept
};
static_assert(sizeof(InodeWideHeaderRec) == 128);
static_assert(offsetof(InodeWideHeaderRec, reserved104) == 104);

constexpr int InodeNarrowHeaderLen = sizeof(InodeHeaderRec);
constexpr int InodeWideHeaderLen = sizeof(InodeWideHeaderRec);
constexpr int inodeHeaderLen(int diskAddrSize) {
  return diskAddrSize == WIDEDASIZE ? InodeWideHeaderLen : InodeNarrowHeaderLen;
}

constexpr int InodeChecksumOffset = offsetof(InodeHeaderRec, checksum);
constexpr int InodeFlagsOffset = offsetof(InodeHeaderRec, blockCodeFlags);
constexpr uint32_t INODE_NO_CHECKSUM = 66;

// status
enum InodeStatus : uint8_t {
  InodeDeleted = 0,   // free or being freed
  InodeUserFile = 1,
  InodeReserved = 3,  // system files
  InodeLogFile = 5,   // a recovery log
  InodeSnapLink = 7,
};
// indirectionLevel: 0 no pointers (devices, deleted inodes), 1 pointers to
// data blocks, 2 to indirect blocks, each further level one more.
enum : uint8_t { InodeLevelNone = 0, InodeLevelDirect = 1, InodeLevelIndirect = 2 };

// The flags of byte 10.
enum : uint8_t {
  InodeFlagMetaUpdateMiss = 0x01,
  InodeFlagDataUpdateMiss = 0x02,
  InodeFlagUnbalanced = 0x04,
  InodeFlagIllReplicated = 0x08,
  InodeFlagExposed = 0x10,
};

// mode types
constexpr uint32_t InodeModeTypeMask = 0xF000;
constexpr uint32_t InodeModeRegular = 0x8000;
constexpr uint32_t InodeModeDirectory = 0x4000;
constexpr uint32_t InodeModeSymlink = 0xA000;
constexpr uint32_t InodeModeBlockDev = 0x6000;
constexpr uint32_t InodeModeCharDev = 0x2000;

// A device inode's variable area: the device number, two carried words.
constexpr int InodeDeviceWords = 3;

// The header of an indirect block, before its disk addresses; an open file
// holds its inode's pointers behind one as well.
constexpr int IndirectBlockHeaderLen = 44;
