// The field-table codec of records between nodes: a record goes out in this
// node's order with its spare bytes zero, comes in with only its converted
// fields reversed when the sender's order differs, and a record received as
// it lies turns in place the same way.

#include "classes/basic/WireRecord.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "classes/basic/ByteOrder.h"

namespace {

struct Inner {
  int32_t num;
  uint32_t seq;
};
struct Sample {
  uint32_t words[2];
  Inner inner;
  uint16_t len;
  uint8_t kind;  // a byte: never reversed
  uint8_t spare;
  uint64_t big;
  char name[8];  // bytes
};
static_assert(sizeof(Sample) == 40);

constexpr WireLayout<8> SampleFields = {
    sizeof(Sample),
    {WIRE_FIELD(Sample, words[0]), WIRE_FIELD(Sample, words[1]), WIRE_FIELD(Sample, inner.num),
     WIRE_FIELD(Sample, inner.seq), WIRE_FIELD(Sample, len), WIRE_FIELD(Sample, kind),
     WIRE_FIELD(Sample, big), {offsetof(Sample, name), 8, false}}};
static_assert(wireFieldsFit(SampleFields));
static_assert(SampleFields.fields[1].off == 4 && SampleFields.fields[3].off == 12 &&
              SampleFields.fields[3].width == 4 && SampleFields.fields[6].width == 8);

Sample sample() {
  Sample s;
  memset(&s, 0xEE, sizeof s);  // spare bytes that must not travel
  s.words[0] = 0x01020304u;
  s.words[1] = 0x05060708u;
  s.inner = {-2, 9};
  s.len = 0x1122;
  s.kind = 7;
  s.big = 0x0102030405060708ull;
  memcpy(s.name, "fs1\0\0\0\0", 8);
  return s;
}

TEST(WireRecord, ARecordTravelsInTheSendersOrderAndTurnsOnlyItsConvertedFields) {
  const Sample s = sample();
  char wire[sizeof(Sample)];
  wirePut(SampleFields, &s, wire);
  EXPECT_EQ(uint8_t(wire[offsetof(Sample, spare)]), 0) << "spare bytes go out as zeros";
  EXPECT_EQ(rd32(wire + 4), 0x05060708u) << "this node's order";

  Sample same;
  wireGet(SampleFields, wire, false, &same);
  EXPECT_EQ(same.inner.num, -2);
  EXPECT_EQ(same.big, s.big);

  Sample turned;
  wireGet(SampleFields, wire, true, &turned);
  EXPECT_EQ(turned.words[0], 0x04030201u);
  EXPECT_EQ(uint32_t(turned.inner.num), 0xFEFFFFFFu);
  EXPECT_EQ(turned.len, 0x2211);
  EXPECT_EQ(turned.kind, 7);
  EXPECT_EQ(turned.big, 0x0807060504030201ull);
  EXPECT_STREQ(turned.name, "fs1");
  EXPECT_EQ(turned.spare, 0);

  // Received as it lies and turned in place: the same fields, the rest kept.
  Sample inPlace;
  memcpy(&inPlace, wire, sizeof inPlace);
  wireSwap(SampleFields, &inPlace);
  EXPECT_EQ(memcmp(&inPlace, &turned, sizeof inPlace), 0);
  wireSwap(SampleFields, &inPlace);
  EXPECT_EQ(memcmp(&inPlace, wire, sizeof inPlace), 0) << "twice is no change";
}

TEST(WireRecord, AFieldOutsideItsRecordDoesNotFit) {
  constexpr WireLayout<1> past = {8, {{6, 4, true}}};
  constexpr WireLayout<1> empty = {8, {{0, 0, true}}};
  static_assert(!wireFieldsFit(past) && !wireFieldsFit(empty));
}

}  // namespace
