#pragma once
// How the file-system layers name a file and a record of a system file: a
// file by its snapshot and inode number, a record by the block that holds it.

#include <cstdint>

#include "classes/basic/ByteOrder.h"
#include "fs/fsDiskAddr.h"

constexpr uint32_t INVALID_INODE_NUMBER = 0xFFFFFFFFu;

// A file's identity within its file system: the snapshot, the inode and
// its generation.
// The snapshot id of the virtual snapshot link directory.
constexpr int32_t SNAPID_SNAPLINK = -2;

struct FileUID {
  int32_t snapId = -1;
  uint32_t inodeNum = INVALID_INODE_NUMBER;
  uint32_t gen = 0;
  bool operator==(const FileUID&) const = default;
};

// A file's generation number in the byte order the inode stores it
// (big-endian). Generations in use lie in FirstGen to LastGen: one whose
// high half is zero is compared by its low half only, so a new file never
// gets one.
struct GenNum {
  static constexpr uint32_t FirstGen = 65536;
  static constexpr uint32_t LastGen = 0xFFFFFFFE;
  uint32_t stored = 0;

  uint32_t host() const { return getBE32(&stored); }
  static GenNum fromHost(uint32_t g) {
    GenNum n;
    putBE32(&n.stored, g);
    return n;
  }
  // The generation a new file of this inode gets: one more, or FirstGen
  // for a never-used inode, one from before, or the last.
  GenNum next() const {
    const uint32_t g = host();
    return fromHost(g >= FirstGen && g < LastGen ? g + 1 : FirstGen);
  }
};

struct LLOpenFile;

// The cached address of one record of a system file, held inside another
// object (a file's metadata, a system file, a map segment): the record's
// first sector on every replica, re-pointed when the record's block moves.
// While attached it is on its file's list, which the file's range mutex
// guards on both sides (the daemon's and the module's); its operations are
// the system-file layer's (inode/LLOpenFile.h).
struct LLCachedRecAddr {
  LLCachedRecAddr() = default;
  // Detached as it goes: through the system-file layer's routine, which a
  // process that attaches entries has installed.
  ~LLCachedRecAddr() {
    if (llfP != nullptr && detachFn != nullptr) detachFn(this);
    outOfBandUpdate = 0;
  }
  LLCachedRecAddr(const LLCachedRecAddr&) = delete;
  LLCachedRecAddr& operator=(const LLCachedRecAddr&) = delete;

  void attach(LLOpenFile* f);
  void detach();
  // With f's range mutex held: an entry attached to f keeps its record and
  // address (unless its block is moving) and takes n sectors; a detached
  // one is filled and attached.
  void fillM(LLOpenFile* f, int32_t r, const RepDiskAddr& da, int n);
  // Detached, and record, address and sectors cleared.
  void setToNULL();
  // Attached, and its block inside the file's range being moved.
  bool isMigrating() const;
  uint32_t getOutOfBandUpdateCookie();
  void waitForMigrate();
  // One dump line.
  void xcdb() const;

  LLOpenFile* llfP = nullptr;
  int32_t recordNum = 0;
  RepDiskAddr recDA;
  uint16_t nSectors = 0;
  uint16_t outOfBandUpdate = 0;
  LLCachedRecAddr* nextP = nullptr;
  LLCachedRecAddr* prevP = nullptr;

  static inline void (*detachFn)(LLCachedRecAddr*) = nullptr;
};
