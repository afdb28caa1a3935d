// The admission gate of administration programs on a file system, in the
// process: the programs refused while the file system is mounted in
// restricted mode or suspended, and a waiting program let in when the one
// it waits for ends. (Programs held against each other on a running node:
// tests/testcmd/RunPerm_test.cpp.)

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "stripe/SGWorld.h"

namespace {

class SGCmdGate : public sgtest::SGWorld {};

TEST_F(SGCmdGate, RestrictedAndSuspendedFileSystemsLetFewProgramsRun) {
  int32_t restricted = 0, suspended = 0;
  SGCmdState gate(&restricted, &suspended);
  struct {
    int program;
    bool restricted, suspended;  // may run
  } rows[] = {
      {PgmMount, true, true},       {PgmUnmount, true, true},      {PgmDf, true, true},
      {PgmListSnapshots, true, true}, {PgmFileId, true, true},     {PgmFsck, true, false},
      {PgmFsckOnline, true, false}, {PgmRestoreFS, true, false},   {PgmAddDisk, false, false},
      {PgmCreateFS, false, false},  {PgmDelFS, false, false},      {PgmChfs, false, false},
      {PgmSnapshot, false, false},  {PgmFsCtl, false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(SGProgramNames[r.program]);
    for (int mode = 0; mode < 2; mode++) {
      restricted = mode == 0;
      suspended = mode == 1;
      const bool may = mode == 0 ? r.restricted : r.suspended;
      const Errno rc = gate.getPermissionToRun(-1, r.program);
      EXPECT_EQ(rc, may ? E_OK : E_BUSY);
      if (rc == E_OK) gate.relPermissionToRun(-1, r.program);
    }
  }
  restricted = suspended = 0;
  EXPECT_EQ(gate.getPermissionToRun(-1, SGNPrograms), E_INVAL);
  for (int p = 0; p < SGNPrograms; p++) EXPECT_EQ(gate.programCount(p), 0) << p;
}

TEST_F(SGCmdGate, AWaitingProgramRunsOnceTheConflictingOneEnds) {
  int32_t restricted = 0, suspended = 0;
  SGCmdState gate(&restricted, &suspended);
  ASSERT_EQ(gate.getPermissionToRun(-1, PgmAddDisk), E_OK);
  std::atomic<int> got{-1};
  std::thread second([&] { got = gate.getPermissionToRun(-1, PgmDelDisk); });
  // Creating the file system gives way meanwhile.
  EXPECT_EQ(gate.getPermissionToRun(-1, PgmCreateFS), E_BUSY);
  gate.relPermissionToRun(-1, PgmAddDisk);
  second.join();
  EXPECT_EQ(got.load(), E_OK);
  EXPECT_EQ(gate.programCount(PgmDelDisk), 1);
  gate.relPermissionToRun(-1, PgmDelDisk);
}

}  // namespace
