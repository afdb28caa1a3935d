#pragma once
// The child-process table that programs run by the daemon's code are
// reaped through, set up once per test process.

#include "tasking/ipc/SigChildNotify.h"
#include "tasking/sync/ThMutex.h"

// The table's mutex stays off the tests' mutex lists, which go with each
// test's pool: it outlives them to the process's end.
inline void childTableInitOnce() {
  static const bool done = [] {
    SharedSegmentValid = 0;
    SCN.classInit();
    SharedSegmentValid = 1;
    return true;
  }();
  (void)done;
}
