#pragma once
// The cached descriptor of one indirect block of a file (or of a file's
// pseudo-indirect block): an object of the indirect-block table (class 6),
// in the shared segment, locked lx by its user through its lock object of
// type 12. Its key: word 0 the owner's indBlockHashKey1, word 1 the inode
// number, word 2 the level in bits 24-31 and index bits 32-55 in bits 0-23,
// word 3 index bits 0-31.

#include <atomic>
#include <cstdint>

#include "fs/fsDiskAddr.h"
#include "lockmgr/CacheObj.h"
#include "lockmgr/LkObj.h"
#include "openfile/FileMetadata.h"

namespace bufmgr {
class Buffer;
}
struct LLOpenFile;

struct indBlockDesc : CacheObj {
  indBlockDesc();
  ~indBlockDesc();

  int getIndLevel() const { return int(key.w[2] >> 24); }
  int64_t getIndex() const { return int64_t(uint64_t(key.w[2] & 0xFFFFFF) << 32 | key.w[3]); }
  static ObjKey keyOf(uint32_t hashKey1, uint32_t inode, int level, int64_t index) {
    return {{hashKey1, inode, uint32_t(level) << 24 | (uint32_t(uint64_t(index) >> 32) & 0xFFFFFF),
             uint32_t(uint64_t(index))}};
  }

  LkObj lk;
  LockModeEnum indLockMode;
  IndBlockLink links;  // the owner's list
  OpenFile* ofP;
  LLOpenFile* llfileP;
  std::atomic<uint32_t> indDirty;  // bit 0: changes not on disk
  uint8_t beingFlushed;
  uint8_t beingDestroyed;
  bufmgr::Buffer* bufferP;
  fsDiskAddr assignedIndDA;
};

// The table's class operations and its lock object's registration.
void registerIndBlockClass();
