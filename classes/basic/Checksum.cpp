#include "classes/basic/Checksum.h"

#include "classes/basic/ByteOrder.h"

namespace {

template <bool bigEndian>
uint32_t readWord(const uint8_t* p) {
  return bigEndian ? getBE32(p) : rd32(p);
}

template <bool bigEndian>
uint32_t checksum(const void* buf, int len, int off) {
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  uint32_t sum = 0;
  for (int i = 0; i + 4 <= len; i += 4) sum += readWord<bigEndian>(p + i);
  return sum - readWord<bigEndian>(p + off) + CHECKSUM_SEED;
}

}  // namespace

uint32_t CalcChecksum(const void* buf, int len, int off) { return checksum<true>(buf, len, off); }

uint32_t CalcChecksumBs(const void* buf, int len, int off) {
  return checksum<true>(buf, len, off);
}

uint32_t CalcChecksumNf(const void* buf, int len, int off) {
  return checksum<false>(buf, len, off);
}
