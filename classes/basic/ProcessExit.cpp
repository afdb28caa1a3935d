#include "classes/basic/ProcessExit.h"

#include <unistd.h>

#include <cstdio>

#include "classes/basic/Trace.h"

namespace {

// A thread parked by the cleanup may hold the stream's lock (inside a print
// that does not defer its park): its buffer is then left unwritten rather
// than the exit waiting for a lock nobody gives back.
void flushUnlessHeld(FILE* f) {
  for (int i = 0; i < 1000; i++) {
    if (ftrylockfile(f) == 0) {
      fflush_unlocked(f);
      funlockfile(f);
      return;
    }
    usleep(1000);
  }
}

}  // namespace

void daemonExit(int code) {
  flushUnlessHeld(stdout);
  flushUnlessHeld(stderr);
  trc_fsync();
  _exit(code);
}
