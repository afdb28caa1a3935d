// A file system's directory-block layout from its descriptor's values, the
// format-time choice of it, the name hashes, the position cookie and the
// header checks that every reader of a block makes.

#include <cstring>

#include "classes/basic/BitUtil.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/DumpOutput.h"
#include "fs/DirBlockFormat.h"
#include "fs/DiskAddrFormat.h"

void DirLayout::init(int atomicSectorSize, int subblockSize, int subblocksPerDirBlock,
                     int alignShift, int diskAddrSize) {
  // The shift comes from disk: a unit is never larger than a block. Both
  // ends of the range make layouts that serve no block (serves()).
  if (alignShift < 0 || alignShift > 15) alignShift = alignShift < 0 ? 0 : 15;
  const int64_t bytes = int64_t(subblocksPerDirBlock) * subblockSize;
  sectorSize = atomicSectorSize;
  dirBlockSize = int32_t(bytes < MaxDirBlockBytes ? bytes : MaxDirBlockBytes);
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

bool DirLayout::serves() const {
  const int u = alignUnit;
  // A free entry takes 8 bytes; a length byte counts up to 256 units; a
  // chain's next reference has 11 bits.
  if (alignLog2 < 3 || alignLog2 > 14 || u != 1 << alignLog2) return false;
  if (sectorSize < u || sectorSize % u != 0 || sectorSize / u > 256) return false;
  if (dirBlockSize < sectorSize || dirBlockSize % sectorSize != 0) return false;
  if (dirBlockSize / u > DirNextRefMask + 1) return false;
  if (entryType != DirEntryNarrow && entryType != DirEntryWide) return false;
  // The longest entry fits the first sector behind the header.
  return firstEntryOffset() + entryLength(MAX_DIR_NAME) <= sectorSize;
}

int64_t DirLayout::readdirOffset(int64_t blockNum, int blockLevel, int maxLevel, int unit) const {
  maxLevel &= DirHashLevelMask;
  blockLevel &= DirHashLevelMask;
  if (blockLevel > maxLevel) blockLevel = maxLevel;
  if (blockNum < (int64_t(1) << maxLevel)) {
    // Cookies 0 and 1 are left to "." and "..".
    if (blockNum == 0) unit += 2;
    const int64_t r = blockLevel == 0 ? 0 : int64_t(reverseBits(unsigned(blockNum), blockLevel));
    return ((2 * r + 1) << (maxLevel + hashBits - blockLevel)) + unit;
  }
  return ((blockNum + (int64_t(1) << maxLevel)) << hashBits) + unit;
}

void DirLayout::dump(int connection, const char* prefix) const {
  dcprintf(connection, "%ssec %d blk %d pag %d align %d 0x%x %d hash %d slot %d", prefix, sectorSize,
           dirBlockSize, pages, alignUnit, unsigned(alignMask), alignLog2, hashTabShift, hashBits);
  dcprintf(connection, " maxOv %d", maxOv);
  dcprintf(connection, " DirEntryType %d\n", entryType);
}

void dirFormatChoice(int subblockSize, int* subblocksPerDirBlock, int* alignShift) {
  constexpr int WantBytes = 4096;
  constexpr int FileBlockSizes[] = {1, 2, 4, 8, 16, 32, 64, 128};
  const int64_t want = subblockSize > 0 ? (WantBytes + int64_t(subblockSize) - 1) / subblockSize : 128;
  int n = 128;
  for (int s : FileBlockSizes)
    if (s >= want) {
      n = s;
      break;
    }
  const int64_t bytes = int64_t(n) * (subblockSize > 0 ? subblockSize : 0);
  *subblocksPerDirBlock = n;
  *alignShift = (bytes < MaxDirBlockBytes ? bytes : MaxDirBlockBytes) <= 8192 ? 4 : 5;
}

int dirMaxHashLevel(int subblockSize, int alignShift, int subblocksPerDirBlock, int64_t maxBlocks) {
  if (maxBlocks < 1) return 0;
  DirLayout l;
  l.init(512, subblockSize, subblocksPerDirBlock, alignShift, WIDEDASIZE);
  const int unitBits = l.hashBits;  // 9 to 15
  if (maxBlocks > (int64_t(1) << (30 - unitBits))) return 29 - unitBits;
  return 30 - __builtin_clz(uint32_t(maxBlocks));
}

uint32_t foldName(const char* name) {
  const size_t n = strnlen(name, MAX_DIR_NAME);
  uint32_t sum = 0;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) sum += getBE32(name + i);
  if (i < n) {
    uint8_t last[4] = {0, 0, 0, 0};
    memcpy(last, name + i, n - i);
    sum += getBE32(last);
  }
  return sum;
}

uint32_t hashExternal(uint32_t h) { return reverseBits(h * 0x9E4167B9u + 0x1EC20000u, 32); }

int dirCheckHeaderMinimal(const DirLayout& l, const void* block, int length) {
  const auto* h = static_cast<const DirBlockHeaderRec*>(block);
  if (length < 4 || h->magic.get() != DIRBLOCK_MAGIC) return 1;
  const int64_t u = l.alignUnit;
  const int64_t size = h->size.get();
  if (u <= 0 || length < DirHeaderBytes || size * u > l.dirBlockSize) return 2;
  const int64_t firstUnit = l.firstEntryOffset() / u;
  const int64_t hashTabRef = h->hashTabRef.get();
  const int64_t slots = h->nHashTabEntries.get();
  if (hashTabRef <= firstUnit || slots == 0) return 3;
  // The table's units rounded up: a table that ends inside a unit past the
  // size would be read past the block.
  const int64_t tableUnits = ((slots << l.hashTabShift) + u - 1) / u;
  if (hashTabRef + tableUnits > size) return 3;
  return 0;
}

int dirCheckHeader(const DirLayout& l, const void* block, int length) {
  if (const int rc = dirCheckHeaderMinimal(l, block, length)) return rc;
  const auto* h = static_cast<const DirBlockHeaderRec*>(block);
  const int64_t u = l.alignUnit;
  const int64_t first = l.firstEntryOffset();
  const int64_t hashTab = int64_t(h->hashTabRef.get()) * u;
  if (h->nEntries.get() > (hashTab - first) / l.entryLength(1)) return 5;
  const int64_t head = h->freeListHead.get();
  if (head != 0 && (head < first / u || head >= h->hashTabRef.get())) return 7;
  return 0;
}
