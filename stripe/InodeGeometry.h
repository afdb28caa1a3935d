#pragma once
// What the descriptor's derived parameters need of the stored inode and
// inode allocation map formats.

#include "classes/basic/DiskAddr.h"

class Inode {
 public:
  // The inode header: 128 bytes with wide disk addresses, else 104.
  static constexpr int getHeaderLen(int diskAddrSize) {
    return diskAddrSize == WIDEDASIZE ? 128 : 104;
  }
};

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
