#pragma once
// The ACL record: one self-contained byte record per access control list,
// handed between the kernel side and the daemon and stored in the ACL data
// file. It carries no byte-order mark: it is in the order of the system
// that formatted the file system (the descriptor's origFmtSysFlags bit 0
// set: little-endian), and a reader of the other order reads every
// multi-byte field swapped at its own width (AclLocalEndian). Records come
// from disk: every walk here bounds each entry by the record's length and
// the bytes retrieved before it reads it (214 otherwise).
//
// Common header (24 bytes)   offset width
//   aclLength                  0  u32  header plus entries, bytes
//   aclVersion                 4  u16  1 traditional, 2 with a realm, 4 NFSv4
//   aclTypeByte                6  u8   carried; 0xFF in version 4
//   maskByte                   7  u8   versions 1, 2: bit 7 a mask present,
//                                      bits 0-5 the owning group's permissions
//   aclMode                    8  u32  low 9 bits: what a new file may keep
//   nUserEntries              12  u32  versions 1, 2; they come first
//   nGroupEntries             16  u32  versions 1, 2; after the user entries
//   word5                     20  u32  bit 0 carried by conversion
// Version 1: entries from 24.
// Version 2 header (48 bytes): permWord 24 u32 (bits 16-24: extra owner,
//   group, other triplets, each the permissions 8, 16, 32 of its class),
//   count28 28 u16, 30-31 carried, realm 32 (ext_id_t); entries from 48.
// Version 4 header (32 bytes): nAces 24 u32, extOffset 28 u32 (0 none);
//   entries from 32.
// Traditional entry: length 0 u16 (its stride), perms 2 u8, tag 3 u8, id 4
//   u32; tags 9 and 10 (user, group of a realm) add the realm at 8 (24
//   bytes in all), the others are 8 bytes.
// NFSv4 entry (24 bytes): aceLength 0 u16, aceType 2 u16 (0 allow, 1 deny,
//   2 audit, 3 alarm), aceFlags 4 u32, aceIFlags 8 u32, aceMask 12 u32,
//   aceWho 16 u32, reserved 20 u32.
// ext_id_t: u32, u16, u16, then 8 single bytes; swapping converts only the
//   first three.

#include <cstddef>
#include <cstdint>

#include "classes/basic/BEFields.h"
#include "classes/basic/Errno.h"
#include "classes/basic/ExtCred.h"

struct AclHeaderRec {
  uint32_t aclLength;
  uint16_t aclVersion;
  uint8_t aclTypeByte;
  uint8_t maskByte;
  uint32_t aclMode;
  uint32_t nUserEntries;
  uint32_t nGroupEntries;
  uint32_t word5;
};
static_assert(sizeof(AclHeaderRec) == 24);
static_assert(offsetof(AclHeaderRec, aclVersion) == 4 && offsetof(AclHeaderRec, aclTypeByte) == 6);
static_assert(offsetof(AclHeaderRec, maskByte) == 7 && offsetof(AclHeaderRec, aclMode) == 8);
static_assert(offsetof(AclHeaderRec, nUserEntries) == 12 && offsetof(AclHeaderRec, nGroupEntries) == 16);
static_assert(offsetof(AclHeaderRec, word5) == 20);

struct AclV2HeaderRec {
  AclHeaderRec h;
  uint32_t permWord;
  uint16_t count28;
  uint8_t carried30[2];
  ext_id_t realm;
};
static_assert(sizeof(AclV2HeaderRec) == 48);
static_assert(offsetof(AclV2HeaderRec, permWord) == 24 && offsetof(AclV2HeaderRec, count28) == 28);
static_assert(offsetof(AclV2HeaderRec, realm) == 32);

struct AclV4HeaderRec {
  AclHeaderRec h;
  uint32_t nAces;
  uint32_t extOffset;
};
static_assert(sizeof(AclV4HeaderRec) == 32);
static_assert(offsetof(AclV4HeaderRec, nAces) == 24 && offsetof(AclV4HeaderRec, extOffset) == 28);

