#pragma once
// The stored file-system descriptor: one contiguous big-endian record,
// replicated into the descriptor area of the descriptor disks and sent as it
// stands to other nodes. A fixed part of 512 bytes is followed by a variable
// part, packed without alignment, and zeros up to the recorded length (a
// multiple of 4). Every integer is big-endian; bytes of the fixed part that no
// field names are zero. "Default" is what decoding puts in place of a stored
// 0 (or of the stated range), which is how descriptors of older formats read.
//
// Variable part, from byte 512, in this order:
//   1. the name: nameLen bytes, NUL included (none when nameLen is 0)
//   2. inode0Addr: inode0Replicas addresses of diskAddrSize bytes (6 narrow,
//      12 wide)
//   3. nDiskDataItems disk records (SGDescDiskRec below)
//   4. nLogDataItems log records (SGDescLogRec), none in the form without logs
//   5. nSGSnapItems snapshot records (SGDescSnapRec); written from format
//      version SGDescSnapWriteVersion, read from SGDescSnapReadVersion
//   6. the latest-snapshot link name: snapDirLatestLen bytes, NUL included
//   7. the snapshot directory name: snaplinkNameLen bytes, NUL included; not
//      stored when it is ".snapshots"
//   8. zeros up to the recorded length
//
// Checksum: the 32-bit sum of the record's big-endian words over the recorded
// length, without the word at byte 12, plus CHECKSUM_SEED. A stored 66 is
// accepted without computing.

#include <cstddef>
#include <cstdint>

#include "classes/basic/BEFields.h"
#include "classes/basic/ByteOrder.h"
#include "disk/DiskDesc.h"

constexpr uint32_t SGDESC_MAGIC = 0x59A2B96Fu;
constexpr uint32_t SGDESC_NO_CHECKSUM = 66;
constexpr int SGDescFixedSize = 512;
constexpr int SGDescChecksumOffset = 12;
constexpr int SGDescMinFmtVersion = 5;
constexpr int SGDescMaxFmtVersion = 802;
// Snapshot records: stored images of versions 500 to 699 rely on both.
constexpr int SGDescSnapReadVersion = 500;
constexpr int SGDescSnapWriteVersion = 700;
constexpr int SGDescMaxDisks = 2048;
// A snapshot's local id is 16 bits and 0 is never used: no snapshot table
// has more slots than that.
constexpr int SGDescMaxSnapItems = 0xFFFF;
// A snapshot directory of this name is stored as length 0.
constexpr const char* SGDescDefaultSnapDir = ".snapshots";

// Byte 54: migration pending when 0 or 2.
constexpr uint8_t SGDescMigratePending = 2;
constexpr uint8_t SGDescMigrateComplete = 1;

// Constant words that no reader looks at.
constexpr uint32_t SGDescConst156 = 2;
constexpr uint32_t SGDescConst408 = 80;
constexpr uint32_t SGDescConst424 = 28;  // 0 in the form without logs
constexpr uint32_t SGDescConst460 = 68;

// Defaults of the fixed part.
constexpr int32_t SGDescDefaultAreaSize = 65536;
constexpr int32_t SGDescDefaultIoParallelism = 1;
constexpr int32_t SGDescDefaultAtomicSectorSize = 512;
constexpr int32_t SGDescDefaultDirAlignmentShift = 4;
constexpr int32_t SGDescDefaultLogFileSize = 0x3C000;  // 245760
constexpr int32_t SGDescDefaultDiskAddrSize = 6;


