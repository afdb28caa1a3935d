/*
 * Adds up a buffer's 32-bit words modulo 2^32, takes the word at off back out and adds the seed.
 * The exported functions are thin wrappers over one template. Its big-endian form goes through a
 * routine picked once for the processor, its native form straight to the plain vector loop. The
 * vector routines accept only multiples of 16 bytes, so the template adds the remaining whole
 * words one at a time.
 */
#include "classes/basic/Checksum.h"

#include <cstring>

#include "classes/basic/ByteOrder.h"

namespace {

template <bool bigEndian>
uint32_t readWord(const uint8_t* p) {
  return bigEndian ? getBE32(p) : rd32(p);
}

using Words4 = uint32_t __attribute__((vector_size(16)));
using Bytes16 = uint8_t __attribute__((vector_size(16)));

// The sum of the big-endian words of len bytes (a multiple of 16): eight
// or four words at a time with a byte shuffle where the processor has one,
// else by shifts and masks.
using Words8 = uint32_t __attribute__((vector_size(32)));
using Bytes32 = uint8_t __attribute__((vector_size(32)));

__attribute__((target("avx2"))) uint32_t sumBE16Wide(const uint8_t* p, int len) {
  Words8 acc = {};
  int i = 0;
  for (; i + 32 <= len; i += 32) {
    Bytes32 b;
    memcpy(&b, p + i, sizeof b);
    b = __builtin_shuffle(b, Bytes32{3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,
                                     19, 18, 17, 16, 23, 22, 21, 20, 27, 26, 25, 24, 31, 30, 29, 28});
    Words8 w;
    memcpy(&w, &b, sizeof w);
    acc += w;
  }
  uint32_t sum = 0;
  for (int k = 0; k < 8; k++) sum += acc[k];
  // A multiple of 16 need not be one of 32: for len 48 the loop above takes 32 bytes and this one
  // the last four words.
  for (; i < len; i += 4) sum += getBE32(p + i);
  return sum;
}

__attribute__((target("ssse3"))) uint32_t sumBE16Shuffle(const uint8_t* p, int len) {
  Words4 acc = {0, 0, 0, 0};
  for (int i = 0; i < len; i += 16) {
    Bytes16 b;
    memcpy(&b, p + i, sizeof b);
    b = __builtin_shuffle(b, Bytes16{3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12});
    Words4 w;
    memcpy(&w, &b, sizeof w);
    acc += w;
  }
  return acc[0] + acc[1] + acc[2] + acc[3];
}

// Without a byte shuffle: big-endian words reversed by shifts and masks.
template <bool swap>
uint32_t sumWords16(const uint8_t* p, int len) {
  Words4 acc = {0, 0, 0, 0};
  for (int i = 0; i < len; i += 16) {
    Words4 w;
    memcpy(&w, p + i, sizeof w);
    // On a little-endian machine the bytes 11 22 33 44 load as 0x44332211 and leave here as
    // 0x11223344.
    if (swap) w = (w << 24) | ((w << 8) & 0x00FF0000u) | ((w >> 8) & 0x0000FF00u) | (w >> 24);
    acc += w;
  }
  return acc[0] + acc[1] + acc[2] + acc[3];
}

using SumFn = uint32_t (*)(const uint8_t*, int);
SumFn pickSumBE16() {
  __builtin_cpu_init();
  // Widest first, since a processor with AVX2 also reports SSSE3. A routine built for a missing
  // instruction set would die on an illegal instruction.
  if (__builtin_cpu_supports("avx2")) return sumBE16Wide;
  if (__builtin_cpu_supports("ssse3")) return sumBE16Shuffle;
  return sumWords16<true>;
}

uint32_t sumBE16(const uint8_t* p, int len) {
  static const SumFn fn = pickSumBE16();
  return fn(p, len);
}

template <bool bigEndian>
uint32_t checksum(const void* buf, int len, int off) {
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  // For len 39, whole is 32; the loop below adds the word at 32, and bytes 36 to 38 stay out. A
  // negative len sums nothing.
  const int whole = len > 0 ? len & ~15 : 0;
  uint32_t sum = bigEndian ? sumBE16(p, whole) : sumWords16<false>(p, whole);
  for (int i = whole; i + 4 <= len; i += 4) sum += readWord<bigEndian>(p + i);
  // Unsigned wraparound makes the subtraction exact, so the field's content has no effect when off
  // is a multiple of 4 within the summed words. The word at off is read whatever len is.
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
