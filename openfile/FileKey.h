#pragma once
// A file's identity in node-to-node requests (24 bytes): its file system's
// id as stored (never converted), its inode number as a 64-bit word whose
// high half is 0, and its snapshot id. It travels in the sender's order.

#include <cstddef>
#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/WireRecord.h"
#include "lockmgr/CacheObj.h"

struct FileKey {
  uint32_t fsId[2] = {0, 0};  // the file system's DiskUID words
  uint64_t inodeNum = 0;
  int32_t snapId = 0;
  uint32_t unused = 0;

  FileKey() = default;
  explicit FileKey(const ObjKey& k) { *this = k; }
  FileKey& operator=(const ObjKey& k) {
    fsId[0] = k.w[0];
    fsId[1] = k.w[1];
    inodeNum = k.w[2];
    snapId = static_cast<int32_t>(k.w[3]);
    unused = 0;
    return *this;
  }
  explicit operator ObjKey() const {
    return ObjKey{{fsId[0], fsId[1], static_cast<uint32_t>(inodeNum), static_cast<uint32_t>(snapId)}};
  }
};
static_assert(sizeof(FileKey) == 24 && offsetof(FileKey, inodeNum) == 8 && offsetof(FileKey, snapId) == 16 &&
              offsetof(FileKey, unused) == 20);

constexpr int FileKeyBytes = 24;
constexpr WireLayout<3> FileKeyLayout{
    FileKeyBytes, {{0, 8, false}, WIRE_FIELD(FileKey, inodeNum), WIRE_FIELD(FileKey, snapId)}};
static_assert(wireFieldsFit(FileKeyLayout));

// A key received as it lies turned to the other byte order.
inline void cnvFileKey(FileKey* k) { wireSwap(FileKeyLayout, k); }

// A key out of a peer's len bytes at data (swap: the sender's order differs):
// 0, or 22 when the length is not a key's or the inode number does not fit
// 32 bits.
inline Errno fileKeyImport(const char* data, int len, bool swap, FileKey* out) {
  *out = FileKey();
  if (data == nullptr || len != FileKeyBytes) return E_INVAL;
  FileKey k;
  wireGet(FileKeyLayout, data, swap, &k);
  if ((k.inodeNum >> 32) != 0) return E_INVAL;
  *out = k;
  return E_OK;
}
