#pragma once
// The ACL data file (inode 4): every ACL of a file system's files, each
// stored once and referred to by its ACL id, the record's byte offset in
// the file divided by 16 (0: no ACL, the file header is there). Identical
// ACLs share one record. This node reads a record by copying its block,
// the access check from a copy taken apart once (parsedAcl);
// stores on this node are serialised by the object's mutex.
//
// File header, the first 32 bytes of block 0, big-endian:
//   0 u32 magic 0x0AC1DAF1; 4 u32 version 1; 8 u32 usedUnits; 12 20 zero bytes.
// Records start at byte 32 of block 0 and at 0 of the other blocks, on
// 16-byte units, never across a block; the usable part of a block is its
// size rounded down to 16. Record: an 8-byte big-endian header (flags u16:
// 0x8000 free, 0x4000 unreferenced; dataLen u16, at most 15360; hashVal u32
// = hashAcl of the data), the ACL in the file system's ACL byte order, zero
// padding to (dataLen + 23) & ~15 bytes. Every unit of a free run holds a
// free mark: u16 0x8000, u16 0, u32 the bytes from it to the run's end, 8
// zero bytes.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "classes/basic/BEFields.h"
#include "classes/basic/Errno.h"
#include "fs/AclFormat.h"
#include "inode/ParsedAcl.h"
#include "tasking/sync/LockRanks.h"

class Buffer;
class FSOperation;
class StripeGroup;
struct LLOpenFile;

struct AclFileHeaderRec {
  be32 magic;
  be32 version;
  be32 usedUnits;
  uint8_t zero[20];
};
static_assert(sizeof(AclFileHeaderRec) == 32);
static_assert(offsetof(AclFileHeaderRec, version) == 4 && offsetof(AclFileHeaderRec, usedUnits) == 8);


struct AclFreeMarkRec {
  be16 flags;
  be16 zero;
  be32 runBytes;
  uint8_t zero8[8];
};
static_assert(sizeof(AclFreeMarkRec) == 16 && offsetof(AclFreeMarkRec, runBytes) == 4);

constexpr uint32_t AclFileMagic = 0x0AC1DAF1;
constexpr uint32_t AclFileVersion = 1;
// The file may not reach 2^36 bytes: ids fit 32 bits.
constexpr int64_t AclFileMaxBytes = int64_t(1) << 36;

// The blocks of the file as the store reads and writes them.
class AclFileBlocks {
 public:
  virtual ~AclFileBlocks() = default;
  virtual int blockSize() const = 0;
  virtual int64_t nBlocks() const = 0;
  virtual Errno readBlock(int64_t b, uint8_t* out) = 0;
  virtual Errno writeBlock(int64_t b, const uint8_t* data) = 0;
  // A new last block.
  virtual Errno appendBlock(const uint8_t* data) = 0;
};

// A stored ACL held by its reader: the record's bytes, in a copy of its
// block that stays until releaseAcl.
struct AclAccess {
  int32_t dataLen = 0;
  const uint8_t* aclP = nullptr;
  uint32_t otherOrder = 0;  // the ACL is read swapped
  uint32_t unreferenced = 0;
  std::vector<uint8_t> block;
  AclLocalEndian view() const { return AclLocalEndian{dataLen, aclP, 0, otherOrder}; }
};

class AclDataFile {
 public:
  // storedLittle: the file system's ACLs are little-endian (its
  // formatting system's flag).
  AclDataFile(std::unique_ptr<AclFileBlocks> blocks, bool storedLittle);
  ~AclDataFile();
  AclDataFile(const AclDataFile&) = delete;
  AclDataFile& operator=(const AclDataFile&) = delete;

  // The record of aclId held in *access: 0; 214 for an id outside the file
  // or a record that is free, too long, runs past its block or fails its
  // hash; the read's error.
  Errno retrieveAcl(unsigned aclId, AclAccess* access, FSOperation* op);
  void releaseAcl(AclAccess* access);
  // The ACL (aclLength bytes in this machine's order) stored, or an
  // identical stored one shared, its id in *aclId: 0; 22 longer than 15360
  // bytes or not a well-formed ACL; 27 the file would reach 2^36 bytes;
  // 214 a damaged block on the way; 236 a header of another version; the
  // I/O's error.
  Errno storeAcl(int aclLength, const void* acl, unsigned* aclId);

  int usableBlockSize() const { return blocks_->blockSize() & ~(AclUnit - 1); }
  // The ACL of aclId as the access check reads it, taken from its record
  // on the first ask and kept until this object goes: a stored record
  // keeps its bytes while the object lives (stores fill free runs only),
  // and a file whose ACL changes names another id. Found without a lock.
  // 0; 12 without memory; retrieveAcl's errors, 214 for an ACL whose
  // length does not fit its record.
  Errno parsedAcl(unsigned aclId, const ParsedAcl** out);

  // The first block of a new, empty ACL file (its header and one free run)
  // built in buffer and appended to aclFile: 0; 22 for a buffer shorter than
  // the file's block or a block too small for the header and one unit; the
  // append's error.
  static Errno initFile(StripeGroup* sg, LLOpenFile& aclFile, Buffer* buffer);

 private:
  struct Place {
    int64_t block = -1;
    int offset = 0;
    int run = 0;
  };
  // A block's records and free runs walked: a live record equal to data
  // (len bytes, hash) in *dup (offset, or -1), the smallest free run of at
  // least need bytes in *fit; 214 an item that runs out of the block.
  Errno scanBlock(int64_t b, const uint8_t* blk, const uint8_t* data, int len, uint32_t hash, int need,
                  int* dup, Place* fit) const;
  Errno checkHeader(const uint8_t* blk0) const;

  std::unique_ptr<AclFileBlocks> blocks_;
  const bool otherOrder_;
  RankedMutex<RankAclStore> storeMutex_{MutexNameUnknown};
  // The parsed copies by id, each bucket a list pushed at its head and
  // never shortened while the object lives.
  static constexpr int ParsedBuckets = 4096;
  std::atomic<ParsedAcl*> parsed_[ParsedBuckets] = {};
};

// The unit marks of the free run [from, to) of a block rewritten.
void aclMarkFreeRun(uint8_t* blk, int from, int to);
// Block b of blockSize bytes as a new block of the file: zero, the header
// in block 0, one free run over the usable part.
void aclFormatBlock(uint8_t* blk, int blockSize, int64_t b);
