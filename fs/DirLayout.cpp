// A file system's directory-block layout from its descriptor's values.

#include "fs/DirBlockFormat.h"
#include "fs/DiskAddrFormat.h"
#include "classes/basic/BitUtil.h"

void DirLayout::init(int atomicSectorSize, int subblockSize, int subblocksPerDirBlock,
                     int alignShift, int diskAddrSize) {
  constexpr int MaxDirBlock = 32768;
  // The shift comes from disk: a unit is never larger than a block.
  if (alignShift < 0 || alignShift > 15) alignShift = alignShift < 0 ? 0 : 15;
  const int64_t bytes = int64_t(subblocksPerDirBlock) * subblockSize;
  sectorSize = atomicSectorSize;
  dirBlockSize = int32_t(bytes < MaxDirBlock ? bytes : MaxDirBlock);
  pages = (dirBlockSize + 4095) >> 12;
  alignLog2 = alignShift;
  alignUnit = 1 << alignShift;
  alignMask = -alignUnit;
  hashTabShift = (dirBlockSize >> alignShift) >= 257 ? 1 : 0;
  int log2Block = 0;
  while (log2Block < 30 && (1 << (log2Block + 1)) <= dirBlockSize) log2Block++;
  hashBits = log2Block - alignShift > 9 ? log2Block - alignShift : 9;
  maxOv = (1 << (30 - hashBits)) - 1;
  entryType = diskAddrSize == WIDEDASIZE ? DirEntryWide : DirEntryNarrow;
}

int dirMaxHashLevel(int subblockSize, int alignShift, int subblocksPerDirBlock, int64_t maxBlocks) {
  if (maxBlocks < 1) return 0;
  DirLayout l;
  l.init(512, subblockSize, subblocksPerDirBlock, alignShift, WIDEDASIZE);
  const int unitBits = l.hashBits;  // 9 to 15
  if (maxBlocks > (int64_t(1) << (30 - unitBits))) return 29 - unitBits;
  return 30 - __builtin_clz(uint32_t(maxBlocks));
}

uint32_t hashExternal(uint32_t h) { return reverseBits(h * 0x9E4167B9u + 0x1EC20000u, 32); }
