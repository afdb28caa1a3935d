// fs1's root directory through a running daemon's "test dir": block 0, as
// the layout tool formats it, read through the buffer cache holds exactly
// "..", naming the root itself (inode 3, generation 1); the name looked up
// as internal callers look names up; room found for a new name, none for
// one that exists; the errors of a file that is no directory, a block past
// the directory and a line the command does not take.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/vlexd/Fs1Node.h"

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
      // Room in the root's block for a new name, none for one it holds;
      // nothing is inserted, so the block still holds ".." alone.
      {"test dir fs1 3 room newname", "room newname: err 0 block 0 start "},
      {"test dir fs1 3 room ..", "room ..: err 17\n"},
      {"test dir fs1 3 room newname read 0", "read 0: err 0 level 0 entries 1\n"},
      // A block of level 0 has no sibling: nothing merges.
      {"test dir fs1 3 compact 0 read 0", "compact 0: err 0\nread 0: err 0 level 0 entries 1\n"},
      {"test dir fs1 3 compact 1", "compact 1: err 238\n"},
      {"test dir fs1 3 write 0", "usage: test dir sgname inode (read B [LEVEL] | lookup NAME | room NAME | compact B | "
                                 "log G | insert NAME I | delete NAME | parent I)...\n"},
      {"test dir nofs 3 read 0", "\"nofs\" not found"},
  };
  for (const auto& r : rows) {
    const ProgramRun run = adm(r.line);
    EXPECT_NE(run.out.find(r.out), std::string::npos) << r.line << "\n" << run.out << run.err;
  }
  EXPECT_EQ(node.log().find("Assert"), std::string::npos) << node.log();
}

// Entries of fs1's root changed as a namespace operation changes them,
// each a logged transaction on its block through the log the command
// installs (refused while the file system has none): a name entered and found, refused
// a second time, removed (the block then holds ".." alone) and not found
// again; ".." named anew and back.
TEST_F(DirConsole, EntriesChangeThroughLoggedTransactions) {
  const struct {
    const char* line;
    std::vector<const char*> out;
  } rows[] = {
      {"test dir fs1 3 insert alpha 40", {"insert alpha: err 224\n"}},
      {"test dir fs1 3 log 0 insert alpha 40 lookup alpha read 0",
       {"insert alpha: err 0 block 0 start ", "lookup alpha: err 0 inode 40 gen 1 snap 0\n",
        "read 0: err 0 level 0 entries 2\n", "  \"alpha\" inode 40 gen 1 snap 0\n"}},
      {"test dir fs1 3 log 0 insert alpha 41", {"insert alpha: err 17\n"}},
      {"test dir fs1 3 insert bad", {"usage: test dir sgname inode"}},
      {"test dir fs1 3 log 0 delete alpha lookup alpha read 0",
       {"delete alpha: err 0 block 0 empty 1\n", "lookup alpha: err 2\n", "read 0: err 0 level 0 entries 1\n"}},
      {"test dir fs1 3 log 0 delete alpha", {"delete alpha: err 2\n"}},
      {"test dir fs1 3 log 0 parent 5 lookup ..", {"parent 5: err 0\n", "lookup ..: err 0 inode 5 gen 1 snap 0\n"}},
      {"test dir fs1 3 log 0 parent 3 lookup ..", {"parent 3: err 0\n", "lookup ..: err 0 inode 3 gen 1 snap 0\n"}},
  };
  for (const auto& r : rows) {
    const ProgramRun run = adm(r.line);
    for (const char* want : r.out)
      EXPECT_NE(run.out.find(want), std::string::npos) << r.line << "\n" << run.out << run.err;
  }
  EXPECT_EQ(node.log().find("Assert"), std::string::npos) << node.log();
}

// A changed block is on disk once the command's use of fs1, the last one,
// ends: two names entered by two commands, each with its own log of the
// file system, the second in the block the first left cached; the node is
// then killed, and a new daemon reads the block from the disk without
// replaying the log and finds both.
TEST_F(DirConsole, ChangedBlocksAreOnDiskWhenTheLastUseEnds) {
  for (const char* line : {"test dir fs1 3 log 0 insert alpha 40", "test dir fs1 3 log 0 insert beta 41"}) {
    const ProgramRun run = adm(line);
    EXPECT_NE(run.out.find(": err 0 block 0 start "), std::string::npos) << line << "\n" << run.out << run.err;
  }
  EXPECT_EQ(node.log().find("Assert"), std::string::npos) << node.log();
  node.killDaemon();
  node.startDaemon();
  ASSERT_TRUE(node.waitForLog("vlexd ready\n", ReadyMs)) << node.log();
  const ProgramRun read = adm("test dir fs1 3 read 0");
  for (const char* want : {"read 0: err 0 level 0 entries 3\n", "  \"alpha\" inode 40 gen 1 snap 0\n",
                           "  \"beta\" inode 41 gen 1 snap 0\n"})
    EXPECT_NE(read.out.find(want), std::string::npos) << want << "\n" << read.out << read.err;
}

// The root's first block as a format appends it to the root directory's
// file: a scratch system file of fs1's directory block size gets it, and its
// block read back holds ".." alone, naming the root.
TEST_F(DirConsole, TheRootsFirstBlockAppendedToASystemFile) {
  const ProgramRun run = adm("test llfile fs1 7 create 1 rootdir");
  EXPECT_NE(run.out.find("create 1: err 0"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("rootdir: err 0 check 0 entries 1 \"..\" inode 3 gen 1"), std::string::npos) << run.out;
}

// fs1's descriptor names a directory unit of 4 bytes, too small for a free
// entry: the open refuses the file system with 214 before it reads a file.
class DirUnitRefused : public Fs1Node {
  std::string layoutFlags() const override { return "-a 2"; }
};

TEST_F(DirUnitRefused, TheMountRefusesALayoutThatServesNoBlock) {
  const ProgramRun open = adm("test openfs fs1");
  EXPECT_NE(open.out.find("openfs fs1: err 214"), std::string::npos) << open.out << open.err;
  // The reason, on the console the open printed to.
  EXPECT_NE(node.log().find("Inconsistency in file system metadata."), std::string::npos) << node.log();
  EXPECT_NE(adm("test dir fs1 3 read 0").out.find("dir fs1: err 214"), std::string::npos);
  EXPECT_EQ(node.log().find("Assert"), std::string::npos) << node.log();
}

}  // namespace
