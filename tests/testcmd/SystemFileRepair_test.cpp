// The repair of fs1's system files on a daemon that manages fs1, through
// "test llfile": a scratch file (record 7 of the inode file; blocks of 8
// KiB, two replicas over fs1's three disks) and the inode file itself,
// their blocks moved off a disk that holds no metadata any more, rewritten
// in place on a recovering disk, stopped by a block no replica gives, and
// cut by a crash after every write.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "cfgmgr/cmds/CmdRun.h"
#include "tests/fs/InodeReplicas.h"
#include "vlexd/Fs1Node.h"

namespace {

using inodereplicas::Replica;

constexpr int Blocks = 40;

class SystemFileRepair : public Fs1Node {
 protected:
  // The daemon made fs1's manager by a command of the command path, then
  // fs1 opened for allocation.
  void SetUp() override {
    Fs1Node::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ProgramOptions o;
    o.ipcOf = node.daemon();
    runProgram(thinProgram("zvlsdisk"), {"fs1"}, node.root(), o);
    const std::string open = adm("test openfs fs1").out;
    ASSERT_NE(open.find("openfs fs1: err 0\n"), std::string::npos) << open << node.log();
    const std::string mgr = adm("dump stripe").out;
    ASSERT_NE(mgr.find("(this node)"), std::string::npos) << mgr;
  }
  std::string llfile(const std::string& ops) { return adm("test llfile fs1 7 " + ops).out; }
  std::string disk(int n) const { return node.root() + "/disks/fs1.d" + std::to_string(n); }

  static std::string range(const char* op, int from, int to) {
    std::string s;
    for (int b = from; b < to; b++) s += std::string(" ") + op + " " + std::to_string(b);
    return s;
  }
  // The replica addresses "get B" printed for every block, in order.
  static std::vector<std::string> addrs(const std::string& out) {
    std::vector<std::string> v;
    const std::regex get("get \\d+: err 0((?: \\d+:\\d+)+) level");
    for (std::sregex_iterator i(out.begin(), out.end(), get), e; i != e; ++i) v.push_back((*i)[1].str());
    return v;
  }
  static int count(const std::string& s, const std::string& what) {
    int n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
    return n;
  }
};

// The repair line: err, flags, replica counts, writes.
const std::regex RepairLine(
    "repair (\\d+): err (\\d+) flagsok (\\d) broken (\\d) pct (-?\\d+) flags (\\d+) meta (\\d) "
    "data (\\d) writes (\\d+)\n");
const char* const CleanAllocs = "leaked 0 freednamed 0 badfrees 0\n";

TEST_F(SystemFileRepair, AFileIsRepairedAsItsFlagsAskAndKeepsNoReplicaItFreed) {
  const std::string fill = "create 1 append " + std::to_string(Blocks) + " sync ";
  const struct Row {
    const char* what;
    std::string ops;
    const char* flags;  // the inode's problem flags after it
    bool moves;         // every block off disk 1
    bool writes;
  } rows[] = {
      {"no flag of the inode or the descriptor asks: nothing written", fill + "nometa 0 repair 56 0 1 -1",
       "0", false, false},
      {"the descriptor says every metadata file is exposed", fill + "metastate 2 2 nometa 0 repair 8 0 1 -1",
       "0", true, true},
      {"exposed and ill-replicated: moved, both flags cleared", fill + "iflags 24 nometa 0 repair 24 0 1 -1",
       "0", true, true},
      // Placement is not rebalanced here: the blocks stay, the flags go.
      {"rebalance: every problem flag cleared", fill + "iflags 28 nometa 0 repair 32 0 1 -1", "0", false,
       true},
  };
  for (const Row& r : rows) {
    const std::string out = llfile(r.ops + " allocs" + range("get", 0, Blocks) + " reopen" +
                                   range("get", 0, Blocks) + range("read", 0, Blocks));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, RepairLine)) << r.what << "\n" << out;
    EXPECT_EQ(m[2].str(), "0") << r.what << "\n" << out;
    EXPECT_EQ(m[6].str(), r.flags) << r.what << "\n" << out;
    EXPECT_EQ(m[7].str() + m[8].str(), "22") << r.what << "\n" << out;
    EXPECT_EQ(std::stoi(m[9].str()) > 0, r.writes) << r.what << "\n" << out;
    EXPECT_NE(out.find(CleanAllocs), std::string::npos) << r.what << "\n" << out;
    // The cached tree and the one on disk name the same blocks, none on
    // disk 1 once the repair moved them; every block reads as written.
    const std::vector<std::string> a = addrs(out);
    ASSERT_EQ(a.size(), size_t(2 * Blocks)) << r.what << "\n" << out;
    for (int b = 0; b < Blocks; b++) {
      EXPECT_EQ(a[size_t(b)], a[size_t(Blocks + b)]) << r.what << " block " << b;
      if (r.moves) {
        EXPECT_EQ(a[size_t(b)].find(" 1:"), std::string::npos) << r.what << " block " << b;
      }
    }
    EXPECT_EQ(count(out, "data ok"), Blocks) << r.what << "\n" << out;
  }
  EXPECT_EQ(node.log().find("Assert"), std::string::npos) << node.log();
}