// The fixed part.                       offset  meaning; decoding
struct SGDescFixed {
  be32 magic;                         //   0 SGDESC_MAGIC; checked first
  be32 curFmtVersion;                 //   4 SGDescMinFmtVersion..SGDescMaxFmtVersion
  be32 length;                        //   8 bytes of the whole record; at most what was read
  be32 checksum;                      //  12 see above
  be32 configVersion;                 //  16 u32
  be32 writeTime;                     //  20 seconds of the last write; not read
  uint8_t uid[8];                     //  24 DiskUID, unconverted
  be16 readQuorum[2];                 //  32 i16 each
  be16 writeQuorum[2];                //  36 i16 each
  be32 sgState;                       //  40 flags, bit 0 NeedsRepair
  be32 nameLen;                       //  44 name length with its NUL; 0 for none
  be32 sgDescAreaSize;                //  48 bytes; default 65536
  uint8_t snaplinkEnabled;            //  52 1 whenever snapshots exist
  uint8_t SMBCIFSSemantic;            //  53 written 1 or 0; 1 only when 1
  uint8_t descMigratePending;         //  54 2 pending, 1 complete; 0 reads as pending
  uint8_t snaplinkAllDirs;            //  55
  be32 prefetchBuffers;               //  56
  be32 snaplinkMTime;                 //  60
  be32 AclSupport;                    //  64
  be32 sgnameChgInProgress;           //  68
  uint8_t zero72[60];                 //  72
  be32 sectorSize;                    // 132 must be the disk's sector size
  be32 subblockSize;                  // 136
  be32 subblocksPerFullBlock;         // 140
  be32 inodeSize;                     // 144
  be32 indirectBlockSize;             // 148
  be32 incompatible;                  // 152 always 0; nonzero: incompatible (236)
  be32 const156;                      // 156 always 2; not read
  be32 stripeMethod;                  // 160
  be32 longIOWarnMs;                  // 164 longIOWarnLen in milliseconds
  be32 zero168;                       // 168
  be32 defaultMetadataReplicas;       // 172
  be32 defaultMaxMetadataReplicas;    // 176
  be32 defaultDataReplicas;           // 180
  be32 defaultMaxDataReplicas;        // 184
  be32 nNodes;                        // 188
  be32 avgFileSize;                   // 192
  be32 zero196;                       // 196
  be32 AllocBlockTime;                // 200
  be32 ioParallelism;                 // 204 default 1
  be32 metadataAtomicSectorSize;      // 208 default 512
  be16 subblocksPerDirBlock;          // 212 default subblocksPerFullBlock
  be16 dirAlignmentShift;             // 214 default 4
  be16 subblocksPerInodeBlock;        // 216 default subblocksPerFullBlock
  be16 subblocksPerAllocMapBlock;     // 218 default subblocksPerFullBlock
  be16 subblocksPerIAllocMapBlock;    // 220 default subblocksPerFullBlock
  uint8_t zero222[6];                 // 222
  be32 logFileSize;                   // 228 bytes; default 245760
  be32 origFmtVersion;                // 232
  be32 origFmtSysFlags;               // 236 u32, see StripeGroupDesc::getSysFlags
  be32 diskAddrSize;                  // 240 default 6; only 6 or 12
  be32 curSGMgrVersion;               // 244 default curFmtVersion
  be32 curHelperVersion;              // 248 default curFmtVersion
  be32 curMNodeVersion;               // 252 default curFmtVersion
  uint8_t zero256[24];                // 256
  be32 zvchfsVersion;                 // 280
  be32 nReservedInodes;               // 284
  be32 bytesPerAllocSegment;          // 288
  be32 nAllocRegions;                 // 292
  be32 nSegmentsPerRegion;            // 296
  be32 nInodes;                       // 300
  be16 fileStateFlags[6];             // 304 i16 each: unbalanced, ill-replicated, exposed;
                                      //     user then metadata files
  be16 catQuorumWeight[2];            // 316 i16 each
  be32 maxInodes;                     // 320 below 1: nInodes
  be32 surplusInodes;                 // 324 below 0: 0
  be32 nBitsPerSegment;               // 328 below 1: nInodes / imap nRegions, rounded up
  be32 nSegmentsPerIRegion;           // 332 below 1: 1
  be32 dmSGEventList;                 // 336 u32 event mask
  be32 EnableDmapi;                   // 340
  be32 tokenPrefetchLevel;            // 344
  be32 maxAllowedReplicas;            // 348
  be32 imapNRegions;                  // 352 below 1: nAllocRegions
  be32 zero356;                       // 356
  be32 EnablePyxolon;                 // 360
  be16 imType;                        // 364 i16, ImapType
  be16 blockMapType;                  // 366 i16, ImapType
  be32 nBitsPerSubsegment;            // 368
  uint8_t zero372[28];                // 372
  be32 inode0Replicas;                // 400 addresses of inode0Addr that follow
  be32 diskDataVersion;               // 404
  be32 const408;                      // 408 always 80; not read
  be32 nDiskDataItems;                // 412 at most 2048
  be32 maxLogGroupNum;                // 416 0 without logs
  be32 logDataVersion;                // 420 0 without logs
  be32 const424;                      // 424 28, 0 without logs; not read
  be32 nLogDataItems;                 // 428 0 without logs
  be32 userQFInode;                   // 432
  be32 groupQFInode;                  // 436
  be32 xAttrFileInode;                // 440 0 means -1 (none)
  be32 sumFileInode;                  // 444 0 means -1 (none)
  be32 snapDataVersion;               // 448
  be32 nSGSnapItems;                  // 452 at most maxSGSnapItems
  be32 maxSGSnapItems;                // 456
  be32 const460;                      // 460 always 68; not read
  be32 maxSGSnapId;                   // 464
  uint8_t resIdVersion[4];            // 468 kept big-endian
  uint8_t resIdSnapId[8];             // 472 kept big-endian
  uint8_t resIdStripeId[8];           // 480 DiskUID, unconverted
  uint8_t resIdTime[8];               // 488 kept big-endian
  be32 resIdFlags;                    // 496 bit 0 Enabled, 4 Started, 8 Clean
  be16 snaplinkNameLen;               // 500 with its NUL; 0 unset or ".snapshots"
  be16 snapDirLatestLen;              // 502 with its NUL; 0 unset
  be32 diskConfigVersion;             // 504
  uint8_t zero508[4];                 // 508
};
static_assert(sizeof(SGDescFixed) == SGDescFixedSize);
static_assert(offsetof(SGDescFixed, uid) == 24 && offsetof(SGDescFixed, readQuorum) == 32);
static_assert(offsetof(SGDescFixed, nameLen) == 44 && offsetof(SGDescFixed, snaplinkEnabled) == 52);
static_assert(offsetof(SGDescFixed, descMigratePending) == 54);
static_assert(offsetof(SGDescFixed, sgnameChgInProgress) == 68);
static_assert(offsetof(SGDescFixed, sectorSize) == 132 && offsetof(SGDescFixed, incompatible) == 152);
static_assert(offsetof(SGDescFixed, longIOWarnMs) == 164 && offsetof(SGDescFixed, nNodes) == 188);
static_assert(offsetof(SGDescFixed, AllocBlockTime) == 200);
static_assert(offsetof(SGDescFixed, subblocksPerDirBlock) == 212);
static_assert(offsetof(SGDescFixed, subblocksPerIAllocMapBlock) == 220);
static_assert(offsetof(SGDescFixed, logFileSize) == 228 && offsetof(SGDescFixed, diskAddrSize) == 240);
static_assert(offsetof(SGDescFixed, curMNodeVersion) == 252);
static_assert(offsetof(SGDescFixed, zvchfsVersion) == 280 && offsetof(SGDescFixed, nInodes) == 300);
static_assert(offsetof(SGDescFixed, fileStateFlags) == 304);
static_assert(offsetof(SGDescFixed, catQuorumWeight) == 316);
static_assert(offsetof(SGDescFixed, maxInodes) == 320 && offsetof(SGDescFixed, imapNRegions) == 352);
static_assert(offsetof(SGDescFixed, EnablePyxolon) == 360 && offsetof(SGDescFixed, imType) == 364);
static_assert(offsetof(SGDescFixed, nBitsPerSubsegment) == 368);
static_assert(offsetof(SGDescFixed, inode0Replicas) == 400);
static_assert(offsetof(SGDescFixed, nDiskDataItems) == 412);
static_assert(offsetof(SGDescFixed, nLogDataItems) == 428 && offsetof(SGDescFixed, xAttrFileInode) == 440);
static_assert(offsetof(SGDescFixed, snapDataVersion) == 448 && offsetof(SGDescFixed, maxSGSnapId) == 464);
static_assert(offsetof(SGDescFixed, resIdVersion) == 468 && offsetof(SGDescFixed, resIdTime) == 488);
static_assert(offsetof(SGDescFixed, resIdFlags) == 496 && offsetof(SGDescFixed, snaplinkNameLen) == 500);
static_assert(offsetof(SGDescFixed, diskConfigVersion) == 504);

