// The steal history's ring and hash chains. Shared with the kernel side,
// which drops keys; the history is made and dumped by the daemon alone.

#include "bufmgr/KeyHistory.h"

#ifndef _KERNEL
#include "classes/basic/DumpOutput.h"
#include "pagemgr/StoragePool.h"
#endif

namespace bufmgr {

#ifndef _KERNEL
// Remembers keys and their sequences in a fixed ring, each insert overwriting the slot at the
// write position and becoming the head of its hash chain. Overwritten slots are not unlinked;
// getHashNext recognises such links by position, and find and dump rely on it to end their walks.
// After E_NOMEM both arrays are null, and only the destructor may follow.
KeyHistory::KeyHistory(uint16_t cap, uint16_t hSize, Errno* errP)
    : writePos(0),
      capacity(cap),
      hashSize(hSize),
      multiplier(uint32_t(hSize) + 1),
      addend(uint32_t(hSize) - 1),
      heads(nullptr),
      entries(nullptr) {
  *errP = E_OK;
  heads = static_cast<uint16_t*>(sharedAlloc(int(hSize) * int(sizeof(uint16_t)), mdPermanent, muGeneral));
  entries = static_cast<KeyHistoryEntry*>(
      sharedAlloc(int(cap) * int(sizeof(KeyHistoryEntry)), mdPermanent, muGeneral));
  // A zero hash size would make hashOf divide by zero. Both pointers are cleared after freeing
  // because the destructor still runs and would free them again.
  if (heads == nullptr || entries == nullptr || hSize == 0 || cap == 0) {
    if (heads != nullptr) sharedFree(heads, muGeneral);
    if (entries != nullptr) sharedFree(entries, muGeneral);
    heads = nullptr;
    entries = nullptr;
    *errP = E_NOMEM;
    return;
  }
  reset();
}

KeyHistory::~KeyHistory() {
  if (heads != nullptr) sharedFree(heads, muGeneral);
  if (entries != nullptr) sharedFree(entries, muGeneral);
}
#endif

void KeyHistory::reset() {
  for (int i = 0; i < hashSize; i++) heads[i] = HistoryNone;
  for (int i = 0; i < capacity; i++) entries[i] = KeyHistoryEntry{0, 0, HistoryNone};
  writePos = 0;
}

// Links must lead from newer to older slots. With capacity 8 and write position 3, the age order
// is 3 to 7, then 0 to 2: from slot 1 a link to 6 is followed, but one to 2 ends the chain, since
// 2 was written later. A slot can link to itself when its chain's head still named it as it was
// overwritten.
uint16_t KeyHistory::getHashNext(uint16_t i) const {
  const uint16_t n = entries[i].next;
  const uint16_t p = writePos;
  if (n == HistoryNone || n == i) return HistoryNone;
  // n is followed only when it was written before i in the ring that
  // starts at the write position.
  if (n < i) return n < p ? (i < p ? n : HistoryNone) : n;
  return n <= p ? HistoryNone : (i < p ? n : HistoryNone);
}

// The key must not be 0, which marks an empty or removed entry. The old head is saved in the new
// entry before the head is replaced, or the rest of the chain would be lost.
void KeyHistory::insert(uint32_t key, uint16_t seq) {
  const uint32_t h = hashOf(key);
  const uint16_t at = writePos;
  entries[at] = KeyHistoryEntry{key, seq, heads[h]};
  heads[h] = at;
  writePos = at == capacity - 1 ? 0 : uint16_t(at + 1);
}

int KeyHistory::find(uint32_t key, unsigned remove, uint16_t* seq) {
  const uint32_t h = hashOf(key);
  uint16_t lastLive = HistoryNone;
  uint16_t i = heads[h];
  // The head itself may name an entry written since, for another chain:
  // only an equal key is ever taken.
  int walked = 0;
  while (i != HistoryNone && entries[i].key != key) {
    if (entries[i].key != 0) lastLive = i;
    i = getHashNext(i);
    if (++walked > capacity) return 0;  // the positions bound every chain
  }
  if (i == HistoryNone) return 0;
  if (seq != nullptr) *seq = entries[i].sequence;
  if (!remove) return 1;
  // The removed entry keeps its link, so live keys behind it stay reachable. Only when none
  // follows is the chain cut, after the last live key before it or at the head.
  entries[i].key = 0;
  entries[i].sequence = 0;
  for (uint16_t j = getHashNext(i); j != HistoryNone && walked++ <= capacity; j = getHashNext(j))
    if (entries[j].key != 0) return 1;
  if (lastLive != HistoryNone)
    entries[lastLive].next = HistoryNone;
  else
    heads[h] = HistoryNone;
  return 1;
}

uint32_t ReaccessKey(int word1, uint32_t, int word2, uint64_t block) {
  unsigned char b[16];
  for (int i = 0; i < 8; i++) b[i] = static_cast<unsigned char>(block >> (8 * i));
  for (int i = 0; i < 4; i++) b[8 + i] = static_cast<unsigned char>(uint32_t(word2) >> (8 * i));
  for (int i = 0; i < 4; i++) b[12 + i] = static_cast<unsigned char>(uint32_t(word1) >> (8 * i));
  uint32_t k = uint32_t(b[0]) + 1;
  // Arithmetic wraps modulo 2^32. For block 5 the first byte gives 6 and the next, a zero, gives
  // 255 * 6 + 1 = 1531.
  for (int i = 1; i < 16; i++) k = b[i] + 255u * k + 1;
  return k;
}

#ifndef _KERNEL
void KeyHistory::dump(unsigned chains) const {
  constexpr int MaxShown = 100;
  if (chains) dprintf("  compMap   hashMap (i.e. [index] key)\n");
  int headsUsed = 0, inChains = 0, aboveOpt = 0, largest = 0;
  // The chain length if entries were spread evenly, rounded down: 1000 entries over 300 heads give
  // 3.
  const int opt = capacity / hashSize;
  for (int h = 0; h < hashSize; h++) {
    if (heads[h] == HistoryNone) continue;
    headsUsed++;
    if (chains) dprintf("  [%5d] : ", h);
    int n = 0;
    for (uint16_t i = heads[h]; i != HistoryNone; i = getHashNext(i)) {
      // The limit also holds when chains are not printed, so no chain adds more than 100 to the
      // totals. Removed entries still linked are counted too.
      if (n == MaxShown) {
        if (chains) dprintf("\nToo many hash values!  Ensure no loops!\n");
        break;
      }
      if (chains && n > 0 && n % 3 == 0) dprintf("\n            ");
      if (chains) dprintf("[%5d] %10u:%5u ", i, entries[i].key, entries[i].sequence);
      n++;
    }
    if (chains) dprintf("\n");
    inChains += n;
    if (n > opt) aboveOpt++;
    if (n > largest) largest = n;
  }
  dprintf("  Total: compUsed %d hashUsed %d optHash %d aboveOpt %d largest %d\n", headsUsed, inChains,
          opt, aboveOpt, largest);
}
#endif

}  // namespace bufmgr
