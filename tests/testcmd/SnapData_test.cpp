// A user file of fs1 (laid out with two snapshots, 1 the older) given
// versions in both snapshots through the console of a running daemon: their
// DITTO pointers resolved through the newer versions, a reused inode
// refused, a version being emptied passed over, blocks restored and the
// snapshot's own bytes counted.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "cfgmgr/cmds/CmdRun.h"
#include "tests/vlexd/Fs1Node.h"

namespace {

// Inodes of the inode file's block 0, which both snapshots hold of their
// own, free in a new fs1.
constexpr int FileA = 100;
constexpr int FileB = 101;
constexpr int FileC = 102;

class SnapData : public Fs1Node {
 protected:
  std::string layoutFlags() const override { return "-s"; }
  // Whether the daemon is made fs1's manager first (the allocation manager
  // with it), as a command of the command path makes it.
  virtual bool manages() const { return false; }
  void SetUp() override {
    Fs1Node::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (manages()) {
      ProgramOptions o;
      o.ipcOf = node.daemon();
      runProgram(thinProgram("zvlsdisk"), {"fs1"}, node.root(), o);
      const std::string mgr = adm("dump stripe").out;
      ASSERT_NE(mgr.find("(this node)"), std::string::npos) << mgr;
    }
    // The console's creation opens fs1 with its log for the changes below.
    const std::string out = adm("test filecreate fs1 new file").out;
    ASSERT_NE(out.find("new: err 0 "), std::string::npos) << out << node.log();
  }

