#pragma once
// The recovery log on disk: a replica log file, its descriptor, the header of
// every log sector and the encoding of records. Every integer of the
// descriptor and of the sector header is big-endian; the numeric fields of a
// record are in the writer's byte order, which the descriptor's system flags
// name.
//
// A replica is a file of nBlocks whole blocks whose block addresses stand
// directly in its inode. With hdr = inode size / sector size and spb =
// sectors per block, its first sectors are:
//   0 .. hdr-1  a copy of the replica's own inode
//   hdr         descriptor, copy 0
//   hdr+1       descriptor, copy 1
//   hdr+2       partial-sector slot 0  } a slot whose sector number reaches
//   hdr+3       partial-sector slot 1  } spb moves to sector 0 of block 1
// and the rest are data sectors, one extent per block: extent e is the last
// n(e) sectors of block e (logExtentSectors). The data area is circular. A
// replica has nBlocks x spb - hdr - 4 data sectors.
//
// LSN: a signed 64-bit byte number in the endless stream of log sectors;
// each sector, its 16-byte header included, takes sectorSize LSNs. The
// sector of LSN L is data sector ((L / ss) - (tailLsn / ss) +
// tailSectorOffset) modulo nLogDataSectorsInUse (logDataSectorIndex).
//
// Descriptor, 52 bytes at the start of its sector, the rest zero:
//   0 magic 0x102B875E      4 formatVersion 1
//   8 lastUpdateTime: seconds u32, nanoseconds u32
//  16 checksum: CalcChecksum over the whole sector without this word; 66 is
//     not checked
//  20 status: 1 needs recovery, 2 needs token unblock, 3 available
//  24 nLogDataSectorsInUse  28 tailSectorOffset (-1 in a new log)
//  32 tailLsn i64           40 lastLogGroupNum  44 lastLogUser
//  48 system flags: bit 0 set, the record fields are little-endian
//
// Sector header, 16 bytes at the start of every data sector and slot:
//   0 sectorLsn i64   8 firstRecOffset u16 (0: no record begins here)
//  10 validLen u16 (record bytes after the header)   12 reserved 0
//
// Record: a 2-byte big-endian header, kind << 12 | type, then one field per
// letter of the type's format (LogFieldBytes). A record spans sectors and
// buffers freely, but never begins at a sector's very end: a record that
// ends exactly there completes the sector, and the next record begins at
// offset 16 of the next one. Every field has an even length.

#include <cstddef>
#include <cstdint>

#include "fs/fsDiskAddr.h"
#include "fs/inodcksm.h"
#include "stripe/SGDescFormat.h"

constexpr uint32_t LOG_DESC_MAGIC = 0x102B875Eu;
constexpr int32_t LOG_DESC_VERSION = 1;
constexpr uint32_t LOG_DESC_NO_CHECKSUM = 66;
constexpr int LogDescChecksumOffset = 16;

enum LogDescStatus : int32_t {
  LogNeedsRecovery = 1,
  LogNeedsTokenUnblock = 2,  // named by the dumps; never written
  LogAvailable = 3,
};
const char* logDescStatusName(int32_t status);  // "unknown" outside

constexpr int64_t LogMaxLsn = 0x7FFFFFFFFFFFFFFFll;
// LSNs read from a disk are refused above this, so that the arithmetic on
// them (a sector's worth added, whole logs added at open) cannot overflow.
constexpr int64_t LogLsnLimit = int64_t{1} << 60;

struct LogFileDescriptor {
  be32 magic;                 //  0
  be32 formatVersion;         //  4
  be32 updateSec;             //  8 lastUpdateTime
  be32 updateNsec;            // 12
  be32 checksum;              // 16
  be32 status;                // 20 LogDescStatus
  be32 nLogDataSectorsInUse;  // 24
  be32 tailSectorOffset;      // 28 signed
  be64 tailLsn;               // 32 signed
  be32 lastLogGroupNum;       // 40 signed
  be32 lastLogUser;           // 44 signed
  be32 sysFlags;              // 48

  int32_t getStatus() const { return status.geti(); }
  int32_t getInUse() const { return nLogDataSectorsInUse.geti(); }
  int32_t getTailOffset() const { return tailSectorOffset.geti(); }
  int64_t getTailLsn() const { return tailLsn.geti(); }
  int32_t getGroup() const { return lastLogGroupNum.geti(); }
  int32_t getUser() const { return lastLogUser.geti(); }
  // the larger tail LSN; for one tail, seconds, then nanoseconds
  bool laterThan(const LogFileDescriptor& o) const;
  void stampNow();
  // The descriptor of a new replica: available, no tail, no user.
  static LogFileDescriptor fresh(uint32_t sysFlags);
  // Its fields are in range: the tail within the sectors in use (or the
  // new log's -1 with none), the tail LSN not negative nor near the top.
  bool fieldsInRange() const;
};
static_assert(sizeof(LogFileDescriptor) == 52);
static_assert(offsetof(LogFileDescriptor, checksum) == LogDescChecksumOffset);
static_assert(offsetof(LogFileDescriptor, status) == 20);
static_assert(offsetof(LogFileDescriptor, tailSectorOffset) == 28);
static_assert(offsetof(LogFileDescriptor, tailLsn) == 32);
static_assert(offsetof(LogFileDescriptor, lastLogUser) == 44);
static_assert(offsetof(LogFileDescriptor, sysFlags) == 48);