// A disk record: these three pieces, with the two strings between them.
//   SGDescDiskHead, L1 (be16), L1 bytes of the name and a NUL,
//   L2 (be16), L2 bytes of the driver type and a NUL, SGDescDiskTail,
//   then nSectors_high32 (be32) only with 12-byte disk addresses.
// A string of length 0 is a single NUL and means none.
struct SGDescDiskHead {
  uint8_t uid[8];                 //  0 DiskUID, unconverted
  be32 status;                    //  8 DiskConfigStatus
  be32 availability;              // 12 DiskAvailability
  be32 failureConfigVersion;      // 16
};
struct SGDescDiskTail {
  be32 pSectorSize;               //  0
  be32 failureGroupId;            //  4 -1: a group of its own
  be16 holdsData;                 //  8
  be16 holdsMetadata;             // 10
  be32 nSectors_low32;            // 12 u32
  be16 quorumWeight[2];           // 16 i16 each
  be32 inode0Sector;              // 20
  be32 allocBitsPerRegion;        // 24
  be32 allocSegOffset;            // 28
  be32 allocSegNum;               // 32
  be32 reserved[2];               // 36 stored, read and copied
  be32 alignSectors;              // 44
};
static_assert(sizeof(SGDescDiskHead) == 20 && sizeof(SGDescDiskTail) == 48);
static_assert(offsetof(SGDescDiskTail, quorumWeight) == 16);
static_assert(offsetof(SGDescDiskTail, alignSectors) == 44);
// Per record beyond the two strings: head, two lengths, two NULs, tail.
constexpr int SGDescDiskRecBase = sizeof(SGDescDiskHead) + 2 + 1 + 2 + 1 + sizeof(SGDescDiskTail);
static_assert(SGDescDiskRecBase == 74);
constexpr int SGDescDiskRecWideExtra = 4;  // nSectors_high32

