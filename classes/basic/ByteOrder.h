#pragma once
// Byte order of stored and sent fields, at any alignment. Records on disk and
// the connect handshake are big-endian; node-to-node message data travels in
// the sender's order, and the receiver swaps each field it reads when the
// sender's order differs from its own (NodeChar::swap). No state; also
// compiled into the kernel side.

#include <cstdint>
#include <cstring>

inline uint16_t swap16(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t swap32(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t swap64(uint64_t v) { return __builtin_bswap64(v); }

// A value in the sender's order: swapped when swap is set.
inline uint16_t sw16(uint16_t v, bool swap) { return swap ? swap16(v) : v; }
inline uint32_t sw32(uint32_t v, bool swap) { return swap ? swap32(v) : v; }
inline uint64_t sw64(uint64_t v, bool swap) { return swap ? swap64(v) : v; }

// This machine's order (a sender writes its message data so).
inline uint32_t rd32(const void* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
inline void wr32(void* p, uint32_t v) { memcpy(p, &v, 4); }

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
