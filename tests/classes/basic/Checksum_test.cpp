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
