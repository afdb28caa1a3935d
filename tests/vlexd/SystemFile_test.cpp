// A system file of fs1 on a running daemon, driven through "test llfile":
// a scratch file whose inode is reserved record 7 of fs1's inode file,
// grown, shrunk, made durable and read back from disk. Each row is one
// command's operations and lines its answer must hold.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "vlexd/Fs1Node.h"

namespace {

class SystemFile : public Fs1Node {
 protected:
  std::string llfile(const std::string& ops) { return adm("test llfile fs1 7 " + ops).out; }
};

struct Row {
  const char* what;
  const char* ops;
  std::vector<const char*> lines;
};

TEST_F(SystemFile, GrowShrinkAndLookUpAsTheTreeSays) {
  // Blocks of one subblock (8 KiB), two replicas: 34 data pointers in the
  // inode, 1361 in an indirect block.
  const Row rows[] = {
      {"a trunc of an empty file changes nothing", "create 1 trunc 1",
       {"trunc 1: err 0 level 1 size 0 descs 1\n"}},
      {"a block beyond the tree's height has no address and makes no node", "create 1 get 40",
       {"get 40: err 238 NULL level 1 size 0 descs 1\n"}},
      {"addresses across the end of a level-1 node", "create 1 appendnb 34 gets 30 4 gets 30 5",
       {"gets 30 4: err 0 index 0", "gets 30 5: err 22 index 0"}},
      {"an append without data records a block it does not write", "create 1 appendnb 2 read 1",
       {"appendnb 2: err 0 level 1 size 16384 descs 1\n", "read 1: err 0 data differs"}},
      {"block 34 of a direct file raises the level; the inode waits for sync",
       "create 1 append 34 sync append 1 reopen get 33 get 34",
       {"append 1: err 0 level 2 size 286720 descs 2\n", "reopen: err 0 level 1 size 278528 descs 1\n",
        "get 34: err 238 NULL level 1"}},
      {"the new leaf is on disk and the synced inode names it",
       "create 1 append 35 sync reopen read 0 read 33 read 34",
       {"reopen: err 0 level 2 size 286720 descs 1\n", "read 0: err 0 data ok level 2",
        "read 33: err 0 data ok level 2 size 286720 descs 2\n", "read 34: err 0 data ok"}},
      {"a shrink to empty frees the indirect block and keeps the level",
       "create 1 append 35 sync trunc 35 sync reopen get 0",
       {"trunc 35: err 0 level 2 size 0 descs 1\n", "reopen: err 0 level 2 size 0 descs 1\n",
        "get 0: err 238 NULL level 2 size 0 descs 1\n"}},
      // A write there is no broken invariant: it answers as its lookup.
      {"the block past the end reads as no block and a write there is refused alone",
       "create 1 append 1 read 1 write 1 write 0 read 0",
       {"read 1: err 238", "write 1: err 238", "write 0: err 0", "read 0: err 0 data ok"}},
  };
  for (const Row& r : rows) {
    const std::string out = llfile(r.ops);
    for (const char* line : r.lines)
      EXPECT_NE(out.find(line), std::string::npos) << r.what << ": " << line << "\n" << out;
  }
}

// The scratch file's inode is record 7 of block 0: its cached address is
// block 0's seven sectors on.
TEST_F(SystemFile, ARecordInTheMiddleOfABlockIsItsSectorsIntoIt) {
  const std::string desc = adm("test readdesc " + node.root() + "/disks/fs1.d1").out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(desc, m, std::regex("inode 0: (\\d+):(\\d+) (\\d+):(\\d+)\n"))) << desc;
  const std::string out = llfile("create 1 sync reopen dump");
  const std::string cached = " cachedRec inodeDA isOk " + m[1].str() + ":" +
                             std::to_string(std::stoll(m[2].str()) + 7) + " " + m[3].str() + ":" +
                             std::to_string(std::stoll(m[4].str()) + 7) + " nSec 1 ";
  EXPECT_NE(out.find(cached), std::string::npos) << cached << "\n" << out;
  EXPECT_NE(out.find("\nInodeNum:7 (Unknown):  snapId 0\n"), std::string::npos) << out;
}

}  // namespace
