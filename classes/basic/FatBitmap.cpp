/*
 * Keeps an array of two-bit items, sixteen to a 32-bit word, stored big-endian with item 0 in the
 * highest pair. freq holds how many items have each value; code that changes items must keep it in
 * step with the words, because several searches use it to give up early or to pick a random item.
 * Pairs past the last item are padding, which word() clears on reading. The map's own state is not
 * locked here.
 */
#include "classes/basic/FatBitmap.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "classes/basic/BitUtil.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/DumpOutput.h"
#include "classes/basic/LogAssert.h"
#include "classes/basic/RandomInteger.h"
#include "classes/basic/Trace.h"

namespace {

constexpr uint32_t Pattern[4] = {0x00000000u, 0x55555555u, 0xAAAAAAAAu, 0xFFFFFFFFu};

// One bit (the low bit of each pair) for every item of x holding value v.
uint32_t pairsOf(uint32_t x, int v) {
  uint32_t m;
  switch (v) {
    case 0: m = ~x & ~(x >> 1); break;
    case 1: m = x & ~(x >> 1); break;
    case 2: m = ~x & (x >> 1); break;
    default: m = x & (x >> 1); break;
  }
  return m & 0x55555555u;
}

// The set bits of a pair mask: its bits fold into the low two bytes.
int pairCount(uint32_t mask) {
  // Mask bits sit at even positions, so a shift by 15 drops the upper half onto the free odd
  // positions: bit 16 goes to 1 and bit 30 to 15, without collisions.
  const uint32_t y = mask | (mask >> 15);
  return OnesTable[y & 0xFF] + OnesTable[(y >> 8) & 0xFF];
}

uint32_t drawRandom() {
  ThMutexHolder hold(&RandomInteger::randMutex);
  return uint32_t(random());
}

}  // namespace

// For 18 items rest is 2 and the mask is 0xF0000000. A multiple of 16 needs its own case, as the
// formula would give 0 and hide a full last word.
uint32_t FatBitmap::calcEndMask(int n) {
  const int rest = n % 16;
  return rest == 0 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> (2 * rest));
}

FatBitmap::FatBitmap(int n, int initial, uint32_t* bits) {
  LOGASSERT(n > 0);
  memset(freq, 0, sizeof freq);
  size = n;
  nWords = calcNWords(n);
  endMask = calcEndMask(n);
  ownBits = bits == nullptr;
  bitsP = bits != nullptr ? bits : new (std::nothrow) uint32_t[nWords];
  // After a failed allocation bitsP stays null, which newFatBitmap turns into a null result. With
  // initial outside 0 to 3 the words are not filled and the counts stay zero.
  if (bitsP == nullptr || initial < 0 || initial > 3) return;
  for (int w = 0; w < nWords - 1; w++) putBE32(&bitsP[w], Pattern[initial]);
  putBE32(&bitsP[nWords - 1], Pattern[initial] & endMask);
  freq[initial] = size;
}

FatBitmap::FatBitmap(int n, uint32_t* bits, int availBytes, Errno* rc) {
  LOGASSERT(n > 0);
  LOGASSERT(bits != nullptr);
  memset(freq, 0, sizeof freq);
  size = n;
  nWords = calcNWords(n);
  endMask = calcEndMask(n);
  ownBits = 0;
  bitsP = bits;
  // Storage that is too short is refused before countBits could read past it; the 64-bit product
  // cannot overflow.
  if (int64_t(nWords) * 4 > availBytes) {
    *rc = E_INVAL;
    return;
  }
  *rc = E_OK;
  countBits();
}

FatBitmap::FatBitmap() : freq{0, 0, 0, 0}, bitsP(nullptr), size(0), ownBits(0), nWords(0), endMask(0) {}

FatBitmap::~FatBitmap() {
  if (ownBits && bitsP != nullptr) delete[] bitsP;
  bitsP = nullptr;
  size = -1;
}

FatBitmap* FatBitmap::newFatBitmap(int n, int initial, uint32_t* bits) {
  FatBitmap* m = new (std::nothrow) FatBitmap(n, initial, bits);
  if (m != nullptr && m->bitsP == nullptr) {
    delete m;
    m = nullptr;
  }
  return m;
}

