// fs1's block allocation map object on a running daemon, driven through
// "test allocmap" over a scratch map file (reserved record 8 of fs1's inode
// file) in fs1's own map geometry: its disks' subblocks and segments at
// mount and after a reinitialisation, the alloc flag's modes, the clean
// test with a free queued, the manager's free-space information and the
// growth of the map file.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/testcmd/AllocMapConsole.h"

namespace {

class BlockAllocMap : public AllocMapConsole {};

TEST_F(BlockAllocMap, DisksSegmentsAndBeingAddedAtMountAndAfterReinit) {
  const std::string made = allocmap("create open");
  ASSERT_TRUE(has(made, "open: err 0")) << made;
  const int segs = number(made, "segments");
  ASSERT_GE(segs, 1) << made;
  EXPECT_GT(number(made, "disk 0 subblocks"), 0) << made;

  // Disk 1 without an allocation segment, or NotInUse, BeingFormatted or
  // ReferencesBeingRemoved, has no subblocks.
  for (const char* status : {"2 -1", "1 0", "4 0", "9 0"}) {
    const std::string out = allocmap(std::string("disk 1 ") + status + " open");
    ASSERT_TRUE(has(out, "open: err 0")) << out;
    EXPECT_EQ(number(out, "disk 1 subblocks"), 0) << status << "\n" << out;
    EXPECT_GT(number(out, "disk 0 subblocks"), 0) << out;
  }

  // A disk being added with a segment beyond the others counts only after
  // the map is reinitialised.
  const std::string added = allocmap("disk 1 5 " + std::to_string(segs) + " open reinit");
  ASSERT_TRUE(has(added, "open: err 0")) << added;
  EXPECT_EQ(number(added, "open: err 0 segments"), segs) << added;
  EXPECT_EQ(number(added, "reinit: err 0 segments"), segs + 1) << added;

  // The descriptor names a valid segment beyond a region's segments: the
  // map is refused, the daemon goes on.
  const std::string bad = allocmap("disk 1 2 1000000 open");
  EXPECT_TRUE(has(bad, "open: err 214")) << bad;
  EXPECT_TRUE(has(allocmap("open"), "open: err 0"));
}

TEST_F(BlockAllocMap, FlagModesCleanTestAndRelinquish) {
  const std::string out = allocmap("create open flag clean queue 3 2 clean dump 1 discard 3 clean relinquish close");
  ASSERT_TRUE(has(out, "open: err 0")) << out;
  // The exclusive request keeps a new shared one out; the one that does
  // not yield gets in beside the first holder.
  EXPECT_TRUE(has(out, "flag: order shared1 noyield exclusive shared2")) << out;
  const size_t q = out.find("queue: err 0");
  ASSERT_NE(q, std::string::npos) << out;
  const size_t c1 = out.find("clean 1"), c0 = out.find("clean 0");
  EXPECT_LT(c1, q) << out;
  EXPECT_GT(c0, q) << "a queued free leaves the map not clean\n" << out;
  EXPECT_NE(out.find("clean 1", c0), std::string::npos) << out;
  EXPECT_TRUE(has(out, "deallocList: nRegions 1")) << out;
  EXPECT_TRUE(has(out, "count 2 subblocks 2 maxLsn 0x0")) << out;
  EXPECT_TRUE(has(out, "relinquish: err 0")) << out;
  EXPECT_TRUE(has(out, "close: err 0")) << out;
}

TEST_F(BlockAllocMap, FreeInfoFromTheManagerAndItsBounds) {
  struct Case {
    const char* ops;
    const char* want;
  } cases[] = {
      // Disks 1 to 5 of information on fs1's 3 disks: 2 copied.
      {"info 3 3 get 1 5", "get: err 0 n 2 err 5 first 101 1"},
      // A first disk at or beyond the covered ones: 11, zeroed, nRegions.
      {"info 3 3 get 3 2", "get: err 11 n 2 err"},
      {"info 2 2 get 0 1", "get: err 0 n 1 err 5 first 100 0"},
      // A count past the reply, or past the file system's disks, is
      // refused; the information stays as it was.
      {"info 2 2 info 3 2 get 1 4", "info: err 22"},
      {"info 2 2 info 3 2 get 1 4", "get: err 0 n 1 err 5 first 101 1"},
      {"info 2 2 info 4 4", "info: err 22"},
  };
  for (const Case& c : cases) {
    const std::string out = allocmap(std::string("create open ") + c.ops);
    EXPECT_TRUE(has(out, c.want)) << c.ops << "\n" << out;
  }
  const std::string none = allocmap("create open get 10 2");
  EXPECT_EQ(number(none, "get: err 11 n 2 err"), number(none, "regions")) << none;
}

TEST_F(BlockAllocMap, MapFileLongEnoughOrItsFailedGrowthUndone) {
  const int per = number(allocmap("create open"), "per region");
  ASSERT_GE(per, 1);
  // The map allocates the blocks of its own file; without regions to take
  // them from, the blocks appended go again.
  const std::string out =
      allocmap("open grow " + std::to_string(per) + " grow " + std::to_string(per + 1000) + " grow 1");
  ASSERT_TRUE(has(out, "open: err 0")) << out;
  std::vector<std::pair<int, long>> grows;
  const std::regex re("grow: err (\\d+) blocks (\\d+)");
  for (std::sregex_iterator it(out.begin(), out.end(), re), end; it != end; ++it)
    grows.push_back({std::stoi((*it)[1].str()), std::stol((*it)[2].str())});
  ASSERT_EQ(grows.size(), 3u) << out;
  EXPECT_EQ(grows[0].first, 0) << "long enough already\n" << out;
  EXPECT_GT(grows[0].second, 0) << out;
  EXPECT_NE(grows[1].first, 0) << out;
  EXPECT_EQ(grows[1].second, grows[0].second) << "a failed growth is undone\n" << out;
  EXPECT_EQ(grows[2], grows[0]) << "the file is never shortened\n" << out;
}

// The disks open for allocation follow the alloc slots' summary: a data
// disk leaves when it has no whole free block left, even with fragments,
// and rejoins when it has one again; a disk of metadata only stays while it
// has any free subblock.
TEST_F(BlockAllocMap, AllocatableDisksFollowTheSlotsFreeSpace) {
  const std::string out = allocmap(
      "create usage 2 0 1 open space 0 64 0 space 1 32 0 space 2 0 5 bitmap space 0 -64 3 "
      "space 0 32 0 space 2 0 -5 space 2 4 0");
  ASSERT_TRUE(has(out, "open: err 0")) << out;
  const char* want[] = {
      "space: disk 0 allocatable 1 data 1 meta 1 current 1",
      "space: disk 1 allocatable 1 data 2 meta 2 current 1",
      "space: disk 2 allocatable 1 data 2 meta 3 current 1",
      "bitmap data 2 meta 3 bits 1 1 1",
      // Fragments do not keep a data disk open.
      "space: disk 0 allocatable 0 data 1 meta 2 current 1",
      "space: disk 0 allocatable 1 data 2 meta 3 current 1",
      "space: disk 2 allocatable 0 data 2 meta 2 current 1",
      "space: disk 2 allocatable 1 data 2 meta 3 current 1",
  };
  size_t at = 0;
  for (const char* w : want) {
    const size_t p = out.find(w, at);
    ASSERT_NE(p, std::string::npos) << w << "\n" << out;
    at = p;
  }
  // A change the summary cannot take makes it stale: rebuilt later.
  EXPECT_TRUE(has(allocmap("open space 1 -5 0"), "current 0"));
}

// Every region formatted on the format workers; the segments read back
// from the file in a later command are sound and count the same free
// space; the scratch allocator's blocks and the reserved ranges are not
// free.
TEST_F(BlockAllocMap, FormatWritesEverySegmentSound) {
  const std::string made = allocmap("create open format check");
  ASSERT_TRUE(has(made, "format: err 0")) << made;
  const int segs = number(made, "check: segments");
  const int regions = number(made, "regions");
  const int per = number(made, "per region");
  EXPECT_EQ(segs, regions * per) << made;
  EXPECT_EQ(number(made, "bad"), 0) << made;
  const long free = number(made, "free");
  EXPECT_GT(free, 0) << made;
  const std::string back = allocmap("open check");
  EXPECT_EQ(number(back, "bad"), 0) << back;
  EXPECT_EQ(number(back, "free"), free) << back;
  long total = 0;
  for (int d = 0; d < number(made, "disks"); d++)
    total += number(made, "disk " + std::to_string(d) + " subblocks");
  EXPECT_LT(free, total) << "the reserved ranges are in use\n" << made;
}

// A rewrite keeps every section of the disks in use and the segments
// sound; a disk being added gets a fresh section with only its reserved
// ranges in use.
TEST_F(BlockAllocMap, RewriteKeepsSectionsAndFreshensADiskBeingAdded) {
  const std::string made = allocmap("create open format check rewrite check");
  ASSERT_TRUE(has(made, "rewrite: err 0")) << made;
  std::vector<long> frees;
  const std::regex re("check: segments \\d+ bad 0 free (\\d+)");
  for (std::sregex_iterator it(made.begin(), made.end(), re), end; it != end; ++it)
    frees.push_back(std::stol((*it)[1].str()));
  ASSERT_EQ(frees.size(), 2u) << made;
  EXPECT_EQ(frees[1], frees[0]) << made;
  // Every disk being added: the scratch file's blocks, in use at the format,
  // are free again; the reserved ranges stay in use.
  const std::string fresh = allocmap("disk 0 5 0 disk 1 5 0 disk 2 5 0 open rewrite");
  EXPECT_TRUE(has(fresh, "rewrite: err 0")) << fresh;
  const std::string back = allocmap("open check");
  EXPECT_EQ(number(back, "bad"), 0) << back;
  long total = 0;
  for (int d = 0; d < number(made, "disks"); d++)
    total += number(made, "disk " + std::to_string(d) + " subblocks");
  EXPECT_GT(number(back, "free"), frees[0]) << made << back;
  EXPECT_LT(number(back, "free"), total) << back;
}

// A batch shipped by another node to this node as the region's owner: the
// block and the fragment are free again and the region's figures back where
// they were; the element beyond the region, the one on a disk beyond the
// file system and the repeated free are refused alone, and the segment
// counts the two it saw as dealloc errors.
TEST_F(BlockAllocMap, ShippedFreesAppliedInTheOwnersSegments) {
  const std::string out = allocmap("create open format log check ship 0 0 check");
  ASSERT_TRUE(has(out, "ship: err 0")) << out;
  std::vector<long> data, meta, free;
  const std::regex fig("ship: figures data (-?\\d+) meta (-?\\d+)");
  for (std::sregex_iterator it(out.begin(), out.end(), fig), end; it != end; ++it) {
    data.push_back(std::stol((*it)[1].str()));
    meta.push_back(std::stol((*it)[2].str()));
  }
  const std::regex chk("check: segments \\d+ bad 0 free (\\d+)");
  for (std::sregex_iterator it(out.begin(), out.end(), chk), end; it != end; ++it)
    free.push_back(std::stol((*it)[1].str()));
  ASSERT_EQ(data.size(), 3u) << out;
  ASSERT_EQ(free.size(), 2u) << out;
  EXPECT_LT(data[1] + meta[1], data[0] + meta[0]) << out;
  EXPECT_EQ(data[2], data[0]) << out;
  EXPECT_EQ(meta[2], meta[0]) << out;
  EXPECT_EQ(free[1], free[0]) << out;
  for (const char* e : {"elem 0 disk 0", "elem 1 disk 0", "elem 2 disk -1", "elem 3 disk -1",
                        "elem 4 disk -1"})
    EXPECT_TRUE(has(out, std::string("ship: ") + e)) << e << "\n" << out;
  EXPECT_TRUE(has(out, "ship: applied 2 dealloc errors 2")) << out;
}

TEST_F(BlockAllocMap, AllocDumpListsTheMap) {
  const std::string out = allocmap("create open dump 0");
  EXPECT_TRUE(has(out, "Space allocation dump for stripe group")) << out;
  EXPECT_TRUE(has(out, "dealloc flush calls 0")) << out;
  EXPECT_TRUE(has(out, "totalFreeSpace:")) << out;
}

}  // namespace
