// fs1's inode allocation map on a running daemon, driven through "test
// ialloc" over a scratch map file (reserved record 7 of fs1's inode file)
// in fs1's own map geometry: formatted, allocated from under the segments'
// tokens, finished, marked and freed with their log records, written back,
// and after a crash that left every segment unwritten, replayed from the
// log as a failed node's.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/IAllocOutput.h"
#include "vlexd/Fs1Node.h"

namespace {

class InodeAllocMap : public Fs1Node {
 protected:
  std::string ialloc(const std::string& ops) { return adm("test ialloc fs1 7 " + ops).out; }
  static std::vector<int> allocated(const std::string& out) { return iallocout::allocated(out); }
  static int number(const std::string& out, const std::string& key) { return iallocout::number(out, key); }
};

TEST_F(InodeAllocMap, AllocatesFinishesMarksAndFreesUnderTheLog) {
  const std::string made = ialloc("create format 16 count");
  ASSERT_NE(made.find("format: err 0"), std::string::npos) << made;
  const int free0 = number(made, "free");
  ASSERT_GT(free0, 0) << made;

  const std::string run = ialloc("log alloc 3 count dump 0");
  ASSERT_NE(run.find("alloc: err 0"), std::string::npos) << run;
  const std::vector<int> got = allocated(run);
  ASSERT_EQ(got.size(), 3u) << run;
  EXPECT_EQ(std::set<int>(got.begin(), got.end()).size(), 3u);
  for (int i : got) EXPECT_GE(i, 16) << "a reserved inode was handed out";
  EXPECT_EQ(number(run, "free"), free0 - 3);
  EXPECT_NE(run.find("Inode allocation dump for stripe group"), std::string::npos) << run;

  const std::string a = std::to_string(got[0]), b = std::to_string(got[1]), c = std::to_string(got[2]);
  // The allocations were written back at the end of the last command.
  const std::string next = ialloc("log query " + a + " transit " + a + " finish " + a + " query " +
                                  a + " mark " + b + " free " + c + " query " + c + " next count");
  EXPECT_NE(next.find("query " + a + " BeingCreated"), std::string::npos) << next;
  EXPECT_NE(next.find("query " + a + " InodeUsed"), std::string::npos) << next;
  EXPECT_NE(next.find("query " + c + " InodeFree"), std::string::npos) << next;
  EXPECT_NE(next.find("next " + b + " ToBeDeleted"), std::string::npos) << next;
  EXPECT_EQ(number(next, "free"), free0 - 2);

  // Freeing a free inode is refused and logs nothing.
  const std::string again = ialloc("log free " + c);
  EXPECT_NE(again.find("free: err 16"), std::string::npos) << again;
  // Without the log nothing changes.
  const std::string noLog = ialloc("free " + a + " query " + a);
  EXPECT_NE(noLog.find("free: err 224"), std::string::npos) << noLog;
  // An inode beyond the map's rows.
  const std::string outside = ialloc("query 2000000000");
  EXPECT_NE(outside.find("query: err 22"), std::string::npos) << outside;
  // A number an int cannot hold names no inode: 2^32 + 16 is not inode 16.
  for (const char* far : {"4294967312", "-4294967280", "99999999999999999999", "-1"}) {
    const std::string big = ialloc(std::string("query ") + far);
    EXPECT_NE(big.find("query: err 22"), std::string::npos) << big;
    EXPECT_EQ(big.find("query 16 "), std::string::npos) << big;
  }
}

TEST_F(InodeAllocMap, ReplayAfterACrashGivesWhatTheForcedRecordsSay) {
  ASSERT_NE(ialloc("create format 16").find("format: err 0"), std::string::npos);
  const std::string run = ialloc("log alloc 4 count");
  const std::vector<int> got = allocated(run);
  ASSERT_EQ(got.size(), 4u) << run;
  const int freeAfter = number(run, "free");
  const std::string a = std::to_string(got[0]), b = std::to_string(got[1]),
                    c = std::to_string(got[2]), d = std::to_string(got[3]);
  // Every change of this command reaches the log only: the segments are
  // dropped unwritten.
  const std::string crash = ialloc("log finish " + a + " finishlog " + d + " mark " + b + " free " +
                                   c + " alloc 2 force crash");
  ASSERT_NE(crash.find("crash: err 0"), std::string::npos) << crash;
  const std::vector<int> more = allocated(crash);
  ASSERT_EQ(more.size(), 2u) << crash;
  std::string q;
  for (const std::string& i : {a, b, c, d, std::to_string(more[0]), std::to_string(more[1])})
    q += " query " + i;
  const std::string back = ialloc("replay" + q + " count check next");
  ASSERT_NE(back.find("replay: err 0"), std::string::npos) << back;
  // A finish without a record of its own leaves the inode being created,
  // for the deferred deletion to find; a logged finish is replayed.
  EXPECT_NE(back.find("query " + a + " BeingCreated"), std::string::npos) << back;
  EXPECT_NE(back.find("query " + d + " InodeUsed"), std::string::npos) << back;
  EXPECT_NE(back.find("query " + b + " ToBeDeleted"), std::string::npos) << back;
  // A freed inode may be taken again by the two allocations after it.
  const bool cTaken = std::to_string(more[0]) == c || std::to_string(more[1]) == c;
  EXPECT_NE(back.find("query " + c + (cTaken ? " BeingCreated" : " InodeFree")), std::string::npos) << back;
  for (int m : more)
    EXPECT_NE(back.find("query " + std::to_string(m) + " BeingCreated"), std::string::npos) << back;
  EXPECT_EQ(number(back, "free"), freeAfter + 1 - 2);
  EXPECT_NE(back.find("next " + a + " BeingCreated"), std::string::npos) << back;
  EXPECT_NE(back.find("next " + b + " ToBeDeleted"), std::string::npos) << back;
  EXPECT_NE(back.find("bad 0"), std::string::npos) << back;
}

}  // namespace