FatBitmap* FatBitmap::makeCopy() const {
  FatBitmap* m = newFatBitmap(size, 0, nullptr);
  if (m != nullptr) COPY(this, m);
  return m;
}

// size and endMask are not copied: both maps must have the same number of items, as makeCopy
// ensures.
void FatBitmap::COPY(const FatBitmap* from, FatBitmap* to) {
  memcpy(to->bitsP, from->bitsP, size_t(from->nWords) * 4);
  memcpy(to->freq, from->freq, sizeof to->freq);
}

uint32_t FatBitmap::word(int w) const {
  const uint32_t x = getBE32(&bitsP[w]);
  return w == nWords - 1 ? x & endMask : x;
}

Errno FatBitmap::getValue(int i, FatBit* value) const {
  if (i < 0 || i >= size) return E_INVAL;
  *value = extractFatBitfromWord(word(i / 16), i);
  return E_OK;
}

bool FatBitmap::testBit(int i) const {
  return i >= 0 && i < size && extractFatBitfromWord(word(i / 16), i) == FatBit11;
}

Errno FatBitmap::store(int i, FatBit value, FatBit* old, bool traced) {
  if (i < 0 || i >= size) return E_INVAL;
  const int w = i / 16;
  // Item 18 is the third pair of word 1, so its shift is 26. x came through word(), so a store
  // into the last word also zeroes its padding.
  const int shift = 30 - 2 * (i % 16);
  uint32_t x = word(w);
  const FatBit was = FatBit((x >> shift) & 3);
  if (traced)
    TRACE(TRC_BASIC, 5, TrcFatBitSet, uint32_t(i), uint32_t(value), uint32_t(was), x);
  x = (x & ~(3u << shift)) | (uint32_t(value & 3) << shift);
  putBE32(&bitsP[w], x);
  if (traced) TRACE(TRC_BASIC, 5, TrcFatBitSetDone, uint32_t(i), x);
  if (old != nullptr) *old = was;
  freq[was]--;
  freq[value & 3]++;
  return E_OK;
}

// Rewrites the whole map: items outside the range become 0, whatever they held. In a map of 48
// items, first 3 and n 30 give the words 0x03FFFFFF, 0xFFFFFFFF and 0xC0000000.
void FatBitmap::setRangeToOne(int first, int n) {
  LOGASSERT(uint32_t(first) <= uint32_t(size));
  LOGASSERT(n >= 0);
  LOGASSERT(uint32_t(first + n) <= uint32_t(size));
  const int end = first + n;
  const int firstWord = first / 16, endWord = end / 16;
  for (int w = 0; w < nWords; w++) {
    uint32_t x;
    if (w < firstWord || w > endWord) {
      x = 0;
    } else {
      x = w == firstWord ? 0xFFFFFFFFu >> (2 * (first % 16)) : 0xFFFFFFFFu;
      // The end item's word keeps only the items before the end.
      if (w == endWord) x &= end % 16 == 0 ? 0 : ~(0xFFFFFFFFu >> (2 * (end % 16)));
      if (n == 0) x = 0;
    }
    if (w == nWords - 1) x &= endMask;
    putBE32(&bitsP[w], x);
  }
  freq[3] = n;
  freq[0] = size - n;
  freq[1] = freq[2] = 0;
}

void FatBitmap::countBits() {
  freq[1] = freq[2] = freq[3] = 0;
  for (int w = 0; w < nWords; w++) {
    const uint32_t x = word(w);
    for (int v = 1; v < 4; v++) freq[v] += pairCount(pairsOf(x, v));
  }
  // Zeros are found by subtraction, since padding also reads as 0 and would be counted with them.
  freq[0] = size - freq[1] - freq[2] - freq[3];
}

