#pragma once
// Big-endian fields of alignment 1, so that a stored record is a plain
// struct with the stored layout exactly (classes/basic/ByteOrder.h does the
// byte order).

#include <cstdint>

#include "classes/basic/ByteOrder.h"

struct be16 {
  uint8_t b[2];
  uint16_t get() const { return getBE16(b); }
  void set(uint16_t v) { putBE16(b, v); }
};
struct be32 {
  uint8_t b[4];
  uint32_t get() const { return getBE32(b); }
  int32_t geti() const { return int32_t(get()); }
  void set(uint32_t v) { putBE32(b, v); }
};
struct be64 {
  uint8_t b[8];
  uint64_t get() const { return getBE64(b); }
  int64_t geti() const { return int64_t(get()); }
  void set(uint64_t v) { putBE64(b, v); }
};
static_assert(sizeof(be16) == 2 && alignof(be16) == 1);
static_assert(sizeof(be32) == 4 && alignof(be32) == 1);
static_assert(sizeof(be64) == 8 && alignof(be64) == 1);
