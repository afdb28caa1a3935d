/*
 * Converts NSD ids between two 32-bit words, eight bytes stored most significant first, and
 * hexadecimal text.
 */
#include "nsd/NsdId.h"

#include <cstdio>

NsdId NsdId::fromWords(uint32_t hi, uint32_t lo) {
  NsdId id;
  for (int i = 0; i < 4; i++) {
    id.b[i] = uint8_t(hi >> (24 - 8 * i));
    id.b[4 + i] = uint8_t(lo >> (24 - 8 * i));
  }
  return id;
}

char* NsdId::toStringColon(char* buf) const {
  snprintf(buf, NSDID_COLON_LEN, "%08X:%08X", word(0), word(1));
  return buf;
}

char* NsdId::toString16(char* buf) const {
  snprintf(buf, NSDID_HEX_LEN, "%08X%08X", word(0), word(1));
  return buf;
}

bool NsdId::parse(const char* text, NsdId* out) {
  unsigned hi = 0, lo = 0;
  // The width 8 splits 16 unbroken digits into two words; toStringColon's form stops at its colon
  // and fails, leaving *out unchanged.
  if (text == nullptr || sscanf(text, "%8x %8x", &hi, &lo) != 2) return false;
  *out = fromWords(hi, lo);
  return true;
}
