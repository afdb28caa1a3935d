// The stored indirect block, its read checks and the tree geometry.

#include "fs/IndirectBlockFormat.h"

#include <climits>
#include <cstring>

#include "fs/fsDiskAddr.h"

void formatIndirectBlock(void* image, int len, int diskAddrSize, uint32_t storedGeneration,
                         int64_t index, uint32_t inodeNum, int level, unsigned ditto) {
  // Zeroes the reserved fields and the tail too. With len 16384 and 12-byte addresses, 1361
  // entries end at byte 16376 and the last 8 bytes stay zero.
  memset(image, 0, size_t(len));
  auto* h = static_cast<IndirectBlockRec*>(image);
  h->ibMagic.set(IndBlockMagic);
  // The stored form is kept as it is: put back its bytes unchanged.
  memcpy(h->ibGeneration.b, &storedGeneration, 4);
  h->ibBlockNum.set(uint64_t(index));
  h->ibInodeNum.set(inodeNum);
  h->ibChecksum.set(INODE_NO_CHECKSUM);
  h->ibLevel = uint8_t(level - 1);
  DiskAddrContainer c;
  const int n = indBlockEntries(len, diskAddrSize);
  c.init(static_cast<char*>(image) + IndirectBlockHeaderLen, diskAddrSize, n);
  const DiskAddr96& fill = ditto ? realDittoDiskAddr96 : realInvDiskAddr96;
  for (int i = 0; i < n; i++) c.setDA(i, fill);
}

namespace {

uint32_t storedGen(const IndirectBlockRec* h) {
  uint32_t g;
  // Copied as raw bytes, without conversion, because generationMatches expects the stored form on
  // both sides.
  memcpy(&g, h->ibGeneration.b, 4);
  return g;
}

}  // namespace

// Both stored forms read as big-endian numbers for the halves.
bool generationMatches(uint32_t storedOnDisk, uint32_t storedExpected) {
  uint8_t a[4], b[4];
  memcpy(a, &storedOnDisk, 4);
  memcpy(b, &storedExpected, 4);
  const uint32_t x = getBE32(a), y = getBE32(b);
  // 0x00010005 and 0x00020005 differ, as both high halves are nonzero; 0x00010005 and 0x00000005
  // match on the low half 5.
  if ((x >> 16) != 0 && (y >> 16) != 0) return x == y;
  return (x & 0xFFFF) == (y & 0xFFFF);
}

Errno ValidateIndirectBlock(const char* block, void* arg) {
  const auto* h = reinterpret_cast<const IndirectBlockRec*>(block);
  const auto* e = static_cast<const IndBlockCheck*>(arg);
  if (h->ibInodeNum.get() != e->inodeNum) return E_METADATA;
  if (!generationMatches(storedGen(h), e->generation)) return E_METADATA;
  if (h->ibBlockNum.geti() != e->index) return E_METADATA;
  // The block stores its level less one, so an expected level of 1 matches a stored 0.
  if (int(h->ibLevel) != e->level - 1) return E_METADATA;
  return E_OK;
}

Errno ValidateIndBlock(const char* block, void* arg) {
  const auto* h = reinterpret_cast<const IndirectBlockRec*>(block);
  // This struct orders its fields differently from IndBlockCheck and has no generation, so the two
  // checks cannot share an argument.
  const auto* e = static_cast<const IndBlockReplayCheck*>(arg);
  if (int(h->ibLevel) != e->level - 1) return E_METADATA;
  if (h->ibBlockNum.geti() != e->index) return E_METADATA;
  if (h->ibInodeNum.get() != e->inodeNum) return E_METADATA;
  return E_OK;
}

IndGeometry IndGeometry::of(int level, int inodeEntries, int indEntries, int maxDataReplicas,
                            int maxMetadataReplicas) {
  IndGeometry g{};
  g.level = level;
  // The division drops a remainder: 7 entries at 2 replicas give 3 pointers, and the last entry
  // belongs to none. The replica counts must not be zero.
  g.dataPtrsPerInode = inodeEntries / maxDataReplicas;
  g.indPtrsPerInode = inodeEntries / maxMetadataReplicas;
  g.dataBlocksPerIndirectBlock = indEntries / maxDataReplicas;
  g.indPtrsPerIndirectBlock = indEntries / maxMetadataReplicas;
  return g;
}

int IndGeometry::indFanout(int lev) const {
  // Must come first: at level 1 the root is also the leaf and holds data pointers, whose replica
  // count can differ from that of the indirect pointers the next test would return.
  if (level == INDIRECTION_DIRECT) return dataPtrsPerInode;
  if (lev == level) return indPtrsPerInode;
  if (lev == INDLEV_LEAF) return dataBlocksPerIndirectBlock;
  return indPtrsPerIndirectBlock;
}

