#pragma once
// The steal history: a ring of the keys of recently stolen blocks with a
// hash index over it, and the reaccess statistics it feeds. A block whose
// key is met again on a later steal attempt was read back after its buffer
// had been stolen: a reaccess of its size class. Both live in the shared
// segment; the kernel side drops keys too (a release, a demotion from hot).
// Every use is under the page allocator's mutex.
//
// Stale chain links need no cleanup: an entry overwritten since it was
// linked is recognised by its position relative to the write position.

#include <cstdint>

#include "bufmgr/MemoryDesc.h"
#include "classes/basic/Errno.h"

namespace bufmgr {

constexpr uint16_t HistoryNone = 65535;

struct KeyHistoryEntry {
  uint32_t key;
  uint16_t sequence;
  uint16_t next;  // the next entry of its chain, HistoryNone at the end
};
static_assert(sizeof(KeyHistoryEntry) == 8);

class KeyHistory {
 public:
  // capacity entries and hashSize heads from the shared pool; 12 when
  // either cannot be had (nothing is kept then).
  KeyHistory(uint16_t capacity, uint16_t hashSize, Errno* errP);
  ~KeyHistory();
  KeyHistory(const KeyHistory&) = delete;
  KeyHistory& operator=(const KeyHistory&) = delete;

  // 1 when key is in the history (its sequence to *seq when asked); with
  // remove the entry's key goes, and the chain is cut behind the last live
  // key when none follows.
  int find(uint32_t key, unsigned remove, uint16_t* seq);
  // The entry after i in its chain, HistoryNone at the end.
  uint16_t getHashNext(uint16_t i) const;
  // {key, seq} at the write position, at the head of the key's chain.
  void insert(uint32_t key, uint16_t seq);
  // Every entry and head emptied, the write position back to 0.
  void reset();
  // chains: every chain's entries, else the totals line alone.
  void dump(unsigned chains) const;

  uint32_t hashOf(uint32_t key) const { return (key * multiplier + addend) % hashSize; }

  uint16_t writePos;
  uint16_t capacity;
  uint16_t hashSize;
  uint32_t multiplier;  // hashSize + 1
  uint32_t addend;      // hashSize - 1
  uint16_t* heads;
  KeyHistoryEntry* entries;
};

// The key of a block: the 16 bytes block (8, least significant first),
// word2, word1 (4 each) folded; the generation number does not enter it.
uint32_t ReaccessKey(int word1, uint32_t gen, int word2, uint64_t block);

// Reaccesses of stolen buffers in one statistics interval.
struct ReaccessStats {
  int32_t interval;
  uint32_t number[NumSizeClasses];   // reaccesses per class
  uint32_t total[NumSizeClasses];    // sum of (sequence at reaccess - at steal)
  uint32_t average[NumSizeClasses];  // total / number
  double ratio[NumSizeClasses];      // number / average: the class's importance
  int32_t order[NumSizeClasses];     // classes by ratio, highest first; stolen from the last

  // The counts zeroed; with order, the steal order back to 0..12.
  void clear(bool order);
  bool anyReaccess() const;
};

// Re-sorts order[0..n) by ratio, highest first, after the ratio of class
// changed moved; equal ratios keep their places where they can.
void sortOneIndex(int n, int changed, int32_t* order, const double* ratio);

}  // namespace bufmgr
