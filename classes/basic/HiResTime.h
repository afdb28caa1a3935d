#pragma once
// PROVISIONAL: the fields and the normalising constructor only.

#include <cstdint>

class HiResTime {
 public:
  HiResTime() = default;
  HiResTime(unsigned sec, unsigned nsec) : seconds(sec), nanoseconds(nsec) {
    while (nanoseconds > 999999999u) {
      nanoseconds -= 1000000000u;
      seconds++;
    }
  }
  uint32_t seconds = 0;
  uint32_t nanoseconds = 0;
};