int FatBitmap::findOneBit(int start) const {
  if (freq[3] == 0) return -1;
  int w, count;
  uint32_t mask = 0xFFFFFFFFu;
  // An out-of-range start means begin at a random word and wrap round through all of them; a valid
  // one searches from that item to the end without wrapping.
  if (start < 0 || start >= size) {
    w = int(drawRandom() % uint32_t(nWords));
    count = nWords;
  } else {
    w = start / 16;
    mask = 0xFFFFFFFFu >> (2 * (start % 16));
    count = nWords - w;
  }
  for (; count > 0; count--) {
    const uint32_t x = word(w) & mask;
    const uint32_t m = ((x & 0xAAAAAAAAu) >> 1) & x;
    if (m != 0) {
      // The marker of item j is its pair's low bit, with 2j + 1 zeros above it: item 2 has five,
      // and 5 / 2 gives 2.
      const int found = w * 16 + CNTLZ32(m) / 2;
      TRACE(TRC_BASIC, 5, TrcFatBitFound, uint32_t(start), uint32_t(found));
      return found;
    }
    mask = 0xFFFFFFFFu;
    w = w + 1 == nWords ? 0 : w + 1;
  }
  return -1;
}

int FatBitmap::findNextSlimOrWideBit(int start, FatBit* value) const {
  if (freq[1] == 0 && freq[2] == 0) return -1;
  if (start < 0 || start >= size) return -1;
  uint32_t mask = 0xFFFFFFFFu >> (2 * (start % 16));
  for (int w = start / 16; w < nWords; w++) {
    const uint32_t x = word(w) & mask;
    // The exclusive or of a pair's two bits is 1 for 01 and 10 and 0 for 00 and 11.
    const uint32_t m = ((x & 0x55555555u) ^ ((x & 0xAAAAAAAAu) >> 1));
    if (m != 0) {
      const int j = CNTLZ32(m) / 2;
      *value = FatBit((x >> (30 - 2 * j)) & 3);
      return w * 16 + j;
    }
    mask = 0xFFFFFFFFu;
  }
  return -1;
}

// i counts from 0, and matches in skipped words are taken off it: with i 5 and four matches in
// word 0, the search goes on for the second match in word 1.
int FatBitmap::findIthFatBit(int i, FatBit value) const {
  if (i < 0) return -1;
  for (int w = 0; w < nWords; w++) {
    uint32_t m = pairsOf(word(w), value);
    // Padding reads as value 0: it is no item.
    if (w == nWords - 1) m &= endMask;
    const int c = pairCount(m);
    if (c > i) return w * 16 + PosOfIthOneBit(i + 1, m) / 2;
    i -= c;
  }
  return -1;
}

int FatBitmap::findRandomFatBit(FatBit value) const {
  if (value < 0 || value > 3 || freq[value] <= 0) return -1;
  return findIthFatBit(int(drawRandom() % uint32_t(freq[value])), value);
}

void FatBitmap::display(int level) const {
  dprintf("      FatBitMap size %d nWords %d\n        ownBits %d endMask 0x%08X bitsP 0x%lX\n"
          "        freq[00]=%d freq[01]=%d freq[10]=%d freq[11]=%d\n",
          size, nWords, ownBits, endMask,
          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(bitsP)), freq[0], freq[1], freq[2],
          freq[3]);
  if (level < 1 || bitsP == nullptr) return;
  // A row is 8 blanks, 64 digits and 7 separators, so with its terminator it fills the 80 bytes
  // exactly.
  char held[80] = "", line[80];
  int run = 0;
  auto flush = [&]() {
    if (run > 1)
      dprintf("%s (*%d)\n", held, run);
    else if (run == 1)
      dprintf("%s\n", held);
    run = 0;
  };
  int w = 0;
  for (; w + 8 <= nWords; w += 8) {
    uint32_t x[8];
    for (int k = 0; k < 8; k++) x[k] = getBE32(&bitsP[w + k]);
    snprintf(line, sizeof line, "        %08X %08X %08X %08X %08X %08X %08X %08X", x[0], x[1],
             x[2], x[3], x[4], x[5], x[6], x[7]);
    if (run > 0 && strcmp(line, held) == 0) {
      run++;
      continue;
    }
    flush();
    memcpy(held, line, sizeof held);
    run = 1;
  }
  flush();
  if (w == nWords) return;
  dprintf("       ");
  // Like the full rows, these words are read without word(), so set padding bits show in the dump.
  for (; w < nWords; w++) dprintf(" %08X", getBE32(&bitsP[w]));
  dprintf("\n");
}

void FatBitmap::xcdb() const { display(99); }
