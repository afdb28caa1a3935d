/*
 * Works on 32-bit words mostly a byte at a time, through 256-entry tables that are built at
 * compile time and never written, so the functions share no changing state. The searches that
 * report a position walk from the top byte down, with a base of 0, 8, 16 and 24, and add the
 * position a table gives within the byte. The searches for runs of ones use no table: they combine
 * the word with shifted copies of itself.
 */
#include "classes/basic/BitUtil.h"

#include "classes/basic/ByteOrder.h"

namespace {

constexpr ByteTable makeOnes() {
  ByteTable t{};
  for (int b = 0; b < 256; b++)
    for (int k = 0; k < 8; k++) t[b] += (b >> k) & 1;
  return t;
}

// seen grows at set bits alone, since && skips the increment elsewhere. With i = 2, byte 0x50 has
// ones at positions 1 and 3 and gives 3; 0x40 keeps the 8.
constexpr ByteTable makeOnesPos(int i) {
  ByteTable t{};
  for (int b = 0; b < 256; b++) {
    t[b] = 8;
    int seen = 0;
    for (int pos = 0; pos < 8; pos++)
      if ((b & (0x80 >> pos)) && ++seen == i) {
        t[b] = static_cast<uint8_t>(pos);
        break;
      }
  }
  return t;
}

constexpr ByteTable makeRev() {
  ByteTable t{};
  for (int b = 0; b < 256; b++)
    for (int k = 0; k < 8; k++)
      if (b & (1 << k)) t[b] |= static_cast<uint8_t>(0x80 >> k);
  return t;
}

constexpr ByteTable makeLeadingZeros() {
  ByteTable t{};
  for (int b = 0; b < 256; b++) {
    int n = 0;
    while (n < 8 && !(b & (0x80 >> n))) n++;
    t[b] = static_cast<uint8_t>(n);
  }
  return t;
}

constexpr ByteTable onesPos[9] = {ByteTable{},    makeOnesPos(1), makeOnesPos(2),
                                  makeOnesPos(3), makeOnesPos(4), makeOnesPos(5),
                                  makeOnesPos(6), makeOnesPos(7), makeOnesPos(8)};
constexpr ByteTable leadingZeros = makeLeadingZeros();

}  // namespace

constexpr ByteTable OnesTable = makeOnes();
constexpr ByteTable revByte = makeRev();
const uint8_t* const OnesPosTablePP[9] = {
    nullptr,           onesPos[1].data(), onesPos[2].data(), onesPos[3].data(), onesPos[4].data(),
    onesPos[5].data(), onesPos[6].data(), onesPos[7].data(), onesPos[8].data()};

int NumberOfOneBits(unsigned w) {
  return OnesTable[w & 0xFF] + OnesTable[(w >> 8) & 0xFF] + OnesTable[(w >> 16) & 0xFF] +
         OnesTable[w >> 24];
}

int PosOfIthOneBit(int i, unsigned w) {
  if (i < 1) return -1;
  for (int shift = 24, base = 0; shift >= 0; shift -= 8, base += 8) {
    unsigned b = (w >> shift) & 0xFF;
    // Passing this test also means i is at most 8, so the table index is in range. For i = 3 and w
    // = 0x80000003 the top byte uses up one, and the last byte gives 24 + 7 = 31.
    if (OnesTable[b] >= i) return base + OnesPosTablePP[i][b];
    i -= OnesTable[b];
  }
  return -1;
}

unsigned ConsecutiveBitScan(unsigned w, int n) {
  if (n < 1 || n > 32) return 0;
  // run holds the mask for runs of `have` ones, step for runs of `len`; the
  // two combine as run & (step << have) into runs of have + len.
  unsigned run = 0xFFFFFFFFu;
  int have = 0;
  unsigned step = w;
  // For n = 5 (binary 101), the first pass takes runs of 1, the second only doubles step, and the
  // third adds runs of 4 shifted by 1.
  for (int len = 1; n != 0; len <<= 1) {
    if (n & 1) {
      run = have == 0 ? step : (run & (step << have));
      have += len;
    }
    n >>= 1;
    // Without the test, n = 32 would end in a shift by 32, which is undefined.
    if (n != 0) step &= step << len;
  }
  return run;
}

int MaxConsecutiveOneBits(unsigned w) {
  int n = 0;
  // Each pass shortens every run by one, so the passes count the longest: 0xE, 0xC, 0x8, 0 gives
  // 3.
  for (; w != 0; n++) w &= w << 1;
  return n;
}

unsigned reverseBits(unsigned v, int n) {
  if (n < 1 || n > 32) return 0;
  unsigned r = (unsigned(revByte[v & 0xFF]) << 24) | (unsigned(revByte[(v >> 8) & 0xFF]) << 16) |
               (unsigned(revByte[(v >> 16) & 0xFF]) << 8) | revByte[v >> 24];
  // The wanted bits now lie at the top, and the shift drops what came from above bit n - 1: v = 6,
  // n = 3 gives 3.
  return r >> (32 - n);
}

int CNTLZ32(unsigned w) {
  for (int shift = 24, base = 0; shift >= 0; shift -= 8, base += 8) {
    unsigned b = (w >> shift) & 0xFF;
    if (b != 0) return base + leadingZeros[b];
  }
  return 32;
}

uint64_t _asm_swap64(uint64_t v) { return swap64(v); }
