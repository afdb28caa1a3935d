#pragma once
// The identifier of a network shared disk: 8 bytes in the order of its text
// form (the first two hex digits are byte 0). It is a byte string on disk and
// on the wire, never swapped; all zero means no NSD id.

#include <cstdint>
#include <cstring>

#include "classes/basic/ByteOrder.h"

struct NsdId {
  uint8_t b[8] = {};

  bool isZero() const { return word(0) == 0 && word(1) == 0; }
  // Word i (0 or 1), most significant byte first.
  uint32_t word(int i) const {
    return getBE32(b + 4 * i);
  }
  static NsdId fromWords(uint32_t hi, uint32_t lo);
  bool operator==(const NsdId& o) const { return word(0) == o.word(0) && word(1) == o.word(1); }

  // "%02X%02X%02X%02X:%02X%02X%02X%02X" into buf (18 bytes).
  char* toStringColon(char* buf) const;
  // 16 upper-case hex digits into buf (17 bytes).
  char* toString16(char* buf) const;
  // Two groups of eight hex digits, with or without blanks between them.
  // false when the text does not give two numbers.
  static bool parse(const char* text, NsdId* out);
};
static_assert(sizeof(NsdId) == 8);

constexpr int NSDID_COLON_LEN = 18;
constexpr int NSDID_HEX_LEN = 17;
