#include "classes/basic/ByteOrder.h"

#include <gtest/gtest.h>

#include <cstdint>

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

}  // namespace
