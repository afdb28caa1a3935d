/*
 * Checks word-level bit helpers against slow reference versions that look at one bit at a time.
 * Hand-picked cases come first, then comparisons over fixed and pseudo-random words, then a
 * rebuild of the lookup tables entry by entry. Two numberings meet here: positions count from the
 * most significant bit as 0, while the scan and the reversal shift up from the least significant
 * bit.
 */
#include "classes/basic/BitUtil.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

// Straight from the definitions, one bit at a time.
bool bitMsb(unsigned w, int pos) { return (w >> (31 - pos)) & 1; }

int naiveOnes(unsigned w) {
  int n = 0;
  for (int p = 0; p < 32; p++) n += bitMsb(w, p);
  return n;
}

// Here i counts from 1. For 0x50000000 and i = 2, position 1 lowers i to 1 and position 3 lowers
// it to 0, so the result is 3.
int naivePos(int i, unsigned w) {
  for (int p = 0; p < 32; p++)
    if (bitMsb(w, p) && --i == 0) return p;
  return -1;
}

// Bit k of the result marks the high end of n consecutive ones. For 0xF0000000 and n = 4 just the
// window of bits 28 to 31 is full, which gives 0x80000000.
unsigned naiveScan(unsigned w, int n) {
  if (n < 1 || n > 32) return 0;
  unsigned r = 0;
  for (int k = n - 1; k < 32; k++) {
    bool all = true;
    for (int j = k - n + 1; j <= k; j++) all = all && ((w >> j) & 1);
    if (all) r |= 1u << k;
  }
  return r;
}

int naiveMaxRun(unsigned w) {
  int best = 0, run = 0;
  for (int k = 0; k < 32; k++) {
    run = ((w >> k) & 1) ? run + 1 : 0;
    if (run > best) best = run;
  }
  return best;
}

std::vector<unsigned> sampleWords() {
  std::vector<unsigned> words = {0,          1,          0x80000000, 0xFFFFFFFF, 0x50000000,
                                 0xF0F0FF00, 0x7FFFFFFE, 0xAAAAAAAA, 0x0000FFFF, 0xFFFF0001};
  std::mt19937 gen(12345);
  for (int k = 0; k < 200; k++) words.push_back(gen());
  // ORing three draws makes about seven bits in eight ones, so long runs turn up too.
  for (int k = 0; k < 50; k++) words.push_back(gen() | gen() | gen());
  return words;
}

TEST(BitUtil, ListedCases) {
  EXPECT_EQ(PosOfIthOneBit(1, 0x50000000), 1);
  EXPECT_EQ(PosOfIthOneBit(2, 0x50000000), 3);
  EXPECT_EQ(PosOfIthOneBit(3, 0x50000000), -1);
  EXPECT_EQ(MaxConsecutiveOneBits(0xF0F0FF00), 8);
  EXPECT_EQ(ConsecutiveBitScan(0xF0000000, 4), 0x80000000u);
  EXPECT_EQ(ConsecutiveBitScan(0xFFFFFFFF, 32), 0x80000000u);
  EXPECT_EQ(ConsecutiveBitScan(0xFFFFFFFE, 32), 0u);
  EXPECT_EQ(ConsecutiveBitScan(0xFFFFFFFF, 33), 0u);
  EXPECT_EQ(reverseBits(1, 3), 4u);
  EXPECT_EQ(reverseBits(0x80000000, 32), 1u);
  EXPECT_EQ(CNTLZ32(1), 31);
  EXPECT_EQ(CNTLZ32(0), 32);
  EXPECT_EQ(CNTLZ32(0xFFFFFFFF), 0);
  EXPECT_EQ(CNTLZ32(0x00010000), 15);
  EXPECT_EQ(_asm_swap64(0x0102030405060708ull), 0x0807060504030201ull);
  EXPECT_EQ(NumberOfOneBits(0xFFFFFFFF), 32);
}

TEST(BitUtil, AgreeWithTheDefinitionsOnManyWords) {
  for (unsigned w : sampleWords()) {
    SCOPED_TRACE(w);
    EXPECT_EQ(NumberOfOneBits(w), naiveOnes(w));
    EXPECT_EQ(MaxConsecutiveOneBits(w), naiveMaxRun(w));
    int lz = 0;
    while (lz < 32 && !bitMsb(w, lz)) lz++;
    EXPECT_EQ(CNTLZ32(w), lz);
    for (int i = 0; i <= 33; i++) EXPECT_EQ(PosOfIthOneBit(i, w), i < 1 ? -1 : naivePos(i, w)) << i;
    for (int n = 0; n <= 34; n++) EXPECT_EQ(ConsecutiveBitScan(w, n), naiveScan(w, n)) << n;
    for (int n = 1; n <= 32; n++) {
      // Mirrors the low n bits and drops the rest: with n = 3, bit 0 moves to bit 2, so 1 becomes
      // 4.
      unsigned want = 0;
      for (int k = 0; k < n; k++)
        if ((w >> k) & 1) want |= 1u << (n - 1 - k);
      EXPECT_EQ(reverseBits(w, n), want) << n;
    }
  }
}

TEST(BitUtil, TablesFollowTheirDefinitions) {
  for (int b = 0; b < 256; b++) {
    SCOPED_TRACE(b);
    // With the byte at the top of the word, its own most significant bit is position 0, as in the
    // tables.
    unsigned w = unsigned(b) << 24;
    EXPECT_EQ(OnesTable[b], naiveOnes(w));
    for (int i = 1; i <= 8; i++) {
      int want = naivePos(i, w);
      // The table stores 8, one past the last position in a byte, where the reference says -1.
      EXPECT_EQ(OnesPosTablePP[i][b], want < 0 ? 8 : want);
    }
    unsigned rev = 0;
    for (int k = 0; k < 8; k++)
      if (b & (1 << k)) rev |= 0x80 >> k;
    EXPECT_EQ(revByte[b], rev);
  }
}

}  // namespace