struct AclEntryRec {
  uint16_t length;
  uint8_t perms;
  uint8_t tag;
  uint32_t id;
};
static_assert(sizeof(AclEntryRec) == 8);
static_assert(offsetof(AclEntryRec, perms) == 2 && offsetof(AclEntryRec, tag) == 3);
static_assert(offsetof(AclEntryRec, id) == 4);

struct AclRealmEntryRec {
  AclEntryRec e;
  ext_id_t realm;
};
static_assert(sizeof(AclRealmEntryRec) == 24 && offsetof(AclRealmEntryRec, realm) == 8);

struct Ace4Rec {
  uint16_t aceLength;
  uint16_t aceType;
  uint32_t aceFlags;
  uint32_t aceIFlags;
  uint32_t aceMask;
  uint32_t aceWho;
  uint32_t reserved;
};
static_assert(sizeof(Ace4Rec) == 24);
static_assert(offsetof(Ace4Rec, aceType) == 2 && offsetof(Ace4Rec, aceFlags) == 4);
static_assert(offsetof(Ace4Rec, aceIFlags) == 8 && offsetof(Ace4Rec, aceMask) == 12);
static_assert(offsetof(Ace4Rec, aceWho) == 16 && offsetof(Ace4Rec, reserved) == 20);

enum : int {
  AclVersionTraditional = 1,
  AclVersionRealm = 2,
  AclVersionNfs4 = 4,
};
enum : uint8_t {
  AclMaskPresent = 0x80,
  AclMaskPermBits = 0x3F,
  AclTagUser = 5,
  AclTagGroup = 6,
  AclTagRealmUser = 9,
  AclTagRealmGroup = 10,
};
enum : uint16_t { Ace4Allow = 0, Ace4Deny = 1, Ace4Audit = 2, Ace4Alarm = 3 };
enum : uint32_t {
  Ace4FlagInheritOnly = 0x8,
  Ace4FlagIdGroup = 0x40,
  Ace4ISpecialWho = 0x80000000u,
  Ace4INotForFiles = 0x40000000u,
  Ace4INotForDirs = 0x20000000u,
  Ace4WhoOwner = 1,
  Ace4WhoGroup = 2,
  Ace4WhoEveryone = 3,
  // Read and write attributes and ACL: the owner always has them.
  Ace4OwnerImplicit = 0x60180,
  Ace4ReadData = 0x1,
  Ace4WriteData = 0x2,
  Ace4Append = 0x4,
  Ace4Execute = 0x20,
};
// The version 2 permission word's triplets: bits 16-24.
constexpr int AclPermWordShift = 16;
constexpr uint32_t AclPermWordMask = 0x1FF;
constexpr int AclEntriesV1 = int(sizeof(AclHeaderRec));
constexpr int AclEntriesV2 = int(sizeof(AclV2HeaderRec));
constexpr int AclEntriesV4 = int(sizeof(AclV4HeaderRec));
// The longest ACL the data file takes.
constexpr int AclMaxLength = 15360;

// A record of the ACL data file (inode 4), at a multiple of 16 bytes that
// is the ACL's id: flags (0x8000 free, 0x4000 unreferenced), the ACL's
// length and hashAcl of its bytes, big-endian, then the ACL, padded to
// (length + 23) & ~15 bytes; a record never crosses a block.
struct AclRecordHdrRec {
  be16 flags;
  be16 dataLen;
  be32 hashVal;
};
static_assert(sizeof(AclRecordHdrRec) == 8);
static_assert(offsetof(AclRecordHdrRec, dataLen) == 2 && offsetof(AclRecordHdrRec, hashVal) == 4);
constexpr int AclRecordHdrBytes = int(sizeof(AclRecordHdrRec));
constexpr int AclUnit = 16;
constexpr uint16_t AclRecFree = 0x8000;
constexpr uint16_t AclRecUnref = 0x4000;
constexpr int aclRecordSize(int dataLen) { return (dataLen + int(sizeof(AclRecordHdrRec)) + AclUnit - 1) & ~(AclUnit - 1); }

