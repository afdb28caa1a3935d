#pragma once
// The administration programs that run against a file system: how many of
// each of the 26 run now (SGProgramNames names them), and the gate a
// program passes before it runs: it waits for, or gives way to, a running
// program it conflicts with, and most programs are refused while the file
// system is mounted in restricted mode or suspended.
//
// Lock: cmdConflictMutex guards the counts; cmdConflictCond is signalled
// when a program ends. Messages are printed with the mutex released.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "stripe/SGLocks.h"
#include "tasking/sync/ThCond.h"
#include "tasking/sync/ThMutex.h"

constexpr int SGNPrograms = 26;

// The names of the administration programs, by their pgmCount index.
extern const char* const SGProgramNames[SGNPrograms];

// The program numbers the daemon's commands pass.
enum SGProgram : int {
  PgmMount = 0,
  PgmChfs = 1,
  PgmChdisk = 2,
  PgmAddDisk = 3,
  PgmDelDisk = 4,
  PgmReplaceDisk = 5,
  PgmRestripe = 6,
  PgmDelFS = 7,
  PgmFsck = 8,
  PgmCreateFS = 9,
  PgmUnmount = 10,
  PgmFsckOnline = 11,
  PgmDf = 12,
  PgmDefrag = 17,
  PgmSnapshot = 18,
  PgmRestoreFS = 19,
  PgmListSnapshots = 20,
  PgmFileId = 24,
  PgmFsCtl = 25,
};

// What the gate does with a program against one running: let it run, make
// it wait, or make it give way (16).
enum class SGConflict : uint8_t { None, Wait, GiveWay };
// The gate's table: program, then the program that runs.
SGConflict sgProgramConflict(int program, int running);
// Whether the program may run while the file system is mounted in
// restricted mode, or is suspended.
bool sgProgramRunsRestricted(int program);
bool sgProgramRunsSuspended(int program);

class SGCmdState {
 public:
  // restricted and suspended: the file system's flags the gate reads.
  SGCmdState(const int32_t* restricted, const int32_t* suspended)
      : cmdConflictMutex(MutexNameCmdConflict),
        cmdConflictCond(&cmdConflictMutex, CondvarNameCmdConflict),
        restrictedP(restricted),
        suspendedP(suspended) {}
  SGCmdState(const SGCmdState&) = delete;
  SGCmdState& operator=(const SGCmdState&) = delete;

  // The gate, program 0 to 25 (22 for another): 0 and the program counts
  // as running until relPermissionToRun; 16 when it must give way or is
  // refused (its message printed to cmdFd).
  Errno getPermissionToRun(int cmdFd, int program);
  // Ends the program's run; 0.
  Errno relPermissionToRun(int cmdFd, int program);
  // How many of the program run now (0 outside the table). Read without
  // the mutex: exact once the programs' threads are done; the dump takes a
  // stale figure.
  __attribute__((no_sanitize("thread"))) int32_t programCount(int program) const {
    return program >= 0 && program < SGNPrograms ? pgmCount[program] : 0;
  }
  // Every count back to 0, when the file system's state is forgotten and
  // no program runs against it.
  void resetProgramCounts();

 private:
  SGCmdConflictMutex cmdConflictMutex;
  ThCond cmdConflictCond;
  int32_t pgmCount[SGNPrograms] = {};

  // The first running program that program conflicts with, and how; -1
  // for none. Caller holds cmdConflictMutex.
  int conflictingM(int program, SGConflict* how) const;

  const int32_t* restrictedP;
  const int32_t* suspendedP;
};
