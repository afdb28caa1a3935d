// The order in which the inode prefetch reads a directory's blocks: its
// hash blocks by bit-reversed number from the triggering block on, then
// the blocks past the hash range. Levels, counts and the last block come
// from disk; every step is bounded so that no directory makes the walk
// overflow or go round.

#include <cstdint>

#include "bufcache/InodePrefetch.h"

namespace {

constexpr int64_t MaxBlockField = INT32_MAX;

// The low L bits of x reversed, the others dropped.
uint64_t reverseBits(uint64_t x, int L) {
  uint64_t r = 0;
  for (int i = 0; i < L; i++) r |= ((x >> i) & 1u) << (L - 1 - i);
  return r;
}

}  // namespace

DirWalkGeometry DirWalkGeometry::of(unsigned hashLevelField, int64_t lastBlock) {
  DirWalkGeometry g;
  g.maxLevel = int(hashLevelField & 0x1F);
  g.nBuckets = int64_t(1) << g.maxLevel;  // 2^31 at level 31: 64-bit
  g.lastBlock = lastBlock < -1 ? -1 : lastBlock > MaxBlockField ? MaxBlockField : lastBlock;
  return g;
}

int64_t dirWalkNext(const DirWalkGeometry& g, int64_t block, int level) {
  if (block < 0) return -1;
  if (block >= g.nBuckets) return block < MaxBlockField ? block + 1 : -1;
  // A block's hash level beyond the directory's counts as the directory's;
  // a missing one's is the position of its highest set bit, none for
  // block 0 (all hash values live there: the hash range ends).
  int L;
  if (level >= 0)
    L = (level & 0x1F) < g.maxLevel ? (level & 0x1F) : g.maxLevel;
  else
    L = block == 0 ? 0 : 31 - __builtin_clz(uint32_t(block));
  // With L at most M the step always moves forward in the bit-reversed
  // order over M bits, whatever bits of block lie above L: the walk cannot
  // come back to a block.
  const uint64_t r = reverseBits(uint64_t(block), L) + 1;
  const int64_t next = r >> L != 0 ? 0 : int64_t(reverseBits(r, L));
  return next == 0 ? g.nBuckets : next;
}

Errno dirWalkFind(const DirWalkGeometry& g, const DirBlockProbe& p, int64_t* next, int32_t* found,
                  int* nEntries) {
  for (int reads = 0; reads < DirWalkMaxReads; reads++) {
    const int64_t block = *next;
    if (block < 0 || block > MaxBlockField || (block >= g.nBuckets && block > g.lastBlock)) {
      *next = -1;
      return E_RANGE;
    }
    int level = -1, n = 0;
    const Errno rc = p.read(p.arg, int32_t(block), &level, &n);
    if (rc != E_OK && rc != E_NO_BLOCK_ADDR) return rc;
    // An empty block is skipped, but its level still tells what follows
    // it: the blocks split off it may hold entries.
    if (rc == E_NO_BLOCK_ADDR) level = -1;
    *next = dirWalkNext(g, block, level);
    if (rc == E_OK && n > 0) {
      *found = int32_t(block);
      *nEntries = n;
      return E_OK;
    }
  }
  *next = -1;
  return E_RANGE;
}
