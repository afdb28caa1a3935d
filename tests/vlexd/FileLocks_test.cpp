// The module's file locks against a real daemon: flkernel, a program of the
// module's build, maps the daemon's segment as the module does and locks
// the root directory of fs1 through the daemon's File table. It is granted
// alone what the node's token and the cached inode permit, asks the daemon
// for the rest (a write mode always), matches generations by their halves
// and gives back exactly what it took. A token mode in the segment out of
// range is refused, never used as an index.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

#include "vlexd/Fs1Node.h"
#include "tests/support/Eventually.h"
#include "vlexd/VlexdNode.h"

namespace {

class FileLocks : public Fs1Node {};

TEST_F(FileLocks, TheModuleLocksUnderTheTokenAndAsksTheDaemonForWhatIsMissing) {
  // A kept test lock holds a use of fs1, so that the file system stays
  // open with its files while the module works on them.
  ASSERT_EQ(adm("test token fs1 1 ro hold").out, "token fs1 1 ro hold: err 0\n");
  StripeGroup* sg = nullptr;
  uint32_t words[2] = {0, 0};
  ASSERT_TRUE(openFs1(&sg, words)) << adm("dump stripe").out;

  pid_t helper = startModuleProgram("flkernel", sg, words);
  EXPECT_EQ(exitCodeWithin(helper, 10 * 60 * 1000), 0) << node.log();
  node.signal(SIGTERM);
  EXPECT_EQ(node.waitDaemon(ProcessStartMs), 0) << node.log();
}

}  // namespace