namespace {

// A run of allocations, logged finishes, marks and frees cut after each of
// its writes to log and segments, torn in the middle of each, and replayed
// as a failed node's log.
TEST_F(InodeAllocMap, CutAfterEveryWriteReplaysToAStateOfTheRun) {
  ASSERT_NE(ialloc("create format 16").find("format: err 0"), std::string::npos);
  const std::string out = ialloc("cuts");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("cuts: writes (\\d+) cuts (\\d+) torn (\\d+) faults (\\d+)")))
      << out;
  EXPECT_GT(std::stoi(m[1].str()), 2) << out;
  EXPECT_EQ(m[4].str(), "0") << out;
  // The disks are left as the whole run left them.
  const std::string after = ialloc("count check");
  EXPECT_NE(after.find("bad 0"), std::string::npos) << after;
}

}  // namespace

namespace {

// Marking a free inode to be deleted means the map and the inode file
// disagree: the file system is panicked.
TEST_F(InodeAllocMap, MarkingAFreeInodePanicsTheFileSystem) {
  ASSERT_NE(ialloc("create format 16").find("format: err 0"), std::string::npos);
  const std::string out = ialloc("log query 100 mark 100");
  EXPECT_NE(out.find("query 100 InodeFree"), std::string::npos) << out;
  EXPECT_NE(out.find("mark: err 16"), std::string::npos) << out;
  EXPECT_TRUE(node.waitForLog("fs1 unmounted by the system with return code 16", ReadyMs)) << node.log();
}

}  // namespace

