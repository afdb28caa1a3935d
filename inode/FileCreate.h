#pragma once
// What file creation takes from the layers above the file's metadata: the
// restore record of the inode-scan interface and the namespace's calls.

#include <cstdint>

#include "inode/InodeAttrRecord.h"

class StripeGroup;
struct OpenFile;
struct StripeGroupDesc;

// The namespace's part of a creation, installed by the directory code. A
// null entry: no cached data to discard, and a directory's maximum hash
// level 0; the level starts as the directory geometry's own
// (calcMaxHashLevel).
struct FileCreateCalls {
  // The file's cached data blocks dropped.
  void (*discardData)(OpenFile* f);
  // The largest hash level (5 bits) a directory of blocks of
  // subblocksPerBlock subblocks and at most maxBlocks blocks can use.
  int (*calcMaxHashLevel)(const StripeGroupDesc* d, int subblocksPerBlock, int64_t maxBlocks);
};
extern FileCreateCalls fileCreateCalls;

// The largest hash level of a directory of d whose blocks are
// subblocksPerBlock subblocks and that addresses at most maxBlocks blocks.
int calcMaxHashLevel(const StripeGroupDesc* d, int subblocksPerBlock, int64_t maxBlocks);
