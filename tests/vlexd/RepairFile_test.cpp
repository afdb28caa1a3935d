// A file of fs1 repaired through the console of a running daemon: "test
// repairFile" names the options it repairs with and prints the repair's
// result and whether the file's problem flags stand as they should.

#include <gtest/gtest.h>

#include <string>

#include "tests/vlexd/Fs1Node.h"

namespace {

class RepairFile : public Fs1Node {};

TEST_F(RepairFile, ConsoleRepairsAFileOfFs1) {
  struct Case {
    const char* line;
    std::vector<const char*> shows;
  };
  const Case cases[] = {
      // The options are those of any generation, which the repair drops:
      // nothing is left to repair.
      {"test repairFile fs1 3",
       {"calling QVSRepairFile, whatToFix 0x400\n", "QVSRepairFile returns 0, inodeFlagsOk 1\n"}},
      // A free inode has nothing to repair.
      {"test repairFile fs1 50", {"QVSRepairFile returns 2, inodeFlagsOk 1\n"}},
      {"test repairFile fs1", {"missing stripe group name and/or inode number\n"}},
      {"test repairFile nofs 3", {"stripe group \"nofs\" not found.\n"}},
  };
  for (const Case& c : cases) {
    const ProgramRun r = adm(c.line);
    for (const char* line : c.shows) EXPECT_NE(r.out.find(line), std::string::npos) << c.line << ": " << r.out << r.err;
  }
  EXPECT_EQ(node.log().find("Assert"), std::string::npos) << node.log();
}

}  // namespace
