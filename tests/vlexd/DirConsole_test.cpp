// fs1's root directory through a running daemon's "test dir": block 0, as
// the layout tool formats it, read through the buffer cache holds exactly
// "..", naming the root itself (inode 3, generation 1); the name looked up
// as internal callers look names up; the errors of a file that is no
// directory, a block past the directory and a line the command does not
// take.

#include <gtest/gtest.h>

#include <string>

#include "vlexd/Fs1Node.h"

namespace {

class DirConsole : public Fs1Node {};

TEST_F(DirConsole, TheRootsFirstBlockHoldsItsParentAlone) {
  const ProgramRun read = adm("test dir fs1 3 read 0 3");
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.out.rfind("read 0: err 0 level 0 entries 1\n  \"..\" inode 3 gen 1 snap 0\n", 0), 0u) << read.out;
  // The dump: fs1's 8192-byte block of 16-byte units and 2-byte slots.
  EXPECT_NE(read.out.find("  magic D14287B3, size 8192, hashTabType 1\n"), std::string::npos) << read.out;
  EXPECT_NE(read.out.find("  nEntries 1, nHashTabEntries 256, hashTabRef 480 (offset 7680, size 512)\n"),
            std::string::npos)
      << read.out;
  EXPECT_NE(read.out.find("        32 ...    47 [ 16] <   0:     0>:    3/00/1   D [  2] \"..\"\n"),
            std::string::npos)
      << read.out;

  const struct {
    const char* line;
    const char* out;
  } rows[] = {
      {"test dir fs1 3 lookup ..", "lookup ..: err 0 inode 3 gen 1 snap 0\n"},
      {"test dir fs1 3 lookup absent", "lookup absent: err 2\n"},
      {"test dir fs1 4 read 0", "read 0: err 20\n"},
      {"test dir fs1 3 read 1", "read 1: err 238\n"},
      {"test dir fs1 3 read 0 -1 lookup ..", "lookup ..: err 0 inode 3 gen 1 snap 0\n"},
      {"test dir fs1 3 write 0", "usage: test dir sgname inode (read B [LEVEL] | lookup NAME)...\n"},
      {"test dir nofs 3 read 0", "\"nofs\" not found"},
  };
  for (const auto& r : rows) {
    const ProgramRun run = adm(r.line);
    EXPECT_NE(run.out.find(r.out), std::string::npos) << r.line << "\n" << run.out << run.err;
  }
  EXPECT_EQ(node.log().find("Assert"), std::string::npos) << node.log();
}

}  // namespace
