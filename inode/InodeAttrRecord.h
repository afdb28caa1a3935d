#pragma once
// The inode-scan attribute record (orvo_iattr): a file's attributes as the
// scan interface hands them out and a snapshot restore takes them back.
// Host byte order; 104 bytes:
//   0 u32 version (1)          4 u32 record length (104)   8 u32 0
//  12 u32 mode                16 u32 owner uid            20 u32 owner gid
//  24 u32 inode number        28 u32 generation           32 u16 link count
//  34 u16 flags (below)       36 24 bytes set by the record's other users (0)
//  60 atime, 68 mtime, 76 ctime: u32 seconds, u32 nanoseconds each
//  84 u32 device number ((major << 8) | minor; 0 for other files)
//  88 u32 1 when the file has an access ACL    92 i32 fileModifiedSnapId
//  96 8 bytes 0

#include <cstddef>
#include <cstdint>

struct orvo_iattr {
  uint32_t version;
  uint32_t recordLength;
  uint32_t reserved8;
  uint32_t mode;
  uint32_t uid;
  uint32_t gid;
  uint32_t inode;
  uint32_t generation;
  uint16_t nlink;
  uint16_t flags;
  uint8_t others[24];
  uint32_t atime[2];
  uint32_t mtime[2];
  uint32_t ctime[2];
  uint32_t rdev;
  uint32_t hasAccessAcl;
  int32_t fileModifiedSnapId;
  uint8_t reserved96[8];
};
constexpr int OrvoIattrVersion = 1;
constexpr int OrvoIattrBytes = 104;
static_assert(sizeof(orvo_iattr) == OrvoIattrBytes);
static_assert(offsetof(orvo_iattr, mode) == 12);
static_assert(offsetof(orvo_iattr, inode) == 24);
static_assert(offsetof(orvo_iattr, nlink) == 32);
static_assert(offsetof(orvo_iattr, flags) == 34);
static_assert(offsetof(orvo_iattr, others) == 36);
static_assert(offsetof(orvo_iattr, atime) == 60);
static_assert(offsetof(orvo_iattr, mtime) == 68);
static_assert(offsetof(orvo_iattr, ctime) == 76);
static_assert(offsetof(orvo_iattr, rdev) == 84);
static_assert(offsetof(orvo_iattr, hasAccessAcl) == 88);
static_assert(offsetof(orvo_iattr, fileModifiedSnapId) == 92);
static_assert(offsetof(orvo_iattr, reserved96) == 96);

// Flags at offset 34.
constexpr uint16_t IattrUserQuotaFile = 0x0002;
constexpr uint16_t IattrGroupQuotaFile = 0x0004;
constexpr uint16_t IattrMetaReplicated = 0x0200;  // currentMetadataReplicas > 1
constexpr uint16_t IattrDataReplicated = 0x0400;  // currentDataReplicas > 1
constexpr uint16_t IattrExposed = 0x0800;
constexpr uint16_t IattrIllReplicated = 0x1000;
constexpr uint16_t IattrUnbalanced = 0x2000;
constexpr uint16_t IattrDataUpdateMiss = 0x4000;
constexpr uint16_t IattrMetaUpdateMiss = 0x8000;
