#include "stripe/SGCmdState.h"

#include <cstring>

#include "cfgmgr/cmdconn/CmdPrint.h"

namespace {

constexpr int WaitPermissionToRun = 28691;
// Messages of the administration commands.
constexpr int CmdMsgSet = 8;

// Programs that change a file system's disks or its whole layout: one of
// them at a time, the later one waiting for the earlier.
bool structural(int p) {
  switch (p) {
    case PgmChfs: case PgmChdisk: case PgmAddDisk: case PgmDelDisk: case PgmReplaceDisk:
    case PgmRestripe: case PgmFsck: case PgmDefrag: case PgmSnapshot:
    case PgmRestoreFS:
      return true;
    default:
      return false;
  }
}

// Programs that make or destroy the file system, or read it as a whole
// offline: nothing else runs meanwhile.
bool exclusive(int p) { return p == PgmCreateFS || p == PgmDelFS; }

}  // namespace

const char* const SGProgramNames[SGNPrograms] = {
    "mount",        "zvchfs",
    "zvchdisk",     "zvadddisk",
    "zvdeldisk",    "zvrpldisk",
    "zvrestripefs", "zvdelfs",
    "zvfsck",       "zvcrfs",
    "unmount",      "zvfsck -o",
    "zvdf",         "zvcheckquota",
    "zvcheckquota online", "zvquotaon",
    "zvquotaoff",   "zvdefragfs",
    "zvcrsnapshot/zvdelsnapshot", "zvrestorefs",
    "zvlssnapshot", "zvdefquotaon/off",
    "zvdefedquota", "zvpyxrepairfs",
    "zvfileid",     "zvfsctl",
};

SGConflict sgProgramConflict(int program, int running) {
  // Creating or deleting the file system gives way to anything that runs,
  // and everything gives way to them.
  if (exclusive(program) || exclusive(running)) return SGConflict::GiveWay;
  // A mount, and a file-id search, waits out an offline check and a restore.
  if ((program == PgmMount || program == PgmFileId) && (running == PgmFsck || running == PgmRestoreFS))
    return SGConflict::Wait;
  if ((running == PgmMount || running == PgmFileId) && (program == PgmFsck || program == PgmRestoreFS))
    return SGConflict::Wait;
  if (structural(program) && structural(running)) return SGConflict::Wait;
  return SGConflict::None;
}

bool sgProgramRunsRestricted(int program) {
  switch (program) {
    case PgmMount: case PgmFsck: case PgmUnmount: case PgmFsckOnline: case PgmDf:
    case PgmRestoreFS: case PgmListSnapshots: case PgmFileId:
      return true;
    default:
      return false;
  }
}

bool sgProgramRunsSuspended(int program) {
  switch (program) {
    case PgmMount: case PgmUnmount: case PgmDf: case PgmListSnapshots: case PgmFileId:
      return true;
    default:
      return false;
  }
}

int SGCmdState::conflictingM(int program, SGConflict* how) const {
  for (int r = 0; r < SGNPrograms; r++) {
    if (pgmCount[r] <= 0) continue;
    const SGConflict c = sgProgramConflict(program, r);
    if (c == SGConflict::None) continue;
    *how = c;
    return r;
  }
  *how = SGConflict::None;
  return -1;
}

Errno SGCmdState::getPermissionToRun(int cmdFd, int program) {
  if (program < 0 || program >= SGNPrograms) return E_INVAL;
  const char* name = SGProgramNames[program];
  if (__atomic_load_n(restrictedP, __ATOMIC_RELAXED) != 0 && !sgProgramRunsRestricted(program)) {
    eprintf(cmdFd, CmdMsgSet, 109, "Unable to run %s while the file system is mounted in restricted mode.\n",
            name);
    return E_BUSY;
  }
  if (__atomic_load_n(suspendedP, __ATOMIC_RELAXED) != 0 && !sgProgramRunsSuspended(program)) {
    eprintf(cmdFd, CmdMsgSet, 141, "Unable to run %s while the file system is suspended.\n", name);
    return E_BUSY;
  }
  bool waited = false;
  cmdConflictMutex.acquire();
  for (;;) {
    SGConflict how = SGConflict::None;
    const int other = conflictingM(program, &how);
    if (other < 0) break;
    if (how == SGConflict::GiveWay) {
      cmdConflictMutex.release();
      eprintf(cmdFd, CmdMsgSet, 106, "Terminating because conflicting program %s is running.\n",
              SGProgramNames[other]);
      return E_BUSY;
    }
    if (!waited) {
      // Said once, then the program waits for every conflict in turn.
      cmdConflictMutex.release();
      cprintf(cmdFd, CmdMsgSet, 107,
              "Unable to start because conflicting program %s is running.  Waiting until it "
              "completes.\n",
              SGProgramNames[other]);
      cmdConflictMutex.acquire();
      waited = true;
      continue;
    }
    cmdConflictCond.wait(WaitPermissionToRun, "waiting for permission to run");
  }
  pgmCount[program]++;
  cmdConflictMutex.release();
  if (waited)
    cprintf(cmdFd, CmdMsgSet, 108, "%s is finished waiting.  Starting execution now.\n", name);
  return E_OK;
}

Errno SGCmdState::relPermissionToRun(int, int program) {
  if (program < 0 || program >= SGNPrograms) return E_OK;
  ThMutexHolder h(&cmdConflictMutex);
  if (pgmCount[program] > 0) pgmCount[program]--;
  if (pgmCount[program] == 0) cmdConflictCond.broadcast(E_OK);
  return E_OK;
}

void SGCmdState::resetProgramCounts() { memset(pgmCount, 0, sizeof pgmCount); }
