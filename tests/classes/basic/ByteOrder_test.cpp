#include "classes/basic/ByteOrder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

// Every width at every alignment: the bytes land most significant first, and
// a load gives back what was stored.
TEST(ByteOrder, BigEndianFieldsAtAnyAlignment) {
  for (int at = 0; at < 8; at++) {
    uint8_t b[24] = {};
    putBE16(b + at, 0x0102);
    putBE32(b + at + 2, 0x03040506u);
    putBE64(b + at + 6, 0x0708090A0B0C0D0Eull);
    for (int i = 0; i < 14; i++) EXPECT_EQ(b[at + i], i + 1) << "alignment " << at;
    EXPECT_EQ(getBE16(b + at), 0x0102);
    EXPECT_EQ(getBE32(b + at + 2), 0x03040506u);
    EXPECT_EQ(getBE64(b + at + 6), 0x0708090A0B0C0D0Eull);
  }
}

TEST(ByteOrder, SenderOrderSwapsOnlyWhenAsked) {
  char b[5] = {};
  wr32(b + 1, 0x11223344u);
  EXPECT_EQ(rd32(b + 1), 0x11223344u);
  EXPECT_EQ(sw32(0x11223344u, false), 0x11223344u);
  EXPECT_EQ(sw32(0x11223344u, true), 0x44332211u);
  EXPECT_EQ(sw16(0x1122, true), 0x2211);
  EXPECT_EQ(sw64(0x1122334455667788ull, true), 0x8877665544332211ull);
  EXPECT_EQ(sw32(sw32(0xDEADBEEFu, true), true), 0xDEADBEEFu);
}

// Values that live big-endian in memory (socket addresses, DiskUID words):
// the first byte in memory is the most significant of the value.
TEST(ByteOrder, BigEndianValuesAndWordsOfTheSenderOrder) {
  const uint8_t inMemory[4] = {10, 91, 0, 1};
  uint32_t word;
  memcpy(&word, inMemory, 4);
  EXPECT_EQ(fromBE32(word), 0x0A5B0001u);
  EXPECT_EQ(toBE32(fromBE32(word)), word);
  uint16_t port;
  const uint8_t portBytes[2] = {0x04, 0xA7};
  memcpy(&port, portBytes, 2);
  EXPECT_EQ(fromBE16(port), 1191);

  int32_t negative = -2;
  swapInPlace(negative);
  EXPECT_EQ(uint32_t(negative), 0xFEFFFFFFu) << "a signed field is reversed as its bytes";
  EXPECT_EQ(byteSwapped(byteSwapped(int16_t(-300))), -300);

  char b[12];
  wr16(b, 0x1122);
  wr64(b + 2, 0x0102030405060708ull);
  EXPECT_EQ(rdSw16(b, true), 0x2211);
  EXPECT_EQ(rdSw64(b + 2, false), 0x0102030405060708ull);
  EXPECT_EQ(rdSw64(b + 2, true), 0x0807060504030201ull);
  const uint32_t before = rd32(b + 3);
  swap32At(b + 3);
  EXPECT_EQ(rd32(b + 3), swap32(before)) << "in place, at any alignment";
}

}  // namespace
