#include "classes/basic/ProcessExit.h"

#include <unistd.h>

#include <cstdio>

#include "classes/basic/Trace.h"

void daemonExit(int code) {
  fflush(stdout);
  fflush(stderr);
  trc_fsync();
  _exit(code);
}
