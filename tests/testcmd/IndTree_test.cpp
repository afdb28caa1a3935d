// A file's indirect tree on fs1 grown by a running daemon through "test
// indtree": blocks far past the inode's pointers raise the level and make
// leaves under fs1's log, the addresses come back through the tree, the
// walk finds the next block, data pointers change through the logged
// update and batches, and the records the command logged replay onto the
// disks to the blocks, pointers and inode it cached. Inode 52 is a free
// record of block 0 of the inode file, first written whole; the indirect
// blocks come from a scratch range past fs1's used space on disks 2 and 3.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "vlexd/Fs1Node.h"

namespace {

class IndTree : public Fs1Node {
 protected:
  std::string run(const std::string& ops) { return adm("test indtree fs1 52 " + ops).out; }
};

TEST_F(IndTree, ATreeGrownUnderTheLogReplaysToWhatWasCached) {
  ASSERT_NE(adm("test inodewrite fs1 52 init 1 write").out.find("write: err 0"), std::string::npos);
  const std::string out =
      run("init 1 create 5000 1 4100 space 2 20000 create 3 1 4008 create 5000 1 4100 create 900000 1 4200 "
          "level get 3 get 5000 get 900000 get 4999 next 3 next 5000 next 900000 dump replay");
  const char* lines[] = {
      "init 1: err 0\n",
      "create 5000: err 28 level 1\n",  // no space named yet: nothing changed
      "create 3: err 0 level 1\n",
      "create 5000: err 0 level 2\n",
      "create 900000: err 0 level 3\n",
      "level: 3 version ",
      "get 3: err 0 1:4008 sub ",
      "get 5000: err 0 1:4100 sub ",
      "get 900000: err 0 1:4200 sub ",
      "get 4999: err 0 null sub 0\n",
      "next 3: 5000\n",
      "next 5000: 900000\n",
      "next 900000: -1\n",
      "  ind 3 0: null dirty 1 valid 1 root\n",
  };
  for (const char* line : lines) EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("replay: err 0 blocks (\\d+) same (\\d+) inode (\\w+)\n"))) << out;
  EXPECT_EQ(m[1].str(), "4") << out;  // the old roots of levels 1 and 2, two new leaves
  EXPECT_EQ(m[2].str(), m[1].str()) << out;
  EXPECT_EQ(m[3].str(), "same") << out;
  EXPECT_EQ(out.find("indtree: end err"), std::string::npos) << out;

  // Again on the inode the replay left: its version goes on; a level-0
  // file has no blocks.
  const std::string again = run("init 1 space 2 20100 create 900000 1 4200 replay init 0 get 0 create 1 1 4000");
  EXPECT_TRUE(std::regex_search(again, m, std::regex("replay: err 0 blocks 3 same 3 inode same\n"))) << again;
  EXPECT_NE(again.find("get 0: err 0 null sub 0\n"), std::string::npos) << again;
  EXPECT_NE(again.find("create 1: err 238 level 0\n"), std::string::npos) << again;
}

TEST_F(IndTree, DataPointersUpdatedUnderTheLogReplayToWhatWasCached) {
  ASSERT_NE(adm("test inodewrite fs1 52 init 1 write").out.find("write: err 0"), std::string::npos);
  const std::string out =
      run("init 1 space 2 20000 update 3 1 4008 update 4 1 4016 update 4 1 4016 update 3 0 0 batch 1 2 1 7000 "
          "update -1 1 4000 update 5000 1 4100 batch 6000 400 1 5000 batch 1 3 1 6000 get 4 get 5000 get 6299 "
          "get 2 get 3 replay");
  const char* lines[] = {
      "init 1: err 0\n",
      "update 3: err 0 level 1 full 1\n",
      "update 4: err 0 level 1 full 2\n",
      "update 4: err 0 level 1 full 2\n",  // its own value: nothing changes
      "update 3: err 0 level 1 full 1\n",
      "batch 1: err 22 calls 0 full 1\n",  // batches are for leaves of indirect blocks
      "update -1: err 22 level 1 full 1\n",
      "update 5000: err 0 level 2 full 2\n",
      "batch 1: err 0 calls 1 full 405\n",
      "get 4: err 0 1:4016 sub ",
      "get 5000: err 0 1:4100 sub ",
      "get 2: err 0 1:",
      "get 3: err 0 1:",
  };
  for (const char* line : lines) EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  std::smatch m;
  // 400 updates are more than one record holds.
  ASSERT_TRUE(std::regex_search(out, m, std::regex("batch 6000: err 0 calls (\\d+) full 402\n"))) << out;
  EXPECT_GE(std::stoi(m[1].str()), 2) << out;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("replay: err 0 blocks (\\d+) same (\\d+) inode (\\w+)\n"))) << out;
  EXPECT_EQ(m[2].str(), m[1].str()) << out;
  EXPECT_EQ(m[3].str(), "same") << out;
  EXPECT_EQ(out.find("indtree: end err"), std::string::npos) << out;
}

