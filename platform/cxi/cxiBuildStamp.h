#pragma once
// The build stamp that vlexd and vlexkernel share, as a date and a time.
// The stamp is "date time salt"; the time carries the salt, so that two
// builds made in the same second still differ.

#include <cstdio>
#include <cstring>

#include "BuildStamp.h"

inline void cxiSplitBuildStamp(char* date, size_t dateLen, char* time, size_t timeLen) {
  const char* stamp = ORVO_BUILD_STAMP;
  const char* sp = strchr(stamp, ' ');
  int dl = static_cast<int>(sp ? static_cast<size_t>(sp - stamp) : strlen(stamp));
  snprintf(date, dateLen, "%.*s", dl, stamp);
  snprintf(time, timeLen, "%s", sp ? sp + 1 : "");
}