// Writes d at the start of a zeroed sector of sectorSize bytes, with the
// checksum computed over the sector.
void writeLogDescSector(const LogFileDescriptor& d, char* sector, int sectorSize);
// Copies the descriptor out of a sector; 22 when its checksum is neither 66
// nor the sector's sum, or a field is out of range.
Errno readLogDescSector(const char* sector, int sectorSize, LogFileDescriptor* d);

// The system-flags bit for little-endian record fields.
constexpr uint32_t LogSysLittleEndian = 1;
inline bool logFieldsLittleEndian(uint32_t sysFlags) { return (sysFlags & LogSysLittleEndian) != 0; }

struct LogSectorHeader {
  be64 sectorLsn;       //  0
  be16 firstRecOffset;  //  8
  be16 validLen;        // 10
  be32 reserved;        // 12
};
static_assert(sizeof(LogSectorHeader) == 16);
static_assert(offsetof(LogSectorHeader, firstRecOffset) == 8);
static_assert(offsetof(LogSectorHeader, validLen) == 10);
constexpr int LogSectorHeaderBytes = sizeof(LogSectorHeader);

inline LogSectorHeader* logSectorHeaderAt(char* sector) {
  return reinterpret_cast<LogSectorHeader*>(sector);
}
inline const LogSectorHeader* logSectorHeaderAt(const char* sector) {
  return reinterpret_cast<const LogSectorHeader*>(sector);
}

// ---- Records

using LogRecordType = int32_t;
constexpr LogRecordType MAX_LOG_RECORD_TYPE = 49;
constexpr int MAX_LOG_RECORD_BYTES = 0x4800;  // 18432: the fields of one record
constexpr int LogRecordHeaderBytes = 2;

enum CompoundLogRecordKind : int32_t {
  singleRecord = 0,
  beginCompound = 1,
  continueCompound = 2,
  endCompound = 3,
};

inline uint16_t logRecordHeader(CompoundLogRecordKind kind, LogRecordType type) {
  return uint16_t(uint32_t(kind) << 12 | (uint32_t(type) & 0xFFF));
}

// What a field letter adds to a type's largest record: '2' 2, '4' and 'g'
// 4, '8' 8, 'd' 12, 'i' 128, 'r' 26, 'v' 2 (its data counted apart); any
// other letter 0.
int logFieldMaxBytes(char letter);
// The stored length of a 'v' field's len data bytes, padded to even; with
// its length word.
inline int logVarDataBytes(int len) { return len + (len & 1); }
inline int logVarFieldBytes(int len) { return 2 + logVarDataBytes(len); }

// One field's value as an appender gives it.
struct LogFieldValue {
  int64_t num = 0;          // '2' (its low 16 bits), '4', 'g' (4 bytes as they are), '8'
  const void* p = nullptr;  // 'd' a DiskAddr96, 'i' an inode image, 'r' a RepDiskAddr,
                            // 'v' the data
  int len = 0;              // 'v'
};
// Encodes one field as this system writes it (numbers little-endian, the
// descriptor's flag set) into out, which has room for logFieldMaxBytes of
// the letter plus a 'v' field's padded data; the bytes written. addrWidth
// is the file system's disk-address width, inodeHeaderLen its inode header.
int logEncodeField(char letter, const LogFieldValue& v, int addrWidth, int inodeHeaderLen,
                   char* out);

// ---- Layout of a replica

// n(e): the data sectors of extent e; -1 when the block cannot hold the
// header area (spb - hdr - 2 < 0).
inline int logExtentSectors(int spb, int hdr, int e) {
  const int k = spb - hdr - 2;
  if (k < 0) return -1;
  if (e >= 1) return k >= 2 || e >= 2 ? spb : spb - 2 + k;
  return k >= 2 ? spb - hdr - 4 : 0;
}
inline int64_t logReplicaDataSectors(int64_t nBlocks, int spb, int hdr) {
  return nBlocks * spb - hdr - 4;
}

// Where the descriptor copies and the slots of a replica lie: block and
// sector within it. Copy 1 follows copy 0.
struct LogHeaderPlace {
  int descBlock, descSector;
  int slot0Block, slot0Sector;
  int slot1Block, slot1Sector;
};
LogHeaderPlace logHeaderPlace(int spb, int hdr);

// Block b of a replica, as its inode image addresses it with the image's
// own count of addresses per block (checked by the caller, as the inode
// is); addrSize is the file system's disk-address width.
inline RepDiskAddr logReplicaBlock(const char* image, int b, int addrSize) {
  RepDiskAddr a;
  a.getFromArray(image + Inode::getHeaderLen(addrSize), b,
                 reinterpret_cast<const InodeHeaderRec*>(image)->maxDataReplicas, addrSize);
  return a;
}

// The data sector that holds lsn (LSN-to-position), for a descriptor whose
// tail fields are in range and nInUse above 0.
int64_t logDataSectorIndex(int64_t lsn, int sectorSize, int64_t tailLsn, int tailSectorOffset,
                           int nInUse);

// An address sectors further on the same disk.
DiskAddr96 logAddrPlus(const DiskAddr96& da, int64_t sectors);
// Every replica's address sectors further on.
RepDiskAddr logAddrPlus(const RepDiskAddr& rda, int64_t sectors);
