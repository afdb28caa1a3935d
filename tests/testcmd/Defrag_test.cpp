// A file of fs1 defragmented and its attribute record shown through the
// console of a running daemon: the result of each, and the errors of a
// free inode, a disk the file system lacks and a line the commands do not
// take.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/vlexd/Fs1Node.h"

namespace {

class Defrag : public Fs1Node {};

TEST_F(Defrag, ConsoleDefragmentsAndExportsAFileOfFs1) {
  struct Case {
    const char* line;
    std::vector<const char*> shows;
  };
  const Case cases[] = {
      // The root directory, of one block.
      {"test defrag fs1 3 0,1,2", {"defragFile returns 0\n"}},
      {"test defrag fs1 3 0 ind", {"defragFile returns 0\n"}},
      {"test defrag fs1 50 0", {"defragFile returns 2\n"}},
      {"test defrag fs1 3 9", {"defrag fs1: no such disk in \"9\"\n", "defragFile returns 22\n"}},
      {"test defrag fs1 3 0 all", {"usage: test defrag sgname inode disk[,disk...] [ind]\n"}},
      {"test defrag fs1 3", {"usage: test defrag sgname inode disk[,disk...] [ind]\n"}},
      {"test defrag nofs 3 0", {"stripe group \"nofs\" not found"}},
      // fs1's root: a directory of two metadata and two data replicas.
      {"test iattr fs1 3",
       {"version 1\nlength 104\nmode 040755\n", "inode 3\ngeneration 0x1\nnlink 2\nflags 0x0600\n",
        "rdev 0x0\nacl 0\nmodsnapid 0\n", "iattr fs1 3: err 0\n"}},
      {"test iattr fs1 50", {"iattr fs1 50: err 2\n"}},
      {"test iattr fs1", {"usage: test iattr sgname inode\n"}},
  };
  for (const Case& c : cases) {
    const ProgramRun r = adm(c.line);
    for (const char* line : c.shows)
      EXPECT_NE(r.out.find(line), std::string::npos) << c.line << ": " << r.out << r.err;
  }
  EXPECT_EQ(node.log().find("Assert"), std::string::npos) << node.log();
}

}  // namespace
