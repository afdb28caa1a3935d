/*
 * Checks that setSysRoot prefixes the program's own paths but leaves the shell's alone, and clears
 * the shared root again for later tests.
 */
#include "classes/basic/SysPaths.h"

#include <gtest/gtest.h>

TEST(SysPaths, RealPathsAndMovedRoot) {
  setSysRoot("");
  EXPECT_EQ(sysPaths().etcDir, "/var/vlex/etc");
  EXPECT_EQ(sysPaths().device, "/dev/qk0");
  EXPECT_EQ(sysPaths().bin("qecommon"), "/usr/lvq/vlex/bin/qecommon");
  setSysRoot("/tmp/x");
  EXPECT_EQ(sysPaths().gen("BallotNum"), "/tmp/x/var/vlex/gen/BallotNum");
  EXPECT_EQ(sysPaths().mountHelperPid, "/tmp/x/tmp/vlexmnthelp.pid");
  EXPECT_EQ(sysPaths().shell, "/bin/ksh");
  setSysRoot("");
}
