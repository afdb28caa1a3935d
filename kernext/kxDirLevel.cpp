// The hashed block of a name in a directory (kxDirLevel.h).

#include "kernext/kxDirLevel.h"

namespace kext {

namespace {

constexpr int MaxLevel = 31;
// Every level up and down between two flips, and more.
constexpr int DirLevelStepsMax = 64 * (DirLevelFlipsLocked + 2);

int64_t blockAt(uint32_t ext, int level) {
  return int64_t(level >= 32 ? ext : ext & ((uint32_t(1) << level) - 1));
}

int startLevel(int64_t lastBlock, int maxLevel) {
  const uint32_t low = uint32_t(uint64_t(lastBlock) & 0xFFFFFFFFu);
  const int bits = low == 0 ? 0 : 32 - __builtin_clz(low);
  int l = bits < maxLevel ? bits : maxLevel;
  return l < 0 ? 0 : (l > MaxLevel ? MaxLevel : l);
}

}  // namespace

Errno kxDirHashedBlock(uint32_t ext, int64_t lastBlock, int maxLevel, const DirLevelProbe& probe,
                       int64_t* block, int* level, bool* wholeLocked) {
  *wholeLocked = false;
  int l = startLevel(lastBlock, maxLevel);
  int64_t b = blockAt(ext, l);
  if (b > lastBlock && l > 0) b = blockAt(ext, --l);
  enum Outcome { Missing, OtherLevel } previous = Missing;
  int flips = 0;
  // Damaged headers can send the search round blocks of one outcome,
  // which no flip counts: the steps are bounded too.
  for (int steps = 0;; steps++) {
    if (steps > DirLevelStepsMax) return E_METADATA;
    int headerLevel = 0;
    const Errno rc = probe.access(probe.ctx, b, &headerLevel);
    Outcome now;
    if (rc == E_OK) {
      headerLevel &= 0x1F;
      if (blockAt(ext, headerLevel) == b) {
        *block = b;
        *level = l;
        return E_OK;
      }
      l = headerLevel;
      b = blockAt(ext, l);
      if (b > lastBlock) return E_AGAIN;
      now = OtherLevel;
    } else if (rc == E_NO_BLOCK_ADDR) {
      if (b == 0) return E_METADATA;
      // The highest lower level whose block differs.
      const int64_t missing = b;
      while (l > 0 && blockAt(ext, l) == missing) l--;
      b = blockAt(ext, l);
      if (b == missing) return E_METADATA;
      now = Missing;
    } else {
      return rc;
    }
    if (now != previous) flips++;
    previous = now;
    if (flips > DirLevelFlipsUnlocked && !*wholeLocked) {
      if (Errno lr = probe.lockWholeFile(probe.ctx)) return lr;
      *wholeLocked = true;
    }
    if (*wholeLocked && flips > DirLevelFlipsLocked) return E_METADATA;
  }
}

}  // namespace kext