int64_t IndGeometry::capacity() const {
  if (level == INDIRECTION_INODE) return 1;
  int64_t c = 1;
  for (int lev = 1; lev <= level; lev++) {
    const int64_t f = indFanout(lev);
    if (f <= 0) return 0;
    // Tested by division before multiplying, since the product itself could overflow.
    if (c > INT64_MAX / f) return INT64_MAX;
    c *= f;
  }
  return c;
}

bool IndGeometry::needIndirectionLevelIncrease(int64_t blockNum) const {
  if (level == INDIRECTION_INODE) return blockNum != 0;
  // With 1000 pointers in a leaf and 10 in a level 2 root the capacity is 10000: block 9999 fits,
  // block 10000 needs another level.
  return blockNum >= capacity();
}

// Works up from the leaf, each node index becoming the child number one level higher. With fanouts
// 1000 and 10, block 2345 gives index 2, pointer 345 at level 1 and index 0, pointer 2 at level 2.
// Slot 0 of the arrays is not written.
void IndGeometry::path(int64_t b, int64_t* index, int32_t* ptrnum) const {
  int64_t x = b;
  for (int lev = 1; lev <= level; lev++) {
    const int64_t f = indFanout(lev);
    const int64_t up = f > 0 ? x / f : 0;
    index[lev] = up;
    ptrnum[lev] = int32_t(x - up * f);
    x = up;
  }
}

void IndGeometry::pathFrom(int v, int64_t c, int64_t* x) const {
  x[v] = c;
  // x[lev + 1] is the node of level lev, one slot higher than in path, so the loop writes up to
  // x[level + 1]. With fanouts 1000 and 10, v 1 and c 2345 give x[1] = 2345, x[2] = 2, x[3] = 0.
  for (int lev = v; lev <= level; lev++) {
    const int64_t f = indFanout(lev);
    x[lev + 1] = f > 0 ? x[lev] / f : 0;
  }
}

int64_t IndGeometry::nodesAt(int v) const {
  int64_t n = 1;
  // Stops above v, because a node's own fanout counts its children, not its siblings.
  for (int lev = level; lev > v; lev--) {
    const int64_t f = indFanout(lev);
    if (f <= 0) return 0;
    if (n > INT64_MAX / f) return INT64_MAX;
    n *= f;
  }
  return n;
}

void setSoleFirstPointer(char* ptrs, int entries, int diskAddrSize, const RepDiskAddr& addr, int n) {
  // The replicas of pointer 0 take the first n entries, so n must not exceed entries.
  addr.putIntoArray(ptrs, 0, n, diskAddrSize);
  DiskAddrContainer c;
  c.init(ptrs, diskAddrSize, entries);
  for (int i = n; i < entries; i++) c.setDA(i, realInvDiskAddr96);
}

void raisedRootBlock(char* block, int blockBytes, const char* oldRoot, int inodeEntries,
                     int diskAddrSize, unsigned ditto) {
  constexpr int Kept = 68;  // the header and the start of the pointer area
  memset(block, 0, size_t(blockBytes));
  // The old root must be readable for all 68 bytes, even with a shorter pointer area. Its level is
  // kept because the new block takes the old root's place in the tree, under the raised root.
  memcpy(block, oldRoot, Kept);
  memcpy(block + IndirectBlockHeaderLen, oldRoot + IndirectBlockHeaderLen,
         size_t(inodeEntries) * size_t(diskAddrSize));
  const int n = indBlockEntries(blockBytes, diskAddrSize);
  DiskAddrContainer c;
  c.init(block + IndirectBlockHeaderLen, diskAddrSize, n);
  const DiskAddr96& fill = ditto ? realDittoDiskAddr96 : realInvDiskAddr96;
  // Starts right after the copied entries, so it also overwrites whatever the fixed-length copy
  // brought from beyond them.
  for (int i = inodeEntries; i < n; i++) c.setDA(i, fill);
}

void raisedRootPointers(char* root, int newLevel, const RepDiskAddr& block, int n,
                        int inodeEntries, int diskAddrSize) {
  // Overwrites the old pointers, so raisedRootBlock must have copied them out first. In a raise
  // from level 1 to 2 the new block keeps ibLevel 0 and the root gets 1.
  reinterpret_cast<IndirectBlockRec*>(root)->ibLevel = uint8_t(newLevel - 1);
  setSoleFirstPointer(root + IndirectBlockHeaderLen, inodeEntries, diskAddrSize, block, n);
}
