#pragma once
// Which block of a directory's extendible hash holds a name: the block a
// name's external hash selects at the directory's level, checked against
// the level each block's header records, stepping down a level where the
// block does not exist and up where the block was split further. A
// directory that other nodes keep splitting and merging can keep the
// answer flipping; past a bound the search takes the directory's
// whole-file byte-range lock, which holds the changes off, and past a
// second bound it gives up (214).

#include <cstdint>

#include "classes/basic/Errno.h"

namespace kext {

// A search's view of the directory's blocks.
struct DirLevelProbe {
  void* ctx;
  // Block b present: 0 with *headerLevel its header's level (its low 5
  // bits); 238 for a block that does not exist; another code ends the
  // search.
  Errno (*access)(void* ctx, int64_t b, int* headerLevel);
  // The whole-file byte-range lock taken in ro: 0 or its failure.
  Errno (*lockWholeFile)(void* ctx);
};

// Changes of outcome before the whole-file lock is taken, and with it
// before the search gives up.
constexpr int DirLevelFlipsUnlocked = 50;
constexpr int DirLevelFlipsLocked = 52;

// The hashed block of external hash ext in a directory whose last block is
// lastBlock and whose inode allows levels up to maxLevel: 0 with *block
// and *level; 11 when a block's level points past lastBlock (the directory
// grew: the caller reads its size again under a stronger lock and asks
// again); 214 when block 0 is missing or the level does not settle with
// the whole-file lock held; the probe's other codes. *wholeLocked tells
// whether the search took the whole-file lock (the caller releases it).
Errno kxDirHashedBlock(uint32_t ext, int64_t lastBlock, int maxLevel, const DirLevelProbe& probe,
                       int64_t* block, int* level, bool* wholeLocked);

}  // namespace kext