// A node becoming the metanode merges its own larger size with the stored
// inode: where the stored tree cannot address the local last block, the
// tree grows until it does, its new levels logged as any growth is.
TEST_F(IndTree, AMergedLocalSizeBeyondTheStoredTreeGrowsTheTree) {
  ASSERT_NE(adm("test inodewrite fs1 52 init 1 write").out.find("write: err 0"), std::string::npos);
  std::smatch m;
  const std::string probe = run("init 1 merge 1");
  ASSERT_TRUE(std::regex_search(probe, m, std::regex("merge 1: err 0 level 1 size 1 last 0 bytes (\\d+)\n")))
      << probe << node.log();
  const long long bytes = std::stoll(m[1].str());
  const struct {
    long long lastBlock;
    int level;
  } rows[] = {{3, 1}, {5000, 2}, {900000, 3}};
  for (const auto& r : rows) {
    const long long size = r.lastBlock * bytes + 1;
    const std::string out = run("init 1 space 2 20000 merge " + std::to_string(size) +
                                " level get " + std::to_string(r.lastBlock) + " replay");
    SCOPED_TRACE(out);
    EXPECT_NE(out.find("merge " + std::to_string(size) + ": err 0 level " + std::to_string(r.level) +
                       " size " + std::to_string(size) + " last " + std::to_string(r.lastBlock) + " "),
              std::string::npos);
    EXPECT_NE(out.find("level: " + std::to_string(r.level) + " "), std::string::npos);
    // The block is within the tree: no address yet, none refused.
    EXPECT_NE(out.find("get " + std::to_string(r.lastBlock) + ": err 0 null"), std::string::npos);
    EXPECT_TRUE(std::regex_search(out, m, std::regex("replay: err 0 blocks (\\d+) same (\\d+) inode")));
    EXPECT_EQ(m[1].str(), m[2].str());
    EXPECT_EQ(out.find("indtree: end err"), std::string::npos);
  }
}

// Each change of the tree cut by a crash after every disk write of it (the
// log, the indirect blocks, the inode), each write of several sectors
// torn too, and replayed: every cut walks, names only allocated blocks,
// matches its counts and holds the change whole or not at all; a
// destruction's steps reach the disks one by one.
TEST_F(IndTree, EveryChangeCutAfterEachWriteReplaysWholeOrNotAtAll) {
  ASSERT_NE(adm("test inodewrite fs1 52 init 1 write").out.find("write: err 0"), std::string::npos);
  const struct {
    const char* what;
    bool steps;  // cuts between before and after
  } rows[] = {{"leaf1", false},   {"leaf2", false}, {"raise", false},  {"update", false},
              {"update2", false}, {"batch", false}, {"double", false}, {"destroy", true},
              {"repair", false},  {"repair2", true}};
  const std::regex summary(
      "crash (\\w+): writes (\\d+) cuts \\d+ torn \\d+ before \\d+ between (\\d+) after (\\d+) faults (\\d+)\n");
  for (const auto& r : rows) {
    const std::string out = run(std::string("space 2 20000 crash ") + r.what);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, summary)) << r.what << "\n" << out;
    EXPECT_EQ(m[1].str(), r.what) << out;
    EXPECT_GT(std::stoi(m[2].str()), 0) << out;  // it cut something
    EXPECT_EQ(std::stoi(m[3].str()) > 0, r.steps) << out;
    EXPECT_GT(std::stoi(m[4].str()), 0) << out;  // the change reached the disks
    EXPECT_EQ(m[5].str(), "0") << out;
    EXPECT_EQ(out.find("indtree: end err"), std::string::npos) << out;
  }
  // Nothing to take the blocks from: refused before anything changes.
  EXPECT_NE(run("crash update").find("crash update: err 28\n"), std::string::npos);
  EXPECT_NE(run("space 2 20000 crash none").find("unknown crash \"none\""), std::string::npos);
}

}  // namespace
