// The stat cache on a running node: "test steal fs1 N statcache" takes the
// file out of the file cache into a compacted entry; the next lock of the
// file (the next steal's lookup) expands it, and a steal without statcache
// leaves nothing of the file in the table.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "cfgmgr/cmds/CmdRun.h"
#include "vlexd/Fs1Node.h"

namespace {

class StatCacheNode : public Fs1Node {
 protected:
  // A counter of the File table's dump line.
  int fileTable(const std::string& what) {
    const std::string d = adm("dump lock File").out;
    std::smatch m;
    if (!std::regex_search(d, m, std::regex(what + " (\\d+)"))) return -1;
    return std::stoi(m[1].str());
  }
  int compactedInUse() {
    const std::string d = adm("dump lock File").out;
    std::smatch m;
    if (!std::regex_search(d, m, std::regex("compacted entries: (\\d+) in use"))) return -1;
    return std::stoi(m[1].str());
  }
};

TEST_F(StatCacheNode, StealIntoTheStatCacheThenALockExpandsTheEntry) {
  ProgramRun r = adm("test steal fs1 7 statcache");
  EXPECT_EQ(r.out, "StealOpenFile returns 0.\n") << node.log();
  EXPECT_EQ(compactedInUse(), 1);
  EXPECT_EQ(fileTable("compacted: inserts"), 1);
  EXPECT_NE(adm("dump lock File").out.find(":00000007:00000000 compacted"), std::string::npos)
      << adm("dump lock File").out;

  r = adm("test steal fs1 0:7 statcache");
  EXPECT_EQ(r.out, "StealOpenFile returns 0.\n");
  EXPECT_EQ(fileTable("expands"), 1);
  EXPECT_EQ(fileTable("compacted: inserts"), 2);
  EXPECT_EQ(compactedInUse(), 1);

  r = adm("test steal fs1 7");
  EXPECT_EQ(r.out, "StealOpenFile returns 0.\n");
  EXPECT_EQ(fileTable("expands"), 2);
  EXPECT_EQ(compactedInUse(), 0);
}

TEST_F(StatCacheNode, StealNamesItsUsageAndAnUnknownFileSystem) {
  ProgramRun r = adm("test steal fs1");
  EXPECT_EQ(r.out,
            "missing stripe group name and/or inode number\n"
            "  Usage: test steal sgname [snapid:]inodenum [statcache]\n");
  r = adm("test steal fs9 7");
  EXPECT_EQ(r.out, "stripe group \"fs9\" not found.\n");
}

}  // namespace
