#pragma once
// A cheap monotonic clock: operating-system clock ticks, extended to 64 bits
// by counting the wraps of the 32-bit tick counter since the process started.

#include <compare>
#include <cstdint>

#include "tasking/sync/LockRanks.h"

class TickTime {
 public:
  constexpr TickTime() = default;
  constexpr TickTime(uint32_t ticks, uint32_t wraps) : value((uint64_t(wraps) << 32) | ticks) {}

  uint32_t ticks() const { return static_cast<uint32_t>(value); }
  uint32_t wraps() const { return static_cast<uint32_t>(value >> 32); }
  auto operator<=>(const TickTime&) const = default;

  // Once at start-up, before any thread reads the clock.
  static void classInit();
  static TickTime now();

  // The tick counter behind now(); tests replace it to drive the wrap.
  static uint32_t (*tickSourceP)();

  static RankedMutex<RankTickTime> classMutex;
  static uint32_t lastClockTicks;
  static uint32_t nClockTickWraps;
  static unsigned ticksPerSecond;

  // Low word the tick counter, high word the wrap count.
  uint64_t value = 0;
};
static_assert(sizeof(TickTime) == 8);

// The operating system's clock-tick counter since boot.
uint32_t cxiGetTicks();
