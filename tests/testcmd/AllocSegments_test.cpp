// fs1's block allocation map segments on a running daemon, driven through
// "test allocseg" over a scratch map file (reserved record 8 of fs1's inode
// file) in fs1's own map geometry: formatted from the scratch allocator,
// allocated and freed in batches under the log, written back, and after a
// crash that left every segment unwritten, replayed from the log as a failed
// node's; and a run cut after each of its writes, in both address widths.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/support/IAllocOutput.h"
#include "vlexd/Fs1Node.h"

namespace {

class AllocSegments : public Fs1Node {
 public:
  std::string seg(const std::string& ops) { return adm("test allocseg fs1 8 " + ops).out; }

 protected:
  static int number(const std::string& out, const std::string& key) {
    return iallocout::number(out, key);
  }
  // The first subblock of the output's nth allocation, -1 for none.
  static int firstOf(const std::string& out, int nth) {
    const std::regex re("alloc \\d+ \\d+ \\d+ first (-?\\d+) lsn");
    for (std::sregex_iterator it(out.begin(), out.end(), re), end; it != end; ++it)
      if (nth-- == 0) return std::stoi((*it)[1].str());
    return -1;
  }
};

// The layout tool's 12-byte disk addresses.
class AllocSegmentsWide : public AllocSegments {
 protected:
  std::string layoutFlags() const override { return "-w"; }
};

TEST_F(AllocSegments, AllocatesAndFreesUnderTheLog) {
  const std::string made = seg("create format check");
  ASSERT_NE(made.find("format: err 0"), std::string::npos) << made;
  ASSERT_NE(made.find("bad 0"), std::string::npos) << made;
  const int free0 = number(made, "free");
  ASSERT_GT(free0, 0) << made;

  // A block and a fragment on disk 0 of region 0.
  const std::string run = seg("log seg 0 0 space alloc 0 32 alloc 0 3 space dump 1");
  ASSERT_NE(run.find("alloc: err 0"), std::string::npos) << run;
  const int block = firstOf(run, 0), frag = firstOf(run, 1);
  ASSERT_GE(block, 0) << run;
  ASSERT_GE(frag, 0) << run;
  EXPECT_EQ(block % 32, 0) << run;
  EXPECT_NE(run.find("AllocSegment: regNo 0 segNo 0"), std::string::npos) << run;

  // Three frees with the second already free: it is skipped and logged so.
  const std::string b = std::to_string(block), f = std::to_string(frag);
  const std::string frees = seg("log seg 0 0 free 0 " + b + " 32 free 0 " + b + " 2 free 0 " + f +
                                " 3 frees check");
  ASSERT_NE(frees.find("frees: err 0"), std::string::npos) << frees;
  EXPECT_NE(frees.find("frees n 3 applied 2"), std::string::npos) << frees;
  EXPECT_NE(frees.find("skipped " + b + " 2"), std::string::npos) << frees;
  EXPECT_NE(frees.find("bad 0"), std::string::npos) << frees;
  EXPECT_EQ(number(frees, "free"), free0) << frees;
  EXPECT_NE(frees.find("dealloc errors 1 fullblocks 0 subblocks 2"), std::string::npos) << frees;

  // Refused: without a log, a bad disk or size, an outside range.
  const std::string bad = seg("seg 0 0 alloc 0 1");
  EXPECT_NE(bad.find("alloc: err 224"), std::string::npos) << bad;
  EXPECT_NE(seg("log seg 0 0 alloc 99 1").find("alloc: err 22"), std::string::npos);
  EXPECT_NE(seg("log seg 0 0 alloc 0 33").find("alloc: err 22"), std::string::npos);
  EXPECT_NE(seg("seg 99999 0").find("seg: err 22"), std::string::npos);
  const std::string outside = seg("log seg 0 0 free 0 4000000000 1 free 77 0 1 frees check");
  EXPECT_NE(outside.find("frees n 2 applied 0"), std::string::npos) << outside;
  EXPECT_NE(outside.find("bad 0"), std::string::npos) << outside;
}

TEST_F(AllocSegments, ReplayAfterACrashGivesWhatTheForcedRecordsSay) {
  ASSERT_NE(seg("create format").find("format: err 0"), std::string::npos);
  const int free0 = number(seg("check"), "free");
  const std::string run =
      seg("log seg 0 0 alloc 0 32 alloc 0 4 seg 1 0 alloc 0 7 force crash");
  ASSERT_NE(run.find("crash: err 0"), std::string::npos) << run;
  const std::string back = seg("replay check");
  ASSERT_NE(back.find("replay: err 0"), std::string::npos) << back;
  EXPECT_NE(back.find("bad 0"), std::string::npos) << back;
  EXPECT_EQ(number(back, "free"), free0 - 43) << back;
  // Replayed again: nothing changes.
  const std::string again = seg("replay check");
  EXPECT_EQ(number(again, "free"), free0 - 43) << again;
  EXPECT_EQ(number(again, "version"), number(back, "version")) << again;
}

// What a segment reads, and when: a stolen buffer leaves its totals cached,
// a disk change makes them stale, a spent budget forbids the read, a
// segment past the map's rows has nothing.
TEST_F(AllocSegments, CachedTotalsServeUntilTheDisksChange) {
  ASSERT_NE(seg("create format").find("format: err 0"), std::string::npos);
  const std::string out = seg(
      "log seg 0 0 space space alloc 0 5 steal 4 steal 0 space show 1 stamp space steal 0 "
      "budget 0 alloc 0 1 beyond");
  const std::regex re("space 0 0 total (\\d+) unfrag (\\d+) reads (\\d+)");
  std::vector<std::smatch> spaces;
  for (std::sregex_iterator it(out.begin(), out.end(), re), end; it != end; ++it) spaces.push_back(*it);
  ASSERT_EQ(spaces.size(), 4u) << out;
  const struct {
    const char* name;
    int row, reads;
    int freed;  // subblocks allocated before it
  } rows[] = {
      {"first access reads", 0, 1, 0},
      {"cached data", 1, 1, 0},
      {"stolen buffer: cached totals, no read", 2, 1, 5},
      {"disk change: read again", 3, 2, 5},
  };
  const int total0 = std::stoi(spaces[0][1].str());
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(std::stoi(spaces[size_t(r.row)][3].str()), r.reads) << out;
    EXPECT_EQ(std::stoi(spaces[size_t(r.row)][1].str()), total0 - r.freed) << out;
  }
  EXPECT_NE(out.find("steal: err 41"), std::string::npos) << out;
  EXPECT_NE(out.find("No data cached; free space summmary: " + std::to_string(total0 - 5) + " total"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("alloc: err 252"), std::string::npos) << out;
  EXPECT_NE(out.find("beyond total 0 unfrag 0 reads 2"), std::string::npos) << out;
}

// A write refreshes a sound header; a segment whose length word is past its
// active bytes keeps its header as it is, fails its check and is never
// written: the file system is panicked instead.
TEST_F(AllocSegments, ASegmentFailingItsCheckIsNeverWritten) {
  ASSERT_NE(seg("create format").find("format: err 0"), std::string::npos);
  const std::string good = seg("log seg 0 0 alloc 0 1 header datalen 48 write header");
  EXPECT_NE(good.find("write: err 0"), std::string::npos) << good;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(good, m, std::regex("header 0 0 dataLen 48 time (\\d+)"))) << good;
  EXPECT_NE(m[1].str(), "0") << good;
  const std::string bad = seg("log seg 0 0 alloc 0 1 datalen 100000 write header");
  EXPECT_NE(bad.find("write: err 214"), std::string::npos) << bad;
  EXPECT_NE(bad.find("header 0 0 dataLen 100000 time 0 "), std::string::npos) << bad;
  EXPECT_NE(good.find("write panicked 0"), std::string::npos) << good;
  EXPECT_NE(bad.find("write panicked 1"), std::string::npos) << bad;
}

