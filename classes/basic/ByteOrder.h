#pragma once
// Byte order of stored and sent fields, at any alignment: the one place the
// tree reverses bytes. Records on disk and the connect handshake are
// big-endian, as are socket addresses and the words of a DiskUID; node-to-
// node message data travels in the sender's order, and the receiver swaps
// each field it reads when the sender's order differs from its own
// (NodeChar::swap; records of fields use classes/basic/WireRecord.h). No
// state; also compiled into the kernel side.

#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>

constexpr uint16_t swap16(uint16_t v) { return __builtin_bswap16(v); }
constexpr uint32_t swap32(uint32_t v) { return __builtin_bswap32(v); }
constexpr uint64_t swap64(uint64_t v) { return __builtin_bswap64(v); }

// An integer of any width with its bytes reversed, signed ones included.
template <std::integral T>
constexpr T byteSwapped(T v) {
  if constexpr (sizeof(T) == 1) return v;
  if constexpr (sizeof(T) == 2) return static_cast<T>(swap16(static_cast<uint16_t>(v)));
  if constexpr (sizeof(T) == 4) return static_cast<T>(swap32(static_cast<uint32_t>(v)));
  if constexpr (sizeof(T) == 8) return static_cast<T>(swap64(static_cast<uint64_t>(v)));
}
// A field converted in place, from or to the other order.
template <std::integral T>
constexpr void swapInPlace(T& v) {
  v = byteSwapped(v);
}
// The 32-bit word at p, of any alignment, reversed in place.
inline void swap32At(void* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  v = swap32(v);
  memcpy(p, &v, 4);
}

// A value held big-endian in memory (a socket address or port, a DiskUID
// word) and this machine's value of it.
constexpr uint16_t fromBE16(uint16_t v) {
  return std::endian::native == std::endian::big ? v : swap16(v);
}
constexpr uint32_t fromBE32(uint32_t v) {
  return std::endian::native == std::endian::big ? v : swap32(v);
}
constexpr uint16_t toBE16(uint16_t v) { return fromBE16(v); }
constexpr uint32_t toBE32(uint32_t v) { return fromBE32(v); }

// A value in the sender's order: swapped when swap is set.
constexpr uint16_t sw16(uint16_t v, bool swap) { return swap ? swap16(v) : v; }
constexpr uint32_t sw32(uint32_t v, bool swap) { return swap ? swap32(v) : v; }
constexpr uint64_t sw64(uint64_t v, bool swap) { return swap ? swap64(v) : v; }

// This machine's order (a sender writes its message data so).
inline uint16_t rd16(const void* p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}
inline uint32_t rd32(const void* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
inline uint64_t rd64(const void* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}
inline void wr16(void* p, uint16_t v) { memcpy(p, &v, 2); }
inline void wr32(void* p, uint32_t v) { memcpy(p, &v, 4); }
inline void wr64(void* p, uint64_t v) { memcpy(p, &v, 8); }

// A field of the sender's order, read as this machine's: swapped when swap
// is set.
inline uint16_t rdSw16(const void* p, bool swap) { return sw16(rd16(p), swap); }
inline uint32_t rdSw32(const void* p, bool swap) { return sw32(rd32(p), swap); }
inline uint64_t rdSw64(const void* p, bool swap) { return sw64(rd64(p), swap); }

// Big-endian.
inline uint16_t getBE16(const void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return uint16_t(uint16_t(b[0]) << 8 | b[1]);
}
inline uint32_t getBE32(const void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}
inline uint64_t getBE64(const void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return uint64_t(getBE32(b)) << 32 | getBE32(b + 4);
}
inline void putBE16(void* p, uint16_t v) {
  uint8_t* b = static_cast<uint8_t*>(p);
  b[0] = uint8_t(v >> 8);
  b[1] = uint8_t(v);
}
inline void putBE32(void* p, uint32_t v) {
  uint8_t* b = static_cast<uint8_t*>(p);
  b[0] = uint8_t(v >> 24);
  b[1] = uint8_t(v >> 16);
  b[2] = uint8_t(v >> 8);
  b[3] = uint8_t(v);
}
inline void putBE64(void* p, uint64_t v) {
  uint8_t* b = static_cast<uint8_t*>(p);
  putBE32(b, uint32_t(v >> 32));
  putBE32(b + 4, uint32_t(v));
}
