// The file-id search on fs1 through a running daemon's "test findaddr": a
// sector range sought through the inode file, the allocation maps' files,
// a recovery log and a user file whose last block is a fragment, each match
// printed as the file-id command prints it, and ranges that no block holds
// printing none. The user file is inode 52, a free record of inode block 0,
// written with three blocks in the scratch range past fs1's used space.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "vlexd/Fs1Node.h"

namespace {

// fs1's blocks: 262144 bytes (512 sectors) of 32 subblocks of 16 sectors.
constexpr long long BlockSectors = 512;
constexpr long long SubblockSectors = 16;
constexpr long long Block0 = 25000;  // the user file's block b at Block0 + 512 b, on disks 2 and 3

class FindAddr : public Fs1Node {
 protected:
  std::string find(const std::string& args) { return adm("test findaddr fs1 " + args).out; }
  // The first pointer of a file's inode as "test inode" prints it.
  std::string firstPointer(int ino) {
    const std::string out = adm("test inode fs1 " + std::to_string(ino)).out;
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("  pointers (\\d+):(\\d+) "))) {
      ADD_FAILURE() << out;
      return "0 0";
    }
    return m[1].str() + " " + m[2].str();
  }
};

TEST_F(FindAddr, EachFilesMatchesPrintInTreeOrder) {
  // Blocks 0 and 1 full, block 2 a fragment of one subblock.
  const std::string user = "init 1 size " + std::to_string(2 * 262144 + 8192) + " 2 4 1" +
                           " ptr 0 2 25000 ptr 1 3 25000 ptr 2 2 25512 ptr 3 3 25512 ptr 4 2 26024 ptr 5 3 26024 write";
  ASSERT_NE(adm("test inodewrite fs1 52 " + user).out.find("write: err 0"), std::string::npos);
  const std::string inodeFile = firstPointer(0), blockMap = firstPointer(1), inodeMap = firstPointer(2);
  const long long frag = Block0 + 2 * BlockSectors;
  const struct {
    const char* what;
    std::string args;
    std::vector<std::string> lines;  // in this order
  } rows[] = {
      {"a range no block holds", "1 30000 100 0 1 2 s8 52",
       {"findaddr 0: err 0\n", "findaddr 1: err 0\n", "findaddr 2: err 0\n", "findaddr 8: err 0\n",
        "findaddr 52: err 0\n"}},
      {"the inode file's first block", inodeFile + " 1 0",
       {"Address " + inodeFile.substr(2) + " is contained in the Inode File (inode 0, snapId 0)\n",
        "findaddr 0: err 17\n"}},
      {"the block allocation map's first block", blockMap + " 1 1",
       {"Address " + blockMap.substr(2) + " is contained in the Block allocation map (inode 1)\n",
        "findaddr 1: err 17\n"}},
      {"the inode allocation map's indirect block", inodeMap + " 1 2",
       {"Address " + inodeMap.substr(2) + " is contained in the Inode allocation map (inode 2)\n",
        "findaddr 2: err 17\n"}},
      {"a recovery log, block by block in level order", "1 0 100000 s8",
       {"Address 15872 is contained in system file (inode 8)\n", "findaddr 8: err 17\n"}},
      {"a user file's full block, its last sector", "3 " + std::to_string(Block0 + 2 * BlockSectors - 1) + " 1 52",
       {"52 " + std::to_string(Block0 + BlockSectors) + " 0\n", "findaddr 52: err 0\n"}},
      {"the fragment's last sector", "2 " + std::to_string(frag + SubblockSectors - 1) + " 1 52",
       {"52 " + std::to_string(frag) + " 0\n", "findaddr 52: err 0\n"}},
      {"past the fragment, within a full block's reach", "2 " + std::to_string(frag + SubblockSectors) + " 100 52",
       {"findaddr 52: err 0\n"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string out = find(r.args);
    size_t at = 0;
    for (const std::string& l : r.lines) {
      const size_t hit = out.find(l, at);
      EXPECT_NE(hit, std::string::npos) << l << "in\n" << out;
      if (hit != std::string::npos) at = hit + l.size();
    }
    // Nothing but the lines asked for.
    size_t lines = 0;
    for (char c : out) lines += c == '\n';
    EXPECT_EQ(lines, r.lines.size()) << out;
  }
  // Both maps' trees in level and index order: a leaf's data block before
  // the root's pointer to that leaf.
  const std::string out = find("1 0 100000 2");
  const size_t leafData = out.find("Address 12288 is contained in the Inode allocation map (inode 2)\n");
  const size_t root = out.find("Address 12144 is contained in the Inode allocation map (inode 2)\n");
  EXPECT_NE(leafData, std::string::npos) << out;
  EXPECT_NE(root, std::string::npos) << out;
  EXPECT_LT(leafData, root) << out;
  EXPECT_NE(find("9 0 1 0").find("findaddr fs1: err 22\n"), std::string::npos);
}

}  // namespace