// The byte offset of a version's first entry; 0 for an unknown version.
int aclEntriesOffset(int version);

// A read-only view of a stored ACL: bufSize bytes at aclP, in the other
// byte order when otherOrder. Reads outside the bytes given answer 0, so
// a walk that must not go there checks with fits() first.
struct AclLocalEndian {
  int32_t bufSize = 0;
  const uint8_t* aclP = nullptr;
  int32_t cursor = 0;
  uint32_t otherOrder = 0;

  bool fits(int64_t off, int64_t n) const { return off >= 0 && n >= 0 && off + n <= bufSize; }
  uint8_t u8(int off) const { return fits(off, 1) ? aclP[off] : 0; }
  uint16_t u16(int off) const;
  uint32_t u32(int off) const;
  uint32_t aclLength() const { return u32(offsetof(AclHeaderRec, aclLength)); }
  int version() const { return u16(offsetof(AclHeaderRec, aclVersion)); }
  // aclP set, the header's length field readable and within bufSize.
  bool isValid() const;
  // The realm at off in this machine's order.
  ext_id_t realmAt(int off) const;
};

// The traditional (version 1 or 2) entries of a view, walked one by one:
// each must lie within the record's length, be at least as long as its
// tag needs, and the counts must fit (214 otherwise).
struct AclEntryWalk {
  const AclLocalEndian& ale;
  int32_t next;
  uint32_t left;  // entries still to come of both counts
  struct Entry {
    int32_t offset;
    uint16_t length;
    uint8_t perms;
    uint8_t tag;
    uint32_t id;
    bool isGroup;  // counted among the group entries
  };
  uint32_t users;
  uint32_t taken;
  // 0 ready; 214 when the header's counts cannot fit the record or the
  // view is not valid traditional ACL.
  static Errno start(const AclLocalEndian& ale, AclEntryWalk* out);
  // 0 with *e the next entry, 2 at the end, 214 for an entry that runs
  // out of the record.
  Errno step(Entry* e);
};

// Swaps the u32 and the two u16 fields of a realm in place.
void byteSwapRealm(ext_id_t* r);
bool realmIsZero(const ext_id_t& r);
bool realmEqual(const ext_id_t& a, const ext_id_t& b);

// The content hash of an ACL's stored bytes: the sum of its big-endian
// 32-bit words (a last partial word zero-filled at its low end) through
// the directory name hash.
uint32_t hashAcl(int len, const char* data);

// An ACL converted to the other byte order, from into to (len bytes each,
// to null: in place): 0; -1 for a null source; 22 for a record whose
// version is none of 1, 2, 4 or whose length or entries do not fit len.
int byteSwapAcl(const void* from, void* to, int len);

// Whether the NFSv4 entry at ale.cursor names the caller.
bool ACE4_Matches(const AclLocalEndian& ale, ext_cred_t* cred, unsigned isOwner, unsigned inGroup);
// Whether the entry at ale.cursor takes part in the evaluation.
bool isAceApplicable(const AclLocalEndian& ale, ext_cred_t* cred, unsigned isDir, unsigned isOwner,
                     unsigned inGroup);
using AclAuditFn = int (*)(const char* fmt, ...);
// An NFSv4 ACL asked for requested (access-mask bits): 0 granted, 13
// denied, 22 no usable version 4 ACL, 214 an undefined entry type, an
// entry that runs out of the record or an extension inside it. fsIdent and
// inodeNum serve tracing; the audit writer is not called.
Errno NFSv4_iaccess(uint64_t fsIdent, int inodeNum, unsigned requested, AclLocalEndian ale, unsigned ownerUid,
                    unsigned ownerGid, unsigned isDir, AclAuditFn audit, ext_cred_t* cred);
// The permission bits an NFSv4 ACL grants owner, group and other, into
// the low 9 bits of mode (*modeOut; mode unchanged for anything but a
// valid version 4 ACL). flags 2: the other triplet also into group and
// owner; 8 as well: the group triplet also into owner.
void NFSv4_getMode(AclLocalEndian ale, unsigned mode, unsigned* modeOut, int flags);
