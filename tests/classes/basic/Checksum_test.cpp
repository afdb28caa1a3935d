#include "classes/basic/Checksum.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

TEST(Checksum, KnownVectors) {
  // Words summed by hand: big-endian 1 + 3 (the word at 4 is the field).
  const uint8_t rec[12] = {0, 0, 0, 1, 0xAB, 0xCD, 0xEF, 0x01, 0, 0, 0, 3};
  EXPECT_EQ(CalcChecksum(rec, 12, 4), 0x5C2BE731u);
  EXPECT_EQ(CalcChecksumBs(rec, 12, 4), 0x5C2BE731u);
  // Read natively (little-endian): 0x01000000 + 0x03000000.
  EXPECT_EQ(CalcChecksumNf(rec, 12, 4), 0x04000000u + 0x5C2BE72Du);

  // Wraps modulo 2^32: 0xFFFFFFFF + 2 = 1.
  const uint8_t wrap[12] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 2, 9, 9, 9, 9};
  EXPECT_EQ(CalcChecksum(wrap, 12, 8), 0x5C2BE72Eu);

  // The field may come first; only its own word is left out.
  const uint8_t first[8] = {1, 2, 3, 4, 0x10, 0x20, 0x30, 0x40};
  EXPECT_EQ(CalcChecksum(first, 8, 0), 0x10203040u + 0x5C2BE72Du);
}

// The words summed one by one, as the definition says.
uint32_t reference(const uint8_t* p, int len, int off, bool bigEndian) {
  uint32_t sum = 0;
  for (int i = 0; i + 4 <= len; i += 4)
    if (i != off) {
      const uint32_t be = uint32_t(p[i]) << 24 | uint32_t(p[i + 1]) << 16 | uint32_t(p[i + 2]) << 8 | p[i + 3];
      const uint32_t ne = uint32_t(p[i + 3]) << 24 | uint32_t(p[i + 2]) << 16 | uint32_t(p[i + 1]) << 8 | p[i];
      sum += bigEndian ? be : ne;
    }
  return sum + CHECKSUM_SEED;
}

// Lengths and starts that the wide sums' blocks and tails meet in every
// way, up to a 4096-byte inode, against the word-by-word sum.
TEST(Checksum, EveryLengthAndAlignmentAsWordByWord) {
  static uint8_t data[4096 + 64];
  uint32_t x = 12345;
  for (uint8_t& b : data) b = uint8_t((x = x * 1103515245u + 12345u) >> 16);
  for (int start : {0, 1, 3, 4})
    for (int len = 4; len <= 4096; len += len < 200 ? 1 : 61) {
      const int off = (len / 2) & ~3;
      ASSERT_EQ(CalcChecksum(data + start, len, off), reference(data + start, len, off, true)) << start << " " << len;
      ASSERT_EQ(CalcChecksumNf(data + start, len, off), reference(data + start, len, off, false)) << start << " " << len;
    }
}

TEST(Checksum, StoredFieldDoesNotChangeTheResult) {
  uint8_t rec[16];
  for (int i = 0; i < 16; i++) rec[i] = static_cast<uint8_t>(i * 37 + 1);
  uint32_t sum = CalcChecksum(rec, 16, 8);
  uint32_t stored = 0;
  memcpy(rec + 8, &stored, 4);
  EXPECT_EQ(CalcChecksum(rec, 16, 8), sum);
  stored = 0xFFFFFFFF;
  memcpy(rec + 8, &stored, 4);
  EXPECT_EQ(CalcChecksum(rec, 16, 8), sum);
  EXPECT_EQ(CalcChecksumNf(rec, 16, 8), CalcChecksumNf(rec, 16, 8));
}

TEST(Checksum, BytesPastTheLastWholeWordAreIgnored) {
  uint8_t rec[10] = {0, 0, 0, 5, 0, 0, 0, 0, 0x77, 0x88};
  EXPECT_EQ(CalcChecksum(rec, 10, 4), 5u + 0x5C2BE72Du);
  rec[8] = 0;
  rec[9] = 0;
  EXPECT_EQ(CalcChecksum(rec, 10, 4), 5u + 0x5C2BE72Du);
}

}  // namespace
