#pragma once
// The checksum of on-disk records: the sum of the record's 32-bit words,
// without the word at byte offset off (the record's checksum field), plus a
// constant. A writer stores the result at off; a reader recomputes and
// compares. Bytes past the last whole word are not summed.

#include <cstdint>

constexpr uint32_t CHECKSUM_SEED = 0x5C2BE72D;

// Words read big-endian.
uint32_t CalcChecksum(const void* buf, int len, int off);
uint32_t CalcChecksumBs(const void* buf, int len, int off);
// Words read in native order.
uint32_t CalcChecksumNf(const void* buf, int len, int off);
