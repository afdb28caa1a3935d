#pragma once
// The attributes of a file as the module reports them to the layer. The
// record passes only between the layer and the module of one process:
// native order, 32-bit words for plain values.

#include <cstddef>
#include <cstdint>

struct cxiTime_t {
  int32_t sec;
  int32_t nsec;
};

constexpr uint32_t CXI_ATTR_HAS_ACL = 0x1;       // an ACL, or ids that need remapping
constexpr uint32_t CXI_ATTR_VOLATILE_DIR = 0x2;  // a volatile directory (snapshot links)

struct cxiVattr_t {
  int32_t nodeType;
  uint32_t mode;
  uint32_t uid;
  uint32_t gid;
  uint64_t fsId;
  uint32_t inodeNum;  // the external inode number
  uint16_t nlink;
  uint16_t pad16;
  uint32_t flags;
  uint32_t pad32;
  uint64_t size;
  uint32_t blockSize;
  uint32_t blocks;  // 512-byte units
  cxiTime_t atime;
  cxiTime_t mtime;
  cxiTime_t ctime;
  uint64_t rdev;
  uint32_t reserved[3];
  uint32_t attrFlags;   // CXI_ATTR_*
  uint32_t generation;  // host order
  uint32_t pad2;
};
static_assert(offsetof(cxiVattr_t, fsId) == 16 && offsetof(cxiVattr_t, size) == 40);
static_assert(offsetof(cxiVattr_t, atime) == 56 && offsetof(cxiVattr_t, rdev) == 80);
static_assert(offsetof(cxiVattr_t, attrFlags) == 100 && sizeof(cxiVattr_t) == 112);
