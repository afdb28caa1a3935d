#include "classes/basic/HiResTime.h"


#include <atomic>
#include <cstdio>
#include <ctime>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/LogAssert.h"

const HiResTime realNever(0xFFFFFFFFu, 0u);
const HiResTime* HiResTime::neverP = &realNever;

namespace {
std::atomic<HiResTime::ClockSource> clockSource{HiResTime::processClock};

bool earlier(const HiResTime& a, const HiResTime& b) {
  return a.seconds < b.seconds || (a.seconds == b.seconds && a.nanoseconds < b.nanoseconds);
}
}  // namespace

#ifndef _KERNEL
HiResTime::HiResTime(double s) {
  // Out of range would be undefined in the conversion below; from the last
  // second on, carrying the rounded fraction would wrap to zero.
  if (!(s > 0)) return;
  if (s >= 4294967295.0) {
    *this = realNever;
    return;
  }
  seconds = static_cast<uint32_t>(s);
  nanoseconds = static_cast<uint32_t>((s - seconds + 5e-10) * 1e9);
  // Rounding a fraction just below one reaches a whole second: carry it, or
  // the value prints and compares as a second too little.
  *this = HiResTime(seconds, nanoseconds);
}
#endif

HiResTime HiResTime::operator+(const HiResTime& rhs) const {
  return HiResTime(seconds + rhs.seconds, nanoseconds + rhs.nanoseconds);
}

HiResTime HiResTime::operator+(unsigned ns) const {
  HiResTime t = *this;
  t += ns;
  return t;
}

HiResTime& HiResTime::operator+=(const HiResTime& rhs) {
  *this = *this + rhs;
  return *this;
}

HiResTime& HiResTime::operator+=(unsigned ns) {
  // 64 bits: a count of several seconds would overflow the 32-bit sum.
  uint64_t total = uint64_t(nanoseconds) + ns;
  seconds += static_cast<uint32_t>(total / NS_PER_SEC);
  nanoseconds = static_cast<uint32_t>(total % NS_PER_SEC);
  return *this;
}

HiResTime HiResTime::operator-(const HiResTime& rhs) const {
  HiResTime t = *this;
  t -= rhs;
  return t;
}

HiResTime& HiResTime::operator-=(const HiResTime& rhs) {
  if (earlier(*this, rhs)) {
    seconds = 0;
    nanoseconds = 0;
    return *this;
  }
  seconds -= rhs.seconds;
  if (nanoseconds < rhs.nanoseconds) {
    seconds--;
    nanoseconds += NS_PER_SEC;
  }
  nanoseconds -= rhs.nanoseconds;
  return *this;
}

HiResTime HiResTime::operator-(unsigned ns) const {
  HiResTime t = *this;
  t -= ns;
  return t;
}

HiResTime& HiResTime::operator-=(unsigned rhs) {
  LOGASSERT((*this) >= rhs);
  if (nanoseconds < rhs) {
    seconds--;
    nanoseconds += NS_PER_SEC;
  }
  nanoseconds -= rhs;
  return *this;
}

char* HiResTime::asString(char* buf, int len) const {
  if (len <= 0) return buf;
  if (seconds == neverP->seconds && nanoseconds == neverP->nanoseconds)
    snprintf(buf, len, "**NEVER**");
  else
    snprintf(buf, len, "%u.%09d", seconds, static_cast<int>(nanoseconds));
  return buf;
}

HiResTime HiResTime::now() {
  HiResTime t;
  clockSource.load(std::memory_order_relaxed)(&t);
  return t;
}

int HiResTime::processClock(HiResTime* t) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  *t = HiResTime(static_cast<unsigned>(ts.tv_sec), static_cast<unsigned>(ts.tv_nsec));
  return 0;
}

void HiResTime::setClockSource(ClockSource source) {
  clockSource.store(source != nullptr ? source : processClock);
}

void cnvHiResTime(HiResTime* t) {
  *t = HiResTime(swap32(t->seconds), swap32(t->nanoseconds));
}