// Replicas on a recovering disk are rewritten where they lie: one write
// per such replica, no node written, no pointer changed.
TEST_F(SystemFileRepair, ARecoveringDisksReplicasAreRewrittenInPlace) {
  const std::string out = llfile("create 1 append 3 sync" + range("get", 0, 3) +
                                 " iflags 16 recovering 1 repair 10 0 1 -1" + range("get", 0, 3) + " allocs");
  const std::vector<std::string> a = addrs(out);
  ASSERT_EQ(a.size(), 6u) << out;
  int onDisk2 = 0;
  for (int b = 0; b < 3; b++) {
    onDisk2 += count(a[size_t(b)], " 2:");
    EXPECT_EQ(a[size_t(b)], a[size_t(3 + b)]) << "block " << b << "\n" << out;
  }
  ASSERT_GT(onDisk2, 0) << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, RepairLine)) << out;
  EXPECT_EQ(m[2].str(), "0") << out;
  EXPECT_EQ(std::stoi(m[9].str()), onDisk2) << out;
  EXPECT_NE(out.find(CleanAllocs), std::string::npos) << out;
}

// A block that no replica gives whole ends the repair with the read's
// error: the new replicas of its batch are given back, the batches before
// it keep their moved blocks, the inode says the file is still
// ill-replicated.
TEST_F(SystemFileRepair, AnUnreadableBlockEndsTheRepairAndGivesItsBatchesReplicasBack) {
  const std::string out = llfile("create 1 append " + std::to_string(Blocks) + " sync iflags 24 nometa 0" +
                                 range("smash", 30, Blocks) + " repair 24 0 1 -1 allocs" +
                                 range("read", 0, 30));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, RepairLine)) << out;
  EXPECT_EQ(m[2].str(), "218") << out;
  EXPECT_EQ(m[6].str(), "24") << out;
  EXPECT_GT(std::stoi(m[9].str()), 0) << out;
  EXPECT_NE(out.find(CleanAllocs), std::string::npos) << out;
  EXPECT_EQ(count(out, "data ok"), 30) << out;
}

// Progress lines on a clock that steps 3 seconds a reading: rising, at
// most 100; the last file of the caller ends with the 100 % line, the first
// of two stays within its half.
TEST_F(SystemFileRepair, ProgressLinesRiseAndOnlyTheLastFileEndsAtAHundred) {
  const std::regex line(" +(\\d+) % complete on [^\n]+\n");
  for (const int index : {0, 1}) {
    const std::string out = llfile("create 1 append " + std::to_string(Blocks) +
                                   " sync iflags 16 nometa 0 tick repair 8 " + std::to_string(index) + " 2 -1");
    std::vector<int> pct;
    for (std::sregex_iterator i(out.begin(), out.end(), line), e; i != e; ++i) pct.push_back(std::stoi((*i)[1].str()));
    ASSERT_FALSE(pct.empty()) << out;
    for (size_t k = 1; k < pct.size(); k++) EXPECT_GT(pct[k], pct[k - 1]) << out;
    if (index == 1) {
      EXPECT_EQ(pct.back(), 100) << out;
      EXPECT_GT(pct.front(), 50) << out;
    } else {
      EXPECT_LE(pct.back(), 50) << out;
    }
    // The lines come before the repair's own line.
    EXPECT_LT(out.find("complete on"), out.find("repair 8:")) << out;
  }
}

// A repair cut after each of its writes (and torn): every copy of the
// inode and of its indirect block names old or new blocks, a new one whole
// on every replica; every replica freed is named by no copy on disk.
TEST_F(SystemFileRepair, ARepairCutAfterAnyWriteNamesOnlyWholeBlocks) {
  const std::string out = llfile("crash repair");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      out, m, std::regex("crash repair: writes (\\d+) cuts \\d+ torn \\d+ before (\\d+) between (\\d+) "
                         "after (\\d+) frees (\\d+) faults (\\d+)\n")))
      << out;
  EXPECT_EQ(m[6].str(), "0") << out;
  EXPECT_GT(std::stoi(m[1].str()), 1) << out;
  EXPECT_GT(std::stoi(m[2].str()), 0) << out;
  EXPECT_GT(std::stoi(m[3].str()), 0) << out;
  EXPECT_GT(std::stoi(m[4].str()), 0) << out;
  EXPECT_GT(std::stoi(m[5].str()), 0) << out;
}