// An allocation finds no run: nothing logged. Under an online check the
// allocation is told to it and logged for it, and its record replays.
TEST_F(AllocSegments, AllocationsWithoutRoomAndUnderAnOnlineCheck) {
  ASSERT_NE(seg("create format").find("format: err 0"), std::string::npos);
  const std::string full = seg("log seg 0 0 used 0 alloc 0 1");
  EXPECT_NE(full.find("alloc 0 0 0 first -1 lsn 0"), std::string::npos) << full;
  EXPECT_NE(full.find("alloc: err 0"), std::string::npos) << full;
  const int free0 = number(seg("check"), "free");
  const std::string run = seg("log seg 1 0 online 1 1 alloc 0 3 online -1 -1 alloc 0 2 force crash");
  EXPECT_NE(run.find("online notified 3"), std::string::npos) << run;
  const std::string back = seg("replay check");
  EXPECT_NE(back.find("bad 0"), std::string::npos) << back;
  EXPECT_EQ(number(back, "free"), free0 - 5) << back;
}

TEST_F(AllocSegments, ReservedSectorsStayInUse) {
  const std::string out = seg("create format seg 0 0 reserved 0 check");
  EXPECT_NE(out.find("reserved: err 0"), std::string::npos) << out;
  EXPECT_NE(out.find("bad 0"), std::string::npos) << out;
  // Sector 0 of disk 0 is subblock 0 of region 0: never handed out.
  const std::string run = seg("log seg 0 0 alloc 0 1 alloc 0 1");
  EXPECT_NE(run.find("alloc: err 0"), std::string::npos) << run;
  EXPECT_NE(firstOf(run, 0), 0) << run;
  EXPECT_NE(firstOf(run, 1), 0) << run;
}

// Allocations and batched frees in several segments, forced one by one and
// written back, cut after each write to log and segments (and torn in the
// middle of it), replayed as a failed node's log; fs1 lays its disk
// addresses out in width bytes.
void expectCleanCuts(AllocSegments& t, int width) {
  ASSERT_NE(t.seg("create format").find("format: err 0"), std::string::npos);
  const std::string out = t.seg("cuts");
  EXPECT_NE(out.find("cuts: address width " + std::to_string(width)), std::string::npos) << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("cuts: writes (\\d+) cuts (\\d+) torn (\\d+) faults (\\d+)")))
      << out;
  EXPECT_GT(std::stoi(m[1].str()), 4) << out;
  EXPECT_GT(std::stoi(m[3].str()), 0) << out;
  EXPECT_EQ(m[4].str(), "0") << out;
  const std::string after = t.seg("check");
  EXPECT_NE(after.find("bad 0"), std::string::npos) << after;
}

TEST_F(AllocSegments, CutAfterEveryWriteReplaysToTheForcedVersion) { expectCleanCuts(*this, 6); }

TEST_F(AllocSegmentsWide, CutAfterEveryWriteReplaysToTheForcedVersion) { expectCleanCuts(*this, 12); }

}  // namespace