  struct Row {
    const char* ops;
    std::vector<const char*> shows;
  };
  void run(int ino, const std::vector<Row>& rows) {
    for (const Row& r : rows) {
      const std::string out = adm("test snapdata fs1 " + std::to_string(ino) + " " + r.ops).out;
      for (const char* line : r.shows) EXPECT_NE(out.find(line), std::string::npos) << r.ops << ":\n" << out;
    }
    EXPECT_EQ(node.log().find("Assert"), std::string::npos) << node.log();
  }
  // One line of operations on an inode and a regular expression that its
  // output matches.
  struct Shown {
    int ino;
    const char* ops;
    const char* shows;
  };
  void runMatching(const std::vector<Shown>& rows) {
    for (const Shown& r : rows) {
      const std::string out = adm("test snapdata fs1 " + std::to_string(r.ino) + " " + r.ops).out;
      EXPECT_TRUE(std::regex_search(out, std::regex(r.shows))) << r.ops << ":\n" << out;
    }
    EXPECT_EQ(node.log().find("Assert"), std::string::npos) << node.log();
  }
};

// Live blocks 0 and 1 (the last, 4 subblocks of a 32-subblock block) on
// disk 1; both snapshots' versions made of the live inode, all DITTO.
TEST_F(SnapData, DittoPointersResolveThroughTheNewerVersions) {
  run(FileA, {
      {"new file place 0 0 1 40000 0 place 0 1 1 40064 4 make 2 0 make 1 0",
       {"new file: err 0\n", "place 0 1 1 40064 4: err 0\n", "make 2 0: err 0\n", "make 1 0: err 0\n"}},
      // Unresolved, the snapshot's own pointer; the newest snapshot's DITTO
      // is the live block, the older's too, two versions on.
      {"raw 2 1 get 2 1 get 2 0 get 1 1",
       {"raw 2 1: ditto 1 snap 2 addr DITTO err 0\n", "get 2 1: ditto 1 snap 0 addr 1:40064 err 0\n",
        "get 2 0: ditto 1 snap 0 addr 1:40000 err 0\n", "get 1 1: ditto 1 snap 0 addr 1:40064 err 0\n"}},
      // Timed lookups, each one resolution deep (no bound on the time).
      {"time 2 1 1000", {" resolved 1000 err 0\n"}},
      // Snapshot 2 given a block of its own: the older one stops there.
      {"place 2 0 2 40000 0 get 1 0 get 2 0",
       {"get 1 0: ditto 1 snap 2 addr 2:40000 err 0\n", "get 2 0: ditto 0 snap 2 addr 2:40000 err 0\n"}},
      // Counts: nothing of its own; one full block; two blocks of which the
      // last holds 4 of 32 subblocks of 8 KiB.
      {"count 1 count 2 count 0",
       {"count 1: data 0 meta 0 err 0\n", "count 2: data 262144 meta 0 err 0\n",
        "count 0: data 294912 meta 0 err 0\n"}},
      // A snapshot block made NULL: restoring it leaves the live block.
      {"null 1 1 raw 1 1 restore 1 1 raw 0 1",
       {"raw 1 1: ditto 0 snap 1 addr NULL err 0\n", "restore 1 1: was 1:40064 addr 1:40064 err 0\n",
        "raw 0 1: ditto 0 snap 0 addr 1:40064 err 0\n"}},
  });
}

// A version whose next newer one has another generation (the inode was
// freed and used again): the pointer cannot be resolved.
TEST_F(SnapData, AReusedInodeIsNotTheSameFile) {
  adm("trace errlog 1");
  run(FileB, {
      {"new file place 0 0 1 40000 0 make 2 1 make 1 1",
       {"new file: err 0\n", "make 2 1: err 0\n", "make 1 1: err 0\n"}},
      {"get 2 0 raw 2 0", {"get 2 0: ditto 1 snap 0 addr broken err 319\n", "raw 2 0: ditto 1 snap 2 addr DITTO err 0\n"}},
      // Snapshot 1 and 2 are one file: 1 reaches the live one through 2.
      {"get 1 0", {"get 1 0: ditto 1 snap 0 addr broken err 319\n"}},
  });
  // Code 115, each field in host order: inode 101, generation 0x10001,
  // snapshot 2, user file; inode 101, generation 0x10000, the live file
  // system, user file; block 0.
  const std::string errors = fsErrorsTraced();
  EXPECT_NE(errors.find("LogFSError code 115 volume :fs1 sense 7300"
                        "65000000" "01000100" "02000000" "01000000"
                        "65000000" "00000100" "00000000" "01000000" "0000000000000000"), std::string::npos) << errors;
}

// A version in snapshot 1 only: snapshot 2's inode is free. Deleted there,
// it is another file, unless snapshot 2 is being emptied, which is passed
// over to the live file.
TEST_F(SnapData, ADeletedVersionOfASnapshotBeingEmptiedIsPassedOver) {
  run(FileC, {
      {"new file place 0 0 1 40000 0 make 1 0", {"new file: err 0\n", "make 1 0: err 0\n"}},
      {"get 1 0", {"get 1 0: ditto 1 snap 2 addr broken err 319\n"}},
      {"empty 2 get 1 0", {"empty 2: err 0\n", "get 1 0: ditto 1 snap 0 addr 1:40000 err 0\n"}},
  });
}

// The same on a daemon that manages fs1, which copies inode blocks into
// its snapshots.
class SnapDataManaged : public SnapData {
 protected:
  bool manages() const override { return true; }
};

// A read of the live file for a change (the read's flag 32) copies its
// inode block into the previous snapshot first when the file last changed
// before the newest snapshot was taken; a file changed since copies
// nothing.
TEST_F(SnapDataManaged, AReadForAChangeCopiesTheInodeIntoThePreviousSnapshotFirst) {
  const std::string out =
      adm("test snapdata fs1 600 new file modsnap 0 2 inoget 0 inoblock 2 modsnap 0 1 inoget 0 "
          "inoblock 2 inoget 0")
          .out;
  const char* shows[] = {
      // Changed since snapshot 2 was taken: nothing of it to keep.
      "modsnap 0 2: err 0\n",
      "inoget 0: copied 2 valid 0 err 0\n",
      "inoblock 2: addr NULL err 238\n",
      "modsnap 0 1: err 0\n",
      "inoget 0: copied 2 valid 1 err 0\n",
      "inoblock 2: addr \\d+:\\d+(,\\d+:\\d+)* err 0\n",
      // Read again: the block is there, and stays.
      "inoget 0: copied 2 valid 1 err 0\n",
  };
  size_t at = 0;
  for (const char* line : shows) {
    std::smatch m;
    const std::string rest = out.substr(at);
    ASSERT_TRUE(std::regex_search(rest, m, std::regex(line))) << line << " in:\n" << out;
    at += size_t(m.position(0) + m.length(0));
  }
}

// Before a version's inode changes, its inode block is made sure of in the
// previous snapshot. Snapshot 1 holds inode block 0 of its own, snapshot 2
// blocks 0 and 1 (inode 300); neither holds the block of inode 600 or 900.
TEST_F(SnapDataManaged, AnInodeBlockIsInThePreviousSnapshotBeforeTheInodeChanges) {
  const struct {
    int ino;
    const char* ops;
    std::vector<const char*> shows;
  } rows[] = {
      // No snapshot older than snapshot 1: nothing to copy, nor to remember.
      {103, "new file make 1 0 inocopy 1 inoverify 1", {"inocopy 1: copied -?\\d+ valid 0 err 0\n", "inoverify 1: copied -?\\d+ valid 0 err 0\n"}},
      // The newest snapshot holds the block: nothing copied; the live
      // version remembers the newest snapshot.
      {104, "new file inocopy 0 inoverify 0", {"inocopy 0: copied 2 valid 1 err 0\n", "inoverify 0: copied 2 valid 1 err 0\n"}},
      // Not held: the manager checks it (238), and copies it.
      {600, "new file inoblock 2 inoverify 0 inocopy 0 inoverify 0",
       {"inoblock 2: addr NULL err 238\n", "inoverify 0: copied -?\\d+ valid 0 err 238\n",
        "inocopy 0: copied 2 valid 1 err 0\n", "inoverify 0: copied 2 valid 1 err 0\n"}},
      // The manager's recovery-time cleanup running: nothing copied or
      // remembered.
      {900, "new file recovery inocopy 0 inoblock 2", {"inocopy 0: copied -?\\d+ valid 0 err 0\n", "inoblock 2: addr NULL err 238\n"}},
      // The newest snapshot being deleted: its version pushed into
      // snapshot 1 first (the block moves), which then holds it.
      {300, "new file empty 2 inocopy 0 inoblock 2 inoblock 1",
       {"empty 2: err 0\n", "inocopy 0: copied 2 valid 1 err 0\n", "inoblock 2: addr NULL err 238\n"}},
      // The block now in snapshot 1 only: the check passes over snapshot 2
      // while it is being deleted, and asks the manager otherwise.
      {300, "empty 2 inoverify 0", {"inoverify 0: copied 2 valid 1 err 0\n"}},
      {300, "inoverify 0", {"inoverify 0: copied -?\\d+ valid 0 err 238\n"}},
      // Both snapshots hold block 0 of their own: the version cannot be
      // pushed by its block (310), and the copy fails with that.
      {105, "new file empty 2 push 2 1 inocopy 0", {"push 2 1: err 310\n", "inocopy 0: copied -?\\d+ valid 0 err 310\n"}},
  };
  for (const auto& r : rows) {
    const std::string out = adm("test snapdata fs1 " + std::to_string(r.ino) + " " + r.ops).out;
    for (const char* line : r.shows)
      EXPECT_TRUE(std::regex_search(out, std::regex(line))) << line << " in " << r.ino << " " << r.ops << ":\n" << out;
  }
  // Only the blocks that were moved or copied changed.
  const std::regex own("addr \\d+:\\d+(,\\d+:\\d+)* err 0\n");
  const struct {
    int ino, snap;
    bool own;
  } blocks[] = {{300, 1, true}, {300, 2, false}, {600, 2, true}, {600, 1, false}, {105, 1, true}, {105, 2, true}};
  for (const auto& b : blocks) {
    const std::string op = "inoblock " + std::to_string(b.snap);
    const std::string out = adm("test snapdata fs1 " + std::to_string(b.ino) + " " + op).out;
    if (b.own) EXPECT_TRUE(std::regex_search(out, own)) << b.ino << " " << out;
    else EXPECT_NE(out.find(op + ": addr NULL err 238\n"), std::string::npos) << b.ino << " " << out;
  }
  EXPECT_EQ(node.log().find("Assert"), std::string::npos) << node.log();
}

// A push after a move that stopped before the newer snapshot's pointer was
// cleared: both name the block, and the push clears the newer one's.
TEST_F(SnapDataManaged, APushOfABlockBothSnapshotsNameLeavesItToTheOlder) {
  const std::string shared = adm("test llfile fs1 7 snapshare 2 1 1").out;
  ASSERT_NE(shared.find("snapshare 2 1 1: err 0"), std::string::npos) << shared;
  const std::string before = adm("test snapdata fs1 301 inoblock 2 inoblock 1").out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(before, m, std::regex("inoblock 2: addr (\\S+) err 0\ninoblock 1: addr (\\S+) err 0\n")))
      << before;
  ASSERT_EQ(m[1].str(), m[2].str()) << before;
  const std::string block = m[1].str();
  const std::string out = adm("test snapdata fs1 301 push 2 1 inoblock 2 inoblock 1").out;
  for (const std::string& l : {std::string("push 2 1: err 0\n"), std::string("inoblock 2: addr NULL err 238\n"),
                               "inoblock 1: addr " + block + " err 0\n"})
    EXPECT_NE(out.find(l), std::string::npos) << l << " in\n" << out;
  EXPECT_EQ(node.log().find("Assert"), std::string::npos) << node.log();
}

