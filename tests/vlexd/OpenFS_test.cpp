// Opening fs1 for each purpose through the console of a running daemon,
// one fresh node a purpose: what each open makes (the registration, the
// log, the allocation manager, the maps, the ACL file) against the table
// of purposes, and what a purpose that needs a log it cannot have prints.

#include <gtest/gtest.h>

#include <string>

#include "tests/vlexd/Fs1Node.h"

namespace {

struct Row {
  int what;
  const char* name;
  int err;
  // registered log allocMgr maps acl, then what is open after it: log,
  // inode file, inode map.
  const char* made;
  const char* open;
};

// A node that registers learns its manager, which is itself; fsck's own
// opens never register, so the check's log waits for a node that already
// manages the file system (the command path makes it so).
const Row Rows[] = {
    {0, "OpenForRecovery", 0, "registered 1 log 1 allocMgr 1 maps 1 acl 0", "log 1 inode file 1 inode map 1"},
    {1, "OpenForROMount", 0, "registered 1 log 1 allocMgr 1 maps 1 acl 1", "log 1 inode file 1 inode map 1"},
    {2, "OpenForRWMount", 0, "registered 1 log 1 allocMgr 1 maps 1 acl 1", "log 1 inode file 1 inode map 1"},
    {3, "OpenForRestrictedMount", 0, "registered 1 log 0 allocMgr 0 maps 0 acl 1", "log 0 inode file 1 inode map 0"},
    {4, "OpenForMgmnt", 0, "registered 1 log 1 allocMgr 1 maps 1 acl 1", "log 1 inode file 1 inode map 1"},
    {5, "OpenNoLog", 0, "registered 1 log 0 allocMgr 0 maps 1 acl 1", "log 0 inode file 1 inode map 1"},
    {6, "OpenNoLogForOffLineFSCK", 0, "registered 0 log 0 allocMgr 0 maps 1 acl 0", "log 0 inode file 1 inode map 1"},
    {7, "OpenForOffLineFSCK", 224, "registered 0 log 0 allocMgr 0 maps 0 acl 0", "log 0 inode file 0 inode map 0"},
    {8, "OpenForRestoreFS", 0, "registered 1 log 1 allocMgr 1 maps 1 acl 1", "log 1 inode file 1 inode map 1"},
    {9, "OpenForOffLineFSCKHelper", 0, "registered 1 log 0 allocMgr 0 maps 1 acl 0", "log 0 inode file 1 inode map 1"},
    {10, "OpenForDebug", 0, "registered 1 log 0 allocMgr 0 maps 0 acl 0", "log 0 inode file 1 inode map 0"},
};

class OpenFS : public Fs1Node, public testing::WithParamInterface<Row> {};

TEST_P(OpenFS, EachPurposeMakesWhatItsRowSays) {
  const Row& row = GetParam();
  const ProgramRun r = adm("test openfs fs1 for " + std::to_string(row.what));
  const std::string head = std::string("openfs fs1 for ") + row.name + ": err " + std::to_string(row.err) + "\n";
  EXPECT_NE(r.out.find(head), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find(std::string("  ") + row.made + " quota 0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(std::string("  open: ") + row.open + "\n"), std::string::npos) << r.out;
  const std::string log = node.log();
  if (row.err == 224) {
    EXPECT_NE(log.find("No log available.\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to open :fs1.\n"), std::string::npos) << log;
  } else {
    EXPECT_EQ(log.find("Failed to open"), std::string::npos) << log;
  }
  EXPECT_EQ(log.find("Assert"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(EveryPurpose, OpenFS, testing::ValuesIn(Rows),
                         [](const testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

class OpenFSConsole : public Fs1Node {};

TEST_F(OpenFSConsole, APurposeOutsideTheTableIsRefused) {
  for (const char* line : {"test openfs fs1 for 11", "test openfs fs1 for -1", "test openfs fs1 for"}) {
    const ProgramRun r = adm(line);
    EXPECT_NE(r.out.find("usage: openfs sgname for N (N 0 to 10)\n"), std::string::npos) << line << ": " << r.out;
  }
}

}  // namespace