namespace {

// The inode file and the map grown on the scratch map's own descriptor,
// with blocks from the scratch extents: 64 inodes per segment in every
// region, one row, 640 inodes of which the first 16 are used. Each command
// makes the files it grows.
class InodeExpansion : public InodeAllocMap {
 protected:
  static constexpr const char* Small = "segment 64 rows 1 inodes 640 ";
  struct Geometry {
    int inodes = -1, surplus = -1, rows = -1, max = -1, regions = -1, unit = -1, blocks = -1;
  };
  static Geometry geometry(const std::string& out, int which) {
    Geometry g;
    const std::regex re(
        "geometry inodes (\\d+) surplus (-?\\d+) rows (\\d+) active \\d+ max (\\d+) regions (\\d+) unit "
        "(\\d+) blocks (-?\\d+)");
    int n = 0;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it, n++)
      if (n == which) {
        const std::smatch& m = *it;
        g = {std::stoi(m[1].str()), std::stoi(m[2].str()), std::stoi(m[3].str()), std::stoi(m[4].str()),
             std::stoi(m[5].str()), std::stoi(m[6].str()), std::stoi(m[7].str())};
      }
    return g;
  }
  static int frees(const std::string& out, int which) {
    const std::regex re("\nfree (\\d+)");
    int n = 0;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it, n++)
      if (n == which) return std::stoi((*it)[1].str());
    return -1;
  }
};

TEST_F(InodeExpansion, ForcedGrowthAddsFreeInodesAndRows) {
  const struct {
    const char* name;
    int target;
  } rows[] = {{"no target: the least growth, within the row", -1},
              {"a target beyond the row: a row added", 9000}};
  for (const auto& r : rows) {
    const std::string out = ialloc(std::string(Small) + "max 100000 create inodefile format 16 geometry count expand " +
                                   std::to_string(r.target) + " geometry count check query 640");
    ASSERT_NE(out.find("expand: err 0"), std::string::npos) << r.name << "\n" << out;
    const Geometry before = geometry(out, 0), after = geometry(out, 1);
    ASSERT_GT(before.regions, 0) << out;
    const int n = after.inodes - before.inodes;
    const int perRow = before.regions * 64;
    // A quarter of the inodes is less than 32 per region or the target:
    // the larger of those, rounded up to the unit.
    const int least = std::max(32 * before.regions, r.target - 640 + 1);
    EXPECT_EQ(n, (least + before.unit - 1) / before.unit * before.unit) << r.name;
    EXPECT_GT(after.inodes, r.target) << r.name;
    EXPECT_EQ(after.rows, (after.inodes + perRow - 1) / perRow) << r.name;
    EXPECT_EQ(after.surplus, after.rows * perRow - after.inodes) << r.name;
    // The inode file holds every inode; the new ones are free in the map.
    EXPECT_GT(after.blocks, before.blocks) << r.name;
    EXPECT_EQ(frees(out, 1), frees(out, 0) + n) << r.name << "\n" << out;
    EXPECT_NE(out.find("query 640 InodeFree"), std::string::npos) << out;
    EXPECT_NE(out.find("check segments " + std::to_string(after.rows * before.regions) + " "), std::string::npos)
        << out;
    EXPECT_NE(out.find("bad 0"), std::string::npos) << out;
  }
}

TEST_F(InodeExpansion, WhenTheFileSystemCannotOrNeedNotGrow) {
  const struct {
    const char* name;
    const char* ops;
    const char* result;
    bool grows;
  } rows[] = {
      {"at its maximum", "max 640 create inodefile format 16 expand -1", "expand: err 1", false},
      {"a forced target at the maximum", "max 100000 create inodefile format 16 expand 100000", "expand: err 1",
       false},
      {"unforced, a quarter free", "max 100000 create inodefile format 16 grow", "grow: err 0", false},
      {"unforced, too few free", "max 100000 create inodefile format 600 grow", "grow: err 0", true},
  };
  for (const auto& r : rows) {
    const std::string out = ialloc(std::string(Small) + r.ops + " geometry");
    EXPECT_NE(out.find(r.result), std::string::npos) << r.name << "\n" << out;
    EXPECT_EQ(geometry(out, 0).inodes > 640, r.grows) << r.name << "\n" << out;
  }
}

// A descriptor the map cannot be built over is refused when the map opens.
TEST_F(InodeExpansion, MoreInodesThanTheRowsHoldIsRefusedAtTheOpen) {
  const std::string out = ialloc(std::string(Small) + "inodes 9000 count");
  EXPECT_NE(out.find("count: err 214"), std::string::npos) << out;
}

}  // namespace
