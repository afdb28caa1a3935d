// A user file of fs1 (laid out with two snapshots, 1 the older) given
// versions in both snapshots through the console of a running daemon: their
// DITTO pointers resolved through the newer versions, a reused inode
// refused, a version being emptied passed over, blocks restored and the
// snapshot's own bytes counted.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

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
  void SetUp() override {
    Fs1Node::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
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