// A block moved or copied from the live file into the newest snapshot's
// version, cut by a crash after every write, the log replayed: the moved
// block in exactly one file, a copy named only once written whole; the
// change whole once every write landed, and left so.
TEST_F(SnapDataManaged, AMovedOrCopiedBlockSurvivesACrashAfterEveryWrite) {
  const std::regex line(
      "crash (\\w+) 2 (\\d+): writes (\\d+) cuts \\d+ torn \\d+ before (\\d+) after (\\d+) faults (\\d+)\n");
  const struct {
    int ino;
    const char* ops;
    const char* after;
  } rows[] = {
      {110, "new file write 0 2 0 make 2 0 crash move 2 1 raw 2 1 raw 0 1", "raw 0 1: ditto 0 snap 0 addr NULL err 0\n"},
      {111, "new file write 0 2 0 make 2 0 crash copy 2 0 copy 2 1", "data same err 0\n"},
      // The last block a fragment of 5000 bytes.
      {112, "new file write 0 2 5000 make 2 0 crash copy 2 1", nullptr},
      {113, "new file write 0 2 5000 make 2 0 crash move 2 1", nullptr},
  };
  for (const auto& r : rows) {
    const std::string out = adm("test snapdata fs1 " + std::to_string(r.ino) + " " + r.ops).out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, line)) << r.ops << ":\n" << out << node.log();
    EXPECT_GT(std::stoi(m[3].str()), 0) << out;
    EXPECT_GT(std::stoi(m[4].str()), 0) << out;
    EXPECT_GT(std::stoi(m[5].str()), 0) << out;
    EXPECT_EQ(m[6].str(), "0") << r.ops << ":\n" << out;
    if (r.after != nullptr) {
      EXPECT_NE(out.find(r.after), std::string::npos) << r.ops << ":\n" << out;
    }
  }
  EXPECT_EQ(node.log().find("Assert"), std::string::npos) << node.log();
}

