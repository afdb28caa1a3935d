#include "classes/basic/TickTime.h"

#include <sys/times.h>
#include <unistd.h>

#include "classes/basic/LogAssert.h"


RankedMutex<RankTickTime> TickTime::classMutex;
uint32_t TickTime::lastClockTicks;
uint32_t TickTime::nClockTickWraps;
unsigned TickTime::ticksPerSecond;
uint32_t (*TickTime::tickSourceP)() = cxiGetTicks;

uint32_t cxiGetTicks() {
  return static_cast<uint32_t>(times(nullptr));
}

void TickTime::classInit() {
  classMutex.init(MutexNameTickTimeClass);
  nClockTickWraps = 0;
  lastClockTicks = tickSourceP();
  ticksPerSecond = static_cast<unsigned>(sysconf(_SC_CLK_TCK));
}

TickTime TickTime::now() {
  ThMutexHolder hold(&classMutex);
  uint32_t t = tickSourceP();
  if (t < lastClockTicks) {
    // A counter that steps back from far below its top did not wrap: the
    // clock is broken, and every elapsed time would be wrong.
    LOGASSERT_DATA(lastClockTicks >= 0xF0000000, "ticks %u lastClockTicks %u", t,
                   lastClockTicks);
    nClockTickWraps++;
  }
  lastClockTicks = t;
  return TickTime(t, nClockTickWraps);
}