// A log record: logGroupNum, then the log's address (diskAddrSize bytes),
// then SGDescLogTail.
struct SGDescLogTail {
  be32 unused;                    //  0 no reader
  uint8_t logGenNum[4];           //  4 kept big-endian
  be32 logInodeNum;               //  8
  be32 nSectors;                  // 12
};
static_assert(sizeof(SGDescLogTail) == 16);
constexpr int SGDescLogRecBase = 4 + sizeof(SGDescLogTail);  // plus diskAddrSize
static_assert(SGDescLogRecBase == 20);

// A snapshot record: SGDescSnapHead, snapInodeDA as defaultMaxMetadataReplicas
// addresses of diskAddrSize bytes, the name's length L (be16) without its NUL,
// L bytes and a NUL, SGDescSnapTail. A stored 0 in any of the tail's three
// inodes means -1 (none).
struct SGDescSnapHead {
  be32 snapStatus;                //  0 SGSnapStatus
  be32 snapId;                    //  4
  be32 snapMountId;               //  8 the short id
};
struct SGDescSnapTail {
  uint8_t resIdSnapId[8];         //  0 unconverted
  uint8_t resIdStripeId[8];       //  8 unconverted
  uint8_t snapTime[8];            // 16 unconverted: seconds, nanoseconds
  be32 snapXAttrFileInode;        // 24
  be32 snapUserQFInode;           // 28
  be32 snapGroupQFInode;          // 32
};
static_assert(sizeof(SGDescSnapHead) == 12 && sizeof(SGDescSnapTail) == 36);
// Per record beyond the addresses and the name: head, length, NUL, tail.
constexpr int SGDescSnapRecBase = sizeof(SGDescSnapHead) + 2 + 1 + sizeof(SGDescSnapTail);
static_assert(SGDescSnapRecBase == 51);

// The disk label, 48 bytes at the start of sector 1 of every disk of a file
// system; the rest of the sector is zero. Its checksum runs over the whole
// sector (512 bytes when the disk reports no sector size).
constexpr uint32_t DISKDESC_MAGIC = DiskDescMagic;
constexpr uint32_t DISKDESC_VERSION = DiskDescVersion;
struct DiskDescRec {
  be32 magic;                     //  0 DISKDESC_MAGIC
  be32 version;                   //  4 DISKDESC_VERSION
  be32 length;                    //  8 48; not checked
  be32 checksum;                  // 12 over the sector; 66: not checked
  uint8_t uid[8];                 // 16 DiskUID of the disk, unconverted
  be32 writeTime;                 // 24 seconds
  be32 firstSGDescSector;         // 28 signed, widened to 64 bits
  be32 nSGDescSectors;            // 32 sectors of the descriptor area
  uint8_t zero36[12];             // 36
};
static_assert(sizeof(DiskDescRec) == 48);
static_assert(offsetof(DiskDescRec, firstSGDescSector) == 28);