// Moving the newer version's last block into a snapshot: a fragment marks
// the newer version's fragment changed, a full block leaves the mark as it
// was.
TEST_F(SnapDataManaged, AMovedFragmentMarksTheNewerVersionsFragmentChanged) {
  runMatching({
      {120, "new file write 0 2 5000 make 2 0 move 2 1", "fragment 1 was 0 err 0\n"},
      {121, "new file write 0 2 0 make 2 0 move 2 1", "fragment (\\d) was \\1 err 0\n"},
  });
}

// A block copied from the newer version into the newest snapshot's: a
// file's whole block, 32 subblocks of 8 KiB; of a directory's block of
// 256 KiB its directory block only, the first 32768 bytes in 4 subblocks;
// a directory block ending before that, all of it.
TEST_F(SnapDataManaged, ADirectoryBlockCopiesAtMost32768Bytes) {
  runMatching({
      {130, "new file write 0 1 0 make 2 0 copy 2 0", "copy 2 0: addr \\S+ subblocks 32 data same err 0\n"},
      {131, "new dir write 0 1 0 make 2 0 copy 2 0", "copy 2 0: addr \\S+ subblocks 4 data same err 0\n"},
      {132, "new dir write 0 1 20000 make 2 0 copy 2 0", "copy 2 0: addr \\S+ subblocks 3 data same err 0\n"},
  });
}

TEST_F(SnapData, BadLinesAreRefused) {
  const struct {
    const char* line;
    const char* shows;
  } rows[] = {
      {"test snapdata fs1 100 get 9 0", "err 2\n"},
      {"test snapdata fs1 100 make 0 0", "make 0 0: err 22\n"},
      {"test snapdata fs1 100 get 1 99999", "get 1 99999: err 22\n"},
      {"test snapdata fs1 100 place 1 0 0 1 0", "place 1 0 0 1 0: err 22\n"},
      {"test snapdata fs1 100 empty 7", "empty 7: err 22\n"},
      {"test snapdata fs1 100 new pipe", "new pipe: err 22\n"},
      {"test snapdata fs1 100 push 0 1", "push 0 1: err 22\n"},
      {"test snapdata fs1 100 crash move 0 1", "crash move 0 1: err 22\n"},
      {"test snapdata fs1 100 crash tear 2 1", "usage: test snapdata sgname inode"},
      {"test snapdata fs1 100 inocopy 9", "inocopy 9: err 2\n"},
      {"test snapdata fs1 100 lookups 1 0 0 1", "lookups 1 0 0 1: err 22\n"},
      {"test snapdata fs1 100 lookups 1 0 10 2", "lookups 1 0 10 2: err 22\n"},
      {"test snapdata fs1 100 spin 1", "usage: test snapdata sgname inode"},
      {"test snapdata fs1 100 get 1", "usage: test snapdata sgname inode"},
  };
  for (const auto& r : rows) {
    const ProgramRun run = adm(r.line);
    EXPECT_NE(run.out.find(r.shows), std::string::npos) << r.line << ":\n" << run.out << run.err;
  }
  EXPECT_EQ(node.log().find("Assert"), std::string::npos) << node.log();
}

}  // namespace
