#include "tasking/linux/kxCalls.h"

#include <ctime>

#include "classes/basic/HiResTime.h"

int kxGetTimeOfDay(HiResTime* t) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  *t = HiResTime(static_cast<unsigned>(ts.tv_sec), static_cast<unsigned>(ts.tv_nsec));
  return 0;
}
