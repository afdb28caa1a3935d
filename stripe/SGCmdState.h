#pragma once
// The administration programs that run against a file system: how many of
// each of the 26 run now (SGProgramNames names them), and the wait of a
// program for one it conflicts with.
//
// Lock: cmdConflictMutex guards the counts; cmdConflictCond is signalled
// when a program ends.

#include <cstdint>

#include "stripe/SGLocks.h"
#include "tasking/sync/ThCond.h"
#include "tasking/sync/ThMutex.h"

constexpr int SGNPrograms = 26;

// The names of the administration programs, by their pgmCount index.
extern const char* const SGProgramNames[SGNPrograms];

class SGCmdState {
 public:
  SGCmdState()
      : cmdConflictMutex(MutexNameCmdConflict),
        cmdConflictCond(&cmdConflictMutex, CondvarNameCmdConflict) {}
  SGCmdState(const SGCmdState&) = delete;
  SGCmdState& operator=(const SGCmdState&) = delete;

  SGCmdConflictMutex cmdConflictMutex;
  ThCond cmdConflictCond;
  int32_t pgmCount[SGNPrograms] = {};
};