// fs1's inode file moved off the disk that holds inode 0: the block of
// inode 0 gets a new place that the descriptor on disk names, every block
// leaves the disk, the file reads whole, here and after a restart.
TEST_F(SystemFileRepair, TheInodeFileLeavesADiskAndTheDescriptorNamesInodeZerosNewPlace) {
  auto inode0 = [this] {
    std::smatch m;
    const std::string desc = adm("test readdesc " + disk(1)).out;
    EXPECT_TRUE(std::regex_search(desc, m, std::regex("inode 0: (\\d+):(\\d+) (\\d+):(\\d+)\n"))) << desc;
    return m.size() == 5 ? std::vector<std::string>{m[1].str(), m[2].str(), m[3].str(), m[4].str()}
                         : std::vector<std::string>{};
  };
  const std::vector<std::string> before = inode0();
  ASSERT_EQ(before.size(), 4u);
  const int slot = std::stoi(before[0]) - 1;
  const std::string out =
      adm("test llfile fs1 0 iflags 16 nometa " + std::to_string(slot) + " repair 8 0 1 -1").out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, RepairLine)) << out << adm("dump waiters").out << node.log();
  EXPECT_EQ(m[2].str(), "0") << out;
  const std::vector<std::string> after = inode0();
  ASSERT_EQ(after.size(), 4u);
  EXPECT_NE(after[0], before[0]);
  EXPECT_NE(after[2], before[0]);
  // Inode 0's pointers at its new place: 16 blocks of two 6-byte entries
  // (the disk in the low 12 bits of 2 bytes, a 4-byte sector) from byte 104.
  const std::string image = inodereplicas::get({disk(std::stoi(after[0])), std::stoll(after[1])}, 512);
  for (int e = 0; e < 32; e++) {
    const auto* p = reinterpret_cast<const unsigned char*>(image.data()) + 104 + e * 6;
    EXPECT_NE((p[0] << 8 | p[1]) & 0x0FFF, std::stoi(before[0])) << "entry " << e;
  }
  const std::string reads = llfile(range("iread", 0, 16));
  EXPECT_EQ(count(reads, ": err 0\n"), 16) << reads;
  // The record addresses cached into block 0 (the map files' inodes) follow
  // it off the disk.
  const std::string dump = adm("test llfile fs1 0 dump").out;
  const std::regex rec("rec \\d+ nSec \\d+ oobu \\d+((?: \\d+:\\d+)+)\n");
  int cached = 0;
  for (std::sregex_iterator i(dump.begin(), dump.end(), rec), e; i != e; ++i, cached++)
    EXPECT_EQ((*i)[1].str().find(" " + before[0] + ":"), std::string::npos) << dump;
  EXPECT_GT(cached, 0) << dump;
  node.killDaemon();
  node.startDaemon();
  ASSERT_TRUE(node.waitForLog("vlexd ready\n", ReadyMs)) << node.log();
  const std::string open = adm("test openfs fs1").out;
  ASSERT_NE(open.find("openfs fs1: err 0\n"), std::string::npos) << open << node.log();
  const std::string again = llfile(range("iread", 0, 16));
  EXPECT_EQ(count(again, ": err 0\n"), 16) << again;
  EXPECT_EQ(node.log().find("Assert"), std::string::npos) << node.log();
}

}  // namespace

namespace {

// fs1 laid out with two snapshots: 1 holds block 0 of its inode file, 2
// (the newer) blocks 0 and 1.
class SnapshotFileRepair : public SystemFileRepair {
 protected:
  std::string layoutFlags() const override { return "-s"; }
  // Snapshot id's inode-file address in the descriptor on disk: "D:S D:S".
  std::string snapAddr(int id) {
    const std::string desc = adm("test readdesc " + disk(1)).out;
    std::smatch m;
    const std::regex entry("id " + std::to_string(id) + " +short-id[^\n]* addr((?: \\d+:\\d+)+) name");
    EXPECT_TRUE(std::regex_search(desc, m, entry)) << desc;
    return m.size() > 1 ? m[1].str() : "";
  }
};

// Snapshot 2's inode file moved off disk 1: its block 0, which holds the
// snapshot's inode, gets a new place that the snapshot's entry in the
// descriptor on disk names, status and name kept; the snapshot's blocks and
// inodes read back, here and after a restart.
TEST_F(SnapshotFileRepair, ASnapshotsBlockZeroMovesWithItsDescriptorEntry) {
  const std::string before = snapAddr(2);
  ASSERT_NE(before.find(" 1:"), std::string::npos) << before;
  const std::string out = adm("test llfile fs1 0 snap 2 iflags 16 nometa 0 repair 8 0 1 -1").out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, RepairLine)) << out << node.log();
  EXPECT_EQ(m[2].str(), "0") << out;
  const std::string after = snapAddr(2);
  EXPECT_EQ(after.find(" 1:"), std::string::npos) << after;
  const std::string desc = adm("test readdesc " + disk(1)).out;
  EXPECT_NE(desc.find("status Valid        exec 0 open 0 addr" + after + " name \"snap2\""), std::string::npos)
      << desc;
  const std::string reads = "sread 2 0 1 sread 2 1 1 srec 2 1 srec 2 300";
  const std::string here = llfile(reads);
  EXPECT_EQ(count(here, ": err 0\n"), 4) << here;
  node.killDaemon();
  node.startDaemon();
  ASSERT_TRUE(node.waitForLog("vlexd ready\n", ReadyMs)) << node.log();
  const std::string open = adm("test openfs fs1").out;
  ASSERT_NE(open.find("openfs fs1: err 0\n"), std::string::npos) << open << node.log();
  const std::string again = llfile(reads);
  EXPECT_EQ(count(again, ": err 0\n"), 4) << again;
  EXPECT_EQ(node.log().find("Assert"), std::string::npos) << node.log();
}

}  // namespace
