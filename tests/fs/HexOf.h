#pragma once
// Stored bytes as upper-case hex, for tests that pin a record's bytes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

inline std::string hexOf(const void* p, size_t n) {
  std::string s;
  char h[3];
  for (size_t i = 0; i < n; i++) {
    snprintf(h, sizeof h, "%02X", static_cast<const uint8_t*>(p)[i]);
    s += h;
  }
  return s;
}
