#pragma once
// The pieces of page-pool memory and their descriptors, shared with the
// kernel side. Pool memory is cut into power-of-two pieces of 13 size
// classes, class i holding pieces of 4096 << i bytes (4 KiB to 16 MiB); a
// descriptor names one piece by the mapping slot of its region (the shared
// header's memMapping) and its offset there. Descriptors live in the shared
// segment's "cxiMemoryDesc_t" subpool; the memory itself at the same
// address in the daemon and the kernel side.

#include <bit>
#include <cstddef>
#include <cstdint>

#include "bufmgr/BufLinks.h"

namespace bufmgr {

class Buffer;

constexpr int PoolPageBytes = 4096;
constexpr int NumSizeClasses = 13;
constexpr int NoSizeClass = 13;  // a buffer without page-pool memory
constexpr int64_t LargestPieceBytes = int64_t(PoolPageBytes) << (NumSizeClasses - 1);

// The size class of a request of s bytes: 0 up to 4096, else the smallest
// class whose pieces are not smaller; NoSizeClass above 16 MiB.
constexpr int sizeClassOf(int64_t s) {
  if (s <= PoolPageBytes) return 0;
  const int c = std::bit_width(uint64_t(s - 1)) - 12;
  return c < NumSizeClasses ? c : NumSizeClasses;
}
constexpr int classBytes(int c) { return PoolPageBytes << c; }
static_assert(sizeClassOf(4096) == 0 && sizeClassOf(5000) == 1 && sizeClassOf(1 << 20) == 8);
static_assert(sizeClassOf(LargestPieceBytes) == 12 && sizeClassOf(LargestPieceBytes + 1) == NoSizeClass);

struct cxiMemoryDesc_t {
  uint8_t vindex;      // memMapping slot of the region that holds the piece
  uint8_t bnum;        // buddy number; never 0 for a live descriptor
  uint16_t kBytes;     // length of the piece in KiB, 4 to 16384
  uint32_t segOffset;  // byte offset of the piece in its region
  Buffer* owner;       // the buffer that owns the piece; null while inactive
  DLink_t listLink;    // on one descriptor list (inactive, no-steal, outside)
  DLink_t siblingLink; // every descriptor, by address within each region

  int bytes() const { return int(kBytes) * 1024; }
  int sizeClass() const { return sizeClassOf(bytes()); }
};
static_assert(offsetof(cxiMemoryDesc_t, owner) == 8);

inline cxiMemoryDesc_t* descOfListLink(DLink_t* l) {
  return linkOwner<cxiMemoryDesc_t>(l, offsetof(cxiMemoryDesc_t, listLink));
}
inline cxiMemoryDesc_t* descOfSiblingLink(DLink_t* l) {
  return linkOwner<cxiMemoryDesc_t>(l, offsetof(cxiMemoryDesc_t, siblingLink));
}

// The kernel I/O view of a buffer's memory, in every buffer header.
struct cxiIOBuffer_t {
  int32_t dataLen;     // bytes the owner asked for; -1 in a free header
  int32_t pinned;      // 1 once the kernel side pinned the memory for I/O
  char* addr;          // the memory, at the same address in both processes
  uint64_t kernelHandle;  // what the kernel side's pin returned
};
static_assert(sizeof(cxiIOBuffer_t) == 24);

}  // namespace bufmgr
