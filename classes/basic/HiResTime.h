#pragma once
// Wall-clock times and intervals as (seconds, nanoseconds). Plain 8-byte
// value: it travels in messages and shared records as two 32-bit words in the
// sender's byte order (cnvHiResTime turns a received one around).

#include <cstdint>

class HiResTime {
 public:
  static constexpr uint32_t NS_PER_SEC = 1000000000u;

  HiResTime() = default;
  // An interval below one second; HiResTime(0) is the zero time.
  constexpr HiResTime(int ns) : HiResTime(0u, static_cast<unsigned>(ns)) {}
  constexpr HiResTime(unsigned sec, unsigned nsec) : seconds(sec), nanoseconds(nsec) {
    while (nanoseconds > NS_PER_SEC - 1) {
      nanoseconds -= NS_PER_SEC;
      seconds++;
    }
  }
#ifndef _KERNEL
  HiResTime(double s);
  explicit operator double() const { return seconds + nanoseconds / 1e9; }
#endif

  HiResTime operator+(const HiResTime& rhs) const;
  HiResTime operator+(unsigned ns) const;
  HiResTime& operator+=(const HiResTime& rhs);
  HiResTime& operator+=(unsigned ns);

  // Never negative: an earlier time minus a later one is the zero time.
  HiResTime operator-(const HiResTime& rhs) const;
  HiResTime& operator-=(const HiResTime& rhs);

  // rhs is an interval below one second and must not exceed this time.
  HiResTime operator-(unsigned ns) const;
  HiResTime& operator-=(unsigned ns);

  // Against an interval of ns nanoseconds: any whole second is larger.
  bool operator==(unsigned ns) const { return seconds == 0 && nanoseconds == ns; }
  bool operator!=(unsigned ns) const { return !(*this == ns); }
  bool operator>(unsigned ns) const { return seconds != 0 || nanoseconds > ns; }
  bool operator>=(unsigned ns) const { return seconds != 0 || nanoseconds >= ns; }
  bool operator<(unsigned ns) const { return seconds == 0 && nanoseconds < ns; }
  bool operator<=(unsigned ns) const { return seconds == 0 && nanoseconds <= ns; }

  // "**NEVER**" or "%u.%09d"; returns buf.
  char* asString(char* buf, int len) const;

  // The time of day from the clock source: this process's clock until the
  // device caller side sets the kernel's when it opens the device.
  static HiResTime now();
  using ClockSource = int (*)(HiResTime* t);
  static void setClockSource(ClockSource source);  // null: this process's clock
  static int processClock(HiResTime* t);           // CLOCK_REALTIME; returns 0

  // Points at realNever: the value that means no deadline.
  static const HiResTime* neverP;

  uint32_t seconds = 0;
  uint32_t nanoseconds = 0;
};
static_assert(sizeof(HiResTime) == 8);

extern const HiResTime realNever;

// A value received in the other byte order: swap both words, then normalise.
void cnvHiResTime(HiResTime* t);
